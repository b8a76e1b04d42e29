#include "ui/chat/gallery/FileExport.h"

#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "foundation/PooledSerialQueue.h"
#include "ui/chat/gallery/FileCopyProgress.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSaveFile>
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

namespace {

// Big enough to read at disk speed, small enough that the bar moves and a cancel is taken at once.
constexpr qint64 kCopyChunk = 1 << 20;

// Copies what is left of `from` into `to` in chunks, telling `progress`; false on a read or write error or a
// cancel (the caller takes the partial file away).
bool copyChunks(QFile &from, QFileDevice &to, CopyProgress *progress)
{
    QByteArray chunk(kCopyChunk, Qt::Uninitialized);
    for (;;) {
        if (progress && progress->isCancelled())
            return false;
        const qint64 n = from.read(chunk.data(), chunk.size());
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (to.write(chunk.constData(), n) != n)
            return false;
        if (progress)
            progress->wrote(n);
    }
}

bool cancelled(const CopyProgress *progress) { return progress && progress->isCancelled(); }

// A new file at `target` (never one that is there) with the source's bytes.
bool copyToNewFile(const QString &source, const QString &target, CopyProgress *progress)
{
    QFile from(source);
    if (!from.open(QIODevice::ReadOnly))
        return false;
    QFile to(target);
    if (!to.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    if (copyChunks(from, to, progress) && to.flush()) {
        to.close();
        return to.error() == QFileDevice::NoError;
    }
    to.remove();
    return false;
}

} // namespace

FolderCopyOutcome copyIntoFolder(const QString &folder, const QList<FolderCopy> &files, CopyProgress *progress)
{
    FolderCopyOutcome out;
    if (progress) {
        qint64 total = 0;
        for (const FolderCopy &file : files)
            total += QFileInfo(file.source).size();
        progress->setBytesTotal(total);
    }
    for (const FolderCopy &file : files) {
        if (cancelled(progress))
            break;
        // The name is the sender's: only its reduced form is used, and only a place inside the folder.
        const QString name = freeFileName(folder, Paths::safeFileName(file.name, QStringLiteral("Unknown")));
        const QString target = QDir(folder).filePath(name);
        if (!Paths::pathInFolder(folder, name).isEmpty() && copyToNewFile(file.source, target, progress))
            out.written << target;
        else if (!cancelled(progress))
            out.failed << Paths::safeFileName(file.name, QStringLiteral("Unknown"));
        if (progress)
            progress->fileDone();
    }
    if (cancelled(progress)) {
        // What the user stopped leaves nothing half done behind.
        for (const QString &path : std::as_const(out.written))
            QFile::remove(path);
        out = FolderCopyOutcome();
        out.cancelled = true;
        return out;
    }
    if (!out.failed.isEmpty())
        kFileExportLog.warn("export: {} of {} files could not be copied", out.failed.size(), files.size());
    return out;
}

namespace {

// Whether `path` is `folder` or lies inside it (links resolved).
bool isInside(const QString &path, const QString &folder)
{
    const QString inner = QFileInfo(path).canonicalFilePath();
    const QString outer = QFileInfo(folder).canonicalFilePath();
    return !inner.isEmpty() && !outer.isEmpty()
        && (inner == outer || inner.startsWith(outer + QLatin1Char('/')));
}

bool removeWhatIsAt(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    return QFile::remove(path);
}

void failAll(NewFolderCopy &out, const QList<FolderCopy> &files)
{
    for (const FolderCopy &file : files)
        out.outcome.failed << Paths::safeFileName(file.name, QStringLiteral("Unknown"));
}

} // namespace

NewFolderCopy copyIntoNewFolder(const QString &chosenPath, const QList<FolderCopy> &files, CopyProgress *progress)
{
    NewFolderCopy out;
    if (cancelled(progress)) {
        out.outcome.cancelled = true;
        return out;
    }
    const QFileInfo chosen(chosenPath);
    const QString parent = chosen.absolutePath();
    out.folder = chosen.absoluteFilePath();
    const bool replacing = chosen.exists() || chosen.isSymLink();
    if (replacing) {
        // What the files come from never goes with what they replace.
        for (const FolderCopy &file : files)
            if (isInside(file.source, out.folder)) {
                kFileExportLog.warn("export: the chosen place holds the files themselves, it is not replaced");
                failAll(out, files);
                out.keptOld = true;
                return out;
            }
    }
    // Over something that is there (the save dialog asked), the files are gathered in a hidden folder beside it
    // and put in its place only once they are all there: a cancelled or failed copy leaves it as it was.
    const QString building =
        replacing ? QDir(parent).filePath(freeFileName(parent, QLatin1Char('.') + chosen.fileName() + QStringLiteral(".part")))
                  : out.folder;
    if (!QDir().mkdir(building)) {
        failAll(out, files);
        out.keptOld = replacing;
        return out;
    }
    out.outcome = copyIntoFolder(building, files, progress);
    if (out.outcome.cancelled) {
        QDir(building).removeRecursively();
        return out;
    }
    // What the user had there may have gone during the copy (someone else deleted it): then nothing is kept by
    // throwing the copy away, and the copy takes the place as it would a free name's.
    const auto stillThere = [&out] {
        const QFileInfo now(out.folder);
        return now.exists() || now.isSymLink();
    };
    if (replacing && !out.outcome.failed.isEmpty() && stillThere()) {
        // Part of the files is no replacement for what the user had there.
        kFileExportLog.warn("export: {} files could not be copied, the chosen place is left as it was",
                            out.outcome.failed.size());
        QDir(building).removeRecursively();
        out.outcome.written.clear();
        out.keptOld = true;
        return out;
    }
    if (replacing) {
        const QString aside =
            QDir(parent).filePath(freeFileName(parent, QLatin1Char('.') + chosen.fileName() + QStringLiteral(".old")));
        const bool setAside = QDir().rename(out.folder, aside);
        if (!setAside && stillThere()) {
            kFileExportLog.warn("export: the chosen place could not be replaced");
            QDir(building).removeRecursively();
            out.outcome = FolderCopyOutcome();
            failAll(out, files);
            out.keptOld = true;
            return out;
        }
        if (!setAside)
            kFileExportLog.info("export: the chosen place went during the copy, the copy takes it");
        if (!QDir().rename(building, out.folder)) {
            if (setAside)
                QDir().rename(aside, out.folder);
            kFileExportLog.warn("export: the chosen place could not be replaced");
            QDir(building).removeRecursively();
            out.outcome = FolderCopyOutcome();
            failAll(out, files);
            out.keptOld = setAside;
            return out;
        }
        if (setAside && !removeWhatIsAt(aside))
            kFileExportLog.warn("export: what the new folder replaced could not be removed");
        for (QString &written : out.outcome.written)
            written = QDir(out.folder).filePath(QFileInfo(written).fileName());
    }
    out.made = true;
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

CopyEnd exportFileTo(const QString &source, const QString &destination, CopyProgress *progress)
{
    if (cancelled(progress))
        return CopyEnd::Cancelled;
    QFile from(source);
    if (!from.open(QIODevice::ReadOnly)) {
        kFileExportLog.warn("fail to copy file");
        return CopyEnd::Failed;
    }
    if (progress)
        progress->setBytesTotal(from.size());
    // Written beside the chosen file and put in its place once whole.
    QSaveFile to(destination);
    if (to.open(QIODevice::WriteOnly) && copyChunks(from, to, progress) && to.commit()) {
        if (progress)
            progress->fileDone();
        return CopyEnd::Copied;
    }
    to.cancelWriting();
    if (cancelled(progress))
        return CopyEnd::Cancelled;
    kFileExportLog.warn("fail to copy file");
    return CopyEnd::Failed;
}

std::shared_ptr<CopyProgress> makeTrackedCopy(int files)
{
    auto progress = std::make_shared<CopyProgress>(files);
    FileWorkProgress::shared().track(progress);
    return progress;
}

void runFileCopy(const std::shared_ptr<CopyProgress> &progress, std::function<void()> work)
{
    runFileWork([progress, work = std::move(work)] {
        work();
        progress->finish();
    });
}

} // namespace tarnel
