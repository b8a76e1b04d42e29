/*
 * Paints a disc filled with `fill`, then draws a play triangle, two pause bars or a download arrow
 * in `mark` inside a rectangle inset from the disc's edges.
 */
#include "ui/chat/common/ChatGlyphs.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRect>

#include <algorithm>

namespace tarnel {

void paintRoundButton(QPainter *p, const QRect &r, const QColor &fill, const QColor &mark, RoundMark shape)
{
    // Saved and restored, so the caller's pen, brush and render hints come back unchanged.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(Qt::NoPen);
    p->setBrush(fill);
    p->drawEllipse(r);
    p->setBrush(mark);
    // For a 40-pixel disc: 12 off the left and 11.2 off each other edge, so the mark area is 16.8
    // wide.
    const QRectF in = QRectF(r).adjusted(r.width() * 0.3, r.height() * 0.28, -r.width() * 0.28, -r.height() * 0.28);
    switch (shape) {
    case RoundMark::play: {
        QPainterPath path;
        path.moveTo(in.topLeft());
        path.lineTo(in.right(), in.center().y());
        path.lineTo(in.bottomLeft());
        path.closeSubpath();
        p->drawPath(path);
        break;
    }
    case RoundMark::pause: {
        // Each bar takes a third of the width, leaving the middle third as the gap.
        const qreal w = in.width() / 3;
        p->drawRect(QRectF(in.left(), in.top(), w, in.height()));
        p->drawRect(QRectF(in.right() - w, in.top(), w, in.height()));
        break;
    }
    case RoundMark::download: { // an arrow down onto a bar
        // A twelfth of the disc's width, never under 1.5: for example, 2 for 24 pixels.
        QPen pen(mark, std::max(1.5, r.width() / 12.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p->setPen(pen);
        p->setBrush(Qt::NoBrush);
        const QPointF top(in.center().x(), in.top());
        // A quarter of the height above the bottom, so the arrow tip stays clear of the bar.
        const QPointF tip(in.center().x(), in.bottom() - in.height() * 0.25);
        p->drawLine(top, tip);
        p->drawLine(tip, tip + QPointF(-in.width() * 0.3, -in.height() * 0.3));
        p->drawLine(tip, tip + QPointF(in.width() * 0.3, -in.height() * 0.3));
        p->drawLine(QPointF(in.left(), in.bottom()), QPointF(in.right(), in.bottom()));
        break;
    }
    }
    p->restore();
}

} // namespace tarnel
