#include "foundation/ImageTint.h"

#include <QPainter>

namespace tarnel {

QImage tinted(const QImage &image, const QColor &color)
{
    if (image.isNull())
        return image;
    // Source-atop needs an alpha channel to keep; an opaque image simply becomes the colour.
    QImage copy = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&copy);
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(copy.rect(), color);
    painter.end();
    return copy;
}

} // namespace tarnel
