// Progress of the copies the user asks for (Download all, exports, "Save a copy"): the line that counts files
// and bytes across every copy under way, the copies' own counting and their cancel (nothing half done is left,
// a replaced file keeps its old content), and the strip that shows it with Cancel.
#include "support/TestKit.h"
#include "ui/chat/gallery/FileCopyProgress.h"
#include "ui/chat/gallery/FileCopyStrip.h"
#include "ui/chat/gallery/FileExport.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <utility>

using namespace tarnel;
using namespace tarnel::test;

namespace {

bool writeCopyProgressFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray readCopyProgressFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A copy the user cancels once `afterBytes` are written (the worker is the caller here); or, given `meanwhile`,
// one during which that happens once at that point instead (someone else deletes the chosen place).
class CancelAfter final : public CopyProgress
{
public:
    CancelAfter(int files, qint64 afterBytes, std::function<void()> meanwhile = {})
        : CopyProgress(files), m_after(afterBytes), m_meanwhile(std::move(meanwhile)), m_cancels(!m_meanwhile)
    {}
    void wrote(qint64 bytes) override
    {
        CopyProgress::wrote(bytes);
        if (bytesDone() < m_after)
            return;
        if (m_cancels)
            cancel();
        else if (auto once = std::exchange(m_meanwhile, nullptr))
            once();
    }

private:
    const qint64 m_after;
    std::function<void()> m_meanwhile;
    const bool m_cancels;
};

} // namespace

TEST(FileCopyProgress, TheLineCountsFilesAndBytesOfEveryCopyAndCancelStopsThemAll)
{
    FileWorkProgress progress;
    QSignalSpy changed(&progress, &FileWorkProgress::changed);
    EXPECT_FALSE(progress.isActive());
    EXPECT_EQ(progress.text(), "");

    auto folder = std::make_shared<CopyProgress>(3);
    progress.track(folder);
    EXPECT_TRUE(progress.isActive());
    EXPECT_EQ(progress.text(), "Saving file 1 of 3… 0 %");
    EXPECT_EQ(changed.size(), 1);

    folder->setBytesTotal(400);
    folder->wrote(100);
    folder->fileDone();
    progress.refresh();
    EXPECT_EQ(progress.text(), "Saving file 2 of 3… 25 %");
    EXPECT_EQ(progress.percent(), 25);
    EXPECT_EQ(changed.size(), 2);
    progress.refresh(); // nothing moved: nothing told
    EXPECT_EQ(changed.size(), 2);

    // A single export queued behind it: its size is not known until it starts.
    auto single = std::make_shared<CopyProgress>(1);
    progress.track(single);
    EXPECT_EQ(progress.text(), "Saving file 2 of 4… 25 %");
    folder->wrote(300);
    folder->fileDone();
    folder->fileDone();
    folder->finish();
    progress.refresh();
    EXPECT_EQ(progress.text(), "Saving a copy… 0 %");
    single->setBytesTotal(1000);
    single->wrote(999);
    progress.refresh();
    EXPECT_EQ(progress.text(), "Saving a copy… 99 %");

    progress.cancel();
    EXPECT_TRUE(single->isCancelled());
    EXPECT_FALSE(folder->isCancelled()); // it had ended
    EXPECT_FALSE(progress.isActive());
    EXPECT_EQ(progress.text(), "");
}

