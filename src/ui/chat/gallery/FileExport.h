#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace tarnel {

class CopyProgress;

// Files whose opening runs code: the user is asked before such a file is handed to the desktop. Any of the
// name's extensions from the runnable list (scripts, launchers, programs, packages), an execute bit, a "#!"
// at the start, or a content or name type the desktop runs (programs, scripts, launchers, Java archives).
bool openNeedsConfirmation(const QString &path);

// The name under which `name` can be written into `folder` without replacing anything: the name itself
// while it is free, else "stem (2).ext", "stem (3).ext", …
QString freeFileName(const QString &folder, const QString &name);

// Copies files into a folder under their names, each reduced to a safe base name (Paths::safeFileName;
// "Unknown" when nothing is left) and written only inside the folder, links resolved (a clash takes the next
// free name, never replacing a file); a copy that fails is counted and the others go on.
struct FolderCopy {
    QString source;
    QString name;
};
struct FolderCopyOutcome {
    QStringList written; // the paths written, in order
    QStringList failed;  // the names that could not be copied
    bool cancelled = false; // then nothing is written (what was, is taken away again)
};
// With `progress`, the sizes and every chunk written are told to it, and its cancel stops the copy.
FolderCopyOutcome copyIntoFolder(const QString &folder, const QList<FolderCopy> &files,
                                 CopyProgress *progress = nullptr);

// Copies one file to a path the user chose in the save dialog (which already asked about replacing). The
// chosen file is replaced only once the copy is whole: a failed or cancelled copy leaves what was there.
enum class CopyEnd { Copied, Failed, Cancelled };
CopyEnd exportFileTo(const QString &source, const QString &destination, CopyProgress *progress);
inline bool exportFileTo(const QString &source, const QString &destination)
{
    return exportFileTo(source, destination, nullptr) == CopyEnd::Copied;
}

// Copies and other file work the user asked for, off the main thread: one at a time on Qt's thread pool, in the
// order asked for. Each result comes back on the main thread, in that order, to `done`, unless `receiver` is
// gone by then: the work itself still finishes (a closed gallery does not cut a copy short).
void runFileWork(std::function<void()> work);
// Queues fn for the main thread (what runFileWork hands back).
void deliverFileWorkResult(std::function<void()> fn);
// A copy of `files` files, shown by FileWorkProgress::shared() from now on (main thread).
std::shared_ptr<CopyProgress> makeTrackedCopy(int files);
template<typename Result>
void runFileWork(QObject *receiver, std::function<Result()> work, std::function<void(const Result &)> done)
{
    QPointer<QObject> guard(receiver);
    runFileWork([guard, work = std::move(work), done = std::move(done)] {
        auto result = std::make_shared<Result>(work());
        deliverFileWorkResult([guard, result, done] {
            if (guard)
                done(*result);
        });
    });
}

// runFileWork for a copy the screens show (FileWorkProgress): `work` is given the copy's progress to report
// to and to stop at once it is cancelled; the copy is shown from now until its work returns.
void runFileCopy(const std::shared_ptr<CopyProgress> &progress, std::function<void()> work);
template<typename Result>
void runFileCopy(QObject *receiver, int files, std::function<Result(CopyProgress &)> work,
                 std::function<void(const Result &)> done)
{
    QPointer<QObject> guard(receiver);
    auto progress = makeTrackedCopy(files);
    runFileCopy(progress, [progress, guard, work = std::move(work), done = std::move(done)] {
        auto result = std::make_shared<Result>(work(*progress));
        deliverFileWorkResult([guard, result, done] {
            if (guard)
                done(*result);
        });
    });
}

// A folder at the place chosen in the save dialog, with the files copied into it (copyIntoFolder). The dialog
// asked before a name that is taken was chosen: what is there (a file or a folder) is replaced, once the new
// folder is whole (the files are gathered beside it in a hidden folder first), so a cancelled or failed copy
// leaves it as it was. A place that holds the files themselves is never replaced (all fail). Off the main
// thread. A cancelled copy leaves no folder of its own behind.
// Over a taken name only a whole copy replaces what is there: when any file fails, nothing is written, what
// was there stays, and the outcome names the files that failed.
struct NewFolderCopy {
    QString folder; // the chosen place
    bool made = false; // the folder is there with what was copied
    bool keptOld = false; // a copy over a taken name failed in part: what was there is kept
    FolderCopyOutcome outcome;
};
NewFolderCopy copyIntoNewFolder(const QString &chosenPath, const QList<FolderCopy> &files,
                                CopyProgress *progress = nullptr);

} // namespace tarnel
