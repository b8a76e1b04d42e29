// The shared image helpers: file types by extension, PNG and JPEG encoding, exact-size redraws and tinting.
#include "chat/ImageHelpers.h"

#include "support/QtPrinters.h"

#include <QBuffer>
#include <QImageReader>

#include <gtest/gtest.h>

using namespace tarnel::chat;

namespace {

// A landscape picture: left half opaque red, right half transparent, one half-transparent pixel at (0, 0).
QImage picture(int width = 400, int height = 100)
{
    // ARGB32 keeps alpha, and the PNG round trip at the end is compared in this same format.
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width / 2; ++x)
            image.setPixelColor(x, y, QColor(255, 0, 0));
    // A partly transparent pixel shows whether an encoding keeps alpha values other than 0 and
    // 255.
    image.setPixelColor(0, 0, QColor(255, 0, 0, 128));
    return image;
}

QImage decoded(const QByteArray &data, QByteArray *format = nullptr)
{
    QBuffer buffer;
    buffer.setData(data);
    QImageReader reader(&buffer);
    // The format is taken from the bytes themselves, so the check is against what the encoder
    // wrote, not what it was asked for.
    if (format)
        *format = reader.format();
    return reader.read();
}

} // namespace

TEST(ImageHelpers, FileTypeComesFromTheExactExtension)
{
    // Only a lowercase "jpg", "jpeg" or "png" after the last dot counts. "archive.tar.png" is PNG,
    // while uppercase, mixed case, no extension, a bare "png" name and "photo.jpg.txt" give none.
    // A percent-encoded path still works.
    const struct {
        const char *url;
        std::optional<ImageFileType> type;
    } cases[] = {
        {"file:///tmp/photo.jpg", ImageFileType::JPEG},
        {"file:///tmp/photo.jpeg", ImageFileType::JPEG},
        {"file:///tmp/photo.png", ImageFileType::PNG},
        {"file:///tmp/archive.tar.png", ImageFileType::PNG},
        {"file:///tmp/photo.JPG", std::nullopt},
        {"file:///tmp/photo.Png", std::nullopt},
        {"file:///tmp/photo.gif", std::nullopt},
        {"file:///tmp/photo", std::nullopt},
        {"file:///tmp/png", std::nullopt},
        {"file:///tmp/photo.jpg.txt", std::nullopt},
        {"file:///tmp/with%20space.jpeg", ImageFileType::JPEG},
    };
    for (const auto &c : cases)
        EXPECT_EQ(imageFileType(QUrl(QString::fromLatin1(c.url))), c.type) << c.url;
}

TEST(ImageHelpers, EncodesAsTheAskedTypeAndPngWithoutOne)
{
    const QImage image = picture();
    // With no type asked for, the encoding is PNG.
    const struct {
        std::optional<ImageFileType> type;
        QByteArray format;
    } cases[] = {{std::nullopt, "png"}, {ImageFileType::PNG, "png"}, {ImageFileType::JPEG, "jpeg"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format.constData());
        const std::optional<QByteArray> data = imageData(image, c.type);
        ASSERT_TRUE(data.has_value());
        QByteArray format;
        const QImage back = decoded(*data, &format);
        EXPECT_EQ(format, c.format);
        EXPECT_EQ(back.size(), image.size());
    }
    // PNG keeps every pixel, alpha included.
    const QImage png = decoded(*imageData(image));
    // Converted back to ARGB32 because the decoder may choose another format for the same pixels.
    EXPECT_EQ(png.convertToFormat(QImage::Format_ARGB32), image);
}

TEST(ImageHelpers, AnEmptyImageHasNoData)
{
    // An empty image gives no data, whatever the type asked for.
    EXPECT_EQ(imageData(QImage()), std::nullopt);
    EXPECT_EQ(imageData(QImage(), ImageFileType::JPEG), std::nullopt);
}

TEST(ImageHelpers, ResizeGivesExactlyTheAskedPixelsStretched)
{
    const struct {
        QSize from;
        QSize to;
    } cases[] = {
        {{400, 100}, {200, 200}},                         // landscape thumbnail: stretched, not cropped
        {{100, 400}, {200, 200}}, {{50, 50}, {200, 200}}, // enlarged
        {{400, 100}, {1, 1}},     {{400, 100}, {300, 20}},
    };
    // The output has exactly the asked size, at device pixel ratio 1, with alpha, whether the
    // picture shrinks, grows or changes shape.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from.width() << "x" << c.from.height() << " -> " << c.to.width() << "x"
                                        << c.to.height());
        const std::optional<QImage> out = resized(picture(c.from.width(), c.from.height()), c.to);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->size(), c.to);
        EXPECT_EQ(out->devicePixelRatio(), 1.0);
        EXPECT_TRUE(out->hasAlphaChannel());
    }
    // The whole picture is kept: the red half fills the left half, the transparent half the right half.
    const QImage thumb = *resized(picture(), {200, 200});
    // 400x100 stretched to 200x200 halves the width, so source x 0..199 (red) lands on x 0..99,
    // and (150, 100) comes from the transparent half.
    EXPECT_EQ(thumb.pixelColor(50, 100), QColor(255, 0, 0));
    EXPECT_EQ(thumb.pixelColor(150, 100).alpha(), 0);
}

TEST(ImageHelpers, ResizeToAnImpossibleSizeGivesNone)
{
    // Zero or negative sides give none, and so does a size far too large to hold as pixels.
    for (const QSize size : {QSize(0, 200), QSize(200, 0), QSize(-1, 5), QSize(0, 0), QSize(2000000000, 2000000000)})
        EXPECT_EQ(resized(picture(), size), std::nullopt) << size.width() << "x" << size.height();
}

TEST(ImageHelpers, TintPaintsEveryPaintedPixelAndKeepsItsAlpha)
{
    // At 4x2, x < 2 is red and x 2..3 is transparent, with (0, 0) at alpha 128.
    const QImage image = picture(4, 2);
    const QColor blue(0, 0, 255);
    const QImage out = tinted(image, blue);
    ASSERT_EQ(out.size(), image.size());
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            SCOPED_TRACE(testing::Message() << x << "," << y);
            const QColor before = image.pixelColor(x, y);
            const QColor after = out.pixelColor(x, y);
            // A difference of one is allowed for rounding of the alpha.
            EXPECT_NEAR(after.alpha(), before.alpha(), 1);
            // Fully transparent pixels have no colour to check; every other pixel must be pure
            // blue.
            if (before.alpha() > 0) {
                EXPECT_EQ(after.red(), 0);
                EXPECT_EQ(after.green(), 0);
                EXPECT_NEAR(after.blue(), 255, 1);
            }
        }
    // The original is left alone, and tinting again gives the same picture.
    EXPECT_EQ(image.pixelColor(2, 1).alpha(), 0);
    // (2, 1) is in the transparent half and (1, 1) is in the red half of the untouched original.
    EXPECT_EQ(image.pixelColor(1, 1), QColor(255, 0, 0));
    // Tinting an already tinted picture changes nothing.
    EXPECT_EQ(tinted(out, blue), out);
    EXPECT_TRUE(tinted(QImage(), blue).isNull());
}
