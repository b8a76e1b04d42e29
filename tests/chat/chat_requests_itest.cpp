// The chat's REST requests against the fake platform server, with a real store stack: init and unread
// (paths and parameters per server version, ordered conversion), message states, group details, membership
// changes with their XMPP follow-ups, and thumbnails.
#include "account/QVXNetworkTokenRequest.h"
#include "account/QVXUserProfile.h"
#include "chat/ChatStanzas.h"
#include "chat/GroupActionSender.h"
#include "chat/QVXAddMemberRequest.h"
#include "chat/QVXChangeGroupAvatarRequest.h"
#include "chat/QVXChangeGroupNameRequest.h"
#include "chat/QVXCreateGroupRequest.h"
#include "chat/QVXGetGroupRequest.h"
#include "chat/QVXGetUserContactRequest.h"
#include "chat/QVXGetMessageStateRequest.h"
#include "chat/QVXGetUnreadMessagesRequest.h"
#include "chat/QVXInitRequest.h"
#include "chat/QVXMakeAdminRequest.h"
#include "chat/QVXRemoveMemberRequest.h"
#include "chat/QVChatManager.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVSystemMessage.h"
#include "directory/QVXPhonebookRecord.h"
#include "foundation/NotificationCenter.h"
#include "chatstore/QVXFetchThumbnailRequest.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/QVXMessageSettings.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/FakeChatSite.h"
#include "support/FakePlatformServer.h"
#include "support/QtPrinters.h"
#include "support/RecordingRequestDelegate.h"
#include "support/TestKit.h"

#include "chat/helpers/TwoSites.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>

using namespace tarnel::chat;
using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;
using tarnel::chat::MessageStanza;

namespace {

const QString kRequestsToken = QStringLiteral("tok-chat");
const Jid kSelf = Jid::make(QStringLiteral("1001"), QStringLiteral("xmpp.local"), QStringLiteral("dev-1"));

// What the membership requests send over XMPP.
struct RecordingSender final : chat::GroupActionSender {
    struct Invite {
        QStringList userIds;
        QString room;
        bool sendMucJoin;
    };
    struct Command {
        int type;
        QString to;
        QString text;
    };
    QList<Invite> invites;
    QList<Command> commands;
    void xmppInviteContacts(const std::vector<QVContactPtr> &contacts, const QString &roomJid,
                            bool sendMucJoin) override
    {
        QStringList ids;
        for (const auto &c : contacts)
            ids << c->userId();
        invites.append({ids, roomJid, sendMucJoin});
    }
    void sendCommandWithType(int type, const QString &to, const QString &text) override
    {
        commands.append({type, to, text});
    }
    QList<MessageStanza> stanzas;
    void sendStanza(const MessageStanza &stanza) override { stanzas.append(stanza); }
};

// Collects one conversion's completion, which may come on a worker thread.
struct Converted {
    std::mutex mutex;
    std::atomic<int> calls = 0;
    std::optional<QList<MessageStanza>> stanzas;
    bool onMainThread = false;
    QVXInitRequest::ConvertCompletion completion()
    {
        return [this](std::optional<QList<MessageStanza>> result) {
            std::lock_guard lock(mutex);
            stanzas = std::move(result);
            onMainThread = QThread::currentThread() == qApp->thread();
            ++calls;
        };
    }
    testing::AssertionResult wait()
    {
        return waitFor(
            "the completion's call count", [this] { return calls.load(); }, testing::Gt(0));
    }
    QStringList ids()
    {
        std::lock_guard lock(mutex);
        QStringList out;
        if (stanzas)
            for (const MessageStanza &s : *stanzas)
                out << s.elementID();
        return out;
    }
};

class ChatRequestsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        configureTwoSites();
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        site.members = {QStringLiteral("1001"), QStringLiteral("2002")};
        controller = std::make_shared<QVXPersistenceController>(QStringLiteral("pbx.example.com"));
        ASSERT_TRUE(controller->isLoaded());
        context = controller->mainContext();
        local = QVContact::contactWithUserId(QStringLiteral("1001"), QString(), context, true);
        ASSERT_TRUE(context->save());
        chat::GroupActionSender::install(&sender);
    }
    void TearDown() override
    {
        chat::GroupActionSender::install(nullptr);
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
        local.reset();
        controller.reset();
        drainEvents();
    }

    // Starts the request and waits for its outcome.
    template<typename R> testing::AssertionResult run(const std::shared_ptr<R> &request)
    {
        const int before = int(delegate.outcomes.size());
        request->setDelegate(&delegate);
        request->start();
        return delegate.waitForSuccess(before + 1);
    }

    FakePlatformServer server;
    FakeChatSite site;
    RecordingRequestDelegate delegate;
    RecordingSender sender;
    std::shared_ptr<QVXPersistenceController> controller;
    Context *context = nullptr;
    QVContactPtr local;
};

// ---- chat init

TEST_F(ChatRequestsTest, InitAsksForPartnersOnlyFromServer51WithAnEmptyStore)
{
    installChatSite(server, site);
    struct Case {
        const char *version;
        bool alsoInitMessages;
        QVariantMap parameters;
    };
    const QVariantMap plain{{"linkedservers", "1"}, {"remotegroups", "1"}};
    QVariantMap all = plain;
    all.insert("contact", "1");
    all.insert("format", "app");
    for (const Case &c : {Case{"5.0", true, plain}, Case{"5.0", false, plain}, Case{"5.1", true, all},
                          Case{"5.1", false, plain}, Case{"5.10", true, all}, Case{"4.9", true, plain}}) {
        SCOPED_TRACE(std::string(c.version) + (c.alsoInitMessages ? " +messages" : ""));
        auto request = QVXNetworkTokenRequest::create<QVXInitRequest>(kRequestsToken, QStringLiteral("1001"), c.version);
        request->setAlsoInitMessages(c.alsoInitMessages);
        ASSERT_TRUE(run(request));
        const RecordedRequest r = server.lastRequest();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, FakePlatformServer::restPath("post/im/user/1001/init"));
        EXPECT_EQ(r.parameters(), c.parameters);
        EXPECT_EQ(r.header("X-zelvo-App-Token"), kRequestsToken.toUtf8());
    }
}

