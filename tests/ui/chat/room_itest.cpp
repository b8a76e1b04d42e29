// The chat room against prosody, the fake platform server and a real store: a text typed in the room reaches
// the peer's client, and a message that arrives while the room is shown is stored, listed, marked read and
// answered with the read sync to the user's other devices.
#include "chat/MessageStanza.h"
#include "chat/QVChatManager.h"
#include "chat/QVChatStreamManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/NotificationCenter.h"
#include "helpers/ChatSiteTest.h"
#include "helpers/XmppTestSupport.h"
#include "support/FakeChatSite.h"
#include "support/FakePlatformServer.h"
#include "support/TestKit.h"
#include "ui/chat/room/ChatRoom.h"

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;

static auto *const chatRoomProsody = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

const QString kRoomExtension = QStringLiteral("1001");

class ChatRoomSiteTest : public ChatSiteTest
{
protected:
    void SetUp() override
    {
        ProsodyTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(startChatSite(server().newUser(QStringLiteral("room"))));
        site.members = {kRoomExtension};
        installChatSite(platform, site);
        ASSERT_NO_FATAL_FAILURE(openStore(kRoomExtension));
        QVChatManager::setStanzaParserFactory(nullptr);
    }
    void TearDown() override
    {
        room.reset();
        ChatSiteTest::TearDown();
    }

    QVChatManager &online()
    {
        QVChatManager &m = QVChatManager::sharedManager();
        m.start(database, chatStreamOf(user), nullptr, chatProfile(QStringLiteral("tok-chat-room")));
        m.sendInitRequest();
        EXPECT_TRUE(waitUntil([&] { return m.isInitSuccess(); }, kLongWaitMs));
        EXPECT_TRUE(waitUntil([&] { return m.streamManager()->state() == 4; }, kLongWaitMs));
        sent = std::make_unique<StreamRecorder>();
        m.streamManager()->addStreamDelegate(sent.get());
        return m;
    }
    Context *context() const { return controller->mainContext(); }
    QVConversationPtr conversationWith(const QString &peer)
    {
        auto remote = QVContact::contactWithUserId(peer, QString(), context(), true);
        auto c = QVConversation::conversationWith(database->localContact().get(), remote.get(), context(), true);
        EXPECT_TRUE(context()->save());
        return c;
    }
    ChatRoom &open(QVChatManager &manager, const QVConversationPtr &conversation)
    {
        room = std::make_unique<ChatRoom>();
        ChatRoom::Sources sources;
        sources.databaseManager = database;
        sources.chatManager = &manager;
        sources.isShown = [] { return true; };
        room->setSources(sources);
        room->loadConversation(conversation);
        return *room;
    }
    // The read syncs sent to the user's own account, by the last message they name.
    QStringList readSyncs() const
    {
        QStringList out;
        for (const MessageStanza &m : sent->sent)
            if (!m.viewConversationLastMessageId().isEmpty())
                out << m.viewConversationLastMessageId();
        return out;
    }

    std::unique_ptr<StreamRecorder> sent;
    std::unique_ptr<ChatRoom> room;
};

TEST_F(ChatRoomSiteTest, ATextSentFromTheRoomArrivesAtThePeerAndIsListed)
{
    QVChatManager &manager = online();
    TestClient peer(server().newUser(QStringLiteral("room-peer")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    ChatRoom &r = open(manager, conversationWith(peer.jid().user));
    ASSERT_EQ(r.messages()->rowCount(), 0);

    const QString text = QStringLiteral("  hello <b>from</b> the room\nsecond line");
    r.setText(text);
    EXPECT_TRUE(r.send());
    EXPECT_EQ(r.text(), QString());
    EXPECT_TRUE(r.conversation()->draftText().isEmpty());

    const auto arrived = [&] {
        for (const MessageStanza &m : peer.recorder().received)
            if (m.body() == text)
                return true;
        return false;
    };
    EXPECT_TRUE(waitUntil(arrived, kLongWaitMs));
    // The sent message is listed at the bottom, as typed, outgoing.
    ASSERT_EVENTUALLY(r.messages()->rowCount(), 1, kLongWaitMs);
    const QModelIndex row = r.messages()->index(0, 0);
    EXPECT_EQ(row.data().toString(), text);
    EXPECT_FALSE(row.data(MessageWindowModel::IsIncomingRole).toBool());
}

TEST_F(ChatRoomSiteTest, AMessageArrivingWhileShownIsListedReadAndSyncedToTheOtherDevices)
{
    QVChatManager &manager = online();
    const QString from = QStringLiteral("2002");
    ChatRoom &r = open(manager, conversationWith(from));
    // Nothing listed: there is no read position to sync yet.
    EXPECT_EQ(readSyncs(), QStringList());

    auto live = MessageStanza::create(QStringLiteral("chat"), kRoomExtension + QStringLiteral("@") + server().domain(),
                                      QStringLiteral("live-room-1"));
    live.setFrom(from + QStringLiteral("@") + server().domain() + QStringLiteral("/r"));
    live.addBody(QStringLiteral("are you there?"));
    manager.didReceiveMessage(manager.streamManager().get(), live);

    ASSERT_EVENTUALLY(r.messages()->rowCount(), 1, kLongWaitMs);
    EXPECT_EQ(r.messages()->index(0, 0).data(MessageWindowModel::UidRole).toString(), "live-room-1");
    ASSERT_EVENTUALLY(r.messages()->index(0, 0).data(MessageWindowModel::IsReadRole).toBool(), true, kLongWaitMs);
    ASSERT_EVENTUALLY(readSyncs(), QStringList({"live-room-1"}), kLongWaitMs);
    EXPECT_FALSE(context()->hasChanges()) << "the read mark is saved";
}

} // namespace
