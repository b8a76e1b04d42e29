#pragma once

#include <QList>
#include <QPointF>
#include <QSizeF>

#include <optional>

namespace tarnel::maps {

// A place on the globe in degrees: latitude north positive, longitude east positive.
struct GeoCoordinate {
    double latitude = 0;
    double longitude = 0;
    friend bool operator==(const GeoCoordinate &, const GeoCoordinate &) = default;
};

// One slippy-map tile: x to the east from the antimeridian, y to the south from the northern edge.
struct TileId {
    int zoom = 0;
    int x = 0;
    int y = 0;
    friend bool operator==(const TileId &, const TileId &) = default;
};
size_t qHash(const TileId &tile, size_t seed = 0);

// The Web-Mercator plane as the standard tile servers cut it: at zoom z the world is 256·2^z pixels square,
// x from the antimeridian eastwards, y from about 85.0511° north southwards.
namespace projection {

constexpr int kTileSize = 256;
// Beyond this latitude the projection runs off to infinity; coordinates are clamped to it.
constexpr double kMaxLatitude = 85.05112877980659;
constexpr int kMinZoom = 0;
constexpr int kMaxZoom = 19;

// 256·2^zoom (zoom may be fractional).
double worldSize(double zoom);
// Longitude into [-180, 180): 180 becomes -180, 190 becomes -170.
double normalizedLongitude(double longitude);
// Latitude clamped to the projection's range.
double clampedLatitude(double latitude);
GeoCoordinate normalized(const GeoCoordinate &coordinate);

// Coordinate → pixel of the world at that zoom, and back. The way back wraps x round the world.
QPointF worldPixel(const GeoCoordinate &coordinate, double zoom);
GeoCoordinate coordinateAt(const QPointF &worldPixel, double zoom);

// The tile that holds the coordinate at an integer zoom, and the pixel of that tile it falls on.
TileId tileAt(const GeoCoordinate &coordinate, int zoom);
QPointF pixelInTile(const GeoCoordinate &coordinate, int zoom);
// The coordinate of a tile's north-west corner.
GeoCoordinate tileNorthWest(const TileId &tile);
// Tile x wrapped round the world (x = 2^z is x = 0 again); nullopt for a y off the map or a zoom out of range.
std::optional<TileId> wrappedTile(const TileId &tile);
// The greatest zoom at which a span of degrees (north to south, west to east) centred on the coordinate fits
// a view of this size; clamped to the zoom range.
double zoomToFit(const GeoCoordinate &center, double latitudeSpan, double longitudeSpan, const QSizeF &viewSize);
// Degrees of latitude and longitude that a distance north to south and west to east covers at a place.
QSizeF spanForMeters(const GeoCoordinate &center, double metersNorthSouth, double metersEastWest);

} // namespace projection
} // namespace tarnel::maps