TEST_F(ChatRequestsTest, InitReplyGivesTheAccountAndKeepsTheUploadLimit)
{
    site.xmppDomain = QStringLiteral("xmpp.local");
    site.xmppUsername = QStringLiteral("im-1001");
    site.xmppPin = QStringLiteral("pin 1001");
    site.maxUploadFileSize = 25;
    site.linkedServers = QJsonArray{QJsonObject{{"name", "site-b"}, {"xmpp_domain", "xmpp.b"}},
                                    QJsonObject{{"xmpp_domain", "nameless.example"}}};
    installChatSite(server, site);

    // A user id with characters of a path stays one segment.
    auto request = QVXNetworkTokenRequest::create<QVXInitRequest>(kRequestsToken, QStringLiteral("10 01/x"), "5.2");
    ASSERT_TRUE(run(request));
    EXPECT_EQ(server.lastRequest().path, FakePlatformServer::restPath("post/im/user/10%2001%2Fx/init"));
    EXPECT_EQ(request->domain(), "xmpp.local");
    EXPECT_EQ(request->xmppUsername(), "im-1001");
    EXPECT_EQ(request->xmppPassword(), "pin 1001");
    EXPECT_EQ(request->linkedServers(), (QVariantMap{{"site-b", "xmpp.b"}}));
    EXPECT_EQ(QVXMessageSettings::stringForKey(kMaxUploadFileSizeKey), "25");

    // A refused init changes nothing.
    server.rest(
        "POST", "post/im/user/*/init",
        FakeResponse::json(QJsonObject{{"success", false}, {"settings", QJsonObject{{"max_upload_filesize", 1}}}}));
    auto refused = QVXNetworkTokenRequest::create<QVXInitRequest>(kRequestsToken, QStringLiteral("1001"), "5.2");
    EXPECT_FALSE(run(refused));
    EXPECT_EQ(QVXMessageSettings::stringForKey(kMaxUploadFileSizeKey), "25");
}

TEST_F(ChatRequestsTest, ASecondInitIsRefusedWhileOneRuns)
{
    server.rest("POST", "post/im/user/*/init", FakeResponse::json(chatInitReply(site, false)).withDelay(300));
    auto first = QVXNetworkTokenRequest::create<QVXInitRequest>(kRequestsToken, QStringLiteral("1001"), "5.2");
    auto second = QVXNetworkTokenRequest::create<QVXInitRequest>(kRequestsToken, QStringLiteral("1001"), "5.2");
    first->setDelegate(&delegate);
    second->setDelegate(&delegate);
    first->start();
    second->start();
    ASSERT_TRUE(delegate.waitForOutcomes(2));
    EXPECT_EQ(delegate.successes(), 1);
    EXPECT_EQ(delegate.outcomes.first().error.code, QVXNetworkErrorDuplicateRequest);
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(ChatRequestsTest, InitConversionKeepsReplyOrderAndUnreadCountsOfFailedMessages)
{
    site.contacts = QJsonArray{
        initContactJson(
            "2002",
            historyChatMessageJson("d2-abcdefgh-1680000001000", "2002@xmpp.local", "1001@xmpp.local", "hi", 1680000001),
            2),
        initContactJson("g1", brokenHistoryMessageJson("bad-1"), 5, true),
        initContactJson("2003", QJsonObject(), 7),
        initContactJson(
            "3001",
            historyChatMessageJson("d3-abcdefgh-1680000002000", "3001@xmpp.b", "1001@xmpp.local", "hello", 1680000002),
            1, false, "site-b"),
    };
    installChatSite(server, site);
    auto request = QVXNetworkTokenRequest::create<QVXInitRequest>(kRequestsToken, QStringLiteral("1001"), "5.2");
    request->setAlsoInitMessages(true);
    ASSERT_TRUE(run(request));

    request->setLocalContact(local);
    request->setMyJID(kSelf);
    Converted converted;
    request->convertResponseToXmlArrayWithPersistenceController(controller.get(), converted.completion());
    ASSERT_TRUE(converted.wait());
    tarnel::test::nothingHappensFor(50, "No second call of the completion follows", [&] {
        return converted.calls == 1
            && converted.ids() == (QStringList{"d2-abcdefgh-1680000001000", "d3-abcdefgh-1680000002000"})
            && !converted.onMainThread && request->contactXmlArray().size() == 2;
    });
    EXPECT_EQ(converted.calls, 1);
    EXPECT_EQ(converted.ids(), (QStringList{"d2-abcdefgh-1680000001000", "d3-abcdefgh-1680000002000"}));
    EXPECT_FALSE(converted.onMainThread) << "the last partner was converted on the worker";
    EXPECT_EQ(request->contactXmlArray().size(), 2);

    // Each partner with a message has its conversation, with the server's unread count, saved.
    const auto group = QVGroupConversation::groupConversationWithGroupId("g1", QString(), local.get(), context, false);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->messageInitCount().integerValue(), 5) << "kept although its message did not convert";
    const auto ann = QVContact::contactWithUserId("2002", QString(), context, false);
    ASSERT_TRUE(ann);
    EXPECT_EQ(
        QVConversation::conversationWith(local.get(), ann.get(), context, false)->messageInitCount().integerValue(), 2);
    const auto linked = QVContact::contactWithUserId("3001", "site-b", context, false);
    ASSERT_TRUE(linked);
    EXPECT_TRUE(QVConversation::conversationWith(local.get(), linked.get(), context, false));
    EXPECT_FALSE(QVContact::contactWithUserId("2003", QString(), context, false)) << "no message, nothing made";
    EXPECT_FALSE(context->hasChanges());
}

TEST_F(ChatRequestsTest, InitConversionWithoutMessagesCompletesAtOnce)
{
    // Partners, but none with a message: an empty list, on the calling thread.
    site.contacts = QJsonArray{initContactJson("2002", QJsonObject(), 1), initContactJson("2003", QJsonObject(), 0)};
    installChatSite(server, site);
    auto request = QVXNetworkTokenRequest::create<QVXInitRequest>(kRequestsToken, QStringLiteral("1001"), "5.2");
    request->setAlsoInitMessages(true);
    ASSERT_TRUE(run(request));
    request->setLocalContact(local);
    Converted empty;
    request->convertResponseToXmlArrayWithPersistenceController(controller.get(), empty.completion());
    EXPECT_EQ(empty.calls, 1);
    EXPECT_TRUE(empty.onMainThread);
    ASSERT_TRUE(empty.stanzas.has_value());
    EXPECT_TRUE(empty.stanzas->isEmpty());

    // No partners at all (not asked for): nothing.
    auto plain = QVXNetworkTokenRequest::create<QVXInitRequest>(kRequestsToken, QStringLiteral("1001"), "5.2");
    ASSERT_TRUE(run(plain));
    Converted nothing;
    plain->convertResponseToXmlArrayWithPersistenceController(controller.get(), nothing.completion());
    EXPECT_EQ(nothing.calls, 1);
    EXPECT_FALSE(nothing.stanzas.has_value());
}

// ---- unread

