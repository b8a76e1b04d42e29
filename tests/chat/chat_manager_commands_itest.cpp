// The chat manager's older interface against prosody, the fake platform server and a real store: the older
// unread fetches and the records they keep, the handlers of the server's older command replies (block list,
// broadcast list, extra settings, the older conversation list), their look-ups, and the upkeep of the joined
// groups' rooms.
#include "account/QVXUserProfile.h"
#include "chat/ChatStanzas.h"
#include "chat/QVChatManager.h"
#include "chat/QVConnectionTimer.h"
#include "chat/QVXXmppDomainManager.h"
#include "chatstore/QVBlockAllItem.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVSpecialConversation.h"
#include "chatstore/QVSystemMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/NotificationCenter.h"
#include "foundation/QVXMessageSettings.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "helpers/ChatSiteTest.h"
#include "helpers/XmppTestSupport.h"
#include "support/FakeChatSite.h"
#include "support/FakePlatformServer.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/TestKit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;

// Registers one ProsodyEnvironment with gtest for all tests in this program; the static pointer
// only makes the registration run during static initialization, before the tests start.
static auto *const chatManagerCommandsProsody = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

// kToken is handed to chatProfile at start; kExtension is our user and the prefix of the
// one-to-one start-point key; kPeer is the other member of the site.
const QString kToken = QStringLiteral("tok-older");
const QString kExtension = QStringLiteral("1001");
const QString kPeer = QStringLiteral("2002");

// Keeps the fetched history the manager hands on, and fetches nothing itself.
struct KeepingSynchronizer final : ChatSynchronizer {
    // Both pointers are null until started() points them at the fixture's fields; each override
    // dereferences them without checking.
    QList<QList<MessageStanza>> *processed = nullptr;
    int *allRoomsJoined = nullptr;
    // Counted so online() can wait until the manager reports that every existing group has been
    // joined.
    void didJoinAllExistingGroups() override { ++*allRoomsJoined; }
    // Each fetch's batch is appended as a single entry, so processed.size() counts answered
    // fetches rather than messages.
    void processFetchedMessages(const QList<MessageStanza> &stanzas, const std::optional<QVariantList> &) override
    {
        processed->append(stanzas);
    }
};

// Builds the UTC time stored in a deleted-conversation record.
QDateTime utcSeconds(qint64 seconds) { return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc()); }

class ChatCommandsTest : public ChatSiteTest
{
protected:
    void SetUp() override
    {
        // Starts the server-side state, then a platform site for a new user, then opens our store;
        // each step is wrapped so that a fatal failure ends SetUp.
        ProsodyTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(startChatSite(server().newUser(QStringLiteral("older"))));
        site.members = {kExtension, kPeer};
        ASSERT_NO_FATAL_FAILURE(openStore(kExtension));
    }

    // Started (the stream not connected), fetched history kept in `processed`.
    QVChatManager &started()
    {
        // The site must be installed before start, so the manager's first platform requests are
        // answered from it.
        installChatSite(platform, site);
        QVChatManager &m = QVChatManager::sharedManager();
        auto keeping = std::make_unique<KeepingSynchronizer>();
        keeping->processed = &processed;
        keeping->allRoomsJoined = &roomsJoined;
        // Set before start so that all fetched history goes to the keeper instead of a real
        // synchronizer.
        m.setSynchronizer(std::move(keeping));
        m.start(database, chatStreamOf(user), nullptr, chatProfile(kToken));
        return m;
    }
    // Started, init reply processed, every joined group's room joined.
    QVChatManager &online()
    {
        QVChatManager &m = started();
        // Waits for the stream manager to reach state 4 and for one didJoinAllExistingGroups call.
        m.sendInitRequest();
        EXPECT_EVENTUALLY(m.streamManager() && m.streamManager()->state() == 4, true, kLongWaitMs);
        EXPECT_EVENTUALLY(roomsJoined, 1, kLongWaitMs);
        // The recorder is attached only after joining, so sent holds only what later steps send.
        sent = std::make_unique<StreamRecorder>();
        m.streamManager()->addStreamDelegate(sent.get());
        return m;
    }
    Context *context() const { return controller->mainContext(); }
    QVContactPtr local() const { return database->localContact(); }
    // For example, "2002" becomes "2002@" followed by the server's domain.
    QString bareOf(const QString &userId) const { return userId + QLatin1Char('@') + server().domain(); }
    QVMessagePtr storedMessage(const QString &uid, QVConversation *conversation, QVContact *sender, bool incoming,
                               qint64 seconds, int state)
    {
        // The stored time is seconds * 1000 + 500 ms, so 1680000000 becomes 1680000000.5 s; the
        // half second shows where a fetch keeps or drops fractions.
        return QVMessage::newMessageWithUid(uid, QStringLiteral("x"), nullptr, sender, incoming,
                                            QDateTime::fromMSecsSinceEpoch(seconds * 1000 + 500), true, state,
                                            QString(), conversation, context(), false);
    }
    QList<RecordedRequest> unreadRequests() const
    {
        // Only the unread-fetch path of the platform server is matched, whatever user it names.
        return platform.requests(QStringLiteral("/RESTful/index.php/v2/get/im/user/*/unread"));
    }

