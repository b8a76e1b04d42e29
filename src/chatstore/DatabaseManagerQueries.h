#pragma once

#include "chatstore/FetchRequest.h"

#include <QStringList>

namespace tarnel::chatstore::queries {

// The query shapes of the chat database manager (see StoreQueries.h for the rules: SQL and the same test in
// memory, values always bound, a nil server name matches rows without one).

// Every conversation of a local contact (group conversations and older kinds included) that is listed and
// not deleted by the user, newest last message first (those without one last), with the last message and
// the remote contact loaded along. No GROUP BY over messages: the last message is the summary.
FetchRequest listedConversationsOfLocalContact(ObjectId localContact);
// Messages (system messages included) of the conversations a local contact did not delete whose text
// contains the search text apart from letter case (tarnel_contains_ci; the text is a bound value).
FetchRequest messagesContainingText(ObjectId localContact, const QString &searchText);
// Messages (system messages included) of any conversation of a local contact.
FetchRequest messagesOfLocalContact(ObjectId localContact);
// The group conversations of a local contact on one server (nil: the user's own) that have no remote contact.
FetchRequest groupConversationsOnServer(ObjectId localContact, const QString &serverName);
// The one-to-one conversations (no sub-entities) of a local contact whose remote contact is on one server.
FetchRequest oneToOneConversationsOnServer(ObjectId localContact, const QString &serverName);
// The newest plain message of a conversation that shows how far it is synchronised with the server: any
// incoming message, or an outgoing one the server acknowledged (state 1).
FetchRequest newestSynchronisedMessageInConversation(ObjectId conversation);
// Messages (system messages included) with one of these uids in conversations of a local contact.
FetchRequest messagesWithUidsOfLocalContact(const QStringList &uids, ObjectId localContact);
// Outgoing messages (system messages included) of a local contact still in state 0 (not acknowledged).
FetchRequest unsentOutgoingMessagesOfLocalContact(ObjectId localContact);
// Contacts whose userId ends with the suffix (letter case counts).
FetchRequest contactsWithUserIdSuffix(const QString &suffix);
// Group conversations whose groupId ends with the suffix (letter case counts).
FetchRequest groupConversationsWithGroupIdSuffix(const QString &suffix);
// Conversations (all kinds) of a local contact that have no last message.
FetchRequest conversationsOfLocalContactWithoutLastMessage(ObjectId localContact);
// Messages of a local contact's conversations that carry an attachment, attachments loaded along.
FetchRequest messagesWithAttachmentOfLocalContact(ObjectId localContact);
// Messages with an attachment and one of these uids that belong to no conversation of a local contact.
FetchRequest messagesWithAttachmentAndUidsOutsideLocalContact(const QStringList &uids, ObjectId localContact);
// Every message (system messages included) of a conversation, oldest or newest first.
FetchRequest messagesInConversationByTime(ObjectId conversation, bool ascending, int limit = 0);
// External numbers of a contact.
FetchRequest externalNumbersOfContact(ObjectId contact);

// The statements that remove a local contact's chat content in one write transaction, in order: the
// attachments of its messages, its messages, the memberships and admin rights of its groups, its
// conversations. Each has the contact's row id as its one argument (?1) and returns the row ids it deleted
// (the membership statements: the contact ids whose memberships went).
struct WipeStatement {
    Table table; // what the returned ids are ids of
    QString sql;
};
std::vector<WipeStatement> wipeLocalContactStatements();

} // namespace tarnel::chatstore::queries
