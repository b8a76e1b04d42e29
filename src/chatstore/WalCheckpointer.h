#pragma once

#include "chatstore/DedicatedThreadQueue.h"

#include <QString>

#include <atomic>
#include <memory>

struct sqlite3;

namespace tarnel::chatstore {

// Folds the write-ahead log back into the database file on a thread of its own, so that the thread that
// commits (the main thread, for the main context) never waits for the file copy and its fsync.
//
// Installed on the writing connection, it replaces SQLite's automatic checkpoint: after a commit that
// leaves the log at kPages pages or more, a passive checkpoint runs on a second connection. Passive
// checkpoints never block readers or the writer; the log starts over from its beginning at the next commit
// after one that caught up.
class WalCheckpointer
{
public:
    static constexpr int kPages = 1000;

    explicit WalCheckpointer(QString path);
    // Waits for a running checkpoint; the next one is left to whoever closes the file last.
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer &) = delete;
    WalCheckpointer &operator=(const WalCheckpointer &) = delete;

    void install(sqlite3 *writer);

private:
    static int walHook(void *self, sqlite3 *db, const char *database, int pages);
    void run();

    const QString m_path;
    sqlite3 *m_connection = nullptr; // used on the queue only
    std::atomic<bool> m_pending{false};
    std::unique_ptr<DedicatedThreadQueue> m_queue;
};

} // namespace tarnel::chatstore