    std::unique_ptr<StreamRecorder> sent;
    QList<QList<MessageStanza>> processed;
    int roomsJoined = 0;
};

// ---- older unread fetches

TEST_F(ChatCommandsTest, OlderOneToOneFetchStartsFromTheNewestStoredMessageUnlessADeletedConversationIsLater)
{
    const QString recordKey = QString::fromLatin1(kLastMessageOfDeletedConversationKey);
    struct Case {
        const char *what;
        bool stored;        // a message at 1680000000.5 from the server
        qint64 recordTime;  // the deleted conversation's last message (0: none)
        QVariantMap params; // what the request carries besides the common ones
        bool recordKept;
    };
    // Worked cases with the alive time 1680000200.25: nothing stored gives starttime 1680000200 in
    // whole seconds; a record later than the stored 1680000000.5 wins and is kept; an earlier
    // record loses to the stored message and is dropped.
    const QList<Case> cases{
        {"nothing stored: from the alive time", false, 0, {{"starttime", "1680000200"}}, false},
        {"the newest stored message", true, 0, {{"msgId", "one-stored"}, {"starttime", "1680000000"}}, false},
        {"a later deleted conversation", true, 1680000050, {{"msgId", "deleted"}, {"starttime", "1680000050"}}, true},
        {"an earlier deleted conversation",
         true,
         1679990000,
         {{"msgId", "one-stored"}, {"starttime", "1680000000"}},
         false},
        {"a deleted conversation and nothing stored",
         false,
         1680000010,
         {{"msgId", "deleted"}, {"starttime", "1680000010"}},
         true},
    };
    const QString peerJid = bareOf(kPeer);
    // The server answers every fetch with this single unread message, so each case must hand on
    // exactly one batch of one stanza.
    site.unreadMessages = QJsonArray{historyChatMessageJson(QStringLiteral("unread-1"), peerJid, bareOf(kExtension),
                                                            QStringLiteral("hello"), 1680000300.0)};
    QVChatManager &m = started();
    // As the init reply leaves it: our own site only.
    QVXXmppDomainManager::sharedInstance().configureWithLocalServerDomain(server().domain(), {});
    auto remote = QVContact::contactWithUserId(kPeer, QString(), context(), true);
    auto conversation = QVConversation::conversationWith(local().get(), remote.get(), context(), true);
    // The alive time from which a fetch starts when there is neither a stored message nor a
    // record.
    QVConnectionTimer::saveTimestamp(1680000200.25, kExtension);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        platform.clearRequests();
        processed.clear();
        // The message of the previous case is deleted so each case starts from its own store.
        if (QVMessagePtr old = QVMessage::messageWithUid(QStringLiteral("one-stored"), local().get(), context()))
            context()->deleteObject(old);
        if (c.stored)
            storedMessage(QStringLiteral("one-stored"), conversation.get(), remote.get(), true, 1680000000,
                          MessageState::New);
        controller->save();
        // The record is removed before every case; only cases with a recordTime write a new one.
        StandardDefaults().remove(recordKey);
        if (c.recordTime)
            StandardDefaults().setDictionary(recordKey,
                                             QVariantMap{{"uid", "deleted"}, {"time", utcSeconds(c.recordTime)}});

        // Each fetch must add exactly one entry to the manager's list of fetching requests.
        const std::size_t before = m.messageFetchingRequests().size();
        m.fetchOneToOneUnreadMessages();
        EXPECT_EQ(m.messageFetchingRequests().size(), before + 1);
        ASSERT_EVENTUALLY(processed.size(), 1, kLongWaitMs);
        const auto requests = unreadRequests();
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests.first().parameters(), c.params) << "no groupchat, no server mapping";
        EXPECT_EQ(StandardDefaults().has(recordKey), c.recordKept);
        // The answer is converted and handed on like the unread fetcher's.
        ASSERT_EQ(processed.first().size(), 1);
        EXPECT_EQ(processed.first().first().elementID(), "unread-1");
    }
}

