#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace tarnel::maps {

// Where the maps come from, kept in the standard store. Absent keys read as the defaults; a stored empty
// geocoder server means none (place search is then unavailable).
struct MapSettings {
    // "{z}", "{x}" and "{y}" are replaced by the tile's numbers; "{s}" by "a".
    static const QString kTileUrlTemplateKey; // "com.corvanta.tarnel.map.tileURLTemplate"
    static const QString kTileAttributionKey; // "com.corvanta.tarnel.map.tileAttribution"
    static const QString kGeocoderServerKey;  // "com.corvanta.tarnel.map.geocoderServer"
    // "none", "system" (the desktop's location service) or "<latitude>,<longitude>" for a fixed position.
    static const QString kPositionSourceKey; // "com.corvanta.tarnel.map.positionSource"

    static const QString kDefaultTileUrlTemplate; // "https://tile.openstreetmap.org/{z}/{x}/{y}.png"
    static const QString kDefaultTileAttribution; // "© OpenStreetMap contributors"
    static const QString kDefaultGeocoderServer;  // "https://nominatim.openstreetmap.org"

    QString tileUrlTemplate = kDefaultTileUrlTemplate;
    QString tileAttribution = kDefaultTileAttribution;
    QUrl geocoderServer = QUrl(kDefaultGeocoderServer);
    QString positionSource = QStringLiteral("system");

    static MapSettings stored();
    void store() const;
};

// "Tarnel/<version> (desktop communications client)": every tile and geocoding request names the program,
// as the public tile and geocoding services' usage policies ask.
QByteArray mapUserAgent();

} // namespace tarnel::maps
