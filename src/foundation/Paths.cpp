/*
 * Gives the program's folders, below TARNEL_HOME or the platform's standard locations, and creates
 * each on demand with owner-only modes. It also reduces outside names to single file names inside
 * one folder. Each folder getter goes through pick and ensure to makePrivateFolderOnce, which
 * keeps a per-process record under a mutex and calls makePrivateFolder only for paths not yet seen
 * or since removed. makePrivateFolder walks from `top` down, creating and tightening each level.
 * tighten writes a mode only when it differs. safeFileName and pathInFolder together keep a name
 * from reaching outside its folder.
 */
#include "foundation/Paths.h"

#include "foundation/PeerText.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace tarnel::Paths {
namespace {

// Declared ahead so ensure can use it; it is defined further down, after the permission constants
// it relies on.
bool makePrivateFolderOnce(const QString &path);

// The result of making the folder private is ignored: the path is returned even when it could not
// be created or tightened.
QString ensure(const QString &path)
{
    makePrivateFolderOnce(path);
    return path;
}

// Empty both when the variable is unset and when it is set to nothing; either way the standard
// locations are used.
QString home() { return qEnvironmentVariable("TARNEL_HOME"); }

// With TARNEL_HOME set, `sub` is joined directly and `suffix` is ignored, so configDir gives
// "$TARNEL_HOME/config". Otherwise the suffix is appended to the standard location, as in the
// config location plus "/Tarnel".
QString pick(const char *sub, QStandardPaths::StandardLocation location, const char *suffix)
{
    const QString base = home();
    if (!base.isEmpty())
        return ensure(base + QLatin1Char('/') + QLatin1String(sub));
    QString dir = QStandardPaths::writableLocation(location);
    if (suffix && *suffix)
        dir += QLatin1Char('/') + QLatin1String(suffix);
    return ensure(dir);
}

} // namespace

QString configDir() { return pick("config", QStandardPaths::GenericConfigLocation, "Tarnel"); }
QString dataDir() { return pick("data", QStandardPaths::GenericDataLocation, "Tarnel"); }
QString documentsDir() { return pick("documents", QStandardPaths::GenericDataLocation, "Tarnel/Documents"); }
// Under TARNEL_HOME the logs folder is a sibling named "logs". Otherwise it is "Logs" inside
// dataDir, and calling dataDir makes that folder private first.
QString logsDir()
{
    const QString base = home();
    if (!base.isEmpty())
        return ensure(base + QStringLiteral("/logs"));
    return ensure(dataDir() + QStringLiteral("/Logs"));
}
QString cacheDir() { return pick("cache", QStandardPaths::GenericCacheLocation, "Tarnel"); }

QString safeFileName(const QString &name)
{
    // lastIndexOf gives -1 when a separator is absent, so cut + 1 is 0 and the whole name is kept.
    // For "a/b\\c.txt" only "c.txt" remains.
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    QString base = PeerText::withoutHiddenControls(name.mid(cut + 1));
    qsizetype dots = 0;
    while (dots < base.size() && base.at(dots) == QLatin1Char('.'))
        ++dots;
    base.remove(0, dots);
    if (base.toUtf8().size() <= kMaxFileNameBytes)
        return base;
    // Too long for the file system once numbered ("name (2).ext") or given a temporary suffix: the stem is cut
    // at a character boundary and a short extension kept, so the file still opens with the right program.
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    // dot is never 0 here because leading dots are gone; it is -1 when there is none. An
    // extension, dot included, of more than 16 UTF-8 bytes is dropped, and the whole name is then
    // cut as the stem.
    QString ext = dot > 0 ? base.mid(dot) : QString();
    if (ext.toUtf8().size() > 16)
        ext.clear();
    QString stem = ext.isEmpty() ? base : base.left(dot);
    // For ".pdf" (4 bytes) the stem gets 196 bytes; with no extension it gets all 200.
    const qsizetype room = kMaxFileNameBytes - ext.toUtf8().size();
    qsizetype bytes = 0;
    qsizetype keep = 0;
    while (keep < stem.size()) {
        // A surrogate pair is taken as one two-unit step so a character is never split. Each
        // step's UTF-8 size is measured and the loop stops at the first character that would pass
        // `room`, so a 3-byte character that would not fit is dropped whole.
        const qsizetype step = stem.at(keep).isHighSurrogate() && keep + 1 < stem.size() ? 2 : 1;
        const qsizetype size = stem.mid(keep, step).toUtf8().size();
        if (bytes + size > room)
            break;
        bytes += size;
        keep += step;
    }
    return stem.left(keep) + ext;
}

QString safeFileName(const QString &name, const QString &fallback)
{
    const QString safe = safeFileName(name);
    return safe.isEmpty() ? fallback : safe;
}

