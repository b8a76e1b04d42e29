/*
 * Inserts a message through a new background context of the store's container and links it to the
 * conversation. It saves, then drains events so that whatever the save posted has run before the
 * id is returned.
 */
#include "StoredElsewhere.h"

#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "support/TestKit.h"

#include <gtest/gtest.h>

namespace tarnel::test {

chatstore::ObjectId storeMessageFromAnotherContext(chatstore::QVChatDatabaseManager &database, chatstore::ObjectId chat,
                                                   const QString &uid, const QString &text, const QDateTime &time,
                                                   bool asLast)
{
    using namespace chatstore;
    auto background = database.persistenceController()->persistentContainer()->newBackgroundContext();
    ObjectId id;
    // performAndWait blocks until the block has run, so id is set on return.
    background->performAndWait([&] {
        auto m = background->insert<QVMessage>();
        m->setUid(uid);
        m->setText(text);
        m->setTime(time);
        m->setIsIncoming(true);
        m->setIsRead(true);
        // `chat` must name a conversation that already exists in the store.
        auto conversation = background->existing<QVConversation>(chat);
        m->setInConversation(conversation.get());
        if (asLast)
            conversation->setLastMessage(m.get());
        // EXPECT records a failed save but still returns the id.
        EXPECT_TRUE(background->save());
        id = m->objectID();
    });
    drainEvents();
    return id;
}

} // namespace tarnel::test
