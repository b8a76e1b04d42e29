// The synchronisation after every connection, end to end against prosody, the fake platform server and a real
// store with the real stanza parser: the first chat log, the unread fetcher and its retries, the duplicate
// filter, the room events the parser reports (leave, invitation), the older-history pager, and a catch-up cut
// by a restart of the XMPP server.
#include "account/QVXUserProfile.h"
#include "chat/ChatStanzas.h"
#include "chat/ChatSynchronization.h"
#include "chat/JidHelpers.h"
#include "chat/QVChatManager.h"
#include "chat/QVConnectionTimer.h"
#include "chat/QVXGetUnreadHelper.h"
#include "chat/QVXGetUnreadMessagesRequest.h"
#include "chat/QVXMessageNetworkFetcher.h"
#include "chat/QVXXmppDomainManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "helpers/ChatSiteTest.h"
#include "helpers/XmppTestSupport.h"
#include "support/FakeChatSite.h"
#include "support/FakePlatformServer.h"
#include "support/QtPrinters.h"
#include "support/TestKit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <atomic>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;

static auto *const chatSyncProsody = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

const QString kSyncToken = QStringLiteral("tok-sync");
const QString kSyncExtension = QStringLiteral("1001");
const QString kSyncPeer = QStringLiteral("2002");

class ChatSyncTest : public ChatSiteTest
{
protected:
    void SetUp() override
    {
        ProsodyTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(startChatSite(server().newUser(QStringLiteral("sy"))));
        site.members = {kSyncExtension, kSyncPeer};
        ASSERT_NO_FATAL_FAILURE(openStore(kSyncExtension));
        QVChatManager::setStanzaParserFactory(nullptr);
        ChatSynchronization::setUnreadRetryDelayForTesting(50);
        NotificationCenter::defaultCenter().addObserver(
            QVChatManager::kFetchMessageDidUpdateNotification, &observer,
            [this](const Notification &) { states << QVChatManager::sharedManager().fetchMessageState(); });
    }
    void TearDown() override
    {
        ChatSiteTest::TearDown();
        ChatSynchronization::setUnreadRetryDelayForTesting(0);
    }

    QString me() const { return kSyncExtension + QLatin1Char('@') + server().domain(); }
    QString peer() const { return kSyncPeer + QLatin1Char('@') + server().domain(); }
    QJsonObject fromPeer(const QString &id, double time = 1680000000.0) const
    {
        return historyChatMessageJson(id, peer(), me(), QStringLiteral("text of ") + id, time);
    }

    // Started, init reply processed, stream connected. Routes a test adds before are overridden by the site's
    // unless it installed the site itself (install = false).
    QVChatManager &online(const QString &version = QStringLiteral("5.1"), bool install = true)
    {
        if (install)
            installChatSite(platform, site);
        QVChatManager &m = QVChatManager::sharedManager();
        m.start(database, chatStreamOf(user, version), nullptr, chatProfile(kSyncToken, version));
        m.sendInitRequest();
        EXPECT_EVENTUALLY(m.streamManager() && m.streamManager()->state() == 4, true, kLongWaitMs);
        sent = std::make_unique<StreamRecorder>();
        m.streamManager()->addStreamDelegate(sent.get());
        return m;
    }
    ChatSynchronization *sync() const
    {
        return dynamic_cast<ChatSynchronization *>(QVChatManager::sharedManager().synchronizer());
    }
    Context *context() const { return controller->mainContext(); }
    QVContactPtr local() const { return database->localContact(); }
    bool stored(const QString &uid) const
    {
        return QVMessage::messageWithUid(uid, local().get(), context()) != nullptr;
    }
    qint64 messageCount() const { return context()->count(QVMessage::fetchRequest()); }
    // A saved message of the peer and a connection-alive time: the store counts as synchronised.
    void synchronisedBefore()
    {
        auto remote = QVContact::contactWithUserId(kSyncPeer, QString(), context(), true);
        auto conversation = QVConversation::conversationWith(local().get(), remote.get(), context(), true);
        QVMessage::newMessageWithUid(QStringLiteral("old-1"), QStringLiteral("before"), nullptr, remote.get(), true,
                                     QDateTime::fromSecsSinceEpoch(1679999000), true, MessageState::New, QString(),
                                     conversation.get(), context(), false);
        controller->save();
        QVConnectionTimer::saveTimestamp(1679999500.25, kSyncExtension);
    }
    QList<RecordedRequest> unreadRequests(bool group) const
    {
        QList<RecordedRequest> out;
        for (const RecordedRequest &r : platform.requests(QStringLiteral("/RESTful/index.php/v2/get/im/user/*/unread")))
            if ((r.parameter(QStringLiteral("groupchat")) == QLatin1String("1")) == group)
                out << r;
        return out;
    }

