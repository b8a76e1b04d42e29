/*
 * Owns one chat store file. A weak-pointer registry keeps one instance per resolved path; the
 * store has one writing connection guarded by m_writeMutex, a pool of at most four reading
 * connections, a WAL checkpointer, and a lazily made thread for writes handed off. Opening checks
 * the application id and version before changing anything, switches to WAL, migrates additively,
 * installs the temporary change log and delete-rule triggers on the writer, and seeds per-table id
 * counters from the largest stored id. Every write runs inside BEGIN IMMEDIATE through write(),
 * and after the commit the triggers' log becomes a StoreChanges. Batch operations broadcast those
 * changes to every attached Context except the one that asked; recordMerge and mergedInto map ids
 * of merged duplicates to the ones kept.
 */
#include "chatstore/SqliteStore.h"

#include "chatstore/Context.h"
#include "chatstore/ConversationRows.h"
#include "chatstore/DedicatedThreadQueue.h"
#include "chatstore/ContactRows.h"
#include "chatstore/MergePolicy.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

namespace tarnel::chatstore {

namespace {

const Logger kSqliteStoreLog("ChatStore");

// Only an empty, in-memory or URI path is skipped.
void createPrivateFile(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char(':')) || path.startsWith(QLatin1String("file:")))
        return; // in memory, or a URI SQLite reads itself
    // O_EXCL creates the file only if it is absent, so an existing file keeps its mode and
    // contents. The failure to create it again is ignored.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

// Function-local statics are built on first use, and that first use is thread-safe, so the
// registry exists whenever any store needs it.
std::mutex &registryMutex()
{
    static std::mutex m;
    return m;
}

QHash<QString, std::weak_ptr<SqliteStore>> &registry()
{
    static QHash<QString, std::weak_ptr<SqliteStore>> r;
    return r;
}

QString registryKey(const QString &path)
{
    const QFileInfo fi(path);
    const QString canonical = fi.canonicalFilePath();
    // canonicalFilePath resolves links but is empty for a file that does not exist yet. Such a
    // file is keyed by its cleaned absolute path.
    return canonical.isEmpty() ? QDir::cleanPath(fi.absoluteFilePath()) : canonical;
}

} // namespace

SqliteStore::SqliteStore(QString path) : m_path(std::move(path))
{
    // Ids start at 1 until openAndPrepare seeds each counter from the file.
    for (auto &n : m_nextId)
        n.store(1);
}

SqliteStore::~SqliteStore()
{
    {
        // Only an expired entry is erased. If another store for the same path was registered
        // meanwhile, its live entry stays.
        std::lock_guard lock(registryMutex());
        const QString key = registryKey(m_path);
        auto it = registry().find(key);
        if (it != registry().end() && it.value().expired())
            registry().erase(it);
    }
    // Writes handed over are the user's data: they reach the file before it closes.
    m_behind.reset();
    m_checkpointer.reset();
    m_pool.clear();
    m_writer.reset(); // the last connection to close folds the write-ahead log into the file
}

std::shared_ptr<SqliteStore> SqliteStore::open(const QString &path, QString *error, OpenFailure *failure)
{
    if (failure)
        *failure = OpenFailure::None;
    // The registry lock is held through openAndPrepare. A concurrent open of the same path
    // therefore waits and then gets this store instead of opening the file a second time.
    std::unique_lock lock(registryMutex());
    const QString key = registryKey(path);
    if (auto existing = registry().value(key).lock())
        return existing;
    std::shared_ptr<SqliteStore> store(new SqliteStore(path));
    QString err;
    OpenFailure f = OpenFailure::None;
    if (!store->openAndPrepare(&err, &f)) {
        if (error)
            *error = err;
        if (failure)
            *failure = f;
        lock.unlock(); // the store's destructor takes the registry lock
        return nullptr;
    }
    // The key is computed again now that the file exists, so it can resolve to the canonical path.
    registry().insert(registryKey(path), store);
    return store;
}

