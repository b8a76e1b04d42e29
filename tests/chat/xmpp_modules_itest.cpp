// Reconnect, rooms, last activity and blocking on our stream, against prosody on loopback.
#include "chat/xmpp/XmppBlocking.h"
#include "chat/xmpp/XmppLastActivity.h"
#include "chat/xmpp/XmppMuc.h"
#include "chat/xmpp/XmppReconnect.h"
#include "foundation/Reachability.h"
#include "helpers/XmppTestSupport.h"
#include "support/TestCertificates.h"
#include "support/TestKit.h"

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;
using namespace tarnel::xmpp;

// Registers a ProsodyEnvironment with gtest, which takes ownership and sets it up before any test
// in this binary runs; the pointer is kept only so the registration happens at static
// initialisation.
static auto *const xmppModulesProsody = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

using XmppModulesTest = ProsodyTest;

// Records the flags of every accidental disconnect and counts each time the reconnect module asks
// for permission; an attempt is allowed only when the reachable bit is set, so the test steers
// attempts through the reachability source alone.
struct ReconnectRecorder : XmppReconnectDelegate {
    QList<int> accidents;
    int asked = 0;
    void xmppReconnectDidDetectAccidentalDisconnect(XmppReconnect *, int flags) override { accidents << flags; }
    bool xmppReconnectShouldAttemptAutoReconnect(XmppReconnect *, int flags) override
    {
        ++asked;
        // Example: after the status becomes NotReachable, the flags lack kReachableFlag, so this
        // returns false and no attempt is made.
        return flags & XmppReconnect::kReachableFlag;
    }
};

TEST_F(XmppModulesTest, ReconnectsAfterTheServerRestartsOnceTheHostIsReachable)
{
    // Starts reachable so the first connect succeeds; the override makes the reconnect module read
    // this manual source until the end of the test.
    ManualReachabilitySource reachability(ReachabilityStatus::ReachableViaWiFi);
    ScopedReachabilityOverride useIt(&reachability);

    TestClient kim(server().newUser(QStringLiteral("kim")));
    XmppReconnect reconnect;
    ReconnectRecorder rec;
    reconnect.addDelegate(&rec);
    // Short delay and timer interval keep each wait in the test to a fraction of a second.
    reconnect.setReconnectDelay(50);
    reconnect.setReconnectTimerInterval(200);
    // Activated before connecting, so the module watches the stream from its first session.
    reconnect.activate(&kim.stream());
    ASSERT_TRUE(kim.connectAndWait());

    // The network is gone while the server restarts: the disconnect is seen, no attempt is made.
    reachability.setStatus(ReachabilityStatus::NotReachable);
    // Reachability is cleared before the server stops, so the accident is reported with flags 0,
    // which the next lines check.
    server().stop();
    ASSERT_EVENTUALLY(rec.accidents.isEmpty(), false, kLongWaitMs);
    EXPECT_EQ(rec.accidents.first(), 0);
    ASSERT_TRUE(server().start());
    // At least two questions show that the timer keeps asking while the host is unreachable, and
    // is refused each time, even after the server is back; the stream therefore stays
    // disconnected.
    ASSERT_EVENTUALLY(rec.asked, testing::Ge(2), kLongWaitMs);
    EXPECT_TRUE(kim.stream().isDisconnected());

    // Back: an attempt at once, and the stream is authenticated again.
    const int connectsBefore = int(kim.recorder().events.count(QStringLiteral("connect")));
    reachability.setStatus(ReachabilityStatus::ReachableViaWiFi);
    ASSERT_EVENTUALLY(kim.stream().isAuthenticated(), true, kLongWaitMs);
    EXPECT_GT(kim.recorder().events.count(QStringLiteral("connect")), connectsBefore);
    // Once authenticated again, the module no longer counts itself as reconnecting.
    EXPECT_FALSE(reconnect.isReconnecting());

    // Told to disconnect: no attempt follows.
    const int askedBefore = rec.asked;
    // A disconnect the client asks for is not accidental; 600 ms spans three 200 ms timer ticks,
    // and none may ask for an attempt.
    kim.stream().disconnect();
    tarnel::test::nothingHappensFor(600, "No attempt follows meanwhile",
                                    [&] { return kim.stream().isDisconnected() && rec.asked == askedBefore; });
    EXPECT_TRUE(kim.stream().isDisconnected());
    EXPECT_EQ(rec.asked, askedBefore);

    // A manual start connects at once.
    reconnect.manualStart();
    ASSERT_EVENTUALLY(kim.stream().isAuthenticated(), true, kLongWaitMs);
    // rec is declared after reconnect and is destroyed first, so it is removed here to keep
    // reconnect from holding a pointer to it.
    reconnect.removeDelegate(&rec);
}

