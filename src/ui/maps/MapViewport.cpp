/*
 * Holds a map view's centre, fractional zoom and pixel size, and converts between view points and
 * coordinates through the projection's world pixels at that zoom. Panning and anchored zooming
 * move the centre in those world pixels. visibleTiles lists the tiles of the nearest whole zoom
 * that cover the view, each with its rectangle in view pixels, scaled for the fractional part.
 */
#include "ui/maps/MapViewport.h"

#include <algorithm>
#include <cmath>

namespace tarnel::maps {

void MapViewport::setZoom(double zoom)
{
    m_zoom = std::clamp(zoom, double(projection::kMinZoom), double(projection::kMaxZoom));
}

void MapViewport::setRegion(const MapRegion &region)
{
    setCenter(region.center);
    // zoomToFit uses m_size, so the size must be set before the region.
    setZoom(projection::zoomToFit(m_center, region.latitudeSpan, region.longitudeSpan, m_size));
}

MapRegion MapViewport::region() const
{
    const GeoCoordinate northWest = coordinateAt({0, 0});
    const GeoCoordinate southEast = coordinateAt({m_size.width(), m_size.height()});
    // The longitude span is linear in the width: the view's share of the world's width times 360,
    // capped at 360 when the view is wider than the world.
    const double longitudeSpan = std::min(360.0, m_size.width() / projection::worldSize(m_zoom) * 360.0);
    // The latitude span is taken from the corners, because Mercator latitude is not linear in
    // pixels.
    return {m_center, std::abs(northWest.latitude - southEast.latitude), longitudeSpan};
}

GeoCoordinate MapViewport::coordinateAt(const QPointF &viewPoint) const
{
    const QPointF offset = viewPoint - QPointF(m_size.width() / 2, m_size.height() / 2);
    return projection::coordinateAt(centerPixel() + offset, m_zoom);
}

QPointF MapViewport::pointOf(const GeoCoordinate &coordinate) const
{
    const double world = projection::worldSize(m_zoom);
    const QPointF c = centerPixel();
    const QPointF p = projection::worldPixel(coordinate, m_zoom);
    // dx is brought into [-world/2, world/2), so a point is placed on the copy of the world
    // nearest the centre. With a 1024-pixel world, dx 900 becomes -124.
    double dx = std::fmod(p.x() - c.x(), world);
    if (dx < -world / 2)
        dx += world;
    else if (dx >= world / 2)
        dx -= world;
    return {m_size.width() / 2 + dx, m_size.height() / 2 + (p.y() - c.y())};
}

void MapViewport::panBy(const QPointF &delta)
{
    QPointF c = centerPixel() - delta;
    // Only y is clamped, which keeps the centre between the world's top and bottom edges.
    c.setY(std::clamp(c.y(), 0.0, projection::worldSize(m_zoom)));
    m_center = projection::coordinateAt(c, m_zoom);
}

void MapViewport::zoomBy(double steps, const QPointF &anchor)
{
    const GeoCoordinate under = coordinateAt(anchor);
    setZoom(m_zoom + steps);
    // Put the anchored coordinate back under the anchor.
    const QPointF now = pointOf(under);
    panBy(anchor - now);
}

int MapViewport::tileZoom() const
{
    // A zoom of 3.6 uses the tiles of zoom 4.
    return std::clamp(static_cast<int>(std::lround(m_zoom)), projection::kMinZoom, projection::kMaxZoom);
}

QList<MapViewport::PlacedTile> MapViewport::visibleTiles() const
{
    QList<PlacedTile> tiles;
    if (m_size.isEmpty())
        return tiles;
    const int z = tileZoom();
    // At zoom 3.6 with tile zoom 4, scale is 2^-0.4 ≈ 0.758, so each tile is drawn about 194
    // pixels wide.
    const double scale = std::exp2(m_zoom - z);
    const double side = projection::kTileSize * scale;
    const QPointF c = projection::worldPixel(m_center, z);
    // topLeft is in world pixels at the tile zoom, so the view's size is divided by the scale.
    const QPointF topLeft = c - QPointF(m_size.width() / 2, m_size.height() / 2) / scale;
    const int firstX = static_cast<int>(std::floor(topLeft.x() / projection::kTileSize));
    const int firstY = static_cast<int>(std::floor(topLeft.y() / projection::kTileSize));
    // The last column and row that reach into the view (one that only touches its edge does not).
    const int lastX = static_cast<int>(std::ceil((topLeft.x() + m_size.width() / scale) / projection::kTileSize)) - 1;
    const int lastY = static_cast<int>(std::ceil((topLeft.y() + m_size.height() / scale) / projection::kTileSize)) - 1;
    for (int y = firstY; y <= lastY; ++y) {
        for (int x = firstX; x <= lastX; ++x) {
            const auto wrapped = projection::wrappedTile({z, x, y});
            // Tiles for which wrappedTile gives nothing are skipped.
            if (!wrapped)
                continue;
            // The origin is the tile's offset from topLeft in tile-zoom pixels, scaled into view
            // pixels.
            const QPointF origin = (QPointF(x, y) * projection::kTileSize - topLeft) * scale;
            tiles.append({*wrapped, QRectF(origin, QSizeF(side, side))});
        }
    }
    return tiles;
}

} // namespace tarnel::maps