TEST_F(ChatRequestsTest, UnreadPathAndParametersPerServerVersion)
{
    installChatSite(server, site);
    const Jid me = Jid::make("10/01", "xmpp.local", "dev-1");
    struct Case {
        const char *version;
        const char *path;
    };
    for (const Case &c : {Case{"5.0", "v1/get/im/user/10%2F01/unread"}, Case{"4.4", "v1/get/im/user/10%2F01/unread"},
                          Case{"5.1", "v2/get/im/user/10%2F01/unread"}, Case{"5.2", "v2/get/im/user/10%2F01/unread"}}) {
        SCOPED_TRACE(c.version);
        auto request = QVXNetworkTokenRequest::create<QVXGetUnreadMessagesRequest>(kRequestsToken, me, c.version);
        EXPECT_EQ(request->numberOfAttemptsLeft(), std::numeric_limits<int>::max());
        request->setNumberOfAttemptsLeft(1);
        ASSERT_TRUE(run(request));
        EXPECT_EQ(server.lastRequest().method, "GET");
        EXPECT_EQ(server.lastRequest().path, FakePlatformServer::restPath(c.path));
        EXPECT_TRUE(server.lastRequest().parameters().isEmpty()) << "nothing set, nothing sent";
    }

    auto request = QVXNetworkTokenRequest::create<QVXGetUnreadMessagesRequest>(kRequestsToken, kSelf, "5.1");
    request->setNumberOfAttemptsLeft(1);
    request->setMessageId("m-1");
    request->setStartTimeString("1680000000.75");
    request->setGroupChat(true);
    request->setServerMapping(QVariantMap{{"site-b", QVariantMap{{"msgId", "g-9"}, {"starttime", "1680000001"}}}});
    ASSERT_TRUE(run(request));
    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.parameters(),
              (QVariantMap{{"msgId", "m-1"},
                           {"starttime", "1680000000"},
                           {"groupchat", "1"},
                           {"serverMapping", R"({"site-b":{"msgId":"g-9","starttime":"1680000001"}})"}}));
}

TEST_F(ChatRequestsTest, UnreadRepliesCountByTheirSuccess)
{
    struct Case {
        QByteArray body;
        bool success;
    };
    for (const Case &c : {Case{R"({"success": true, "messages": []})", true}, Case{R"({"success": "1"})", true},
                          Case{R"({"success": false, "messages": []})", false}, Case{R"({"messages": []})", false},
                          Case{R"([{"success": true}])", false}, Case{"not json", false}}) {
        SCOPED_TRACE(c.body.toStdString());
        server.rest("GET", "v2/get/im/user/*/unread", FakeResponse::jsonText(c.body));
        auto request = QVXNetworkTokenRequest::create<QVXGetUnreadMessagesRequest>(kRequestsToken, kSelf, "5.2");
        request->setNumberOfAttemptsLeft(1);
        EXPECT_EQ(bool(run(request)), c.success);
    }
}

TEST_F(ChatRequestsTest, UnreadConversionKeepsOrderAndLeavesOutWhatDoesNotConvert)
{
    const QJsonArray good = historyChatMessagesJson(2, "d2", "2002@xmpp.local", "1001@xmpp.local");
    site.unreadMessages = QJsonArray{good.at(0), brokenHistoryMessageJson("bad"), good.at(1)};
    site.readStatus = QJsonArray{QJsonObject{{"msgId", "m-7"}, {"toJid", "2002@xmpp.local"}, {"isGroup", false}}};
    installChatSite(server, site);
    auto request = QVXNetworkTokenRequest::create<QVXGetUnreadMessagesRequest>(kRequestsToken, kSelf, "5.2");
    request->setNumberOfAttemptsLeft(1);
    ASSERT_TRUE(run(request));
    EXPECT_EQ(request->readStatuses(), QJsonValue(site.readStatus));

    Converted converted;
    request->convertResponseToXmlArray(converted.completion());
    ASSERT_TRUE(converted.wait());
    tarnel::test::nothingHappensFor(50, "No second call of the completion follows", [&] {
        return converted.calls == 1
            && converted.ids() == (QStringList{"d2-abcdefgh-1680000001000", "d2-abcdefgh-1680000002000"})
            && !converted.onMainThread && request->resultXmlArray().size() == 2;
    });
    EXPECT_EQ(converted.calls, 1);
    EXPECT_EQ(converted.ids(), (QStringList{"d2-abcdefgh-1680000001000", "d2-abcdefgh-1680000002000"}));
    EXPECT_FALSE(converted.onMainThread);
    EXPECT_EQ(request->resultXmlArray().size(), 2);

    // A reply without messages completes at once with nothing.
    auto none = QVXNetworkTokenRequest::create<QVXGetUnreadMessagesRequest>(kRequestsToken, kSelf, "5.2");
    none->setNumberOfAttemptsLeft(1);
    none->setGroupChat(true);
    ASSERT_TRUE(run(none));
    Converted nothing;
    none->convertResponseToXmlArray(nothing.completion());
    EXPECT_EQ(nothing.calls, 1);
    EXPECT_FALSE(nothing.stanzas.has_value());
}

TEST_F(ChatRequestsTest, AReleasedUnreadRequestDeliversNothing)
{
    site.unreadMessages = historyChatMessagesJson(5000, "d2", "2002@xmpp.local", "1001@xmpp.local");
    installChatSite(server, site);
    auto request = QVXNetworkTokenRequest::create<QVXGetUnreadMessagesRequest>(kRequestsToken, kSelf, "5.2");
    request->setNumberOfAttemptsLeft(1);
    ASSERT_TRUE(run(request));
    std::atomic<int> calls = 0;
    request->convertResponseToXmlArray([&](std::optional<QList<MessageStanza>>) { ++calls; });
    request.reset(); // waits for the message being converted; the rest is dropped
    tarnel::test::nothingHappensFor(100, "The dropped request calls nothing back later",
                                    [&] { return calls.load() == 0; });
    EXPECT_EQ(calls.load(), 0);
}

// ---- message states

class MessageStateTest : public ChatRequestsTest
{
protected:
    void SetUp() override
    {
        ChatRequestsTest::SetUp();
        const auto ann = QVContact::contactWithUserId("2002", QString(), context, true);
        const auto chat = QVConversation::conversationWith(local.get(), ann.get(), context, true);
        const auto group =
            QVGroupConversation::groupConversationWithGroupId("g5", QString(), local.get(), context, true);
        group->addParticipant(local.get());
        for (const char *id : {"2002", "2003", "2004", "2005"})
            group->addParticipant(QVContact::contactWithUserId(id, QString(), context, true).get());
        const QDateTime t = QDateTime::fromSecsSinceEpoch(1680000000);
        for (const char *uid : {"m-2", "m-3"})
            QVMessage::newMessageWithUid(uid, "x", nullptr, local.get(), false, t, true, MessageState::Sent, {},
                                         chat.get(), context, false);
        for (const char *uid : {"gm-a", "gm-b", "gm-c"})
            QVMessage::newMessageWithUid(uid, "x", nullptr, local.get(), false, t, true, MessageState::Sent, {},
                                         group.get(), context, false);
        ASSERT_TRUE(context->save());

        const QJsonObject four{
            {"2002", "1680000001"}, {"2003", 1680000002}, {"2004", "1680000003"}, {"2005", "1680000004"}};
        QJsonObject five = four;
        five.insert("1001", "1680000005");
        site.messageStates = QJsonObject{
            {"chat",
             QJsonArray{
                 QJsonObject{{"msgId", "m-2"}, {"state", 2}, {"receivedAt", QJsonObject{{"2002", "1680000001"}}}},
                 QJsonObject{{"msgId", "m-3"},
                             {"state", "3"},
                             {"receivedAt", QJsonObject{{"2002", 1680000001}}},
                             {"readAt", QJsonObject{{"2002", "1680000009"}}}},
                 QJsonObject{{"msgId", "m-unknown"}, {"state", 3}}, QJsonObject{{"msgId", "m-nostate"}},
                 QJsonObject{{"state", 3}}}},
            {"groupchat",
             QJsonArray{QJsonObject{{"msgId", "gm-a"}, {"receivedAt", four}, {"readAt", four}},
                        QJsonObject{{"msgId", "gm-b"}, {"receivedAt", four}, {"readAt", five}},
                        QJsonObject{{"msgId", "gm-c"}, {"receivedAt", QJsonObject{{"2002", "1"}}}}}},
        };
        installChatSite(server, site);
    }

