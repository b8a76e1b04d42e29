#pragma once

// Where the fuzz targets keep their stores and files: in memory (/dev/shm) where the system has such a folder,
// so a store's file, log and syncs cost no disk work and a target runs hundreds of inputs a second.
#include <QDir>
#include <QFileInfo>
#include <QString>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

inline QString fuzzScratchTemplate()
{
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    const QString base = shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
    return base + QStringLiteral("/tarnel-fuzz-XXXXXX");
}

// Flags a target runs best with, each unless the command line gives it already. Called from
// LLVMFuzzerInitialize, which libFuzzer calls before it reads its flags; the replay program has no such flags,
// so nothing changes there.
//  - "-detect_leaks=0" for a target whose store stays open across inputs: libFuzzer's leak check after each
//    input that allocated more than it freed (which a store filling its caches does nearly every time) scans
//    the whole heap, some nine tenths of such a target's time.
//  - "-entropic=0" for a target that reaches tens of thousands of features (the stanza parser into a store):
//    the entropic schedule's frequency bookkeeping took a third of its time, and it ran 6 times fewer inputs.
inline void withFuzzerDefaults(int *argc, char ***argv, std::initializer_list<const char *> defaults)
{
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    static std::vector<char *> args;
    static std::vector<std::string> added;
    args.assign(*argv, *argv + *argc);
    for (const char *flag : defaults) {
        const char *equals = std::strchr(flag, '=');
        const size_t nameLength = equals ? size_t(equals - flag + 1) : std::strlen(flag);
        bool given = false;
        for (int i = 1; i < *argc; ++i)
            given = given || std::strncmp((*argv)[i], flag, nameLength) == 0;
        if (!given)
            added.emplace_back(flag);
    }
    for (std::string &flag : added)
        args.insert(args.begin() + 1, flag.data());
    *argc = int(args.size());
    args.push_back(nullptr);
    *argv = args.data();
#else
    (void)argc;
    (void)argv;
    (void)defaults;
#endif
}
