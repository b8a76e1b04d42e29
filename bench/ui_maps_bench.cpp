// The map's drawing on a loaded machine, with tiles from the test kit's tile server (loopback HTTPS) already
// in the tile cache:
//   BM_PanFrame: one frame of a drag (the map moved a few points and painted) with 20 cached tiles on show,
//     on the main thread. Goal: 8 ms or less.
//   BM_SnapshotFromCachedTiles: a location message's map picture (240 × 160 at pixel ratio 2: composed with
//     the pin, encoded as PNG and written) from request to picture, every tile cached; the work runs on the
//     thread pool. Goal: 30 ms or less.
#include "support/FakeMapSite.h"
#include "support/TestKit.h"

#include "foundation/Paths.h"
#include "ui/maps/MapPainter.h"
#include "ui/maps/MapSettings.h"
#include "ui/maps/MapSnapshotter.h"
#include "ui/maps/MapTileCache.h"
#include "ui/maps/MapWidgets.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

using namespace tarnel;
using namespace tarnel::maps;
using namespace tarnel::test;

namespace {

const GeoCoordinate kBenchCenter{52.3731, 4.8922};

struct MapsBenchWorld {
    std::unique_ptr<FakePlatformServer> server;
    std::shared_ptr<FakeMapSite> site;
    std::unique_ptr<MapTileCache> tiles;
    std::unique_ptr<MapWidget> map;
    std::unique_ptr<MapSnapshotter> snapshotter;
};

MapsBenchWorld &mapsWorld()
{
    static MapsBenchWorld *w = [] {
        auto *made = new MapsBenchWorld;
        made->server = std::make_unique<FakePlatformServer>();
        made->server->start();
        made->server->setRecording(false);
        made->server->trustCA();
        made->site = std::make_shared<FakeMapSite>();
        installMapSite(*made->server, made->site);
        made->tiles = std::make_unique<MapTileCache>(MapTileCache::Options{
            mapSiteTileTemplate(*made->server), Paths::cacheDir() + QStringLiteral("/bench-tiles"), mapUserAgent()});
        // 5 × 4 tiles: a 1100 × 800 view whose corner sits inside a tile.
        made->map = std::make_unique<MapWidget>();
        made->map->setTileCache(made->tiles.get());
        made->map->resize(1100, 800);
        made->map->setRegion({kBenchCenter, 0, 0}, false);
        auto &viewport = const_cast<MapViewport &>(made->map->viewport());
        viewport.setZoom(15);
        made->snapshotter =
            std::make_unique<MapSnapshotter>(made->tiles.get(), Paths::cacheDir() + QStringLiteral("/bench-pictures"));
        return made;
    }();
    return *w;
}

// Every tile the view (and a margin for the pan) shows, decoded in the cache.
void warmTiles(const MapViewport &viewport)
{
    MapsBenchWorld &w = mapsWorld();
    for (const MapViewport::PlacedTile &placed : viewport.visibleTiles())
        waitUntil([&] { return !w.tiles->tile(placed.tile).isNull(); });
}

void BM_PanFrame(benchmark::State &state)
{
    MapsBenchWorld &w = mapsWorld();
    auto &viewport = const_cast<MapViewport &>(w.map->viewport());
    warmTiles(viewport);
    QImage frame(w.map->size(), QImage::Format_ARGB32_Premultiplied);
    int step = 0;
    for (auto _ : state) {
        // Back and forth over a few points, so the same 20 tiles stay on show.
        viewport.panBy({(step++ % 2) ? 3.0 : -3.0, 0});
        QPainter painter(&frame);
        w.map->render(&painter);
    }
    state.counters["tiles"] = double(viewport.visibleTiles().size());
}
BENCHMARK(BM_PanFrame)->Unit(benchmark::kMillisecond);

void BM_SnapshotFromCachedTiles(benchmark::State &state)
{
    MapsBenchWorld &w = mapsWorld();
    const QSize size(240, 160);
    warmTiles(MapSnapshotter::viewportFor(kBenchCenter, size));
    const MapPaintOptions options = MapPaintOptions::fromPalette(w.map->palette());
    static int key = 0; // a new message each time, across runs: nothing is read from the picture cache
    int done = 0;
    const QMetaObject::Connection counting =
        QObject::connect(w.snapshotter.get(), &MapSnapshotter::snapshotReady, [&done] { ++done; });
    for (auto _ : state) {
        const int before = done;
        w.snapshotter->requestForMessage(QStringLiteral("bench-%1").arg(key++), kBenchCenter.latitude,
                                         kBenchCenter.longitude, size, 2.0, options);
        while (done == before)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    QObject::disconnect(counting);
}
BENCHMARK(BM_SnapshotFromCachedTiles)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
