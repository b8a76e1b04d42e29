/*
 * Implements the chat store's context: a view bound to one thread that reads the file through its
 * own reader connection inside a read transaction renewed once the store's write generation moves,
 * and holds the objects it made, changed, inserted or deleted. A main context works on its
 * creating thread and leaves transaction ends and notifications to the event loop; child and
 * background contexts run blocks on their own queue and finish each block themselves. Look-ups go,
 * newest first, through this context's changes, the objects kept from the last save, its registry,
 * a child's parent snapshot, a per-generation row cache, then the file.
 */
#include "chatstore/Context.h"

#include "chatstore/ContextFetch.h"
#include "chatstore/ContextParts.h"
#include "chatstore/ContextSave.h"
#include "chatstore/MergePolicy.h"
#include "chatstore/QueryValues.h"
#include "chatstore/SqliteStore.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <QVariantList>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <optional>

namespace tarnel::chatstore {

namespace {

const Logger kContextLog("ChatStore");

// Only for log text; any kind other than Main and Child reads as background.
const char *kindName(Context::Kind k)
{
    switch (k) {
    case Context::Kind::Main: return "main";
    case Context::Kind::Child: return "child";
    default: return "background";
    }
}

// Each id is wrapped in a QVariant so the lists can travel in a notification's userInfo map.
QVariantList idList(const std::vector<ObjectId> &ids)
{
    QVariantList out;
    out.reserve(qsizetype(ids.size()));
    for (const ObjectId &id : ids)
        out << QVariant::fromValue(id);
    return out;
}

// An absent key yields an empty list, so a map missing a key decodes to no ids.
std::vector<ObjectId> idsUnder(const QVariantMap &userInfo, const char *key)
{
    std::vector<ObjectId> out;
    for (const QVariant &v : userInfo.value(QLatin1String(key)).toList())
        out.push_back(v.value<ObjectId>());
    return out;
}

} // namespace

// The same three keys are read back by fromUserInfo, so the pair round-trips.
QVariantMap ContextChangesInfo::toUserInfo() const
{
    return {{QLatin1String(kInsertedObjectIdsKey), idList(inserted)},
            {QLatin1String(kUpdatedObjectIdsKey), idList(updated)},
            {QLatin1String(kDeletedObjectIdsKey), idList(deleted)}};
}

ContextChangesInfo ContextChangesInfo::fromUserInfo(const QVariantMap &userInfo)
{
    return {idsUnder(userInfo, kInsertedObjectIdsKey), idsUnder(userInfo, kUpdatedObjectIdsKey),
            idsUnder(userInfo, kDeletedObjectIdsKey)};
}

// A store batch carries no inserted list, only updated and deleted ids.
QVariantMap StoreBatchInfo::toUserInfo() const
{
    return {{QLatin1String(kUpdatedObjectIdsKey), idList(updated)},
            {QLatin1String(kDeletedObjectIdsKey), idList(deleted)}};
}

StoreBatchInfo StoreBatchInfo::fromUserInfo(const QVariantMap &userInfo)
{
    return {idsUnder(userInfo, kUpdatedObjectIdsKey), idsUnder(userInfo, kDeletedObjectIdsKey)};
}

// ---- creation --------------------------------------------------------------------------------------------

Context::Context(Kind kind, std::shared_ptr<SqliteStore> store, Context *parent, QString name)
    : m_kind(kind), m_store(std::move(store)), m_parent(parent), m_name(std::move(name)),
      m_fetch(std::make_unique<FetchPipeline>(*this)), m_save(std::make_unique<SavePipeline>(*this))
{
    // Each context holds one reader connection for its whole life; the destructor hands it back.
    m_connection = m_store->acquireReader();
    // Only a main context is bound to the creating thread; the others get a named dedicated
    // thread, and isOnContextThread checks whichever applies.
    if (kind != Kind::Main)
        m_queue = std::make_unique<DedicatedThreadQueue>(m_name);
    else
        m_ownerThread = std::this_thread::get_id();
}

std::shared_ptr<Context> Context::createMain(const std::shared_ptr<SqliteStore> &store, const QString &name)
{
    // Creation off the main thread is logged but goes on, and the owner thread is then that
    // thread.
    if (!isMainThread())
        kContextLog.error("main context {} created off the main thread", name);
    std::shared_ptr<Context> c(new Context(Kind::Main, store, nullptr, name));
    // The destructor undoes this with detach().
    store->attach(c);
    return c;
}

std::shared_ptr<Context> Context::createChild(Context &parent, const QString &name)
{
    // Only a main context can be a parent; otherwise nothing is created and null is returned.
    if (parent.m_kind != Kind::Main) {
        kContextLog.error("child context {} needs a main context as parent", name);
        return nullptr;
    }
    parent.checkThread("createChild");
    {
        // From now on the parent counts versions in bumpVersion; the flag is set under the share
        // mutex because the child runs on its own thread.
        std::lock_guard lock(parent.m_shareMutex);
        parent.m_shared = true;
    }
    std::shared_ptr<Context> c(new Context(Kind::Child, parent.m_store, &parent, name));
    parent.m_store->attach(c);
    return c;
}

std::shared_ptr<Context> Context::createBackground(const std::shared_ptr<SqliteStore> &store, const QString &name)
{
    std::shared_ptr<Context> c(new Context(Kind::Background, store, nullptr, name));
    store->attach(c);
    return c;
}

Context::~Context()
{
    m_store->detach(this);
    // What a save handed to the writer thread reaches the file before the context goes (the store's
    // announcement to others is then left to their next fetches).
    if (m_save && m_save->writesBehind())
        awaitWritesBehind(false);
    m_queue.reset(); // runs what is queued (blocks find the context gone) and stops the thread
    // Objects that outlive the context lose their back pointer, so later writes through them hit
    // writeValue's outside-its-context check.
    detachAll();
    // The read transaction is committed before the connection goes back to the store.
    endRead();
    m_store->releaseReader(std::move(m_connection));
}

// The context's own pointer is the notification object, so observers can tell which context
// posted.
QVariant Context::notificationObject() const { return QVariant::fromValue(const_cast<Context *>(this)); }

bool Context::isOnContextThread() const
{
    // A main context compares against the thread that created it; the others ask their queue.
    return m_kind == Kind::Main ? std::this_thread::get_id() == m_ownerThread : m_queue->isCurrent();
}

void Context::checkThread(const char *operation) const
{
    // A wrong thread is only logged; the caller's operation still runs.
    if (!isOnContextThread())
        kContextLog.error("{} context \"{}\" used off its own thread ({})", kindName(m_kind), m_name, operation);
}

// A context reads the file inside one read transaction for as long as nobody wrote to the file: one lock of
// the shared log index instead of one per statement, and a consistent view within a block. The transaction
// starts again once the store's write generation moved, so a context always sees a save that made its
// parent's unsaved state smaller: the parent's snapshot is always taken before this check, and a save
// moves the write generation before it clears the parent's unsaved state. It ends at the end of each
// perform block (main context: at the end of the current turn of the event loop).
void Context::beginRead()
{
    // A context of its own (a background task's) reads the file once it has what main contexts handed to the
    // writer thread before this read began: a task asked for after a save sees that save, as it did when every
    // save was written on the spot. Without it a count asked while a catch-up's batch was being written missed
    // messages the rooms already showed, and a badge read 0 with them still unread. A main context and its
    // children see those changes in the main context meanwhile, and never wait here.
    if (m_kind == Kind::Background && !m_fetch->m_inRead && m_store->hasWritesBehind()) {
        kContextLog.debug("context \"{}\" reads after the writes handed to the writer thread", m_name);
        awaitWritesBehind();
    }
    const quint64 generation = m_store->writeGeneration();
    // Same transaction, same generation: nothing to renew, so repeated calls within a block cost
    // only the generation read.
    if (m_fetch->m_inRead && generation == m_fetch->m_readGeneration)
        return;
    QString error;
    // When the old transaction cannot be committed the context keeps it and logs; m_inRead stays
    // true and the generation stays old, so the next call tries again.
    if (m_fetch->m_inRead && !m_connection->exec(QStringLiteral("COMMIT"), &error)) {
        kContextLog.error("context \"{}\" cannot renew its read transaction: {}", m_name, error);
        return;
    }
    // A failed BEGIN leaves m_inRead false, so statements run without a transaction and the next
    // call tries BEGIN again.
    m_fetch->m_inRead = m_connection->exec(QStringLiteral("BEGIN"));
    m_fetch->m_readGeneration = generation;
    // At most one end-of-turn task is queued; it commits whatever transaction is open when the
    // event loop reaches it, including one renewed since it was queued.
    if (m_fetch->m_inRead && m_kind == Kind::Main && !m_fetch->m_endReadScheduled) {
        m_fetch->m_endReadScheduled = true;
        std::weak_ptr<Context> weak = weak_from_this();
        // Held weakly so the queued task neither keeps the context alive nor touches it once gone.
        runOnMainThread([weak] {
            if (auto self = weak.lock()) {
                self->m_fetch->m_endReadScheduled = false;
                self->endRead();
            }
        });
    }
}

void Context::endRead()
{
    // Does nothing without an open transaction, so the destructor and every block end may call it
    // unconditionally.
    if (!m_fetch->m_inRead)
        return;
    m_connection->exec(QStringLiteral("COMMIT"));
    m_fetch->m_inRead = false;
}

void Context::perform(std::function<void()> block)
{
    // The block holds the context weakly: a block queued on a context destroyed before it runs is
    // skipped.
    std::weak_ptr<Context> weak = weak_from_this();
    auto run = [weak, block = std::move(block)] {
        auto self = weak.lock();
        if (!self)
            return;
        block();
        // On its own queue a context ends each block by posting its notifications and ending its
        // read; a main context leaves both to the tasks it scheduled on the event loop.
        if (self->m_kind != Kind::Main) {
            self->processPendingChanges();
            self->endRead();
        }
    };
    if (m_kind == Kind::Main)
        runOnMainThread(std::move(run));
    else
        m_queue->async(std::move(run));
}

void Context::performAndWait(const std::function<void()> &block)
{
    if (m_kind == Kind::Main) {
        // On the main thread the block runs inline, so a main-thread caller never waits on itself.
        if (isMainThread()) {
            block();
            return;
        }
        // From another thread the block is posted to the main thread and this thread sleeps until
        // it ran; the stack locals it captures outlive it because the wait ends only after done is
        // set.
        std::mutex mutex;
        std::condition_variable wake;
        bool done = false;
        runOnMainThread([&] {
            block();
            std::lock_guard lock(mutex);
            done = true;
            wake.notify_one();
        });
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return done; });
        return;
    }
    // sync blocks the caller until the context's own thread ran the block and the same
    // end-of-block steps as perform.
    m_queue->sync([&] {
        block();
        processPendingChanges();
        endRead();
    });
}

