// The room manager's bookkeeping with the rooms' reports given by hand (no stream): join-all and its
// deadline, refused rooms, rejoin lists, announcements and the room cache.
#include "chat/QVChatRoomManager.h"
#include "foundation/NotificationCenter.h"
#include "support/QtPrinters.h"
#include "support/TestKit.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include <gtest/gtest.h>

using namespace tarnel::chat;
using namespace tarnel;
using namespace tarnel::test;
using tarnel::xmpp::XmppRoom;

namespace {

// Room addresses that serve only as cache keys and report targets, since no stream exists in these
// tests.
const QString kA = QStringLiteral("a@conference.xmpp.local");
const QString kB = QStringLiteral("b@conference.xmpp.local");
const QString kC = QStringLiteral("c@conference.xmpp.local");

struct DelegateRecorder : QVChatRoomManagerDelegate {
    int joinedAll = 0;
    // Pairs of the room's bare address and the message id, in arrival order.
    QList<QPair<QString, QString>> messages; // room, message id
    void didReceiveMessage(QVChatRoomManager *, const chat::MessageStanza &m, XmppRoom *room) override
    {
        messages.append({room->roomJID().bare(), m.elementID()});
    }
    void roomManagerDidJoinAllExistingGroup(QVChatRoomManager *) override { ++joinedAll; }
};

// The manager's announcements as "join a@…", "create b@…", "leave c@…".
struct Announcements {
    QObject context;
    QStringList seen;
    Announcements()
    {
        for (const auto &[name, word] : {std::pair{QVChatRoomManager::kRoomDidJoinNotification, "join"},
                                         std::pair{QVChatRoomManager::kRoomDidCreateNotification, "create"},
                                         std::pair{QVChatRoomManager::kRoomDidLeaveNotification, "leave"}})
            NotificationCenter::defaultCenter().addObserver(
                name, &context, [this, word = QString::fromLatin1(word)](const Notification &n) {
                    auto *room = n.object.value<XmppRoom *>();
                    seen << word + QLatin1Char(' ') + (room ? room->roomJID().bare() : QStringLiteral("?"));
                });
    }
};

// The manager has no stream, and each test calls its room-delegate methods by hand in place of
// real rooms.
class RoomManagerTest : public testing::Test
{
protected:
    void SetUp() override { manager.setDelegate(&recorder); }
    // Creates the room on first use and caches it by address.
    XmppRoom *room(const QString &jid) { return manager.XMPPRoomWithJIDString(jid); }

