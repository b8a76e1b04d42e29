/*
 * Serves fake map tiles and a fake geocoder with search and reverse lookups, backed by a
 * FakeMapSite that tests can reconfigure at run time. installMapSite parses each request's path or
 * query and hands the values to tile, search or reverse on the shared site object. Those methods
 * and every setter take m_mutex, so a test can change places, tile version, cache header, failure
 * or delay while the server thread answers. Tiles are drawn on the fly from their coordinates and
 * version and carry an ETag derived from the same four values, so a conditional request returns
 * 304 until the version changes.
 */
#include "support/FakeMapSite.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarnel::test {

namespace {

double mapSiteDistanceMeters(double lat1, double lon1, double lat2, double lon2)
{
    const double rad = std::numbers::pi / 180;
    // An equirectangular approximation: the longitude difference is shrunk by the cosine of the
    // mean latitude, then combined with the latitude difference as a flat distance, which is close
    // enough over the few hundred metres reverse looks at.
    const double x = (lon2 - lon1) * rad * std::cos((lat1 + lat2) / 2 * rad);
    const double y = (lat2 - lat1) * rad;
    // Scales the angular distance in radians to metres.
    return std::sqrt(x * x + y * y) * 6371000.0;
}

// Coordinates go out as text with seven decimals, e.g. 52.3731 becomes "52.3731000".
QString mapSiteCoordinate(double value) { return QString::number(value, 'f', 7); }

} // namespace

QJsonObject MapSitePlace::json() const
{
    QJsonObject address;
    // Empty parts are left out of "address" entirely rather than sent as empty strings.
    const auto put = [&address](const char *key, const QString &value) {
        if (!value.isEmpty())
            address.insert(QLatin1String(key), value);
    };
    put("house_number", houseNumber);
    put("road", road);
    put("city", city);
    put("county", county);
    put("state", state);
    QStringList display;
    // display_name joins the non-empty parts in this order with ", ": Central Station gives
    // "Central Station, 1, Stationsplein, Amsterdam, Amsterdam, North Holland".
    for (const QString &part : {name, houseNumber, road, city, county, state}) {
        if (!part.isEmpty())
            display.append(part);
    }
    return QJsonObject{{QStringLiteral("lat"), mapSiteCoordinate(latitude)},
                       {QStringLiteral("lon"), mapSiteCoordinate(longitude)},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("display_name"), display.join(QStringLiteral(", "))},
                       {QStringLiteral("address"), address}};
}

QList<MapSitePlace> FakeMapSite::demoPlaces()
{
    // Entries are given in field order: latitude, longitude, name, house number, road, city,
    // county, state. The last two lack city and state, so search finds them only by name or road.
    return {
        {52.37310,
         4.89220,
         QStringLiteral("Dam Square"),
         {},
         QStringLiteral("Dam"),
         QStringLiteral("Amsterdam"),
         {},
         QStringLiteral("North Holland")},
        {52.37897, 4.90003, QStringLiteral("Central Station"), QStringLiteral("1"), QStringLiteral("Stationsplein"),
         QStringLiteral("Amsterdam"), QStringLiteral("Amsterdam"), QStringLiteral("North Holland")},
        {52.35999,
         4.88524,
         QStringLiteral("Rijksmuseum"),
         QStringLiteral("1"),
         QStringLiteral("Museumstraat"),
         QStringLiteral("Amsterdam"),
         {},
         QStringLiteral("North Holland")},
        {52.35800,
         4.86830,
         QStringLiteral("Vondelpark"),
         {},
         QStringLiteral("Vondelpark"),
         QStringLiteral("Amsterdam"),
         {},
         QStringLiteral("North Holland")},
        {52.37520,
         4.88390,
         QStringLiteral("Westerkerk Café"),
         QStringLiteral("281"),
         QStringLiteral("Prinsengracht"),
         QStringLiteral("Amsterdam"),
         {},
         QStringLiteral("North Holland")},
        {52.36730,
         4.90410,
         QStringLiteral("Harbour Office"),
         QStringLiteral("12"),
         QStringLiteral("Waterlooplein"),
         {},
         {},
         {}},
        {52.38410, 4.90190, QStringLiteral("Ferry Pier"), {}, {}, {}, {}, {}},
    };
}