    std::unique_ptr<StreamRecorder> sent;
    QObject observer;
    QList<qint64> states;

    void firstChatLog(const QString &version, bool fromInitReply);
};

// ---- after connect: which fetch

// A fresh store (no message, no alive time) takes the first chat log: from server 5.1 the messages of the
// init reply, below it a request for the last 300.
void ChatSyncTest::firstChatLog(const QString &version, bool fromInitReply)
{
    const QString id = QStringLiteral("first-") + version;
    site.contacts = QJsonArray{initContactJson(kSyncPeer, fromPeer(id), 1)};
    installChatSite(platform, site);
    platform.rest("GET", "get/im/user/*/messages",
                  FakeResponse::json(
                      QJsonObject{{"success", true}, {"chat", QJsonArray{fromPeer(id)}}, {"groupchat", QJsonArray{}}}));
    QVChatManager &m = online(version, false);

    EXPECT_EVENTUALLY(stored(id), true, kLongWaitMs);
    EXPECT_EVENTUALLY(m.fetchMessageState(), 4, kLongWaitMs);
    const auto logRequests = platform.requests(QStringLiteral("/RESTful/index.php/get/im/user/*/messages"));
    if (fromInitReply) {
        EXPECT_TRUE(logRequests.isEmpty());
        EXPECT_EQ(platform.requests(QStringLiteral("/RESTful/index.php/post/im/user/*/init"))
                      .first()
                      .parameter(QStringLiteral("contact")),
                  "1");
    } else {
        ASSERT_EQ(logRequests.size(), 1);
        EXPECT_EQ(logRequests.first().parameter(QStringLiteral("count")), "300");
    }
    EXPECT_TRUE(platform.requests(QStringLiteral("/RESTful/index.php/*/get/im/user/*/unread")).isEmpty())
        << "no alive time yet";
    // Every step announced, in order; the message states and the alive clock follow the rooms.
    ASSERT_GE(states.size(), 5);
    EXPECT_EQ(states.mid(0, 3), (QList<qint64>{0, 1, 2}));
    EXPECT_TRUE(states.contains(3));
    EXPECT_EQ(states.last(), 4);
    EXPECT_EVENTUALLY(platform.requests(QStringLiteral("/RESTful/index.php/get/im/user/*/messages/state")).size(), 1,
                      kLongWaitMs);
    EXPECT_EVENTUALLY(QVConnectionTimer::hasTimestampForUser(kSyncExtension), true, kLongWaitMs);
}

TEST_F(ChatSyncTest, AFreshStoreOnServer51TakesTheFirstChatLogFromTheInitReply)
{
    firstChatLog(QStringLiteral("5.1"), true);
}

TEST_F(ChatSyncTest, AFreshStoreBelowServer51AsksForTheLast300Messages) { firstChatLog(QStringLiteral("5.0"), false); }

