#pragma once

#include "chatstore/FetchRequest.h"

namespace tarnel::chatstore::queries {

// The query shapes of the chat code, each written once as SQL and as the same test in memory. Values
// are always bound arguments. A nil server name matches rows whose server name is nil.

// Contacts with this userId on this server that the user did not delete.
FetchRequest contactsWithUserId(const QString &userId, const QString &serverName);
// Messages (system messages included) of a conversation, newest first, at most limit of them.
FetchRequest newestMessagesInConversation(ObjectId conversation, int limit);
// Unread messages of one conversation (for counting).
FetchRequest unreadMessagesInConversation(ObjectId conversation);
// Unread messages of every conversation of a local contact (for counting; the unread badge).
FetchRequest unreadMessagesOfLocalContact(ObjectId localContact);
// The conversation list: listed, not deleted, one-to-one or group conversations of a local contact,
// newest last message first (conversations without one last), with last message and remote contact
// loaded along.
FetchRequest conversationList(ObjectId localContact, int pageSize, int offset = 0);

} // namespace tarnel::chatstore::queries
