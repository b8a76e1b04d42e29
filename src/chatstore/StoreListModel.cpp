#include "chatstore/StoreListModel.h"

#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <QHash>
#include <QScopeGuard>
#include <QSet>
#include <QTimer>

#include <algorithm>

namespace tarnel::chatstore {
namespace {

const Logger kStoreListModelLog("ChatStore");

// The positions (into `sequence`) of one longest strictly increasing subsequence.
std::vector<size_t> longestIncreasingRun(const std::vector<int> &sequence)
{
    std::vector<size_t> tails;                         // position of the smallest tail of each run length
    std::vector<size_t> previous(sequence.size(), -1); // predecessor of each position in its run
    for (size_t i = 0; i < sequence.size(); ++i) {
        auto at = std::lower_bound(tails.begin(), tails.end(), sequence[i],
                                   [&](size_t position, int value) { return sequence[position] < value; });
        if (at != tails.begin())
            previous[i] = *(at - 1);
        if (at == tails.end())
            tails.push_back(i);
        else
            *at = i;
    }
    std::vector<size_t> run;
    for (size_t i = tails.empty() ? size_t(-1) : tails.back(); i != size_t(-1); i = previous[i])
        run.push_back(i);
    std::reverse(run.begin(), run.end());
    return run;
}

} // namespace

StoreListModel::StoreListModel(std::shared_ptr<Context> context, QObject *parent)
    : QAbstractListModel(parent), m_context(std::move(context))
{
    if (!m_context || m_context->kind() != Context::Kind::Main) {
        kStoreListModelLog.error("a list model needs a main context");
        m_context.reset();
        return;
    }
    NotificationCenter::defaultCenter().addObserver(
        QLatin1String(kObjectsDidChangeNotification), this,
        [this](const Notification &n) { contextChanged(ContextChangesInfo::fromUserInfo(n.userInfo)); },
        m_context->notificationObject());
}

StoreListModel::~StoreListModel() = default;

void StoreListModel::setPageSize(int rows) { m_pageSize = std::max(1, rows); }

ObjectId StoreListModel::objectIdAt(int row) const
{
    return row >= 0 && size_t(row) < m_rows.size() ? m_rows[size_t(row)].id : ObjectId();
}

std::shared_ptr<ManagedObject> StoreListModel::objectAt(int row) const
{
    const ObjectId id = objectIdAt(row);
    return id && m_context ? m_context->existingObject(id) : nullptr;
}

int StoreListModel::rowOf(ObjectId id) const
{
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].id == id)
            return int(i);
    return -1;
}

int StoreListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

QVariant StoreListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const qsizetype column = m_roles.indexOf(role);
    if (column < 0)
        return {};
    return m_rows[size_t(index.row())].values.value(column);
}

bool StoreListModel::canFetchMore(const QModelIndex &parent) const
{
    return !parent.isValid() && m_active && m_hasMore;
}

void StoreListModel::fetchMore(const QModelIndex &parent)
{
    if (!canFetchMore(parent))
        return;
    const int wanted = int(m_rows.size()) + m_pageSize;
    // With no change heard and none unsaved, the loaded rows are the list's first ones: only the page after
    // them is read, so a page costs the same however many rows are loaded. A page that repeats a loaded row
    // (a change not heard yet) takes the whole window's fetch below.
    if (!m_rows.empty() && !m_refreshQueued && m_pendingReread.isEmpty() && !m_pendingRereadAll
        && !m_context->hasChanges()) {
        if (auto page = fetchIds(m_pageSize + 1, int(m_rows.size()))) {
            const QSet<ObjectId> fresh(page->begin(), page->end());
            const bool repeats = int(fresh.size()) != int(page->size())
                || std::any_of(m_rows.begin(), m_rows.end(),
                               [&](const LoadedRow &row) { return fresh.contains(row.id); });
            if (!repeats) {
                m_hasMore = int(page->size()) > m_pageSize;
                page->resize(std::min(page->size(), size_t(m_pageSize)));
                std::vector<ObjectId> ids;
                ids.reserve(m_rows.size() + page->size());
                for (const LoadedRow &row : m_rows)
                    ids.push_back(row.id);
                ids.insert(ids.end(), page->begin(), page->end());
                applyWindow(ids, {}, false);
                return;
            }
        }
    }
    auto ids = fetchIds(wanted + 1);
    if (!ids)
        return;
    m_hasMore = int(ids->size()) > wanted;
    ids->resize(std::min(ids->size(), size_t(wanted)));
    applyWindow(*ids, {}, false);
}

