#include "chatstore/ConversationMerge.h"

#include "chatstore/Context.h"
#include "chatstore/EntityQueries.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/Sqlite.h"
#include "chatstore/SqliteStore.h"
#include "foundation/Log.h"

#include <algorithm>

namespace tarnel::chatstore::conversations {

namespace {

const Logger kConversationMergeLog("ChatStore");

// Values a conversation may have only in one of two copies (a group's name and type from the server's
// description, a call or screen-sharing state): the kept copy takes them when it has none.
constexpr int kFilledColumns[] = {
    ConversationCol::screenSharingId, ConversationCol::callState, ConversationCol::roomName,
    ConversationCol::groupType,       ConversationCol::isVisible, ConversationCol::groupAvatar,
    ConversationCol::inBroadcastList,
};

constexpr quint64 bit(int column) { return quint64(1) << column; }
constexpr quint64 kIdentityColumns = bit(ConversationCol::localContact) | bit(ConversationCol::remoteContact)
    | bit(ConversationCol::groupId) | bit(ConversationCol::inServerName);

bool isLaterThan(const QVMessage &a, const std::shared_ptr<QVMessage> &b) { return !b || a.time() > b->time(); }

} // namespace

bool hasUniquenessRule(const ManagedObject &conversation)
{
    if (conversation.table() != Table::Conversation)
        return false;
    if (isNull(conversation.value(ConversationCol::localContact)))
        return false;
    if (conversation.entity() == Entity::Conversation)
        return !isNull(conversation.value(ConversationCol::remoteContact));
    if (conversation.entity() == Entity::GroupConversation)
        return std::holds_alternative<QString>(conversation.value(ConversationCol::groupId));
    return false;
}

bool changesIdentity(quint64 columns) { return columns & kIdentityColumns; }

std::optional<FetchRequest> sameConversationRequest(const ManagedObject &conversation)
{
    if (!hasUniquenessRule(conversation))
        return std::nullopt;
    const ObjectId local = conversation.referenceId(ConversationCol::localContact);
    if (conversation.entity() == Entity::Conversation) {
        FetchRequest r =
            queries::conversationsBetween(local, conversation.referenceId(ConversationCol::remoteContact), true);
        r.includesSubentities = false;
        return r;
    }
    const auto &group = static_cast<const QVGroupConversation &>(conversation);
    return queries::groupsWithGroupId(local, group.groupId(), group.inServerName());
}

bool isPreferred(const ManagedObject &a, const ManagedObject &b, const QSet<ObjectId> &newcomers)
{
    auto rank = [&](const ManagedObject &o) {
        const Value &deleted = o.value(ConversationCol::deletedByUser);
        const bool deletedByUser = std::holds_alternative<qint64>(deleted) && std::get<qint64>(deleted) != 0;
        return std::make_tuple(newcomers.contains(o.objectID()), o.isInserted(), deletedByUser, o.objectID().row);
    };
    return rank(a) < rank(b);
}

std::shared_ptr<QVConversation> preferred(const std::vector<std::shared_ptr<QVConversation>> &found)
{
    std::shared_ptr<QVConversation> best;
    for (const auto &c : found)
        if (c && (!best || isPreferred(*c, *best)))
            best = c;
    return best;
}

void merge(Context &context, const std::shared_ptr<QVConversation> &from, const std::shared_ptr<QVConversation> &into)
{
    if (!from || !into || from == into)
        return;
    for (const auto &message : from->messages())
        message->setInConversation(into.get());
    const QVMessagePtr theirs = from->lastMessage();
    if (theirs && isLaterThan(*theirs, into->lastMessage()))
        into->setLastMessage(theirs.get());
    into->setMessageInitCount(into->messageInitCount().integerValue() + from->messageInitCount().integerValue());
    if (from->hasMoreMessagesOnRemote().boolValue())
        into->setHasMoreMessagesOnRemote(true);
    if (!from->deletedByUser().boolValue())
        into->setDeletedByUser(false);
    for (int column : kFilledColumns)
        if (isNull(into->value(column)) && !isNull(from->value(column)))
            context.writeValue(into.get(), column, from->value(column));
    if (auto fromGroup = std::dynamic_pointer_cast<QVGroupConversation>(from)) {
        if (auto intoGroup = std::dynamic_pointer_cast<QVGroupConversation>(into)) {
            for (const auto &c : fromGroup->participants())
                intoGroup->addParticipant(c.get());
            for (const auto &c : fromGroup->admins())
                intoGroup->addAdmin(c.get());
        }
    }
    kConversationMergeLog.info("Merged conversation {} into {}", from->objectID().uriRepresentation(),
                               into->objectID().uriRepresentation());
    const ObjectId gone = from->objectID();
    context.deleteObject(from);
    context.store()->recordMerge(gone, into->objectID());
}

void mergeDuplicates(Context &context, const std::vector<ObjectId> &candidates, const QSet<ObjectId> &newcomers)
{
    for (const ObjectId &id : candidates) {
        const auto conversation = context.existing<QVConversation>(id);
        if (!conversation)
            continue;
        const std::optional<FetchRequest> request = sameConversationRequest(*conversation);
        if (!request)
            continue;
        QString error;
        std::vector<std::shared_ptr<QVConversation>> found = context.fetchAs<QVConversation>(*request, &error);
        std::erase_if(found, [&](const auto &c) { return c->entity() != conversation->entity(); });
        if (found.size() < 2)
            continue;
        std::shared_ptr<QVConversation> keep = found.front();
        for (const auto &c : found)
            if (isPreferred(*c, *keep, newcomers))
                keep = c;
        for (const auto &c : found)
            if (c != keep)
                merge(context, c, keep);
    }
}

void forwardChange(Context &context, ManagedObject &kept, int column, const Value &value)
{
    if (kept.table() != Table::Conversation || changesIdentity(bit(column)))
        return;
    if (column == ConversationCol::lastMessage) {
        const auto message = std::holds_alternative<qint64>(value)
            ? context.existing<QVMessage>(ObjectId(Table::Message, std::get<qint64>(value)))
            : nullptr;
        auto &conversation = static_cast<QVConversation &>(kept);
        if (message && isLaterThan(*message, conversation.lastMessage()))
            conversation.setLastMessage(message.get());
        return;
    }
    context.writeValue(&kept, column, value);
}

// ---- older files ----------------------------------------------------------------------------------------

bool mergeDuplicateRows(SqliteConnection &c, const QString &path, QString *error)
{
    // Every conversation whose identity is stored more than once, grouped by that identity, the one to keep
    // first. json_array keeps an absent server name apart from an empty one.
    std::vector<std::pair<QString, qint64>> rows;
    {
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
        while (st.next())
            rows.emplace_back(std::get<QString>(st.valueAt(0)), st.intAt(1));
        if (st.failed() || !st.isValid()) {
            *error = st.error();
            return false;
        }
    }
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
        if (st.next())
            out = {st.valueAt(0), st.valueAt(1)};
        return out;
    };
    QString fill;
    for (int column : kFilledColumns) {
        const QString name = schema::quoted(schema::column(Table::Conversation, column).name);
        fill += QStringLiteral(", %1 = coalesce(%1, (SELECT %1 FROM \"QVConversation\" WHERE \"id\" = ?2))").arg(name);
    }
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
    for (size_t i = 0; i < rows.size();) {
        const qint64 keep = rows[i].second;
        size_t j = i + 1;
        for (; j < rows.size() && rows[j].first == rows[i].first; ++j) {
            const qint64 drop = rows[j].second;
            const auto [ourLast, ourTime] = lastOf(keep);
            const auto [theirLast, theirTime] = lastOf(drop);
            Value last = ourLast;
            const bool theirsLater = !isNull(theirLast)
                && (isNull(ourLast)
                    || (!isNull(theirTime) && (isNull(ourTime) || compareValues(theirTime, ourTime) > 0)));
            if (theirsLater)
                last = theirLast;
            if (!run(QStringLiteral("UPDATE \"QVMessage\" SET \"inConversation\" = ?1 WHERE \"inConversation\" = ?2"),
                     {keep, drop})
                || !run(foldSql, {keep, drop, last}))
                return false;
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
            kConversationMergeLog.info("chat store {}: conversation {} merged into {}", path, drop, keep);
            ++merged;
        }
        i = j;
    }
    if (merged > 0)
        kConversationMergeLog.warn("chat store {}: {} conversations stored more than once were merged", path, merged);
    return true;
}

} // namespace tarnel::chatstore::conversations