// A stream whose credentials are refused is not retried by the reconnect module, even with a 100
// ms timer.
TEST_F(XmppModulesTest, RefusedCredentialsAreNotRetried)
{
    TestClient lee(server().newUser(QStringLiteral("lee")));
    XmppReconnect reconnect;
    reconnect.setReconnectDelay(50);
    reconnect.setReconnectTimerInterval(100);
    reconnect.activate(&lee.stream());
    ASSERT_TRUE(lee.connectAndWait());
    lee.stream().disconnect();
    // Registers lee again with another password, so the password the client still holds no longer
    // matches.
    server().addUser(lee.jid().user, QStringLiteral("changed"));
    reconnect.manualStart();
    ASSERT_EVENTUALLY(lee.recorder().events.contains(QStringLiteral("notauth")), true, kLongWaitMs);
    // 500 ms is five timer intervals; the stream must stay down with exactly one refusal over that
    // time.
    tarnel::test::nothingHappensFor(500, "No second attempt is refused later: it does not try again", [&] {
        return lee.stream().isDisconnected() && lee.recorder().events.count(QStringLiteral("notauth")) == 1;
    });
    EXPECT_TRUE(lee.stream().isDisconnected());
    EXPECT_EQ(lee.recorder().events.count(QStringLiteral("notauth")), 1);
}

// Keeps room lifecycle callbacks as event names in the order they arrive, along with every group
// message and the occupants that joined or left.
struct RoomRecorder : XmppRoomDelegate {
    QStringList events;
    QList<chat::MessageStanza> messages;
    QList<Jid> joined, left;
    void xmppRoomDidCreate(XmppRoom *) override { events << QStringLiteral("create"); }
    void xmppRoomDidJoin(XmppRoom *) override { events << QStringLiteral("join"); }
    void xmppRoomDidNotJoin(XmppRoom *, const Error &) override { events << QStringLiteral("notjoin"); }
    void xmppRoomDidLeave(XmppRoom *) override { events << QStringLiteral("leave"); }
    void xmppRoomDidConfigure(XmppRoom *) override { events << QStringLiteral("configure"); }
    void xmppRoomDidNotConfigure(XmppRoom *, const Error &) override { events << QStringLiteral("notconfigure"); }
    void xmppRoomDidReceiveMessage(XmppRoom *, const chat::MessageStanza &m, const Jid &) override { messages << m; }
    void xmppRoomOccupantDidJoin(XmppRoom *, const Jid &o, const XmlElement &) override { joined << o; }
    void xmppRoomOccupantDidLeave(XmppRoom *, const Jid &o, const XmlElement &) override { left << o; }
};

TEST_F(XmppModulesTest, RoomsAreJoinedWithoutHistoryCreatedInstantAndCarryGroupMessages)
{
    TestClient mia(server().newUser(QStringLiteral("mia")));
    TestClient ned(server().newUser(QStringLiteral("ned")));
    ASSERT_TRUE(mia.connectAndWait());
    ASSERT_TRUE(ned.connectAndWait());
    // The room's local part is "room-" plus mia's user name, on the server's MUC domain.
    const Jid roomJid = Jid::make(QStringLiteral("room-") + mia.jid().user, server().mucDomain());

    XmppRoom miaRoom(roomJid);
    RoomRecorder miaRec;
    miaRoom.addDelegate(&miaRec);
    miaRoom.activate(&mia.stream());
    miaRoom.joinRoomUsingNickname(mia.jid().user);
    ASSERT_EVENTUALLY(miaRec.events.contains(QStringLiteral("configure")), true, kLongWaitMs);
    // The first to join creates the room, so the expected order is create, join, then configure;
    // configure comes last and is what the previous line waits for.
    EXPECT_EQ(miaRec.events, (QStringList{"create", "join", "configure"}));
    EXPECT_TRUE(miaRoom.isJoined());

    auto early = chat::MessageStanza::create(QString(), QString(), QStringLiteral("g-early"));
    early.addBody(QStringLiteral("before ned came"));
    miaRoom.sendMessage(early);
    // The room echoes a group message to its sender, so mia's own message is the first one she
    // receives.
    ASSERT_EVENTUALLY(miaRec.messages.size(), 1, kLongWaitMs);

    XmppRoom nedRoom(roomJid);
    RoomRecorder nedRec;
    nedRoom.addDelegate(&nedRec);
    nedRoom.activate(&ned.stream());
    nedRoom.joinRoomUsingNickname(ned.jid().user);
    ASSERT_EVENTUALLY(nedRoom.isJoined(), true, kLongWaitMs);
    // Joining a room that already exists reports only the join, with no create or configure.
    EXPECT_EQ(nedRec.events, (QStringList{"join"}));
    ASSERT_EVENTUALLY(miaRec.joined.isEmpty(), false, kLongWaitMs);
    EXPECT_EQ(miaRec.joined.last().resource, ned.jid().user);

    auto hello = chat::MessageStanza::create(QString(), QString(), QStringLiteral("g-1"));
    hello.addBody(QStringLiteral("hello room"));
    nedRoom.sendMessage(hello);
    // mia has seen two messages (her early one and ned's), while ned has seen only his own.
    ASSERT_EVENTUALLY(nedRec.messages.size() == 1 && miaRec.messages.size() == 2, true, kLongWaitMs);
    // No history on joining: ned saw only the message sent after he came, his own, once.
    EXPECT_EQ(nedRec.messages.first().elementID(), QStringLiteral("g-1"));
    EXPECT_EQ(miaRec.messages.last().body(), QStringLiteral("hello room"));
    EXPECT_EQ(miaRec.messages.last().fromJid().resource, ned.jid().user);

    nedRoom.leaveRoom();
    ASSERT_EVENTUALLY(nedRec.events.contains(QStringLiteral("leave")), true, kLongWaitMs);
    EXPECT_FALSE(nedRoom.isJoined());
    ASSERT_EVENTUALLY(miaRec.left.isEmpty(), false, kLongWaitMs);
    EXPECT_EQ(miaRec.left.last().resource, ned.jid().user);
    // For 100 ms, ned's count must stay at one after leaving.
    tarnel::test::nothingHappensFor(100, "No second message reaches the one who left",
                                    [&] { return nedRec.messages.size() == 1; });
    EXPECT_EQ(nedRec.messages.size(), 1);
    nedRoom.removeDelegate(&nedRec);
    miaRoom.removeDelegate(&miaRec);
}