TEST(FileCopyProgress, CopiesCountWhatTheyWriteAndACancelLeavesNothingHalfDone)
{
    QTemporaryDir sources;
    QTemporaryDir target;
    const QByteArray big(3 << 20, 'b');
    ASSERT_TRUE(writeCopyProgressFile(sources.filePath("big"), big));
    ASSERT_TRUE(writeCopyProgressFile(sources.filePath("small"), "small"));

    // Whole: every byte and file is counted.
    CopyProgress whole(2);
    const FolderCopyOutcome out =
        copyIntoFolder(target.path(), {{sources.filePath("small"), "a.txt"}, {sources.filePath("big"), "b.bin"}}, &whole);
    EXPECT_FALSE(out.cancelled);
    EXPECT_EQ(out.written.size(), 2);
    EXPECT_EQ(whole.bytesTotal(), (3 << 20) + 5);
    EXPECT_EQ(whole.bytesDone(), (3 << 20) + 5);
    EXPECT_EQ(whole.filesDone(), 2);

    // Cancelled in the middle of the second file: the first is taken away again, the second never stays.
    CancelAfter stopped(2, 1 << 20);
    const NewFolderCopy copy = copyIntoNewFolder(
        target.filePath("Files"), {{sources.filePath("small"), "a.txt"}, {sources.filePath("big"), "b.bin"}}, &stopped);
    EXPECT_TRUE(copy.outcome.cancelled);
    EXPECT_TRUE(copy.outcome.written.isEmpty());
    EXPECT_TRUE(copy.outcome.failed.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(target.filePath("Files")));

    // An export over a chosen file: cancelled, the file keeps what it held; whole, it is replaced.
    ASSERT_TRUE(writeCopyProgressFile(target.filePath("chosen.bin"), "old"));
    CancelAfter exportStopped(1, 1 << 20);
    EXPECT_EQ(exportFileTo(sources.filePath("big"), target.filePath("chosen.bin"), &exportStopped), CopyEnd::Cancelled);
    EXPECT_EQ(readCopyProgressFile(target.filePath("chosen.bin")), "old");
    CopyProgress exportWhole(1);
    EXPECT_EQ(exportFileTo(sources.filePath("big"), target.filePath("chosen.bin"), &exportWhole), CopyEnd::Copied);
    EXPECT_TRUE(readCopyProgressFile(target.filePath("chosen.bin")) == big);
    EXPECT_EQ(exportWhole.bytesDone(), 3 << 20);
    EXPECT_EQ(exportFileTo(sources.filePath("gone"), target.filePath("other.bin"), &exportWhole), CopyEnd::Failed);
    // Nothing but the files written above is in the folder (no temporary or partial file).
    EXPECT_EQ(QDir(target.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{"a.txt", "b.bin", "chosen.bin"}));
}