TEST_F(ChatSyncTest, AnActiveFetcherIsRetriedNotReplacedAndTheStaleCycleCompletesNothing)
{
    synchronisedBefore();
    site.unreadMessages =
        QJsonArray{fromPeer(QStringLiteral("u-1"), 1680000001), fromPeer(QStringLiteral("u-2"), 1680000002)};
    site.readStatus = QJsonArray{QJsonObject{{"msgId", "u-2"}, {"toJid", peer()}, {"isGroup", false}}};
    installChatSite(platform, site);
    // The first cycle's one-to-one answer comes late: a second presence arrives when only the group answer
    // is in. Were that answer kept, the new cycle's group answer would complete it and the one-to-one
    // messages would be lost.
    auto oneToOneCalls = std::make_shared<std::atomic<int>>(0);
    platform.rest("GET", "v2/get/im/user/*/unread", [oneToOneCalls, site = site](const RecordedRequest &r) {
        const bool group = r.parameter(QStringLiteral("groupchat")) == QLatin1String("1");
        return FakeResponse::json(QJsonObject{{"success", true},
                                              {"messages", group ? QJsonArray{} : site.unreadMessages},
                                              {"readstatus", site.readStatus}})
            .withDelay(!group && oneToOneCalls->fetch_add(1) == 0 ? 1500 : 0);
    });
    QVChatManager &m = online(QStringLiteral("5.1"), false);
    ASSERT_EVENTUALLY(unreadRequests(false).size(), 1, kLongWaitMs);
    QVXGetUnreadHelper *helper = sync()->getUnreadHelper();
    ASSERT_TRUE(helper);
    EXPECT_EQ(unreadRequests(false).first().parameter(QStringLiteral("msgId")), "old-1");
    EXPECT_EQ(unreadRequests(false).first().parameter(QStringLiteral("starttime")), "1679999000");
    ASSERT_EVENTUALLY(helper->resultCount(), 1, kLongWaitMs);

    sync()->onlinePresenceDidSend();
    EXPECT_EQ(sync()->getUnreadHelper(), helper) << "the same fetcher, told to retry";
    EXPECT_EQ(helper->resultCount(), 0);
    EXPECT_EVENTUALLY(unreadRequests(false).size(), 2, kLongWaitMs);
    EXPECT_EVENTUALLY(stored(QStringLiteral("u-2")), true, kLongWaitMs);
    EXPECT_TRUE(stored(QStringLiteral("u-1")));
    EXPECT_EVENTUALLY(m.fetchMessageState(), 4, kLongWaitMs);
    EXPECT_EQ(sync()->getUnreadHelper(), nullptr) << "dropped once its cycle is parsed";
    // The read status was applied: u-2 and everything before it in that conversation is read.
    EXPECT_EVENTUALLY(QVMessage::messageWithUid(QStringLiteral("u-1"), local().get(), context())->isRead().boolValue(),
                      true, kLongWaitMs);
    tarnel::test::nothingHappensFor(1800, "The late answers of the first cycle arrive and change nothing",
                                    [&] { return states.count(4) == 1 && messageCount() == 3; });
    EXPECT_EQ(states.count(4), 1);
    EXPECT_EQ(messageCount(), 3);
}

TEST_F(ChatSyncTest, OneUnreadRequestFailingRetriesBothAndLosesNothing)
{
    synchronisedBefore();
    site.unreadMessages =
        QJsonArray{fromPeer(QStringLiteral("f-1"), 1680000001), fromPeer(QStringLiteral("f-2"), 1680000002)};
    installChatSite(platform, site);
    auto groupCalls = std::make_shared<std::atomic<int>>(0);
    platform.rest(
        "GET", "v2/get/im/user/*/unread", [groupCalls, unreadMessages = site.unreadMessages](const RecordedRequest &r) {
            if (r.parameter(QStringLiteral("groupchat")) == QLatin1String("1") && groupCalls->fetch_add(1) == 0)
                return FakeResponse::json(successReply(false));
            const bool group = r.parameter(QStringLiteral("groupchat")) == QLatin1String("1");
            return FakeResponse::json(
                QJsonObject{{"success", true}, {"messages", group ? QJsonArray{} : unreadMessages}});
        });
    QVChatManager &m = online(QStringLiteral("5.1"), false);

    EXPECT_EVENTUALLY(stored(QStringLiteral("f-2")), true, kLongWaitMs);
    EXPECT_TRUE(stored(QStringLiteral("f-1")));
    EXPECT_EQ(unreadRequests(true).size(), 2);
    EXPECT_EQ(unreadRequests(false).size(), 2) << "the answered one is asked again with the failed one";
    EXPECT_EQ(unreadRequests(false).last().parameter(QStringLiteral("msgId")), "old-1") << "same start point";
    EXPECT_EVENTUALLY(m.fetchMessageState(), 4, kLongWaitMs);
    EXPECT_EQ(messageCount(), 3);
}