bool SqliteStore::openAndPrepare(QString *error, OpenFailure *failure)
{
    // Chat content is the user's alone. SQLite makes a new file 0644 (less the umask) and its log and index
    // files with the mode of the database file, so a new store file is made 0600 before SQLite opens it.
    createPrivateFile(m_path);
    m_writer = SqliteConnection::open(m_path, SqliteConnection::Mode::ReadWriteCreate, error);
    if (!m_writer) {
        *failure = OpenFailure::CannotOpen;
        return false;
    }
    SqliteConnection &c = *m_writer;

    // Look before touching anything, so a file that is not ours (or is newer than us) stays as it is.
    qint64 appId = 0, version = 0, objects = 0;
    {
        // This is the first read of the file. A file that is not SQLite fails here, with
        // SQLITE_NOTADB as the extended code.
        Statement st(c, QStringLiteral("PRAGMA application_id"));
        if (!st.next()) {
            const bool notDb = c.errorCode() == SQLITE_NOTADB;
            *error = notDb ? QStringLiteral("%1 is not an SQLite database").arg(m_path)
                           : QStringLiteral("cannot read %1: %2").arg(m_path, st.error());
            *failure = notDb ? OpenFailure::NotADatabase : OpenFailure::CannotOpen;
            return false;
        }
        appId = st.intAt(0);
    }
    version = c.queryInt(QStringLiteral("PRAGMA user_version"), 0);
    objects = c.queryInt(QStringLiteral("SELECT count(*) FROM sqlite_master"), 0);
    // Fresh means no application id and no schema objects: a new or empty file. A file with id 0
    // but a table in it is treated as foreign.
    const bool fresh = appId == 0 && objects == 0;
    if (!fresh && appId != schema::kApplicationId) {
        *error = QStringLiteral("%1 is not a chat store of this program (application id %2); left untouched")
                     .arg(m_path)
                     .arg(appId);
        *failure = OpenFailure::ForeignFile;
        return false;
    }
    if (version > schema::kVersion) {
        *error = QStringLiteral("%1 has chat store version %2, newer than this program's %3; left untouched")
                     .arg(m_path)
                     .arg(version)
                     .arg(schema::kVersion);
        *failure = OpenFailure::NewerVersion;
        return false;
    }
    // A store an earlier version made readable by others is the user's alone from now on, its log with it.
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        Paths::makePrivateFile(m_path + QLatin1String(suffix));

    QString err;
    {
        Statement st(c, QStringLiteral("PRAGMA journal_mode=WAL"));
        const Value mode = st.next() ? st.valueAt(0) : Value{};
        if (!std::holds_alternative<QString>(mode)
            || std::get<QString>(mode).compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
            *error = QStringLiteral("cannot switch %1 to WAL: %2").arg(m_path, st.error());
            *failure = OpenFailure::CannotOpen;
            return false;
        }
    }
    // The result of these settings is not checked. foreign_keys stays off, and delete rules are
    // enforced by the writer's temporary triggers instead.
    c.exec(QStringLiteral("PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; PRAGMA foreign_keys=OFF; "
                          "PRAGMA cache_size=-8192"));
    // A fresh file is passed kVersion, so only the create steps apply and the merge steps for
    // older versions are skipped.
    if (fresh || version < schema::kVersion) {
        if (!createOrMigrate(c, fresh ? schema::kVersion : version, error, failure))
            return false;
    }
    m_checkpointer = std::make_unique<WalCheckpointer>(m_path);
    m_checkpointer->install(c.handle());
    // These statements make the temporary change log and triggers on the writer only;
    // readChangeLog drains that log after each commit.
    for (const QString &sql : schema::writerConnectionStatements())
        if (!c.exec(sql, &err)) {
            *error = QStringLiteral("cannot prepare the writing connection of %1: %2").arg(m_path, err);
            *failure = OpenFailure::CannotOpen;
            return false;
        }
    // Example: a table whose largest id is 42 starts at 43, and an empty table starts at 1.
    // newObjectId counts up from there without asking the file.
    for (int t = 0; t < kTableCount; ++t) {
        const qint64 max = c.queryInt(
            QStringLiteral("SELECT coalesce(max(\"id\"), 0) FROM %1").arg(schema::quoted(schema::table(Table(t)).name)),
            0);
        m_nextId[size_t(t)].store(max + 1);
    }
    return true;
}

