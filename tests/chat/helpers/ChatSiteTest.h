#pragma once

#include "XmppTestSupport.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVXPersistenceController.h"
#include "support/FakeChatSite.h"
#include "support/FakePlatformServer.h"

#include <memory>

namespace tarnel {
class QVXPhonebookManager;
namespace chat {
class QVChatManager;
}
} // namespace tarnel

namespace tarnel::test {

// What the chat engine's integration tests start from: a chat account on the shared prosody, the fake platform
// server serving its chat site to the shared network agent, and a real store. After each test the engine, the
// stanza parser a test put in and the agent are dropped before the store closes.
class ChatSiteTest : public ProsodyTest
{
protected:
    // Starts the platform server as the agent's site, its chat site naming `chatUser`'s account on prosody.
    // Call it under ASSERT_NO_FATAL_FAILURE.
    void startChatSite(const QString &chatUser);
    // A store of its own whose local contact is `extension`. Call it under ASSERT_NO_FATAL_FAILURE.
    void openStore(const QString &extension);
    void TearDown() override;
    // The shared chat manager started on the store with `streamUser`'s stream (the site's account when empty)
    // and a profile carrying `token`, its init reply processed and its stream online.
    chat::QVChatManager &startOnline(const QString &token, const QString &streamUser = QString(),
                                     QVXPhonebookManager *phonebook = nullptr);

    FakePlatformServer platform;
    FakeChatSite site;
    QString user;
    std::shared_ptr<chatstore::QVXPersistenceController> controller;
    std::shared_ptr<chatstore::QVChatDatabaseManager> database;
};

} // namespace tarnel::test
