/*
 * Converts between degrees and the Web-Mercator pixel plane, where the world's side doubles with
 * each zoom level. Every coordinate passes through normalized before projecting. Latitude is
 * clamped so the Mercator formula stays finite, and longitude is wrapped into [-180, 180). The
 * tile functions build on worldPixel. zoomToFit measures spans at zoom 0 and scales from there.
 * spanForMeters turns distances into degrees using a fixed length for one degree of latitude.
 */
#include "ui/maps/MapProjection.h"

#include <QHashFunctions>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarnel::maps {

// Lets TileId serve as a QHash key, mixing zoom, x and y with the seed.
size_t qHash(const TileId &tile, size_t seed) { return ::qHashMulti(seed, tile.zoom, tile.x, tile.y); }

namespace projection {

namespace {
// A constant length per degree of latitude, used for both axes in spanForMeters.
constexpr double kMetersPerDegreeLatitude = 111320.0;

double mercatorRadians(double degrees) { return degrees * std::numbers::pi / 180.0; }
double mercatorDegrees(double radians) { return radians * 180.0 / std::numbers::pi; }
} // namespace

double worldSize(double zoom) { return kTileSize * std::exp2(zoom); }

double normalizedLongitude(double longitude)
{
    // std::fmod keeps the dividend's sign, so negative results are shifted up. Example: -190 gives
    // fmod(-10, 360) = -10, then 350, then 170. An input of 180 gives 0, so it maps to -180.
    double wrapped = std::fmod(longitude + 180.0, 360.0);
    if (wrapped < 0)
        wrapped += 360.0;
    return wrapped - 180.0;
}

double clampedLatitude(double latitude) { return std::clamp(latitude, -kMaxLatitude, kMaxLatitude); }

GeoCoordinate normalized(const GeoCoordinate &coordinate)
{
    return {clampedLatitude(coordinate.latitude), normalizedLongitude(coordinate.longitude)};
}

QPointF worldPixel(const GeoCoordinate &coordinate, double zoom)
{
    const GeoCoordinate c = normalized(coordinate);
    const double size = worldSize(zoom);
    const double x = (c.longitude + 180.0) / 360.0 * size;
    const double phi = mercatorRadians(c.latitude);
    // At the equator the log is 0, so y is half the world. At kMaxLatitude the log equals π, so y
    // is 0 at the top edge.
    const double y = (1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / std::numbers::pi) / 2.0 * size;
    return {x, y};
}

GeoCoordinate coordinateAt(const QPointF &pixel, double zoom)
{
    const double size = worldSize(zoom);
    // Pixels beyond either side of the world wrap back into range. Latitude has no such wrap and
    // is only clamped.
    const double longitude = normalizedLongitude(pixel.x() / size * 360.0 - 180.0);
    const double n = std::numbers::pi * (1.0 - 2.0 * pixel.y() / size);
    // atan(sinh n) is the inverse of the forward Mercator formula.
    const double latitude = clampedLatitude(mercatorDegrees(std::atan(std::sinh(n))));
    return {latitude, longitude};
}

TileId tileAt(const GeoCoordinate &coordinate, int zoom)
{
    const QPointF p = worldPixel(coordinate, zoom);
    const int count = 1 << zoom;
    // Clamping keeps an edge coordinate on the last tile. Example: the southern limit projects to
    // y equal to the world size, so floor gives count, and the clamp brings it back to count - 1.
    const int x = std::clamp(static_cast<int>(std::floor(p.x() / kTileSize)), 0, count - 1);
    const int y = std::clamp(static_cast<int>(std::floor(p.y() / kTileSize)), 0, count - 1);
    return {zoom, x, y};
}

QPointF pixelInTile(const GeoCoordinate &coordinate, int zoom)
{
    const QPointF p = worldPixel(coordinate, zoom);
    const TileId tile = tileAt(coordinate, zoom);
    // The offset uses the clamped tile, so on the southern edge it can reach 256 rather than stay
    // below it.
    return {p.x() - tile.x * kTileSize, p.y() - tile.y * kTileSize};
}

GeoCoordinate tileNorthWest(const TileId &tile)
{
    // The same inverse as coordinateAt, with no normalizing or clamping. With x equal to count,
    // the longitude is 180.
    const double count = std::exp2(tile.zoom);
    const double longitude = tile.x / count * 360.0 - 180.0;
    const double latitude = mercatorDegrees(std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * tile.y / count))));
    return {latitude, longitude};
}

std::optional<TileId> wrappedTile(const TileId &tile)
{
    if (tile.zoom < kMinZoom || tile.zoom > kMaxZoom)
        return std::nullopt;
    const int count = 1 << tile.zoom;
    if (tile.y < 0 || tile.y >= count)
        return std::nullopt;
    // In C++, % keeps the sign of x, hence the correction. Example: x = -1 at zoom 2 gives -1 % 4
    // = -1, then 3.
    int x = tile.x % count;
    if (x < 0)
        x += count;
    return TileId{tile.zoom, x, tile.y};
}

double zoomToFit(const GeoCoordinate &center, double latitudeSpan, double longitudeSpan, const QSizeF &viewSize)
{
    // A view with no area cannot fit anything, so it gets the smallest zoom.
    if (viewSize.width() <= 0 || viewSize.height() <= 0)
        return kMinZoom;
    const GeoCoordinate c = normalized(center);
    // Measured at zoom 0, then scaled: the span's pixel size doubles with each zoom level.
    const QPointF north = worldPixel({c.latitude + latitudeSpan / 2, c.longitude}, 0);
    const QPointF south = worldPixel({c.latitude - latitudeSpan / 2, c.longitude}, 0);
    const double height0 = std::abs(south.y() - north.y());
    // Example: a 90° longitude span is 64 pixels wide at zoom 0. In a 512-wide view, log2(512 /
    // 64) gives zoom 3.
    const double width0 = std::abs(longitudeSpan) / 360.0 * kTileSize;
    double zoom = kMaxZoom;
    // A zero span sets no limit on its axis. With both spans zero, the result is kMaxZoom.
    if (height0 > 0)
        zoom = std::min(zoom, std::log2(viewSize.height() / height0));
    if (width0 > 0)
        zoom = std::min(zoom, std::log2(viewSize.width() / width0));
    return std::clamp(zoom, double(kMinZoom), double(kMaxZoom));
}

QSizeF spanForMeters(const GeoCoordinate &center, double metersNorthSouth, double metersEastWest)
{
    const double latitudeSpan = metersNorthSouth / kMetersPerDegreeLatitude;
    // A degree of longitude shrinks by the cosine of latitude. The floor keeps the division
    // finite.
    const double cosine = std::max(std::cos(mercatorRadians(clampedLatitude(center.latitude))), 1e-6);
    // Example: at 60° latitude, the cosine is 0.5, so 1000 m east to west is about 0.018°. The
    // span is capped at the full 360°.
    const double longitudeSpan = std::min(360.0, metersEastWest / (kMetersPerDegreeLatitude * cosine));
    // QSizeF's width carries the longitude span and its height carries the latitude span.
    return {longitudeSpan, latitudeSpan};
}

} // namespace projection
} // namespace tarnel::maps