// Chat stops while the fetcher converts its answers: the conversion keeps the fetcher alive past the stop, and
// when it ends it finds nobody to tell, not the synchronizer it served (which may be gone by then).
TEST_F(ChatSyncTest, AFetcherStoppedWhileConvertingItsAnswersTellsNobody)
{
    synchronisedBefore();
    site.unreadMessages = QJsonArray{fromPeer(QStringLiteral("st-1"), 1680000001)};
    installChatSite(platform, site);
    // The group answer is held back, so the test decides when the cycle completes.
    platform.rest("GET", "v2/get/im/user/*/unread", [site = site](const RecordedRequest &r) {
        const bool group = r.parameter(QStringLiteral("groupchat")) == QLatin1String("1");
        return FakeResponse::json(
                   QJsonObject{{"success", true}, {"messages", group ? QJsonArray{} : site.unreadMessages}})
            .withDelay(group ? 60000 : 0);
    });
    QVChatManager &m = online(QStringLiteral("5.1"), false);
    ASSERT_EVENTUALLY(sync()->getUnreadHelper() ? sync()->getUnreadHelper()->resultCount() : 0, 1, kLongWaitMs);
    const std::shared_ptr<QVXGetUnreadHelper> helper = sync()->getUnreadHelper()->shared_from_this();
    ASSERT_EQ(helper->requestHolder().size(), 2u);
    // The group answer arrives (as the network agent hands it over): the conversion starts, and before it can
    // hand its stanzas back on this thread chat stops and the synchronizer goes.
    for (const auto &request : helper->requestHolder())
        if (request->groupChat())
            helper->qvxRequestDidSuccess(request.get());
    m.stop();
    EXPECT_EQ(helper->delegate(), nullptr);
    m.setSynchronizer(nullptr);
    tarnel::test::nothingHappensFor(300, "the stopped conversion storing its stanzas",
                                    [&] { return !stored(QStringLiteral("st-1")); });
    drainEvents();
    EXPECT_FALSE(stored(QStringLiteral("st-1")));
}

// Where each unread request starts: the newest stored message of its kind and site, unless the remembered
// last message of a deleted conversation is later; with linked sites the group request names every site.
TEST_F(ChatSyncTest, UnreadStartPointsComeFromTheStoreDeletedConversationsAndEachLinkedSite)
{
    struct Recorder final : QVXGetUnreadHelperDelegate {
        int done = 0;
        int failed = 0;
        void getUnreadHelper(QVXGetUnreadHelper *, const std::optional<QList<MessageStanza>> &) override { ++done; }
        void getUnreadHelperRequestDidFail(QVXGetUnreadHelper *) override { ++failed; }
    } recorder;
    installChatSite(platform, site);
    QVXXmppDomainManager::sharedInstance().configureWithLocalServerDomain(
        server().domain(),
        {{QStringLiteral("site-a"), server().domain()}, {QStringLiteral("site-b"), server().otherDomain()}});
    auto remote = QVContact::contactWithUserId(kSyncPeer, QString(), context(), true);
    auto conversation = QVConversation::conversationWith(local().get(), remote.get(), context(), true);
    QVMessage::newMessageWithUid(QStringLiteral("one-old"), QStringLiteral("x"), nullptr, remote.get(), true,
                                 QDateTime::fromMSecsSinceEpoch(1680000000500), true, MessageState::New, QString(),
                                 conversation.get(), context(), false);
    auto group = QVGroupConversation::groupConversationWithRoomJIDString(
        QStringLiteral("g-start@") + server().mucDomain(), local().get(), context(), true);
    QVMessage::newMessageWithUid(QStringLiteral("group-new"), QStringLiteral("y"), nullptr, remote.get(), true,
                                 QDateTime::fromSecsSinceEpoch(1680000100), true, MessageState::New, QString(),
                                 group.get(), context(), false);
    controller->save();
    // The user deleted a conversation whose last message is later than every stored one-to-one message, and a
    // group conversation whose last message is older than the stored group message.
    const QString oneKey = QString::fromLatin1(kLastMessageOfDeletedConversationKey);
    const QString groupKey = QString::fromLatin1(kLastMessageOfDeletedGroupConversationKey);
    StandardDefaults().setDictionary(
        oneKey,
        QVariantMap{{"uid", "deleted-newer"}, {"time", QDateTime::fromSecsSinceEpoch(1680000050, QTimeZone::utc())}});
    StandardDefaults().setDictionary(
        groupKey,
        QVariantMap{{"uid", "deleted-older"}, {"time", QDateTime::fromSecsSinceEpoch(1680000010, QTimeZone::utc())}});
    QVConnectionTimer::saveTimestamp(1680000200.25, kSyncExtension);

    auto profile = std::make_shared<QVXUserProfile>();
    profile->setNetworkToken(kSyncToken);
    profile->setServerVersion(QStringLiteral("5.0"));
    auto helper = std::make_shared<QVXGetUnreadHelper>(local(), database, profile);
    helper->setDelegate(&recorder);
    helper->getUnreadMessages();
    ASSERT_EVENTUALLY(recorder.done, 1, kLongWaitMs);
    EXPECT_EQ(recorder.failed, 0);

    const auto requests = platform.requests(QStringLiteral("/RESTful/index.php/v1/get/im/user/*/unread"));
    ASSERT_EQ(requests.size(), 2) << "below 5.1 the v1 paths";
    const RecordedRequest oneToOne =
        requests.at(0).hasParameter(QStringLiteral("groupchat")) ? requests.at(1) : requests.at(0);
    const RecordedRequest groupRequest =
        requests.at(0).hasParameter(QStringLiteral("groupchat")) ? requests.at(0) : requests.at(1);
    EXPECT_EQ(oneToOne.parameters(), (QVariantMap{{"msgId", "deleted-newer"}, {"starttime", "1680000050"}}));
    EXPECT_TRUE(StandardDefaults().has(oneKey)) << "kept until the store catches up";
    EXPECT_FALSE(StandardDefaults().has(groupKey)) << "the store is past it";
    // Linked sites: only the mapping, with the fraction kept; a site without messages starts at the alive time.
    EXPECT_FALSE(groupRequest.hasParameter(QStringLiteral("msgId")));
    EXPECT_FALSE(groupRequest.hasParameter(QStringLiteral("starttime")));
    EXPECT_EQ(QJsonDocument::fromJson(groupRequest.parameter(QStringLiteral("serverMapping")).toUtf8()).object(),
              (QJsonObject{{"site-a", QJsonObject{{"msgId", "group-new"}, {"starttime", "1680000100.0"}}},
                           {"site-b", QJsonObject{{"msgId", ""}, {"starttime", "1680000200.25"}}}}));
}

