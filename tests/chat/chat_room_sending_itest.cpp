// The chat room's outgoing messages against prosody, the fake platform server and a real store: text,
// location and reply messages made on the background context and sent from the main context, group sends,
// and stored messages sent again.
#include "account/QVXUserProfile.h"
#include "chat/QVChatManager.h"
#include "chat/QVKChatRoomManager.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "helpers/XmppTestSupport.h"
#include "support/FakeChatSite.h"
#include "support/FakePlatformServer.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/TestKit.h"

#include <QJsonArray>
#include <QJsonObject>

#include <atomic>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;

static auto *const prosodyEnvironment = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

const QString kExtension = QStringLiteral("1001");

class ChatRoomSendingTest : public ProsodyTest
{
protected:
    void SetUp() override
    {
        ProsodyTest::SetUp();
        ASSERT_TRUE(platform.start());
        platform.useAsSharedAgentSite();
        user = server().newUser(QStringLiteral("crs"));
        site.xmppDomain = server().domain();
        site.xmppUsername = user;
        site.xmppPin = ProsodyServer::passwordOf(user);
        site.linkedServers = QJsonArray{QJsonObject{{"name", "site-a"}, {"xmpp_domain", server().domain()}}};
        site.members = {kExtension};
        installChatSite(platform, site);
        controller = std::make_shared<QVXPersistenceController>(QStringLiteral("pbx.example.com"));
        ASSERT_TRUE(controller->isLoaded());
        database = std::make_shared<QVChatDatabaseManager>(controller, kExtension);
        ASSERT_TRUE(database->localContact());
    }
    void TearDown() override
    {
        QVChatManager::resetSharedForTesting();
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
        database.reset();
        controller.reset();
        drainEvents();
    }

    // Started, init reply processed, stream online, what it sends recorded.
    QVChatManager &online()
    {
        QVChatManager &m = QVChatManager::sharedManager();
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setNetworkToken(QStringLiteral("tok-room"));
        profile->setServerVersion(QStringLiteral("5.1"));
        m.start(database,
                std::make_shared<QVChatStreamManager>(user, ProsodyServer::passwordOf(user), server().domain(),
                                                      server().host(), server().port(), QStringLiteral("5.1")),
                nullptr, profile);
        m.sendInitRequest();
        EXPECT_TRUE(waitUntil([&] { return m.isInitSuccess(); }, kLongWaitMs));
        EXPECT_TRUE(waitUntil([&] { return m.streamManager()->state() == 4; }, kLongWaitMs));
        sent = std::make_unique<StreamRecorder>();
        m.streamManager()->addStreamDelegate(sent.get());
        return m;
    }
    Context *context() const { return controller->mainContext(); }
    QVContactPtr local() const { return database->localContact(); }
    QVConversationPtr conversationWith(const QString &peer)
    {
        auto remote = QVContact::contactWithUserId(peer, QString(), context(), true);
        return QVConversation::conversationWith(local().get(), remote.get(), context(), true);
    }
    // The message stanzas sent to this bare address, in order.
    QList<MessageStanza> sentTo(const QString &to) const
    {
        QList<MessageStanza> out;
        for (const MessageStanza &m : sent->sent)
            if (Jid::parse(m.to()).bare() == to)
                out << m;
        return out;
    }

    FakePlatformServer platform;
    FakeChatSite site;
    QString user;
    std::shared_ptr<QVXPersistenceController> controller;
    std::shared_ptr<QVChatDatabaseManager> database;
    std::unique_ptr<StreamRecorder> sent;
};

