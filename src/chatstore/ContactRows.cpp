/*
 * Merges contacts stored more than once for the same user id and server name into one row. It
 * first reads every duplicated identity's rows, ordered so the one to keep leads its run. Then,
 * for each other row, it repoints every column that references a contact, moves its group
 * participant and admin links, and deletes it. The first statement that fails stops the work and
 * leaves its error in *error.
 */
#include "chatstore/ContactRows.h"

#include "chatstore/Schema.h"
#include "chatstore/Sqlite.h"
#include "foundation/Log.h"

#include <utility>
#include <vector>

namespace tarnel::chatstore::contacts {

namespace {

const Logger kContactRowsLog("ChatStore");

} // namespace

bool mergeDuplicateRows(SqliteConnection &c, const QString &path, QString *error)
{
    // Each duplicated identity's contacts, the one to keep first. json_array keeps an absent server name apart
    // from an empty one.
    std::vector<std::pair<QString, qint64>> rows;
    {
        // Within one key a contact owning more conversations ranks first, a tie goes to the lower
        // id: ids 7 and 3 with one conversation each keep 3.
        Statement st(c, QStringLiteral(
                            "WITH keyed AS (SELECT \"id\", json_array(\"userId\", \"inServerName\") AS k, "
                            "(SELECT count(*) FROM \"QVConversation\" v WHERE v.\"localContact\" = t.\"id\") AS own "
                            "FROM \"QVContact\" t WHERE \"userId\" IS NOT NULL AND \"deletedByUser\" IS NOT 1) "
                            "SELECT k, \"id\" FROM keyed WHERE k IN (SELECT k FROM keyed GROUP BY k HAVING count(*) > 1) "
                            "ORDER BY k, own DESC, \"id\""));
        // json_array yields text, which is why the key is taken out as a QString.
        while (st.next())
            rows.emplace_back(std::get<QString>(st.valueAt(0)), st.intAt(1));
        // The end of next() is checked for a failed step or a statement that never prepared before
        // anything is written.
        if (st.failed() || !st.isValid()) {
            *error = st.error();
            return false;
        }
    }
    // No duplicates: nothing is written and no warning is logged.
    if (rows.empty())
        return true;
    // Prepares, binds and runs one statement; a failure stores its error and answers false, which
    // every caller passes straight up.
    auto run = [&](const QString &sql, const std::vector<Value> &args) {
        Statement st(c, sql);
        st.bindAll(args);
        if (!st.run()) {
            *error = st.error();
            return false;
        }
        return true;
    };
    // Every column that names a contact.
    std::vector<QString> updates;
    // Built from the schema, so every Ref column aimed at Contact in any table is repointed.
    for (int t = 0; t < kTableCount; ++t) {
        const TableDef &td = schema::table(Table(t));
        for (const ColumnDef &cd : td.columns)
            if (cd.type == ColumnType::Ref && cd.target == Table::Contact)
                updates.push_back(QStringLiteral("UPDATE %1 SET %2 = ?1 WHERE %2 = ?2")
                                      .arg(schema::quoted(td.name), schema::quoted(cd.name)));
    }
    int merged = 0;
    // rows is sorted by key, so each identity's rows sit together: i is the kept row, j walks the
    // rest of its run, then i jumps to j. For keys A, A, A, B, B two rows merge into the first A
    // and one into the first B, and merged ends at 3.
    for (size_t i = 0; i < rows.size();) {
        const qint64 keep = rows[i].second;
        size_t j = i + 1;
        for (; j < rows.size() && rows[j].first == rows[i].first; ++j) {
            const qint64 drop = rows[j].second;
            for (const QString &sql : updates)
                if (!run(sql, {keep, drop}))
                    return false;
            // The dropped contact's memberships are copied to the kept one before its own link
            // rows are deleted; the SELECT reads the very rows the DELETE then removes, so the
            // order cannot be swapped.
            for (const char *link : {"QVGroupParticipant", "QVGroupAdmin"}) {
                const QString table = schema::quoted(link);
                if (!run(QStringLiteral("INSERT OR IGNORE INTO %1 (\"groupId\", \"contactId\") "
                                        "SELECT \"groupId\", ?1 FROM %1 WHERE \"contactId\" = ?2")
                             .arg(table),
                         {keep, drop})
                    || !run(QStringLiteral("DELETE FROM %1 WHERE \"contactId\" = ?").arg(table), {drop}))
                    return false;
            }
            // Deleted last, once no column or link names it.
            if (!run(QStringLiteral("DELETE FROM \"QVContact\" WHERE \"id\" = ?"), {drop}))
                return false;
            ++merged;
        }
        i = j;
    }
    // merged counts dropped rows, not identities.
    kContactRowsLog.warn("chat store {}: {} contacts stored more than once were merged", path, merged);
    return true;
}

} // namespace tarnel::chatstore::contacts