void StoreListModel::requery()
{
    if (!m_context)
        return;
    m_active = true;
    m_roles = rowRoles();
    m_ownTable = schema::entity(listRequest().entity).table;
    m_followsOwn = listFollowsOwnValues();
    m_sortKeys = m_followsOwn ? listRequest().sortKeys : std::vector<SortKey>();
    // The new list reads every row it keeps: changes heard before are in it.
    dropPendingChanges();
    auto ids = fetchIds(m_pageSize + 1);
    if (!ids)
        return;
    size_t count = std::min(ids->size(), size_t(m_pageSize));
    reachKeptRow(*ids, count, size_t(m_pageSize) + 1);
    m_hasMore = ids->size() > count;
    ids->resize(count);
    // A new list: every kept row is read again.
    applyWindow(*ids, {}, true);
}

void StoreListModel::clear()
{
    m_active = false;
    m_hasMore = false;
    dropPendingChanges();
    if (m_rows.empty())
        return;
    beginRemoveRows({}, 0, int(m_rows.size()) - 1);
    m_rows.clear();
    endRemoveRows();
}

void StoreListModel::contextChanged(const ContextChangesInfo &changes)
{
    if (!m_active)
        return;
    bool relevant = false;
    for (const auto *ids : {&changes.inserted, &changes.updated, &changes.deleted})
        for (const ObjectId &id : *ids) {
            relevant = true;
            if (m_rowsShowOthers)
                m_pendingShown.insert(id);
            if (id.table == m_ownTable)
                m_pendingReread.insert(id);
            else if (!m_pendingRereadAll && !rowsShowing(id, &m_pendingReread))
                m_pendingRereadAll = true;
        }
    if (!relevant)
        return;
    m_pendingChanged += changes.inserted.size() + changes.updated.size() + changes.deleted.size();
    // During a catch-up every batch arrives as a push and a save, a few batches per turn: one fetch and one
    // re-read of the loaded rows for all of them keeps the list's share of a turn to one reload.
    if (m_refreshQueued)
        return;
    m_refreshQueued = true;
    // A zero timer, not a posted event: the change comes with a save, whose announcement is itself a posted
    // event, and a posted fetch would run in the same pass of the event loop, the two making one long turn.
    QTimer::singleShot(0, this, &StoreListModel::applyPendingChanges);
}

void StoreListModel::dropPendingChanges()
{
    m_pendingReread.clear();
    m_pendingShown.clear();
    m_pendingRereadAll = false;
    m_pendingChanged = 0;
}

void StoreListModel::applyPendingChanges()
{
    m_refreshQueued = false;
    QSet<ObjectId> reread = std::exchange(m_pendingReread, {});
    const bool rereadAll = std::exchange(m_pendingRereadAll, false);
    const size_t changed = std::exchange(m_pendingChanged, 0);
    const QSet<ObjectId> shown = std::exchange(m_pendingShown, {});
    if (!m_active)
        return;
    // The rows that show a changed object beside their own are read again with the changed ones. Not placed
    // anew: their own values did not change.
    QSet<ObjectId> showing;
    if (!shown.isEmpty() && !rereadAll)
        for (const LoadedRow &row : m_rows)
            for (const ObjectId &id : row.shows)
                if (shown.contains(id)) {
                    showing.insert(row.id);
                    break;
                }
    if (reread.isEmpty() && !rereadAll) {
        // Nothing of the list's own changed: the rows stay where they are, those showing a change are read.
        if (!showing.isEmpty()) {
            std::vector<ObjectId> ids;
            ids.reserve(m_rows.size());
            for (const LoadedRow &row : m_rows)
                ids.push_back(row.id);
            applyWindow(ids, showing, false);
        }
        return;
    }

    if (m_followsOwn) {
        QSet<ObjectId> own;
        for (const ObjectId &id : std::as_const(reread))
            if (id.table == m_ownTable)
                own.insert(id);
        if (auto target = placeInMemory(own)) {
            reread.unite(showing);
            applyWindow(*target, reread, rereadAll);
            return;
        }
    }
    reread.unite(showing);

    // Each changed object can move at most one row into the window, so this many rows hold every row the
    // window keeps and every one that joins it. A window that keeps its size is the list's first rows, plus
    // the kept row, which may have moved down by one row for each changed object.
    const size_t oldCount = m_rows.size();
    const bool keptLoaded = m_kept && rowOf(m_kept) >= 0;
    const bool fixedSize = m_keepsSize && m_hasMore;
    const size_t limit = fixedSize && !keptLoaded ? oldCount + 1 : oldCount + changed + 1;
    auto ids = fetchIds(int(limit));
    if (!ids)
        return;
    size_t count = ids->size();
    if (fixedSize) {
        count = std::min(oldCount, ids->size());
        reachKeptRow(*ids, count, limit);
    } else if (m_hasMore) {
        // Only part of the list is loaded: the window ends at the last row it had that is still there (new
        // rows sorted in before it join), and is filled up to its former size with the rows that follow.
        QSet<ObjectId> loaded;
        for (const LoadedRow &row : m_rows)
            loaded.insert(row.id);
        size_t end = 0;
        for (size_t i = 0; i < ids->size(); ++i)
            if (loaded.contains((*ids)[i]))
                end = i + 1;
        count = std::max(end, std::min(oldCount, ids->size()));
    }
    m_hasMore = ids->size() > count;
    ids->resize(count);
    applyWindow(*ids, reread, rereadAll);
}

