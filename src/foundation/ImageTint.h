#pragma once

#include <QColor>
#include <QImage>

namespace tarnel {

// A copy of the image in which every painted pixel takes the colour and keeps its own alpha (source-atop), so
// tinting an already tinted image gives the same picture; an opaque image becomes the colour. Template images
// (the tinted buttons) and the chat's pictures use it.
QImage tinted(const QImage &image, const QColor &color);

} // namespace tarnel
