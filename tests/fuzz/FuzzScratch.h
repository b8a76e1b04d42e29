#pragma once

// Where the fuzz targets keep their stores and files: in memory (/dev/shm) where the system has such a folder,
// so a store's file, log and syncs cost no disk work and a target runs hundreds of inputs a second.
#include <QDir>
#include <QFileInfo>
#include <QString>

inline QString fuzzScratchTemplate()
{
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    const QString base = shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
    return base + QStringLiteral("/tarnel-fuzz-XXXXXX");
}