bool SqliteStore::createOrMigrate(SqliteConnection &c, qint64 fromVersion, QString *error, OpenFailure *failure)
{
    // Additive only: missing tables, columns and indexes are added; nothing is ever dropped or rewritten, so
    // a file written by an older version keeps all it holds.
    QString err;
    // Rolling back makes a failed migration leave the file as it was, including its version.
    auto fail = [&](const QString &what) {
        c.exec(QStringLiteral("ROLLBACK"));
        *error = QStringLiteral("cannot bring %1 up to version %2: %3 (%4)")
                     .arg(m_path)
                     .arg(schema::kVersion)
                     .arg(what, err);
        *failure = OpenFailure::MigrationFailed;
        return false;
    };
    // IMMEDIATE takes the write lock at once, so no other connection writes between the checks and
    // the changes.
    if (!c.exec(QStringLiteral("BEGIN IMMEDIATE"), &err))
        return fail(QStringLiteral("begin"));
    for (const QString &sql : schema::createStatements()) {
        // Tables first: an index on a column an older file lacks can only be made after that column.
        if (schema::isIndexStatement(sql))
            continue;
        if (!c.exec(sql, &err))
            return fail(sql);
    }
    for (int t = 0; t < kTableCount; ++t) {
        const TableDef &td = schema::table(Table(t));
        QSet<QString> present;
        {
            Statement st(c, QStringLiteral("PRAGMA table_info(%1)").arg(schema::quoted(td.name)));
            while (st.next())
                present.insert(std::get<QString>(st.valueAt(1)));
        }
        for (const ColumnDef &cd : td.columns) {
            if (present.contains(QLatin1String(cd.name)))
                continue;
            QString sql =
                QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                    .arg(schema::quoted(td.name), schema::quoted(cd.name),
                         QLatin1String(cd.type == ColumnType::Real                                      ? "REAL"
                                           : cd.type == ColumnType::Text || cd.type == ColumnType::Json ? "TEXT"
                                           : cd.type == ColumnType::Blob                                ? "BLOB"
                                                                                                        : "INTEGER"));
            // With a DEFAULT, rows already stored get the model default; without one they hold
            // NULL.
            if (cd.defaultInt)
                sql += QStringLiteral(" DEFAULT %1").arg(*cd.defaultInt);
            if (!c.exec(sql, &err))
                return fail(sql);
            kSqliteStoreLog.info("chat store {}: added column {}.{}", m_path, td.name, cd.name);
        }
    }
    // Before version 7 two merges of a group's members at once could each make the same person a contact: the
    // copies become one, and the conversations that then name one pair twice become one with the rest (their
    // uniqueness rule is made again below, once they are).
    if (fromVersion >= 3 && fromVersion < 7) {
        for (const char *index : {"QVConversation_onePerPair", "QVConversation_onePerGroup"})
            if (!c.exec(QStringLiteral("DROP INDEX IF EXISTS %1").arg(schema::quoted(index)), &err))
                return fail(QStringLiteral("dropping %1").arg(QLatin1String(index)));
    }
    // Contacts are merged before conversations, because merging contacts can make two
    // conversations name the same pair.
    if (fromVersion < 7 && !contacts::mergeDuplicateRows(c, m_path, &err))
        return fail(QStringLiteral("merging contacts stored twice"));
    // Before version 3 nothing kept a conversation from being stored twice; the uniqueness rule can only be
    // made once the copies are one.
    if (fromVersion < 7 && !conversations::mergeDuplicateRows(c, m_path, &err))
        return fail(QStringLiteral("merging conversations stored twice"));
    // The second pass over the DDL makes only the indexes, now that every column exists and no
    // duplicates are left.
    for (const QString &sql : schema::createStatements())
        if (schema::isIndexStatement(sql) && !c.exec(sql, &err))
            return fail(sql);
    // The id and version are written inside the transaction, so they change only if the whole
    // migration commits.
    if (!c.exec(QStringLiteral("PRAGMA application_id=%1").arg(schema::kApplicationId), &err)
        || !c.exec(QStringLiteral("PRAGMA user_version=%1").arg(schema::kVersion), &err))
        return fail(QStringLiteral("version"));
    if (!c.exec(QStringLiteral("COMMIT"), &err))
        return fail(QStringLiteral("commit"));
    return true;
}

