#include "ui/maps/MapServices.h"

#include "foundation/Paths.h"
#include "ui/maps/Geocoder.h"
#include "ui/maps/MapSettings.h"
#include "ui/maps/MapSnapshotter.h"
#include "ui/maps/MapTileCache.h"
#include "ui/maps/PositionProvider.h"

#include <QCoreApplication>
#include <QPointer>
#include <QCryptographicHash>

#include <optional>

namespace tarnel::maps {

namespace {
std::optional<MapServices> &sharedMapServices()
{
    static std::optional<MapServices> services;
    return services;
}

// The services shared() made, deleted as the application ends and not after it: the tiles' and the
// geocoder's network access closes its TLS connections as it goes, which needs the application still there.
QList<QPointer<QObject>> &madeServices()
{
    static QList<QPointer<QObject>> made;
    return made;
}

void releaseMadeServices()
{
    for (const QPointer<QObject> &object : std::exchange(madeServices(), {}))
        delete object.data();
    sharedMapServices().reset();
}
} // namespace

MapServices &MapServices::shared()
{
    auto &services = sharedMapServices();
    if (!services) {
        const MapSettings settings = MapSettings::stored();
        QObject *owner = QCoreApplication::instance();
        // One folder per tile server: tiles of another server never stand in for its own.
        const QString server = QString::fromLatin1(
            QCryptographicHash::hash(settings.tileUrlTemplate.toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
        auto *tiles = new MapTileCache(
            {settings.tileUrlTemplate, Paths::cacheDir() + QStringLiteral("/maps/tiles/") + server, mapUserAgent()},
            owner);
        tiles->setAttribution(settings.tileAttribution);
        auto *geocoder = new NominatimGeocoder({settings.geocoderServer, mapUserAgent(), {}}, owner);
        auto *snapshotter = new MapSnapshotter(tiles, Paths::cacheDir() + QStringLiteral("/maps/pictures"), owner);
        const QString position = settings.positionSource;
        services = MapServices{tiles, geocoder, snapshotter, [position] { return makePositionProvider(position); }};
        madeServices() = {snapshotter, geocoder, tiles};
        static const bool released = [] {
            qAddPostRoutine(&releaseMadeServices);
            return true;
        }();
        Q_UNUSED(released);
    }
    return *services;
}

void MapServices::setShared(const MapServices &services) { sharedMapServices() = services; }

} // namespace tarnel::maps