    QVMessagePtr message(const char *uid) { return QVMessage::messageWithUid(uid, local.get(), context); }

    QSet<QString> fetchAndApply(const char *serverVersion)
    {
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setServerVersion(serverVersion);
        auto request = QVXNetworkTokenRequest::create<QVXGetMessageStateRequest>(kRequestsToken, "1001", 1680000000.9, profile);
        EXPECT_TRUE(run(request));
        return request->updateMessageStateWithLocalContact(local.get(), controller.get());
    }
};

TEST_F(MessageStateTest, PathCarriesTheStartTimeWithoutItsFraction)
{
    auto request = QVXNetworkTokenRequest::create<QVXGetMessageStateRequest>(kRequestsToken, "10 01", 1680000000.9,
                                                                             std::make_shared<QVXUserProfile>());
    ASSERT_TRUE(run(request));
    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, FakePlatformServer::restPath("get/im/user/10%2001/messages/state"));
    EXPECT_EQ(r.parameters(), (QVariantMap{{"starttime", "1680000000"}}));
}

TEST_F(MessageStateTest, WithoutGroupStatesOnlyTheOneToOneStatesCount)
{
    EXPECT_EQ(fetchAndApply("5.1"), (QSet<QString>{"m-2", "m-3", "m-unknown"}));
    EXPECT_EQ(message("m-2")->isDelivered(), NumberValue(true));
    EXPECT_FALSE(message("m-2")->isReadByRemote().hasValue());
    EXPECT_EQ(message("m-3")->isReadByRemote(), NumberValue(true));
    EXPECT_FALSE(message("m-3")->isDelivered().hasValue()) << "read, but delivered is left alone";
    EXPECT_TRUE(message("m-3")->storedReceivedTime().isEmpty()) << "no reader times without group states";
    for (const char *uid : {"gm-a", "gm-b", "gm-c"}) {
        EXPECT_FALSE(message(uid)->isDelivered().hasValue()) << uid;
        EXPECT_TRUE(message(uid)->storedReceivedTime().isEmpty()) << uid;
    }
    EXPECT_FALSE(context->hasChanges());
}

TEST_F(MessageStateTest, WithGroupStatesReadersDecideForGroups)
{
    EXPECT_EQ(fetchAndApply("5.2"), (QSet<QString>{"m-2", "m-3", "m-unknown"}));
    EXPECT_EQ(message("m-2")->isDelivered(), NumberValue(true));
    EXPECT_FALSE(message("m-2")->isReadByRemote().hasValue());
    EXPECT_EQ(message("m-2")->storedReceivedTime(), (QVariantMap{{"2002", "1680000001"}}));
    EXPECT_EQ(message("m-3")->isDelivered(), NumberValue(true));
    EXPECT_EQ(message("m-3")->isReadByRemote(), NumberValue(true));
    EXPECT_EQ(message("m-3")->storedReceivedTime(), (QVariantMap{{"2002", "1680000001"}}));
    EXPECT_EQ(message("m-3")->storedReadTime(), (QVariantMap{{"2002", "1680000009"}}));

    // Five participants: delivered with four receivers, read by remote only with all five readers.
    EXPECT_EQ(message("gm-a")->isDelivered(), NumberValue(true));
    EXPECT_FALSE(message("gm-a")->isReadByRemote().hasValue());
    EXPECT_EQ(message("gm-a")->storedReceivedTime().size(), 4);
    EXPECT_EQ(message("gm-b")->isDelivered(), NumberValue(true));
    EXPECT_EQ(message("gm-b")->isReadByRemote(), NumberValue(true));
    EXPECT_FALSE(message("gm-c")->isDelivered().hasValue());
    EXPECT_EQ(message("gm-c")->storedReceivedTime(), (QVariantMap{{"2002", "1"}}));
    EXPECT_FALSE(context->hasChanges()) << "saved";
}

TEST_F(MessageStateTest, AnyDictionaryIsAValidReply)
{
    server.rest("GET", "get/im/user/*/messages/state", FakeResponse::json(QJsonObject()));
    EXPECT_TRUE(fetchAndApply("5.2").isEmpty());
    EXPECT_FALSE(message("m-2")->isDelivered().hasValue());

    server.rest("GET", "get/im/user/*/messages/state", FakeResponse::json(QJsonArray{}));
    auto request = QVXNetworkTokenRequest::create<QVXGetMessageStateRequest>(kRequestsToken, "1001", 0,
                                                                             std::make_shared<QVXUserProfile>());
    EXPECT_FALSE(run(request));
}

// ---- groups

TEST_F(ChatRequestsTest, GroupRequestNamesLinkedGroupsByTheirRoomAndFilesThemThere)
{
    installChatSite(server, site);
    auto local8 = QVXNetworkTokenRequest::create<QVXGetGroupRequest>(kRequestsToken, "8", QString(), local->objectID(),
                                                                     "xmpp.local", controller);
    ASSERT_TRUE(run(local8));
    EXPECT_EQ(server.lastRequest().method, "GET");
    EXPECT_EQ(server.lastRequest().path, FakePlatformServer::restPath("get/im/group/8/"));
    const QVGroupConversationPtr mine = local8->resultGroupConversation();
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->groupId(), "8");
    EXPECT_TRUE(mine->inServerName().isNull());
    EXPECT_EQ(mine->roomName(), "Group 8");
    EXPECT_EQ(mine->participants().size(), 2u);
    EXPECT_FALSE(context->hasChanges()) << "saved";

    // The same id on a linked site is another group: asked for by its room, kept under the site's name,
    // and the local group is left as it was.
    auto linked8 = QVXNetworkTokenRequest::create<QVXGetGroupRequest>(kRequestsToken, "8", "site-b", local->objectID(),
                                                                      "xmpp.local", controller);
    server.rest("GET", "get/im/group/*/", FakeResponse::json(groupJson("8", "Remote eight", {"3001", "1001"})));
    ASSERT_TRUE(run(linked8));
    EXPECT_EQ(server.lastRequest().path, FakePlatformServer::restPath("get/im/group/8%40conference.xmpp.b/"));
    EXPECT_EQ(server.lastRequest().captures, QStringList{"8@conference.xmpp.b"});
    const QVGroupConversationPtr theirs = linked8->resultGroupConversation();
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->inServerName(), "site-b");
    EXPECT_EQ(theirs->roomName(), "Remote eight");
    EXPECT_EQ(mine->roomName(), "Group 8");

    // An id that is no path segment is never sent.
    auto dots = QVXNetworkTokenRequest::create<QVXGetGroupRequest>(kRequestsToken, "..", QString(), local->objectID(),
                                                                   "xmpp.local", controller);
    const int before = server.requestCount();
    EXPECT_FALSE(run(dots));
    EXPECT_EQ(server.requestCount(), before);

    // A reply that is not a dictionary fails and gives no group.
    server.rest("GET", "get/im/group/*/", FakeResponse::json(QJsonArray{1}));
    auto list = QVXNetworkTokenRequest::create<QVXGetGroupRequest>(kRequestsToken, "9", QString(), local->objectID(),
                                                                   "xmpp.local", controller);
    EXPECT_FALSE(run(list));
    EXPECT_EQ(list->resultGroupConversation(), nullptr);
}

