// The quick reply of a chat notification from end to end: a peer's message arrives over prosody at the
// running chat engine, is announced on a notification server of the test's own (a private session bus), the
// server answers with an inline reply, and the peer receives that reply over prosody as an answer to its
// message while the conversation keeps it. The server plays no sounds, so the program plays its own chime.
#include "account/QVXUserProfile.h"
#include "chat/QVChatManager.h"
#include "chat/QVChatStreamManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "helpers/ChatSiteTest.h"
#include "helpers/XmppTestSupport.h"
#include "support/FakeChatSite.h"
#include "support/FakePlatformServer.h"
#include "support/RecordingNotificationServer.h"
#include "support/SecretServiceSession.h"
#include "support/TestKit.h"
#include "ui/desktop/ChatNotifications.h"
#include "ui/desktop/DesktopNotifications.h"

#include <QDBusConnection>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;

static auto *const quickReplyProsody = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

// As on the platform, the chat account of an extension is named after it: messages are addressed to it.
const QString kQuickReplyExtension = QStringLiteral("1001");
const QString kQuickReplyPeer = QStringLiteral("2002");

// Stands in for the speakers: what the program played itself.
struct QuickReplySoundPlayer final : AlertSoundPlayer {
    std::vector<AlertSound> played;
    void play(AlertSound sound) override { played.push_back(sound); }
};

class ChatQuickReplyTest : public ChatSiteTest
{
protected:
    void SetUp() override
    {
        ProsodyTest::SetUp();
        TARNEL_REQUIRE_PEER(SecretServiceSession::isAvailable(), "dbus-daemon");
        ASSERT_TRUE(session.start(SecretServiceSession::Mode::BusOnly)) << session.log().toStdString();
        connectionName = QStringLiteral("tarnel-quick-reply-%1").arg(quintptr(this));
        bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(session.busAddress(), connectionName));
        ASSERT_TRUE(bus->isConnected());

        server().addUser(kQuickReplyExtension, ProsodyServer::passwordOf(kQuickReplyExtension));
        server().addUser(kQuickReplyPeer, ProsodyServer::passwordOf(kQuickReplyPeer));
        ASSERT_NO_FATAL_FAILURE(startChatSite(kQuickReplyExtension));
        site.linkedServers = QJsonArray{QJsonObject{{"name", "site-a"}, {"xmpp_domain", server().domain()}}};
        site.members = {kQuickReplyExtension, kQuickReplyPeer};
        installChatSite(platform, site);
        ASSERT_NO_FATAL_FAILURE(openStore(kQuickReplyExtension));
        // The engine's own stanza parser: the message is stored and announced as in the product.
        QVChatManager::setStanzaParserFactory(nullptr);
    }
    void TearDown() override
    {
        ChatSiteTest::TearDown();
        bus.reset();
        QDBusConnection::disconnectFromBus(connectionName);
    }

    // Started, init reply processed, stream online.
    QVChatManager &online()
    {
        QVChatManager &m = startOnline(QStringLiteral("tok-quick-reply"));
        return m;
    }
    Context *context() const { return controller->mainContext(); }
    QVContactPtr local() const { return database->localContact(); }

    // What the main screen gives the hub, with the chat room closed and the program in the background.
    ChatNotifications::Hooks hooks()
    {
        ChatNotifications::Hooks h;
        h.applicationActive = [] { return false; };
        h.openConversation = [] { return QVConversationPtr(); };
        h.localContact = [] { return QVChatManager::sharedManager().localContact(); };
        h.mainContext = [this] { return context(); };
        h.showConversation = [this](const QVConversationPtr &c) { opened.append(c ? c->objectID() : ObjectId()); };
        return h;
    }

    // The messages with this body that the peer received.
    static QList<MessageStanza> receivedWithBody(TestClient &peer, const QString &body)
    {
        QList<MessageStanza> out;
        for (const MessageStanza &m : peer.recorder().received)
            if (m.body() == body)
                out << m;
        return out;
    }

    SecretServiceSession session;
    QString connectionName;
    std::unique_ptr<QDBusConnection> bus;
    QList<ObjectId> opened;
};

