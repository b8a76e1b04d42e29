// Saving: into the parent (child contexts) or to the file in one transaction, and the batch operations that
// write the file at once; afterwards the context's observers and the store's other contexts are told.

#include "chatstore/ContextSave.h"

#include "chatstore/MergePolicy.h"
#include "chatstore/SqliteStore.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <algorithm>

namespace tarnel::chatstore {

namespace {

const Logger kContextSaveLog("ChatStore");

} // namespace

// ---- batch operations -------------------------------------------------------------------------------------

BatchResult Context::execute(const BatchUpdateRequest &request)
{
    checkThread("batch update");
    drainIncoming();
    return m_save->finishBatch(m_store->executeBatchUpdate(request, this));
}

BatchResult Context::execute(const BatchDeleteRequest &request)
{
    checkThread("batch delete");
    drainIncoming();
    return m_save->finishBatch(m_store->executeBatchDelete(request, this));
}

BatchResult Context::SavePipeline::finishBatch(BatchResult result)
{
    if (!result.ok)
        return result;
    m_c.mergeChanges(result.changes);
    if (m_c.m_kind != Kind::Main)
        m_c.processPendingChanges();
    auto &center = NotificationCenter::defaultCenter();
    if (center.observerCount(QLatin1String(kStoreDidExecuteBatchNotification)) > 0) {
        const StoreBatchInfo info{result.changes.updated, result.changes.deleted};
        center.post(QLatin1String(kStoreDidExecuteBatchNotification), m_c.m_store->path(), info.toUserInfo());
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
    return m_save->save(error);
}

bool Context::SavePipeline::save(QString *error)
{
    prepare();
    if (!m_c.hasChanges())
        return true;
    if (m_c.m_kind == Kind::Child) {
        toParent();
        return true;
    }
    return toStore(error);
}

void Context::SavePipeline::prepare()
{
    if (m_c.m_kind != Kind::Child) {
        // Another context may have stored the same conversation meanwhile, or this one made it twice: the
        // file keeps one per identity, so they become one before anything is written.
        if (const auto policy = m_c.m_store->mergePolicy()) {
            for (const auto &o : std::as_const(m_c.m_changed[int(policy->table())]))
                if (o->isInserted() || policy->changesIdentity(o->m_dirty))
                    m_c.m_mergeCandidates.push_back(o->objectID());
        }
        m_c.settleMerges();
    }
    m_c.propagateDeletes();
}

void Context::SavePipeline::toParent()
{
    NotifyIds saved;
    for (int t = 0; t < kTableCount; ++t) {
        for (const auto &o : std::as_const(m_c.m_changed[t]))
            (o->isInserted() ? saved.inserted : saved.updated).insert(o->objectID());
        for (qint64 row : std::as_const(m_c.m_deleted[t]))
            saved.deleted.insert(ObjectId(Table(t), row));
    }
    m_c.pushToParent();
    for (int t = 0; t < kTableCount; ++t) {
        for (const auto &o : std::as_const(m_c.m_changed[t])) {
            o->m_dirty = 0;
            o->m_flags &= quint8(~(ManagedObject::Inserted | ManagedObject::Changed));
        }
        m_c.m_changed[t].clear();
        m_c.m_deleted[t].clear();
    }
    for (const auto &o : std::as_const(m_c.m_deletedObjects))
        o->m_flags |= ManagedObject::Gone;
    m_c.m_deletedObjects.clear();
    for (auto &l : m_c.m_links)
        l.clear();
    m_c.processPendingChanges();
    auto &center = NotificationCenter::defaultCenter();
    if (center.observerCount(QLatin1String(kContextDidSaveNotification)) > 0) {
        const ContextChangesInfo info{contextparts::sortedIds(saved.inserted), contextparts::sortedIds(saved.updated),
                                      contextparts::sortedIds(saved.deleted)};
        center.post(QLatin1String(kContextDidSaveNotification), m_c.notificationObject(), info.toUserInfo());
    }
}

// What one save wrote, gathered while writing and completed from the store's log afterwards.
struct Context::SavePipeline::Outcome {
    std::vector<ObjectId> inserted, updated, deleted;
    std::vector<ObjectId> vanished; // changed here, but their rows were gone from the file
    QSet<ObjectId> deletedSet;
};

bool Context::SavePipeline::toStore(QString *error)
{
    m_c.processPendingChanges();
    Outcome outcome;
    StoreChanges logged;
    QString err;
    quint64 generation = 0;
    const bool wasCurrent = m_c.rowCacheValid();
    const bool ok = m_c.m_store->write([&](SqliteConnection &c, QString *e) { return writeChanges(c, e, &outcome); },
                                   &logged, &err, &generation);
    if (!ok) {
        kContextSaveLog.error("saving context \"{}\" failed: {}", m_c.m_name, err);
        if (error)
            *error = err;
        return false;
    }
    forgetSavedChanges(outcome, wasCurrent, generation);
    if (!outcome.vanished.empty())
        kContextSaveLog.warn("context \"{}\": {} changed objects no longer existed in the store", m_c.m_name,
                             outcome.vanished.size());
    announceSave(outcome, logged);
    return true;
}

// Order of the statements: rows of every other table, memberships, deletions, and the conversations last. A
// conversation may take over the identity of one deleted in the same save (the repair of duplicate contacts
// moves conversations to the kept contact), and the file's uniqueness rule would refuse that while the
// deleted one is still there; the messages have moved off it by then.
bool Context::SavePipeline::writeChanges(SqliteConnection &c, QString *error, Outcome *outcome)
{
    for (int t = 0; t < kTableCount; ++t)
        if (Table(t) != Table::Conversation && !writeTableRows(c, error, t, outcome))
            return false;
    if (!writeLinks(c, error) || !writeDeletions(c, error, outcome))
        return false;
    return writeTableRows(c, error, int(Table::Conversation), outcome);
}

// A reference to a row deleted in the same save is stored as none.
Value Context::SavePipeline::storedValue(const Value &value, const ColumnDef &column) const
{
    if (column.type == ColumnType::Ref && std::holds_alternative<qint64>(value)
        && m_c.m_deleted[int(column.target)].contains(std::get<qint64>(value)))
        return Value{};
    return value;
}

bool Context::SavePipeline::writeTableRows(SqliteConnection &c, QString *e, int t, Outcome *outcome)
{
    const TableDef &td = schema::table(Table(t));
    std::vector<ManagedObject *> ins, upd;
    for (const auto &o : std::as_const(m_c.m_changed[t]))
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

bool Context::SavePipeline::writeLinks(SqliteConnection &c, QString *e)
{
    for (int l = 0; l < kLinkCount; ++l) {
        const QString name = schema::quoted(schema::link(Link(l)).name);
        for (auto it = m_c.m_links[l].cbegin(); it != m_c.m_links[l].cend(); ++it) {
            // Also a group or contact inserted and deleted again here (a merged-away copy).
            if (m_c.isDeletedInView(ObjectId(Table::Conversation, it.key().first))
                || m_c.isDeletedInView(ObjectId(Table::Contact, it.key().second)))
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

bool Context::SavePipeline::writeDeletions(SqliteConnection &c, QString *e, Outcome *outcome)
{
    for (int t = 0; t < kTableCount; ++t) {
        const QString sql =
            QStringLiteral("DELETE FROM %1 WHERE \"id\" = ?").arg(schema::quoted(schema::table(Table(t)).name));
        for (qint64 row : std::as_const(m_c.m_deleted[t])) {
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
void Context::SavePipeline::forgetSavedChanges(const Outcome &outcome, bool wasCurrent, quint64 generation)
{
    // What this context just wrote is what the file holds, unless someone else wrote in between.
    if (wasCurrent && generation == m_c.m_rowCacheGeneration + 1)
        m_c.m_rowCacheGeneration = generation;
    else
        m_c.rowCacheValid();
    ShareLock lock(m_c);
    // The objects just saved stay alive until the next save: the next batch of work usually follows
    // references to them (a conversation's last message) and finds them without a query.
    // Those of the save before go on being found only while someone still holds them.
    for (auto it = m_c.m_lastSaved.cbegin(); it != m_c.m_lastSaved.cend(); ++it)
        if (it.value().use_count() > 1)
            m_c.m_registered.insert(it.key(), it.value());
    m_c.m_lastSaved.clear();
    for (auto &bucket : m_c.m_changed) {
        for (const auto &o : std::as_const(bucket)) {
            o->m_dirty = 0;
            o->m_flags &= quint8(~(ManagedObject::Inserted | ManagedObject::Changed));
            m_c.m_rowCache.remove(o->m_id);
            m_c.m_lastSaved.insert(o->m_id, o);
        }
        bucket.clear();
    }
    for (const ObjectId &id : outcome.vanished)
        m_c.m_rowCache.remove(id);
    for (int t = 0; t < kTableCount; ++t)
        for (qint64 row : std::as_const(m_c.m_deleted[t]))
            m_c.m_rowCache.remove(ObjectId(Table(t), row));
    for (const ObjectId &id : outcome.vanished)
        if (auto o = m_c.registered(id))
            o->m_flags |= ManagedObject::Gone;
    for (const auto &o : std::as_const(m_c.m_deletedObjects))
        o->m_flags |= ManagedObject::Gone;
    m_c.m_deletedObjects.clear();
    for (auto &d : m_c.m_deleted)
        d.clear();
    for (auto &l : m_c.m_links)
        l.clear();
    m_c.bumpVersion();
}

// Takes in what the store's rules changed beyond the rows written, and tells this context's observers and
// the other contexts.
void Context::SavePipeline::announceSave(Outcome &outcome, const StoreChanges &logged)
{
    m_c.applyLoggedChanges(logged);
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
    if (m_c.m_kind == Kind::Main)
        m_c.processPendingChanges();

    auto &center = NotificationCenter::defaultCenter();
    if (center.observerCount(QLatin1String(kContextDidSaveNotification)) > 0) {
        center.post(QLatin1String(kContextDidSaveNotification), m_c.notificationObject(),
                    ContextChangesInfo{outcome.inserted, outcome.updated, outcome.deleted}.toUserInfo());
    }
    StoreChanges written;
    written.inserted = std::move(outcome.inserted);
    written.updated = std::move(outcome.updated);
    written.deleted = std::move(outcome.deleted);
    m_c.m_store->broadcast(written, &m_c);
}

} // namespace tarnel::chatstore
