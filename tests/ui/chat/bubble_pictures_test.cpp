// A picture bubble's decode (bubbles::decodeFilling): whatever the proportions of a peer's picture, the bubble
// gets exactly its frame, filled from the picture's centre, without scaling the whole picture to the frame first
// (which for a very long picture took gigabytes).
#include "ui/chat/bubbles/BubbleMedia.h"

#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>

using namespace tarnel;

TEST(BubblePictureDecodeTest, EveryPictureFillsItsFrameWhateverItsProportions)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    struct Case {
        const char *name;
        QSize picture;
        const char *format;
    };
    // Scaled whole to a frame of 80 by 60, the long ones would be 80 by 16 million and 21 million by 60 pixels:
    // more than an image may hold.
    const Case cases[] = {
        {"as tall as a file allows", QSize(1, 200000), "bmp"},
        {"as long", QSize(200000, 1), "bmp"},
        {"a photo", QSize(400, 300), "png"},
        {"a panorama", QSize(1200, 100), "png"},
    };
    const QSize frame(80, 60);
    // The process's peak of memory, in KiB: a decode that made the whole picture at the frame's scale raises it
    // by gigabytes.
    const auto peakKiB = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return qint64(usage.ru_maxrss);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QImage picture(c.picture, QImage::Format_RGB32);
        picture.fill(QColor(200, 30, 30));
        const QString path = folder.filePath(QStringLiteral("picture.") + QLatin1String(c.format));
        ASSERT_TRUE(picture.save(path, c.format));
        const qint64 peakBefore = peakKiB();
        const QImage bubble = bubbles::decodeFilling(path, frame);
        EXPECT_LT(peakKiB() - peakBefore, 64 * 1024) << "KiB more at the peak";
        ASSERT_EQ(bubble.size(), frame);
        EXPECT_EQ(bubble.pixelColor(40, 30), QColor(200, 30, 30));
        EXPECT_EQ(bubble.pixelColor(0, 0), QColor(200, 30, 30));
    }
}