// ---- fetching (ContextFetch.cpp) ------------------------------------------------------------------------

std::vector<std::shared_ptr<ManagedObject>> Context::fetch(const FetchRequest &request, QString *error)
{
    // Each fetch entry point checks the thread, takes in what was delivered from elsewhere
    // (drainIncoming), bumps a relaxed counter, then hands the work to the fetch pipeline.
    checkThread("fetch");
    drainIncoming();
    m_fetches.fetch_add(1, std::memory_order_relaxed);
    return m_fetch->fetch(request, error);
}

std::vector<ObjectId> Context::fetchObjectIds(const FetchRequest &request, QString *error)
{
    checkThread("fetchObjectIds");
    drainIncoming();
    m_fetches.fetch_add(1, std::memory_order_relaxed);
    return m_fetch->fetchObjectIds(request, error);
}

qint64 Context::count(const FetchRequest &request, QString *error)
{
    checkThread("count");
    drainIncoming();
    m_fetches.fetch_add(1, std::memory_order_relaxed);
    return m_fetch->count(request, error);
}

// ---- object bookkeeping ----------------------------------------------------------------------------------

std::shared_ptr<ManagedObject> Context::registered(ObjectId id) const
{
    // An out-of-range table gives null rather than indexing past the buckets.
    const int t = int(id.table);
    if (t < 0 || t >= kTableCount)
        return nullptr;
    // Searched in order: changed objects, deleted objects still held, objects kept from the last
    // save, then the weak registry, whose expired entry makes lock() give null.
    auto c = m_changed[t].constFind(id.row);
    if (c != m_changed[t].constEnd())
        return c.value();
    auto d = m_deletedObjects.constFind(id);
    if (d != m_deletedObjects.constEnd())
        return d.value();
    auto s = m_save->m_lastSaved.constFind(id);
    if (s != m_save->m_lastSaved.constEnd())
        return s.value();
    auto r = m_registered.constFind(id);
    if (r != m_registered.constEnd())
        return r.value().lock();
    return nullptr;
}

