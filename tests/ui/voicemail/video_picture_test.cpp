// A video frame made a picture on the CPU: the 4:2:0 YUV kinds in each plane layout, video and full range,
// BT.601 and BT.709; a packed RGB kind; a kind not converted.
#include "ui/voicemail/VideoPicture.h"

#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <gtest/gtest.h>

#include <vector>

using namespace tarnel;

namespace {

// A 2×2 frame of one kind with luma `y` (top left, top right, bottom left, bottom right) and one chroma pair.
QVideoFrame yuvFrame(QVideoFrameFormat::PixelFormat kind, const std::vector<uchar> &y, uchar cb, uchar cr,
                     QVideoFrameFormat::ColorSpace space = QVideoFrameFormat::ColorSpace_BT601,
                     QVideoFrameFormat::ColorRange range = QVideoFrameFormat::ColorRange_Video)
{
    QVideoFrameFormat format(QSize(2, 2), kind);
    format.setColorSpace(space);
    format.setColorRange(range);
    QVideoFrame frame(format);
    if (!frame.map(QVideoFrame::WriteOnly))
        return {};
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 2; ++col)
            frame.bits(0)[row * frame.bytesPerLine(0) + col] = y[size_t(row * 2 + col)];
    switch (kind) {
    case QVideoFrameFormat::Format_YUV420P:
        frame.bits(1)[0] = cb;
        frame.bits(2)[0] = cr;
        break;
    case QVideoFrameFormat::Format_YV12:
        frame.bits(1)[0] = cr;
        frame.bits(2)[0] = cb;
        break;
    case QVideoFrameFormat::Format_NV12:
        frame.bits(1)[0] = cb;
        frame.bits(1)[1] = cr;
        break;
    case QVideoFrameFormat::Format_NV21:
        frame.bits(1)[0] = cr;
        frame.bits(1)[1] = cb;
        break;
    default: break;
    }
    frame.unmap();
    return frame;
}

} // namespace

TEST(VideoPicture, EachYuvLayoutGivesTheSameColours)
{
    const QVideoFrameFormat::PixelFormat kinds[] = {QVideoFrameFormat::Format_YUV420P, QVideoFrameFormat::Format_YV12,
                                                    QVideoFrameFormat::Format_NV12, QVideoFrameFormat::Format_NV21};
    for (QVideoFrameFormat::PixelFormat kind : kinds) {
        SCOPED_TRACE(int(kind));
        // BT.601 red in video range, and greys where the chroma is neutral.
        const QImage red = pictureOfFrame(yuvFrame(kind, {81, 81, 81, 81}, 90, 240));
        ASSERT_EQ(red.size(), QSize(2, 2));
        EXPECT_EQ(red.pixel(0, 0), qRgb(254, 0, 0));
        EXPECT_EQ(red.pixel(1, 1), qRgb(254, 0, 0));
        const QImage greys = pictureOfFrame(yuvFrame(kind, {16, 126, 235, 16}, 128, 128));
        ASSERT_EQ(greys.size(), QSize(2, 2));
        EXPECT_EQ(greys.pixel(0, 0), qRgb(0, 0, 0));
        EXPECT_EQ(greys.pixel(1, 0), qRgb(128, 128, 128));
        EXPECT_EQ(greys.pixel(0, 1), qRgb(255, 255, 255));
        EXPECT_EQ(greys.pixel(1, 1), qRgb(0, 0, 0));
    }
}

TEST(VideoPicture, TheColourSpaceAndRangeAreHonoured)
{
    struct Case {
        QVideoFrameFormat::ColorSpace space;
        QVideoFrameFormat::ColorRange range;
        uchar y, cb, cr;
        QRgb expected;
    } cases[] = {
        // Full range: the luma as it is.
        {QVideoFrameFormat::ColorSpace_BT601, QVideoFrameFormat::ColorRange_Full, 200, 128, 128, qRgb(200, 200, 200)},
        // BT.709 blue, video range (Y' 32, Cb 240, Cr 118).
        {QVideoFrameFormat::ColorSpace_BT709, QVideoFrameFormat::ColorRange_Video, 32, 240, 118, qRgb(1, 0, 255)},
        // The same values read as BT.601 are another blue.
        {QVideoFrameFormat::ColorSpace_BT601, QVideoFrameFormat::ColorRange_Video, 32, 240, 118, qRgb(3, 0, 245)},
    };
    for (const Case &c : cases) {
        const QImage picture = pictureOfFrame(
            yuvFrame(QVideoFrameFormat::Format_YUV420P, {c.y, c.y, c.y, c.y}, c.cb, c.cr, c.space, c.range));
        ASSERT_FALSE(picture.isNull());
        EXPECT_EQ(picture.pixel(0, 0), c.expected) << int(c.y) << " " << int(c.cb) << " " << int(c.cr);
    }
}

TEST(VideoPicture, PackedRgbIsTakenAsItIsAndOtherKindsGiveNone)
{
    QVideoFrame frame(QVideoFrameFormat(QSize(2, 1), QVideoFrameFormat::Format_RGBA8888));
    ASSERT_TRUE(frame.map(QVideoFrame::WriteOnly));
    const uchar pixels[] = {10, 20, 30, 255, 200, 150, 100, 255};
    std::copy(std::begin(pixels), std::end(pixels), frame.bits(0));
    frame.unmap();
    const QImage picture = pictureOfFrame(frame);
    ASSERT_EQ(picture.size(), QSize(2, 1));
    EXPECT_EQ(picture.pixelColor(0, 0), QColor(10, 20, 30));
    EXPECT_EQ(picture.pixelColor(1, 0), QColor(200, 150, 100));

    EXPECT_TRUE(pictureOfFrame(QVideoFrame()).isNull());
    QVideoFrame jpeg(QVideoFrameFormat(QSize(2, 2), QVideoFrameFormat::Format_Jpeg));
    EXPECT_TRUE(pictureOfFrame(jpeg).isNull());
}
