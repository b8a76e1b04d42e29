// The Web-Mercator arithmetic of the maps: coordinate to world pixel, tile and pixel within the tile at
// several zoom levels, in both hemispheres and across the antimeridian; the viewport's points; a click on the
// map widget giving the coordinate under it.
#include "ui/maps/MapProjection.h"
#include "ui/maps/MapViewport.h"
#include "ui/maps/MapWidgets.h"

#include "support/TestKit.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace tarnel::maps;

namespace {

struct ProjectionCase {
    const char *place;
    GeoCoordinate coordinate;
    int zoom;
    QPointF worldPixel;
    TileId tile;
    QPointF inTile;
};

const ProjectionCase kProjectionCases[] = {
    {"null island", {0, 0}, 0, {128, 128}, {0, 0, 0}, {128, 128}},
    {"Amsterdam (north, east)", {52.3731, 4.8922}, 10, {134634.3913, 86146.9809}, {10, 525, 336}, {234.3913, 130.9809}},
    {"Sydney (south, east)",
     {-33.8688, 151.2093},
     12,
     {964717.0082, 629242.3327},
     {12, 3768, 2457},
     {109.0082, 250.3327}},
    {"New York (north, west)",
     {40.7128, -74.0060},
     15,
     {2469839.2121, 3153955.5321},
     {15, 9647, 12320},
     {207.2121, 35.5321}},
    {"antimeridian, west side", {0, -180}, 5, {0, 4096}, {5, 0, 16}, {0, 0}},
    {"antimeridian written as 180 east", {0, 180}, 5, {0, 4096}, {5, 0, 16}, {0, 0}},
    {"just west of the antimeridian", {-60, 179.999}, 3, {2047.9943, 1453.2615}, {3, 7, 5}, {255.9943, 173.2615}},
};

TEST(MapProjection, CoordinateToWorldPixelTileAndPixelInTile)
{
    for (const ProjectionCase &c : kProjectionCases) {
        SCOPED_TRACE(c.place);
        const QPointF p = projection::worldPixel(c.coordinate, c.zoom);
        EXPECT_NEAR(p.x(), c.worldPixel.x(), 1e-3);
        EXPECT_NEAR(p.y(), c.worldPixel.y(), 1e-3);
        const TileId tile = projection::tileAt(c.coordinate, c.zoom);
        EXPECT_EQ(tile.zoom, c.tile.zoom);
        EXPECT_EQ(tile.x, c.tile.x);
        EXPECT_EQ(tile.y, c.tile.y);
        const QPointF inTile = projection::pixelInTile(c.coordinate, c.zoom);
        EXPECT_NEAR(inTile.x(), c.inTile.x(), 1e-3);
        EXPECT_NEAR(inTile.y(), c.inTile.y(), 1e-3);
    }
}

TEST(MapProjection, WorldPixelBackToCoordinate)
{
    struct Case {
        QPointF pixel;
        double zoom;
        GeoCoordinate expected;
    };
    const Case cases[] = {
        {{128, 128}, 0, {0, 0}},
        {{384, 128}, 1, {66.51326044, 90}},
        {{134634.3913, 86146.9809}, 10, {52.3731, 4.8922}},
        {{964717.0082, 629242.3327}, 12, {-33.8688, 151.2093}},
        // x past the world's edge wraps round: one pixel beyond the east edge is just east of 180° W.
        {{8192 + 4096, 4096}, 5, {0, 0}},
        {{-1, 4096}, 5, {0, 179.95605469}},
    };
    for (const Case &c : cases) {
        const GeoCoordinate back = projection::coordinateAt(c.pixel, c.zoom);
        EXPECT_NEAR(back.latitude, c.expected.latitude, 1e-6) << c.pixel.x() << "," << c.pixel.y();
        EXPECT_NEAR(back.longitude, c.expected.longitude, 1e-6) << c.pixel.x() << "," << c.pixel.y();
    }
}

TEST(MapProjection, TileCornersAndWrapping)
{
    const GeoCoordinate amsterdamTile = projection::tileNorthWest({10, 525, 336});
    EXPECT_NEAR(amsterdamTile.latitude, 52.48278022, 1e-7);
    EXPECT_NEAR(amsterdamTile.longitude, 4.5703125, 1e-9);
    const GeoCoordinate sydneyTile = projection::tileNorthWest({12, 3768, 2457});
    EXPECT_NEAR(sydneyTile.latitude, -33.79740877, 1e-7);
    EXPECT_NEAR(sydneyTile.longitude, 151.171875, 1e-9);
    const GeoCoordinate world = projection::tileNorthWest({0, 0, 0});
    EXPECT_NEAR(world.latitude, 85.05112878, 1e-7);
    EXPECT_NEAR(world.longitude, -180, 1e-9);

    struct Case {
        TileId in;
        std::optional<TileId> out;
    };
    const Case cases[] = {
        {{3, 8, 2}, TileId{3, 0, 2}},                             // one past the east edge is the first column again
        {{3, -1, 2}, TileId{3, 7, 2}},                            // one before the west edge is the last column
        {{3, 17, 0}, TileId{3, 1, 0}}, {{3, 2, 8}, std::nullopt}, // below the map
        {{3, 2, -1}, std::nullopt},                               // above it
        {{20, 0, 0}, std::nullopt},                               // past the deepest zoom
    };
    for (const Case &c : cases)
        EXPECT_EQ(projection::wrappedTile(c.in), c.out) << c.in.zoom << "/" << c.in.x << "/" << c.in.y;

    EXPECT_DOUBLE_EQ(projection::normalizedLongitude(190), -170);
    EXPECT_DOUBLE_EQ(projection::normalizedLongitude(-190), 170);
    EXPECT_DOUBLE_EQ(projection::normalizedLongitude(540), -180);
    EXPECT_DOUBLE_EQ(projection::clampedLatitude(89), 85.05112877980659);
}

TEST(MapViewport, PointsAcrossTheAntimeridianAndTheTilesOnShow)
{
    MapViewport viewport;
    viewport.setSize({512, 512});
    viewport.setCenter({0, 179.9});
    viewport.setZoom(10);
    // 0.2° east across the antimeridian is drawn to the right of the centre, not a world away.
    const QPointF east = viewport.pointOf({0, -179.9});
    EXPECT_NEAR(east.x(), 256 + 145.635556, 1e-3);
    EXPECT_NEAR(east.y(), 256, 1e-6);
    const GeoCoordinate back = viewport.coordinateAt(east);
    EXPECT_NEAR(back.longitude, -179.9, 1e-9);

    // The tiles on show straddle the antimeridian: columns 1023 and 0 side by side.
    QSet<int> columns;
    for (const MapViewport::PlacedTile &placed : viewport.visibleTiles())
        columns.insert(placed.tile.x);
    EXPECT_TRUE(columns.contains(1023));
    EXPECT_TRUE(columns.contains(0));
    EXPECT_FALSE(columns.contains(512));

    // A world at zoom 1 in a 512-point view: exactly four tiles, edge to edge.
    MapViewport world;
    world.setSize({512, 512});
    world.setCenter({0, 0});
    world.setZoom(1);
    const auto tiles = world.visibleTiles();
    ASSERT_EQ(tiles.size(), 4);
    EXPECT_EQ(tiles[0].tile, (TileId{1, 0, 0}));
    EXPECT_EQ(tiles[0].rect, QRectF(0, 0, 256, 256));
    EXPECT_EQ(tiles[3].tile, (TileId{1, 1, 1}));
    EXPECT_EQ(tiles[3].rect, QRectF(256, 256, 256, 256));
}

TEST(MapViewport, TheSpanOfAPlaceFitsTheView)
{
    MapViewport viewport;
    viewport.setSize({400, 300});
    viewport.setRegion(placeRegion({52.3731, 4.8922}));
    const MapRegion shown = viewport.region();
    // The whole 0.015° by 0.015° is on show, and one side of it fills the view.
    EXPECT_GE(shown.latitudeSpan, 0.015 - 1e-9);
    EXPECT_GE(shown.longitudeSpan, 0.015 - 1e-9);
    EXPECT_NEAR(std::min(shown.latitudeSpan, shown.longitudeSpan), 0.015, 1e-6);
    EXPECT_NEAR(viewport.center().latitude, 52.3731, 1e-9);
    EXPECT_NEAR(viewport.center().longitude, 4.8922, 1e-9);
}

TEST(MapWidgetClick, AClickGivesTheCoordinateUnderThePointer)
{
    MapWidget map;
    map.resize(512, 512);
    map.setRegion({{0, 0}, 0, 0}, false); // centre only; the zoom follows
    map.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&map, tarnel::test::kStateWaitMs));
    // Zoom 1 in a 512-point view shows the whole world once.
    MapViewport &viewport = const_cast<MapViewport &>(map.viewport());
    viewport.setZoom(1);
    viewport.setCenter({0, 0});

    QSignalSpy clicked(&map, &MapWidget::clicked);
    struct Case {
        QPoint at;
        GeoCoordinate expected;
    };
    const Case cases[] = {
        {{256, 256}, {0, 0}},
        {{384, 128}, {66.51326044, 90}},
        {{128, 384}, {-66.51326044, -90}},
    };
    for (const Case &c : cases) {
        clicked.clear();
        QTest::mouseClick(&map, Qt::LeftButton, {}, c.at);
        ASSERT_EQ(clicked.size(), 1);
        const auto coordinate = clicked.at(0).at(0).value<GeoCoordinate>();
        EXPECT_NEAR(coordinate.latitude, c.expected.latitude, 1e-6);
        EXPECT_NEAR(coordinate.longitude, c.expected.longitude, 1e-6);
    }

    // A drag pans and reports no click.
    clicked.clear();
    QTest::mousePress(&map, Qt::LeftButton, {}, {256, 256});
    QTest::mouseMove(&map, {300, 256});
    QTest::mouseMove(&map, {356, 256});
    QTest::mouseRelease(&map, Qt::LeftButton, {}, {356, 256});
    EXPECT_EQ(clicked.size(), 0);
    EXPECT_NEAR(map.viewport().center().longitude, -70.3125, 1e-6); // 100 points of 512 = 70.3125° westwards
}

TEST(MapWidgetClick, OneAnimatedRegionAfterAnother)
{
    MapWidget map;
    map.resize(400, 300);
    map.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&map, tarnel::test::kStateWaitMs));
    map.setRegion(placeRegion({52.3731, 4.8922}), false);
    // Each move runs to its end before the next begins (an ended animation is gone, never touched again).
    const GeoCoordinate stops[] = {{52.35999, 4.88524}, {-33.8688, 151.2093}, {40.7128, -74.0060}};
    for (const GeoCoordinate &stop : stops) {
        map.setRegion(placeRegion(stop), true);
        const auto arrived = [&] {
            return std::abs(map.viewport().center().latitude - stop.latitude) < 1e-9
                && std::abs(map.viewport().center().longitude - stop.longitude) < 1e-9;
        };
        ASSERT_EVENTUALLY(arrived(), true)
            << "at " << map.viewport().center().latitude << ", " << map.viewport().center().longitude << " for "
            << stop.latitude << ", " << stop.longitude;
    }
}

} // namespace