std::shared_ptr<ManagedObject> Context::materialize(ObjectId id, Entity entity, Row &&row, quint64 partial)
{
    // The row is sized to the table's column count whatever its source, so every column index is
    // in range.
    row.resize(size_t(schema::columnCount(id.table)));
    auto obj = makeObject(ObjectInit{this, id, schema::entityForCode(id.table, qint64(entity)), std::move(row)});
    // Bits set in partial mark columns holding only the start of their value; loadWholeValues
    // reads the rest on demand.
    obj->m_partial = partial;
    m_objectsMade.fetch_add(1, std::memory_order_relaxed);
    m_registered.insert(id, obj);
    // Expired weak entries are swept only once the map outgrows m_sweepAt; the threshold then
    // becomes twice what survived, at least 1024. With 3,000 survivors the next sweep waits until
    // 6,001 entries.
    if (m_registered.size() > m_sweepAt) {
        m_registered.removeIf([](const auto &it) { return it.value().expired(); });
        m_sweepAt = std::max(1024, int(m_registered.size()) * 2);
    }
    return obj;
}

// Marks the object Inserted with every column dirty, as insertObject does, but neither registers
// it nor puts it among the changed objects.
std::shared_ptr<ManagedObject> Context::materializeInserted(ObjectId id, Entity entity, Row &&row, quint64 partial)
{
    row.resize(size_t(schema::columnCount(id.table)));
    auto obj = makeObject(ObjectInit{this, id, schema::entityForCode(id.table, qint64(entity)), std::move(row)});
    obj->m_partial = partial;
    obj->m_flags |= ManagedObject::Inserted;
    obj->m_dirty = contextparts::allColumns(id.table);
    return obj;
}

bool Context::readRow(ObjectId id, Entity *entity, Row *row, quint64 bounded, quint64 *partial)
{
    // Cleared first so a missing row reports no cut columns.
    if (partial)
        *partial = 0;
    m_lookUps.fetch_add(1, std::memory_order_relaxed);
    // A non-zero bounded mask takes the path that may cut columns short; readRowValues answers
    // which ones it cut, and that becomes *partial.
    if (bounded) {
        beginRead();
        Statement st(*m_connection, QStringLiteral("SELECT ") + contextparts::selectListBounded(id.table, bounded)
                                        + QStringLiteral(" FROM ") + schema::quoted(schema::table(id.table).name)
                                        + QStringLiteral(" t WHERE t.\"id\" = ?"));
        st.bind(1, id.row);
        if (!st.next())
            return false;
        *entity = Entity(st.intAt(1));
        TextStartReader reader(*m_connection, id.table);
        const quint64 cut = contextparts::readRowValues(*m_connection, st, id.table, id.row, bounded, &reader, row);
        if (partial)
            *partial = cut;
        return true;
    }
    // One statement text per table, built on first use and kept for the life of the process.
    static const std::array<QString, kTableCount> sql = [] {
        std::array<QString, kTableCount> a;
        for (int t = 0; t < kTableCount; ++t)
            a[size_t(t)] = QStringLiteral("SELECT ") + schema::selectList(Table(t)) + QStringLiteral(" FROM ")
                + schema::quoted(schema::table(Table(t)).name) + QStringLiteral(" t WHERE t.\"id\" = ?");
        return a;
    }();
    const TableDef &td = schema::table(id.table);
    beginRead();
    Statement st(*m_connection, sql[size_t(id.table)]);
    st.bind(1, id.row);
    // False when the file has no row with that id.
    if (!st.next())
        return false;
    *entity = Entity(st.intAt(1));
    row->resize(td.columns.size());
    for (size_t i = 0; i < td.columns.size(); ++i)
        (*row)[i] = st.valueAt(int(i) + 2, td.columns[i].type);
    return true;
}

bool Context::rowCacheValid()
{
    // The cache is tied to the write generation: a moved generation empties it and answers false,
    // so no row read before a write is reused after it. The false answer also adopts the new
    // generation, so the next call answers true.
    const quint64 generation = m_store->writeGeneration();
    if (generation == m_fetch->m_rowCacheGeneration)
        return true;
    m_fetch->m_rowCache.clear();
    m_fetch->m_rowCacheGeneration = generation;
    return false;
}

void Context::cacheRow(ObjectId id, Entity entity, const Row &row)
{
    // At the limit the whole cache is dropped rather than single rows evicted.
    if (m_fetch->m_rowCache.size() >= FetchPipeline::kRowCacheLimit)
        m_fetch->m_rowCache.clear();
    m_fetch->m_rowCache.insert(id, SnapshotRow{entity, row, false});
}

std::shared_ptr<ManagedObject> Context::loadFromStore(ObjectId id)
{
    if (rowCacheValid()) {
        auto it = m_fetch->m_rowCache.constFind(id);
        if (it != m_fetch->m_rowCache.constEnd()) {
            // Copied, since the cache keeps its own row for the next look-up.
            Row copy = it->row;
            return materialize(id, it->entity, std::move(copy));
        }
    }
    Entity e;
    Row row;
    if (!readRow(id, &e, &row))
        return nullptr;
    // Cached before materialize takes the row by move.
    cacheRow(id, e, row);
    return materialize(id, e, std::move(row));
}

// Children compare the version to know whether their snapshot of this context is stale; without children
// nobody reads it.
void Context::bumpVersion()
{
    if (m_shared)
        m_version.fetch_add(1, std::memory_order_release);
}

void Context::markChanged(ManagedObject *object, quint64 columns)
{
    // Dirty bits accumulate across calls; a mask of 0, as setLinked passes, still puts the object
    // among the changed ones.
    object->m_dirty |= columns;
    // An object flagged changed or inserted is already among the changed objects.
    if (object->m_flags & (ManagedObject::Changed | ManagedObject::Inserted)) {
        object->m_flags |= ManagedObject::Changed;
        return;
    }
    object->m_flags |= ManagedObject::Changed;
    // Keyed by row within its table's bucket, so each object is entered once however often it
    // changes.
    m_changed[int(object->table())].insert(object->m_id.row, object->shared_from_this());
}

