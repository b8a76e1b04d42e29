// A program that links only the front's foundation, as the program does, and opens the session library named
// by its argument the way the program does (ui/shell/SessionLibrary.cpp): then asks, as the layers do before a
// call, whether the address book's client and FFmpeg can serve, and writes a voice clip through the session.
// Its lines say what it saw; it ends with 0 having got to the end, whatever could not be loaded. The session
// library's test runs it with an empty library of those names first on the loader's path
// (tests/front/session_library_itest.cpp).
#include "foundation/LateLibraries.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <optional>

#include <dlfcn.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <session library> <clip file>\n", argv[0]);
        return 2;
    }
    void *session = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!session) {
        std::printf("session: %s\n", dlerror());
        return 1;
    }
    std::printf("session: open\n");
    QString why;
    std::printf("address book: %s\n",
                tarnel::lateLibraryUsable(tarnel::LateLibrary::AddressBook, &why) ? "usable" : qPrintable(why));
    why.clear();
    std::printf("media codecs: %s\n",
                tarnel::lateLibraryUsable(tarnel::LateLibrary::MediaCodecs, &why) ? "usable" : qPrintable(why));
    why.clear();
    std::printf("sip stack: %s\n",
                tarnel::lateLibraryUsable(tarnel::LateLibrary::SipStack, &why) ? "usable" : qPrintable(why));
    using WriteClip = bool (*)(const QByteArray &, int, const QString &, QString *);
    const auto writeClip =
        reinterpret_cast<WriteClip>(dlsym(session, "_ZN6tarnel12writeAacFileERK10QByteArrayiRK7QStringPS3_"));
    if (!writeClip) {
        std::printf("clip: no writeAacFile\n");
        return 1;
    }
    QString error;
    const bool written = writeClip(QByteArray(16000, '\0'), 8000, QString::fromLocal8Bit(argv[2]), &error);
    std::printf("clip: %s\n", written ? "written" : qPrintable(error));
    std::printf("probe done\n");
    std::fflush(stdout);
    return 0;
}
