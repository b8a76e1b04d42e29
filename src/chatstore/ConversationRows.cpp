/*
 * Folds duplicate conversation rows together directly in SQL, outside any context. One query lists
 * every row whose identity occurs more than once: local and remote contact for entity 3, or local
 * contact, group id and server name for entity 4. For each group, the first row is kept and each
 * later row is folded into it. Folding moves the later row's messages, picks the later last
 * message, combines counts and flags, fills empty columns, copies group members and admins, then
 * deletes the row. The first failing statement stops the work and leaves its message in *error.
 */
#include "chatstore/ConversationRows.h"

#include "chatstore/Sqlite.h"
#include "foundation/Log.h"

#include <utility>
#include <vector>

namespace tarnel::chatstore::conversations {

namespace {

const Logger kConversationRowsLog("ChatStore");

} // namespace

// Returns true when there are no duplicates. On failure, rows already changed stay as they are,
// since the function undoes nothing itself.
bool mergeDuplicateRows(SqliteConnection &c, const QString &path, QString *error)
{
    // Every conversation whose identity is stored more than once, grouped by that identity, the one to keep
    // first. json_array keeps an absent server name apart from an empty one.
    std::vector<std::pair<QString, qint64>> rows;
    {
        // The keeper is first in each group because of the ordering by key, then d, then id. Rows
        // not deleted by the user (d = 0, and a null deletedByUser counts as 0 through IS 1) come
        // before deleted ones, then lower ids. Example: ids 9 (deleted) and 12 (not deleted) with
        // one key keep 12 and drop 9.
        Statement st(c,
                     QStringLiteral(
                         "WITH keyed AS (SELECT \"id\", \"deletedByUser\" IS 1 AS d, "
                         "CASE \"entity\" WHEN 3 THEN json_array(3, \"localContact\", \"remoteContact\") "
                         "ELSE json_array(4, \"localContact\", \"groupId\", \"inServerName\") END AS k "
                         "FROM \"QVConversation\" WHERE \"localContact\" IS NOT NULL AND "
                         "((\"entity\" = 3 AND \"remoteContact\" IS NOT NULL) OR "
                         "(\"entity\" = 4 AND \"groupId\" IS NOT NULL))) "
                         "SELECT k, \"id\" FROM keyed WHERE k IN (SELECT k FROM keyed GROUP BY k HAVING count(*) > 1) "
                         "ORDER BY k, d, \"id\""));
        // All rows are read and this statement is ended at the close of the block before any
        // update runs against the same tables.
        while (st.next())
            rows.emplace_back(std::get<QString>(st.valueAt(0)), st.intAt(1));
        // Checked after the loop so that a read error that ended it early is reported instead of
        // being taken as the last row.
        if (st.failed() || !st.isValid()) {
            *error = st.error();
            return false;
        }
    }
    // Binds the arguments in order (?1, ?2, …), runs the statement and copies its error into
    // *error on failure.
    auto run = [&](const QString &sql, const std::vector<Value> &args) {
        Statement st(c, sql);
        st.bindAll(args);
        if (!st.run()) {
            *error = st.error();
            return false;
        }
        return true;
    };
    // The last message of a conversation and its time (milliseconds; null when unknown).
    auto lastOf = [&](qint64 conversation) {
        Statement st(c,
                     QStringLiteral("SELECT c.\"lastMessage\", m.\"time\" FROM \"QVConversation\" c "
                                    "LEFT JOIN \"QVMessage\" m ON m.\"id\" = c.\"lastMessage\" WHERE c.\"id\" = ?"));
        st.bind(1, conversation);
        std::pair<Value, Value> out;
        // With no row for the id, both values stay default-constructed.
        if (st.next())
            out = {st.valueAt(0), st.valueAt(1)};
        return out;
    };
    QString fill;
    // Each filled column becomes "col = coalesce(col, value of col in ?2)": the kept row (?1)
    // keeps its own value and takes the dropped row's only where its own is null.
    for (int column : kFilledColumns) {
        const QString name = schema::quoted(schema::column(Table::Conversation, column).name);
        fill += QStringLiteral(", %1 = coalesce(%1, (SELECT %1 FROM \"QVConversation\" WHERE \"id\" = ?2))").arg(name);
    }
    // Parameters: ?1 the kept row, ?2 the dropped row, ?3 the chosen last message.
    // messageInitCount adds up with null read as 0, so 3 and null give 3. hasMoreMessagesOnRemote
    // becomes 1 if the dropped row has 1. deletedByUser becomes 0 unless the dropped row is also
    // 1.
    const QString foldSql =
        QStringLiteral(
            "UPDATE \"QVConversation\" SET \"lastMessage\" = ?3, "
            "\"messageInitCount\" = ifnull(\"messageInitCount\", 0) + "
            "ifnull((SELECT \"messageInitCount\" FROM \"QVConversation\" WHERE \"id\" = ?2), 0), "
            "\"hasMoreMessagesOnRemote\" = CASE WHEN (SELECT \"hasMoreMessagesOnRemote\" FROM \"QVConversation\" "
            "WHERE \"id\" = ?2) = 1 THEN 1 ELSE \"hasMoreMessagesOnRemote\" END, "
            "\"deletedByUser\" = CASE WHEN (SELECT \"deletedByUser\" FROM \"QVConversation\" WHERE \"id\" = ?2) IS NOT "
            "1 "
            "THEN 0 ELSE \"deletedByUser\" END%1 WHERE \"id\" = ?1")
            .arg(fill);

    int merged = 0;
    // i stays on the first row of a group while j walks the rows with the same key. Setting i = j
    // then jumps to the next group.
    for (size_t i = 0; i < rows.size();) {
        const qint64 keep = rows[i].second;
        size_t j = i + 1;
        for (; j < rows.size() && rows[j].first == rows[i].first; ++j) {
            const qint64 drop = rows[j].second;
            // Read again for every dropped row, because the previous fold may have replaced the
            // kept row's last message.
            const auto [ourLast, ourTime] = lastOf(keep);
            const auto [theirLast, theirTime] = lastOf(drop);
            Value last = ourLast;
            // Theirs wins when ours is absent, or when both are present and their time is later.
            // Theirs also wins when our time is null and theirs is not. Equal times or a null time
            // on their side keep ours: times 100 (ours) and 100 (theirs) keep ours.
            const bool theirsLater = !isNull(theirLast)
                && (isNull(ourLast)
                    || (!isNull(theirTime) && (isNull(ourTime) || compareValues(theirTime, ourTime) > 0)));
            if (theirsLater)
                last = theirLast;
            // Messages are moved before the row is deleted, so none is left pointing at the
            // dropped id.
            if (!run(QStringLiteral("UPDATE \"QVMessage\" SET \"inConversation\" = ?1 WHERE \"inConversation\" = ?2"),
                     {keep, drop})
                || !run(foldSql, {keep, drop, last}))
                return false;
            // INSERT OR IGNORE skips a copied row that a table constraint rejects instead of
            // failing the statement. The dropped group's links are then removed.
            for (const char *link : {"QVGroupParticipant", "QVGroupAdmin"}) {
                const QString table = schema::quoted(link);
                if (!run(QStringLiteral("INSERT OR IGNORE INTO %1 (\"groupId\", \"contactId\") "
                                        "SELECT ?1, \"contactId\" FROM %1 WHERE \"groupId\" = ?2")
                             .arg(table),
                         {keep, drop})
                    || !run(QStringLiteral("DELETE FROM %1 WHERE \"groupId\" = ?").arg(table), {drop}))
                    return false;
            }
            if (!run(QStringLiteral("DELETE FROM \"QVConversation\" WHERE \"id\" = ?"), {drop}))
                return false;
            kConversationRowsLog.info("chat store {}: conversation {} merged into {}", path, drop, keep);
            ++merged;
        }
        i = j;
    }
    // Each merge is logged as info; only the total is a warning, and only when something was
    // merged.
    if (merged > 0)
        kConversationRowsLog.warn("chat store {}: {} conversations stored more than once were merged", path, merged);
    return true;
}

} // namespace tarnel::chatstore::conversations