TEST_F(ChatRoomSendingTest, TextLocationAndReplyMessagesAreStoredAndSentToTheContact)
{
    online();
    TestClient peer(server().newUser(QStringLiteral("crs-peer")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    const QVConversationPtr conversation = conversationWith(peer.jid().user);
    ASSERT_TRUE(context()->save());
    QVKChatRoomManager room(conversation);

    struct Case {
        const char *what;
        std::optional<QString> text;
        std::optional<ChatLocation> location;
        QString replyTo;
        bool forwarded;
        int kind;
    };
    const QList<Case> cases{
        {"text", QStringLiteral("hello there"), std::nullopt, QString(), false, MessageDataType::Text},
        {"location without text", std::nullopt, ChatLocation{52.37, 4.89}, QString(), false, MessageDataType::Location},
        {"reply", QStringLiteral("yes"), std::nullopt, QStringLiteral("answered-uid"), false, MessageDataType::Text},
        {"location reply, forwarded", QStringLiteral("here"), ChatLocation{-33.9, 151.2}, QStringLiteral("answered-2"),
         true, MessageDataType::Location},
    };
    LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const qsizetype before = sentTo(peer.bare()).size();
        room.sendMessage(c.text, c.location, c.replyTo, c.forwarded);
        ASSERT_TRUE(waitUntil([&] { return sentTo(peer.bare()).size() > before; }, kLongWaitMs));
        const MessageStanza stanza = sentTo(peer.bare()).last();
        const QVMessagePtr message = QVMessage::messageWithUid(stanza.elementID(), local().get(), context());
        ASSERT_TRUE(message);

        EXPECT_EQ(message->dataType(), c.kind);
        EXPECT_EQ(message->text(), c.text.value_or(QString()));
        EXPECT_EQ(message->text().isNull(), !c.text.has_value());
        EXPECT_EQ(message->replyTo(), c.replyTo);
        EXPECT_EQ(message->isForwarded().boolValue(), c.forwarded);
        EXPECT_FALSE(message->isIncoming().boolValue());
        EXPECT_TRUE(message->isRead().boolValue());
        EXPECT_EQ(message->state().intValue(), MessageState::New); // the chat manager's from here on
        EXPECT_EQ(message->senderContact(), local());
        EXPECT_EQ(message->inConversation(), conversation);
        EXPECT_EQ(conversation->lastMessage(), message);
        EXPECT_EQ(message->latitude().hasValue(), c.location.has_value());
        if (c.location) {
            EXPECT_DOUBLE_EQ(message->latitude().doubleValue(), c.location->latitude);
            EXPECT_DOUBLE_EQ(message->longitude().doubleValue(), c.location->longitude);
            EXPECT_EQ(stanza.latitude(), c.location->latitude);
        }

        EXPECT_EQ(stanza.type(), "chat");
        EXPECT_EQ(stanza.body(), c.text.value_or(QString()));
        EXPECT_EQ(stanza.replyToMessageId(), c.replyTo);
        EXPECT_EQ(stanza.isForwarded(), c.forwarded);
    }
    EXPECT_TRUE(waitUntil([&] { return peer.recorder().countBody(QStringLiteral("hello there")) == 1; }, kLongWaitMs));
    // The contents are the user's: the log names messages by id only.
    for (const QString &line : log.lines()) {
        EXPECT_FALSE(line.contains(QStringLiteral("hello there"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("52.37"))) << line.toStdString();
    }
}

TEST_F(ChatRoomSendingTest, AGroupConversationSendsToItsRoom)
{
    online();
    const auto group = QVGroupConversation::groupConversationWithGroupId(QStringLiteral("g7"), QString(), local().get(),
                                                                         context(), true);
    ASSERT_TRUE(group && context()->save());
    const QString roomJid = QStringLiteral("g7@conference.") + server().domain();
    QVKChatRoomManager room(group);
    room.sendMessage(QStringLiteral("to all"), std::nullopt, QString(), false);
    ASSERT_TRUE(waitUntil([&] { return !sentTo(roomJid).isEmpty(); }, kLongWaitMs));
    processEventsFor(100);
    const QList<MessageStanza> out = sentTo(roomJid);
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0].type(), "groupchat");
    const QVMessagePtr message = QVMessage::messageWithUid(out[0].elementID(), local().get(), context());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->inConversation(), group);
}

TEST_F(ChatRoomSendingTest, StoredFailedMessagesAreSentAgainUnderTheirOwnIds)
{
    online();
    TestClient peer(server().newUser(QStringLiteral("crs-again")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    const QVConversationPtr conversation = conversationWith(peer.jid().user);
    QList<QVMessagePtr> failed;
    for (const QString &text : {QStringLiteral("first try"), QStringLiteral("second try")}) {
        failed << QVMessage::newMessageWithUid(QString(), text, nullptr, local().get(), false,
                                               QDateTime::currentDateTimeUtc(), true, MessageState::Failed, QString(),
                                               conversation.get(), context(), false);
    }
    ASSERT_TRUE(context()->save());
    QVKChatRoomManager room(conversation);
    for (const QVMessagePtr &message : failed)
        room.sendStoredMessage(message.get());
    ASSERT_TRUE(waitUntil([&] { return sentTo(peer.bare()).size() == 2; }, kLongWaitMs));
    const QList<MessageStanza> out = sentTo(peer.bare());
    EXPECT_EQ(out[0].elementID(), failed[0]->uid());
    EXPECT_EQ(out[1].elementID(), failed[1]->uid());
    EXPECT_TRUE(waitUntil([&] { return peer.recorder().countBody(QStringLiteral("second try")) == 1; }, kLongWaitMs));
    EXPECT_EQ(peer.recorder().countBody(QStringLiteral("first try")), 1);
}

TEST_F(ChatRoomSendingTest, WithoutARunningChatManagerNothingIsCreated)
{
    const QVConversationPtr conversation = conversationWith(QStringLiteral("2002"));
    ASSERT_TRUE(context()->save());
    QVKChatRoomManager room(conversation);
    bool called = false;
    ObjectId id(Table::Message, 7);
    room.createMessage(QStringLiteral("nobody hears"), std::nullopt, QString(), false, [&](ObjectId created) {
        called = true;
        id = created;
    });
    EXPECT_TRUE(called); // at once, on this thread
    EXPECT_FALSE(id);
    room.sendMessage(QStringLiteral("nobody hears"), std::nullopt, QString(), false);
    processEventsFor(100);
    EXPECT_EQ(context()->count(QVMessage::fetchRequest()), 0);
}

TEST_F(ChatRoomSendingTest, CreatedMessagesAreHandedOverByIdWithoutBeingSent)
{
    online();
    const QVConversationPtr conversation = conversationWith(QStringLiteral("2002"));
    ASSERT_TRUE(context()->save());
    QVKChatRoomManager room(conversation);
    std::atomic<bool> done = false;
    ObjectId id;
    room.createMessage(std::nullopt, ChatLocation{1.5, 2.5}, QString(), false, [&](ObjectId created) {
        id = created;
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }, kLongWaitMs));
    ASSERT_TRUE(id);
    processEventsFor(100);
    const auto message = context()->existing<QVMessage>(id);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->dataType(), MessageDataType::Location);
    EXPECT_TRUE(sentTo(QStringLiteral("2002@") + server().domain()).isEmpty());
}

