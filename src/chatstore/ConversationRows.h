#pragma once

#include "chatstore/Schema.h"

#include <QString>

namespace tarnel::chatstore {

class SqliteConnection;

// What the merge of duplicate conversations does in SQL, apart from the contexts and the entities: the store
// runs it on an older file while it opens, before any context exists (see ConversationMerge.h for the rule).
namespace conversations {

// Values a conversation may have only in one of two copies (a group's name and type from the server's
// description, a call or screen-sharing state): the kept copy takes them when it has none.
inline constexpr int kFilledColumns[] = {
    ConversationCol::screenSharingId, ConversationCol::callState, ConversationCol::roomName,
    ConversationCol::groupType,       ConversationCol::isVisible, ConversationCol::groupAvatar,
    ConversationCol::inBroadcastList,
};

// Mends a file of an older version before its uniqueness rule is made: conversations stored more than once
// are merged into one in SQL (the one the user did not delete, else the older), losing no message.
bool mergeDuplicateRows(SqliteConnection &connection, const QString &path, QString *error);

} // namespace conversations
} // namespace tarnel::chatstore
