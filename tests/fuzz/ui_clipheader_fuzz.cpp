// A voice clip's length is read from the header of the received file: a WAVE file by a walk of its RIFF
// chunks, anything else through FFmpeg (our own clips are MPEG-4 audio). Whatever the file holds, neither
// crashes nor reads more than the file has; the walk gives a length for a WAVE file only when it has a
// "fmt " chunk with a byte rate before its "data" chunk, and no length is ever negative.
#include "ui/chat/bubbles/BubbleContent.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace tarnel;

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "clip header fuzz: %s\n", what);
        std::abort();
    }
}

QString clipPath()
{
    static QTemporaryDir dir;
    static const QString path = dir.filePath(QStringLiteral("clip.wav"));
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    {
        QFile file(clipPath());
        check(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the clip");
        file.write(bytes);
    }
    const std::optional<qint64> seconds = bubbles::clipSecondsOfFile(clipPath());
    if (seconds) {
        check(*seconds >= 0, "a negative length");
        if (bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WAVE") {
            check(bytes.contains("fmt ") && bytes.contains("data"), "a length without the two chunks");
            // The data size over a byte rate of at least one.
            check(*seconds <= qint64(0xffffffffu), "a length out of range");
        }
        (void)bubbles::clipDurationLabel(seconds);
    }
    return 0;
}