TEST_F(ChatRequestsTest, AddedMemberIsInvitedOnlyWhenTheServerAgrees)
{
    site.refusedGroups = {"g-refused"};
    installChatSite(server, site);
    const auto member = QVContact::contactWithUserId("3001", "site-b", context, true);
    const auto group = QVGroupConversation::groupConversationWithGroupId("g1", QString(), local.get(), context, true);
    const auto refused =
        QVGroupConversation::groupConversationWithGroupId("g-refused", QString(), local.get(), context, true);
    ASSERT_TRUE(context->save());

    auto add = QVXNetworkTokenRequest::create<QVXAddMemberRequest>(kRequestsToken, member, group);
    ASSERT_TRUE(run(add));
    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, FakePlatformServer::restPath("post/im/group/g1/member"));
    EXPECT_EQ(r.parameters(), (QVariantMap{{"username", "3001@site-b"}}));
    ASSERT_EQ(sender.invites.size(), 1);
    EXPECT_EQ(sender.invites[0].userIds, QStringList{"3001"});
    EXPECT_EQ(sender.invites[0].room, "g1@conference.xmpp.local");
    EXPECT_FALSE(sender.invites[0].sendMucJoin);

    auto no = QVXNetworkTokenRequest::create<QVXAddMemberRequest>(kRequestsToken, member, refused);
    EXPECT_FALSE(run(no));
    server.rest("POST", "post/im/group/*/member", FakeResponse::status(500));
    auto broken = QVXNetworkTokenRequest::create<QVXAddMemberRequest>(kRequestsToken, member, group);
    EXPECT_FALSE(run(broken));
    EXPECT_EQ(sender.invites.size(), 1) << "nothing over XMPP for a change the server did not make";

    const auto plain = QVContact::contactWithUserId("2002", QString(), context, true);
    server.rest("POST", "post/im/group/*/member", FakeResponse::json(QJsonObject{{"success", true}}));
    ASSERT_TRUE(run(QVXNetworkTokenRequest::create<QVXAddMemberRequest>(kRequestsToken, plain, group)));
    EXPECT_EQ(server.lastRequest().parameters(), (QVariantMap{{"username", "2002"}}));
}

TEST_F(ChatRequestsTest, NewAdminIsAnnouncedOnlyWhenTheServerAgrees)
{
    site.refusedGroups = {"g-refused"};
    installChatSite(server, site);
    auto make = QVXNetworkTokenRequest::create<QVXMakeAdminRequest>(kRequestsToken, "g1", "2002", "xmpp.local");
    ASSERT_TRUE(run(make));
    EXPECT_EQ(server.lastRequest().method, "POST");
    EXPECT_EQ(server.lastRequest().path, FakePlatformServer::restPath("put/im/group/g1/member/2002"));
    EXPECT_TRUE(server.lastRequest().parameters().isEmpty());
    ASSERT_EQ(sender.commands.size(), 1);
    EXPECT_EQ(sender.commands[0].type, 1);
    EXPECT_EQ(sender.commands[0].to, "g1@conference.xmpp.local");
    EXPECT_TRUE(sender.commands[0].text.isEmpty());

    auto refused = QVXNetworkTokenRequest::create<QVXMakeAdminRequest>(kRequestsToken, "g-refused", "2002", "xmpp.local");
    EXPECT_FALSE(run(refused));
    EXPECT_EQ(sender.commands.size(), 1);

    // A user name with a site stays one segment.
    ASSERT_TRUE(run(QVXNetworkTokenRequest::create<QVXMakeAdminRequest>(kRequestsToken, "g1", "3001@site-b", "xmpp.local")));
    EXPECT_EQ(server.lastRequest().path, FakePlatformServer::restPath("put/im/group/g1/member/3001%40site-b"));
}

// ---- group management

namespace {

QVXPhonebookRecordPtr occupant(const QString &imUser, const QString &serverName = QString())
{
    QVXPhonebookRecordPtr record = QVXPhonebookRecord::create();
    record->setImUser(imUser);
    record->setInServerName(serverName);
    return record;
}

// Notifications of one name, with their user info.
struct RequestsWatch {
    QObject context;
    QList<Notification> seen;
    explicit RequestsWatch(const QString &name)
    {
        NotificationCenter::defaultCenter().addObserver(name, &context, [this](const Notification &n) { seen << n; });
    }
};

} // namespace

TEST_F(ChatRequestsTest, CreateGroupSendsItsMembersAndFilesTheNewGroup)
{
    installChatSite(server, site);
    // A null occupant is left out; a linked site's member carries its server name.
    auto create = QVXNetworkTokenRequest::create<QVXCreateGroupRequest>(
        kRequestsToken, QStringLiteral("1001"),
        std::vector<QVXPhonebookRecordPtr>{occupant("2002"), nullptr, occupant("3001", "site-b")},
        QStringLiteral("Team"), QStringLiteral("xmpp.local"), local->objectID(), controller);
    ASSERT_TRUE(run(create));
    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, FakePlatformServer::restPath("post/im/group/"));
    EXPECT_EQ(r.parameter("name"), "Team");
    EXPECT_EQ(r.parameter("owner"), "1001");
    EXPECT_EQ(r.parameter("member"), R"(["2002","3001@site-b"])");
    EXPECT_EQ(r.parameter("unique_id"), create->uniqueGroupId());
    EXPECT_TRUE(QRegularExpression(R"(^1001_\d{10,}_\d{4}$)").match(create->uniqueGroupId()).hasMatch())
        << create->uniqueGroupId();
    EXPECT_EQ(r.parameters().size(), 4);

    const QVGroupConversationPtr group = create->createdGroupConversation();
    ASSERT_TRUE(group);
    EXPECT_EQ(group->groupId(), create->uniqueGroupId());
    EXPECT_TRUE(group->inServerName().isNull());
    EXPECT_EQ(group->roomName(), "Team");
    EXPECT_EQ(group->participants().size(), 3u);
    EXPECT_FALSE(context->hasChanges()) << "saved";

    // Two requests never share an id, even within one second.
    auto other = QVXNetworkTokenRequest::create<QVXCreateGroupRequest>(
        kRequestsToken, QStringLiteral("1001"), std::vector<QVXPhonebookRecordPtr>{}, QStringLiteral("Empty"),
        QStringLiteral("xmpp.local"), local->objectID(), controller);
    ASSERT_TRUE(run(other));
    EXPECT_EQ(server.lastRequest().parameter("member"), "[]");

    // A refused creation fails; a reply without a "group" gives no group.
    server.rest("POST", "post/im/group/", FakeResponse::json(successReply(false)));
    EXPECT_FALSE(run(QVXNetworkTokenRequest::create<QVXCreateGroupRequest>(
        kRequestsToken, QStringLiteral("1001"), std::vector<QVXPhonebookRecordPtr>{occupant("2002")}, QStringLiteral("No"),
        QStringLiteral("xmpp.local"), local->objectID(), controller)));
    server.rest("POST", "post/im/group/", FakeResponse::json(successReply(true)));
    auto bare = QVXNetworkTokenRequest::create<QVXCreateGroupRequest>(
        kRequestsToken, QStringLiteral("1001"), std::vector<QVXPhonebookRecordPtr>{occupant("2002")}, QStringLiteral("Bare"),
        QStringLiteral("xmpp.local"), local->objectID(), controller);
    ASSERT_TRUE(run(bare));
    EXPECT_EQ(bare->createdGroupConversation(), nullptr);
}

