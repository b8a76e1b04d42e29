// Saving: into the parent (child contexts) or to the file in one transaction, and the batch operations that
// write the file at once; afterwards the context's observers and the store's other contexts are told.

#include "chatstore/ContextSave.h"

#include "chatstore/ContextFetch.h"

#include "chatstore/MergePolicy.h"
#include "chatstore/SqliteStore.h"
#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>

namespace tarnel::chatstore {

namespace {

const Logger kContextSaveLog("ChatStore");

} // namespace

// ---- batch operations -------------------------------------------------------------------------------------

BatchResult Context::execute(const BatchUpdateRequest &request)
{
    checkThread("batch update");
    drainIncoming();
    // After the saves handed to the writer thread: the file takes them in the order they were made.
    awaitWritesBehind();
    return m_save->finishBatch(m_store->executeBatchUpdate(request, this));
}

BatchResult Context::execute(const BatchDeleteRequest &request)
{
    checkThread("batch delete");
    drainIncoming();
    awaitWritesBehind();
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
    return m_save->hasChanges();
}

bool Context::SavePipeline::hasChanges() const
{
    for (int t = 0; t < kTableCount; ++t) {
        if (!m_c.m_deleted[t].isEmpty())
            return true;
        if (m_behind.empty()) {
            if (!m_c.m_changed[t].isEmpty())
                return true;
            continue;
        }
        // Objects whose changes are all being written on the writer thread are no changes any more.
        for (const auto &o : std::as_const(m_c.m_changed[t]))
            if (!o->m_writing || o->m_dirty || (o->m_flags & ManagedObject::Inserted))
                return true;
    }
    for (int l = 0; l < kLinkCount; ++l)
        if (!m_c.m_links[l].isEmpty())
            return true;
    return false;
}

bool Context::save(QString *error)
{
    checkThread("save");
    drainIncoming();
    return m_save->save(error) != BehindSave::Failed;
}

Context::BehindSave Context::saveBehind(SavedBehind written, QString *error)
{
    checkThread("save");
    drainIncoming();
    return m_save->save(error, m_kind == Kind::Main, std::move(written));
}

Context::BehindSave Context::saveNowOrBehind(SavedBehind written, QString *error)
{
    checkThread("save");
    drainIncoming();
    return m_save->save(error, m_kind == Kind::Main && m_save->writesBehind(), std::move(written));
}

void Context::awaitWritesBehind(bool takeBack)
{
    if (m_save && m_save->writesBehind()) {
        m_store->waitForWritesBehind();
        if (takeBack)
            m_save->finishWritesBehind();
        return;
    }
    // Other contexts' writes: only a context of its own reads the file without a main context's view of them.
    if (m_kind == Kind::Background && m_store->hasWritesBehind())
        m_store->waitForWritesBehind();
}

Context::BehindSave Context::SavePipeline::save(QString *error, bool behind, SavedBehind written)
{
    if (!behind && !m_behind.empty()) {
        // Written here, so after what was handed over; a write of those that failed is written again with it.
        m_c.awaitWritesBehind();
    }
    prepare();
    if (!m_c.hasChanges()) {
        if (written)
            whenWritten(std::move(written), true, 0);
        return BehindSave::Written;
    }
    if (m_c.m_kind == Kind::Child) {
        toParent();
        if (written)
            whenWritten(std::move(written), true, 0);
        return BehindSave::Written;
    }
    m_c.processPendingChanges();
    if (!m_behind.empty()) {
        // Deletions and memberships are written on this thread, after what was handed over.
        bool simple = true;
        for (int t = 0; t < kTableCount && simple; ++t)
            simple = m_c.m_deleted[t].isEmpty();
        for (int l = 0; l < kLinkCount && simple; ++l)
            simple = m_c.m_links[l].isEmpty();
        if (!simple)
            m_c.awaitWritesBehind();
    }
    WriteSet writes = collectWrites();
    if (behind && m_c.m_kind == Kind::Main && !writes.deletesOrLinks()) {
        toStoreBehind(std::move(writes), std::move(written));
        return BehindSave::Handed;
    }
    QElapsedTimer clock;
    clock.start();
    const bool ok = toStore(std::move(writes), error);
    if (written)
        whenWritten(std::move(written), ok, double(clock.nsecsElapsed()) / 1e6);
    return ok ? BehindSave::Written : BehindSave::Failed;
}

void Context::SavePipeline::whenWritten(SavedBehind written, bool ok, double announceMs)
{
    if (!m_behind.empty()) {
        m_behind.back().written.push_back(std::move(written));
        return;
    }
    std::weak_ptr<Context> weak = m_c.weak_from_this();
    auto run = [weak, written = std::move(written), ok, announceMs] {
        if (weak.lock())
            written(ok, announceMs);
    };
    if (m_c.m_kind == Kind::Main)
        runOnMainThread(std::move(run));
    else
        m_c.m_queue->async(std::move(run));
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

// A write handed to the writer thread: what it writes (values only, no objects) and, once `done`, how it went
// (written there, read here after `done`).
struct Context::SavePipeline::Behind {
    WriteSet writes;
    std::atomic<bool> done{false};
    bool ok = false;
    QString error;
    Outcome outcome;
    StoreChanges logged;
};

bool Context::SavePipeline::WriteSet::deletesOrLinks() const
{
    for (const auto &d : deleted)
        if (!d.empty())
            return true;
    for (const auto &l : links)
        if (!l.isEmpty())
            return true;
    return false;
}

// What the save writes, in the order it is written (see writeSet). Objects whose changes are already being
// written on the writer thread, and that changed nothing since, are left out.
Context::SavePipeline::WriteSet Context::SavePipeline::collectWrites() const
{
    WriteSet w;
    for (int t = 0; t < kTableCount; ++t) {
        const TableDef &td = schema::table(Table(t));
        std::vector<ManagedObject *> ins, upd;
        for (const auto &o : std::as_const(m_c.m_changed[t])) {
            if (o->isInserted())
                ins.push_back(o.get());
            else if (!o->m_writing || o->m_dirty)
                upd.push_back(o.get());
        }
        std::sort(ins.begin(), ins.end(), [](ManagedObject *a, ManagedObject *b) { return a->m_id.row < b->m_id.row; });
        // Updates grouped by the columns they change, one statement per group.
        std::sort(upd.begin(), upd.end(), [](ManagedObject *a, ManagedObject *b) {
            return a->m_dirty != b->m_dirty ? a->m_dirty < b->m_dirty : a->m_id.row < b->m_id.row;
        });
        auto add = [&](ManagedObject *o, bool insert) {
            RowWrite r{o->m_id, o->m_entity, insert, insert ? contextparts::allColumns(Table(t)) : o->m_dirty, {}};
            r.values.resize(td.columns.size());
            for (size_t i = 0; i < td.columns.size(); ++i) {
                if (!(r.mask & (quint64(1) << i)))
                    continue;
                r.values[i] = storedValue(o->m_row[i], td.columns[i]);
                if (const auto *text = std::get_if<QString>(&r.values[i]))
                    w.bytes += text->size() * 2;
                else if (const auto *data = std::get_if<QByteArray>(&r.values[i]))
                    w.bytes += data->size();
            }
            w.rows[t].push_back(std::move(r));
        };
        for (ManagedObject *o : ins)
            add(o, true);
        for (ManagedObject *o : upd)
            add(o, false);
        w.deleted[t].assign(m_c.m_deleted[t].cbegin(), m_c.m_deleted[t].cend());
    }
    for (int l = 0; l < kLinkCount; ++l)
        for (auto it = m_c.m_links[l].cbegin(); it != m_c.m_links[l].cend(); ++it) {
            // Also a group or contact inserted and deleted again here (a merged-away copy).
            if (m_c.isDeletedInView(ObjectId(Table::Conversation, it.key().first))
                || m_c.isDeletedInView(ObjectId(Table::Contact, it.key().second)))
                continue;
            w.links[l].insert(it.key(), it.value());
        }
    return w;
}

bool Context::SavePipeline::toStore(WriteSet &&writes, QString *error)
{
    Outcome outcome;
    StoreChanges logged;
    QString err;
    quint64 generation = 0;
    const bool wasCurrent = m_c.rowCacheValid();
    const bool ok = m_c.m_store->write([&](SqliteConnection &c, QString *e) { return writeSet(c, writes, e, &outcome); },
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

void Context::SavePipeline::toStoreBehind(WriteSet &&writes, SavedBehind written)
{
    Handed handed{std::make_shared<Behind>(), {}, {}};
    if (written)
        handed.written.push_back(std::move(written));
    handed.write->writes = std::move(writes);
    {
        // The objects stay changed ones, so fetches and children see them until the file has them; what they
        // hold is being written, so it is no change of theirs any more, and merges leave it as it is.
        ShareLock lock(m_c);
        for (const auto &rows : handed.write->writes.rows)
            for (const RowWrite &r : rows) {
                const auto o = m_c.m_changed[int(r.id.table)].value(r.id.row);
                if (!o)
                    continue;
                o->m_writing |= r.mask;
                ++o->m_writes;
                o->m_dirty = 0;
                // In the file once written: a deletion from now on deletes its row, after this write.
                o->m_flags &= quint8(~ManagedObject::Inserted);
                handed.objects.push_back({o, r.mask, r.insert});
            }
        // No version bump: the children's view (the changed objects' values, what is deleted, the memberships)
        // is the same as before; only this context's bookkeeping of what is being written changed.
    }
    const std::shared_ptr<Behind> behind = handed.write;
    m_behind.push_back(std::move(handed));
    SqliteStore *store = m_c.m_store.get();
    std::weak_ptr<Context> weak = m_c.weak_from_this();
    store->writeBehind([store, behind, weak] {
        behind->ok = store->write(
            [&](SqliteConnection &c, QString *e) { return writeSet(c, behind->writes, e, &behind->outcome); },
            &behind->logged, &behind->error);
        // Let go of here: the values of a catch-up's write run to a thousand rows and more, and nothing reads
        // them again (a failed write's changes are still in the objects).
        behind->writes = WriteSet{};
        behind->done.store(true, std::memory_order_release);
        runOnMainThread([weak] {
            if (auto c = weak.lock())
                c->m_save->finishWritesBehind();
        });
    });
}

void Context::SavePipeline::finishWritesBehind()
{
    while (!m_behind.empty() && m_behind.front().write->done.load(std::memory_order_acquire)) {
        QElapsedTimer clock;
        clock.start();
        const Handed handed = std::move(m_behind.front());
        m_behind.pop_front();
        Behind &b = *handed.write;
        auto ours = [&](const ManagedObject &o) {
            return o.m_context == &m_c && !(o.m_flags & (ManagedObject::Deleted | ManagedObject::Gone));
        };
        if (!b.ok) {
            // Nothing of it is in the file: the changes are changes again, for the next save.
            kContextSaveLog.error("saving context \"{}\" failed: {}", m_c.m_name, b.error);
            ShareLock lock(m_c);
            for (const auto &held : handed.objects) {
                const bool lastWrite = --held.object->m_writes == 0;
                if (!ours(*held.object))
                    continue;
                held.object->m_dirty |= held.columns;
                if (held.insert)
                    held.object->m_flags |= ManagedObject::Inserted;
                if (lastWrite)
                    held.object->m_writing = 0;
            }
            m_c.bumpVersion();
            tellWritten(handed, false, double(clock.nsecsElapsed()) / 1e6);
            continue;
        }
        m_c.rowCacheValid();
        {
            ShareLock lock(m_c);
            // As after a save on this thread (a run of saves behind would otherwise keep every object it wrote).
            releaseLastSaved();
            for (const auto &held : handed.objects) {
                ManagedObject &o = *held.object;
                const bool lastWrite = --o.m_writes == 0;
                if (!ours(o))
                    continue;
                if (lastWrite)
                    o.m_writing = 0;
                m_c.m_fetch->m_rowCache.remove(o.m_id);
                if (o.m_dirty || o.m_writing || (o.m_flags & ManagedObject::Inserted))
                    continue; // changed again since, or in a later write
                auto &bucket = m_c.m_changed[int(o.table())];
                if (const auto at = bucket.constFind(o.m_id.row); at != bucket.constEnd() && at.value() == held.object)
                    bucket.remove(o.m_id.row);
                o.m_flags &= quint8(~ManagedObject::Changed);
                m_lastSaved.insert(o.m_id, held.object);
            }
            // A row this write only updated, whose insertion was in an earlier write that failed, is not gone:
            // it is to be inserted again by the next save (the object holds every value this write had), or is
            // inserted by a write handed over since (a save tried again while this one was still on the writer
            // thread), whose hand-over took the object's mark of being inserted.
            const auto insertedLater = [&](const ManagedObject *o) {
                for (const Handed &later : m_behind)
                    for (const auto &held : later.objects)
                        if (held.object.get() == o && held.insert)
                            return true;
                return false;
            };
            std::erase_if(b.outcome.vanished, [&](const ObjectId &id) {
                const auto o = m_c.registered(id);
                return o && ours(*o) && ((o->m_flags & ManagedObject::Inserted) || insertedLater(o.get()));
            });
            for (const ObjectId &id : b.outcome.vanished)
                if (auto o = m_c.registered(id))
                    o->m_flags |= ManagedObject::Gone;
            // The rows written leave the changed objects, and the file holds them with the very values the
            // children's view shows: a view copied before still shows the same, until this context or the file
            // changes (both bump the version: a change here, mergeChanges, applyLoggedChanges). Copying it again
            // now would cost a catch-up's child a copy of a thousand rows per write. A row that vanished from the
            // file does show otherwise.
            if (!b.outcome.vanished.empty())
                m_c.bumpVersion();
        }
        if (!b.outcome.vanished.empty())
            kContextSaveLog.warn("context \"{}\": {} changed objects no longer existed in the store", m_c.m_name,
                                 b.outcome.vanished.size());
        announceSave(b.outcome, b.logged);
        tellWritten(handed, true, double(clock.nsecsElapsed()) / 1e6);
    }
}

void Context::SavePipeline::tellWritten(const Handed &handed, bool ok, double announceMs)
{
    // In a pass of their own: this may run inside another call of the context (one that waits for the writes
    // handed over).
    for (const auto &written : handed.written)
        runOnMainThread([weak = m_c.weak_from_this(), written, ok, announceMs] {
            if (weak.lock())
                written(ok, announceMs);
        });
}

// Order of the statements: rows of every other table, memberships, deletions, and the conversations last. A
// conversation may take over the identity of one deleted in the same save (the repair of duplicate contacts
// moves conversations to the kept contact), and the file's uniqueness rule would refuse that while the
// deleted one is still there; the messages have moved off it by then.
bool Context::SavePipeline::writeSet(SqliteConnection &c, const WriteSet &writes, QString *error, Outcome *outcome)
{
    for (int t = 0; t < kTableCount; ++t)
        if (Table(t) != Table::Conversation && !writeTableRows(c, writes, t, error, outcome))
            return false;
    if (!writeLinks(c, writes, error) || !writeDeletions(c, writes, error, outcome))
        return false;
    return writeTableRows(c, writes, int(Table::Conversation), error, outcome);
}

// A reference to a row deleted in the same save is stored as none.
Value Context::SavePipeline::storedValue(const Value &value, const ColumnDef &column) const
{
    if (column.type == ColumnType::Ref && std::holds_alternative<qint64>(value)
        && m_c.m_deleted[int(column.target)].contains(std::get<qint64>(value)))
        return Value{};
    return value;
}

bool Context::SavePipeline::writeTableRows(SqliteConnection &c, const WriteSet &writes, int t, QString *e,
                                           Outcome *outcome)
{
    const TableDef &td = schema::table(Table(t));
    const std::vector<RowWrite> &rows = writes.rows[t];
    std::unique_ptr<Statement> insert;
    std::unique_ptr<Statement> st;
    quint64 stMask = 0;
    for (const RowWrite &r : rows) {
        if (r.insert) {
            if (!insert) {
                QString cols = QStringLiteral("\"id\", \"entity\"");
                QString marks = QStringLiteral("?, ?");
                for (const ColumnDef &cd : td.columns) {
                    cols += QStringLiteral(", ") + schema::quoted(cd.name);
                    marks += QStringLiteral(", ?");
                }
                insert = std::make_unique<Statement>(
                    c, QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(schema::quoted(td.name), cols, marks));
            }
            insert->reset();
            insert->bind(1, r.id.row);
            insert->bind(2, qint64(r.entity));
            for (size_t i = 0; i < td.columns.size(); ++i)
                insert->bind(int(i) + 3, r.values[i]);
            if (!insert->run()) {
                *e = insert->error();
                return false;
            }
            outcome->inserted.push_back(r.id);
            continue;
        }
        insert.reset(); // at most one statement of the cache in use at a time
        outcome->updated.push_back(r.id);
        if (r.mask == 0)
            continue;
        if (!st || stMask != r.mask) {
            QStringList sets;
            for (size_t i = 0; i < td.columns.size(); ++i)
                if (r.mask & (quint64(1) << i))
                    sets << schema::quoted(td.columns[i].name) + QStringLiteral(" = ?");
            st.reset();
            st = std::make_unique<Statement>(c,
                                             QStringLiteral("UPDATE %1 SET %2 WHERE \"id\" = ?")
                                                 .arg(schema::quoted(td.name), sets.join(QStringLiteral(", "))));
            stMask = r.mask;
        }
        st->reset();
        int n = 0;
        for (size_t i = 0; i < td.columns.size(); ++i)
            if (r.mask & (quint64(1) << i))
                st->bind(++n, r.values[i]);
        st->bind(n + 1, r.id.row);
        if (!st->run()) {
            *e = st->error();
            return false;
        }
        if (c.changes() == 0)
            outcome->vanished.push_back(r.id);
    }
    return true;
}

bool Context::SavePipeline::writeLinks(SqliteConnection &c, const WriteSet &writes, QString *e)
{
    for (int l = 0; l < kLinkCount; ++l) {
        const QString name = schema::quoted(schema::link(Link(l)).name);
        for (auto it = writes.links[l].cbegin(); it != writes.links[l].cend(); ++it) {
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

bool Context::SavePipeline::writeDeletions(SqliteConnection &c, const WriteSet &writes, QString *e, Outcome *outcome)
{
    for (int t = 0; t < kTableCount; ++t) {
        const QString sql =
            QStringLiteral("DELETE FROM %1 WHERE \"id\" = ?").arg(schema::quoted(schema::table(Table(t)).name));
        for (qint64 row : writes.deleted[t]) {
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
    if (wasCurrent && generation == m_c.m_fetch->m_rowCacheGeneration + 1)
        m_c.m_fetch->m_rowCacheGeneration = generation;
    else
        m_c.rowCacheValid();
    ShareLock lock(m_c);
    // The objects just saved stay alive until the next save: the next batch of work usually follows
    // references to them (a conversation's last message) and finds them without a query.
    releaseLastSaved();
    for (auto &bucket : m_c.m_changed) {
        for (const auto &o : std::as_const(bucket)) {
            o->m_dirty = 0;
            o->m_flags &= quint8(~(ManagedObject::Inserted | ManagedObject::Changed));
            m_c.m_fetch->m_rowCache.remove(o->m_id);
            m_lastSaved.insert(o->m_id, o);
        }
        bucket.clear();
    }
    for (const ObjectId &id : outcome.vanished)
        m_c.m_fetch->m_rowCache.remove(id);
    for (int t = 0; t < kTableCount; ++t)
        for (qint64 row : std::as_const(m_c.m_deleted[t]))
            m_c.m_fetch->m_rowCache.remove(ObjectId(Table(t), row));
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

void Context::SavePipeline::releaseLastSaved()
{
    // Those of the save before go on being found only while someone still holds them. The others end on a
    // pool thread: a catch-up's save lets go of a thousand messages and more, too many to free on the main
    // thread between two of its passes. Until they end there, the context may still find them by their ids,
    // with the values they were saved with.
    std::vector<std::shared_ptr<ManagedObject>> unheld;
    unheld.reserve(size_t(m_lastSaved.size()));
    for (auto it = m_lastSaved.begin(); it != m_lastSaved.end(); ++it) {
        if (it.value().use_count() > 1)
            m_c.m_registered.insert(it.key(), it.value());
        else
            unheld.push_back(std::move(it.value()));
    }
    m_lastSaved.clear();
    if (unheld.size() >= kReleasedOnPool)
        runOnThreadPool([unheld = std::move(unheld)] {});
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