void Context::recordChange(int kind, ObjectId id)
{
    // The main context's notification task is scheduled even when nobody listens; the listener
    // check below only decides whether ids are collected.
    scheduleNotification();
    // Whether anyone listens is asked once per round of changes; a round ends with processPendingChanges().
    if (!m_notifyEvaluated) {
        m_notifyEvaluated = true;
        m_notifyWanted =
            NotificationCenter::defaultCenter().observerCount(QLatin1String(kObjectsDidChangeNotification)) > 0;
    }
    if (!m_notifyWanted)
        return;
    // Ids are netted within a round: a change to an inserted id stays an insertion, deleting an
    // inserted id drops it altogether, so insert-then-delete posts nothing about it, and deleting
    // any other id moves it from updated to deleted.
    switch (kind) {
    case ManagedObject::Inserted: m_notify.inserted.insert(id); break;
    case ManagedObject::Changed:
        if (!m_notify.inserted.contains(id))
            m_notify.updated.insert(id);
        break;
    default:
        if (!m_notify.inserted.remove(id)) {
            m_notify.updated.remove(id);
            m_notify.deleted.insert(id);
        }
        break;
    }
}

void Context::scheduleNotification()
{
    // Only the main context schedules; the others post from the end of each block. The flag keeps
    // it to one queued task at a time.
    if (m_kind != Kind::Main || m_notifyScheduled)
        return;
    m_notifyScheduled = true;
    std::weak_ptr<Context> weak = weak_from_this();
    runOnMainThread([weak] {
        if (auto self = weak.lock()) {
            self->m_notifyScheduled = false;
            self->processPendingChanges();
        }
    });
}

void Context::processPendingChanges()
{
    drainIncoming();
    // Reset so the next change asks again whether anyone listens.
    m_notifyEvaluated = false;
    if (m_notify.isEmpty())
        return;
    // Taken out before posting, so changes observers make while handling the post start a new
    // round.
    NotifyIds n = std::move(m_notify);
    m_notify = NotifyIds{};
    auto &center = NotificationCenter::defaultCenter();
    // Listeners may have gone since the ids were collected; the ids are then dropped unposted.
    if (center.observerCount(QLatin1String(kObjectsDidChangeNotification)) == 0)
        return;
    const ContextChangesInfo info{contextparts::sortedIds(n.inserted), contextparts::sortedIds(n.updated),
                                  contextparts::sortedIds(n.deleted)};
    center.post(QLatin1String(kObjectsDidChangeNotification), notificationObject(), info.toUserInfo());
}

void Context::announceChanged(ObjectId id)
{
    checkThread("announceChanged");
    // Marks nothing dirty: it only reports the id to observers, as an update unless it is an
    // insertion in this round.
    if (!id.isNull())
        recordChange(ManagedObject::Changed, id);
}

// Counts changed and deleted rows of one table together.
int Context::changedCount(Table t) { return int(m_changed[int(t)].size() + m_deleted[int(t)].size()); }

void Context::detachAll()
{
    // Every object this context handed out, wherever it is held, loses its back pointer, so writes
    // through a survivor are refused instead of reaching this context.
    auto detach = [](const std::shared_ptr<ManagedObject> &o) {
        if (o)
            o->m_context = nullptr;
    };
    for (auto &w : m_registered)
        detach(w.lock());
    for (auto &bucket : m_changed)
        for (auto &o : bucket)
            detach(o);
    for (auto &o : m_deletedObjects)
        detach(o);
    for (auto &o : m_save->m_lastSaved)
        detach(o);
    // Also those of writes handed to the writer thread (one deleted meanwhile is held there alone).
    for (const auto &handed : m_save->m_behind)
        for (const auto &held : handed.objects)
            detach(held.object);
}

// ---- inserting, deleting, resolving --------------------------------------------------------------------------

std::shared_ptr<ManagedObject> Context::insertObject(Entity entity)
{
    checkThread("insertObject");
    drainIncoming();
    // Rejects None and every code past BlockAllItem.
    if (entity == Entity::None || int(entity) > int(Entity::BlockAllItem)) {
        kContextLog.error("insert of an unknown entity {}", int(entity));
        return nullptr;
    }
    const Table t = schema::entity(entity).table;
    // The id comes from the store, so it is known and final before anything is saved.
    const ObjectId id = m_store->newObjectId(t);
    auto obj = makeObject(ObjectInit{this, id, entity, schema::defaultRow(t)});
    {
        // Flags, the changed set and the version bump children compare change together under the
        // share lock.
        ShareLock lock(*this);
        obj->m_flags = ManagedObject::Inserted;
        obj->m_dirty = contextparts::allColumns(t);
        m_changed[int(t)].insert(id.row, obj);
        bumpVersion();
    }
    recordChange(ManagedObject::Inserted, id);
    return obj;
}

bool Context::isDeletedInView(ObjectId id)
{
    // A null id counts as deleted, so an unset reference fails the same checks as a deleted
    // target. The file itself is not asked: a row missing from it answers false.
    if (id.isNull())
        return true;
    if (m_deleted[int(id.table)].contains(id.row))
        return true;
    if (auto o = registered(id))
        return o->m_flags & (ManagedObject::Deleted | ManagedObject::Gone);
    if (m_parent) {
        auto snap = parentSnapshot();
        if (snap->deleted[int(id.table)].contains(id.row))
            return true;
    }
    return false;
}

ObjectId Context::effectiveReference(ObjectId id, int column)
{
    // Answers where a reference column points in this view: a known object's value, else the
    // parent's unsaved row, else the file; null when unset or when the row is missing.
    const Table target = schema::column(id.table, column).target;
    if (auto o = registered(id))
        return o->referenceId(column);
    if (m_parent) {
        auto snap = parentSnapshot();
        auto it = snap->rows[int(id.table)].constFind(id.row);
        if (it != snap->rows[int(id.table)].constEnd()) {
            const Value &v = it->row[size_t(column)];
            // A value that is not an integer, such as an unset reference, reads as null.
            return std::holds_alternative<qint64>(v) ? ObjectId(target, std::get<qint64>(v)) : ObjectId();
        }
    }
    beginRead();
    Statement st(
        *m_connection,
        QStringLiteral("SELECT %1 FROM %2 WHERE \"id\" = ?")
            .arg(schema::quoted(schema::column(id.table, column).name), schema::quoted(schema::table(id.table).name)));
    st.bind(1, id.row);
    if (st.next() && !st.isNullAt(0))
        return ObjectId(target, st.intAt(0));
    return {};
}