ObjectId SqliteStore::newObjectId(Table table)
{
    // Relaxed ordering is enough: only the uniqueness of each counter's values matters.
    return ObjectId(table, m_nextId[size_t(table)].fetch_add(1, std::memory_order_relaxed));
}

std::unique_ptr<SqliteConnection> SqliteStore::acquireReader()
{
    {
        std::lock_guard lock(m_poolMutex);
        // Pooled connections are reused last in, first out.
        if (!m_pool.empty()) {
            auto c = std::move(m_pool.back());
            m_pool.pop_back();
            return c;
        }
    }
    QString err;
    // The connection is opened read-write and then made query_only below, so any write statement
    // on it fails.
    auto c = SqliteConnection::open(m_path, SqliteConnection::Mode::ReadWrite, &err);
    if (!c) {
        kSqliteStoreLog.error("cannot open a reading connection: {}", err);
        // Fall back to a private in-memory database with our tables, so callers see an empty store.
        c = SqliteConnection::open(QStringLiteral(":memory:"), SqliteConnection::Mode::ReadWriteCreate, &err);
        for (const QString &sql : schema::createStatements())
            c->exec(sql);
        return c;
    }
    c->exec(QStringLiteral("PRAGMA query_only=1; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-4096"));
    return c;
}

void SqliteStore::releaseReader(std::unique_ptr<SqliteConnection> connection)
{
    // A connection of another path, such as the in-memory fallback, is simply destroyed.
    if (!connection || connection->path() != m_path)
        return;
    // A connection handed back inside a transaction is rolled back, so its next user does not
    // start in the old snapshot.
    if (!sqlite3_get_autocommit(connection->handle()))
        connection->exec(QStringLiteral("ROLLBACK"));
    std::lock_guard lock(m_poolMutex);
    // At most four connections are kept; any more are closed as they go out of scope.
    if (m_pool.size() < 4)
        m_pool.push_back(std::move(connection));
}

void SqliteStore::writeBehind(std::function<void()> write)
{
    std::lock_guard lock(m_behindMutex);
    if (!m_behind) {
        m_behind = std::make_unique<DedicatedThreadQueue>(QStringLiteral("chatstore-write"));
        // At the application's end every store still open finishes what it was handed (a store is normally
        // closed before; one kept to the end would otherwise lose its last writes with the process).
        static std::once_flag routine;
        // call_once installs one post routine for the whole process, not one per store. That
        // routine waits for the pending writes of every store still registered.
        std::call_once(routine, [] {
            qAddPostRoutine([] {
                std::vector<std::shared_ptr<SqliteStore>> open;
                {
                    std::lock_guard registryLock(registryMutex());
                    for (const auto &weak : std::as_const(registry()))
                        if (auto store = weak.lock())
                            open.push_back(std::move(store));
                }
                for (const auto &store : open)
                    store->waitForWritesBehind();
            });
        });
    }
    // The counter is raised before the task is queued and lowered by the task once its write ran.
    // The task holds its own copy of the counter handle.
    m_writesBehind->fetch_add(1, std::memory_order_acq_rel);
    m_behind->async([pending = m_writesBehind, write = std::move(write)] {
        write();
        pending->fetch_sub(1, std::memory_order_acq_rel);
    });
}

