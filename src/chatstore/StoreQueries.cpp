/*
 * Builds the store's fetch requests for the chat code. Each pairs a SQL condition, whose values
 * are bound arguments, with an in-memory predicate meant to accept exactly the same rows, so a
 * change can be judged without a query. Sort keys, limit, offset and references to load along are
 * set on the request before it is returned.
 */
#include "chatstore/StoreQueries.h"

#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QueryValues.h"

namespace tarnel::chatstore::queries {

FetchRequest contactsWithUserId(const QString &userId, const QString &serverName)
{
    FetchRequest r(Entity::Contact);
    // "deletedByUser != YES" holds for NULL as well.
    r.where(QStringLiteral("t.\"userId\" = ? AND t.\"inServerName\" IS ? AND t.\"deletedByUser\" IS NOT 1"),
            {userId, serverName.isNull() ? Value{} : Value(serverName)}, [userId, serverName](const ManagedObject &o) {
                const auto &c = static_cast<const QVContact &>(o);
                const QString server = c.inServerName();
                // A null serverName binds NULL, so SQL "IS ?" matches only a null server; in
                // memory, a null name likewise matches only a null server, and a non-null one only
                // an equal non-null one.
                return c.userId() == userId && server.isNull() == serverName.isNull()
                    && (server.isNull() || server == serverName) && !isTrue(o.value(ContactCol::deletedByUser));
            });
    return r;
}

FetchRequest newestMessagesInConversation(ObjectId conversation, int limit)
{
    FetchRequest r(Entity::Message);
    r.where(QStringLiteral("t.\"inConversation\" = ?"), {conversation.row}, [conversation](const ManagedObject &o) {
        return refersTo(o.value(MessageCol::inConversation), conversation);
    });
    // Newest first, ordered by each message's time; the limit then keeps the newest messages.
    r.sortedBy(SortKey::column(Table::Message, MessageCol::time, false));
    r.fetchLimit = limit;
    return r;
}

FetchRequest unreadMessagesInConversation(ObjectId conversation)
{
    FetchRequest r(Entity::Message);
    // Written with the literal 0 so that the partial index of unread messages applies.
    r.where(QStringLiteral("t.\"inConversation\" = ? AND t.\"isRead\" = 0"), {conversation.row},
            [conversation](const ManagedObject &o) {
                // isZero is used here, matching the SQL "= 0".
                return refersTo(o.value(MessageCol::inConversation), conversation)
                    && isZero(o.value(MessageCol::isRead));
            });
    return r;
}

FetchRequest unreadMessagesOfLocalContact(ObjectId localContact)
{
    FetchRequest r(Entity::Message);
    // Unread messages are matched by their conversation's local contact through a subquery, so the
    // memory test must follow the message's conversation reference.
    r.where(QStringLiteral("t.\"isRead\" = 0 AND t.\"inConversation\" IN "
                           "(SELECT c.\"id\" FROM \"QVConversation\" c WHERE c.\"localContact\" = ?)"),
            {localContact.row}, [localContact](const ManagedObject &o) {
                if (!isZero(o.value(MessageCol::isRead)))
                    return false;
                auto conversation = o.referenced(MessageCol::inConversation);
                // A message whose conversation reference does not resolve is left out, as the SQL
                // subquery finds no row for it.
                return conversation && refersTo(conversation->value(ConversationCol::localContact), localContact);
            });
    return r;
}

FetchRequest conversationList(ObjectId localContact, int pageSize, int offset)
{
    FetchRequest r(Entity::Conversation);
    r.where(QStringLiteral("t.\"localContact\" = ? AND t.\"overview\" = 1 AND t.\"deletedByUser\" = 0 AND "
                           "(t.\"remoteContact\" IS NOT NULL OR t.\"groupId\" IS NOT NULL)"),
            {localContact.row}, [localContact](const ManagedObject &o) {
                return refersTo(o.value(ConversationCol::localContact), localContact)
                    && isTrue(o.value(ConversationCol::overview)) && isZero(o.value(ConversationCol::deletedByUser))
                    && (!isNull(o.value(ConversationCol::remoteContact)) || !isNull(o.value(ConversationCol::groupId)));
            });
    // Ordered by the time of the referenced last message, not a column of the conversation itself.
    r.sortedBy(SortKey::referencedColumn(Table::Conversation, ConversationCol::lastMessage, MessageCol::time, false));
    r.fetchLimit = pageSize;
    r.fetchOffset = offset;
    // The last message and remote contact are loaded together with each page.
    r.prefetchReferences = {ConversationCol::lastMessage, ConversationCol::remoteContact};
    return r;
}

} // namespace tarnel::chatstore::queries