TEST_F(ChatCommandsTest, OlderGroupFetchAsksPerLinkedSiteFromEachSitesNewestGroupMessage)
{
    // Two linked sites, one on our domain and one on the other server's domain, so the fetch must
    // name both in its mapping.
    site.linkedServers = QJsonArray{QJsonObject{{"name", "site-a"}, {"xmpp_domain", server().domain()}},
                                    QJsonObject{{"name", "site-b"}, {"xmpp_domain", server().otherDomain()}}};
    QVChatManager &m = started();
    QVXXmppDomainManager::sharedInstance().configureWithLocalServerDomain(
        server().domain(),
        {{QStringLiteral("site-a"), server().domain()}, {QStringLiteral("site-b"), server().otherDomain()}});
    auto remote = QVContact::contactWithUserId(kPeer, QString(), context(), true);
    auto group = QVGroupConversation::groupConversationWithGroupId(QStringLiteral("g-local"), QString(), local().get(),
                                                                   context(), true);
    storedMessage(QStringLiteral("group-new"), group.get(), remote.get(), true, 1680000100, MessageState::New);
    controller->save();
    const QString groupKey = QString::fromLatin1(kLastMessageOfDeletedGroupConversationKey);
    // The record key is suffixed with the site name, so this record affects only site-b's entry.
    StandardDefaults().setDictionary(groupKey + QStringLiteral(".site-b"),
                                     QVariantMap{{"uid", "deleted-b"}, {"time", utcSeconds(1680000020)}});
    QVConnectionTimer::saveTimestamp(1680000200.25, kExtension);

    m.fetchGroupUnreadMessages();
    ASSERT_EVENTUALLY(processed.size(), 1, kLongWaitMs);
    const auto requests = unreadRequests();
    ASSERT_EQ(requests.size(), 1);
    const RecordedRequest &r = requests.first();
    EXPECT_EQ(r.parameter(QStringLiteral("groupchat")), "1");
    EXPECT_EQ(r.parameter(QStringLiteral("msgId")), "group-new");
    EXPECT_EQ(r.parameter(QStringLiteral("starttime")), "1680000100");
    // site-a starts from the stored group message and keeps the fraction (1680000100.5), site-b
    // from its record (1680000020.0), while the top-level starttime is the whole second
    // 1680000100.
    EXPECT_EQ(QJsonDocument::fromJson(r.parameter(QStringLiteral("serverMapping")).toUtf8()).object(),
              (QJsonObject{{"site-a", QJsonObject{{"msgId", "group-new"}, {"starttime", "1680000100.5"}}},
                           {"site-b", QJsonObject{{"msgId", "deleted-b"}, {"starttime", "1680000020.0"}}}}));
    // Unlike the one-to-one fetch, the group fetch keeps the record it used.
    EXPECT_TRUE(StandardDefaults().has(groupKey + QStringLiteral(".site-b")));
    EXPECT_EQ(m.messageFetchingRequests().size(), 1u);
}

