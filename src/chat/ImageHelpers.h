#pragma once

#include "foundation/ImageTint.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>
#include <QUrl>

#include <optional>

namespace tarnel::chat {

// The image helpers the attachment, avatar and group-picture code share.

// The two encodings the client sends pictures in.
enum class ImageFileType { JPEG, PNG };

// The encoding a file's name asks for: "jpg" and "jpeg" give JPEG, "png" gives PNG. The comparison is exact:
// "photo.JPG" gives none, and so does a name without an extension.
std::optional<ImageFileType> imageFileType(const QUrl &fileUrl);

// The tint (foundation/ImageTint.h), one of the helpers the chat's picture code reaches here.
using tarnel::tinted;

// The image encoded as the given type, PNG when none is given, at the encoder's default quality; none when
// the image cannot be encoded (an empty image).
std::optional<QByteArray> imageData(const QImage &image, std::optional<ImageFileType> fileType = std::nullopt);

// The whole image drawn into a new image of exactly `pixels` (stretched, not cropped), with alpha; none when
// such an image cannot be made (an empty or negative size, or one too large to allocate).
std::optional<QImage> resized(const QImage &image, QSize pixels);

} // namespace tarnel::chat