std::optional<std::vector<ObjectId>> StoreListModel::placeInMemory(const QSet<ObjectId> &changed) const
{
    const FetchRequest request = listRequest();
    if (request.sortKeys.empty() || (!request.predicateSql.isEmpty() && !request.predicate))
        return std::nullopt;
    const EntityMask mask =
        request.includesSubentities ? schema::withSubentities(request.entity) : entityBit(request.entity);
    struct Placed {
        ObjectId id;
        std::vector<Value> keys;
    };
    const bool lastAscending = request.sortKeys.back().ascending;
    auto before = [&](const std::vector<Value> &aKeys, ObjectId a, const std::vector<Value> &bKeys, ObjectId b) {
        for (size_t i = 0; i < request.sortKeys.size(); ++i) {
            const int c = compareValues(aKeys[i], bKeys[i]);
            if (c != 0)
                return request.sortKeys[i].ascending ? c < 0 : c > 0;
        }
        return lastAscending ? a.row < b.row : a.row > b.row;
    };

    // With part of the list loaded, every row not loaded sorts after the last loaded one as it was read:
    // a changed object joins only when it does not sort after that row (the rows after it are unknown here).
    const LoadedRow *boundary = m_hasMore && !m_rows.empty() ? &m_rows.back() : nullptr;
    if (m_hasMore && !boundary)
        return std::nullopt;
    if (boundary && boundary->keys.size() != request.sortKeys.size())
        return std::nullopt;

    // The changed objects that are in the window now, in the list's order.
    std::vector<Placed> placed;
    for (const ObjectId &id : changed) {
        const auto object = m_context->existingObject(id);
        if (!object || !(mask & entityBit(object->entity())) || (request.predicate && !request.predicate(*object)))
            continue;
        Placed p{id, {}};
        p.keys.reserve(request.sortKeys.size());
        for (const SortKey &key : request.sortKeys)
            p.keys.push_back(key.key(*object));
        if (boundary && before(boundary->keys, boundary->id, p.keys, p.id))
            continue;
        placed.push_back(std::move(p));
    }
    std::sort(placed.begin(), placed.end(),
              [&](const Placed &a, const Placed &b) { return before(a.keys, a.id, b.keys, b.id); });

    // The loaded rows that did not change keep their order; the changed ones go in between them. This walks
    // every loaded row: a change is usually one or two objects, looked for by comparing ids rather than by a
    // hash look-up per row.
    const std::vector<ObjectId> few =
        changed.size() <= 4 ? std::vector<ObjectId>(changed.begin(), changed.end()) : std::vector<ObjectId>();
    const auto isChanged = [&](ObjectId id) {
        return changed.size() <= 4 ? std::find(few.begin(), few.end(), id) != few.end() : changed.contains(id);
    };
    std::vector<ObjectId> target;
    target.reserve(m_rows.size() + placed.size());
    size_t next = 0;
    for (const LoadedRow &row : m_rows) {
        if (isChanged(row.id))
            continue;
        if (row.keys.size() != request.sortKeys.size())
            return std::nullopt;
        while (next < placed.size() && before(placed[next].keys, placed[next].id, row.keys, row.id))
            target.push_back(placed[next++].id);
        target.push_back(row.id);
    }
    while (next < placed.size())
        target.push_back(placed[next++].id);

    // A partly loaded window never shrinks here: the fetch fills it up with the rows that follow.
    const size_t oldCount = m_rows.size();
    if (m_hasMore && target.size() < oldCount)
        return std::nullopt;
    if (m_keepsSize && m_hasMore && target.size() > oldCount) {
        // Keeps its size: the rows pushed past its end go (they come back with fetchMore), but the kept row
        // stays however far down it moved.
        size_t count = oldCount;
        if (m_kept && rowOf(m_kept) >= 0) {
            const auto at = std::find(target.begin(), target.end(), m_kept);
            if (at != target.end())
                count = std::max(count, size_t(at - target.begin()) + 1);
        }
        target.resize(count);
    }
    return target;
}