TEST_F(ChatSyncTest, StoredAndDeletedIdsAreFilteredAndStanzasWithoutIdKept)
{
    online();
    auto remote = QVContact::contactWithUserId(kSyncPeer, QString(), context(), true);
    auto conversation = QVConversation::conversationWith(local().get(), remote.get(), context(), true);
    QVMessage::newMessageWithUid(QStringLiteral("known"), QStringLiteral("x"), nullptr, remote.get(), true,
                                 QDateTime::currentDateTimeUtc(), false, MessageState::New, QString(),
                                 conversation.get(), context(), false);
    controller->save();
    const auto stanza = [&](const QString &id, const QString &body) {
        auto s = MessageStanza::create(kChat, me(), id);
        s.addBody(body);
        return s;
    };
    const QList<MessageStanza> fetched{stanza(QString(), QStringLiteral("no id")), stanza("known", "first copy"),
                                       stanza("gone", "deleted"), stanza("new", "new"), stanza("known", "second copy")};
    const auto result = ChatSynchronization::arrayByRemovingExistingElementFromArray(
        fetched, local()->objectID(), {QStringLiteral("gone")}, context());
    ASSERT_TRUE(result);
    QStringList kept;
    for (const MessageStanza &s : *result)
        kept << s.elementID() + QLatin1Char(':') + s.body();
    EXPECT_EQ(kept, (QStringList{":no id", "known:first copy", "new:new"}))
        << "of two stanzas with a stored id only the later is removed";
}

// ---- room events

