/*
 * Reads and writes the map settings in the standard user-defaults store. stored() starts from the
 * struct's defaults and replaces only the values whose keys the store has. store() writes all four
 * keys in one setObjects call, so a later stored() reads back what was written, including empty
 * strings. mapUserAgent builds the User-Agent bytes from the program's short version.
 */
#include "ui/maps/MapSettings.h"

#include "foundation/AppInfo.h"
#include "foundation/UserDefaults.h"

namespace tarnel::maps {

const QString MapSettings::kTileUrlTemplateKey = QStringLiteral("com.corvanta.tarnel.map.tileURLTemplate");
const QString MapSettings::kTileAttributionKey = QStringLiteral("com.corvanta.tarnel.map.tileAttribution");
const QString MapSettings::kGeocoderServerKey = QStringLiteral("com.corvanta.tarnel.map.geocoderServer");
const QString MapSettings::kPositionSourceKey = QStringLiteral("com.corvanta.tarnel.map.positionSource");
const QString MapSettings::kDefaultTileUrlTemplate = QStringLiteral("https://tile.openstreetmap.org/{z}/{x}/{y}.png");
const QString MapSettings::kDefaultTileAttribution = QStringLiteral("© OpenStreetMap contributors");
const QString MapSettings::kDefaultGeocoderServer = QStringLiteral("https://nominatim.openstreetmap.org");

MapSettings MapSettings::stored()
{
    MapSettings settings;
    UserDefaults &store = StandardDefaults();
    if (store.has(kTileUrlTemplateKey))
        settings.tileUrlTemplate = store.string(kTileUrlTemplateKey);
    if (store.has(kTileAttributionKey))
        settings.tileAttribution = store.string(kTileAttributionKey);
    if (store.has(kGeocoderServerKey))
        settings.geocoderServer = QUrl(store.string(kGeocoderServerKey));
    if (store.has(kPositionSourceKey))
        settings.positionSource = store.string(kPositionSourceKey);
    return settings;
}

void MapSettings::store() const
{
    StandardDefaults().setObjects({{kTileUrlTemplateKey, tileUrlTemplate},
                                   {kTileAttributionKey, tileAttribution},
                                   {kGeocoderServerKey, geocoderServer.toString()},
                                   {kPositionSourceKey, positionSource}});
}

QByteArray mapUserAgent()
{
    // With a short version string of, say, "2.1", the result is "Tarnel/2.1 (desktop
    // communications client)".
    return QByteArrayLiteral("Tarnel/") + app::shortVersionString().toUtf8()
        + QByteArrayLiteral(" (desktop communications client)");
}

} // namespace tarnel::maps
