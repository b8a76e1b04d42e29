/*
 * Draws a scroll bar through a Fusion base style and keeps its groove as a pixmap, reused on later
 * paints while the handle and arrows are still drawn live each time. install() gives a bar its own
 * instance, and only when the application style is Fusion. drawComplexControl() falls back to a
 * plain draw whenever the stored picture might differ from a direct one. The picture, its key and
 * the draw counter are mutable, because drawing is a const call.
 */
#include "ui/chat/room/GrooveCachingStyle.h"

#include <QApplication>
#include <QPainter>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOptionSlider>

#include <cmath>

namespace tarnel {

namespace {

// A null style never counts as Fusion, and the name is compared without regard to case.
bool isFusion(const QStyle *style) { return style && style->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) == 0; }

} // namespace

GrooveCachingStyle::GrooveCachingStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

bool GrooveCachingStyle::install(QScrollBar *bar)
{
    if (!bar || !isFusion(QApplication::style()))
        return false;
    // Each bar gets its own instance, so each bar has its own cached groove and key, and the style
    // is destroyed with the bar.
    auto *style = new GrooveCachingStyle;
    style->setParent(bar);
    bar->setStyle(style);
    return true;
}

void GrooveCachingStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option,
                                            QPainter *painter, const QWidget *widget) const
{
    const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option);
    const QTransform device = painter ? painter->deviceTransform() : QTransform();
    // m11 is the horizontal scale; on a 2x screen with no extra transform it is 2.
    const qreal ratio = device.m11();
    // The picture meets the device's pixels one to one only at a whole scale and a whole offset.
    const bool whole = device.type() <= QTransform::TxScale && ratio == device.m22() && ratio >= 1
        && ratio == std::round(ratio) && device.dx() == std::round(device.dx()) && device.dy() == std::round(device.dy());
    if (control != CC_ScrollBar || !bar || !(bar->subControls & SC_ScrollBarGroove) || !whole
        || option->rect.isEmpty() || !isFusion(baseStyle())
        || baseStyle()->styleHint(SH_ScrollBar_Transient, option, widget)
        // A groove that is not opaque would show what lies under it: the picture would hold it blended once
        // more.
        || option->palette.color(QPalette::Button).alpha() != 255) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    // Every input the groove depends on goes into the key. For a vertical 12x400 bar at ratio 2,
    // the key begins "12x400@2 2", with orientation 2 for Qt::Vertical.
    const QString key = QStringLiteral("%1x%2@%3 %4 %5 %6 %7")
                            .arg(option->rect.width())
                            .arg(option->rect.height())
                            .arg(ratio)
                            .arg(int(bar->orientation))
                            .arg(int(option->state))
                            .arg(int(option->direction))
                            .arg(option->palette.cacheKey());
    if (key != m_key || m_groove.isNull()) {
        // The pixmap is sized in device pixels, 24x800 for that bar, and its pixel ratio makes it
        // draw back at 12x400 logical pixels.
        QPixmap groove(option->rect.size() * ratio);
        groove.setDevicePixelRatio(ratio);
        groove.fill(Qt::transparent);
        // Only the groove is drawn, at the origin and with no active sub-control, so hover or
        // press highlights on the arrows never end up in the picture.
        QStyleOptionSlider only = *bar;
        only.rect = QRect(QPoint(0, 0), option->rect.size());
        only.subControls = SC_ScrollBarGroove;
        only.activeSubControls = SC_None;
        QPainter into(&groove);
        QProxyStyle::drawComplexControl(control, &only, &into, widget);
        into.end();
        m_groove = groove;
        m_key = key;
        ++m_drawings;
    }
    painter->drawPixmap(option->rect.topLeft(), m_groove);
    // Everything but the groove is drawn over the pixmap, as usual.
    QStyleOptionSlider rest = *bar;
    rest.subControls &= ~SC_ScrollBarGroove;
    QProxyStyle::drawComplexControl(control, &rest, painter, widget);
}

} // namespace tarnel