TEST_F(ChatCommandsTest, ResourceDictionaryAndOneToOneStartPointAreKeptInTheStandardDefaults)
{
    QVChatManager &m = started();
    struct Case {
        const char *what;
        QVariant value;
        QVariant readBack;
    };
    const QVariantMap info{{"uid", "m-7"}, {"time", 1680000000}};
    // Setting an invalid QVariant must read back as invalid, both from the manager and from the
    // defaults.
    const QList<Case> cases{{"a record", info, info}, {"none", QVariant(), QVariant()}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        m.setLastOneToOneMessageInfoForFetching(c.value);
        EXPECT_EQ(m.lastOneToOneMessageInfoForFetching(), c.readBack);
        // The key is the extension followed by the fixed name, so each account keeps its own start
        // point.
        EXPECT_EQ(
            StandardDefaults().object(QStringLiteral("1001com.corvanta.key.last.oen.to.one.message.for.fetching")),
            c.readBack);
    }

    // Nothing has been stored yet, and the getter must return an empty map rather than an invalid
    // value.
    EXPECT_EQ(QVChatManager::resourceDictionary(), QVariantMap()) << "empty when none is kept";
    const QVariantMap resources{{"logo", "https://pbx.example.com/logo.png"}, {"count", 2}};
    QVChatManager::setResourceDictionary(resources);
    EXPECT_EQ(QVChatManager::resourceDictionary(), resources);
    EXPECT_EQ(StandardDefaults().dictionary(QStringLiteral("com.corvanta.zelvo.user.defaults.resource")), resources);
}

// ---- command replies

TEST_F(ChatCommandsTest, BlockListReplacesTheItemsAndBlocksByKindAndSender)
{
    QVChatManager &m = online();
    // Entries without an auto reply, or with an empty one, are expected to take this default.
    m.setDefaultAutoReplyMessage(QStringLiteral("default reply"));
    const QString chatBlocked = bareOf(QStringLiteral("3003"));
    const QString callBlocked = bareOf(QStringLiteral("4004"));
    const QString bothBlocked = bareOf(QStringLiteral("5005"));
    const QVariantList entries{
        QVariantMap{{"from_ssoid", chatBlocked},
                    {"to_ssoid", kExtension},
                    {"block_type", "IM"},
                    {"auto_reply_im", "busy"},
                    {"remarks", "noisy"}},
        QVariantMap{{"from_ssoid", callBlocked}, {"to_ssoid", kExtension}, {"block_type", "VOICE-VIDEO"}},
        QVariantMap{
            {"from_ssoid", bothBlocked}, {"to_ssoid", kExtension}, {"block_type", "ALL"}, {"auto_reply_im", ""}},
        QVariant(QStringLiteral("not an entry")),
    };
    // A stale list goes in first, so the check that only three items remain shows the second call
    // replaces rather than adds.
    m.qv_initBlocklist({QVariantMap{{"from_ssoid", "stale"}, {"to_ssoid", kExtension}}});
    m.qv_initBlocklist(entries);
    EXPECT_FALSE(context()->hasChanges()) << "saved";

    struct Item {
        QString from;
        qint64 type;
        QString reply;
        QString remarks;
    };
    // Expected mapping of block_type: IM to 1, VOICE-VIDEO to 2, ALL to 0; the entry that is not a
    // map makes no item.
    const QList<Item> expectedItems{{chatBlocked, 1, "busy", "noisy"},
                                    {callBlocked, 2, "default reply", QString()},
                                    {bothBlocked, 0, "default reply", QString()}};
    const auto items = m.allBlockItems();
    ASSERT_EQ(items.size(), 3u) << "the earlier list is gone";
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i]->entity(), Entity::BlockItem);
        EXPECT_EQ(items[i]->fromValue(), expectedItems[i].from);
        EXPECT_EQ(items[i]->toValue(), kExtension);
        EXPECT_EQ(items[i]->blockType().integerValue(), expectedItems[i].type);
        EXPECT_EQ(items[i]->autoReplyMessage(), expectedItems[i].reply);
        EXPECT_EQ(items[i]->remarks(), expectedItems[i].remarks);
    }
    // Sender-specific items go to the local contact's blocklist, while the block-all list stays
    // empty.
    EXPECT_EQ(local()->blocklist().size(), 3u);
    EXPECT_TRUE(local()->blockAllList().empty());

    // The stanza id joins "in-", the first four characters of the sender and the type; a null body
    // adds no body element.
    auto chat = [](const QString &from, const QString &body, const QString &type = QStringLiteral("chat")) {
        MessageStanza s = MessageStanza::create(type, QString(), QStringLiteral("in-") + from.left(4) + type);
        s.setFrom(from + QStringLiteral("/device"));
        if (!body.isNull())
            s.addBody(body);
        return s;
    };
    auto call = [](const QString &from) {
        MessageStanza s = MessageStanza::create(QStringLiteral("normal"), QString(), QStringLiteral("call-1"));
        s.setFrom(from + QStringLiteral("/device"));
        s.addChild(callElement(QStringLiteral("dialing"), QString()));
        return s;
    };
    struct Case {
        const char *what;
        MessageStanza stanza;
        bool blocked;
    };
    // Blocking depends on kind: chat-blocked senders lose chats only, call-blocked ones lose calls
    // only, ALL loses both; bodiless chats and group messages always pass.
    const QList<Case> cases{
        {"chat from a chat-blocked sender", chat(chatBlocked, QStringLiteral("hi")), true},
        {"call from a chat-blocked sender", call(chatBlocked), false},
        {"call from a call-blocked sender", call(callBlocked), true},
        {"chat from a call-blocked sender", chat(callBlocked, QStringLiteral("hi")), false},
        {"chat from a sender blocked for both", chat(bothBlocked, QStringLiteral("hi")), true},
        {"call from a sender blocked for both", call(bothBlocked), true},
        {"chat without a body", chat(chatBlocked, QString()), false},
        {"a group message", chat(chatBlocked, QStringLiteral("hi"), QStringLiteral("groupchat")), false},
        {"chat from anybody else", chat(bareOf(kPeer), QStringLiteral("hi")), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(m.qv_checkAndHandleBlocklist(c.stanza), c.blocked);
    }
    // Each blocked call, and nothing else, was answered "rejected" to the caller's bare JID.
    ASSERT_EVENTUALLY(sent->sent.size() >= 2, true, kLongWaitMs);
    drainEvents();
    ASSERT_EQ(sent->sent.size(), 2);
    const QStringList rejectedTo{sent->sent.at(0).to(), sent->sent.at(1).to()};
    // Replies go out in the order of the blocked calls: the call-blocked sender first, then the
    // one blocked for both.
    EXPECT_EQ(rejectedTo, (QStringList{callBlocked, bothBlocked}));
    for (const MessageStanza &s : sent->sent) {
        EXPECT_EQ(s.type(), "normal");
        EXPECT_TRUE(s.isCallMessage());
        EXPECT_FALSE(s.elementID().isEmpty());
        EXPECT_TRUE(s.toString().contains(QStringLiteral("rejected"))) << s.toString().toStdString();
    }

    // A block-all item: every sender but our own account.
    m.qv_initBlocklist({QVariantMap{{"from_ssoid", "*"}, {"to_ssoid", kExtension}, {"block_type", "IM"}}});
    ASSERT_EQ(local()->blockAllList().size(), 1u);
    EXPECT_TRUE(local()->blocklist().empty());
    EXPECT_EQ(m.allBlockItems().front()->entity(), Entity::BlockAllItem);
    EXPECT_TRUE(m.qv_checkAndHandleBlocklist(chat(bareOf(kPeer), QStringLiteral("hi"))));
    // Our own bare JID is exempt even under block-all, so copies from our other devices still get
    // through.
    EXPECT_FALSE(m.qv_checkAndHandleBlocklist(chat(m.xmppStream()->myJID().bare(), QStringLiteral("hi"))))
        << "our other devices' copies";
}