// Download-all over a name that is taken (the save dialog asked, and the user chose Replace): the chosen place
// becomes the new folder, whatever was there (a file, a folder), once every file is in; a cancelled copy
// leaves what was there as it was, and a place that holds the files themselves is not replaced. Nothing of
// the copy's own is left beside it.
TEST(FileCopyProgress, DownloadAllOverATakenNameReplacesItOnceTheNewFolderIsWhole)
{
    QTemporaryDir sources;
    ASSERT_TRUE(writeCopyProgressFile(sources.filePath("small"), "small"));
    ASSERT_TRUE(writeCopyProgressFile(sources.filePath("big"), QByteArray(3 << 20, 'b')));
    const QList<FolderCopy> files{{sources.filePath("small"), "a.txt"}, {sources.filePath("big"), "b.bin"}};
    // A file whose copy fails (its source is gone), between two that copy.
    const QList<FolderCopy> oneFails{{sources.filePath("small"), "a.txt"}, {sources.filePath("gone"), "c.bin"},
                                     {sources.filePath("big"), "b.bin"}};
    enum There { nothing, file, folder };
    struct Case {
        const char *name;
        There there;
        qint64 cancelAfter; // -1: not cancelled
        bool failing;       // one of the files cannot be copied
        bool goneDuringCopy; // someone else deletes what was there once 1 MiB is copied
        bool made;
        bool keptOld;
        QStringList holds; // what the chosen place holds afterwards ("=old" for the old file)
    };
    const Case cases[] = {
        {"a free name", nothing, -1, false, false, true, false, {"a.txt", "b.bin"}},
        {"over a file", file, -1, false, false, true, false, {"a.txt", "b.bin"}},
        {"over a folder", folder, -1, false, false, true, false, {"a.txt", "b.bin"}},
        {"over a file, cancelled", file, 1 << 20, false, false, false, false, {"=old"}},
        {"over a folder, cancelled", folder, 1 << 20, false, false, false, false, {"keep.txt"}},
        {"a free name, cancelled", nothing, 1 << 20, false, false, false, false, {}},
        // Part of the files is no replacement: what was there stays, and the failed file is named.
        {"over a file, one fails", file, -1, true, false, false, true, {"=old"}},
        {"over a folder, one fails", folder, -1, true, false, false, true, {"keep.txt"}},
        // A new folder keeps what could be copied.
        {"a free name, one fails", nothing, -1, true, false, true, false, {"a.txt", "b.bin"}},
        // What was there went during the copy: nothing is left to keep, the copy takes the place.
        {"over a file deleted during the copy", file, -1, false, true, true, false, {"a.txt", "b.bin"}},
        {"over a folder deleted during the copy", folder, -1, false, true, true, false, {"a.txt", "b.bin"}},
        {"over a folder deleted during the copy, one fails", folder, -1, true, true, true, false, {"a.txt", "b.bin"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir target;
        const QString chosen = target.filePath("Files");
        if (c.there == file) {
            ASSERT_TRUE(writeCopyProgressFile(chosen, "old"));
        }
        if (c.there == folder) {
            ASSERT_TRUE(QDir(target.path()).mkdir("Files"));
            ASSERT_TRUE(writeCopyProgressFile(chosen + "/keep.txt", "mine"));
        }
        CancelAfter progress(2, c.goneDuringCopy ? 1 << 20 : c.cancelAfter < 0 ? std::numeric_limits<qint64>::max() : c.cancelAfter,
                             c.goneDuringCopy ? std::function<void()>([chosen] {
                                 const QFileInfo there(chosen);
                                 ASSERT_TRUE(there.isDir() ? QDir(chosen).removeRecursively() : QFile::remove(chosen));
                             })
                                              : std::function<void()>());
        const NewFolderCopy copy = copyIntoNewFolder(chosen, c.failing ? oneFails : files, &progress);
        EXPECT_EQ(copy.made, c.made);
        EXPECT_EQ(copy.keptOld, c.keptOld);
        EXPECT_EQ(copy.outcome.failed, c.failing ? QStringList{"c.bin"} : QStringList());
        if (c.keptOld) {
            EXPECT_TRUE(copy.outcome.written.isEmpty());
        }
        EXPECT_EQ(copy.outcome.cancelled, c.cancelAfter >= 0);
        EXPECT_EQ(copy.folder, chosen);
        if (c.holds == QStringList{"=old"}) {
            EXPECT_EQ(readCopyProgressFile(chosen), "old");
        } else if (c.holds.isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(chosen));
        } else {
            EXPECT_EQ(QDir(chosen).entryList(QDir::Files | QDir::Hidden, QDir::Name), c.holds);
        }
        if (c.made) {
            EXPECT_EQ(copy.outcome.written, (QStringList{chosen + "/a.txt", chosen + "/b.bin"}));
            EXPECT_EQ(readCopyProgressFile(chosen + "/a.txt"), "small");
        }
        EXPECT_EQ(QDir(target.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  c.holds.isEmpty() ? QStringList() : QStringList{"Files"});
    }

    // The folder the files come from is never replaced by their copy.
    QTemporaryDir target;
    ASSERT_TRUE(QDir(target.path()).mkdir("Files"));
    ASSERT_TRUE(writeCopyProgressFile(target.filePath("Files/own.txt"), "own"));
    const NewFolderCopy own = copyIntoNewFolder(target.filePath("Files"), {{target.filePath("Files/own.txt"), "own.txt"}});
    EXPECT_FALSE(own.made);
    EXPECT_TRUE(own.keptOld);
    EXPECT_EQ(own.outcome.failed, QStringList{"own.txt"});
    EXPECT_EQ(readCopyProgressFile(target.filePath("Files/own.txt")), "own");
    EXPECT_EQ(QDir(target.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"Files"});
}

TEST(FileCopyProgress, TheStripShowsTheLineWhileCopiesRunAndItsCancelStopsThem)
{
    FileWorkProgress progress;
    QWidget sheet;
    auto *strip = new FileCopyStrip(progress, &sheet);
    EXPECT_FALSE(strip->isVisibleTo(&sheet));

    auto copy = std::make_shared<CopyProgress>(2);
    progress.track(copy);
    copy->setBytesTotal(10);
    copy->wrote(5);
    progress.refresh();
    EXPECT_TRUE(strip->isVisibleTo(&sheet));
    EXPECT_EQ(strip->label()->text(), "Saving file 1 of 2… 50 %");
    EXPECT_EQ(strip->bar()->value(), 50);
    EXPECT_EQ(strip->bar()->accessibleName(), "Copy progress");
    EXPECT_EQ(strip->bar()->accessibleDescription(), "Saving file 1 of 2… 50 %");
    EXPECT_EQ(strip->cancelButton()->text(), "Cancel");
    EXPECT_EQ(strip->cancelButton()->accessibleName(), "Cancel copying");
    EXPECT_EQ(strip->cancelButton()->focusPolicy(), Qt::StrongFocus);

    strip->cancelButton()->click();
    EXPECT_TRUE(copy->isCancelled());
    EXPECT_FALSE(strip->isVisibleTo(&sheet));
}
