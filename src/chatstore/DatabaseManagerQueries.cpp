/*
 * Builds the chat database manager's fetch requests. Each pairs a SQL condition on the fetched
 * table (alias t) with bound arguments and a predicate that applies the same test to an in-memory
 * ManagedObject. Many message queries share one subquery that limits messages to conversations
 * whose localContact is the given row, and a matching in-memory helper. The last function returns
 * ordered delete statements that remove a local contact's content and report what they removed.
 */
#include "chatstore/DatabaseManagerQueries.h"

#include "chatstore/ManagedObject.h"
#include "chatstore/QueryValues.h"
#include "chatstore/StoreQueries.h"
#include "chatstore/TextSearch.h"

#include <QSet>

namespace tarnel::chatstore::queries {

namespace {

// "The message's conversation belongs to the local contact", in SQL (one argument) and in memory.
const QString kInLocalContactsConversations =
    QStringLiteral("t.\"inConversation\" IN (SELECT c.\"id\" FROM \"QVConversation\" c WHERE c.\"localContact\" = ?)");
// Mirrors the shared subquery in memory. A message whose conversation is not set or not loaded
// yields false, as NULL IN (…) is not true in SQL.
bool inLocalContactsConversation(const ManagedObject &message, ObjectId localContact)
{
    const auto conversation = message.referenced(MessageCol::inConversation);
    return conversation && refersTo(conversation->value(ConversationCol::localContact), localContact);
}

} // namespace

// The SQL requires deletedByUser = 0, so a null there is excluded, while the predicate uses
// isZero. The sort key orders by the referenced last message's time, descending.
FetchRequest listedConversationsOfLocalContact(ObjectId localContact)
{
    FetchRequest r(Entity::Conversation);
    r.where(QStringLiteral("t.\"localContact\" = ? AND t.\"overview\" = 1 AND t.\"deletedByUser\" = 0"),
            {localContact.row}, [localContact](const ManagedObject &o) {
                return refersTo(o.value(ConversationCol::localContact), localContact)
                    && isTrue(o.value(ConversationCol::overview)) && isZero(o.value(ConversationCol::deletedByUser));
            });
    r.sortedBy(SortKey::referencedColumn(Table::Conversation, ConversationCol::lastMessage, MessageCol::time, false));
    r.prefetchReferences = {ConversationCol::lastMessage, ConversationCol::remoteContact};
    return r;
}

// The arguments follow the placeholder order: the search text for the function call, then the
// contact row for the subquery.
FetchRequest messagesContainingText(ObjectId localContact, const QString &searchText)
{
    FetchRequest r(Entity::Message);
    // Every message is read once in file order and the text test comes first, so the conversation is looked
    // up only for the few that match ("+" keeps SQLite from walking the conversation index instead, which
    // reads the same rows in random order).
    r.where(QStringLiteral("%1(t.\"text\", ?) AND +t.\"inConversation\" IN (SELECT c.\"id\" FROM "
                           "\"QVConversation\" c WHERE c.\"localContact\" = ? AND c.\"deletedByUser\" = 0)")
                .arg(QLatin1String(kContainsIgnoringCaseFunction)),
            {searchText, localContact.row}, [localContact, searchText](const ManagedObject &o) {
                // A message with no text string, such as a null text, never matches.
                const auto *text = std::get_if<QString>(&o.value(MessageCol::text));
                if (!text || !containsIgnoringCase(*text, searchText))
                    return false;
                const auto conversation = o.referenced(MessageCol::inConversation);
                return conversation && refersTo(conversation->value(ConversationCol::localContact), localContact)
                    && isZero(conversation->value(ConversationCol::deletedByUser));
            });
    return r;
}

FetchRequest messagesOfLocalContact(ObjectId localContact)
{
    FetchRequest r(Entity::Message);
    r.where(kInLocalContactsConversations, {localContact.row},
            [localContact](const ManagedObject &o) { return inLocalContactsConversation(o, localContact); });
    return r;
}

FetchRequest groupConversationsOnServer(ObjectId localContact, const QString &serverName)
{
    FetchRequest r(Entity::GroupConversation);
    // IS instead of = lets a null server-name argument match rows whose inServerName is null.
    r.where(QStringLiteral("t.\"localContact\" = ? AND t.\"remoteContact\" IS NULL AND t.\"inServerName\" IS ?"),
            {localContact.row, textArgument(serverName)}, [localContact, serverName](const ManagedObject &o) {
                return refersTo(o.value(ConversationCol::localContact), localContact)
                    && isNull(o.value(ConversationCol::remoteContact))
                    && textIs(o.value(ConversationCol::inServerName), serverName);
            });
    return r;
}

FetchRequest oneToOneConversationsOnServer(ObjectId localContact, const QString &serverName)
{
    // includesSubentities = false limits the results to the Conversation entity itself, excluding
    // sub-entities such as group conversations.
    FetchRequest r(Entity::Conversation);
    r.includesSubentities = false;
    // The server name is taken from the remote contact's row, not from the conversation.
    r.where(
        QStringLiteral("t.\"localContact\" = ? AND t.\"remoteContact\" IS NOT NULL AND "
                       "(SELECT r.\"inServerName\" FROM \"QVContact\" r WHERE r.\"id\" = t.\"remoteContact\") IS ?"),
        {localContact.row, textArgument(serverName)}, [localContact, serverName](const ManagedObject &o) {
            if (!refersTo(o.value(ConversationCol::localContact), localContact))
                return false;
            // A conversation whose remote contact is not set fails the test in memory, as the
            // subquery yields null in SQL and null IS a non-null name is false.
            const auto remote = o.referenced(ConversationCol::remoteContact);
            return remote && textIs(remote->value(ContactCol::inServerName), serverName);
        });
    return r;
}

FetchRequest newestSynchronisedMessageInConversation(ObjectId conversation)
{
    FetchRequest r(Entity::Message);
    r.includesSubentities = false;
    r.where(QStringLiteral("t.\"inConversation\" = ? AND (t.\"isIncoming\" = 1 OR (t.\"isIncoming\" = 0 AND "
                           "t.\"state\" = 1))"),
            {conversation.row}, [conversation](const ManagedObject &o) {
                if (!refersTo(o.value(MessageCol::inConversation), conversation))
                    return false;
                // State must hold an integer equal to 1: a null or other type fails, as it does in
                // SQL.
                const Value &state = o.value(MessageCol::state);
                return isTrue(o.value(MessageCol::isIncoming))
                    || (isZero(o.value(MessageCol::isIncoming)) && std::holds_alternative<qint64>(state)
                        && std::get<qint64>(state) == 1);
            });
    // Descending time with a limit of 1 gives only the newest qualifying message.
    r.sortedBy(SortKey::column(Table::Message, MessageCol::time, false));
    r.fetchLimit = 1;
    return r;
}

FetchRequest messagesWithUidsOfLocalContact(const QStringList &uids, ObjectId localContact)
{
    FetchRequest r(Entity::Message);
    // The uids go to SQL as one JSON argument that json_each expands into rows. The predicate
    // tests the same set in memory.
    QSet<QString> wanted(uids.cbegin(), uids.cend());
    r.where(QStringLiteral("t.\"uid\" IN (SELECT value FROM json_each(?)) AND ") + kInLocalContactsConversations,
            {jsonList(uids), localContact.row}, [wanted = std::move(wanted), localContact](const ManagedObject &o) {
                const auto *uid = std::get_if<QString>(&o.value(MessageCol::uid));
                return uid && wanted.contains(*uid) && inLocalContactsConversation(o, localContact);
            });
    return r;
}

FetchRequest unsentOutgoingMessagesOfLocalContact(ObjectId localContact)
{
    FetchRequest r(Entity::Message);
    r.where(QStringLiteral("t.\"state\" = 0 AND t.\"isIncoming\" = 0 AND ") + kInLocalContactsConversations,
            {localContact.row}, [localContact](const ManagedObject &o) {
                return isZero(o.value(MessageCol::state)) && isZero(o.value(MessageCol::isIncoming))
                    && inLocalContactsConversation(o, localContact);
            });
    return r;
}

namespace {
// "column ends with ?": compares the last characters as a value, never as a pattern.
QString endsWithSql(const char *column)
{
    // ?1 appears three times but is one bound argument. The length test keeps a suffix longer than
    // the value from ever matching.
    return QStringLiteral("length(t.\"%1\") >= length(?1) AND substr(t.\"%1\", -length(?1)) = ?1")
        .arg(QLatin1String(column));
}
bool endsWith(const Value &v, const QString &suffix)
{
    // A value that is not a string, such as null, never ends with anything.
    const auto *t = std::get_if<QString>(&v);
    return t && t->endsWith(suffix, Qt::CaseSensitive);
}
} // namespace

FetchRequest contactsWithUserIdSuffix(const QString &suffix)
{
    FetchRequest r(Entity::Contact);
    r.where(endsWithSql("userId"), {suffix},
            [suffix](const ManagedObject &o) { return endsWith(o.value(ContactCol::userId), suffix); });
    return r;
}

FetchRequest groupConversationsWithGroupIdSuffix(const QString &suffix)
{
    FetchRequest r(Entity::GroupConversation);
    r.where(endsWithSql("groupId"), {suffix},
            [suffix](const ManagedObject &o) { return endsWith(o.value(ConversationCol::groupId), suffix); });
    return r;
}

FetchRequest conversationsOfLocalContactWithoutLastMessage(ObjectId localContact)
{
    FetchRequest r(Entity::Conversation);
    r.where(QStringLiteral("t.\"localContact\" = ? AND t.\"lastMessage\" IS NULL"), {localContact.row},
            [localContact](const ManagedObject &o) {
                return refersTo(o.value(ConversationCol::localContact), localContact)
                    && isNull(o.value(ConversationCol::lastMessage));
            });
    return r;
}

FetchRequest messagesWithAttachmentOfLocalContact(ObjectId localContact)
{
    FetchRequest r(Entity::Message);
    r.where(QStringLiteral("t.\"attachment\" IS NOT NULL AND ") + kInLocalContactsConversations, {localContact.row},
            [localContact](const ManagedObject &o) {
                return !isNull(o.value(MessageCol::attachment)) && inLocalContactsConversation(o, localContact);
            });
    r.prefetchReferences = {MessageCol::attachment};
    return r;
}

FetchRequest messagesWithAttachmentAndUidsOutsideLocalContact(const QStringList &uids, ObjectId localContact)
{
    FetchRequest r(Entity::Message);
    QSet<QString> wanted(uids.cbegin(), uids.cend());
    r.where(QStringLiteral("t.\"uid\" IN (SELECT value FROM json_each(?)) AND t.\"attachment\" IS NOT NULL AND "
                           "t.\"inConversation\" NOT IN (SELECT c.\"id\" FROM \"QVConversation\" c WHERE "
                           "c.\"localContact\" = ?)"),
            {jsonList(uids), localContact.row}, [wanted = std::move(wanted), localContact](const ManagedObject &o) {
                // A message with no conversation is excluded explicitly. In SQL, NULL NOT IN (…)
                // is not true, so such a row is skipped there too.
                const auto *uid = std::get_if<QString>(&o.value(MessageCol::uid));
                return uid && wanted.contains(*uid) && !isNull(o.value(MessageCol::attachment))
                    && !isNull(o.value(MessageCol::inConversation)) && !inLocalContactsConversation(o, localContact);
            });
    r.prefetchReferences = {MessageCol::attachment};
    return r;
}

FetchRequest messagesInConversationByTime(ObjectId conversation, bool ascending, int limit)
{
    // Starts from the newestMessagesInConversation request and replaces only its sort keys with
    // time in the requested direction.
    FetchRequest r = newestMessagesInConversation(conversation, limit);
    r.sortKeys = {SortKey::column(Table::Message, MessageCol::time, ascending)};
    return r;
}

FetchRequest externalNumbersOfContact(ObjectId contact)
{
    FetchRequest r(Entity::ExternalNumber);
    r.where(QStringLiteral("t.\"user\" = ?"), {contact.row},
            [contact](const ManagedObject &o) { return refersTo(o.value(ExternalNumberCol::user), contact); });
    return r;
}

std::vector<WipeStatement> wipeLocalContactStatements()
{
    // Every statement shares ?1, the contact row, through this subquery.
    const QString conversations =
        QStringLiteral("SELECT c.\"id\" FROM \"QVConversation\" c WHERE c.\"localContact\" = ?1");
    // The order matters. Attachments are found through their messages, so they go first.
    // Memberships and admins are found through conversation ids, so they go before the
    // conversations. The membership statements are tagged as Contact because they return
    // contactId.
    return {
        {Table::Attachment,
         QStringLiteral("DELETE FROM \"QVAttachment\" AS t WHERE t.\"id\" IN (SELECT m.\"attachment\" FROM "
                        "\"QVMessage\" m WHERE m.\"attachment\" IS NOT NULL AND m.\"inConversation\" IN (%1)) "
                        "RETURNING \"id\"")
             .arg(conversations)},
        {Table::Message,
         QStringLiteral("DELETE FROM \"QVMessage\" AS t WHERE t.\"inConversation\" IN (%1) RETURNING \"id\"")
             .arg(conversations)},
        {Table::Contact,
         QStringLiteral("DELETE FROM \"QVGroupParticipant\" WHERE \"groupId\" IN (%1) RETURNING \"contactId\"")
             .arg(conversations)},
        {Table::Contact,
         QStringLiteral("DELETE FROM \"QVGroupAdmin\" WHERE \"groupId\" IN (%1) RETURNING \"contactId\"")
             .arg(conversations)},
        {Table::Conversation,
         QStringLiteral("DELETE FROM \"QVConversation\" AS t WHERE t.\"localContact\" = ?1 RETURNING \"id\"")},
    };
}

} // namespace tarnel::chatstore::queries