TEST_F(ChatQuickReplyTest, AnInlineReplyReachesThePeerAsAnAnswerToItsMessage)
{
    RecordingNotificationServer desktop(
        session.busAddress(), {QStringLiteral("body"), QStringLiteral("actions"), QStringLiteral("inline-reply")});
    ASSERT_TRUE(desktop.isServing());
    DesktopNotifications notifications(*bus);
    notifications.setApplicationActive([] { return false; });
    auto speakers = std::make_shared<QuickReplySoundPlayer>();
    notifications.setSoundPlayer(speakers);
    ChatNotifications hub(&notifications);
    hub.setHooks(hooks());
    QVChatManager &manager = online();
    ASSERT_TRUE(manager.isRunning());

    TestClient peer(kQuickReplyPeer);
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    const QString ownBare = user + QLatin1Char('@') + server().domain();
    const QString question = QStringLiteral("Lunch at noon?");
    const QString questionId = QStringLiteral("qr-question-1");
    peer.sendChat(ownBare, question, questionId);

    // Announced, with the reply field the server offers.
    ASSERT_EVENTUALLY(desktop.shown().size(), 1u, kLongWaitMs);
    const RecordingNotificationServer::Shown shown = desktop.shown().front();
    const QVMessagePtr asked = QVMessage::messageWithUid(questionId, local().get(), context());
    ASSERT_TRUE(asked);
    const QVConversationPtr conversation = asked->inConversation();
    ASSERT_TRUE(conversation && conversation->remoteContact());
    EXPECT_EQ(conversation->remoteContact()->userId(), peer.jid().user);
    EXPECT_EQ(shown.summary, conversation->remoteContact()->displayName());
    EXPECT_EQ(shown.body, question);
    // This server plays no sounds: the program chimes itself.
    EXPECT_FALSE(shown.hints.contains(QStringLiteral("sound-name")));
    EXPECT_EQ(speakers->played, std::vector<AlertSound>{AlertSound::Message});
    EXPECT_TRUE(shown.actions.contains(DesktopNotifications::kInlineReplyAction))
        << shown.actions.join(u',').toStdString();

    // The user types the answer into the notification.
    const QString answer = QStringLiteral("Yes, see you there");
    desktop.reply(shown.id, answer);

    ASSERT_EVENTUALLY(receivedWithBody(peer, answer).size(), 1, kLongWaitMs);
    const MessageStanza delivered = receivedWithBody(peer, answer).front();
    EXPECT_EQ(delivered.replyToMessageId(), questionId);
    EXPECT_EQ(delivered.fromJid().bare(), ownBare);
    EXPECT_EQ(delivered.type(), QStringLiteral("chat"));

    // The conversation keeps the reply as the user's own answer to the question, and it was opened.
    const QVMessagePtr reply = QVMessage::messageWithUid(delivered.elementID(), local().get(), context());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text(), answer);
    EXPECT_EQ(reply->replyTo(), questionId);
    EXPECT_FALSE(reply->isIncoming().boolValue());
    EXPECT_EQ(reply->senderContact(), local());
    EXPECT_EQ(reply->inConversation(), conversation);
    EXPECT_EQ(conversation->lastMessage(), reply);
    EXPECT_EQ(opened, QList<ObjectId>{conversation->objectID()});
    // The server's acknowledgement marks it sent, as any message typed in the chat room.
    EXPECT_EVENTUALLY(reply->state().intValue(), int(MessageState::Sent), kLongWaitMs);
    tarnel::test::nothingHappensFor(300, "Our own reply is not announced back to us, nor does it chime",
                                    [&] { return desktop.shown().size() == 1u && speakers->played.size() == 1u; });
    EXPECT_EQ(desktop.shown().size(), 1u);
    EXPECT_EQ(speakers->played.size(), 1u);
}

} // namespace
