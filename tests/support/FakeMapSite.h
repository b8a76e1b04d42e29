#pragma once

#include "support/FakePlatformServer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QString>
#include <QUrl>

#include <memory>

namespace tarnel::test {

// A place the fake geocoder knows, in the parts a Nominatim "address" object has (empty: absent).
struct MapSitePlace {
    double latitude = 0;
    double longitude = 0;
    QString name;
    QString houseNumber;
    QString road;
    QString city;
    QString county;
    QString state;

    QJsonObject json() const; // a "jsonv2" result with "addressdetails"
};

// A tile server and a Nominatim-style geocoder on a fake platform server, for the map tests, the demo site
// and the benchmarks. Tiles are real 256×256 PNGs drawn here (a colour per tile and version, a border), sent
// with Cache-Control and an ETag; a request with the current ETag in If-None-Match gets 304. The geocoder
// answers /search (places whose name or address contains the text, ignoring case) and /reverse (the place
// nearest the coordinate within 300 m, else {"error":"Unable to geocode"}). The server thread reads the
// site's state, so every member locks.
//
//   auto site = std::make_shared<FakeMapSite>();
//   installMapSite(server, site);
//   settings.tileUrlTemplate = mapSiteTileTemplate(server);
class FakeMapSite
{
public:
    // The places the demo shows: round the centre of Amsterdam.
    static QList<MapSitePlace> demoPlaces();
    // The demo's starting position (near Dam Square).
    static constexpr double kDemoLatitude = 52.3731;
    static constexpr double kDemoLongitude = 4.8922;

    FakeMapSite();

    void setPlaces(const QList<MapSitePlace> &places);
    // "max-age=604800" unless set.
    void setCacheControl(const QByteArray &value);
    // A new version is a new picture and ETag for every tile.
    void setTileVersion(int version);
    // The geocoder answers 500 while this is on.
    void setGeocoderFailing(bool failing);
    // Geocoder answers to a search whose text contains this wait so long (supersede tests).
    void setSlowSearch(const QString &text, int delayMs);

    FakeResponse tile(int zoom, int x, int y, const QByteArray &ifNoneMatch) const;
    FakeResponse search(const QString &text) const;
    FakeResponse reverse(double latitude, double longitude) const;

    // The PNG of a tile in a version; the same bytes every time.
    static QByteArray tilePng(int zoom, int x, int y, int version);
    static QByteArray tileEtag(int zoom, int x, int y, int version);

private:
    mutable QMutex m_mutex;
    QList<MapSitePlace> m_places;
    QByteArray m_cacheControl = QByteArrayLiteral("max-age=604800");
    int m_version = 1;
    bool m_failing = false;
    QString m_slowText;
    int m_slowDelayMs = 0;
};

// Routes "/maps/tiles/{z}/{x}/{y}.png", "/maps/nominatim/search" and "/maps/nominatim/reverse".
void installMapSite(FakePlatformServer &server, const std::shared_ptr<FakeMapSite> &site);
// "https://127.0.0.1:<port>/maps/tiles/{z}/{x}/{y}.png".
QString mapSiteTileTemplate(const FakePlatformServer &server);
// "https://127.0.0.1:<port>/maps/nominatim".
QUrl mapSiteGeocoderServer(const FakePlatformServer &server);

} // namespace tarnel::test