TEST_F(ChatRoomSendingTest, AForwardedLocationKeepsItsTextAndCoordinateButAnswersNothing)
{
    online();
    TestClient peer(server().newUser(QStringLiteral("crs-fwd")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    const QVConversationPtr from = conversationWith(QStringLiteral("2002"));
    const QVConversationPtr to = conversationWith(peer.jid().user);
    const QVMessagePtr original = QVMessage::newMessageWithUid(
        QString(), QStringLiteral("meet here"), nullptr, local().get(), false, QDateTime::currentDateTimeUtc(), true,
        MessageState::Sent, QStringLiteral("earlier"), from.get(), context(), false);
    original->setLatitude(48.85);
    original->setLongitude(2.35);
    ASSERT_TRUE(context()->save());
    ASSERT_EQ(original->dataType(), MessageDataType::Location);

    QVKChatRoomManager room(to);
    room.forwardMessage(original.get());
    ASSERT_TRUE(waitUntil([&] { return !sentTo(peer.bare()).isEmpty(); }, kLongWaitMs));
    const MessageStanza stanza = sentTo(peer.bare()).first();
    EXPECT_NE(stanza.elementID(), original->uid());
    EXPECT_TRUE(stanza.isForwarded());
    EXPECT_EQ(stanza.body(), "meet here");
    EXPECT_EQ(stanza.latitude(), 48.85);
    const QVMessagePtr copy = QVMessage::messageWithUid(stanza.elementID(), local().get(), context());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->inConversation(), to);
    EXPECT_TRUE(copy->isForwarded().boolValue());
    EXPECT_TRUE(copy->replyTo().isEmpty());
    EXPECT_EQ(copy->dataType(), MessageDataType::Location);
    EXPECT_DOUBLE_EQ(copy->longitude().doubleValue(), 2.35);
}

TEST_F(ChatRoomSendingTest, ForwardingWhatIsNotOnThisMachineSendsNothing)
{
    online();
    const QVConversationPtr from = conversationWith(QStringLiteral("2002"));
    const QVConversationPtr to = conversationWith(QStringLiteral("2003"));
    struct Case {
        const char *what;
        QString fileName, mimeType;
        bool hasAttachment;
        int kind;
    };
    const QList<Case> cases{
        {"file never downloaded", QStringLiteral("report.pdf"), QStringLiteral("application/pdf"), true,
         MessageDataType::File},
        {"image never downloaded", QStringLiteral("photo.jpg"), QStringLiteral("image/jpeg"), true,
         MessageDataType::Image},
        {"plain text", QString(), QString(), false, MessageDataType::Text},
    };
    QList<QVMessagePtr> originals;
    for (const Case &c : cases) {
        const QVAttachmentPtr attachment =
            c.hasAttachment ? QVAttachment::attachmentWithFileName(c.fileName, c.mimeType, 0, context()) : nullptr;
        if (attachment)
            attachment->setHasThumbnail(c.kind == MessageDataType::Image);
        originals << QVMessage::newMessageWithUid(QString(), QStringLiteral("see this"), attachment.get(),
                                                  local().get(), true, QDateTime::currentDateTimeUtc(), true,
                                                  MessageState::New, QString(), from.get(), context(), false);
    }
    ASSERT_TRUE(context()->save());
    const qint64 stored = context()->count(QVMessage::fetchRequest());
    LogCapture log;
    QVKChatRoomManager room(to);
    for (int i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_EQ(originals[i]->dataType(), cases[i].kind);
        ASSERT_FALSE(originals[i]->attachment() && originals[i]->attachment()->hasLocalFile());
        room.forwardMessage(originals[i].get());
    }
    processEventsFor(200);
    EXPECT_EQ(context()->count(QVMessage::fetchRequest()), stored);
    EXPECT_TRUE(sent->sent.isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("Fail to get file data")));
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains(QStringLiteral("report.pdf"))) << line.toStdString();
}

} // namespace
