#pragma once

#include "chatstore/FetchRequest.h"
#include "chatstore/Sqlite.h"
#include "chatstore/StoreTypes.h"
#include "chatstore/WalCheckpointer.h"

#include <QHash>
#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnel::chatstore {

class Context;
class DedicatedThreadQueue;
class MergePolicy;

// One chat store file, shared by everything in the process that opens the same path: its schema check and
// migration, the one writing connection (one write transaction at a time), a pool of reading connections,
// the object-id counters, store-level batch operations, and the list of contexts to tell about writes.
//
// SQLite runs in WAL mode, so readers never wait for the writer and the writer never waits for readers.
class SqliteStore : public std::enable_shared_from_this<SqliteStore>
{
public:
    enum class OpenFailure { None, CannotOpen, NotADatabase, ForeignFile, NewerVersion, MigrationFailed };

    // Opens (creating when missing) the store at path, or returns the one already open there.
    static std::shared_ptr<SqliteStore> open(const QString &path, QString *error = nullptr,
                                             OpenFailure *failure = nullptr);
    ~SqliteStore();

    QString path() const { return m_path; }
    // A new permanent id for an object about to be inserted.
    ObjectId newObjectId(Table table);

    // Reading connections: each context keeps one for its life; short users give theirs back.
    std::unique_ptr<SqliteConnection> acquireReader();
    void releaseReader(std::unique_ptr<SqliteConnection> connection);
    // One stored value read whole on the calling thread (any thread) with a reading connection of the pool: what
    // a bounded fetch left out of an object, for whoever wants it off the object's thread. Nothing when the row
    // is gone or the read fails.
    Value readStoredValue(ObjectId id, int column);

    // Runs body inside one write transaction (BEGIN IMMEDIATE … COMMIT) on the writing connection, one at a
    // time in the process. When body returns false or the commit fails, everything is rolled back. `logged`
    // receives what the delete rules did beyond the statements themselves.
    bool write(const std::function<bool(SqliteConnection &, QString *error)> &body, StoreChanges *logged,
               QString *error, quint64 *generation = nullptr);

    // The store's writer thread: writes handed over by a main context so that a long one never holds the main
    // thread (Context::save), run one after the other in the order given. What is queued is written before the
    // store closes, and before the application's end (a post routine waits for every store's queue).
    void writeBehind(std::function<void()> write);
    // Waits until every write handed over so far is done.
    void waitForWritesBehind();
    // Whether a write handed over is not done yet.
    bool hasWritesBehind() const { return m_writesBehind->load(std::memory_order_acquire) > 0; }

    // Batch operations; the changes are broadcast to every attached context except origin.
    BatchResult executeBatchUpdate(const BatchUpdateRequest &request, const Context *origin = nullptr);
    BatchResult executeBatchDelete(const BatchDeleteRequest &request, const Context *origin = nullptr);
    // Counts committed write transactions.
    quint64 writeGeneration() const { return m_writeGeneration.load(std::memory_order_acquire); }

    // Contexts that want to hear about writes made by others.
    void attach(const std::shared_ptr<Context> &context);
    void detach(Context *context);
    // Tells every attached context except origin (on each context's own thread) that rows changed.
    void broadcast(const StoreChanges &changes, const Context *origin);

    // The model's uniqueness rule its contexts keep (see MergePolicy.h); none until one is installed.
    void setMergePolicy(std::shared_ptr<const MergePolicy> policy);
    std::shared_ptr<const MergePolicy> mergePolicy() const;
    // Rows that two contexts each created with one identity (under the merge policy) become one when the
    // contexts meet; the dropped one's id then stands for the kept one, so what a context still holds of
    // the dropped one (a child's next batch of messages, a reference set from an id) lands in the kept one.
    void recordMerge(ObjectId dropped, ObjectId kept);
    // The id a merged-away object now stands for (following later merges); null when it was never merged.
    ObjectId mergedInto(ObjectId id) const;

    // Lets a test run raw SQL on the writing connection (to simulate failures and older files).
    bool execOnWriterForTesting(const QString &sql, QString *error = nullptr);

private:
    explicit SqliteStore(QString path);
    bool openAndPrepare(QString *error, OpenFailure *failure);
    bool createOrMigrate(SqliteConnection &c, qint64 fromVersion, QString *error, OpenFailure *failure);
    bool readChangeLog(SqliteConnection &c, StoreChanges *logged);
    // One statement that answers the ids of the rows it touched, in a write transaction of its own.
    bool runReturningIds(Table table, const QString &sql, const std::vector<Value> &arguments,
                         std::vector<ObjectId> *ids, StoreChanges *logged, QString *error);

    const QString m_path;
    std::unique_ptr<WalCheckpointer> m_checkpointer;
    std::mutex m_behindMutex;
    std::unique_ptr<DedicatedThreadQueue> m_behind; // made with the first write handed over
    // Handed over and not done yet; shared with the writes, which count themselves done on the writer thread.
    std::shared_ptr<std::atomic<int>> m_writesBehind = std::make_shared<std::atomic<int>>(0);
    std::mutex m_writeMutex;
    std::unique_ptr<SqliteConnection> m_writer;
    std::mutex m_poolMutex;
    std::vector<std::unique_ptr<SqliteConnection>> m_pool;
    std::array<std::atomic<qint64>, kTableCount> m_nextId;
    std::atomic<quint64> m_writeGeneration{1};
    std::mutex m_contextsMutex;
    struct AttachedContext {
        const Context *raw;
        std::weak_ptr<Context> weak;
    };
    std::vector<AttachedContext> m_contexts;
    mutable std::mutex m_mergedMutex;
    std::shared_ptr<const MergePolicy> m_mergePolicy;
    QHash<ObjectId, ObjectId> m_merged;
    std::atomic<bool> m_hasMerged{false};
};

} // namespace tarnel::chatstore
