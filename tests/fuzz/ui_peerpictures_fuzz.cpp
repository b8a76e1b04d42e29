// The pictures and documents a peer sends, as the chat decodes them for a bubble (scaled to fill its frame and
// cropped), for the gallery's preview panel (scaled to fit) and for the picture preview (whole): whatever the
// file holds and whatever its name says it is (a picture, a PDF, nothing), no decode crashes or hangs, a bubble's
// picture is exactly its frame's size or none, and every picture made has pixels.
//
// Input: one byte choosing the file's name (its extension), two bytes the bubble's frame and the panel's room,
// then the file's bytes.
#include "ui/chat/bubbles/BubbleMedia.h"
#include "ui/chat/gallery/GalleryPreview.h"
#include "ui/chat/gallery/ImagePreview.h"

#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace tarnel;

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "peer pictures fuzz: %s\n", what);
        std::abort();
    }
}

QTemporaryDir &folder()
{
    static QTemporaryDir dir;
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("TARNEL_LOG_LEVEL"))
        qputenv("TARNEL_LOG_LEVEL", "off");
    if (!QCoreApplication::instance())
        new QGuiApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    static const char *const names[] = {"photo.jpg", "photo.png", "photo.gif", "photo.bmp", "report.pdf",
                                        "photo.jpeg", "picture", "photo.webp", "photo.ico", "photo.svg"};
    const QString path = folder().filePath(QString::fromLatin1(names[data[0] % std::size(names)]));
    // A bubble's frame of 0 (the whole picture) to 255 points on a side, square or not.
    const QSize frame(data[1], (data[1] * 3 / 4 + data[2]) % 256);
    const QSize room(64 + data[2] * 4, 64 + data[1] * 3);
    {
        QFile file(path);
        check(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the file");
        file.write(reinterpret_cast<const char *>(data) + 3, qint64(size) - 3);
    }

    const QImage bubble = bubbles::decodeFilling(path, frame);
    if (!bubble.isNull()) {
        check(bubble.width() > 0 && bubble.height() > 0, "a bubble picture without pixels");
        if (!frame.isEmpty())
            check(bubble.size() == frame, "a bubble picture not the size of its frame");
    }
    const QImage panel = decodeGalleryPicture(path, room);
    if (!panel.isNull())
        check(panel.width() > 0 && panel.height() > 0, "a panel picture without pixels");
    const QImage whole = decodePreviewPicture(path);
    if (!whole.isNull())
        check(whole.width() > 0 && whole.height() > 0, "a preview picture without pixels");
    QFile::remove(path);
    return 0;
}