TEST_F(ChatSyncTest, LeavingAGroupSendsTheActionThenLeavesTheRoomThenTellsTheOtherDevices)
{
    site.groups = QJsonArray{groupJson(QStringLiteral("g-leave"), QStringLiteral("Leave me"), {kSyncPeer, kSyncExtension})};
    QVChatManager &m = online();
    ASSERT_EQ(m.joinedGroup().size(), 1u);
    const QVGroupConversationPtr group = m.joinedGroup().front();
    const QString room = jidWithGroup(*group).bare();
    ASSERT_EVENTUALLY(m.roomManager()->XMPPRoomWithJIDString(room)->isJoined(), true, kLongWaitMs);

    m.sendGroupActionMessageWithElementId(QStringLiteral("leave-1"), QStringLiteral("leave"), group.get());
    ASSERT_EVENTUALLY(sent->sent.size() >= 2, true, kLongWaitMs);
    EXPECT_EQ(sent->sent.at(0).elementID(), "leave-1");
    EXPECT_EQ(sent->sent.at(0).groupActionString(), "leave");
    EXPECT_EQ(sent->sent.at(0).toJid().bare(), room);
    EXPECT_TRUE(sent->sent.at(1).isMUCMessage());
    EXPECT_EQ(sent->sent.at(1).mucAction(), "leave");
    EXPECT_EQ(sent->sent.at(1).toJid().bare(), m.xmppStream()->myJID().bare()) << "to our own account";
    EXPECT_FALSE(m.roomManager()->XMPPRoomWithJIDString(room)->isJoined());
    const auto participants = group->participants();
    EXPECT_TRUE(std::none_of(participants.begin(), participants.end(),
                             [&](const QVContactPtr &p) { return p->objectID() == local()->objectID(); }));
    EXPECT_TRUE(m.leaveRoomCompletionJids().isEmpty());
}

TEST_F(ChatSyncTest, AnInvitationCreatesTheGroupThenRefreshesJoinsAndFetchesItsHistory)
{
    QVChatManager &m = online();
    platform.rest(
        "GET", "v2/get/im/group/*/history",
        FakeResponse::json(QJsonObject{
            {"success", true},
            {"history",
             QJsonArray{historyGroupMessageJson(QStringLiteral("gh-1"), QStringLiteral("g-inv@") + server().mucDomain(),
                                                peer(), QStringLiteral("welcome"), 1680000100)}}}));
    const QString room = QStringLiteral("g-inv@") + server().mucDomain();
    m.didReceiveInviteToGroup(room, QStringLiteral("act-1"));
    const auto group = QVGroupConversation::groupConversationWithRoomJIDString(room, local().get(), context(), false);
    ASSERT_TRUE(group) << "the row exists before the server is asked";

    ASSERT_EVENTUALLY(platform.requests(QStringLiteral("/RESTful/index.php/v2/get/im/group/*/history")).size(), 1,
                      kLongWaitMs);
    EXPECT_EQ(platform.requests(QStringLiteral("/RESTful/index.php/get/im/group/g-inv/")).size(), 1);
    const RecordedRequest history =
        platform.requests(QStringLiteral("/RESTful/index.php/v2/get/im/group/*/history")).first();
    EXPECT_EQ(history.parameter(QStringLiteral("msgId")), "act-1");
    EXPECT_EQ(history.parameter(QStringLiteral("displayable")), "1");
    EXPECT_EVENTUALLY(stored(QStringLiteral("gh-1")), true, kLongWaitMs);
    EXPECT_EVENTUALLY(m.roomManager()->XMPPRoomWithJIDString(room)->isJoined(), true, kLongWaitMs);

    // Now a member: a second invitation is ignored.
    m.didReceiveInviteToGroup(room, QStringLiteral("act-2"));
    tarnel::test::nothingHappensFor(300, "Nothing more is asked for the second invitation", [&] {
        return platform.requests(QStringLiteral("/RESTful/index.php/get/im/group/g-inv/")).size() == 1;
    });
    EXPECT_EQ(platform.requests(QStringLiteral("/RESTful/index.php/get/im/group/g-inv/")).size(), 1);
}