void Context::markDeleted(ObjectId id, ManagedObject *object)
{
    const int t = int(id.table);
    // With no object given, the registry supplies one if it was ever made here.
    std::shared_ptr<ManagedObject> obj = object ? object->shared_from_this() : registered(id);
    if (obj) {
        // Deleting twice changes nothing and reports nothing.
        if (obj->m_flags & ManagedObject::Deleted)
            return;
        const bool neverSaved = obj->m_flags & ManagedObject::Inserted;
        m_changed[t].remove(id.row);
        obj->m_flags |= ManagedObject::Deleted;
        // Inserted and never saved: the object just disappears, and nothing goes into m_deleted
        // since neither the file nor the parent has the row.
        if (neverSaved) {
            obj->m_flags |= ManagedObject::Gone; // nothing to remove from the store or the parent
            // Nor are its memberships: nothing may write them once the object is forgotten.
            if (id.table == Table::Conversation || id.table == Table::Contact)
                for (auto &links : m_links)
                    links.removeIf([&](const auto &it) {
                        // Link keys are (group row, contact row), as setLinked writes them, so a
                        // conversation matches the first and a contact the second.
                        return id.table == Table::Conversation ? it.key().first == id.row : it.key().second == id.row;
                    });
        } else {
            m_deleted[t].insert(id.row);
            m_deletedObjects.insert(id, obj);
        }
    } else {
        // Without an object only the row id is recorded, for example a dependent that a query
        // found but nobody loaded.
        if (m_deleted[t].contains(id.row))
            return;
        m_deleted[t].insert(id.row);
    }
    recordChange(ManagedObject::Deleted, id);
}

void Context::deleteCascade(ObjectId id)
{
    // Collect first (queries), then mark everything at once.
    std::vector<ObjectId> all;
    QSet<ObjectId> seen;
    std::vector<ObjectId> work{id};
    // An explicit stack and a seen set visit each id once, even through cycles or shared
    // dependents. From each id the walk goes two ways: rows of any table whose cascading reference
    // points at it, and targets its own deletesTarget columns name that are not yet deleted in
    // this view.
    while (!work.empty()) {
        const ObjectId cur = work.back();
        work.pop_back();
        if (seen.contains(cur))
            continue;
        seen.insert(cur);
        all.push_back(cur);
        for (int t = 0; t < kTableCount; ++t) {
            const TableDef &td = schema::table(Table(t));
            for (size_t c = 0; c < td.columns.size(); ++c) {
                const ColumnDef &cd = td.columns[c];
                if (cd.type == ColumnType::Ref && cd.target == cur.table && cd.onTargetDelete == DeleteRule::Cascade)
                    for (const ObjectId &dep : idsReferencing(Table(t), int(c), cur))
                        work.push_back(dep);
            }
        }
        const TableDef &own = schema::table(cur.table);
        for (size_t c = 0; c < own.columns.size(); ++c)
            if (own.columns[c].type == ColumnType::Ref && own.columns[c].deletesTarget) {
                const ObjectId target = effectiveReference(cur, int(c));
                if (!target.isNull() && !isDeletedInView(target))
                    work.push_back(target);
            }
    }
    // All marks are made under one lock with one version bump at the end.
    ShareLock lock(*this);
    for (const ObjectId &d : all)
        markDeleted(d, nullptr);
    bumpVersion();
}

void Context::deleteObject(ManagedObject *object)
{
    checkThread("deleteObject");
    drainIncoming();
    // Ignored for null, for an object of another or no context, and for one already deleted.
    if (!object || object->m_context != this || (object->m_flags & ManagedObject::Deleted))
        return;
    deleteCascade(object->objectID());
}

void Context::propagateDeletes()
{
    // Objects that still point, through a reference whose rule is "cascade", at something deleted in this
    // context (for example a message inserted into a conversation after the conversation was deleted).
    // A reference to a conversation that was merged away follows the merge instead: the message belongs to
    // the conversation that stayed.
    bool again = true;
    // After any cascade the scan starts again from the first table, since a cascade may delete
    // targets of rows already passed; it ends when a full pass deletes nothing. Repointed
    // references alone do not cause another pass.
    while (again) {
        again = false;
        for (int t = 0; t < kTableCount && !again; ++t) {
            const TableDef &td = schema::table(Table(t));
            std::vector<ObjectId> doomed;
            std::vector<std::tuple<std::shared_ptr<ManagedObject>, int, ObjectId>> moved;
            {
                // The scan only collects: writes and deletes change m_changed, so they wait until
                // it is no longer being iterated.
                Busy busy(*this);
                for (const auto &obj : std::as_const(m_changed[t]))
                    for (size_t c = 0; c < td.columns.size(); ++c)
                        if (td.columns[c].type == ColumnType::Ref
                            && td.columns[c].onTargetDelete == DeleteRule::Cascade) {
                            const ObjectId target = obj->referenceId(int(c));
                            if (target.isNull() || !isDeletedInView(target))
                                continue;
                            // A message pointing at conversation 5 that was merged into 9, still
                            // alive, is repointed to 9; when nothing was merged or 9 is deleted
                            // too, the message is deleted.
                            const ObjectId kept = m_store->mergedInto(target);
                            if (!kept.isNull() && !isDeletedInView(kept))
                                moved.emplace_back(obj, int(c), kept);
                            else
                                doomed.push_back(obj->objectID());
                        }
            }
            for (const auto &[obj, column, kept] : moved)
                writeValue(obj.get(), column, Value(kept.row));
            for (const ObjectId &d : doomed) {
                deleteCascade(d);
                again = true;
            }
        }
    }
}

