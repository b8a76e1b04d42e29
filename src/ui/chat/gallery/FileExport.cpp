#include "ui/chat/gallery/FileExport.h"

#include "foundation/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tarnel {

namespace {
const Logger kFileExportLog("Chat");
}

bool openNeedsConfirmation(const QString &path)
{
    static const QStringList kRunnable = {
        QStringLiteral("desktop"),   QStringLiteral("sh"),  QStringLiteral("bash"), QStringLiteral("appimage"),
        QStringLiteral("jar"),       QStringLiteral("exe"), QStringLiteral("run"),  QStringLiteral("bin"),
        QStringLiteral("msi"),       QStringLiteral("bat"), QStringLiteral("cmd"),  QStringLiteral("com"),
        QStringLiteral("py"),        QStringLiteral("pl"),  QStringLiteral("deb"),  QStringLiteral("rpm"),
        QStringLiteral("flatpakref")};
    const QFileInfo info(path);
    // The last extension is what the desktop goes by; case does not matter to it.
    if (kRunnable.contains(info.suffix().toLower()))
        return true;
    return info.exists() && (info.permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
}

QString freeFileName(const QString &folder, const QString &name)
{
    const QDir dir(folder);
    if (!QFileInfo::exists(dir.filePath(name)))
        return name;
    // "archive.tar.gz" counts as "archive (2).tar.gz"; a leading dot is part of the stem (".profile (2)").
    int dot = name.indexOf(QLatin1Char('.'), 1);
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    for (int n = 2;; ++n) {
        const QString candidate = QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(ext);
        if (!QFileInfo::exists(dir.filePath(candidate)))
            return candidate;
    }
}

FolderCopyOutcome copyIntoFolder(const QString &folder, const QList<FolderCopy> &files)
{
    FolderCopyOutcome out;
    const QDir dir(folder);
    for (const FolderCopy &file : files) {
        const QString target = dir.filePath(freeFileName(folder, file.name));
        if (QFile::copy(file.source, target))
            out.written << target;
        else
            out.failed << file.name;
    }
    if (!out.failed.isEmpty())
        kFileExportLog.warn("export: {} of {} files could not be copied", out.failed.size(), files.size());
    return out;
}

bool exportFileTo(const QString &source, const QString &destination)
{
    if (QFileInfo::exists(destination) && !QFile::remove(destination)) {
        kFileExportLog.warn("fail to copy file");
        return false;
    }
    if (!QFile::copy(source, destination)) {
        kFileExportLog.warn("fail to copy file");
        return false;
    }
    return true;
}

} // namespace tarnel
