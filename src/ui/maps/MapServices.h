#pragma once

#include <QPointer>

#include <functional>
#include <memory>

namespace tarnel::maps {

class Geocoder;
class MapSnapshotter;
class MapTileCache;
class PositionProvider;

// What the map screens share: one tile cache per tile server, the geocoder, the snapshot maker and a way to
// make a position source. The program's are made from the map settings on first use (tiles kept below the
// cache folder); tests hand in their own. Main thread.
struct MapServices {
    QPointer<MapTileCache> tiles;
    QPointer<Geocoder> geocoder;
    QPointer<MapSnapshotter> snapshotter;
    // A new position source for a screen (owned by the caller); null for none.
    std::function<std::unique_ptr<PositionProvider>()> makePosition;

    static MapServices &shared();
    // Replaces the shared services (the objects stay owned by whoever made them).
    static void setShared(const MapServices &services);
};

} // namespace tarnel::maps