void SqliteStore::waitForWritesBehind()
{
    DedicatedThreadQueue *queue = nullptr;
    {
        std::lock_guard lock(m_behindMutex);
        queue = m_behind.get();
    }
    // An empty task given to sync returns only after the tasks queued before it on the dedicated
    // thread have run.
    if (queue)
        queue->sync([] {});
}

Value SqliteStore::readStoredValue(ObjectId id, int column)
{
    // A null id, an unknown table or an out-of-range column gives an empty Value without touching
    // the file.
    if (id.isNull() || int(id.table) >= kTableCount || column < 0 || column >= schema::columnCount(id.table))
        return {};
    const TableDef &td = schema::table(id.table);
    auto connection = acquireReader();
    Value value;
    {
        Statement st(*connection, QStringLiteral("SELECT t.%1 FROM %2 t WHERE t.\"id\" = ?")
                                      .arg(schema::quoted(td.columns[size_t(column)].name), schema::quoted(td.name)));
        st.bind(1, id.row);
        // Without a matching row the result stays empty; otherwise it is converted to the column's
        // model type.
        if (st.next())
            value = st.valueAt(0, td.columns[size_t(column)].type);
    }
    releaseReader(std::move(connection));
    return value;
}

bool SqliteStore::readChangeLog(SqliteConnection &c, StoreChanges *logged)
{
    // The sets merge repeated log entries. A row updated and then deleted in the same transaction
    // is reported only as deleted.
    QSet<ObjectId> deleted, updated;
    {
        Statement st(c, QStringLiteral("SELECT kind, tbl, id FROM temp.chatstore_changes"));
        while (st.next()) {
            const ObjectId id(Table(st.intAt(1)), st.intAt(2));
            if (st.intAt(0) == schema::LoggedDelete)
                deleted.insert(id);
            else
                updated.insert(id);
        }
    }
    // The log is emptied after each read, so the next transaction's changes start from nothing.
    c.exec(QStringLiteral("DELETE FROM temp.chatstore_changes"));
    if (logged) {
        for (const ObjectId &id : std::as_const(deleted))
            logged->deleted.push_back(id);
        for (const ObjectId &id : std::as_const(updated))
            if (!deleted.contains(id))
                logged->updated.push_back(id);
        // Both lists are sorted, so callers get them in ObjectId order.
        std::sort(logged->deleted.begin(), logged->deleted.end());
        std::sort(logged->updated.begin(), logged->updated.end());
    }
    return true;
}

bool SqliteStore::write(const std::function<bool(SqliteConnection &, QString *)> &body, StoreChanges *logged,
                        QString *error, quint64 *generation)
{
    // m_writeMutex orders writes within the process; BEGIN IMMEDIATE then takes SQLite's write
    // lock against other processes, waiting up to the busy timeout.
    std::lock_guard lock(m_writeMutex);
    SqliteConnection &c = *m_writer;
    QString err;
    if (!c.exec(QStringLiteral("BEGIN IMMEDIATE"), &err)) {
        if (error)
            *error = err;
        return false;
    }
    bool ok = body(c, &err);
    if (ok && !c.exec(QStringLiteral("COMMIT"), &err))
        ok = false;
    if (!ok) {
        c.exec(QStringLiteral("ROLLBACK"));
        // The log is emptied so nothing from the failed attempt is reported with the next
        // successful write.
        c.exec(QStringLiteral("DELETE FROM temp.chatstore_changes"));
        if (error)
            *error = err.isEmpty() ? c.errorMessage() : err;
        return false;
    }
    // The generation advances only on a committed write, and the caller gets the value after the
    // increment.
    const quint64 now = m_writeGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (generation)
        *generation = now;
    // The log is read while m_writeMutex is still held, so no other write's entries mix in.
    readChangeLog(c, logged);
    return true;
}