QString pathInFolder(const QString &folder, const QString &name)
{
    // canonicalFilePath is empty for a folder that does not exist, so a missing folder always
    // gives "".
    const QString root = QFileInfo(folder).canonicalFilePath();
    // 255 bytes is the component limit here, wider than kMaxFileNameBytes, so a reduced name that
    // has since been numbered still passes.
    if (root.isEmpty() || name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name.contains(QChar(0))
        || name.toUtf8().size() > 255)
        return QString();
    const QString path = root + QLatin1Char('/') + name;
    const QFileInfo info(path);
    // Checked after resolving: what exists there (or a dangling link) must resolve to this very place.
    if (info.isSymLink() || (info.exists() && info.canonicalFilePath() != path))
        return QString();
    if (QFileInfo(info.absolutePath()).canonicalFilePath() != root)
        return QString();
    return path;
}

namespace {

// 0700 for folders and 0600 for files. The two masks keep only the owner, group and other bits, so
// the comparison in tighten ignores Qt's separate per-user flags.
constexpr QFile::Permissions kPrivateFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions kPrivateFile = QFile::ReadOwner | QFile::WriteOwner;

constexpr QFile::Permissions kOwnerBits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions kOthersBits =
    QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

// Sets the mode unless it is already that one, so a tree that is private already is only read.
bool tighten(const QString &path, QFile::Permissions wanted)
{
    const QFile::Permissions now = QFileInfo(path).permissions() & (kOwnerBits | kOthersBits);
    return now == wanted || QFile::setPermissions(path, wanted);
}

bool tightenFolder(const QString &path) { return tighten(path, kPrivateFolder); }

// The program's folders, once made private in this process: asked for often, so a folder already seen is only
// looked at (it may have been removed since, as by a wipe, and is then made again).
bool makePrivateFolderOnce(const QString &path)
{
    // Static and shared by every thread. The lock is held across makePrivateFolder, so two threads
    // asking for one folder make it once. Paths are compared as given, so two spellings of one
    // folder are separate entries.
    static QMutex lock;
    static QSet<QString> done;
    QMutexLocker locked(&lock);
    if (done.contains(path) && QFileInfo(path).isDir())
        return true;
    // A failure is not recorded, so the next call tries again.
    if (!makePrivateFolder(path))
        return false;
    done.insert(path);
    return true;
}

} // namespace

bool makePrivateFolder(const QString &path, const QString &top)
{
    // cleanPath makes "a//b/" and "a/b" compare equal. `top` must be the path or an ancestor at a
    // "/" boundary: top "/x/ab" for "/x/abc" fails before anything is created.
    const QString target = QDir::cleanPath(path);
    const QString from = top.isEmpty() ? target : QDir::cleanPath(top);
    if (target != from && !target.startsWith(from + QLatin1Char('/')))
        return false;
    // Made one level at a time from the top, each private from its creation.
    if (!QDir().mkpath(QFileInfo(from).path()))
        return false;
    QString current = from;
    const QStringList below =
        QStringView(target).mid(from.size()).toString().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // i = -1 handles `top` itself, then each component below it. For top "/d" and path "/d/a/b",
    // below is ["a", "b"] and current visits "/d", "/d/a" and "/d/a/b".
    for (qsizetype i = -1; i < below.size(); ++i) {
        if (i >= 0)
            current += QLatin1Char('/') + below.at(i);
        // mkdir with a mode creates the folder private from the start. The isDir check after a
        // failed mkdir accepts a folder that another process made in between. A folder that
        // already existed is fixed by tightenFolder.
        if (!QFileInfo(current).isDir() && !QDir().mkdir(current, kPrivateFolder) && !QFileInfo(current).isDir())
            return false;
        if (!tightenFolder(current))
            return false;
    }
    return true;
}

bool isPrivateFolder(const QString &path)
{
    const QFileInfo info(path);
    // Only group and other bits are checked; the owner's own bits may be anything.
    return info.isDir() && (info.permissions() & kOthersBits) == 0;
}

// A missing file counts as success.
bool makePrivateFile(const QString &path) { return !QFileInfo::exists(path) || tighten(path, kPrivateFile); }

bool createPrivateFile(const QString &path)
{
    // O_CREAT with 0600 gives a new file that mode at creation, since the umask can only remove
    // bits. O_APPEND without O_TRUNC leaves an existing file's content alone. The descriptor is
    // closed at once, and makePrivateFile then fixes the mode of a file that was already there.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0 && makePrivateFile(path);
}

void makePrivateFiles(const QString &folder)
{
    // Not recursive. Hidden and System include dot files and special files. Results of
    // makePrivateFile are ignored.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        const QString entry = it.next();
        if (!it.fileInfo().isSymLink())
            makePrivateFile(entry);
    }
}

void makePrivateTree(const QString &root)
{
    if (!QFileInfo(root).isDir())
        return;
    // Results are ignored, so one failure does not stop the walk. Links are skipped, so what they
    // point to keeps its mode.
    tightenFolder(root);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink())
            continue;
        if (info.isDir())
            tightenFolder(entry);
        else
            makePrivateFile(entry);
    }
}

} // namespace tarnel::Paths