std::shared_ptr<ManagedObject> Context::resolve(ObjectId id)
{
    // A null or out-of-range id gives null before the thread check.
    if (id.isNull() || int(id.table) >= kTableCount)
        return nullptr;
    checkThread("resolve");
    drainIncoming();
    // Every deleted or missing answer below goes through viaMerge, so a merged-away conversation
    // resolves to the one kept and anything else to null.
    if (m_deleted[int(id.table)].contains(id.row))
        return viaMerge(id);
    if (auto o = registered(id))
        return (o->m_flags & (ManagedObject::Deleted | ManagedObject::Gone)) ? viaMerge(id) : o;
    if (m_parent) {
        auto snap = parentSnapshot();
        if (snap->deleted[int(id.table)].contains(id.row))
            return viaMerge(id);
        auto it = snap->rows[int(id.table)].constFind(id.row);
        if (it != snap->rows[int(id.table)].constEnd()) {
            Row copy = it->row;
            // An object built from the parent's snapshot keeps the parent's partial mask.
            return materialize(id, it->entity, std::move(copy), it->partial);
        }
    }
    if (auto o = loadFromStore(id))
        return o;
    return viaMerge(id);
}

std::vector<std::shared_ptr<ManagedObject>> Context::resolveAll(const std::vector<ObjectId> &ids)
{
    checkThread("resolveAll");
    drainIncoming();
    std::vector<std::shared_ptr<ManagedObject>> found(ids.size());
    std::array<QList<qint64>, kTableCount> unread; // rows to read from the file, by table
    std::array<std::vector<size_t>, kTableCount> unreadAt; // where their objects go
    auto snap = m_parent ? parentSnapshot() : nullptr; // before the file is read, see beginRead()
    // Checked once: rows read below are not put in the cache, so the answer holds for the whole
    // call.
    const bool cacheValid = rowCacheValid();
    // The same steps as resolve(), except that the file's rows are read together at the end.
    for (size_t i = 0; i < ids.size(); ++i) {
        const ObjectId id = ids[i];
        if (id.isNull() || int(id.table) >= kTableCount)
            continue;
        const int t = int(id.table);
        if (m_deleted[t].contains(id.row)) {
            found[i] = viaMerge(id);
            continue;
        }
        if (auto o = registered(id)) {
            found[i] = (o->m_flags & (ManagedObject::Deleted | ManagedObject::Gone)) ? viaMerge(id) : o;
            continue;
        }
        if (snap) {
            if (snap->deleted[t].contains(id.row)) {
                found[i] = viaMerge(id);
                continue;
            }
            auto it = snap->rows[t].constFind(id.row);
            if (it != snap->rows[t].constEnd()) {
                Row copy = it->row;
                found[i] = materialize(id, it->entity, std::move(copy), it->partial);
                continue;
            }
        }
        if (cacheValid) {
            auto it = m_fetch->m_rowCache.constFind(id);
            if (it != m_fetch->m_rowCache.constEnd()) {
                Row copy = it->row;
                found[i] = materialize(id, it->entity, std::move(copy));
                continue;
            }
        }
        // The remaining ids are grouped per table together with their positions in ids, so each
        // answer lands where it was asked.
        unread[size_t(t)].append(id.row);
        unreadAt[size_t(t)].push_back(i);
    }
    for (int t = 0; t < kTableCount; ++t) {
        if (unread[size_t(t)].isEmpty())
            continue;
        const Table table = Table(t);
        const TableDef &td = schema::table(table);
        // Rows and asks both in id order, matched by walking the two (a list's ids come sorted already): no
        // table of 40,000 entries to build on the way.
        std::vector<size_t> &at = unreadAt[size_t(t)];
        // at holds positions, ordered by the row they ask for; stable_sort keeps repeated ids in
        // asking order.
        if (!std::is_sorted(at.begin(), at.end(), [&](size_t a, size_t b) { return ids[a].row < ids[b].row; }))
            std::stable_sort(at.begin(), at.end(), [&](size_t a, size_t b) { return ids[a].row < ids[b].row; });
        beginRead();
        m_lookUps.fetch_add(1, std::memory_order_relaxed);
        Statement st(*m_connection, QStringLiteral("SELECT ") + schema::selectList(table) + QStringLiteral(" FROM ")
                                        + schema::quoted(td.name)
                                        + QStringLiteral(" t WHERE t.\"id\" IN (SELECT value FROM json_each(?))"
                                                         " ORDER BY t.\"id\""));
        // One statement per table, with the ids passed as a JSON list that json_each expands.
        st.bind(1, Value(queries::jsonList(unread[size_t(t)])));
        size_t k = 0;
        // Asking for 3, 5, 5 and 8 with the file holding only 5: row 5 first marks 3 missing, then
        // fills both asks for 5, and the final call marks 8 missing.
        auto missing = [&](qint64 until) { // asks for rows the file does not have
            for (; k < at.size() && ids[at[k]].row < until; ++k)
                found[at[k]] = viaMerge(ids[at[k]]);
        };
        while (st.next()) {
            const qint64 rowId = st.intAt(0);
            missing(rowId);
            if (k == at.size() || ids[at[k]].row != rowId)
                continue;
            const Entity entity = Entity(st.intAt(1));
            Row row(td.columns.size());
            for (size_t c = 0; c < td.columns.size(); ++c)
                row[c] = st.valueAt(int(c) + 2, td.columns[c].type);
            auto object = materialize(ObjectId(table, rowId), entity, std::move(row));
            for (; k < at.size() && ids[at[k]].row == rowId; ++k) // the same id asked twice: one object
                found[at[k]] = object;
        }
        missing(std::numeric_limits<qint64>::max());
    }
    // Ids that resolve to nothing are left out, so the result can be shorter than ids and no
    // longer lines up with it by position.
    std::vector<std::shared_ptr<ManagedObject>> out;
    out.reserve(found.size());
    for (auto &o : found)
        if (o)
            out.push_back(std::move(o));
    return out;
}

// A conversation merged into another one is reached as the one that stayed.
std::shared_ptr<ManagedObject> Context::viaMerge(ObjectId id)
{
    // An id that was never merged gives null; otherwise the kept id is resolved afresh, which may
    // itself follow a further merge.
    const ObjectId kept = m_store->mergedInto(id);
    return kept.isNull() ? nullptr : resolve(kept);
}

// Same as resolve, including reading the file when the object is not known here.
std::shared_ptr<ManagedObject> Context::existingObject(ObjectId id) { return resolve(id); }