    // With a null stream, rooms are created but never activated.
    QVChatRoomManager manager{nullptr};
    DelegateRecorder recorder;
    Announcements announced;
};

// With nothing to wait for, the report comes during the call itself, and no timer is started.
TEST_F(RoomManagerTest, AnEmptyJoinAllReportsAtOnceWithoutADeadline)
{
    manager.joinExistingGroupChat({});
    EXPECT_EQ(recorder.joinedAll, 1);
    EXPECT_EQ(manager.joinRoomTimer(), nullptr);
    EXPECT_TRUE(manager.roomJIDDic().isEmpty());
}

TEST_F(RoomManagerTest, JoinAllEndsWithTheLastRoom)
{
    manager.setJoinRoomTimeout(600000);
    manager.joinExistingGroupChat({kA, kB, kC});
    EXPECT_EQ(manager.joiningGroupChatJIDs(), (QStringList{kA, kB, kC}));
    EXPECT_EQ(manager.roomJIDDic().keys().size(), 3);
    ASSERT_NE(manager.joinRoomTimer(), nullptr);
    // The timer's interval is the timeout set just before the join-all.
    EXPECT_EQ(manager.joinRoomTimer()->interval(), 600000);
    // Rooms can join in any order; each join takes its address off the waiting list, and only the
    // last one reports and stops the timer.
    manager.xmppRoomDidJoin(room(kB));
    ASSERT_NE(manager.joinRoomTimer(), nullptr);
    EXPECT_EQ(manager.joiningGroupChatJIDs(), (QStringList{kA, kC}));
    manager.xmppRoomDidJoin(room(kA));
    EXPECT_EQ(recorder.joinedAll, 0);
    manager.xmppRoomDidJoin(room(kC));
    EXPECT_EQ(recorder.joinedAll, 1);
    EXPECT_EQ(manager.joinRoomTimer(), nullptr);
    // Joins during a join-all are announced, in the order they were reported.
    EXPECT_EQ(announced.seen, (QStringList{"join " + kB, "join " + kA, "join " + kC}));
}

TEST_F(RoomManagerTest, JoinsThatComeLaterThanTheDeadlineInAllStillComplete)
{
    // Three joins each well inside the deadline of the one before, together well beyond one deadline.
    manager.setJoinRoomTimeout(2000);
    manager.joinExistingGroupChat({kA, kB, kC});
    for (const QString &jid : {kA, kB, kC}) {
        tarnel::test::nothingHappensFor(1100, "The deadline does not fire while the rooms keep joining within it",
                                        [&] { return manager.roomJIDDic().contains(jid); });
        ASSERT_TRUE(manager.roomJIDDic().contains(jid)) << "the deadline fired";
        manager.xmppRoomDidJoin(room(jid));
    }
    EXPECT_EQ(recorder.joinedAll, 1);
    // 2.3 s is longer than the 2 s deadline, so any timer still running would have dropped the
    // rooms by then.
    tarnel::test::nothingHappensFor(2300, "No deadline is left behind to fire later",
                                    [&] { return manager.roomJIDDic().size() == 3; });
    EXPECT_EQ(manager.roomJIDDic().size(), 3) << "no deadline left behind";
}

TEST_F(RoomManagerTest, ARefusedRoomIsDoneAndIsNotAnnounced)
{
    manager.setJoinRoomTimeout(600000);
    manager.joinExistingGroupChat({kA, kB});
    // A refusal counts as done for the join-all, but it is never announced as a join.
    manager.xmppRoomDidNotJoin(room(kB), Error(QStringLiteral("test"), 1, QStringLiteral("registration-required")));
    EXPECT_EQ(recorder.joinedAll, 0);
    manager.xmppRoomDidJoin(room(kA));
    EXPECT_EQ(recorder.joinedAll, 1);
    EXPECT_EQ(manager.joinRoomTimer(), nullptr);
    EXPECT_EQ(announced.seen, QStringList{"join " + kA});

    // Refused last, it ends the join-all too.
    manager.joinExistingGroupChat({kC, kB});
    manager.xmppRoomDidJoin(room(kC));
    manager.xmppRoomDidNotJoin(room(kB), Error(QStringLiteral("test"), 1, QStringLiteral("forbidden")));
    EXPECT_EQ(recorder.joinedAll, 2);
    EXPECT_EQ(manager.joinRoomTimer(), nullptr);
}

TEST_F(RoomManagerTest, TextThatIsNoRoomAddressDoesNotHoldUpTheOthers)
{
    // The empty string and "no-domain@" are skipped: only kA is cached and waited for.
    manager.joinExistingGroupChat({QString(), QStringLiteral("no-domain@"), kA});
    EXPECT_EQ(manager.roomJIDDic().keys(), QStringList{kA});
    EXPECT_EQ(manager.joiningGroupChatJIDs(), QStringList{kA});
    manager.xmppRoomDidJoin(room(kA));
    EXPECT_EQ(recorder.joinedAll, 1);

    // With "@x" as the only entry, nothing is waited for, so the join-all reports at once, just
    // like an empty one.
    manager.joinExistingGroupChat({QStringLiteral("@x")});
    EXPECT_EQ(recorder.joinedAll, 2);
    EXPECT_EQ(manager.joinRoomTimer(), nullptr);
}

TEST_F(RoomManagerTest, AMissedDeadlineDropsEveryRoom)
{
    // A 100 ms deadline: A joins, B never does, and when the timer fires every room is dropped,
    // the joined A too.
    manager.setJoinRoomTimeout(100);
    manager.joinExistingGroupChat({kA, kB});
    QPointer<XmppRoom> a = room(kA);
    manager.xmppRoomDidJoin(a);
    ASSERT_EVENTUALLY(manager.roomJIDDic().isEmpty(), true);
    EXPECT_EQ(recorder.joinedAll, 0);
    EXPECT_EQ(manager.joinRoomTimer(), nullptr);
    EXPECT_EQ(manager.joiningGroupChatJIDs(), QStringList{kB}) << "the join-all's list is left as it was";
    // The dropped rooms are freed through deferred deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(a.isNull());
}

TEST_F(RoomManagerTest, ANewJoinAllAndTheCleanupStopTheEarlierDeadline)
{
    // The second join-all replaces the first one's timer, so after 700 ms, more than twice the 300
    // ms deadline, both cached rooms remain.
    manager.setJoinRoomTimeout(300);
    manager.joinExistingGroupChat({kA});
    manager.joinExistingGroupChat({kB});
    manager.xmppRoomDidJoin(room(kB));
    EXPECT_EQ(recorder.joinedAll, 1);
    tarnel::test::nothingHappensFor(700, "The first join-all's deadline never fires",
                                    [&] { return manager.roomJIDDic().size() == 2; });
    EXPECT_EQ(manager.roomJIDDic().size(), 2) << "the first join-all's deadline never fired";

    manager.joinExistingGroupChat({kC});
    // Cleanup stops the pending third deadline and empties the cache.
    manager.cleanup();
    EXPECT_EQ(manager.joinRoomTimer(), nullptr);
    EXPECT_TRUE(manager.roomJIDDic().isEmpty());
}

TEST_F(RoomManagerTest, JoinsAndDeparturesOutsideAJoinAllAreAnnounced)
{
    manager.xmppRoomDidJoin(room(kA));
    // Outside a join-all, both the join and the departure are announced.
    manager.xmppRoomDidLeave(room(kA));
    EXPECT_EQ(announced.seen, (QStringList{"join " + kA, "leave " + kA}));
    EXPECT_EQ(recorder.joinedAll, 0);

    // A room left while its join-all still waits for it is joined again, silently.
    manager.setJoinRoomTimeout(600000);
    manager.joinExistingGroupChat({kB});
    // The departure of a room its join-all still waits for adds no announcement.
    manager.xmppRoomDidLeave(room(kB));
    EXPECT_EQ(announced.seen.size(), 2);

    // A rejoin: the room's departure and its return are not announced.
    manager.rejoinGroupChat({kC});
    EXPECT_EQ(manager.rejoinGroupChatJIDs(), QStringList{kC});
    manager.xmppRoomDidLeave(room(kC));
    manager.xmppRoomDidJoin(room(kC));
    EXPECT_TRUE(manager.rejoinGroupChatJIDs().isEmpty());
    EXPECT_EQ(announced.seen.size(), 2);
}

TEST_F(RoomManagerTest, ConfiguredRoomsAreAnnouncedAsCreatedAndMessagesPassOn)
{
    // A configured room is announced as created.
    manager.xmppRoomDidConfigure(room(kA));
    EXPECT_EQ(announced.seen, QStringList{"create " + kA});
    auto m = chat::MessageStanza::create(QStringLiteral("groupchat"), kA, QStringLiteral("g-1"));
    m.addBody(QStringLiteral("hello"));
    // The message reaches the delegate together with the room it came through.
    manager.xmppRoomDidReceiveMessage(room(kA), m, Jid::make("a", "conference.xmpp.local", "someone"));
    EXPECT_EQ(recorder.messages, (QList<QPair<QString, QString>>{{kA, "g-1"}}));
}

TEST_F(RoomManagerTest, TheCacheKeepsOneRoomPerAddressUntilCleanup)
{
    XmppRoom *first = room(kA);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(room(kA), first);
    EXPECT_EQ(first->roomJID().bare(), kA);
    // With no stream, the cached room is not active.
    EXPECT_FALSE(first->isActive()) << "no stream, nothing to attach to";
    QPointer<XmppRoom> old(first);
    // Cleanup lets the old room be deleted, and the next lookup still returns a room.
    manager.cleanup();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull());
    EXPECT_NE(room(kA), nullptr);
}

} // namespace