TEST_F(ChatSyncTest, AKickLeavesTheRoomAndAnnouncesTheGroupOnceAndAJoinNoteRefreshesTheLinkedSitesGroup)
{
    site.groups = QJsonArray{groupJson(QStringLiteral("g-kick"), QStringLiteral("Kick me"), {kSyncPeer, kSyncExtension})};
    site.linkedServers = QJsonArray{QJsonObject{{"name", "site-a"}, {"xmpp_domain", server().domain()}},
                                    QJsonObject{{"name", "site-b"}, {"xmpp_domain", server().otherDomain()}}};
    QVChatManager &m = online();
    ASSERT_EQ(m.joinedGroup().size(), 1u);
    const QVGroupConversationPtr group = m.joinedGroup().front();
    const QString room = jidWithGroup(*group).bare();
    ASSERT_EVENTUALLY(m.roomManager()->XMPPRoomWithJIDString(room)->isJoined(), true, kLongWaitMs);
    QObject watcher;
    QList<Notification> updates;
    NotificationCenter::defaultCenter().addObserver(QLatin1String(kConversationDidUpdateNotification), &watcher,
                                                    [&](const Notification &n) { updates << n; });

    m.didReceiveBeKickedFromGroup(room);
    EXPECT_EQ(m.beingKickedArray(), QStringList{room});
    ASSERT_EVENTUALLY(updates.size(), 1, kLongWaitMs);
    tarnel::test::nothingHappensFor(300, "The kick is announced once: no second update follows", [&] {
        return updates.size() == 1
            && updates.first().userInfo.value(QLatin1String(kManagedObjectIdKey)).value<ObjectId>()
            == group->objectID();
    });
    EXPECT_EQ(updates.size(), 1);
    EXPECT_EQ(updates.first().userInfo.value(QLatin1String(kManagedObjectIdKey)).value<ObjectId>(), group->objectID());
    EXPECT_EVENTUALLY(m.beingKickedArray().isEmpty(), true, kLongWaitMs);
    EXPECT_EVENTUALLY(m.roomManager()->XMPPRoomWithJIDString(room)->isJoined(), false, kLongWaitMs);
    const auto participants = group->participants();
    EXPECT_TRUE(std::any_of(participants.begin(), participants.end(), [&](const QVContactPtr &p) {
        return p->objectID() == local()->objectID();
    })) << "the server's refresh, not the kick, changes the members";
    EXPECT_TRUE(sent->sent.isEmpty()) << "no note to our other devices";

    // Another device joined a room of a linked site: that site's group is refreshed under its server name.
    m.didReceiveMucJoinFromGroup(QStringLiteral("g-far@conference.") + server().otherDomain(), QStringLiteral("n-1"));
    EXPECT_EVENTUALLY(platform
                          .requests(QStringLiteral("/RESTful/index.php/get/im/group/g-far@conference.")
                                    + server().otherDomain() + QStringLiteral("/"))
                          .size(),
                      1, kLongWaitMs);
}

// ---- older history

TEST_F(ChatSyncTest, PagingRecoversAfterAFailedPageAndStopsCleanlyAtTheFirstMessage)
{
    online();
    auto remote = QVContact::contactWithUserId(kSyncPeer, QString(), context(), true);
    auto conversation = QVConversation::conversationWith(local().get(), remote.get(), context(), true);
    controller->save();
    const QJsonObject page{{"success", true},
                           {"fetchable", 1},
                           {"history", QJsonArray{fromPeer("p-1", 1670000001), fromPeer("p-2", 1670000002)}}};
    platform.restSequence(
        "GET", "v2/get/im/user/*/history",
        {FakeResponse::json(successReply(false)), FakeResponse::json(page),
         FakeResponse::json(QJsonObject{{"success", true}, {"fetchable", 1}, {"history", QJsonArray{}}}),
         FakeResponse::json(QJsonObject{{"success", true}, {"fetchable", 0}, {"history", QJsonArray{}}})});

    QVXMessageNetworkFetcher fetcher(kSyncToken, QString(), conversation, jidWithContact(*local()));
    QList<bool> ends;
    const auto fetch = [&] {
        const qsizetype before = ends.size();
        fetcher.fetchMessageWithCompletion([&](bool failed) { ends << failed; });
        return waitFor("the fetch's ends", [&] { return ends.size(); }, testing::Gt(before), kLongWaitMs);
    };
    // A failed page ends the fetch with the error mark; the next one goes on.
    ASSERT_TRUE(fetch());
    EXPECT_EQ(ends.last(), true);
    ASSERT_TRUE(fetch());
    EXPECT_EQ(ends.last(), false);
    EXPECT_TRUE(stored("p-1") && stored("p-2"));
    EXPECT_EQ(conversation->hasMoreMessagesOnRemote().integerValue(), 1);
    const RecordedRequest asked =
        platform.requests(QStringLiteral("/RESTful/index.php/v2/get/im/user/*/history")).last();
    EXPECT_EQ(
        asked.parameters(),
        (QVariantMap{{"target", kSyncPeer}, {"count", "500"}, {"displayable", "1"}, {"msgId", ""}, {"direction", "old"}}));
    // More was promised but nothing came: paging ends, marked.
    fetcher.setOldestMessageId(QStringLiteral("p-1"));
    ASSERT_TRUE(fetch());
    EXPECT_EQ(ends.last(), true);
    EXPECT_EQ(conversation->hasMoreMessagesOnRemote().integerValue(), 0);
    // Nothing older and nothing promised: a clean end.
    ASSERT_TRUE(fetch());
    EXPECT_EQ(ends.last(), false);
    EXPECT_EQ(ends.size(), 4) << "one end per fetch";
}