void Context::loadWholeValues(ManagedObject *object, quint64 columns)
{
    checkThread("loadWholeValues");
    const TableDef &td = schema::table(object->table());
    // Only columns both asked for and held in part are read, one statement each.
    for (size_t c = 0; c < td.columns.size(); ++c) {
        const quint64 bit = quint64(1) << c;
        if (!(columns & bit) || !(object->m_partial & bit))
            continue;
        beginRead();
        Statement st(*m_connection, QStringLiteral("SELECT t.%1 FROM %2 t WHERE t.\"id\" = ?")
                                        .arg(schema::quoted(td.columns[c].name), schema::quoted(td.name)));
        st.bind(1, object->m_id.row);
        // A row gone meanwhile leaves only the start, which stays marked as such (the object is gone too once
        // that is merged): a cut text is never taken for the whole.
        if (!st.next())
            continue;
        Value whole = st.valueAt(0, td.columns[c].type);
        // Stored under the share lock with the partial bit cleared, so writeValue later compares
        // against the whole value. No dirty bit is set: this is not a change.
        ShareLock lock(*this);
        object->m_row[c] = std::move(whole);
        object->m_partial &= ~bit;
    }
}

void Context::writeValue(ManagedObject *object, int column, Value value)
{
    // An object detached by reset or by its context's destruction has a null context and lands
    // here too.
    if (!object || object->m_context != this) {
        kContextLog.warn("change to an object outside its context ignored");
        return;
    }
    checkThread("writeValue");
    drainIncoming();
    // A write to a deleted object goes nowhere, unless the object was merged away and a merge
    // policy exists to forward the change to the kept one.
    if (object->m_flags & (ManagedObject::Deleted | ManagedObject::Gone)) {
        // Whoever still holds a conversation that was merged away changes the one that stayed.
        if (!m_store->mergedInto(object->m_id).isNull())
            if (auto kept = viaMerge(object->m_id))
                if (const auto policy = m_store->mergePolicy())
                    policy->forwardChange(*this, *kept, column, value);
        return;
    }
    // A column held in part is compared with nothing: its start may equal the new value.
    if (!(object->m_partial & ManagedObject::bitOf(column)) && valuesEqual(object->m_row[size_t(column)], value))
        return;
    {
        ShareLock lock(*this);
        object->m_row[size_t(column)] = std::move(value);
        // The new value is whole, so the column is no longer partial.
        object->m_partial &= ~ManagedObject::bitOf(column);
        markChanged(object, ManagedObject::bitOf(column));
        bumpVersion();
    }
    // The object's hook runs after the share lock is released.
    object->columnsDidChange(ManagedObject::bitOf(column));
    // Also for an object not yet saved: its insertion may have been announced already (a child's push is,
    // before this context saves it), and then observers hear of the change only as a change. One whose
    // insertion is still to be announced stays an insertion (recordChange keeps it so).
    recordChange(ManagedObject::Changed, object->m_id);
}

void Context::setReference(ManagedObject *object, int column, const ManagedObject *target)
{
    if (!object || object->m_context != this)
        return;
    const ColumnDef &cd = schema::column(object->table(), column);
    std::shared_ptr<ManagedObject> kept;
    // A target deleted here because it was merged away is swapped for the kept object; failing
    // that it stays as given, and the check below decides.
    if (target && target->m_context == this && (target->m_flags & (ManagedObject::Deleted | ManagedObject::Gone))
        && !m_store->mergedInto(target->objectID()).isNull() && (kept = viaMerge(target->objectID())))
        target = kept.get();
    ObjectId tid;
    if (target) {
        if (target->m_context != this || target->table() != cd.target) {
            kContextLog.error("reference {} set to an object of another context or kind; ignored", cd.name);
            return;
        }
        tid = target->objectID();
    }
    if (cd.oneToOne && !tid.isNull()) {
        // The inverse is to-one: whoever pointed at the target before lets go of it. Nobody can point at an
        // object inserted here that nothing here has pointed at yet.
        auto *t = const_cast<ManagedObject *>(target);
        const bool fresh = (t->m_flags & ManagedObject::Inserted) && !(t->m_flags & ManagedObject::OneToOneTarget);
        if (!fresh)
            for (const ObjectId &other : idsReferencing(object->table(), column, tid))
                if (other != object->objectID())
                    if (auto o = resolve(other))
                        writeValue(o.get(), column, Value{});
        // The flag records that the object was once a one-to-one target, so later calls no longer
        // count it fresh and do the query.
        if (!(t->m_flags & ManagedObject::OneToOneTarget)) {
            ShareLock lock(*this);
            t->m_flags |= ManagedObject::OneToOneTarget;
        }
    }
    // A null target clears the reference.
    writeValue(object, column, tid.isNull() ? Value{} : Value(tid.row));
}