TEST_F(ChatRequestsTest, CreateGroupWithAMemberWithoutChatIdFailsWithoutSending)
{
    installChatSite(server, site);
    const int before = server.requestCount();
    auto create = QVXNetworkTokenRequest::create<QVXCreateGroupRequest>(
        kRequestsToken, QStringLiteral("1001"), std::vector<QVXPhonebookRecordPtr>{occupant("2002"), occupant(QString())},
        QStringLiteral("Team"), QStringLiteral("xmpp.local"), local->objectID(), controller);
    EXPECT_EQ(create->memberIds(), std::nullopt);
    EXPECT_FALSE(run(create));
    EXPECT_TRUE(
        delegate.last().error.is(QVXCreateGroupRequest::kErrorDomain, QVXCreateGroupRequest::kUnserialisableMembers))
        << delegate.last().error.domain.toStdString();
    EXPECT_EQ(server.requestCount(), before) << "no group without its members";
}

TEST_F(ChatRequestsTest, RenameSendsTheNameToTheGroupsOwnSegment)
{
    site.refusedGroups = {"g-refused"};
    installChatSite(server, site);
    const struct {
        const char *groupId;
        const char *path;
        bool success;
    } cases[] = {
        {"g1", "put/im/group/g1/", true},
        {"g 1/x", "put/im/group/g%201%2Fx/", true},
        {"g-refused", "put/im/group/g-refused/", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.groupId);
        auto rename = QVXNetworkTokenRequest::create<QVXChangeGroupNameRequest>(kRequestsToken, c.groupId, "New name");
        EXPECT_EQ(bool(run(rename)), c.success);
        const RecordedRequest r = server.lastRequest();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, FakePlatformServer::restPath(c.path));
        EXPECT_EQ(r.captures.value(0), c.groupId);
        EXPECT_EQ(r.parameters(), (QVariantMap{{"name", "New name"}}));
    }
    server.rest("POST", "put/im/group/*/", FakeResponse::json(QJsonObject{}));
    EXPECT_FALSE(run(QVXNetworkTokenRequest::create<QVXChangeGroupNameRequest>(kRequestsToken, "g1", "x")));
}

TEST_F(ChatRequestsTest, NewGroupPictureIsAnnouncedOnlyWhenTheServerAgrees)
{
    site.refusedGroups = {"g-refused"};
    installChatSite(server, site);
    const QByteArray jpeg("\xff\xd8\xff\xe0picture", 11);
    auto change = QVXNetworkTokenRequest::create<QVXChangeGroupAvatarRequest>(kRequestsToken, "g 1", jpeg, "xmpp.local");
    ASSERT_TRUE(run(change));
    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, FakePlatformServer::restPath("put/im/group/g%201/avatar"));
    ASSERT_EQ(r.parts.size(), 1);
    EXPECT_EQ(r.parts[0].name, "change_avatar");
    EXPECT_EQ(r.parts[0].fileName, "change_avatar");
    EXPECT_EQ(r.parts[0].contentType, "image/jpeg");
    EXPECT_EQ(r.parts[0].data, jpeg);

    ASSERT_EQ(sender.stanzas.size(), 1);
    const MessageStanza &announced = sender.stanzas[0];
    EXPECT_EQ(announced.type(), "groupchat");
    EXPECT_EQ(announced.to(), "g 1@conference.xmpp.local");
    EXPECT_FALSE(announced.elementID().isEmpty());
    EXPECT_GT(announced.avatarChangedTimestamp(), 0);
    EXPECT_EQ(senderServerName(announced), QString()) << "names the local server, which readers take as none";
    EXPECT_TRUE(announced.toString().contains("site-a")) << announced.toString().toStdString();

    // Neither a refusal nor a reply without "success" is announced.
    EXPECT_FALSE(
        run(QVXNetworkTokenRequest::create<QVXChangeGroupAvatarRequest>(kRequestsToken, "g-refused", jpeg, "xmpp.local")));
    server.rest("POST", "put/im/group/*/avatar", FakeResponse::json(QJsonObject{{"avatar", "x.jpg"}}));
    EXPECT_FALSE(run(QVXNetworkTokenRequest::create<QVXChangeGroupAvatarRequest>(kRequestsToken, "g1", jpeg, "xmpp.local")));
    EXPECT_EQ(sender.stanzas.size(), 1);
}


TEST_F(ChatRequestsTest, AGroupPictureGoesWithItsOwnType)
{
    installChatSite(server, site);
    struct Case {
        QByteArray data;
        QString type;
    };
    const Case cases[] = {
        {QByteArray("\x89PNG\r\n\x1a\npicture", 15), QStringLiteral("image/png")},
        {QByteArray("\xff\xd8\xff\xe0picture", 11), QStringLiteral("image/jpeg")},
        {QByteArray("GIF89apicture", 13), QStringLiteral("image/gif")},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(
            run(QVXNetworkTokenRequest::create<QVXChangeGroupAvatarRequest>(kRequestsToken, "g2", c.data, "xmpp.local")));
        const RecordedRequest r = server.lastRequest();
        ASSERT_EQ(r.parts.size(), 1);
        EXPECT_EQ(r.parts[0].contentType, c.type);
        EXPECT_EQ(r.parts[0].data, c.data);
    }
}
TEST_F(ChatRequestsTest, RemoveMemberPathNamesLocalAndLinkedGroupsAndMembersAsOneSegment)
{
    installChatSite(server, site);
    const struct {
        const char *groupServer;
        const char *user;
        const char *userServer;
        const char *path;
        QStringList captures;
    } cases[] = {
        {"", "2002", "", "delete/im/group/g1/member/2002", {"g1", "2002"}},
        {"", "2002", "site-a", "delete/im/group/g1/member/2002%40site-a", {"g1", "2002@site-a"}},
        {"site-b",
         "3001",
         "site-b",
         "delete/im/group/g1%40conference.xmpp.b/member/3001%40site-b",
         {"g1@conference.xmpp.b", "3001@site-b"}},
        {"", "20/02?x", "", "delete/im/group/g1/member/20%2F02%3Fx", {"g1", "20/02?x"}},
        {"", "a b&c", "site b", "delete/im/group/g1/member/a%20b%26c%40site%20b", {"g1", "a b&c@site b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto remove = QVXNetworkTokenRequest::create<QVXRemoveMemberRequest>(
            kRequestsToken, "g1", c.groupServer, c.user, c.userServer, local->objectID(), controller);
        ASSERT_TRUE(run(remove));
        const RecordedRequest r = server.lastRequest();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, FakePlatformServer::restPath(c.path));
        EXPECT_EQ(r.captures, c.captures);
        EXPECT_TRUE(r.parameters().isEmpty());
    }
    // A member that is no path segment is never sent.
    const int before = server.requestCount();
    EXPECT_FALSE(run(QVXNetworkTokenRequest::create<QVXRemoveMemberRequest>(kRequestsToken, "g1", "", "..", "",
                                                                            local->objectID(), controller)));
    EXPECT_EQ(server.requestCount(), before);
}