TEST_F(ChatCommandsTest, BroadcastListBecomesTheGivenGroups)
{
    QVChatManager &m = started();
    // Sorted so that the comparison ignores the order in which the store returns groups.
    auto groupIds = [&] {
        QStringList ids;
        for (const QVGroupConversationPtr &g : local()->broadcastList())
            ids << g->groupId();
        ids.sort();
        return ids;
    };
    struct Case {
        const char *what;
        QVariantList groups;
        QStringList expected;
    };
    // The list is replaced each time: b1 is dropped when absent, the non-map entry 7 is skipped,
    // and an empty list leaves no groups.
    const QList<Case> cases{
        {"two groups",
         {groupJson("b1", "One", {kExtension}).toVariantMap(), groupJson("b2", "Two", {}).toVariantMap()},
         {"b1", "b2"}},
        {"one stays, one is new, one entry is not a group",
         {groupJson("b2", "Two", {}).toVariantMap(), groupJson("b3", "Three", {}).toVariantMap(), QVariant(7)},
         {"b2", "b3"}},
        {"none", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        m.qv_initBroadcastList(c.groups);
        EXPECT_EQ(groupIds(), c.expected);
        EXPECT_FALSE(context()->hasChanges()) << "saved";
    }
}

TEST_F(ChatCommandsTest, ExtraSettingsSwitchSimRingAndANullValueChangesNothing)
{
    QVChatManager &m = started();
    struct Case {
        const char *what;
        QVariant extra;
        bool before;
        bool after;
        bool logsNil;
    };
    // A "1" or 1 disables sim ring; "0", a missing entry or a non-dictionary enables it; null or
    // missing input leaves the value as set before and logs "nil".
    const QList<Case> cases{
        {"disabled", QVariantMap{{"disableSimRing", "1"}}, true, false, false},
        {"disabled as a number", QVariantMap{{"disableSimRing", 1}}, true, false, false},
        {"enabled", QVariantMap{{"disableSimRing", "0"}}, false, true, false},
        {"no such entry", QVariantMap{{"other", "1"}}, false, true, false},
        {"not a dictionary", QVariant(QStringLiteral("1")), false, true, false},
        {"null", QVariant::fromValue(nullptr), false, false, true},
        {"missing", QVariant(), true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case sets the opposite of its expected result wherever a change is expected, so an
        // unchanged value would fail.
        QVXMessageSettings::setBOOL(c.before, QVChatManager::kSimRingKey);
        LogCapture log;
        m.qv_initExtra(c.extra);
        EXPECT_EQ(AccountSuite().boolValue(QVChatManager::kSimRingKey), c.after);
        const QStringList lines = log.lines();
        // The line counts whether it is bare or follows a log prefix ending in "]".
        EXPECT_EQ(std::any_of(lines.begin(), lines.end(),
                              [](const QString &l) { return l == u"nil" || l.endsWith(QStringLiteral("] nil")); }),
                  c.logsNil);
    }
}

TEST_F(ChatCommandsTest, OlderConversationListRowsAreRemovedAndNothingElse)
{
    QVChatManager &m = started();
    auto remote = QVContact::contactWithUserId(kPeer, QString(), context(), true);
    auto conversation = QVConversation::conversationWith(local().get(), remote.get(), context(), true);
    // Three special conversations are made beside one ordinary conversation; qv_init must remove
    // the special ones only and save.
    for (int i = 0; i < 3; ++i)
        context()->insert<QVSpecialConversation>()->setLocalContact(local().get());
    controller->save();
    ASSERT_EQ(context()->count(QVSpecialConversation::fetchRequest()), 3);

    m.qv_init();
    EXPECT_EQ(context()->count(QVSpecialConversation::fetchRequest()), 0);
    EXPECT_FALSE(context()->hasChanges()) << "saved";
    EXPECT_TRUE(QVConversation::conversationWith(local().get(), remote.get(), context(), false));
}

TEST_F(ChatCommandsTest, LastMessageIsTheNewestOfItsKindIncomingOrSettled)
{
    QVChatManager &m = started();
    auto remote = QVContact::contactWithUserId(kPeer, QString(), context(), true);
    auto oneToOne = QVConversation::conversationWith(local().get(), remote.get(), context(), true);
    auto group = QVGroupConversation::groupConversationWithGroupId(QStringLiteral("g-last"), QString(), local().get(),
                                                                   context(), true);
    // Expected winners: g-new (New and outgoing) is skipped for g-sent, o-three (state 3 at 350)
    // is skipped for o-failed, and the foreign message at 900 belongs to another local contact.
    storedMessage(QStringLiteral("g-in"), group.get(), remote.get(), true, 100, MessageState::New);
    storedMessage(QStringLiteral("g-sent"), group.get(), local().get(), false, 200, MessageState::Sent);
    storedMessage(QStringLiteral("g-new"), group.get(), local().get(), false, 300, MessageState::New);
    storedMessage(QStringLiteral("o-in"), oneToOne.get(), remote.get(), true, 150, MessageState::New);
    storedMessage(QStringLiteral("o-failed"), oneToOne.get(), local().get(), false, 250, MessageState::Failed);
    storedMessage(QStringLiteral("o-three"), oneToOne.get(), local().get(), false, 350, 3);
    // Another user's conversation on the same store counts for nobody here.
    auto other = QVContact::contactWithUserId(QStringLiteral("9009"), QString(), context(), true);
    auto foreign = QVConversation::conversationWith(other.get(), remote.get(), context(), true);
    storedMessage(QStringLiteral("foreign"), foreign.get(), remote.get(), true, 900, MessageState::Sent);

    struct Case {
        bool isGroup;
        bool isIncoming;
        const char *uid;
    };
    const QList<Case> cases{
        {true, true, "g-in"}, {true, false, "g-sent"}, {false, true, "o-in"}, {false, false, "o-failed"}};
    // Run once before saving and once after, so lastMessage must find objects that are still
    // unsaved as well as saved ones.
    for (bool saved : {false, true}) {
        if (saved)
            controller->save();
        for (const Case &c : cases) {
            SCOPED_TRACE(QStringLiteral("group %1 incoming %2 saved %3")
                             .arg(c.isGroup)
                             .arg(c.isIncoming)
                             .arg(saved)
                             .toStdString());
            const QVMessagePtr last = m.lastMessage(c.isGroup, c.isIncoming, context());
            ASSERT_TRUE(last);
            EXPECT_EQ(last->uid(), c.uid);
        }
    }
}

TEST_F(ChatCommandsTest, LookUpsOfTheOlderInterface)
{
    QVChatManager &m = started();
    const QString domain = m.streamManager()->xmppDomain();
    // Agents come back with the stream manager's XMPP domain appended; an unknown hotline gives an
    // empty list, and an empty list clears all hotlines.
    m.setHotlineList({QVariantMap{{"hotline_id", "h1"}, {"agent", QVariantList{"11", "12"}}},
                      QVariantMap{{"hotline_id", "h2"}, {"agent", QVariantList{"21"}}}});
    struct HotlineCase {
        QString id;
        QStringList agents;
    };
    const QList<HotlineCase> hotlines{{"h1", {"11@" + domain, "12@" + domain}}, {"h2", {"21@" + domain}}, {"h9", {}}};
    for (const HotlineCase &c : hotlines)
        EXPECT_EQ(m.agentListForHotline(c.id), c.agents) << c.id.toStdString();
    m.setHotlineList({});
    EXPECT_TRUE(m.agentListForHotline(QStringLiteral("h1")).isEmpty()) << "no hotline list is announced";

    // Text after "@" is removed; entries without "@" and empty strings pass through unchanged.
    EXPECT_EQ(QVChatManager::qv_arrayWithDomainRemovedJIDsFromArray(
                  {QStringLiteral("1001@xmpp.example.com"), QStringLiteral("plain"), QString()}),
              (QStringList{"1001", "plain", QString()}));

    // The voicemail notification is off until the app enters the background.
    EXPECT_FALSE(m.shouldShowNewVMNotification());
    m.appDidEnterBackground();
    EXPECT_TRUE(m.shouldShowNewVMNotification());

    // What the older interface left empty stays so: nothing is stored, sent or listed.
    auto remote = QVContact::contactWithUserId(kPeer, QString(), context(), true);
    auto conversation = QVConversation::conversationWith(local().get(), remote.get(), context(), true);
    storedMessage(QStringLiteral("kept"), conversation.get(), remote.get(), true, 100, MessageState::New);
    controller->save();
    // A stored message exists, yet the listing stays empty.
    EXPECT_TRUE(m.listMessagesinConversation(conversation.get()).empty());
    QVChatManager::readConversation(conversation.get());
    m.qv_initAccout(QVariantMap{{"name", "x"}});
    m.qv_writeError(QStringLiteral("error"), QStringLiteral("/tmp"));
    m.qv_initPermission(QVariantMap{{"chat", "0"}});
    m.qv_constructAndSendBlockMessage(QStringLiteral("id"), QStringLiteral("reply"), bareOf(kPeer));
    // None of these calls may leave unsaved changes or alter the one stored message.
    EXPECT_FALSE(context()->hasChanges());
    EXPECT_EQ(context()->count(QVMessage::fetchRequest()), 1);
}

// ---- rooms of the joined groups

class ChatCommandsRoomsTest : public ChatCommandsTest
{
protected:
    void SetUp() override
    {
        ChatCommandsTest::SetUp();
        // Groups: ra on our server with both members, rb addressed to the other server's domain,
        // and rc without us, which must not be joined.
        site.linkedServers = QJsonArray{QJsonObject{{"name", "site-a"}, {"xmpp_domain", server().domain()}},
                                        QJsonObject{{"name", "site-b"}, {"xmpp_domain", server().otherDomain()}}};
        site.groups = QJsonArray{
            groupJson(QStringLiteral("ra"), QStringLiteral("A"), {kExtension, kPeer}),
            groupJson(QStringLiteral("rb@") + server().otherDomain(), QStringLiteral("B"), {kExtension, kPeer}),
            groupJson(QStringLiteral("rc"), QStringLiteral("C"), {kPeer})};
    }
    // roomA is on our MUC domain; roomB uses "conference." before the other server's domain.
    QString roomA() const { return QStringLiteral("ra@") + server().mucDomain(); }
    QString roomB() const { return QStringLiteral("rb@conference.") + server().otherDomain(); }
};

TEST_F(ChatCommandsRoomsTest, RejoinTakesTheJoinedGroupsOfTheNamedServer)
{
    QVChatManager &m = online();
    ASSERT_EQ(m.joinedGroup().size(), 2u) << "the group without us is not joined";
    // Whether the room reported our leaving and then our coming back, since the presences were cleared.
    auto leftAndCameBack = [&](const QString &room) {
        bool left = false;
        for (const XmlElement &p : sent->presences) {
            if (Jid::parse(p.attribute(u"from")).bare() != room)
                continue;
            if (p.attribute(u"type") == u"unavailable")
                left = true;
            else if (left && p.attribute(u"type").isNull())
                return true;
        }
        return false;
    };
    struct Case {
        QString server;
        QStringList rooms;
    };
    // site-b maps to roomB and site-a to roomA; an empty server name takes the local room, and an
    // unknown site rejoins nothing.
    const QList<Case> cases{{"site-b", {roomB()}}, {"site-a", {roomA()}}, {QString(), {roomA()}}, {"site-x", {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server.toStdString());
        // Presences are cleared per case, so a cycle seen belongs to that case's rejoin.
        sent->presences.clear();
        m.rejoinGroupChatOnServer(c.server);
        EXPECT_EQ(m.roomManager()->rejoinGroupChatJIDs(), c.rooms);
        for (const QString &room : c.rooms)
            EXPECT_EVENTUALLY(leftAndCameBack(room), true, kLongWaitMs) << room.toStdString();
        // After draining, a room outside the case must show no leave-and-return cycle.
        drainEvents();
        for (const QString &room : {roomA(), roomB()}) {
            if (!c.rooms.contains(room)) {
                EXPECT_FALSE(leftAndCameBack(room)) << room.toStdString();
            }
        }
    }
}

TEST_F(ChatCommandsRoomsTest, VerifyingJoinsOnlyTheRoomsThatAreNotJoinedAndOnlyWhileConnected)
{
    QVChatManager &m = online();
    // The rooms the room manager holds joined, in order.
    const auto joinedRooms = [&] {
        QStringList joined;
        const auto rooms = m.roomManager()->roomJIDDic();
        for (auto at = rooms.cbegin(); at != rooms.cend(); ++at)
            if (at.value() && at.value()->isJoined())
                joined << at.key();
        joined.sort();
        return joined;
    };
    // A superset check, since other joined rooms may be present too.
    ASSERT_EVENTUALLY(joinedRooms(), testing::IsSupersetOf({roomA(), roomB()}), kLongWaitMs);
    // Room B goes, as a room does when the server drops it.
    m.roomManager()->roomJIDDic().value(roomB())->leaveRoom();
    ASSERT_EVENTUALLY(joinedRooms(), testing::Not(testing::Contains(roomB())), kLongWaitMs);

    LogCapture log;
    m.verifyAllJoinedGroup();
    EXPECT_TRUE(log.contains(QStringLiteral("Room ") + roomB() + QStringLiteral(" not joined. Rejoin")));
    EXPECT_FALSE(log.contains(QStringLiteral("Room ") + roomA())) << "a joined room is left alone";
    EXPECT_EVENTUALLY(joinedRooms(), testing::Contains(roomB()), kLongWaitMs);

    // Once disconnected, verifying must only log that it stops, and must try no rejoin.
    m.streamManager()->disconnect();
    log.clear();
    m.verifyAllJoinedGroup();
    EXPECT_TRUE(log.contains(QStringLiteral("xmppStream is not connected. do not continue verifying group")));
    EXPECT_FALSE(log.contains(QStringLiteral("not joined. Rejoin")));
}

} // namespace