// ---- a catch-up cut short (last: it restarts the shared XMPP server)

// A catch-up whose two replies are large enough to be converted in parts on several threads: every message is
// stored once and unread, an id both replies carry is stored once whichever reply comes first, a stored id both
// replies carry is not stored again, and the conversation's last message is the newest of them all.
TEST_F(ChatSyncTest, TwoLargeRepliesWithSharedIdsAreStoredOnceEachInOrder)
{
    synchronisedBefore();
    auto reply = [&](const QString &prefix, double first) {
        QJsonArray out;
        for (int i = 0; i < 1500; ++i) {
            out.append(fromPeer(QStringLiteral("%1-abcdefgh-%2").arg(prefix).arg(i), first + i));
            if (i == 700) {
                out.append(fromPeer(QStringLiteral("both-abcdefgh-1"), first + i));
                out.append(fromPeer(QStringLiteral("old-1"), first + i));
            }
        }
        return out;
    };
    site.unreadMessages = reply(QStringLiteral("one"), 1680000000);
    site.unreadGroupMessages = reply(QStringLiteral("two"), 1680010000);
    QVChatManager &m = online();
    EXPECT_EVENTUALLY(m.fetchMessageState(), 4, kLongWaitMs);
    ASSERT_EVENTUALLY(states.count(4), 1, kLongWaitMs);

    EXPECT_EQ(messageCount(), 1 + 1500 + 1500 + 1);
    QStringList ids;
    for (const QString &prefix : {QStringLiteral("one"), QStringLiteral("two")})
        for (int i = 0; i < 1500; ++i)
            ids << QStringLiteral("%1-abcdefgh-%2").arg(prefix).arg(i);
    EXPECT_EQ(qsizetype(database->qvx_fetchedMessagesWithIds(ids).size()), 3000);
    EXPECT_EQ(database->qvx_fetchedMessagesWithIds({QStringLiteral("both-abcdefgh-1")}).size(), 1u);
    const QVMessagePtr old = QVMessage::messageWithUid(QStringLiteral("old-1"), local().get(), context());
    ASSERT_TRUE(old);
    EXPECT_EQ(old->text(), "before") << "the stored message is not replaced";
    const QVMessagePtr last = old->inConversation()->lastMessage();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->uid(), "two-abcdefgh-1499");
    EXPECT_EQ(database->unreadMessageCountInConversation(old->inConversation().get()), 3001u);
}

TEST_F(ChatSyncTest, ARestartOfTheXmppServerDuringCatchUpEndsWithEveryMessageStoredOnce)
{
    synchronisedBefore();
    site.unreadMessages = historyChatMessagesJson(3000, QStringLiteral("cu"), peer(), me());
    QVChatManager &m = online();
    ASSERT_EVENTUALLY(states.contains(3), true, kLongWaitMs);
    ASSERT_TRUE(server().restart());
    // The stream comes back by itself, and its presence fetches again from where the store stands.
    EXPECT_EVENTUALLY(unreadRequests(false).size(), 2, 60000);
    EXPECT_EVENTUALLY(states.count(4), 2, 60000);
    EXPECT_EQ(messageCount(), 3001);
    QStringList ids;
    for (const QJsonValue &v : std::as_const(site.unreadMessages))
        ids << QJsonObject(v.toObject()).value("xml").toString().section(QLatin1Char('\''), 3, 3);
    EXPECT_EQ(qsizetype(database->qvx_fetchedMessagesWithIds(ids).size()), ids.size());
    EXPECT_EQ(m.fetchMessageState(), 4);
}

} // namespace
