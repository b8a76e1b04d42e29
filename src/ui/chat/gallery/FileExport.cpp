#include "ui/chat/gallery/FileExport.h"

#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "foundation/PooledSerialQueue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSet>

namespace tarnel {

namespace {
const Logger kFileExportLog("Chat");
}

namespace {

// Extensions the desktop runs, installs or hands to an interpreter.
const QSet<QString> &runnableExtensions()
{
    static const QSet<QString> kRunnable = {
        QStringLiteral("desktop"), QStringLiteral("sh"),      QStringLiteral("bash"),       QStringLiteral("csh"),
        QStringLiteral("zsh"),     QStringLiteral("ksh"),     QStringLiteral("fish"),       QStringLiteral("command"),
        QStringLiteral("appimage"), QStringLiteral("run"),    QStringLiteral("bin"),        QStringLiteral("x86_64"),
        QStringLiteral("jar"),     QStringLiteral("jnlp"),    QStringLiteral("exe"),        QStringLiteral("msi"),
        QStringLiteral("bat"),     QStringLiteral("cmd"),     QStringLiteral("com"),        QStringLiteral("py"),
        QStringLiteral("pyw"),     QStringLiteral("pyz"),     QStringLiteral("pl"),         QStringLiteral("rb"),
        QStringLiteral("php"),     QStringLiteral("js"),      QStringLiteral("deb"),        QStringLiteral("rpm"),
        QStringLiteral("snap"),    QStringLiteral("flatpak"), QStringLiteral("flatpakref"), QStringLiteral("flatpakrepo")};
    return kRunnable;
}

// Types the desktop would run (or install) whatever the file is called; each also covers its sub-types.
const QStringList &runnableTypes()
{
    static const QStringList kTypes = {
        QStringLiteral("application/x-executable"),  QStringLiteral("application/x-pie-executable"),
        QStringLiteral("application/x-sharedlib"),   QStringLiteral("application/x-shellscript"),
        QStringLiteral("application/x-desktop"),     QStringLiteral("application/x-ms-dos-executable"),
        QStringLiteral("application/x-msdownload"),  QStringLiteral("application/x-msi"),
        QStringLiteral("application/x-java-archive"), QStringLiteral("application/java-archive"),
        QStringLiteral("application/x-java-jnlp-file"), QStringLiteral("application/x-perl"),
        QStringLiteral("text/x-python"),             QStringLiteral("text/x-python3"),
        QStringLiteral("application/x-ruby"),        QStringLiteral("application/x-php"),
        QStringLiteral("application/javascript"),    QStringLiteral("text/javascript"),
        QStringLiteral("application/x-csh"),         QStringLiteral("application/vnd.appimage"),
        QStringLiteral("application/x-iso9660-appimage"), QStringLiteral("application/vnd.flatpak"),
        QStringLiteral("application/vnd.flatpak.ref"), QStringLiteral("application/vnd.snap"),
        QStringLiteral("application/vnd.debian.binary-package"), QStringLiteral("application/x-rpm")};
    return kTypes;
}

bool isRunnableType(const QMimeType &type)
{
    for (const QString &name : runnableTypes())
        if (type.inherits(name))
            return true;
    return false;
}

} // namespace

bool openNeedsConfirmation(const QString &path)
{
    const QFileInfo info(path);
    // Every extension counts, not only the last ("setup.exe.pdf" is still a program to some desktops); the
    // part before the first dot is the name. Case does not matter to the desktop.
    const QStringList parts = info.fileName().toLower().split(QLatin1Char('.'));
    for (qsizetype i = 1; i < parts.size(); ++i)
        if (runnableExtensions().contains(parts.at(i)))
            return true;
    if (!info.exists())
        return false;
    if (info.permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther))
        return true;
    // What the file is by its content: a script ("#!") or a program is run whatever it is called.
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && file.read(2) == "#!")
        return true;
    const QMimeDatabase types;
    return isRunnableType(types.mimeTypeForFile(info, QMimeDatabase::MatchContent))
        || isRunnableType(types.mimeTypeForFile(info, QMimeDatabase::MatchDefault));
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
    for (const FolderCopy &file : files) {
        // The name is the sender's: only its reduced form is used, and only a place inside the folder.
        const QString name = freeFileName(folder, Paths::safeFileName(file.name, QStringLiteral("Unknown")));
        const QString target = QDir(folder).filePath(name);
        if (!Paths::pathInFolder(folder, name).isEmpty() && QFile::copy(file.source, target))
            out.written << target;
        else
            out.failed << Paths::safeFileName(file.name, QStringLiteral("Unknown"));
    }
    if (!out.failed.isEmpty())
        kFileExportLog.warn("export: {} of {} files could not be copied", out.failed.size(), files.size());
    return out;
}

NewFolderCopy copyIntoNewFolder(const QString &chosenPath, const QList<FolderCopy> &files)
{
    NewFolderCopy out;
    const QFileInfo chosen(chosenPath);
    out.folder = QDir(chosen.path()).filePath(freeFileName(chosen.path(), chosen.fileName()));
    out.made = QDir().mkdir(out.folder);
    if (out.made) {
        out.outcome = copyIntoFolder(out.folder, files);
    } else {
        for (const FolderCopy &file : files)
            out.outcome.failed << file.name;
    }
    return out;
}

void runFileWork(std::function<void()> work)
{
    // One queue for the whole program: copies that go one after another do not compete for the disk, and
    // their results come back in the order they were asked for.
    static PooledSerialQueue queue(QStringLiteral("file-export"));
    queue.async(std::move(work));
}

void deliverFileWorkResult(std::function<void()> fn) { runOnMainThread(std::move(fn)); }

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