void StoreListModel::reachKeptRow(std::vector<ObjectId> &ids, size_t &count, size_t limit) const
{
    if (!m_keepsSize || !m_kept || rowOf(m_kept) < 0)
        return;
    auto at = std::find(ids.begin(), ids.end(), m_kept);
    if (ids.size() >= limit && (at == ids.end() || size_t(at - ids.begin()) + 1 >= limit)) {
        // Changes not heard yet may have taken it further down than the fetch reached (or the rows after it
        // are unknown): the whole list finds it.
        auto all = fetchIds(0);
        if (!all)
            return;
        ids = std::move(*all);
        at = std::find(ids.begin(), ids.end(), m_kept);
    }
    if (at != ids.end())
        count = std::max(count, size_t(at - ids.begin()) + 1);
}

std::optional<std::vector<ObjectId>> StoreListModel::fetchIds(int limit, int offset) const
{
    ++m_fetches;
    FetchRequest request = listRequest();
    request.limit(limit, offset);
    request.prefetchReferences.clear();
    QString error;
    // The objects made by the fetch stay alive until the rows are read (applyWindow): let go, each row read would
    // load its object from the file again, a long message's text twice in all.
    m_fetched = m_context->fetch(request, &error);
    if (!error.isEmpty()) {
        m_fetched.clear();
        kStoreListModelLog.warn("list of {} not refreshed: {}", schema::entityName(request.entity), error);
        return std::nullopt;
    }
    std::vector<ObjectId> ids;
    ids.reserve(m_fetched.size());
    for (const auto &object : m_fetched)
        ids.push_back(object->objectID());
    return ids;
}

void StoreListModel::readRow(LoadedRow &row) const
{
    ++m_rowsRead;
    auto object = m_context->existingObject(row.id);
    row.values.clear();
    row.values.reserve(m_roles.size());
    for (int role : m_roles)
        row.values.append(object ? objectData(*object, role) : QVariant());
    row.keys.clear();
    row.shows.clear();
    if (!object)
        return;
    if (m_followsOwn) {
        row.keys.reserve(m_sortKeys.size());
        for (const SortKey &key : m_sortKeys)
            row.keys.push_back(key.key(*object));
    }
    objectsShownBy(*object, row.values, &row.shows);
    if (!row.shows.empty())
        m_rowsShowOthers = true;
}