// Keeps every answer to a last-activity query, errors included, and every query that got no
// answer.
struct ActivityRecorder : XmppLastActivityDelegate {
    QList<XmlElement> responses;
    QList<Error> failures;
    void xmppLastActivityDidReceiveResponse(XmppLastActivity *, const XmlElement &iq) override { responses << iq; }
    void xmppLastActivityDidNotReceiveResponse(XmppLastActivity *, const QString &, const Error &e) override
    {
        failures << e;
    }
};

TEST_F(XmppModulesTest, LastActivityIsAskedAndAnswered)
{
    TestClient olga(server().newUser(QStringLiteral("olga")));
    TestClient pete(server().newUser(QStringLiteral("pete")));
    XmppLastActivity olgaActivity;
    // olga's module reports 42 idle seconds to whoever asks, and the first answer must carry that
    // value.
    olgaActivity.setIdleSecondsProvider([] { return 42; });
    olgaActivity.activate(&olga.stream());
    XmppLastActivity peteActivity;
    ActivityRecorder rec;
    peteActivity.addDelegate(&rec);
    peteActivity.activate(&pete.stream());
    ASSERT_TRUE(olga.connectAndWait());
    ASSERT_TRUE(pete.connectAndWait());

    // Asked of a connected client, the client answers.
    peteActivity.sendLastActivityQueryToJID(olga.jid());
    ASSERT_EVENTUALLY(rec.responses.size(), 1, kLongWaitMs);
    EXPECT_EQ(XmppLastActivity::lastActivitySeconds(rec.responses.first()), 42);

    // Asked of an account without a subscription, the server refuses; the refusal is an answer too.
    peteActivity.sendLastActivityQueryToJID(olga.jid().bareJid());
    ASSERT_EVENTUALLY(rec.responses.size(), 2, kLongWaitMs);
    // An error answer carries no seconds, so lastActivitySeconds gives -1 for it.
    EXPECT_EQ(XmppLastActivity::lastActivitySeconds(rec.responses.last()), -1);
    EXPECT_EQ(stanzaErrorCondition(rec.responses.last()), QStringLiteral("forbidden"));

    // Nobody answers within the time given.
    peteActivity.sendLastActivityQueryToJID(
        Jid::make(QStringLiteral("ghost"), QStringLiteral("nowhere.invalid"), QStringLiteral("x")), 200);
    // The query to a domain that cannot exist either comes back as an error or times out after 200
    // ms, depending on the server, so only the total of answers and failures is checked.
    ASSERT_EVENTUALLY(rec.failures.size() + rec.responses.size(), 3, kLongWaitMs);
    peteActivity.removeDelegate(&rec);
}

// Keeps each block list received (the first fetch and every later push), each completed change as
// "block x", "unblock x" or "unblock all", and every block failure.
struct BlockRecorder : XmppBlockingDelegate {
    QList<QStringList> lists;
    QStringList done;
    QList<Error> errors;
    void xmppBlockingDidReceiveBlockingList(XmppBlocking *, const QStringList &jids) override { lists << jids; }
    void xmppBlockingDidBlockJID(XmppBlocking *, const QString &jid) override
    {
        done << QStringLiteral("block ") + jid;
    }
    void xmppBlockingDidUnblockJID(XmppBlocking *, const QString &jid) override
    {
        done << QStringLiteral("unblock ") + jid;
    }
    void xmppBlockingDidUnblockAll(XmppBlocking *) override { done << QStringLiteral("unblock all"); }
    void xmppBlockingDidNotBlockJID(XmppBlocking *, const QString &, const Error &e) override { errors << e; }
};

