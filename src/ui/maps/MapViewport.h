#pragma once

#include "ui/maps/MapProjection.h"

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

namespace tarnel::maps {

// A region of the map by its centre and its extent in degrees (north to south, west to east).
struct MapRegion {
    GeoCoordinate center;
    double latitudeSpan = 0;
    double longitudeSpan = 0;
};

// The span every map screen shows round a place: 0.015° by 0.015°.
inline constexpr double kPlaceSpanDegrees = 0.015;
inline MapRegion placeRegion(const GeoCoordinate &center) { return {center, kPlaceSpanDegrees, kPlaceSpanDegrees}; }

// What a map view of a given size shows: its centre and a (fractional) zoom. Converts between the view's
// points and coordinates and lists the tiles that cover it. Pure arithmetic, so tests and the snapshot
// renderer use it without a widget.
class MapViewport
{
public:
    struct PlacedTile {
        TileId tile; // wrapped round the world: what to fetch
        QRectF rect; // where it goes in the view
    };

    void setSize(const QSizeF &size) { m_size = size; }
    QSizeF size() const { return m_size; }
    void setCenter(const GeoCoordinate &center) { m_center = projection::normalized(center); }
    GeoCoordinate center() const { return m_center; }
    void setZoom(double zoom);
    double zoom() const { return m_zoom; }
    // Centre and the greatest zoom at which the region fits the view.
    void setRegion(const MapRegion &region);
    // The region on show now.
    MapRegion region() const;

    // The coordinate under a point of the view, and the point of a coordinate (of the copy of the world
    // nearest the centre, so a place just across the antimeridian is drawn beside the centre).
    GeoCoordinate coordinateAt(const QPointF &viewPoint) const;
    QPointF pointOf(const GeoCoordinate &coordinate) const;

    // Moves the map as a drag by this many view points does (the content follows the pointer).
    void panBy(const QPointF &delta);
    // Zooms by steps (1 doubles the scale), keeping the coordinate under the anchor where it is.
    void zoomBy(double steps, const QPointF &anchor);

    // The integer zoom whose tiles are drawn, and those tiles with their places in the view.
    int tileZoom() const;
    QList<PlacedTile> visibleTiles() const;

private:
    QPointF centerPixel() const { return projection::worldPixel(m_center, m_zoom); }

    QSizeF m_size;
    GeoCoordinate m_center;
    double m_zoom = 2;
};

} // namespace tarnel::maps
