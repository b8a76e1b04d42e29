/*
 * Helpers of the chat integration fixture. startChatSite starts the fake platform server as the
 * shared agent's site and points the fake chat site at the user's prosody account. openStore opens
 * a store for an extension. startOnline starts the shared chat manager on that store and waits
 * until its init succeeds and its stream reaches state 4. TearDown drops the shared manager, the
 * parser factory and the network agent before releasing the store. startOnline hands `database` to
 * the manager, so openStore has to run before it.
 */
#include "ChatSiteTest.h"

#include "chat/QVChatManager.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/TestKit.h"

namespace tarnel::test {

void ChatSiteTest::startChatSite(const QString &chatUser)
{
    ASSERT_TRUE(platform.start());
    platform.useAsSharedAgentSite();
    user = chatUser;
    site.xmppDomain = server().domain();
    site.xmppUsername = user;
    site.xmppPin = ProsodyServer::passwordOf(user);
}

chat::QVChatManager &ChatSiteTest::startOnline(const QString &token, const QString &streamUser,
                                               QVXPhonebookManager *phonebook)
{
    chat::QVChatManager &m = chat::QVChatManager::sharedManager();
    m.start(database, chatStreamOf(streamUser.isEmpty() ? user : streamUser), phonebook, chatProfile(token));
    m.sendInitRequest();
    EXPECT_EVENTUALLY(m.isInitSuccess(), true, kLongWaitMs);
    // State 4 is the authenticated state, as TestClient::connectAndWait names it in its wait
    // message.
    EXPECT_EVENTUALLY(m.streamManager()->state(), 4, kLongWaitMs);
    return m;
}

void ChatSiteTest::openStore(const QString &extension)
{
    controller = std::make_shared<chatstore::QVXPersistenceController>(QStringLiteral("pbx.example.com"));
    ASSERT_TRUE(controller->isLoaded());
    database = std::make_shared<chatstore::QVChatDatabaseManager>(controller, extension);
    ASSERT_TRUE(database->localContact());
}

void ChatSiteTest::TearDown()
{
    // The engine goes first and the store last, with pending events run before the store is
    // released and again after it, so nothing still queued by the engine meets a store already
    // gone.
    chat::QVChatManager::resetSharedForTesting();
    chat::QVChatManager::setStanzaParserFactory(nullptr);
    QVXNetworkAgent::resetSharedForTesting();
    drainEvents();
    database.reset();
    controller.reset();
    drainEvents();
}

} // namespace tarnel::test