bool SqliteStore::runReturningIds(Table table, const QString &sql, const std::vector<Value> &arguments,
                                  std::vector<ObjectId> *ids, StoreChanges *logged, QString *error)
{
    const bool ok = write(
        [&](SqliteConnection &c, QString *e) {
            Statement st(c, sql);
            st.bindAll(arguments);
            while (st.next())
                ids->emplace_back(table, st.intAt(0));
            // A statement that failed to prepare makes next() return false at once, with failed()
            // set and its error kept. This check covers both that case and an error while
            // stepping.
            if (st.failed() || !st.isValid()) {
                *e = st.error();
                return false;
            }
            return true;
        },
        logged, error);
    // After a rollback none of the returned ids exist, so the list is emptied.
    if (!ok)
        ids->clear();
    std::sort(ids->begin(), ids->end());
    return ok;
}

BatchResult SqliteStore::executeBatchUpdate(const BatchUpdateRequest &request, const Context *origin)
{
    BatchResult result;
    const Table t = schema::entity(request.entity).table;
    const TableDef &td = schema::table(t);
    // An update that sets nothing succeeds at once with no ids and no SQL run.
    if (request.propertiesToUpdate.empty()) {
        result.ok = true;
        return result;
    }
    QStringList sets;
    std::vector<Value> values;
    for (const auto &[column, value] : request.propertiesToUpdate) {
        if (column < 0 || column >= int(td.columns.size())) {
            result.error = QStringLiteral("batch update of %1: no column %2").arg(QLatin1String(td.name)).arg(column);
            kSqliteStoreLog.error("{}", result.error);
            return result;
        }
        sets << schema::quoted(td.columns[size_t(column)].name) + QStringLiteral(" = ?");
        values.push_back(value);
    }
    // Example: UPDATE "T" AS t SET "a" = ?, "b" = ? WHERE filter AND (predicate) RETURNING "id".
    // The SET placeholders come before the predicate's, which is why the arguments below put the
    // values first.
    const QString sql = QStringLiteral("UPDATE %1 AS t SET %2%3 RETURNING \"id\"")
                            .arg(schema::quoted(td.name), sets.join(QStringLiteral(", ")),
                                 schema::whereClause(schema::entityFilter(request.entity, request.includesSubentities),
                                                     request.predicateSql));
    std::vector<Value> arguments = values;
    arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
    std::vector<ObjectId> ids;
    StoreChanges logged;
    if (!runReturningIds(t, sql, arguments, &ids, &logged, &result.error)) {
        kSqliteStoreLog.error("batch update of {} failed: {}", td.name, result.error);
        return result;
    }
    result.ok = true;
    result.objectIds = ids;
    // updated lists the rows the statement changed; deleted takes the rows the delete rules
    // removed, as recorded in the change log.
    result.changes.updated = ids;
    result.changes.deleted = logged.deleted;
    broadcast(result.changes, origin);
    return result;
}

BatchResult SqliteStore::executeBatchDelete(const BatchDeleteRequest &request, const Context *origin)
{
    BatchResult result;
    const Table t = schema::entity(request.entity).table;
    const TableDef &td = schema::table(t);
    const QString sql = QStringLiteral("DELETE FROM %1 AS t%2 RETURNING \"id\"")
                            .arg(schema::quoted(td.name),
                                 schema::whereClause(schema::entityFilter(request.entity, request.includesSubentities),
                                                     request.predicateSql));
    std::vector<ObjectId> ids;
    StoreChanges logged;
    if (!runReturningIds(t, sql, request.arguments, &ids, &logged, &result.error)) {
        kSqliteStoreLog.error("batch delete of {} failed: {}", td.name, result.error);
        return result;
    }
    result.ok = true;
    result.objectIds = ids;
    // Here the reported changes come wholly from the change log.
    result.changes = logged;
    broadcast(result.changes, origin);
    return result;
}

