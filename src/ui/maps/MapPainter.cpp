/*
 * Paints a map view in layers: a background fill, a graticule, the tiles a caller-supplied lookup
 * returns, the pin, and corner labels for attribution and coordinates. paintMap holds the order,
 * so later layers cover earlier ones. The graticule is drawn before the tiles and only shows where
 * a tile image is null. The colours and options come in by value in MapPaintOptions.
 * renderMapPicture runs the same painting into an offscreen image, taking tiles from a hash
 * instead of a callback.
 */
#include "ui/maps/MapPainter.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

#include <cmath>

namespace tarnel::maps {

namespace {

// The graticule's step: the round number of degrees nearest to `target`.
double graticuleStep(double target)
{
    // Ordered from largest to smallest, so the loop returns the largest step that does not exceed
    // the target.
    static constexpr double kSteps[] = {30, 10, 5, 2, 1, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002, 0.001, 0.0005};
    for (double step : kSteps) {
        if (step <= target)
            return step;
    }
    // Targets below the smallest step still get 0.0005 rather than no step.
    return kSteps[std::size(kSteps) - 1];
}

void drawMapGraticule(QPainter &painter, const MapViewport &viewport, const QColor &colour)
{
    const QSizeF size = viewport.size();
    // Example: at zoom 0 the world is 256 points wide, so one point is 1.40625°. The target of 120
    // points is then 168.75°, which gives a 30° step. At zoom 10 the target is about 0.165°, which
    // gives a 0.1° step.
    const double degreesPerPoint = 360.0 / projection::worldSize(viewport.zoom());
    const double step = graticuleStep(120 * degreesPerPoint);
    const GeoCoordinate northWest = viewport.coordinateAt({0, 0});
    const GeoCoordinate southEast = viewport.coordinateAt({size.width(), size.height()});
    painter.setPen(QPen(colour, 0));
    const double west = northWest.longitude;
    double east = southEast.longitude;
    // The east edge's longitude is then above 180, so the loop still runs from west to east.
    if (east < west)
        east += 360; // across the antimeridian
    // The loop starts at the first multiple of the step at or east of the west edge, so lines fall
    // on round longitudes.
    for (double lon = std::ceil(west / step) * step; lon <= east; lon += step) {
        // Only x is used, so the latitude passed for the meridian does not matter; the centre's
        // latitude is used.
        const double x = viewport.pointOf({viewport.center().latitude, lon}).x();
        painter.drawLine(QPointF(x, 0), QPointF(x, size.height()));
    }
    for (double lat = std::ceil(southEast.latitude / step) * step; lat <= northWest.latitude; lat += step) {
        const double y = viewport.pointOf({lat, viewport.center().longitude}).y();
        painter.drawLine(QPointF(0, y), QPointF(size.width(), y));
    }
}

void drawMapLabel(QPainter &painter, const QString &text, Qt::Alignment corner, const QSizeF &size,
                  const MapPaintOptions &options)
{
    if (text.isEmpty())
        return;
    const QFontMetricsF metrics(painter.font());
    // The box pads the text by 4 points on each side horizontally and 2 vertically.
    const QSizeF box(metrics.horizontalAdvance(text) + 8, metrics.height() + 4);
    // The box is flush with the right or bottom edge when those flags are set, and with the left
    // or top edge otherwise.
    const double x = (corner & Qt::AlignRight) ? size.width() - box.width() : 0;
    const double y = (corner & Qt::AlignBottom) ? size.height() - box.height() : 0;
    const QRectF rect(QPointF(x, y), box);
    painter.fillRect(rect, options.textBackground);
    painter.setPen(options.text);
    painter.drawText(rect, Qt::AlignCenter, text);
}

} // namespace

MapPaintOptions MapPaintOptions::fromPalette(const QPalette &palette)
{
    MapPaintOptions o;
    o.background = palette.color(QPalette::AlternateBase);
    o.graticule = palette.color(QPalette::Mid);
    o.text = palette.color(QPalette::Text);
    QColor behind = palette.color(QPalette::Base);
    // An alpha of 200 out of 255 lets the map show faintly through the label box.
    behind.setAlpha(200);
    o.textBackground = behind;
    return o;
}

QString coordinateText(const GeoCoordinate &c)
{
    const QChar degree(0x00B0);
    // Hemisphere letters replace signs. For example, latitude -33.8688 becomes "33.86880° S". Zero
    // counts as N or E.
    return QStringLiteral("%1%2 %3, %4%2 %5")
        .arg(std::abs(c.latitude), 0, 'f', 5)
        .arg(degree)
        .arg(c.latitude < 0 ? QLatin1Char('S') : QLatin1Char('N'))
        .arg(std::abs(c.longitude), 0, 'f', 5)
        .arg(c.longitude < 0 ? QLatin1Char('W') : QLatin1Char('E'));
}

void paintMap(QPainter &painter, const MapViewport &viewport, const std::function<QImage(const TileId &)> &tileFor,
              const MapPaintOptions &options)
{
    const QSizeF size = viewport.size();
    // The whole view is filled first, so any area without a tile shows the background and
    // graticule.
    painter.fillRect(QRectF(QPointF(0, 0), size), options.background);
    drawMapGraticule(painter, viewport, options.graticule);
    // Smoothing is on only when the zoom is fractional relative to the tile zoom, because the
    // tiles are then scaled. At a whole zoom, tiles are drawn 1:1 without filtering.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, std::abs(viewport.zoom() - viewport.tileZoom()) > 1e-6);
    for (const MapViewport::PlacedTile &placed : viewport.visibleTiles()) {
        const QImage image = tileFor(placed.tile);
        // A null image means the tile is not available. Skipping it leaves the graticule visible
        // there.
        if (!image.isNull())
            painter.drawImage(placed.rect, image);
    }
    if (options.pin)
        drawMapPin(painter, viewport.pointOf(*options.pin), 36);
    // The labels are drawn last, so they sit on top of the tiles and the pin.
    drawMapLabel(painter, options.attribution, Qt::AlignRight | Qt::AlignBottom, size, options);
    if (options.showCoordinates)
        drawMapLabel(painter, coordinateText(viewport.center()), Qt::AlignLeft | Qt::AlignTop, size, options);
}

void drawMapPin(QPainter &painter, const QPointF &tip, qreal height)
{
    const qreal radius = height * 0.3;
    // The head's centre sits one radius below the top. Example: with height 36, the radius is 10.8
    // and the centre is 25.2 above the tip, so the circle's top is exactly 36 above it.
    const QPointF head(tip.x(), tip.y() - height + radius);
    QPainterPath path;
    path.moveTo(tip);
    path.cubicTo(QPointF(tip.x() - radius * 0.3, tip.y() - height * 0.3), QPointF(head.x() - radius, head.y() + radius),
                 QPointF(head.x() - radius, head.y()));
    // The arc starts at the head's left side (180°) and sweeps -180°, clockwise over the top, to
    // the right side. The two curves join it to the tip.
    path.arcTo(QRectF(head.x() - radius, head.y() - radius, 2 * radius, 2 * radius), 180, -180);
    path.cubicTo(QPointF(head.x() + radius, head.y() + radius), QPointF(tip.x() + radius * 0.3, tip.y() - height * 0.3),
                 tip);
    // save and restore keep the caller's pen, brush and hints unchanged after the pin.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline scales with the pin but never drops below 1. A 36-tall pin gets 1.5.
    painter.setPen(QPen(QColor(0x8a, 0x1c, 0x17), std::max<qreal>(1, height / 24)));
    painter.setBrush(QColor(0xe0, 0x40, 0x3a));
    painter.drawPath(path);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(head, radius * 0.38, radius * 0.38);
    painter.restore();
}

QImage renderMapPicture(const MapViewport &viewport, const QHash<TileId, QImage> &tiles, qreal devicePixelRatio,
                        const MapPaintOptions &options)
{
    // The image gets device pixels (points × ratio, rounded by toSize). Setting the ratio lets the
    // painter keep working in points.
    const QSize pixels = (viewport.size() * devicePixelRatio).toSize();
    QImage picture(pixels, QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(devicePixelRatio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    paintMap(
        painter, viewport, [&tiles](const TileId &tile) { return tiles.value(tile); }, options);
    // Painting is ended explicitly so the image is complete before it is returned.
    painter.end();
    return picture;
}

} // namespace tarnel::maps