TEST_F(XmppModulesTest, BlockListIsFetchedChangedAndPushedToEveryResource)
{
    const QString user = server().newUser(QStringLiteral("quin"));
    TestClient quin(user);
    // A second resource of the same account, so changes made through quin must reach it as pushes.
    TestClient quinOther(user, QString(), QString(), QStringLiteral("other"));
    TestClient rose(server().newUser(QStringLiteral("rose")));
    XmppBlocking blocking, otherBlocking;
    BlockRecorder rec, otherRec;
    blocking.addDelegate(&rec);
    otherBlocking.addDelegate(&otherRec);
    blocking.activate(&quin.stream());
    otherBlocking.activate(&quinOther.stream());
    ASSERT_TRUE(quin.connectAndWait());
    ASSERT_TRUE(quinOther.connectAndWait());
    // Each session fetches the list once it connects; a new account starts with an empty one.
    ASSERT_EVENTUALLY(rec.lists.size() == 1 && otherRec.lists.size() == 1, true, kLongWaitMs);
    EXPECT_TRUE(rec.lists.first().isEmpty());

    blocking.blockJID(rose.bare());
    ASSERT_EVENTUALLY(rec.done.contains(QStringLiteral("block ") + rose.bare()), true, kLongWaitMs);
    // The server pushes the change to both resources, the one that made it included, so each has
    // received a second list.
    ASSERT_EVENTUALLY(otherRec.lists.size() == 2 && rec.lists.size() == 2, true, kLongWaitMs);
    EXPECT_EQ(otherRec.lists.last(), QStringList{rose.bare()});
    EXPECT_TRUE(otherBlocking.isJIDBlocked(rose.bare()));

    blocking.blockJID(QStringLiteral("spam@") + server().otherDomain());
    ASSERT_EVENTUALLY(otherRec.lists.size(), 3, kLongWaitMs);
    blocking.unblockJID(rose.bare());
    ASSERT_EVENTUALLY(otherRec.lists.size(), 4, kLongWaitMs);
    // Counts 3 and 4 are one push per change; after the unblock, only the spam address is left.
    EXPECT_EQ(otherRec.lists.last(), QStringList{QStringLiteral("spam@") + server().otherDomain()});

    // A new session fetches the list as it is on the server.
    TestClient quinLater(user, QString(), QString(), QStringLiteral("later"));
    XmppBlocking laterBlocking;
    BlockRecorder laterRec;
    laterBlocking.addDelegate(&laterRec);
    laterBlocking.activate(&quinLater.stream());
    ASSERT_TRUE(quinLater.connectAndWait());
    ASSERT_EVENTUALLY(laterRec.lists.size(), 1, kLongWaitMs);
    // A session that connects later is not sent the past pushes; it only fetches the current list.
    EXPECT_EQ(laterRec.lists.first(), QStringList{QStringLiteral("spam@") + server().otherDomain()});

    blocking.unblockAll();
    ASSERT_EVENTUALLY(rec.done.contains(QStringLiteral("unblock all")), true, kLongWaitMs);
    ASSERT_EVENTUALLY(laterRec.lists.size(), 2, kLongWaitMs);
    // unblockAll is pushed as an empty list.
    EXPECT_TRUE(laterRec.lists.last().isEmpty());

    // A push that does not come from our own server is refused.
    XmlElement block(QStringLiteral("block"), kBlockingNs);
    XmlElement item(QStringLiteral("item"), kBlockingNs);
    item.setAttribute(QStringLiteral("jid"), QStringLiteral("victim@localhost"));
    block.appendChild(item);
    QString answerType;
    ASSERT_TRUE(rose.connectAndWait());
    rose.stream().sendIQ(makeIQ(QStringLiteral("set"), quin.jid().full(), QString(), block), 20000,
                         [&](const XmlElement &answer, const Error &) { answerType = answer.attribute(u"type"); });
    ASSERT_EVENTUALLY(answerType, QStringLiteral("error"), kLongWaitMs);
    EXPECT_FALSE(blocking.isJIDBlocked(QStringLiteral("victim@localhost")));

    // Delegates are removed before the recorders, which are declared after their modules, are
    // destroyed.
    blocking.removeDelegate(&rec);
    otherBlocking.removeDelegate(&otherRec);
    laterBlocking.removeDelegate(&laterRec);
}

} // namespace
