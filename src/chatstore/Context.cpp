#include "chatstore/Context.h"

#include "chatstore/ConversationMerge.h"
#include "chatstore/SqliteStore.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <QVariantList>

#include <algorithm>
#include <condition_variable>

namespace tarnel::chatstore {

namespace {

const Logger kContextLog("ChatStore");

const char *kindName(Context::Kind k)
{
    switch (k) {
    case Context::Kind::Main: return "main";
    case Context::Kind::Child: return "child";
    default: return "background";
    }
}

quint64 allColumns(Table t)
{
    const int n = schema::columnCount(t);
    return n >= 64 ? ~quint64(0) : ((quint64(1) << n) - 1);
}

std::vector<ObjectId> sortedIds(const QSet<ObjectId> &ids)
{
    std::vector<ObjectId> sorted(ids.cbegin(), ids.cend());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

QVariantList idList(const std::vector<ObjectId> &ids)
{
    QVariantList out;
    out.reserve(qsizetype(ids.size()));
    for (const ObjectId &id : ids)
        out << QVariant::fromValue(id);
    return out;
}

std::vector<ObjectId> idsUnder(const QVariantMap &userInfo, const char *key)
{
    std::vector<ObjectId> out;
    for (const QVariant &v : userInfo.value(QLatin1String(key)).toList())
        out.push_back(v.value<ObjectId>());
    return out;
}

QString whereClause(const FetchRequest &r)
{
    return schema::whereClause(schema::entityFilter(r.entity, r.includesSubentities), r.predicateSql);
}

} // namespace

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

QVariantMap StoreBatchInfo::toUserInfo() const
{
    return {{QLatin1String(kUpdatedObjectIdsKey), idList(updated)},
            {QLatin1String(kDeletedObjectIdsKey), idList(deleted)}};
}

StoreBatchInfo StoreBatchInfo::fromUserInfo(const QVariantMap &userInfo)
{
    return {idsUnder(userInfo, kUpdatedObjectIdsKey), idsUnder(userInfo, kDeletedObjectIdsKey)};
}

// Locks the share mutex of a main context once it has a child; every change to what children may read
// (changed objects and their rows, deletions, links, pushed changes) happens under it. The owning thread
// reads its own state without it, as nobody else writes it.
class Context::ShareLock
{
public:
    explicit ShareLock(const Context &c) : m_lock(c.m_shareMutex, std::defer_lock)
    {
        if (c.m_shared)
            m_lock.lock();
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

// Marks a stretch in which the context walks its own bookkeeping and calls out (predicates, sort keys): the
// changes children pushed are not taken in meanwhile, as that would change what is being walked.
class Context::Busy
{
public:
    explicit Busy(Context &c) : m_c(c) { ++m_c.m_busy; }
    ~Busy() { --m_c.m_busy; }

private:
    Context &m_c;
};

struct Context::Candidates {
    std::vector<std::shared_ptr<ManagedObject>> objects;
};

// ---- creation --------------------------------------------------------------------------------------------

Context::Context(Kind kind, std::shared_ptr<SqliteStore> store, Context *parent, QString name)
    : m_kind(kind), m_store(std::move(store)), m_parent(parent), m_name(std::move(name))
{
    m_connection = m_store->acquireReader();
    if (kind != Kind::Main)
        m_queue = std::make_unique<DedicatedThreadQueue>(m_name);
    else
        m_ownerThread = std::this_thread::get_id();
}

std::shared_ptr<Context> Context::createMain(const std::shared_ptr<SqliteStore> &store, const QString &name)
{
    if (!isMainThread())
        kContextLog.error("main context {} created off the main thread", name);
    std::shared_ptr<Context> c(new Context(Kind::Main, store, nullptr, name));
    store->attach(c);
    return c;
}

std::shared_ptr<Context> Context::createChild(Context &parent, const QString &name)
{
    if (parent.m_kind != Kind::Main) {
        kContextLog.error("child context {} needs a main context as parent", name);
        return nullptr;
    }
    parent.checkThread("createChild");
    {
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
    m_queue.reset(); // runs what is queued (blocks find the context gone) and stops the thread
    detachAll();
    endRead();
    m_store->releaseReader(std::move(m_connection));
}

QVariant Context::notificationObject() const { return QVariant::fromValue(const_cast<Context *>(this)); }

bool Context::isOnContextThread() const
{
    return m_kind == Kind::Main ? std::this_thread::get_id() == m_ownerThread : m_queue->isCurrent();
}

void Context::checkThread(const char *operation) const
{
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
    const quint64 generation = m_store->writeGeneration();
    if (m_inRead && generation == m_readGeneration)
        return;
    QString error;
    if (m_inRead && !m_connection->exec(QStringLiteral("COMMIT"), &error)) {
        kContextLog.error("context \"{}\" cannot renew its read transaction: {}", m_name, error);
        return;
    }
    m_inRead = m_connection->exec(QStringLiteral("BEGIN"));
    m_readGeneration = generation;
    if (m_inRead && m_kind == Kind::Main && !m_endReadScheduled) {
        m_endReadScheduled = true;
        std::weak_ptr<Context> weak = weak_from_this();
        runOnMainThread([weak] {
            if (auto self = weak.lock()) {
                self->m_endReadScheduled = false;
                self->endRead();
            }
        });
    }
}

void Context::endRead()
{
    if (!m_inRead)
        return;
    m_connection->exec(QStringLiteral("COMMIT"));
    m_inRead = false;
}

void Context::perform(std::function<void()> block)
{
    std::weak_ptr<Context> weak = weak_from_this();
    auto run = [weak, block = std::move(block)] {
        auto self = weak.lock();
        if (!self)
            return;
        block();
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
        if (isMainThread()) {
            block();
            return;
        }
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
    m_queue->sync([&] {
        block();
        processPendingChanges();
        endRead();
    });
}

// ---- object bookkeeping ----------------------------------------------------------------------------------

std::shared_ptr<ManagedObject> Context::registered(ObjectId id) const
{
    const int t = int(id.table);
    if (t < 0 || t >= kTableCount)
        return nullptr;
    auto c = m_changed[t].constFind(id.row);
    if (c != m_changed[t].constEnd())
        return c.value();
    auto d = m_deletedObjects.constFind(id);
    if (d != m_deletedObjects.constEnd())
        return d.value();
    auto s = m_lastSaved.constFind(id);
    if (s != m_lastSaved.constEnd())
        return s.value();
    auto r = m_registered.constFind(id);
    if (r != m_registered.constEnd())
        return r.value().lock();
    return nullptr;
}

int Context::registeredObjectCount() const
{
    int n = int(m_lastSaved.size());
    for (auto it = m_registered.cbegin(); it != m_registered.cend(); ++it)
        if (!it.value().expired() && !m_lastSaved.contains(it.key()))
            ++n;
    return n;
}

std::shared_ptr<ManagedObject> Context::materialize(ObjectId id, Entity entity, Row &&row)
{
    row.resize(size_t(schema::columnCount(id.table)));
    auto obj = makeObject(ObjectInit{this, id, schema::entityForCode(id.table, qint64(entity)), std::move(row)});
    m_registered.insert(id, obj);
    if (m_registered.size() > m_sweepAt) {
        m_registered.removeIf([](const auto &it) { return it.value().expired(); });
        m_sweepAt = std::max(1024, int(m_registered.size()) * 2);
    }
    return obj;
}

bool Context::readRow(ObjectId id, Entity *entity, Row *row)
{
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
    const quint64 generation = m_store->writeGeneration();
    if (generation == m_rowCacheGeneration)
        return true;
    m_rowCache.clear();
    m_rowCacheGeneration = generation;
    return false;
}

void Context::cacheRow(ObjectId id, Entity entity, const Row &row)
{
    if (m_rowCache.size() >= kRowCacheLimit)
        m_rowCache.clear();
    m_rowCache.insert(id, SnapshotRow{entity, row, false});
}

std::shared_ptr<ManagedObject> Context::loadFromStore(ObjectId id)
{
    if (rowCacheValid()) {
        auto it = m_rowCache.constFind(id);
        if (it != m_rowCache.constEnd()) {
            Row copy = it->row;
            return materialize(id, it->entity, std::move(copy));
        }
    }
    Entity e;
    Row row;
    if (!readRow(id, &e, &row))
        return nullptr;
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
    object->m_dirty |= columns;
    // An object flagged changed or inserted is already among the changed objects.
    if (object->m_flags & (ManagedObject::Changed | ManagedObject::Inserted)) {
        object->m_flags |= ManagedObject::Changed;
        return;
    }
    object->m_flags |= ManagedObject::Changed;
    m_changed[int(object->table())].insert(object->m_id.row, object->shared_from_this());
}

void Context::recordChange(int kind, ObjectId id)
{
    scheduleNotification();
    // Whether anyone listens is asked once per round of changes; a round ends with processPendingChanges().
    if (!m_notifyEvaluated) {
        m_notifyEvaluated = true;
        m_notifyWanted =
            NotificationCenter::defaultCenter().observerCount(QLatin1String(kObjectsDidChangeNotification)) > 0;
    }
    if (!m_notifyWanted)
        return;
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
    m_notifyEvaluated = false;
    if (m_notify.isEmpty())
        return;
    NotifyIds n = std::move(m_notify);
    m_notify = NotifyIds{};
    auto &center = NotificationCenter::defaultCenter();
    if (center.observerCount(QLatin1String(kObjectsDidChangeNotification)) == 0)
        return;
    const ContextChangesInfo info{sortedIds(n.inserted), sortedIds(n.updated), sortedIds(n.deleted)};
    center.post(QLatin1String(kObjectsDidChangeNotification), notificationObject(), info.toUserInfo());
}

int Context::changedCount(Table t) { return int(m_changed[int(t)].size() + m_deleted[int(t)].size()); }

void Context::detachAll()
{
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
    for (auto &o : m_lastSaved)
        detach(o);
}

// ---- inserting, deleting, resolving --------------------------------------------------------------------------

std::shared_ptr<ManagedObject> Context::insertObject(Entity entity)
{
    checkThread("insertObject");
    drainIncoming();
    if (entity == Entity::None || int(entity) > int(Entity::BlockAllItem)) {
        kContextLog.error("insert of an unknown entity {}", int(entity));
        return nullptr;
    }
    const Table t = schema::entity(entity).table;
    const ObjectId id = m_store->newObjectId(t);
    auto obj = makeObject(ObjectInit{this, id, entity, schema::defaultRow(t)});
    {
        ShareLock lock(*this);
        obj->m_flags = ManagedObject::Inserted;
        obj->m_dirty = allColumns(t);
        m_changed[int(t)].insert(id.row, obj);
        bumpVersion();
    }
    recordChange(ManagedObject::Inserted, id);
    return obj;
}

bool Context::isDeletedInView(ObjectId id)
{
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
    const Table target = schema::column(id.table, column).target;
    if (auto o = registered(id))
        return o->referenceId(column);
    if (m_parent) {
        auto snap = parentSnapshot();
        auto it = snap->rows[int(id.table)].constFind(id.row);
        if (it != snap->rows[int(id.table)].constEnd()) {
            const Value &v = it->row[size_t(column)];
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
    std::shared_ptr<ManagedObject> obj = object ? object->shared_from_this() : registered(id);
    if (obj) {
        if (obj->m_flags & ManagedObject::Deleted)
            return;
        const bool neverSaved = obj->m_flags & ManagedObject::Inserted;
        m_changed[t].remove(id.row);
        obj->m_flags |= ManagedObject::Deleted;
        if (neverSaved) {
            obj->m_flags |= ManagedObject::Gone; // nothing to remove from the store or the parent
            // Nor are its memberships: nothing may write them once the object is forgotten.
            if (id.table == Table::Conversation || id.table == Table::Contact)
                for (auto &links : m_links)
                    links.removeIf([&](const auto &it) {
                        return id.table == Table::Conversation ? it.key().first == id.row : it.key().second == id.row;
                    });
        } else {
            m_deleted[t].insert(id.row);
            m_deletedObjects.insert(id, obj);
        }
    } else {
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
    ShareLock lock(*this);
    for (const ObjectId &d : all)
        markDeleted(d, nullptr);
    bumpVersion();
}

void Context::deleteObject(ManagedObject *object)
{
    checkThread("deleteObject");
    drainIncoming();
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
    while (again) {
        again = false;
        for (int t = 0; t < kTableCount && !again; ++t) {
            const TableDef &td = schema::table(Table(t));
            std::vector<ObjectId> doomed;
            std::vector<std::tuple<std::shared_ptr<ManagedObject>, int, ObjectId>> moved;
            {
                Busy busy(*this);
                for (const auto &obj : std::as_const(m_changed[t]))
                    for (size_t c = 0; c < td.columns.size(); ++c)
                        if (td.columns[c].type == ColumnType::Ref
                            && td.columns[c].onTargetDelete == DeleteRule::Cascade) {
                            const ObjectId target = obj->referenceId(int(c));
                            if (target.isNull() || !isDeletedInView(target))
                                continue;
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
    if (id.isNull() || int(id.table) >= kTableCount)
        return nullptr;
    checkThread("resolve");
    drainIncoming();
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
            return materialize(id, it->entity, std::move(copy));
        }
    }
    if (auto o = loadFromStore(id))
        return o;
    return viaMerge(id);
}

// A conversation merged into another one is reached as the one that stayed.
std::shared_ptr<ManagedObject> Context::viaMerge(ObjectId id)
{
    const ObjectId kept = m_store->mergedInto(id);
    return kept.isNull() ? nullptr : resolve(kept);
}

std::shared_ptr<ManagedObject> Context::existingObject(ObjectId id) { return resolve(id); }

void Context::writeValue(ManagedObject *object, int column, Value value)
{
    if (!object || object->m_context != this) {
        kContextLog.warn("change to an object outside its context ignored");
        return;
    }
    checkThread("writeValue");
    drainIncoming();
    if (object->m_flags & (ManagedObject::Deleted | ManagedObject::Gone)) {
        // Whoever still holds a conversation that was merged away changes the one that stayed.
        if (!m_store->mergedInto(object->m_id).isNull())
            if (auto kept = viaMerge(object->m_id))
                conversations::forwardChange(*this, *kept, column, value);
        return;
    }
    if (valuesEqual(object->m_row[size_t(column)], value))
        return;
    {
        ShareLock lock(*this);
        object->m_row[size_t(column)] = std::move(value);
        markChanged(object, ManagedObject::bitOf(column));
        bumpVersion();
    }
    object->columnsDidChange(ManagedObject::bitOf(column));
    if (!(object->m_flags & ManagedObject::Inserted))
        recordChange(ManagedObject::Changed, object->m_id);
}

void Context::setReference(ManagedObject *object, int column, const ManagedObject *target)
{
    if (!object || object->m_context != this)
        return;
    const ColumnDef &cd = schema::column(object->table(), column);
    std::shared_ptr<ManagedObject> kept;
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
        if (!(t->m_flags & ManagedObject::OneToOneTarget)) {
            ShareLock lock(*this);
            t->m_flags |= ManagedObject::OneToOneTarget;
        }
    }
    writeValue(object, column, tid.isNull() ? Value{} : Value(tid.row));
}

std::vector<ObjectId> Context::idsReferencing(Table table, int column, ObjectId target)
{
    checkThread("idsReferencing");
    drainIncoming();
    std::vector<ObjectId> out;
    if (target.isNull())
        return out;
    const int t = int(table);
    auto snap = m_parent ? parentSnapshot() : nullptr;
    auto changedHere = [&](qint64 row) {
        return m_changed[t].contains(row) || m_deleted[t].contains(row)
            || (snap && (snap->rows[t].contains(row) || snap->deleted[t].contains(row)));
    };
    // Something inserted in this context is known to nobody else yet.
    auto targetObj = registered(target);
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
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<ObjectId> Context::linkedIds(Link link, ObjectId object)
{
    checkThread("linkedIds");
    drainIncoming();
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
        if (!isDeletedInView(id))
            out.push_back(id);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void Context::setLinked(Link link, ObjectId group, ObjectId contact, bool present)
{
    checkThread("setLinked");
    drainIncoming();
    auto g = resolve(group);
    auto c = resolve(contact);
    if (!g || !c)
        return;
    // resolve() may have led from a merged-away group to the one that stayed.
    group = g->objectID();
    contact = c->objectID();
    {
        ShareLock lock(*this);
        m_links[int(link)].insert(qMakePair(group.row, contact.row), present);
        markChanged(g.get(), 0);
        markChanged(c.get(), 0);
        bumpVersion();
    }
    if (!g->isInserted())
        recordChange(ManagedObject::Changed, group);
    if (!c->isInserted())
        recordChange(ManagedObject::Changed, contact);
}

// ---- the parent's view (child contexts) ------------------------------------------------------------------

std::shared_ptr<const Context::PendingSnapshot> Context::parentSnapshot()
{
    if (!m_parent)
        return nullptr;
    const quint64 v = m_parent->m_version.load(std::memory_order_acquire);
    if (m_snapshot && v == m_snapshotVersion)
        return m_snapshot;
    std::lock_guard lock(m_parent->m_shareMutex);
    m_snapshot = m_parent->buildSnapshotLocked();
    m_snapshotVersion = m_parent->m_version.load(std::memory_order_relaxed);
    return m_snapshot;
}

std::shared_ptr<const Context::PendingSnapshot> Context::buildSnapshotLocked() const
{
    auto s = std::make_shared<PendingSnapshot>();
    for (int t = 0; t < kTableCount; ++t) {
        for (auto it = m_changed[t].cbegin(); it != m_changed[t].cend(); ++it)
            s->rows[t].insert(it.key(),
                              SnapshotRow{it.value()->m_entity, it.value()->m_row,
                                          bool(it.value()->m_flags & ManagedObject::Inserted)});
        s->deleted[t] = m_deleted[t];
        // Pushed by a child and not yet taken in: newer than the above.
        for (auto it = m_incoming.rows[t].cbegin(); it != m_incoming.rows[t].cend(); ++it) {
            if (s->deleted[t].contains(it.key()))
                continue;
            auto cur = s->rows[t].find(it.key());
            if (cur == s->rows[t].end()) {
                s->rows[t].insert(it.key(), SnapshotRow{it->entity, it->row, it->inserted});
                continue;
            }
            for (size_t c = 0; c < it->row.size(); ++c)
                if (it->mask & (quint64(1) << c))
                    cur->row[c] = it->row[c];
        }
        for (qint64 row : m_incoming.deleted[t]) {
            s->rows[t].remove(row);
            s->deleted[t].insert(row);
        }
    }
    for (int l = 0; l < kLinkCount; ++l) {
        s->links[l] = m_links[l];
        for (auto it = m_incoming.links[l].cbegin(); it != m_incoming.links[l].cend(); ++it)
            s->links[l].insert(it.key(), it.value());
    }
    return s;
}

void Context::pushToParent()
{
    Context &p = *m_parent;
    {
        std::lock_guard lock(p.m_shareMutex);
        for (int t = 0; t < kTableCount; ++t) {
            auto &rows = p.m_incoming.rows[t];
            for (auto it = m_changed[t].cbegin(); it != m_changed[t].cend(); ++it) {
                const ManagedObject &o = *it.value();
                const bool inserted = o.m_flags & ManagedObject::Inserted;
                const quint64 mask = inserted ? allColumns(Table(t)) : o.m_dirty;
                auto cur = rows.find(it.key());
                if (cur == rows.end()) {
                    rows.insert(it.key(), IncomingRow{o.m_entity, o.m_row, mask, inserted});
                } else {
                    for (size_t c = 0; c < o.m_row.size(); ++c)
                        if (mask & (quint64(1) << c))
                            cur->row[c] = o.m_row[c];
                    cur->mask |= mask;
                }
            }
            for (qint64 row : std::as_const(m_deleted[t])) {
                auto cur = rows.find(row);
                const bool neverReachedParent = cur != rows.end() && cur->inserted;
                if (cur != rows.end())
                    rows.erase(cur);
                if (!neverReachedParent)
                    p.m_incoming.deleted[t].insert(row);
            }
        }
        for (int l = 0; l < kLinkCount; ++l)
            for (auto it = m_links[l].cbegin(); it != m_links[l].cend(); ++it)
                p.m_incoming.links[l].insert(it.key(), it.value());
        p.m_hasIncoming.store(true, std::memory_order_release);
        p.bumpVersion();
    }
    std::weak_ptr<Context> weakParent = p.weak_from_this();
    runOnMainThread([weakParent] {
        if (auto parent = weakParent.lock())
            parent->drainIncoming();
    });
}

void Context::drainIncoming()
{
    if (m_kind != Kind::Main || m_draining || m_busy || !m_hasIncoming.load(std::memory_order_acquire))
        return;
    if (!isOnContextThread())
        return;
    m_draining = true;
    NotifyIds n;
    {
        std::lock_guard lock(m_shareMutex);
        drainIncomingLocked(&n);
    }
    m_draining = false;
    for (const ObjectId &id : std::as_const(n.inserted))
        recordChange(ManagedObject::Inserted, id);
    for (const ObjectId &id : std::as_const(n.updated))
        recordChange(ManagedObject::Changed, id);
    for (const ObjectId &id : std::as_const(n.deleted))
        recordChange(ManagedObject::Deleted, id);
    settleMerges();
}

void Context::settleMerges()
{
    if (m_merging || (m_mergeCandidates.empty() && m_forwarded.empty()))
        return;
    m_merging = true;
    while (!m_mergeCandidates.empty() || !m_forwarded.empty()) {
        for (const Forwarded &f : std::exchange(m_forwarded, {})) {
            auto kept = resolve(f.kept);
            if (!kept)
                continue;
            for (size_t c = 0; c < f.row.size(); ++c)
                if (f.mask & (quint64(1) << c))
                    conversations::forwardChange(*this, *kept, int(c), f.row[c]);
        }
        const std::vector<ObjectId> candidates = std::exchange(m_mergeCandidates, {});
        const QSet<ObjectId> newcomers = std::exchange(m_newcomers, {});
        conversations::mergeDuplicates(*this, candidates, newcomers);
    }
    m_merging = false;
}

void Context::drainIncomingLocked(NotifyIds *n)
{
    Incoming in = std::move(m_incoming);
    m_incoming = Incoming{};
    m_hasIncoming.store(false, std::memory_order_release);
    // A child may still work with a conversation that was merged away here: what it pushed for that one
    // belongs to the one that stayed.
    auto follow = [this](Table table, qint64 row) {
        const ObjectId kept = m_store->mergedInto(ObjectId(table, row));
        return kept.isNull() ? row : kept.row;
    };
    for (int t = 0; t < kTableCount; ++t) {
        const TableDef &td = schema::table(Table(t));
        for (auto it = in.rows[t].begin(); it != in.rows[t].end(); ++it)
            for (size_t c = 0; c < td.columns.size(); ++c)
                if (td.columns[c].type == ColumnType::Ref && (it->mask & (quint64(1) << c))
                    && std::holds_alternative<qint64>(it->row[c]))
                    it->row[c] = follow(td.columns[c].target, std::get<qint64>(it->row[c]));
    }
    for (int l = 0; l < kLinkCount; ++l) {
        LinkDelta rewritten;
        for (auto it = in.links[l].cbegin(); it != in.links[l].cend(); ++it)
            rewritten.insert(qMakePair(follow(Table::Conversation, it.key().first), it.key().second), it.value());
        in.links[l] = std::move(rewritten);
    }
    for (int t = 0; t < kTableCount; ++t) {
        for (qint64 row : std::as_const(in.deleted[t])) {
            const ObjectId id(Table(t), row);
            auto obj = registered(id);
            if (obj && (obj->m_flags & ManagedObject::Inserted)) {
                m_changed[t].remove(row);
                obj->m_flags |= ManagedObject::Deleted | ManagedObject::Gone;
            } else if (obj) {
                if (obj->m_flags & ManagedObject::Deleted)
                    continue;
                m_changed[t].remove(row);
                obj->m_flags |= ManagedObject::Deleted;
                m_deleted[t].insert(row);
                m_deletedObjects.insert(id, obj);
            } else {
                m_deleted[t].insert(row);
            }
            n->deleted.insert(id);
        }
        for (auto it = in.rows[t].begin(); it != in.rows[t].end(); ++it) {
            const ObjectId id(Table(t), it.key());
            if (const ObjectId kept = m_store->mergedInto(id); !kept.isNull()) {
                m_forwarded.push_back(Forwarded{kept, std::move(it->row), it->mask});
                continue;
            }
            if (Table(t) == Table::Conversation && (it->inserted || conversations::changesIdentity(it->mask))) {
                m_mergeCandidates.push_back(id);
                m_newcomers.insert(id);
            }
            if (m_deleted[t].contains(it.key()))
                continue;
            auto obj = registered(id);
            if (obj && (obj->m_flags & (ManagedObject::Deleted | ManagedObject::Gone)))
                continue;
            if (!obj) {
                if (it->inserted) {
                    obj = materialize(id, it->entity, std::move(it->row));
                    obj->m_flags |= ManagedObject::Inserted;
                    obj->m_dirty = allColumns(Table(t));
                    m_changed[t].insert(it.key(), obj);
                    n->inserted.insert(id);
                    continue;
                }
                Entity e;
                Row stored;
                if (!readRow(id, &e, &stored))
                    continue; // the row went away meanwhile
                obj = materialize(id, e, std::move(stored));
            }
            for (size_t c = 0; c < it->row.size(); ++c)
                if (it->mask & (quint64(1) << c))
                    obj->m_row[c] = it->row[c];
            markChanged(obj.get(), obj->m_flags & ManagedObject::Inserted ? allColumns(Table(t)) : it->mask);
            obj->columnsDidChange(it->mask);
            if (obj->m_flags & ManagedObject::Inserted)
                n->inserted.insert(id);
            else
                n->updated.insert(id);
        }
    }
    for (int l = 0; l < kLinkCount; ++l)
        for (auto it = in.links[l].cbegin(); it != in.links[l].cend(); ++it) {
            m_links[l].insert(it.key(), it.value());
            for (const ObjectId &end :
                 {ObjectId(Table::Conversation, it.key().first), ObjectId(Table::Contact, it.key().second)}) {
                if (m_deleted[int(end.table)].contains(end.row))
                    continue;
                auto obj = registered(end);
                if (!obj)
                    obj = loadFromStore(end);
                if (obj && !(obj->m_flags & (ManagedObject::Deleted | ManagedObject::Gone))) {
                    markChanged(obj.get(), 0);
                    if (!(obj->m_flags & ManagedObject::Inserted))
                        n->updated.insert(end);
                }
            }
        }
    bumpVersion();
}

// ---- fetching ---------------------------------------------------------------------------------------------

namespace {

// The SQL of a fetch over the file. With changed rows (changed > 0) the window is applied in memory later;
// the SQL then only bounds how many stored rows can reach it.
QString collectSql(const FetchRequest &request, Table t, int changed)
{
    const TableDef &td = schema::table(t);
    QString sql = QStringLiteral("SELECT ") + schema::selectList(t) + QStringLiteral(" FROM ") + schema::quoted(td.name)
        + QStringLiteral(" t") + whereClause(request);
    if (!request.sortKeys.empty()) {
        QStringList order;
        for (const SortKey &k : request.sortKeys)
            order << k.sql + QLatin1String(k.ascending ? " ASC" : " DESC");
        order << QStringLiteral("t.\"id\"") + QLatin1String(request.sortKeys.back().ascending ? " ASC" : " DESC");
        sql += QStringLiteral(" ORDER BY ") + order.join(QStringLiteral(", "));
    }
    if (changed == 0) {
        if (request.fetchLimit > 0)
            sql += QStringLiteral(" LIMIT %1 OFFSET %2").arg(request.fetchLimit).arg(request.fetchOffset);
        else if (request.fetchOffset > 0)
            sql += QStringLiteral(" LIMIT -1 OFFSET %1").arg(request.fetchOffset);
    } else if (request.fetchLimit > 0) {
        // Each changed row can push at most one stored row out of the window.
        sql += QStringLiteral(" LIMIT %1").arg(qint64(request.fetchOffset) + request.fetchLimit + changed);
    }
    return sql;
}

// Sorts the merged list by the request's sort keys (the row id last, in the direction of the last key) and
// cuts it to the request's window.
void sortAndCut(const FetchRequest &request, std::vector<std::shared_ptr<ManagedObject>> &objs)
{
    if (!request.sortKeys.empty()) {
        struct Keyed {
            std::vector<Value> keys;
            std::shared_ptr<ManagedObject> obj;
        };
        std::vector<Keyed> keyed;
        keyed.reserve(objs.size());
        for (auto &o : objs) {
            Keyed kd{{}, std::move(o)};
            for (const SortKey &sk : request.sortKeys)
                kd.keys.push_back(sk.key(*kd.obj));
            keyed.push_back(std::move(kd));
        }
        const bool lastAscending = request.sortKeys.back().ascending;
        std::sort(keyed.begin(), keyed.end(), [&](const Keyed &a, const Keyed &b) {
            for (size_t i = 0; i < request.sortKeys.size(); ++i) {
                const int c = compareValues(a.keys[i], b.keys[i]);
                if (c != 0)
                    return request.sortKeys[i].ascending ? c < 0 : c > 0;
            }
            return lastAscending ? a.obj->objectID().row < b.obj->objectID().row
                                 : a.obj->objectID().row > b.obj->objectID().row;
        });
        objs.clear();
        for (auto &kd : keyed)
            objs.push_back(std::move(kd.obj));
    }
    const size_t offset = size_t(std::max(0, request.fetchOffset));
    if (offset > 0)
        objs.erase(objs.begin(), objs.begin() + qsizetype(std::min(offset, objs.size())));
    if (request.fetchLimit > 0 && objs.size() > size_t(request.fetchLimit))
        objs.resize(size_t(request.fetchLimit));
}

} // namespace

bool Context::collect(const FetchRequest &request, Candidates *out, QString *error)
{
    Busy busy(*this);
    const Table t = schema::entity(request.entity).table;
    auto snap = m_parent ? parentSnapshot() : nullptr;
    const int k = changedCount(t) + (snap ? snap->changedCount(t) : 0);
    if (k > 0 && !request.predicateSql.isEmpty() && !request.predicate)
        kContextLog.error("fetch of {} has a SQL predicate without its in-memory twin; unsaved objects match all",
                          schema::entityName(request.entity));
    if (!collectStored(request, snap, k, &out->objects, error))
        return false;
    if (k == 0)
        return true;
    collectPending(request, snap, &out->objects);
    sortAndCut(request, out->objects);
    return true;
}

bool Context::collectStored(const FetchRequest &request, const std::shared_ptr<const PendingSnapshot> &snap,
                            int changed, std::vector<std::shared_ptr<ManagedObject>> *out, QString *error)
{
    const Table t = schema::entity(request.entity).table;
    const int ti = int(t);
    const TableDef &td = schema::table(t);
    beginRead();
    Statement st(*m_connection, collectSql(request, t, changed));
    st.bindAll(request.arguments);
    auto changedHere = [&](qint64 row) {
        return m_changed[ti].contains(row) || m_deleted[ti].contains(row)
            || (snap && (snap->rows[ti].contains(row) || snap->deleted[ti].contains(row)));
    };
    while (st.next()) {
        const ObjectId id(t, st.intAt(0));
        if (changed > 0 && changedHere(id.row))
            continue;
        auto obj = registered(id);
        if (obj) {
            if (obj->m_flags & (ManagedObject::Deleted | ManagedObject::Gone))
                continue;
        } else {
            Row row(td.columns.size());
            for (size_t i = 0; i < td.columns.size(); ++i)
                row[i] = st.valueAt(int(i) + 2, td.columns[i].type);
            obj = materialize(id, Entity(st.intAt(1)), std::move(row));
        }
        out->push_back(std::move(obj));
    }
    if (st.failed() || !st.isValid()) {
        const QString e = st.error();
        kContextLog.error("fetch of {} failed: {}", schema::entityName(request.entity), e);
        if (error)
            *error = e;
        return false;
    }
    return true;
}

void Context::collectPending(const FetchRequest &request, const std::shared_ptr<const PendingSnapshot> &snap,
                             std::vector<std::shared_ptr<ManagedObject>> *out)
{
    const Table t = schema::entity(request.entity).table;
    const int ti = int(t);
    const EntityMask mask =
        request.includesSubentities ? schema::withSubentities(request.entity) : entityBit(request.entity);
    auto matches = [&](const ManagedObject &o) {
        return (mask & entityBit(o.entity())) && (!request.predicate || request.predicate(o));
    };
    for (const auto &obj : std::as_const(m_changed[ti]))
        if (matches(*obj))
            out->push_back(obj);
    if (!snap)
        return;
    for (auto it = snap->rows[ti].cbegin(); it != snap->rows[ti].cend(); ++it) {
        if (m_changed[ti].contains(it.key()) || m_deleted[ti].contains(it.key()))
            continue;
        if (!(mask & entityBit(it->entity)))
            continue;
        const ObjectId id(t, it.key());
        auto obj = registered(id);
        if (obj && (obj->m_flags & (ManagedObject::Deleted | ManagedObject::Gone)))
            continue;
        if (!obj) {
            Row copy = it->row;
            obj = materialize(id, it->entity, std::move(copy));
        }
        if (matches(*obj))
            out->push_back(std::move(obj));
    }
}

std::vector<std::shared_ptr<ManagedObject>> Context::fetch(const FetchRequest &request, QString *error)
{
    checkThread("fetch");
    drainIncoming();
    Candidates c;
    if (!collect(request, &c, error))
        return {};
    if (!request.prefetchReferences.empty())
        prefetch(c.objects, request.prefetchReferences);
    return std::move(c.objects);
}

void Context::prefetch(const std::vector<std::shared_ptr<ManagedObject>> &objects, const std::vector<int> &columns)
{
    auto snap = m_parent ? parentSnapshot() : nullptr;
    for (int column : columns) {
        if (objects.empty())
            return;
        const Table owner = objects.front()->table();
        const ColumnDef &cd = schema::column(owner, column);
        if (cd.type != ColumnType::Ref)
            continue;
        const TableDef &target = schema::table(cd.target);
        std::vector<qint64> missing;
        for (const auto &o : objects) {
            const ObjectId id = o->referenceId(column);
            if (!id.isNull() && !registered(id) && !isDeletedInView(id))
                missing.push_back(id.row);
        }
        std::sort(missing.begin(), missing.end());
        missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
        // Kept as rows, not objects: the objects are made when the references are followed, which a page
        // of a list does at once. Any write to the file makes the cache stale.
        rowCacheValid();
        for (size_t at = 0; at < missing.size(); at += 200) {
            const size_t n = std::min<size_t>(200, missing.size() - at);
            QStringList marks;
            for (size_t i = 0; i < n; ++i)
                marks << QStringLiteral("?");
            beginRead();
            Statement st(*m_connection,
                         QStringLiteral("SELECT ") + schema::selectList(cd.target) + QStringLiteral(" FROM ")
                             + schema::quoted(target.name) + QStringLiteral(" t WHERE t.\"id\" IN (")
                             + marks.join(QLatin1Char(',')) + QLatin1Char(')'));
            for (size_t i = 0; i < n; ++i)
                st.bind(int(i) + 1, missing[at + i]);
            while (st.next()) {
                const ObjectId id(cd.target, st.intAt(0));
                if (snap && snap->rows[int(cd.target)].contains(id.row))
                    continue;
                Row row(target.columns.size());
                for (size_t i = 0; i < target.columns.size(); ++i)
                    row[i] = st.valueAt(int(i) + 2, target.columns[i].type);
                cacheRow(id, schema::entityForCode(cd.target, st.intAt(1)), row);
            }
        }
    }
}

std::vector<ObjectId> Context::fetchObjectIds(const FetchRequest &request, QString *error)
{
    checkThread("fetchObjectIds");
    drainIncoming();
    std::vector<ObjectId> out;
    Candidates c;
    if (!collect(request, &c, error))
        return out;
    out.reserve(c.objects.size());
    for (const auto &o : c.objects)
        out.push_back(o->objectID());
    return out;
}

qint64 Context::count(const FetchRequest &request, QString *error)
{
    checkThread("count");
    drainIncoming();
    const Table t = schema::entity(request.entity).table;
    auto snap = m_parent ? parentSnapshot() : nullptr;
    const int k = changedCount(t) + (snap ? snap->changedCount(t) : 0);
    if (k > 0) {
        Busy busy(*this);
        // Stored rows by id only; the rows with unsaved changes are judged in memory.
        const int ti = int(t);
        beginRead();
        Statement st(*m_connection,
                     QStringLiteral("SELECT t.\"id\" FROM ") + schema::quoted(schema::table(t).name)
                         + QStringLiteral(" t") + whereClause(request));
        st.bindAll(request.arguments);
        qint64 n = 0;
        while (st.next()) {
            const qint64 row = st.intAt(0);
            if (m_changed[ti].contains(row) || m_deleted[ti].contains(row)
                || (snap && (snap->rows[ti].contains(row) || snap->deleted[ti].contains(row))))
                continue;
            if (auto o = registered(ObjectId(t, row));
                o && (o->m_flags & (ManagedObject::Deleted | ManagedObject::Gone)))
                continue;
            ++n;
        }
        if (st.failed() || !st.isValid()) {
            kContextLog.error("count of {} failed: {}", schema::entityName(request.entity), st.error());
            if (error)
                *error = st.error();
            return -1;
        }
        std::vector<std::shared_ptr<ManagedObject>> pending;
        collectPending(request, snap, &pending);
        n += qint64(pending.size());
        n = std::max<qint64>(0, n - request.fetchOffset);
        if (request.fetchLimit > 0)
            n = std::min<qint64>(n, request.fetchLimit);
        return n;
    }
    const TableDef &td = schema::table(t);
    QString inner =
        QStringLiteral("SELECT 1 FROM ") + schema::quoted(td.name) + QStringLiteral(" t") + whereClause(request);
    QString sql;
    if (request.fetchLimit > 0 || request.fetchOffset > 0)
        sql = QStringLiteral("SELECT count(*) FROM (%1 LIMIT %2 OFFSET %3)")
                  .arg(inner)
                  .arg(request.fetchLimit > 0 ? request.fetchLimit : -1)
                  .arg(request.fetchOffset);
    else
        sql = QStringLiteral("SELECT count(*) FROM ") + schema::quoted(td.name) + QStringLiteral(" t")
            + whereClause(request);
    beginRead();
    Statement st(*m_connection, sql);
    st.bindAll(request.arguments);
    if (!st.next()) {
        const QString e = st.error();
        kContextLog.error("count of {} failed: {}", schema::entityName(request.entity), e);
        if (error)
            *error = e;
        return -1;
    }
    return st.intAt(0);
}

// ---- batch operations -------------------------------------------------------------------------------------

BatchResult Context::execute(const BatchUpdateRequest &request)
{
    checkThread("batch update");
    drainIncoming();
    return finishBatch(m_store->executeBatchUpdate(request, this));
}

BatchResult Context::execute(const BatchDeleteRequest &request)
{
    checkThread("batch delete");
    drainIncoming();
    return finishBatch(m_store->executeBatchDelete(request, this));
}

BatchResult Context::finishBatch(BatchResult result)
{
    if (!result.ok)
        return result;
    mergeChanges(result.changes);
    if (m_kind != Kind::Main)
        processPendingChanges();
    auto &center = NotificationCenter::defaultCenter();
    if (center.observerCount(QLatin1String(kStoreDidExecuteBatchNotification)) > 0) {
        const StoreBatchInfo info{result.changes.updated, result.changes.deleted};
        center.post(QLatin1String(kStoreDidExecuteBatchNotification), m_store->path(), info.toUserInfo());
    }
    return result;
}

// ---- saving -----------------------------------------------------------------------------------------------

bool Context::hasChanges()
{
    checkThread("hasChanges");
    drainIncoming();
    for (int t = 0; t < kTableCount; ++t)
        if (!m_changed[t].isEmpty() || !m_deleted[t].isEmpty())
            return true;
    for (int l = 0; l < kLinkCount; ++l)
        if (!m_links[l].isEmpty())
            return true;
    return false;
}

bool Context::save(QString *error)
{
    checkThread("save");
    drainIncoming();
    prepareSave();
    if (!hasChanges())
        return true;
    if (m_kind == Kind::Child) {
        saveToParent();
        return true;
    }
    return saveToStore(error);
}

void Context::prepareSave()
{
    if (m_kind != Kind::Child) {
        // Another context may have stored the same conversation meanwhile, or this one made it twice: the
        // file keeps one per identity, so they become one before anything is written.
        for (const auto &o : std::as_const(m_changed[int(Table::Conversation)]))
            if (o->isInserted() || conversations::changesIdentity(o->m_dirty))
                m_mergeCandidates.push_back(o->objectID());
        settleMerges();
    }
    propagateDeletes();
}

void Context::saveToParent()
{
    NotifyIds saved;
    for (int t = 0; t < kTableCount; ++t) {
        for (const auto &o : std::as_const(m_changed[t]))
            (o->isInserted() ? saved.inserted : saved.updated).insert(o->objectID());
        for (qint64 row : std::as_const(m_deleted[t]))
            saved.deleted.insert(ObjectId(Table(t), row));
    }
    pushToParent();
    for (int t = 0; t < kTableCount; ++t) {
        for (const auto &o : std::as_const(m_changed[t])) {
            o->m_dirty = 0;
            o->m_flags &= quint8(~(ManagedObject::Inserted | ManagedObject::Changed));
        }
        m_changed[t].clear();
        m_deleted[t].clear();
    }
    for (const auto &o : std::as_const(m_deletedObjects))
        o->m_flags |= ManagedObject::Gone;
    m_deletedObjects.clear();
    for (auto &l : m_links)
        l.clear();
    processPendingChanges();
    auto &center = NotificationCenter::defaultCenter();
    if (center.observerCount(QLatin1String(kContextDidSaveNotification)) > 0) {
        const ContextChangesInfo info{sortedIds(saved.inserted), sortedIds(saved.updated), sortedIds(saved.deleted)};
        center.post(QLatin1String(kContextDidSaveNotification), notificationObject(), info.toUserInfo());
    }
}

// What one save wrote, gathered while writing and completed from the store's log afterwards.
struct Context::SaveOutcome {
    std::vector<ObjectId> inserted, updated, deleted;
    std::vector<ObjectId> vanished; // changed here, but their rows were gone from the file
    QSet<ObjectId> deletedSet;
};

bool Context::saveToStore(QString *error)
{
    processPendingChanges();
    SaveOutcome outcome;
    StoreChanges logged;
    QString err;
    quint64 generation = 0;
    const bool wasCurrent = rowCacheValid();
    const bool ok = m_store->write([&](SqliteConnection &c, QString *e) { return writeChanges(c, e, &outcome); },
                                   &logged, &err, &generation);
    if (!ok) {
        kContextLog.error("saving context \"{}\" failed: {}", m_name, err);
        if (error)
            *error = err;
        return false;
    }
    forgetSavedChanges(outcome, wasCurrent, generation);
    if (!outcome.vanished.empty())
        kContextLog.warn("context \"{}\": {} changed objects no longer existed in the store", m_name,
                         outcome.vanished.size());
    announceSave(outcome, logged);
    return true;
}

// Order of the statements: rows of every other table, memberships, deletions, and the conversations last. A
// conversation may take over the identity of one deleted in the same save (the repair of duplicate contacts
// moves conversations to the kept contact), and the file's uniqueness rule would refuse that while the
// deleted one is still there; the messages have moved off it by then.
bool Context::writeChanges(SqliteConnection &c, QString *error, SaveOutcome *outcome)
{
    for (int t = 0; t < kTableCount; ++t)
        if (Table(t) != Table::Conversation && !writeTableRows(c, error, t, outcome))
            return false;
    if (!writeLinks(c, error) || !writeDeletions(c, error, outcome))
        return false;
    return writeTableRows(c, error, int(Table::Conversation), outcome);
}

// A reference to a row deleted in the same save is stored as none.
Value Context::storedValue(const Value &value, const ColumnDef &column) const
{
    if (column.type == ColumnType::Ref && std::holds_alternative<qint64>(value)
        && m_deleted[int(column.target)].contains(std::get<qint64>(value)))
        return Value{};
    return value;
}

bool Context::writeTableRows(SqliteConnection &c, QString *e, int t, SaveOutcome *outcome)
{
    const TableDef &td = schema::table(Table(t));
    std::vector<ManagedObject *> ins, upd;
    for (const auto &o : std::as_const(m_changed[t]))
        (o->isInserted() ? ins : upd).push_back(o.get());
    std::sort(ins.begin(), ins.end(), [](ManagedObject *a, ManagedObject *b) { return a->m_id.row < b->m_id.row; });
    if (!ins.empty()) {
        QString cols = QStringLiteral("\"id\", \"entity\"");
        QString marks = QStringLiteral("?, ?");
        for (const ColumnDef &cd : td.columns) {
            cols += QStringLiteral(", ") + schema::quoted(cd.name);
            marks += QStringLiteral(", ?");
        }
        const QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(schema::quoted(td.name), cols, marks);
        Statement st(c, sql);
        for (ManagedObject *o : ins) {
            st.reset();
            st.bind(1, o->m_id.row);
            st.bind(2, qint64(o->m_entity));
            for (size_t i = 0; i < td.columns.size(); ++i)
                st.bind(int(i) + 3, storedValue(o->m_row[i], td.columns[i]));
            if (!st.run()) {
                *e = st.error();
                return false;
            }
            outcome->inserted.push_back(o->m_id);
        }
    }
    // Updates grouped by the columns they change, one statement per group.
    std::sort(upd.begin(), upd.end(), [](ManagedObject *a, ManagedObject *b) {
        return a->m_dirty != b->m_dirty ? a->m_dirty < b->m_dirty : a->m_id.row < b->m_id.row;
    });
    std::unique_ptr<Statement> st;
    quint64 stMask = 0;
    for (ManagedObject *o : upd) {
        outcome->updated.push_back(o->m_id);
        if (o->m_dirty == 0)
            continue;
        if (!st || stMask != o->m_dirty) {
            QStringList sets;
            for (size_t i = 0; i < td.columns.size(); ++i)
                if (o->m_dirty & (quint64(1) << i))
                    sets << schema::quoted(td.columns[i].name) + QStringLiteral(" = ?");
            st.reset(); // at most one statement of the cache in use at a time
            st = std::make_unique<Statement>(c,
                                             QStringLiteral("UPDATE %1 SET %2 WHERE \"id\" = ?")
                                                 .arg(schema::quoted(td.name), sets.join(QStringLiteral(", "))));
            stMask = o->m_dirty;
        }
        st->reset();
        int n = 0;
        for (size_t i = 0; i < td.columns.size(); ++i)
            if (o->m_dirty & (quint64(1) << i))
                st->bind(++n, storedValue(o->m_row[i], td.columns[i]));
        st->bind(n + 1, o->m_id.row);
        if (!st->run()) {
            *e = st->error();
            return false;
        }
        if (c.changes() == 0)
            outcome->vanished.push_back(o->m_id);
    }
    return true;
}

bool Context::writeLinks(SqliteConnection &c, QString *e)
{
    for (int l = 0; l < kLinkCount; ++l) {
        const QString name = schema::quoted(schema::link(Link(l)).name);
        for (auto it = m_links[l].cbegin(); it != m_links[l].cend(); ++it) {
            // Also a group or contact inserted and deleted again here (a merged-away copy).
            if (isDeletedInView(ObjectId(Table::Conversation, it.key().first))
                || isDeletedInView(ObjectId(Table::Contact, it.key().second)))
                continue;
            Statement st(c,
                         it.value()
                             ? QStringLiteral("INSERT OR IGNORE INTO %1 (\"groupId\", \"contactId\") "
                                              "VALUES (?, ?)")
                                   .arg(name)
                             : QStringLiteral("DELETE FROM %1 WHERE \"groupId\" = ? AND \"contactId\" = ?").arg(name));
            st.bind(1, it.key().first);
            st.bind(2, it.key().second);
            if (!st.run()) {
                *e = st.error();
                return false;
            }
        }
    }
    return true;
}

bool Context::writeDeletions(SqliteConnection &c, QString *e, SaveOutcome *outcome)
{
    for (int t = 0; t < kTableCount; ++t) {
        const QString sql =
            QStringLiteral("DELETE FROM %1 WHERE \"id\" = ?").arg(schema::quoted(schema::table(Table(t)).name));
        for (qint64 row : std::as_const(m_deleted[t])) {
            Statement st(c, sql);
            st.bind(1, row);
            if (!st.run()) {
                *e = st.error();
                return false;
            }
            outcome->deleted.push_back(ObjectId(Table(t), row));
            outcome->deletedSet.insert(ObjectId(Table(t), row));
        }
    }
    return true;
}

// After a save: the written objects are plain again, the row cache forgets what changed, and the objects
// whose rows went are gone.
void Context::forgetSavedChanges(const SaveOutcome &outcome, bool wasCurrent, quint64 generation)
{
    // What this context just wrote is what the file holds, unless someone else wrote in between.
    if (wasCurrent && generation == m_rowCacheGeneration + 1)
        m_rowCacheGeneration = generation;
    else
        rowCacheValid();
    ShareLock lock(*this);
    // The objects just saved stay alive until the next save: the next batch of work usually follows
    // references to them (a conversation's last message) and finds them without a query.
    // Those of the save before go on being found only while someone still holds them.
    for (auto it = m_lastSaved.cbegin(); it != m_lastSaved.cend(); ++it)
        if (it.value().use_count() > 1)
            m_registered.insert(it.key(), it.value());
    m_lastSaved.clear();
    for (auto &bucket : m_changed) {
        for (const auto &o : std::as_const(bucket)) {
            o->m_dirty = 0;
            o->m_flags &= quint8(~(ManagedObject::Inserted | ManagedObject::Changed));
            m_rowCache.remove(o->m_id);
            m_lastSaved.insert(o->m_id, o);
        }
        bucket.clear();
    }
    for (const ObjectId &id : outcome.vanished)
        m_rowCache.remove(id);
    for (int t = 0; t < kTableCount; ++t)
        for (qint64 row : std::as_const(m_deleted[t]))
            m_rowCache.remove(ObjectId(Table(t), row));
    for (const ObjectId &id : outcome.vanished)
        if (auto o = registered(id))
            o->m_flags |= ManagedObject::Gone;
    for (const auto &o : std::as_const(m_deletedObjects))
        o->m_flags |= ManagedObject::Gone;
    m_deletedObjects.clear();
    for (auto &d : m_deleted)
        d.clear();
    for (auto &l : m_links)
        l.clear();
    bumpVersion();
}

// Takes in what the store's rules changed beyond the rows written, and tells this context's observers and
// the other contexts.
void Context::announceSave(SaveOutcome &outcome, const StoreChanges &logged)
{
    applyLoggedChanges(logged);
    // Rows the delete rules touched beyond the ones this context deleted.
    for (const ObjectId &id : logged.deleted)
        if (!outcome.deletedSet.contains(id))
            outcome.deleted.push_back(id);
    QSet<ObjectId> updatedSet(outcome.updated.cbegin(), outcome.updated.cend());
    for (const ObjectId &id : logged.updated)
        if (!updatedSet.contains(id) && !outcome.deletedSet.contains(id)) {
            outcome.updated.push_back(id);
            updatedSet.insert(id);
        }
    if (m_kind == Kind::Main)
        processPendingChanges();

    auto &center = NotificationCenter::defaultCenter();
    if (center.observerCount(QLatin1String(kContextDidSaveNotification)) > 0) {
        center.post(QLatin1String(kContextDidSaveNotification), notificationObject(),
                    ContextChangesInfo{outcome.inserted, outcome.updated, outcome.deleted}.toUserInfo());
    }
    StoreChanges written;
    written.inserted = std::move(outcome.inserted);
    written.updated = std::move(outcome.updated);
    written.deleted = std::move(outcome.deleted);
    m_store->broadcast(written, this);
}

void Context::applyLoggedChanges(const StoreChanges &logged)
{
    for (const ObjectId &id : logged.deleted)
        m_rowCache.remove(id);
    for (const ObjectId &id : logged.updated)
        m_rowCache.remove(id);
    QSet<ObjectId> gone(logged.deleted.cbegin(), logged.deleted.cend());
    ShareLock lock(*this);
    for (const ObjectId &id : logged.deleted)
        if (auto o = registered(id)) {
            if (!(o->m_flags & ManagedObject::Gone)) {
                o->m_flags |= ManagedObject::Deleted | ManagedObject::Gone;
                m_changed[int(id.table)].remove(id.row);
                recordChange(ManagedObject::Deleted, id);
            }
        }
    for (const ObjectId &id : logged.updated) {
        if (gone.contains(id))
            continue;
        auto o = registered(id);
        if (!o || (o->m_flags & (ManagedObject::Deleted | ManagedObject::Gone)))
            continue;
        Entity e;
        Row row;
        if (!readRow(id, &e, &row))
            continue;
        quint64 changed = 0;
        for (size_t c = 0; c < row.size(); ++c)
            if (!(o->m_dirty & (quint64(1) << c)) && !valuesEqual(o->m_row[c], row[c])) {
                o->m_row[c] = std::move(row[c]);
                changed |= quint64(1) << c;
            }
        if (changed) {
            o->columnsDidChange(changed);
            recordChange(ManagedObject::Changed, id);
        }
    }
    bumpVersion();
}

void Context::mergeChanges(const StoreChanges &changes)
{
    checkThread("mergeChanges");
    drainIncoming();
    {
        ShareLock lock(*this);
        for (const ObjectId &id : changes.deleted) {
            m_deleted[int(id.table)].remove(id.row); // nothing left to delete
            if (auto o = registered(id)) {
                m_changed[int(id.table)].remove(id.row);
                m_deletedObjects.remove(id);
                o->m_flags |= ManagedObject::Deleted | ManagedObject::Gone;
            }
        }
        bumpVersion();
    }
    for (const ObjectId &id : changes.deleted)
        recordChange(ManagedObject::Deleted, id);
    StoreChanges refresh;
    refresh.updated = changes.updated;
    applyLoggedChanges(refresh);
    for (const ObjectId &id : changes.updated)
        recordChange(ManagedObject::Changed, id);
    for (const ObjectId &id : changes.inserted)
        if (!registered(id))
            recordChange(ManagedObject::Inserted, id);
}

void Context::refreshObject(ManagedObject *object, bool mergeChanges)
{
    checkThread("refreshObject");
    drainIncoming();
    if (!object || object->m_context != this)
        return;
    const ObjectId id = object->m_id;
    Entity e = object->m_entity;
    Row row;
    bool found = false;
    if (m_parent) {
        auto snap = parentSnapshot();
        auto it = snap->rows[int(id.table)].constFind(id.row);
        if (it != snap->rows[int(id.table)].constEnd()) {
            row = it->row;
            found = true;
        } else if (snap->deleted[int(id.table)].contains(id.row)) {
            found = false;
        } else {
            found = readRow(id, &e, &row);
        }
    } else if (!(object->m_flags & ManagedObject::Inserted)) {
        found = readRow(id, &e, &row);
    }
    ShareLock lock(*this);
    if (!found) {
        if (!(object->m_flags & ManagedObject::Inserted)) {
            object->m_flags |= ManagedObject::Gone;
            m_changed[int(id.table)].remove(id.row);
        }
        return;
    }
    quint64 changed = 0;
    for (size_t c = 0; c < row.size(); ++c) {
        if (mergeChanges && (object->m_dirty & (quint64(1) << c)))
            continue;
        if (!valuesEqual(object->m_row[c], row[c])) {
            object->m_row[c] = std::move(row[c]);
            changed |= quint64(1) << c;
        }
    }
    if (!mergeChanges) {
        object->m_dirty = 0;
        object->m_flags &= quint8(~ManagedObject::Changed);
        m_changed[int(id.table)].remove(id.row);
        m_registered.insert(id, object->shared_from_this());
    }
    bumpVersion();
    if (changed)
        object->columnsDidChange(changed);
}

void Context::reset()
{
    checkThread("reset");
    {
        ShareLock lock(*this);
        detachAll();
        for (auto &b : m_changed)
            b.clear();
        for (auto &d : m_deleted)
            d.clear();
        for (auto &l : m_links)
            l.clear();
        m_deletedObjects.clear();
        m_registered.clear();
        m_lastSaved.clear();
        m_rowCache.clear();
        if (m_kind == Kind::Main) {
            m_incoming = Incoming{};
            m_hasIncoming.store(false, std::memory_order_release);
        }
        m_mergeCandidates.clear();
        m_newcomers.clear();
        m_forwarded.clear();
        bumpVersion();
    }
    m_snapshot.reset();
    m_notify = NotifyIds{};
    endRead();
}

} // namespace tarnel::chatstore
