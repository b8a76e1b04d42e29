/*
 * Maps a file suffix to an encoding, encodes a QImage into bytes through an in-memory buffer, and
 * stretches an image onto a transparent canvas of a given size.
 */
#include "chat/ImageHelpers.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageWriter>
#include <QPainter>

namespace tarnel::chat {

std::optional<ImageFileType> imageFileType(const QUrl &fileUrl)
{
    // suffix() takes what follows the last dot of the URL's path, so "a.tar.png" gives "png".
    const QString extension = QFileInfo(fileUrl.path()).suffix();
    if (extension == QLatin1String("jpg") || extension == QLatin1String("jpeg"))
        return ImageFileType::JPEG;
    if (extension == QLatin1String("png"))
        return ImageFileType::PNG;
    return std::nullopt;
}

std::optional<QByteArray> imageData(const QImage &image, std::optional<ImageFileType> fileType)
{
    if (image.isNull())
        return std::nullopt;
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    // Any type but JPEG, including none, is written as PNG.
    QImageWriter writer(&buffer,
                        fileType == ImageFileType::JPEG ? QByteArrayLiteral("jpeg") : QByteArrayLiteral("png"));
    // A write that reports success but produced no bytes is treated as a failure too.
    if (!writer.write(image) || data.isEmpty())
        return std::nullopt;
    return data;
}

std::optional<QImage> resized(const QImage &image, QSize pixels)
{
    if (pixels.width() <= 0 || pixels.height() <= 0)
        return std::nullopt;
    QImage out(pixels, QImage::Format_ARGB32_Premultiplied);
    if (out.isNull())
        return std::nullopt;
    // A null source image leaves the canvas fully transparent instead of failing.
    out.fill(Qt::transparent);
    if (!image.isNull()) {
        QPainter painter(&out);
        // Source mode copies the image's own alpha instead of blending it over the transparent
        // fill.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(out.rect(), image, image.rect());
    }
    return out;
}

} // namespace tarnel::chat