// A new site starts with the demo places; setPlaces replaces them.
FakeMapSite::FakeMapSite() : m_places(demoPlaces()) {}

void FakeMapSite::setPlaces(const QList<MapSitePlace> &places)
{
    QMutexLocker lock(&m_mutex);
    m_places = places;
}

void FakeMapSite::setCacheControl(const QByteArray &value)
{
    QMutexLocker lock(&m_mutex);
    m_cacheControl = value;
}

void FakeMapSite::setTileVersion(int version)
{
    QMutexLocker lock(&m_mutex);
    m_version = version;
}

void FakeMapSite::setGeocoderFailing(bool failing)
{
    QMutexLocker lock(&m_mutex);
    m_failing = failing;
}

void FakeMapSite::setSlowSearch(const QString &text, int delayMs)
{
    QMutexLocker lock(&m_mutex);
    // An empty text turns the delay off, since search delays only when the slow text is non-empty.
    m_slowText = text;
    m_slowDelayMs = delayMs;
}

QByteArray FakeMapSite::tileEtag(int zoom, int x, int y, int version)
{
    // The tag is quoted and joins the four numbers: tileEtag(3, 2, 1, 4) is "\"3-2-1-v4\"".
    return QStringLiteral("\"%1-%2-%3-v%4\"").arg(zoom).arg(x).arg(y).arg(version).toLatin1();
}

