// Replays every file of the given folders (or the given files) through one fuzz target once, so the seeds
// and every crash input ever saved stay regression tests in the normal build:
//   tarnel_fuzz_replay <target> <folder or file>...
#include "FuzzTargets.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    const FuzzTarget *target = nullptr;
    for (size_t i = 0; argc > 1 && i < kFuzzTargetCount; ++i) {
        if (std::strcmp(kFuzzTargets[i].name, argv[1]) == 0)
            target = &kFuzzTargets[i];
    }
    if (!target) {
        std::fprintf(stderr, "usage: %s <target> <folder or file>...\ntargets:", argv[0]);
        for (size_t i = 0; i < kFuzzTargetCount; ++i)
            std::fprintf(stderr, " %s", kFuzzTargets[i].name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    // The target sees its inputs as the program's arguments, as a libFuzzer program would.
    argv[1] = argv[0];
    ++argv;
    --argc;

    QCoreApplication app(argc, argv);
    if (target->initialize)
        target->initialize(&argc, &argv);
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        QStringList files;
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (QFileInfo(arg).isDir()) {
            QDirIterator it(arg, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext())
                files << it.next();
        } else {
            files << arg;
        }
        files.sort();
        for (const QString &f : files) {
            QFile file(f);
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(f));
                return 1;
            }
            const QByteArray bytes = file.readAll();
            target->testOneInput(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
            ++count;
        }
    }
    std::printf("replayed %d inputs through %s\n", count, target->name);
    return 0;
}