std::vector<ObjectId> Context::idsReferencing(Table table, int column, ObjectId target)
{
    checkThread("idsReferencing");
    drainIncoming();
    std::vector<ObjectId> out;
    // A null target has no referrers.
    if (target.isNull())
        return out;
    const int t = int(table);
    auto snap = m_parent ? parentSnapshot() : nullptr;
    // A row changed or deleted here or in the parent's snapshot is left out of the file's answer
    // because a newer layer decides it; the loops below add back those that still point at the
    // target.
    auto changedHere = [&](qint64 row) {
        return m_changed[t].contains(row) || m_deleted[t].contains(row)
            || (snap && (snap->rows[t].contains(row) || snap->deleted[t].contains(row)));
    };
    // Something inserted in this context is known to nobody else yet.
    auto targetObj = registered(target);
    // A target inserted here cannot be named by the file or the parent, so only this context's
    // changes are searched.
    const bool onlyHere = targetObj && (targetObj->m_flags & ManagedObject::Inserted);
    if (!onlyHere) {
        beginRead();
        Statement st(
            *m_connection,
            QStringLiteral("SELECT \"id\" FROM %1 WHERE %2 = ?")
                .arg(schema::quoted(schema::table(table).name), schema::quoted(schema::column(table, column).name)));
        st.bind(1, target.row);
        while (st.next()) {
            const qint64 row = st.intAt(0);
            if (!changedHere(row))
                out.emplace_back(table, row);
        }
        if (snap)
            for (auto it = snap->rows[t].cbegin(); it != snap->rows[t].cend(); ++it) {
                if (m_changed[t].contains(it.key()) || m_deleted[t].contains(it.key()))
                    continue;
                const Value &v = it->row[size_t(column)];
                if (std::holds_alternative<qint64>(v) && std::get<qint64>(v) == target.row)
                    out.emplace_back(table, it.key());
            }
    }
    for (auto it = m_changed[t].cbegin(); it != m_changed[t].cend(); ++it) {
        const Value &v = it.value()->m_row[size_t(column)];
        if (std::holds_alternative<qint64>(v) && std::get<qint64>(v) == target.row)
            out.emplace_back(table, it.key());
    }
    // Sorted so the result comes in id order whichever layer each id came from.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<ObjectId> Context::linkedIds(Link link, ObjectId object)
{
    checkThread("linkedIds");
    drainIncoming();
    // Works from either end: a conversation lists its contacts, anything else lists its groups.
    // The file's pairs come first, then the parent's delta and this context's own are applied on
    // top, newest last.
    const bool fromGroup = object.table == Table::Conversation;
    const Table otherTable = fromGroup ? Table::Contact : Table::Conversation;
    auto snap = m_parent ? parentSnapshot() : nullptr; // before the file is read, see beginRead()
    QSet<qint64> ids;
    {
        beginRead();
        Statement st(*m_connection,
                     QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ?")
                         .arg(QLatin1String(fromGroup ? "\"contactId\"" : "\"groupId\""),
                              schema::quoted(schema::link(link).name),
                              QLatin1String(fromGroup ? "\"groupId\"" : "\"contactId\"")));
        st.bind(1, object.row);
        while (st.next())
            ids.insert(st.intAt(0));
    }
    auto apply = [&](const LinkDelta &delta) {
        for (auto it = delta.cbegin(); it != delta.cend(); ++it) {
            const qint64 self = fromGroup ? it.key().first : it.key().second;
            if (self != object.row)
                continue;
            const qint64 other = fromGroup ? it.key().second : it.key().first;
            // true adds the pair, false removes it.
            if (it.value())
                ids.insert(other);
            else
                ids.remove(other);
        }
    };
    if (snap)
        apply(snap->links[int(link)]);
    apply(m_links[int(link)]);
    std::vector<ObjectId> out;
    for (qint64 r : std::as_const(ids)) {
        const ObjectId id(otherTable, r);
        // Members deleted in this view are dropped, as isLinked does.
        if (!isDeletedInView(id))
            out.push_back(id);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool Context::isLinked(Link link, ObjectId group, ObjectId contact)
{
    checkThread("isLinked");
    drainIncoming();
    // Anything but a conversation and a contact answers false.
    if (group.table != Table::Conversation || contact.table != Table::Contact)
        return false;
    const QPair<qint64, qint64> key(group.row, contact.row);
    auto snap = m_parent ? parentSnapshot() : nullptr; // before the file is read, see beginRead()
    // The newest word on the pair wins: this context's change, then its parent's, then the file.
    std::optional<bool> linked;
    const LinkDelta &own = m_links[int(link)];
    if (auto it = own.constFind(key); it != own.constEnd())
        linked = it.value();
    else if (snap)
        if (auto at = snap->links[int(link)].constFind(key); at != snap->links[int(link)].constEnd())
            linked = at.value();
    if (!linked) {
        // One statement text per link table, made once: a notice asks this for every member it names.
        static const std::array<QString, kLinkCount> kLookUps = [] {
            std::array<QString, kLinkCount> texts;
            for (int l = 0; l < kLinkCount; ++l)
                texts[size_t(l)] = QStringLiteral("SELECT 1 FROM %1 WHERE \"groupId\" = ? AND \"contactId\" = ?")
                                       .arg(schema::quoted(schema::link(Link(l)).name));
            return texts;
        }();
        beginRead();
        m_lookUps.fetch_add(1, std::memory_order_relaxed);
        Statement st(*m_connection, kLookUps[size_t(link)]);
        st.bind(1, group.row);
        st.bind(2, contact.row);
        // Whether the file has a row for the pair.
        linked = st.next();
    }
    // As linkedIds() answers: something deleted in this view belongs to nothing.
    return *linked && !isDeletedInView(group) && !isDeletedInView(contact);
}

void Context::setLinked(Link link, ObjectId group, ObjectId contact, bool present)
{
    checkThread("setLinked");
    drainIncoming();
    auto g = resolve(group);
    auto c = resolve(contact);
    // An end that resolves to nothing changes nothing.
    if (!g || !c)
        return;
    // resolve() may have led from a merged-away group to the one that stayed.
    group = g->objectID();
    contact = c->objectID();
    {
        ShareLock lock(*this);
        // Kept as a delta keyed by (group row, contact row); a later call on the same pair
        // overwrites it.
        m_links[int(link)].insert(qMakePair(group.row, contact.row), present);
        // Both ends join the changed objects with no column dirtied.
        markChanged(g.get(), 0);
        markChanged(c.get(), 0);
        bumpVersion();
    }
    // An end inserted in this context is not reported as changed.
    if (!g->isInserted())
        recordChange(ManagedObject::Changed, group);
    if (!c->isInserted())
        recordChange(ManagedObject::Changed, contact);
}

void Context::reset()
{
    checkThread("reset");
    {
        ShareLock lock(*this);
        // Detached before the maps are cleared, while they still list every object handed out.
        detachAll();
        for (auto &b : m_changed)
            b.clear();
        for (auto &d : m_deleted)
            d.clear();
        for (auto &l : m_links)
            l.clear();
        m_deletedObjects.clear();
        m_registered.clear();
        m_save->m_lastSaved.clear();
        m_fetch->m_rowCache.clear();
        // Incoming deliveries are dropped only for a main context.
        if (m_kind == Kind::Main) {
            m_incoming = Incoming{};
            m_hasIncoming.store(false, std::memory_order_release);
        }
        m_mergeCandidates.clear();
        m_newcomers.clear();
        m_forwarded.clear();
        bumpVersion();
    }
    // Outside the lock the cached snapshot, pending notification ids and read transaction go too,
    // so the next read starts fresh.
    m_snapshot.reset();
    m_notify = NotifyIds{};
    endRead();
}

} // namespace tarnel::chatstore