void StoreListModel::applyWindow(const std::vector<ObjectId> &target, const QSet<ObjectId> &reread, bool rereadAll)
{
    const auto release = qScopeGuard([this] { m_fetched.clear(); });
    // The rows before the first difference and after the last one stay as they are: only the part between is
    // compared, so a change near either end costs little however many rows are loaded.
    size_t head = 0;
    while (head < m_rows.size() && head < target.size() && m_rows[head].id == target[head])
        ++head;
    size_t tail = 0;
    while (tail < m_rows.size() - head && tail < target.size() - head
           && m_rows[m_rows.size() - 1 - tail].id == target[target.size() - 1 - tail])
        ++tail;
    const size_t targetEnd = target.size() - tail;

    QHash<ObjectId, int> targetRow;
    for (size_t i = head; i < targetEnd; ++i)
        targetRow.insert(target[i], int(i));

    // Removals, bottom up, a run of neighbouring rows at a time.
    for (int i = int(m_rows.size() - tail) - 1; i >= int(head);) {
        if (targetRow.contains(m_rows[size_t(i)].id)) {
            --i;
            continue;
        }
        int first = i;
        while (first > int(head) && !targetRow.contains(m_rows[size_t(first - 1)].id))
            --first;
        beginRemoveRows({}, first, i);
        m_rows.erase(m_rows.begin() + first, m_rows.begin() + i + 1);
        endRemoveRows();
        i = first - 1;
    }

    // Moves: the longest run of kept rows already in the new order stays put; every other kept row moves, in
    // the new order, to just after the row that precedes it there. So one row that changed places is one move.
    const size_t rowsEnd = m_rows.size() - tail;
    std::vector<int> order;
    order.reserve(rowsEnd - head);
    for (size_t i = head; i < rowsEnd; ++i)
        order.push_back(targetRow.value(m_rows[i].id));
    if (!std::is_sorted(order.begin(), order.end())) {
        QSet<ObjectId> staying;
        QSet<ObjectId> loaded;
        for (size_t i = head; i < rowsEnd; ++i)
            loaded.insert(m_rows[i].id);
        for (size_t position : longestIncreasingRun(order))
            staying.insert(m_rows[head + position].id);
        std::vector<ObjectId> kept; // the kept rows in the new order
        for (size_t i = head; i < targetEnd; ++i)
            if (loaded.contains(target[i]))
                kept.push_back(target[i]);
        for (size_t k = 0; k < kept.size(); ++k) {
            if (staying.contains(kept[k]))
                continue;
            const int from = rowOf(kept[k]);
            const int after = k == 0 ? int(head) - 1 : rowOf(kept[k - 1]);
            if (from == after + 1)
                continue;
            // Qt counts the destination before the move; the row lands one higher when it came from above.
            const int to = from > after ? after + 1 : after;
            beginMoveRows({}, from, from, {}, after + 1);
            LoadedRow row = std::move(m_rows[size_t(from)]);
            m_rows.erase(m_rows.begin() + from);
            m_rows.insert(m_rows.begin() + to, std::move(row));
            endMoveRows();
        }
    }

    // Re-reads of the rows that stayed, before the new rows arrive (the rows are the kept ones only now).
    auto rereadRow = [&](size_t i) {
        LoadedRow &row = m_rows[i];
        LoadedRow fresh{row.id, {}, {}, {}};
        readRow(fresh);
        QList<int> changedRoles;
        for (qsizetype r = 0; r < m_roles.size(); ++r)
            if (fresh.values.value(r) != row.values.value(r))
                changedRoles.append(m_roles[r]);
        row = std::move(fresh);
        if (!changedRoles.isEmpty()) {
            const QModelIndex at = index(int(i));
            emit dataChanged(at, at, changedRoles);
        }
    };
    if (rereadAll || reread.size() > 8) {
        for (size_t i = 0; i < m_rows.size(); ++i)
            if (rereadAll || reread.contains(m_rows[i].id))
                rereadRow(i);
    } else if (!reread.isEmpty()) {
        // A few changed rows: each found where it is, in row order as above.
        std::vector<int> rows;
        for (const ObjectId &id : reread)
            if (const int row = rowOf(id); row >= 0)
                rows.push_back(row);
        std::sort(rows.begin(), rows.end());
        for (int row : rows)
            rereadRow(size_t(row));
    }

    // Inserts: the kept rows are now in the new order, so each run of new ids goes in where it stands.
    size_t i = head;
    while (i < targetEnd) {
        if (i < m_rows.size() && m_rows[i].id == target[i]) {
            ++i;
            continue;
        }
        // target[i] is new; so are the ids after it up to the next kept row (the one now at row i).
        const ObjectId next = i < m_rows.size() ? m_rows[i].id : ObjectId();
        size_t end = i;
        while (end < target.size() && target[end] != next)
            ++end;
        beginInsertRows({}, int(i), int(end) - 1);
        std::vector<LoadedRow> arriving;
        arriving.reserve(end - i);
        for (size_t t = i; t < end; ++t) {
            arriving.push_back({target[t], {}, {}, {}});
            readRow(arriving.back());
        }
        m_rows.insert(m_rows.begin() + i, std::make_move_iterator(arriving.begin()),
                      std::make_move_iterator(arriving.end()));
        endInsertRows();
        i = end;
    }
}

} // namespace tarnel::chatstore
