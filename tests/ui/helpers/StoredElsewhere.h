#pragma once

#include "chatstore/StoreTypes.h"

#include <QDateTime>
#include <QString>

namespace tarnel::chatstore {
class QVChatDatabaseManager;
}

namespace tarnel::test {

// Stores an incoming, read message `uid` with `text` at `time` in conversation `chat` through a background
// context, as the chat layer stores what arrives: the main context holds none of it. With `asLast` it becomes
// the conversation's last message. Events are drained afterwards; returns the message's id.
chatstore::ObjectId storeMessageFromAnotherContext(chatstore::QVChatDatabaseManager &database, chatstore::ObjectId chat,
                                                   const QString &uid, const QString &text, const QDateTime &time,
                                                   bool asLast);

} // namespace tarnel::test
