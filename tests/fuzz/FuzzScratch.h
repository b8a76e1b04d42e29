#pragma once

// Where the fuzz targets keep their stores and files: in memory (/dev/shm) where the system has such a folder,
// so a store's file, log and syncs cost no disk work and a target runs hundreds of inputs a second.
#include <QDir>
#include <QFileInfo>
#include <QString>

#include <cstring>
#include <vector>

inline QString fuzzScratchTemplate()
{
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    const QString base = shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
    return base + QStringLiteral("/tarnel-fuzz-XXXXXX");
}

// For a target whose store stays open across inputs: libFuzzer's leak check after each input that allocated
// more than it freed (which a store filling its caches does nearly every time) scans the whole heap: some
// nine tenths of such a target's time went there. Off unless the command line asks for it; called from LLVMFuzzerInitialize,
// which libFuzzer calls before it reads its flags. The replay program has no such flags: nothing changes there.
inline void withoutPerInputLeakChecks(int *argc, char ***argv)
{
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    static std::vector<char *> args;
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], "-detect_leaks=", 14) == 0)
            return;
    static char flag[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, flag);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
#else
    (void)argc;
    (void)argv;
#endif
}