TEST_F(ChatRequestsTest, LeavingWritesAndSendsNothingAndGivesTheUpdatedGroup)
{
    installChatSite(server, site);
    const auto group = QVGroupConversation::groupConversationWithGroupId("g1", QString(), local.get(), context, true);
    ASSERT_TRUE(context->save());
    const qint64 messagesBefore = context->count(QVMessage::fetchRequest());
    RequestsWatch received(QVChatManager::kMessageDidReceiveNotification);

    auto leave = QVXNetworkTokenRequest::create<QVXRemoveMemberRequest>(kRequestsToken, "g1", "", "1001", "site-a",
                                                                        local->objectID(), controller);
    ASSERT_TRUE(run(leave));
    drainEvents();
    EXPECT_TRUE(sender.stanzas.isEmpty());
    EXPECT_TRUE(received.seen.isEmpty());
    EXPECT_EQ(context->count(QVMessage::fetchRequest()), messagesBefore);
    const QVGroupConversationPtr updated = leave->updatedGroup();
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->groupId(), "g1");
    EXPECT_EQ(updated->participants().size(), 1u) << "the reply's members, without the one removed";
}

TEST_F(ChatRequestsTest, AKickWritesOneNoticeThenTellsTheRoomBeforeTheMember)
{
    site.members = {"1001", "2002", "3001@site-b"};
    site.refusedGroups = {"g-refused"};
    installChatSite(server, site);
    const auto member = QVContact::contactWithUserId("3001", "site-b", context, true);
    const auto group = QVGroupConversation::groupConversationWithGroupId("g1", QString(), local.get(), context, true);
    const auto refused =
        QVGroupConversation::groupConversationWithGroupId("g-refused", QString(), local.get(), context, true);
    ASSERT_TRUE(context->save());
    RequestsWatch received(QVChatManager::kMessageDidReceiveNotification);

    auto kick = QVXNetworkTokenRequest::create<QVXRemoveMemberRequest>(kRequestsToken, "g1", "", "3001", "site-b",
                                                                       local->objectID(), controller);
    kick->setKicking(true);
    ASSERT_TRUE(run(kick));
    drainEvents();

    const auto notices = context->fetchAs<QVSystemMessage>(QVSystemMessage::fetchRequest());
    ASSERT_EQ(notices.size(), 1u);
    const QVSystemMessagePtr notice = notices.front();
    EXPECT_FALSE(notice->isRead().boolValue());
    EXPECT_EQ(notice->text(), member->displayName() + " was removed from the group");
    EXPECT_FALSE(context->hasChanges()) << "saved";
    ASSERT_EQ(received.seen.size(), 1);
    EXPECT_EQ(received.seen[0].userInfo.value(kManagedObjectIdKey).value<ObjectId>(), notice->objectID());

    ASSERT_EQ(sender.stanzas.size(), 2);
    const MessageStanza &toRoom = sender.stanzas[0];
    EXPECT_EQ(toRoom.type(), "groupchat");
    EXPECT_EQ(toRoom.to(), "g1@conference.xmpp.local");
    EXPECT_EQ(toRoom.elementID(), notice->uid());
    EXPECT_TRUE(toRoom.isGroupKickMessage());
    EXPECT_EQ(toRoom.kickedUserJID(), "3001@xmpp.b");
    EXPECT_EQ(toRoom.element().childInIM(u"kick").attribute(u"serverName"), "site-b");
    const MessageStanza &toMember = sender.stanzas[1];
    EXPECT_EQ(toMember.type(), "normal");
    EXPECT_EQ(toMember.toJid().bare(), "3001@xmpp.b");
    EXPECT_NE(toMember.elementID(), notice->uid());
    EXPECT_EQ(toMember.kickedFrom(), "g1@conference.xmpp.local");

    // A member of the local server is named at the local domain, with no server name.
    ASSERT_TRUE(QVContact::contactWithUserId("2002", QString(), context, true));
    ASSERT_TRUE(context->save());
    auto kickLocal = QVXNetworkTokenRequest::create<QVXRemoveMemberRequest>(kRequestsToken, "g1", "", "2002", "",
                                                                            local->objectID(), controller);
    kickLocal->setKicking(true);
    ASSERT_TRUE(run(kickLocal));
    drainEvents();
    ASSERT_EQ(sender.stanzas.size(), 4);
    EXPECT_EQ(sender.stanzas[2].kickedUserJID(), "2002@xmpp.local");
    EXPECT_TRUE(sender.stanzas[2].element().childInIM(u"kick").attribute(u"serverName").isNull());
    EXPECT_EQ(sender.stanzas[3].toJid().bare(), "2002@xmpp.local");
    EXPECT_EQ(received.seen.size(), 2);

    // A refused kick, and a kick of somebody the store does not know, write and send nothing.
    auto no = QVXNetworkTokenRequest::create<QVXRemoveMemberRequest>(kRequestsToken, "g-refused", "", "3001", "site-b",
                                                                     local->objectID(), controller);
    no->setKicking(true);
    EXPECT_FALSE(run(no));
    auto stranger = QVXNetworkTokenRequest::create<QVXRemoveMemberRequest>(kRequestsToken, "g1", "", "4004", "",
                                                                           local->objectID(), controller);
    stranger->setKicking(true);
    ASSERT_TRUE(run(stranger));
    auto noGroup = QVXNetworkTokenRequest::create<QVXRemoveMemberRequest>(kRequestsToken, "g9", "", "3001", "site-b",
                                                                          local->objectID(), controller);
    noGroup->setKicking(true);
    ASSERT_TRUE(run(noGroup));
    drainEvents();
    EXPECT_EQ(context->count(QVSystemMessage::fetchRequest()), 2);
    EXPECT_EQ(received.seen.size(), 2);
    EXPECT_EQ(sender.stanzas.size(), 4);
}

// ---- user look-up

