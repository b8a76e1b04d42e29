// A voice clip's length is read from the header of the received file (a RIFF/WAVE chunk walk): whatever the
// file holds, the walk never crashes, never reads more than the file has, and gives a length only for a file
// that starts as a WAVE file and has a "fmt " chunk with a byte rate before its "data" chunk.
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
        check(bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WAVE", "a length for a file that is no WAVE file");
        check(bytes.contains("fmt ") && bytes.contains("data"), "a length without the two chunks");
        // The data size over a byte rate of at least one.
        check(*seconds >= 0 && *seconds <= qint64(0xffffffffu), "a length out of range");
        (void)bubbles::clipDurationLabel(seconds);
    }
    return 0;
}
