#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <memory>

namespace tarnel {

// What one copy the user asked for (Download all's folder, an export, "Save a copy") has done so far. The worker
// that copies sets the size once it has looked at the files and adds what it writes; the main thread reads it
// to show progress and may cancel it at any time (the worker stops at its next chunk and leaves nothing behind).
class CopyProgress
{
public:
    explicit CopyProgress(int files) : m_files(files) {}
    virtual ~CopyProgress() = default;
    CopyProgress(const CopyProgress &) = delete;
    CopyProgress &operator=(const CopyProgress &) = delete;

    int files() const { return m_files; }
    // Worker: the bytes the whole copy will write, what it wrote since the last call, a file completed, the end.
    void setBytesTotal(qint64 bytes) { m_bytesTotal.store(bytes); }
    virtual void wrote(qint64 bytes) { m_bytesDone.fetch_add(bytes); }
    void fileDone() { m_filesDone.fetch_add(1); }
    void finish() { m_finished.store(true); }

    void cancel() { m_cancelled.store(true); }
    bool isCancelled() const { return m_cancelled.load(); }

    qint64 bytesTotal() const { return m_bytesTotal.load(); }
    qint64 bytesDone() const { return m_bytesDone.load(); }
    int filesDone() const { return m_filesDone.load(); }
    bool isFinished() const { return m_finished.load(); }

private:
    const int m_files;
    std::atomic<qint64> m_bytesTotal{0};
    std::atomic<qint64> m_bytesDone{0};
    std::atomic<int> m_filesDone{0};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_cancelled{false};
};
using CopyProgressPtr = std::shared_ptr<CopyProgress>;

// The copies under way and waiting, as one line the screens show: "Saving file 2 of 5… 40 %" ("Saving a
// copy… 40 %" for one file), the share of the bytes written, and Cancel, which stops every one of them. Main
// thread only; it reads the copies' counters a few times a second while any runs and forgets a copy once it ends.
class FileWorkProgress : public QObject
{
    Q_OBJECT
public:
    // The program's one list: file work runs on one queue (runFileWork), whatever screen asked for it.
    static FileWorkProgress &shared();

    explicit FileWorkProgress(QObject *parent = nullptr);

    void track(CopyProgressPtr copy);
    bool isActive() const { return !m_copies.isEmpty(); }
    QString text() const;
    int percent() const;
    // Stops every copy shown (those waiting never start).
    void cancel();
    // Reads the copies' counters now (the timer does it while any runs); `changed` if what shows changed.
    void refresh();

signals:
    void changed();

private:
    QList<CopyProgressPtr> m_copies;
    QTimer m_poll;
    QString m_shown;
    int m_percentShown = -1;
};

} // namespace tarnel