TEST_F(ChatRequestsTest, UserLookUpAsksWithKeywordDomainAndTheWholeRange)
{
    installChatSite(server, site);
    const QVariantMap range{{"limit", "2147483647"}, {"start", "0"}};
    QVariantMap full = range;
    full.insert("query", "3001");
    full.insert("domain", "xmpp.b");
    QVariantMap noQuery = range;
    noQuery.insert("domain", "xmpp.b");
    const struct {
        const char *username;
        const char *domain;
        const char *keyword;
        const char *path;
        QVariantMap parameters;
    } cases[] = {
        {"1001", "xmpp.b", "3001", "get/im/user/1001/contact", full},
        {"1001", "xmpp.b", "", "get/im/user/1001/contact", noQuery},
        {"1001", "", "", "get/im/user/1001/contact", range},
        {"10/01 x", "xmpp.b", "3001", "get/im/user/10%2F01%20x/contact", full},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto lookUp = QVXNetworkTokenRequest::create<QVXGetUserContactRequest>(kRequestsToken, c.username, c.domain, c.keyword);
        ASSERT_TRUE(run(lookUp));
        const RecordedRequest r = server.lastRequest();
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, FakePlatformServer::restPath(c.path));
        EXPECT_EQ(r.parameters(), c.parameters);
    }
}

TEST_F(ChatRequestsTest, UserLookUpBuildsOneRecordPerEntryOfItsSite)
{
    site.userContacts = QJsonArray{
        QJsonObject{{"firstname", "Ada"}, {"lastname", "Byron"}, {"name", "ignored"}, {"username", "3001"}},
        QJsonObject{{"name", "Only Name"}, {"username", "3002"}},
        QJsonObject{{"lastname", "Last"}, {"name", "ignored"}, {"username", 3003}},
        QJsonObject{},
    };
    installChatSite(server, site);
    auto linked = QVXNetworkTokenRequest::create<QVXGetUserContactRequest>(kRequestsToken, "1001", "xmpp.b", "3001");
    ASSERT_TRUE(run(linked));
    const auto records = linked->resultContacts();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]->firstName(), "Ada");
    EXPECT_EQ(records[0]->lastName(), "Byron");
    EXPECT_EQ(records[0]->imUser(), "3001");
    EXPECT_EQ(records[1]->firstName(), "Only Name");
    EXPECT_TRUE(records[1]->lastName().isNull());
    EXPECT_TRUE(records[2]->firstName().isNull());
    EXPECT_EQ(records[2]->lastName(), "Last");
    EXPECT_EQ(records[2]->imUser(), "3003");
    EXPECT_TRUE(records[3]->firstName().isNull());
    EXPECT_TRUE(records[3]->imUser().isNull());
    for (const auto &record : records)
        EXPECT_EQ(record->inServerName(), "site-b");
    EXPECT_NE(linked->resultContacts()[0], records[0]) << "each read builds new records";

    auto own = QVXNetworkTokenRequest::create<QVXGetUserContactRequest>(kRequestsToken, "1001", "xmpp.local", "2002");
    ASSERT_TRUE(run(own));
    EXPECT_TRUE(own->resultContacts()[0]->inServerName().isNull());
}

TEST_F(ChatRequestsTest, OneUserLookUpPerKeywordAndDomainAtATime)
{
    site.userContacts = QJsonArray{QJsonObject{{"username", "3001"}}};
    installChatSite(server, site);
    const int before = server.requestCount();
    auto first = QVXNetworkTokenRequest::create<QVXGetUserContactRequest>(kRequestsToken, "1001", "xmpp.b", "3001");
    auto second = QVXNetworkTokenRequest::create<QVXGetUserContactRequest>(kRequestsToken, "1001", "xmpp.b", "3001");
    auto otherDomain = QVXNetworkTokenRequest::create<QVXGetUserContactRequest>(kRequestsToken, "1001", "xmpp.c", "3001");
    for (const auto &r : {first, second, otherDomain})
        r->setDelegate(&delegate);
    first->start();
    EXPECT_TRUE(QVXGetUserContactRequest::isLookUpRunning("3001", "xmpp.b"));
    second->start(); // skipped: its delegate hears nothing
    otherDomain->start();
    ASSERT_TRUE(delegate.waitForOutcomes(2));
    drainEvents();
    EXPECT_EQ(delegate.outcomes.size(), 2);
    EXPECT_EQ(server.requestCount(), before + 2);
    EXPECT_FALSE(QVXGetUserContactRequest::isLookUpRunning("3001", "xmpp.b"));
    EXPECT_FALSE(StandardDefaults().has(QVXGetUserContactRequest::markerKey("3001", "xmpp.b")))
        << "markers live in the process only";

    // After a success the pair is free again.
    ASSERT_TRUE(run(QVXNetworkTokenRequest::create<QVXGetUserContactRequest>(kRequestsToken, "1001", "xmpp.b", "3001")));
    EXPECT_EQ(server.requestCount(), before + 3);
}

TEST_F(ChatRequestsTest, AFailedUserLookUpFreesItsPairWithoutSigningOut)
{
    installChatSite(server, site);
    RequestsWatch tokenInvalid(QVXTokenInvalidNotification);
    for (const FakeResponse &reply :
         {FakeResponse::json(QJsonObject{{"list", "none"}}), FakeResponse::status(500), FakeResponse::status(401)}) {
        server.rest("GET", "get/im/user/*/contact", reply);
        EXPECT_FALSE(run(QVXNetworkTokenRequest::create<QVXGetUserContactRequest>(kRequestsToken, "1001", "xmpp.b", "3001")));
        EXPECT_FALSE(QVXGetUserContactRequest::isLookUpRunning("3001", "xmpp.b"));
    }
    drainEvents();
    EXPECT_TRUE(tokenInvalid.seen.isEmpty());

    // A stored value under the marker's name (an earlier run's) blocks nothing; neither does a request that
    // was let go before its reply.
    StandardDefaults().setString(QVXGetUserContactRequest::markerKey("3001", "xmpp.b"), "1");
    server.rest("GET", "get/im/user/*/contact", FakeResponse::json(QJsonObject{{"list", QJsonArray{}}}));
    ASSERT_TRUE(run(QVXNetworkTokenRequest::create<QVXGetUserContactRequest>(kRequestsToken, "1001", "xmpp.b", "3001")));
    {
        auto stopped = QVXNetworkTokenRequest::create<QVXGetUserContactRequest>(kRequestsToken, "1001", "xmpp.b", "3001");
        stopped->start();
        stopped->stop();
    }
    drainEvents();
    EXPECT_FALSE(QVXGetUserContactRequest::isLookUpRunning("3001", "xmpp.b"));
}

TEST_F(ChatRequestsTest, ThumbnailOfTheOwnSiteSendsNoDomainAndNoSizes)
{
    installChatSite(server, site);
    auto thumbnail =
        QVXNetworkTokenRequest::create<QVXFetchThumbnailRequest>(kRequestsToken, "F 1", QString(), "/tmp/t", "m-1");
    ASSERT_TRUE(run(thumbnail));
    EXPECT_EQ(server.lastRequest().path, FakePlatformServer::restPath("get/im/attachment/F%201/thumbnail"));
    EXPECT_TRUE(server.lastRequest().parameters().isEmpty());
    EXPECT_EQ(thumbnail->responseData(), thumbnailBytes("F 1"));
}

} // namespace
