/*
 * Passive WAL checkpoints for one database, run off the committing thread. install sets walHook on
 * the writer; after a commit leaving kPages or more log pages, the hook queues run unless one is
 * already pending. run opens its own connection on first use and checkpoints through it. The
 * destructor resets the queue before closing that connection, since run uses it there.
 */
#include "chatstore/WalCheckpointer.h"

#include "foundation/Log.h"

#include <sqlite3.h>

namespace tarnel::chatstore {

namespace {
const Logger kWalCheckpointerLog("ChatStore");
}

WalCheckpointer::WalCheckpointer(QString path)
    : m_path(std::move(path)), m_queue(std::make_unique<DedicatedThreadQueue>(QStringLiteral("chat-checkpoint")))
{}

WalCheckpointer::~WalCheckpointer()
{
    m_queue.reset();
    if (m_connection)
        sqlite3_close_v2(m_connection);
}

void WalCheckpointer::install(sqlite3 *writer) { sqlite3_wal_hook(writer, &WalCheckpointer::walHook, this); }

int WalCheckpointer::walHook(void *self, sqlite3 *, const char *, int pages)
{
    auto *c = static_cast<WalCheckpointer *>(self);
    // exchange returns the old flag, so commits made before run clears it queue nothing more.
    if (pages >= kPages && !c->m_pending.exchange(true))
        c->m_queue->async([c] { c->run(); });
    return SQLITE_OK;
}

void WalCheckpointer::run()
{
    // Cleared before checkpointing, so a commit during this run can queue the next one.
    m_pending.store(false);
    if (!m_connection) {
        if (sqlite3_open_v2(m_path.toUtf8().constData(), &m_connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr)
            != SQLITE_OK) {
            kWalCheckpointerLog.error("cannot open {} for checkpoints: {}", m_path, sqlite3_errmsg(m_connection));
            // SQLite may return a handle even when opening fails; closing it and resetting to null
            // lets the next run try again.
            sqlite3_close_v2(m_connection);
            m_connection = nullptr;
            return;
        }
        sqlite3_busy_timeout(m_connection, 1000);
        // This connection only folds the log; it must not try to do so again on its own.
        sqlite3_wal_autocheckpoint(m_connection, 0);
    }
    int logPages = 0, done = 0;
    const int rc = sqlite3_wal_checkpoint_v2(m_connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &done);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY)
        kWalCheckpointerLog.warn("checkpoint of {} failed: {}", m_path, sqlite3_errmsg(m_connection));
}

} // namespace tarnel::chatstore
