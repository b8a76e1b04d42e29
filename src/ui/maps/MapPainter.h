#pragma once

#include "ui/maps/MapViewport.h"

#include <QColor>
#include <QHash>
#include <QImage>
#include <QString>

#include <functional>
#include <optional>

class QPainter;
class QPalette;

namespace tarnel::maps {

// What a map picture is drawn with. Colours come from the palette on the main thread and travel as values,
// so the same drawing runs on a worker thread for snapshots.
struct MapPaintOptions {
    QColor background;
    QColor graticule;
    QColor text;
    QColor textBackground;
    std::optional<GeoCoordinate> pin;
    QString attribution;
    // Writes the centre's coordinates over the map (without network, in place of the missing tiles).
    bool showCoordinates = false;

    static MapPaintOptions fromPalette(const QPalette &palette);
};

// Draws the map of a viewport: the plain background and a graticule, then every tile `tileFor` has (a null
// image leaves the graticule showing), the pin, the attribution and, when asked, the coordinates. Safe on any
// thread as long as `tileFor` is.
void paintMap(QPainter &painter, const MapViewport &viewport, const std::function<QImage(const TileId &)> &tileFor,
              const MapPaintOptions &options);

// A map pin whose point is at `tip`, `height` tall, drawn as shapes (crisp at any scale).
void drawMapPin(QPainter &painter, const QPointF &tip, qreal height);

// The centre's coordinates as the map writes them: "52.37310° N, 4.89220° E".
QString coordinateText(const GeoCoordinate &coordinate);

// A finished map picture of `viewport` at a device pixel ratio, from tiles already decoded.
QImage renderMapPicture(const MapViewport &viewport, const QHash<TileId, QImage> &tiles, qreal devicePixelRatio,
                        const MapPaintOptions &options);

} // namespace tarnel::maps