// The list never locks its weak pointers while holding its mutex: dropping the last reference there would
// run the context's destructor, which detaches itself.
void SqliteStore::attach(const std::shared_ptr<Context> &context)
{
    std::lock_guard lock(m_contextsMutex);
    // Expired entries are only erased, never locked, in keeping with the rule above.
    m_contexts.erase(
        std::remove_if(m_contexts.begin(), m_contexts.end(), [](const AttachedContext &a) { return a.weak.expired(); }),
        m_contexts.end());
    // The raw pointer lets detach find the entry from the context's destructor, when the weak
    // pointer no longer locks.
    m_contexts.push_back(AttachedContext{context.get(), context});
}

void SqliteStore::detach(Context *context)
{
    std::lock_guard lock(m_contextsMutex);
    m_contexts.erase(std::remove_if(m_contexts.begin(), m_contexts.end(),
                                    [context](const AttachedContext &a) { return a.raw == context; }),
                     m_contexts.end());
}

void SqliteStore::broadcast(const StoreChanges &changes, const Context *origin)
{
    if (changes.isEmpty())
        return;
    std::vector<AttachedContext> targets;
    {
        std::lock_guard lock(m_contextsMutex);
        // The list is copied under the mutex; the weak pointers are locked afterwards, outside it.
        targets = m_contexts;
    }
    for (const AttachedContext &a : targets) {
        // The context that made the change is skipped.
        if (a.raw == origin)
            continue;
        auto ctx = a.weak.lock();
        if (!ctx)
            continue;
        std::weak_ptr<Context> weak = a.weak;
        // The task locks the weak pointer again because the context may be gone by the time its
        // own queue runs the task. The changes are copied into the task.
        ctx->perform([weak, changes] {
            if (auto c = weak.lock())
                c->mergeChanges(changes);
        });
    }
}

void SqliteStore::setMergePolicy(std::shared_ptr<const MergePolicy> policy)
{
    // m_mergedMutex guards both the merge policy and the merge map.
    std::lock_guard lock(m_mergedMutex);
    m_mergePolicy = std::move(policy);
}

std::shared_ptr<const MergePolicy> SqliteStore::mergePolicy() const
{
    std::lock_guard lock(m_mergedMutex);
    return m_mergePolicy;
}

void SqliteStore::recordMerge(ObjectId dropped, ObjectId kept)
{
    // Null ids and a merge into itself are ignored; the latter would map an id to itself.
    if (dropped.isNull() || kept.isNull() || dropped == kept)
        return;
    std::lock_guard lock(m_mergedMutex);
    m_merged.insert(dropped, kept);
    // The flag lets mergedInto skip the mutex entirely while nothing has been merged.
    m_hasMerged.store(true, std::memory_order_release);
}

ObjectId SqliteStore::mergedInto(ObjectId id) const
{
    if (!m_hasMerged.load(std::memory_order_acquire))
        return {};
    std::lock_guard lock(m_mergedMutex);
    ObjectId to;
    // A kept conversation may itself be merged later; the chain is short, and bounded against mistakes.
    for (int step = 0; step < 16; ++step) {
        const auto it = m_merged.constFind(to.isNull() ? id : to);
        if (it == m_merged.constEnd())
            break;
        to = it.value();
    }
    return to;
}

bool SqliteStore::execOnWriterForTesting(const QString &sql, QString *error)
{
    // Taking the write mutex keeps this statement from running inside another thread's write()
    // transaction.
    std::lock_guard lock(m_writeMutex);
    return m_writer->exec(sql, error);
}

} // namespace tarnel::chatstore
