// Merging: what a child sees of its parent and pushes into it, how a main context takes in what its children
// pushed (with the merge of duplicate conversations), and how changes others wrote to the file reach the
// objects a context holds.

#include "chatstore/Context.h"

#include "chatstore/ContextFetch.h"
#include "chatstore/ContextParts.h"
#include "chatstore/ContextSave.h"
#include "chatstore/MergePolicy.h"
#include "chatstore/SqliteStore.h"
#include "foundation/NotificationCenter.h"

namespace tarnel::chatstore {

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
    m_snapshotCopies.fetch_add(1, std::memory_order_relaxed);
    return m_snapshot;
}

std::shared_ptr<const Context::PendingSnapshot> Context::buildSnapshotLocked() const
{
    auto s = std::make_shared<PendingSnapshot>();
    for (int t = 0; t < kTableCount; ++t) {
        // Sized once: a catch-up's child copies a push of about 1,500 rows at a time.
        s->rows[t].reserve(m_changed[t].size() + m_incoming.rows[t].size());
        for (auto it = m_changed[t].cbegin(); it != m_changed[t].cend(); ++it)
            s->rows[t].insert(it.key(),
                              SnapshotRow{it.value()->m_entity, it.value()->m_row,
                                          bool(it.value()->m_flags & ManagedObject::Inserted),
                                          it.value()->m_partial});
        s->deleted[t] = m_deleted[t];
        // Pushed by a child and not yet taken in: newer than the above.
        for (auto it = m_incoming.rows[t].cbegin(); it != m_incoming.rows[t].cend(); ++it) {
            if (s->deleted[t].contains(it.key()))
                continue;
            auto cur = s->rows[t].find(it.key());
            if (cur == s->rows[t].end()) {
                s->rows[t].insert(it.key(), SnapshotRow{it->entity, it->row, it->inserted, it->partial});
                continue;
            }
            for (size_t c = 0; c < it->row.size(); ++c)
                if (it->mask & (quint64(1) << c))
                    cur->row[c] = it->row[c];
            cur->partial &= ~it->mask;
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
                ManagedObject &o = *it.value();
                const bool inserted = o.m_flags & ManagedObject::Inserted;
                const quint64 mask = inserted ? contextparts::allColumns(Table(t)) : o.m_dirty;
                // Held by nobody but the changed objects, which let go of it once pushed (the object ends with
                // the push): its values move into the parent instead of being copied (a catch-up pushes a
                // hundred thousand rows).
                const bool ends = it.value().use_count() == 1;
                auto cur = rows.find(it.key());
                if (cur == rows.end()) {
                    rows.insert(it.key(), IncomingRow{o.m_entity, ends ? std::move(o.m_row) : o.m_row, mask, inserted,
                                                      o.m_partial & ~mask});
                } else {
                    for (size_t c = 0; c < o.m_row.size(); ++c)
                        if (mask & (quint64(1) << c))
                            cur->row[c] = ends ? std::move(o.m_row[c]) : o.m_row[c];
                    cur->mask |= mask;
                    cur->partial &= ~mask;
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
    const std::shared_ptr<const MergePolicy> policy = m_store->mergePolicy();
    if (!policy) {
        m_mergeCandidates.clear();
        m_newcomers.clear();
        m_forwarded.clear();
        return;
    }
    m_merging = true;
    while (!m_mergeCandidates.empty() || !m_forwarded.empty()) {
        for (const Forwarded &f : std::exchange(m_forwarded, {})) {
            auto kept = resolve(f.kept);
            if (!kept)
                continue;
            for (size_t c = 0; c < f.row.size(); ++c)
                if (f.mask & (quint64(1) << c))
                    policy->forwardChange(*this, *kept, int(c), f.row[c]);
        }
        const std::vector<ObjectId> candidates = std::exchange(m_mergeCandidates, {});
        const QSet<ObjectId> newcomers = std::exchange(m_newcomers, {});
        policy->mergeDuplicates(*this, candidates, newcomers);
    }
    m_merging = false;
}

void Context::drainIncomingLocked(NotifyIds *n)
{
    Incoming in = std::move(m_incoming);
    m_incoming = Incoming{};
    m_hasIncoming.store(false, std::memory_order_release);
    // Children see the pushed rows over this context's changed ones (buildSnapshotLocked); once they are
    // taken in here, most of them show the same: a row pushed new becomes a changed object with the very same
    // values, and the pushed columns of a row this context holds changed are laid over it as the view did. Only
    // what shows otherwise makes the children copy the view again (a catch-up takes in a push of about a
    // thousand rows per hand-over, and every copy is of all of them).
    bool viewChanged = false;
    // A child may still work with a conversation that was merged away here: what it pushed for that one
    // belongs to the one that stayed.
    auto follow = [this, &viewChanged](Table table, qint64 row) {
        const ObjectId kept = m_store->mergedInto(ObjectId(table, row));
        if (!kept.isNull())
            viewChanged = true;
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
    const std::shared_ptr<const MergePolicy> policy = m_store->mergePolicy();
    // A column of another row as this context will see it once the push is taken in.
    const MergePolicy::ValueOf valueOf = [this, &in](Table table, qint64 row, int column) -> std::optional<Value> {
        const quint64 bit = quint64(1) << column;
        if (in.deleted[int(table)].contains(row))
            return std::nullopt;
        if (const auto pushed = in.rows[int(table)].constFind(row);
            pushed != in.rows[int(table)].cend() && (pushed->mask & bit) && size_t(column) < pushed->row.size())
            return pushed->row[size_t(column)];
        if (const auto obj = registered(ObjectId(table, row))) {
            if (obj->m_flags & (ManagedObject::Deleted | ManagedObject::Gone) || (obj->m_partial & bit))
                return std::nullopt;
            return obj->m_row[size_t(column)];
        }
        Entity entity;
        Row stored;
        if (!readRow(ObjectId(table, row), &entity, &stored) || size_t(column) >= stored.size())
            return std::nullopt;
        return stored[size_t(column)];
    };
    for (int t = 0; t < kTableCount; ++t) {
        for (qint64 row : std::as_const(in.deleted[t])) {
            viewChanged = true;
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
                viewChanged = true;
                continue;
            }
            if (policy && Table(t) == policy->table() && (it->inserted || policy->changesIdentity(it->mask))) {
                m_mergeCandidates.push_back(id);
                m_newcomers.insert(id);
            }
            if (m_deleted[t].contains(it.key()))
                continue;
            auto obj = registered(id);
            if (obj && (obj->m_flags & (ManagedObject::Deleted | ManagedObject::Gone))) {
                viewChanged = true;
                continue;
            }
            if (!obj) {
                if (it->inserted) {
                    obj = materializeInserted(id, it->entity, std::move(it->row), it->partial);
                    m_changed[t].insert(it.key(), obj);
                    n->inserted.insert(id);
                    continue;
                }
                Entity e;
                Row stored;
                if (!readRow(id, &e, &stored)) {
                    viewChanged = true;
                    continue; // the row went away meanwhile
                }
                obj = materialize(id, e, std::move(stored));
            }
            // Not among the changed objects, the view showed the pushed row whole: the same only when the
            // columns not pushed hold here what the child had.
            if (!viewChanged && !m_changed[t].contains(it.key())) {
                if (obj->m_entity != it->entity || (obj->m_partial & ~it->mask) != it->partial)
                    viewChanged = true;
                for (size_t c = 0; c < it->row.size() && !viewChanged; ++c)
                    if (!(it->mask & (quint64(1) << c)) && !valuesEqual(obj->m_row[c], it->row[c]))
                        viewChanged = true;
            }
            if (policy && Table(t) == policy->table() && !(obj->m_flags & ManagedObject::Inserted))
                for (size_t c = 0; c < it->row.size(); ++c) {
                    const quint64 bit = quint64(1) << c;
                    if ((it->mask & bit) && !(obj->m_partial & bit)
                        && policy->keepsOwnValue(int(c), obj->m_row[c], it->row[c], valueOf)) {
                        it->mask &= ~bit;
                        viewChanged = true; // the child saw its own value
                    }
                }
            for (size_t c = 0; c < it->row.size(); ++c)
                if (it->mask & (quint64(1) << c))
                    obj->m_row[c] = it->row[c];
            obj->m_partial &= ~it->mask;
            markChanged(obj.get(),
                        obj->m_flags & ManagedObject::Inserted ? contextparts::allColumns(Table(t)) : it->mask);
            obj->columnsDidChange(it->mask);
            if (obj->m_flags & ManagedObject::Inserted)
                n->inserted.insert(id);
            else
                n->updated.insert(id);
        }
    }
    for (int l = 0; l < kLinkCount; ++l)
        for (auto it = in.links[l].cbegin(); it != in.links[l].cend(); ++it) {
            viewChanged = true;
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
    if (viewChanged)
        bumpVersion();
}

// ---- changes written by others ------------------------------------------------------------------------

void Context::applyLoggedChanges(const StoreChanges &logged)
{
    // Nothing logged changes nothing here, and the children's view stays as it is (every save's announcement
    // comes this way).
    if (logged.deleted.empty() && logged.updated.empty())
        return;
    for (const ObjectId &id : logged.deleted)
        m_fetch->m_rowCache.remove(id);
    for (const ObjectId &id : logged.updated)
        m_fetch->m_rowCache.remove(id);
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
        // What is held only in part is read again in part: a long text's start shows whether it changed.
        quint64 partial = 0;
        if (!readRow(id, &e, &row, o->m_partial, &partial))
            continue;
        quint64 changed = 0;
        for (size_t c = 0; c < row.size(); ++c) {
            const quint64 bit = quint64(1) << c;
            if (!((o->m_dirty | o->m_writing) & bit)
                && (!valuesEqual(o->m_row[c], row[c]) || ((o->m_partial ^ partial) & bit))) {
                o->m_row[c] = std::move(row[c]);
                changed |= bit;
            }
        }
        o->m_partial = (o->m_partial & ~changed) | (partial & changed);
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

} // namespace tarnel::chatstore
