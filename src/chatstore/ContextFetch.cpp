// Fetching: the stored rows a request finds, together with the unsaved ones this context and its parent
// hold, sorted and cut to the request's window; counts and ids the same way.

#include "chatstore/ContextFetch.h"

#include "chatstore/SqliteStore.h"
#include "foundation/Log.h"

#include <algorithm>
#include <optional>

namespace tarnel::chatstore {

namespace {

const Logger kContextFetchLog("ChatStore");

// Builds the WHERE part from the entity filter (widened to subentities when the request asks) and
// the request's SQL predicate. The rest of the query must use the alias t, since the predicate SQL
// is written against it.
QString whereClause(const FetchRequest &r)
{
    return schema::whereClause(schema::entityFilter(r.entity, r.includesSubentities), r.predicateSql);
}

// The SQL of a fetch over the file. With changed rows (changed > 0) the window is applied in memory later;
// the SQL then only bounds how many stored rows can reach it.
QString collectSql(const FetchRequest &request, Table t, int changed, quint64 bounded)
{
    const TableDef &td = schema::table(t);
    QString sql = QStringLiteral("SELECT ")
        + (bounded ? contextparts::selectListBounded(t, bounded) : schema::selectList(t)) + QStringLiteral(" FROM ")
        + schema::quoted(td.name)
        + QStringLiteral(" t") + whereClause(request);
    // ORDER BY is added only when there are sort keys. The row id is added as a final tiebreaker
    // in the last key's direction, which is the same rule sortAndCut uses, so stored rows arrive
    // in the order the in-memory merge expects.
    if (!request.sortKeys.empty()) {
        QStringList order;
        for (const SortKey &k : request.sortKeys)
            order << k.sql + QLatin1String(k.ascending ? " ASC" : " DESC");
        order << QStringLiteral("t.\"id\"") + QLatin1String(request.sortKeys.back().ascending ? " ASC" : " DESC");
        sql += QStringLiteral(" ORDER BY ") + order.join(QStringLiteral(", "));
    }
    // With no changed rows, the SQL window is the final answer. SQLite accepts OFFSET only after a
    // LIMIT, and LIMIT -1 means no limit, so an offset alone still works. With changed rows no
    // OFFSET is sent, because sortAndCut applies it after merging. For example, offset 10, limit
    // 20 and 3 changed rows give LIMIT 33.
    if (changed == 0) {
        if (request.fetchLimit > 0)
            sql += QStringLiteral(" LIMIT %1 OFFSET %2").arg(request.fetchLimit).arg(request.fetchOffset);
        else if (request.fetchOffset > 0)
            sql += QStringLiteral(" LIMIT -1 OFFSET %1").arg(request.fetchOffset);
    } else if (request.fetchLimit > 0) {
        // Each changed row can push at most one stored row out of the window.
        sql += QStringLiteral(" LIMIT %1").arg(qint64(request.fetchOffset) + request.fetchLimit + changed);
    }
    // Result columns are id, entity, then the table's columns in order; callers read column i at
    // index i + 2.
    return sql;
}

// Sorts the merged list by the request's sort keys (the row id last, in the direction of the last key) and
// cuts it to the request's window.
void sortAndCut(const FetchRequest &request, std::vector<std::shared_ptr<ManagedObject>> &objs)
{
    // Each object's key values are computed once into Keyed, rather than on every comparison.
    // Without sort keys the list keeps its gathered order: stored rows in SQL order, then unsaved
    // ones.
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
        // The comparator runs through the keys in turn and falls back to the row id only when all
        // keys compare equal.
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
    // A negative offset counts as zero. An offset past the end empties the list.
    const size_t offset = size_t(std::max(0, request.fetchOffset));
    if (offset > 0)
        objs.erase(objs.begin(), objs.begin() + qsizetype(std::min(offset, objs.size())));
    // A limit of zero or below means no limit.
    if (request.fetchLimit > 0 && objs.size() > size_t(request.fetchLimit))
        objs.resize(size_t(request.fetchLimit));
}

} // namespace

// Sets bit c for each requested column that exists, has an index below 64 and is a Text column;
// any other index is skipped silently. For example, columns {1, 3}, both Text, give mask 0b1010 =
// 10.
quint64 contextparts::textColumnsMask(Table t, const std::vector<int> &columns)
{
    const TableDef &td = schema::table(t);
    quint64 mask = 0;
    for (int c : columns)
        if (c >= 0 && c < int(td.columns.size()) && c < 64 && td.columns[size_t(c)].type == ColumnType::Text)
            mask |= quint64(1) << c;
    return mask;
}

// For each bit set in bounded, the column is selected as typeof() rather than as its value, so the
// main statement never loads the full text. Columns keep their positions, so column c is still at
// result index c + 2.
QString contextparts::selectListBounded(Table t, quint64 bounded)
{
    QString s = QStringLiteral("t.\"id\", t.\"entity\"");
    const TableDef &td = schema::table(t);
    for (size_t c = 0; c < td.columns.size(); ++c)
        s += (bounded & (quint64(1) << c)) ? QStringLiteral(", typeof(t.") + schema::quoted(td.columns[c].name) + QLatin1Char(')')
                                           : QStringLiteral(", t.") + schema::quoted(td.columns[c].name);
    return s;
}

// Fills row with every column of the table and returns a mask of the bounded columns whose text
// the reader shortened. The caller passes that mask to materialize as the cut set.
quint64 contextparts::readRowValues(SqliteConnection &connection, const Statement &st, Table t, qint64 rowid,
                                    quint64 bounded, TextStartReader *reader, Row *row)
{
    const TableDef &td = schema::table(t);
    row->resize(td.columns.size());
    quint64 cut = 0;
    for (size_t i = 0; i < td.columns.size(); ++i) {
        const quint64 bit = quint64(1) << i;
        // Unbounded columns hold their real value in the statement and are read directly.
        if (!(bounded & bit)) {
            (*row)[i] = st.valueAt(int(i) + 2, td.columns[i].type);
            continue;
        }
        // typeof() of the column: SQLite answers it from the row's header, without reading the value.
        const Value type = st.valueAt(int(i) + 2);
        const auto *name = std::get_if<QString>(&type);
        // A null or non-string typeof() answer leaves the column empty without any further read.
        if (!name || *name == QLatin1String("null")) {
            (*row)[i] = Value{};
            continue;
        }
        bool shortened = false;
        // A text column goes through the reader, which reads at most kBoundedTextBytes. If there
        // is no reader or the read fails, control falls through to the whole-value query below.
        if (*name == QLatin1String("text") && reader
            && reader->read(rowid, int(i), kBoundedTextBytes, &(*row)[i], &shortened)) {
            if (shortened)
                cut |= bit;
            continue;
        }
        // Stored as something else than text (a file edited by hand): read whole, as an unbounded fetch does.
        Statement whole(connection, QStringLiteral("SELECT t.%1 FROM %2 t WHERE t.\"id\" = ?")
                                        .arg(schema::quoted(td.columns[i].name), schema::quoted(td.name)));
        // This issues one extra statement for each such column of each row.
        whole.bind(1, rowid);
        (*row)[i] = whole.next() ? whole.valueAt(0, td.columns[i].type) : Value{};
    }
    return cut;
}

bool Context::FetchPipeline::collect(const FetchRequest &request, Objects *out, QString *error)
{
    // Busy marks the context as occupied for the whole collection.
    Busy busy(m_c);
    const Table t = schema::entity(request.entity).table;
    // The parent's unsaved rows count only when this context has a parent.
    auto snap = m_c.m_parent ? m_c.parentSnapshot() : nullptr;
    // k is the number of unsaved rows for this table in this context and its parent. It decides
    // whether the SQL window can be trusted as final.
    const int k = m_c.changedCount(t) + (snap ? snap->changedCount(t) : 0);
    // The SQL predicate filters only stored rows. Unsaved objects are filtered only by the
    // request's predicate function, so without one every unsaved object of the entity passes.
    if (k > 0 && !request.predicateSql.isEmpty() && !request.predicate)
        kContextFetchLog.error("fetch of {} has a SQL predicate without its in-memory twin; unsaved objects match all",
                               schema::entityName(request.entity));
    if (!collectStored(request, snap, k, out, error))
        return false;
    // With nothing unsaved, collectStored already returned rows sorted and cut by SQL.
    if (k == 0)
        return true;
    collectPending(request, snap, out);
    // Unsaved objects are appended after stored ones, so the combined list must be sorted and cut
    // again.
    sortAndCut(request, *out);
    return true;
}

bool Context::FetchPipeline::collectStored(const FetchRequest &request,
                                          const std::shared_ptr<const PendingSnapshot> &snap, int changed, Objects *out,
                                          QString *error)
{
    const Table t = schema::entity(request.entity).table;
    const int ti = int(t);
    const TableDef &td = schema::table(t);
    // The bounded mask changes both the select list and how each row is read.
    const quint64 bounded = contextparts::textColumnsMask(t, request.boundedTextColumns);
    // beginRead is called before each statement is built.
    m_c.beginRead();
    Statement st(*m_c.m_connection, collectSql(request, t, changed, bounded));
    st.bindAll(request.arguments);
    std::optional<TextStartReader> reader;
    if (bounded)
        reader.emplace(*m_c.m_connection, t);
    // A row changed or deleted in this context or in the parent snapshot is skipped here. Its
    // unsaved version is judged by collectPending instead, so it is neither counted twice nor
    // shown stale. The check runs only when changed > 0.
    auto changedHere = [&](qint64 row) {
        return m_c.m_changed[ti].contains(row) || m_c.m_deleted[ti].contains(row)
            || (snap && (snap->rows[ti].contains(row) || snap->deleted[ti].contains(row)));
    };
    while (st.next()) {
        const ObjectId id(t, st.intAt(0));
        if (changed > 0 && changedHere(id.row))
            continue;
        // An already registered object is reused instead of being rebuilt from the row, unless it
        // is marked Deleted or Gone.
        auto obj = m_c.registered(id);
        if (obj) {
            if (obj->m_flags & (ManagedObject::Deleted | ManagedObject::Gone))
                continue;
        } else if (bounded) {
            Row row;
            const quint64 cut =
                contextparts::readRowValues(*m_c.m_connection, st, t, id.row, bounded, &*reader, &row);
            obj = m_c.materialize(id, Entity(st.intAt(1)), std::move(row), cut);
        } else {
            // Without bounded columns, every value sits at its index + 2 in the result.
            Row row(td.columns.size());
            for (size_t i = 0; i < td.columns.size(); ++i)
                row[i] = st.valueAt(int(i) + 2, td.columns[i].type);
            obj = m_c.materialize(id, Entity(st.intAt(1)), std::move(row));
        }
        out->push_back(std::move(obj));
    }
    // Errors are checked only after the loop, so out may already hold some objects. fetch and
    // fetchObjectIds drop them on failure.
    if (st.failed() || !st.isValid()) {
        const QString e = st.error();
        kContextFetchLog.error("fetch of {} failed: {}", schema::entityName(request.entity), e);
        if (error)
            *error = e;
        return false;
    }
    return true;
}

// Builds an index from text value to row ids over the snapshot's rows for one table and column on
// first use, then returns the stored copy on later calls. The key int(t) * 64 + column gives each
// (table, column) pair its own slot only while column is below 64; for example, table 2 and column
// 5 give 133. Non-text values are left out of the index.
const QMultiHash<QString, qint64> &Context::PendingSnapshot::keyIndex(Table t, int column) const
{
    const int key = int(t) * 64 + column;
    auto found = keyIndexes.constFind(key);
    if (found != keyIndexes.cend())
        return *found;
    QMultiHash<QString, qint64> index;
    index.reserve(rows[int(t)].size());
    for (auto it = rows[int(t)].cbegin(); it != rows[int(t)].cend(); ++it)
        if (const auto *text = std::get_if<QString>(&it->row[std::size_t(column)]))
            index.insert(*text, it.key());
    return *keyIndexes.insert(key, std::move(index));
}

void Context::FetchPipeline::collectPending(const FetchRequest &request,
                                           const std::shared_ptr<const PendingSnapshot> &snap, Objects *out)
{
    const Table t = schema::entity(request.entity).table;
    const int ti = int(t);
    // The mask holds the entity's bit, plus its subentities' bits when the request includes them.
    const EntityMask mask =
        request.includesSubentities ? schema::withSubentities(request.entity) : entityBit(request.entity);
    auto matches = [&](const ManagedObject &o) {
        return (mask & entityBit(o.entity())) && (!request.predicate || request.predicate(o));
    };
    // This context's own changed objects come first and are tested only against entity and
    // predicate. Its deleted rows never reach this list.
    for (const auto &obj : std::as_const(m_c.m_changed[ti]))
        if (matches(*obj))
            out->push_back(obj);
    if (!snap)
        return;
    // judge takes one parent-snapshot row. It drops rows this context has changed or deleted, rows
    // of another entity, and rows whose registered object is Deleted or Gone.
    auto judge = [&](qint64 row, const SnapshotRow &pending) {
        if (m_c.m_changed[ti].contains(row) || m_c.m_deleted[ti].contains(row))
            return;
        if (!(mask & entityBit(pending.entity)))
            return;
        const ObjectId id(t, row);
        auto obj = m_c.registered(id);
        if (obj && (obj->m_flags & (ManagedObject::Deleted | ManagedObject::Gone)))
            return;
        // rowTest can reject a raw row before any object is built. Objects already registered skip
        // rowTest and face only the predicate. pending.partial is handed on as the cut mask.
        if (!obj) {
            if (request.rowTest && !request.rowTest(row, pending.row))
                return;
            Row copy = pending.row;
            obj = m_c.materialize(id, pending.entity, std::move(copy), pending.partial);
        }
        if (matches(*obj))
            out->push_back(std::move(obj));
    };
    // With a key column, only snapshot rows holding one of keyTexts are judged, instead of
    // scanning every row.
    if (request.keyColumn >= 0) {
        // Only the rows holding one of the keys can match: found through the view's index, in row order.
        const QMultiHash<QString, qint64> &index = snap->keyIndex(t, request.keyColumn);
        std::vector<qint64> rows;
        for (const QString &key : request.keyTexts)
            for (auto it = index.constFind(key); it != index.cend() && it.key() == key; ++it)
                rows.push_back(it.value());
        // One row can be found under several keys. Sorting and removing duplicates judges each row
        // once, in row order.
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        for (const qint64 row : rows)
            if (auto pending = snap->rows[ti].constFind(row); pending != snap->rows[ti].cend())
                judge(row, *pending);
        return;
    }
    // Otherwise every snapshot row of the table is judged, in the hash's own order.
    for (auto it = snap->rows[ti].cbegin(); it != snap->rows[ti].cend(); ++it)
        judge(it.key(), *it);
}

std::vector<std::shared_ptr<ManagedObject>> Context::FetchPipeline::fetch(const FetchRequest &request, QString *error)
{
    Objects objects;
    // On failure the caller gets an empty list, and error holds the message when one was asked
    // for.
    if (!collect(request, &objects, error))
        return {};
    if (!request.prefetchReferences.empty())
        prefetch(objects, request.prefetchReferences);
    return objects;
}

// For each Ref column, loads in batches the target rows that the fetched objects point at and that
// are neither registered nor deleted in this view. It keeps them as cached rows. The owner table
// is taken from the first object.
void Context::FetchPipeline::prefetch(const Objects &objects, const std::vector<int> &columns)
{
    auto snap = m_c.m_parent ? m_c.parentSnapshot() : nullptr;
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
            // Null references are skipped, as are targets already registered or deleted in this
            // view.
            if (!id.isNull() && !m_c.registered(id) && !m_c.isDeletedInView(id))
                missing.push_back(id.row);
        }
        std::sort(missing.begin(), missing.end());
        missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
        // Kept as rows, not objects: the objects are made when the references are followed, which a page
        // of a list does at once. Any write to the file makes the cache stale.
        m_c.rowCacheValid();
        // The ids are bound in batches of 200 placeholders; for example, 450 ids take three
        // statements of 200, 200 and 50.
        for (size_t at = 0; at < missing.size(); at += 200) {
            const size_t n = std::min<size_t>(200, missing.size() - at);
            QStringList marks;
            for (size_t i = 0; i < n; ++i)
                marks << QStringLiteral("?");
            m_c.beginRead();
            Statement st(*m_c.m_connection,
                         QStringLiteral("SELECT ") + schema::selectList(cd.target) + QStringLiteral(" FROM ")
                             + schema::quoted(target.name) + QStringLiteral(" t WHERE t.\"id\" IN (")
                             + marks.join(QLatin1Char(',')) + QLatin1Char(')'));
            for (size_t i = 0; i < n; ++i)
                st.bind(int(i) + 1, missing[at + i]);
            while (st.next()) {
                const ObjectId id(cd.target, st.intAt(0));
                // A target row the parent has pending is not cached, so its stored version never
                // takes the place of the unsaved one.
                if (snap && snap->rows[int(cd.target)].contains(id.row))
                    continue;
                Row row(target.columns.size());
                for (size_t i = 0; i < target.columns.size(); ++i)
                    row[i] = st.valueAt(int(i) + 2, target.columns[i].type);
                // Column 1 holds the entity code, which entityForCode resolves within the target
                // table.
                m_c.cacheRow(id, schema::entityForCode(cd.target, st.intAt(1)), row);
            }
        }
    }
}