QByteArray FakeMapSite::tilePng(int zoom, int x, int y, int version)
{
    QImage image(256, 256, QImage::Format_RGB32);
    // A pale land colour that changes from tile to tile and with the version, so tests can tell them apart.
    const quint32 seed = (quint32(zoom) * 73856093u) ^ (quint32(x) * 19349663u) ^ (quint32(y) * 83492791u)
        ^ (quint32(version) * 2654435761u);
    // The channels stay within 200 to 239, 215 to 244 and 190 to 229, so every tile is pale yet
    // differs by coordinates and version.
    image.fill(QColor(200 + int(seed % 40), 215 + int((seed >> 8) % 30), 190 + int((seed >> 16) % 40)));
    QPainter painter(&image);
    painter.setPen(QColor(150, 160, 170));
    painter.drawRect(0, 0, 255, 255);
    // A "road" through every tile, a "block" in a corner whose place depends on the tile.
    painter.fillRect(0, 120, 256, 16, QColor(250, 250, 245));
    // The block's left edge lies between 0 and 179 and its top between 20 and 79, so it stays
    // inside the 256-pixel tile.
    painter.fillRect(int(seed % 180), 20 + int((seed >> 4) % 60), 60, 40, QColor(225, 200, 180));
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

FakeResponse FakeMapSite::tile(int zoom, int x, int y, const QByteArray &ifNoneMatch) const
{
    QMutexLocker lock(&m_mutex);
    // The zoom is clamped before the shift so a negative or large zoom cannot shift out of range;
    // the range check right after still rejects it. At zoom 2 count is 4, so x or y of 4 gives
    // 404.
    const int count = 1 << std::clamp(zoom, 0, 19);
    if (zoom < 0 || zoom > 19 || x < 0 || y < 0 || x >= count || y >= count)
        return FakeResponse::status(404);
    const QByteArray etag = tileEtag(zoom, x, y, m_version);
    // An empty If-None-Match never matches; a match sends 304 with the same ETag and Cache-Control
    // headers a full reply would carry.
    if (!ifNoneMatch.isEmpty() && ifNoneMatch == etag)
        return FakeResponse::status(304).withHeader("ETag", etag).withHeader("Cache-Control", m_cacheControl);
    return FakeResponse::file(tilePng(zoom, x, y, m_version), "image/png")
        .withHeader("ETag", etag)
        .withHeader("Cache-Control", m_cacheControl);
}

FakeResponse FakeMapSite::search(const QString &text) const
{
    QMutexLocker lock(&m_mutex);
    // Failure is checked first, so a failing geocoder answers 500 even for a slow query.
    if (m_failing)
        return FakeResponse::status(500);
    QJsonArray found;
    for (const MapSitePlace &place : m_places) {
        // House number and county are not searched; the break adds a place once even when several
        // of its parts match. An empty text matches every place with a non-empty part.
        for (const QString &part : {place.name, place.road, place.city, place.state}) {
            if (!part.isEmpty() && part.contains(text, Qt::CaseInsensitive)) {
                found.append(place.json());
                break;
            }
        }
    }
    FakeResponse response = FakeResponse::json(found);
    // The delay applies only to queries containing the slow text, case-insensitively, so a test
    // can make one query lag behind others.
    if (!m_slowText.isEmpty() && text.contains(m_slowText, Qt::CaseInsensitive))
        response.withDelay(m_slowDelayMs);
    return response;
}

FakeResponse FakeMapSite::reverse(double latitude, double longitude) const
{
    QMutexLocker lock(&m_mutex);
    if (m_failing)
        return FakeResponse::status(500);
    const MapSitePlace *nearest = nullptr;
    // Only places within 300 metres count; with <= a later place at exactly the best distance
    // replaces an earlier one.
    double best = 300;
    for (const MapSitePlace &place : m_places) {
        const double d = mapSiteDistanceMeters(latitude, longitude, place.latitude, place.longitude);
        if (d <= best) {
            best = d;
            nearest = &place;
        }
    }
    if (!nearest)
        return FakeResponse::json(QJsonObject{{QStringLiteral("error"), QStringLiteral("Unable to geocode")}});
    return FakeResponse::json(nearest->json());
}

void installMapSite(FakePlatformServer &server, const std::shared_ptr<FakeMapSite> &site)
{
    server.route(QStringLiteral("GET"), QStringLiteral("/maps/tiles/*/*/*"), [site](const RecordedRequest &r) {
        QString last = r.captures.value(2);
        // The last capture must be "<y>.png"; the suffix is cut off before y is parsed.
        if (!last.endsWith(QLatin1String(".png")))
            return FakeResponse::status(404);
        last.chop(4);
        bool okZ = false, okX = false, okY = false;
        const int z = r.captures.value(0).toInt(&okZ);
        const int x = r.captures.value(1).toInt(&okX);
        const int y = last.toInt(&okY);
        // Any part that is not an integer gives 404, the same answer as a tile out of range.
        if (!okZ || !okX || !okY)
            return FakeResponse::status(404);
        return site->tile(z, x, y, r.header("If-None-Match"));
    });
    server.route(QStringLiteral("GET"), QStringLiteral("/maps/nominatim/search"),
                 [site](const RecordedRequest &r) { return site->search(r.parameter(QStringLiteral("q"))); });
    server.route(QStringLiteral("GET"), QStringLiteral("/maps/nominatim/reverse"), [site](const RecordedRequest &r) {
        return site->reverse(r.parameter(QStringLiteral("lat")).toDouble(),
                             r.parameter(QStringLiteral("lon")).toDouble());
    });
}

QString mapSiteTileTemplate(const FakePlatformServer &server)
{
    // The client fills the placeholders, producing paths the tile route above parses.
    return server.url(QStringLiteral("/maps/tiles/")).toString() + QStringLiteral("{z}/{x}/{y}.png");
}

QUrl mapSiteGeocoderServer(const FakePlatformServer &server) { return server.url(QStringLiteral("/maps/nominatim")); }

} // namespace tarnel::test
