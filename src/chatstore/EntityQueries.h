#pragma once

#include "chatstore/FetchRequest.h"

#include <QStringList>

namespace tarnel::chatstore::queries {

// The query shapes of the entity classes' look-ups (see StoreQueries.h for the rules: SQL and the same test
// in memory, values always bound, a nil server name matches rows without one).

// External numbers whose SMS user name is exactly this one.
FetchRequest externalNumbersWithUserId(const QString &externalUserId);
// External numbers whose SMS user name equals this one apart from ASCII letter case. SMS user names are
// "sms_" and digits, so ASCII folding is all the case-insensitivity they need, and it is the same in SQL
// (NOCASE) and in memory.
FetchRequest externalNumbersMatchingUserId(const QString &externalUserId);
// Contacts whose userId is one of these (any server, deleted or not).
FetchRequest contactsWithUserIds(const QStringList &userIds);
// Conversations (group conversations included) of this pair of contacts; optionally without those the user
// deleted.
FetchRequest conversationsBetween(ObjectId localContact, ObjectId remoteContact, bool includeDeletedByUser);
// Group conversations of a local contact with this group id on this server.
FetchRequest groupsWithGroupId(ObjectId localContact, const QString &groupId, const QString &serverName);
// The same, of one group type only.
FetchRequest groupsWithGroupIdAndType(ObjectId localContact, const QString &groupId, const QString &serverName,
                                      int groupType);
// Messages (system messages included) with this uid in any conversation of a local contact.
FetchRequest messagesWithUidOfLocalContact(const QString &uid, ObjectId localContact);
// Messages (system messages included) with this uid.
FetchRequest messagesWithUid(const QString &uid);
// Messages of a conversation that carry an attachment, oldest first, attachments loaded along.
FetchRequest messagesWithAttachmentInConversation(ObjectId conversation);

// ASCII case folding, as SQLite's NOCASE compares.
bool equalIgnoringAsciiCase(const QString &a, const QString &b);

} // namespace tarnel::chatstore::queries