std::vector<ObjectId> Context::FetchPipeline::fetchObjectIds(const FetchRequest &request, QString *error)
{
    std::vector<ObjectId> out;
    // Goes through the same collect as fetch, so unsaved rows are materialized as objects here
    // too.
    Objects objects;
    if (!collect(request, &objects, error))
        return out;
    out.reserve(objects.size());
    for (const auto &o : objects)
        out.push_back(o->objectID());
    return out;
}

qint64 Context::FetchPipeline::count(const FetchRequest &request, QString *error)
{
    const Table t = schema::entity(request.entity).table;
    auto snap = m_c.m_parent ? m_c.parentSnapshot() : nullptr;
    const int k = m_c.changedCount(t) + (snap ? snap->changedCount(t) : 0);
    // When unsaved rows exist, stored rows are fetched by id and counted one by one, without
    // OFFSET or LIMIT. The window is applied arithmetically afterwards.
    if (k > 0) {
        Busy busy(m_c);
        // Stored rows by id only; the rows with unsaved changes are judged in memory.
        const int ti = int(t);
        m_c.beginRead();
        Statement st(*m_c.m_connection,
                     QStringLiteral("SELECT t.\"id\" FROM ") + schema::quoted(schema::table(t).name)
                         + QStringLiteral(" t") + whereClause(request));
        st.bindAll(request.arguments);
        qint64 n = 0;
        while (st.next()) {
            const qint64 row = st.intAt(0);
            // This uses the same exclusions as collectStored: rows with an unsaved version, and
            // registered objects marked Deleted or Gone.
            if (m_c.m_changed[ti].contains(row) || m_c.m_deleted[ti].contains(row)
                || (snap && (snap->rows[ti].contains(row) || snap->deleted[ti].contains(row))))
                continue;
            if (auto o = m_c.registered(ObjectId(t, row));
                o && (o->m_flags & (ManagedObject::Deleted | ManagedObject::Gone)))
                continue;
            ++n;
        }
        if (st.failed() || !st.isValid()) {
            kContextFetchLog.error("count of {} failed: {}", schema::entityName(request.entity), st.error());
            if (error)
                *error = st.error();
            return -1;
        }
        Objects pending;
        // Unsaved matches are counted by collecting them, which can materialize objects from the
        // parent snapshot.
        collectPending(request, snap, &pending);
        n += qint64(pending.size());
        // For example, 40 stored plus 5 unsaved, with offset 10 and limit 20, gives 35 and then
        // 20.
        n = std::max<qint64>(0, n - request.fetchOffset);
        if (request.fetchLimit > 0)
            n = std::min<qint64>(n, request.fetchLimit);
        return n;
    }
    // With nothing unsaved, SQL counts directly. A window is counted through a subquery, with
    // LIMIT -1 when only an offset is set.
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
    m_c.beginRead();
    Statement st(*m_c.m_connection, sql);
    st.bindAll(request.arguments);
    // A count query always returns one row, so having no row means failure. Every failure path
    // returns -1.
    if (!st.next()) {
        const QString e = st.error();
        kContextFetchLog.error("count of {} failed: {}", schema::entityName(request.entity), e);
        if (error)
            *error = e;
        return -1;
    }
    return st.intAt(0);
}

} // namespace tarnel::chatstore
