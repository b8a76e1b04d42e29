// The room manager on the chat stream manager against prosody's group chat: join-all with created, existing
// and refused rooms, the nickname and history of a join, rejoin, disconnection and a missed deadline.
#include "chat/QVChatRoomManager.h"
#include "chat/QVChatStreamManager.h"
#include "chat/xmpp/XmppMuc.h"
#include "foundation/NotificationCenter.h"
#include "helpers/XmppTestSupport.h"
#include "support/QtPrinters.h"
#include "support/TestKit.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include <gtest/gtest.h>

using namespace tarnel::chat;
using namespace tarnel;
using namespace tarnel::test;
using namespace tarnel::xmpp;

static auto *const roomManagerProsody = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

// Counts join-all reports and records each message the manager passes on, with the bare address of
// the room it came through, in arrival order.
struct DelegateRecorder : QVChatRoomManagerDelegate {
    int joinedAll = 0;
    QList<chat::MessageStanza> messages;
    QStringList messageRooms;
    void didReceiveMessage(QVChatRoomManager *, const chat::MessageStanza &m, XmppRoom *room) override
    {
        messages << m;
        // The bare address, so tests can compare it with the strings that room() builds.
        messageRooms << room->roomJID().bare();
    }
    // Counted rather than flagged, so a second report for the same join-all would show up as 2.
    void roomManagerDidJoinAllExistingGroup(QVChatRoomManager *) override { ++joinedAll; }
};

// Turns the manager's join, create and leave notifications into strings such as "join " plus the
// room's bare address, in the order they are posted.
struct Announcements {
    QObject context;
    QStringList seen;
    Announcements()
    {
        // One observer for each of the three notifications, and each lambda captures its own word.
        for (const auto &[name, word] : {std::pair{QVChatRoomManager::kRoomDidJoinNotification, "join"},
                                         std::pair{QVChatRoomManager::kRoomDidCreateNotification, "create"},
                                         std::pair{QVChatRoomManager::kRoomDidLeaveNotification, "leave"}})
            NotificationCenter::defaultCenter().addObserver(
                name, &context, [this, word = QString::fromLatin1(word)](const Notification &n) {
                    // A notification that carries no room is still recorded, with "?", so it is
                    // never silently missed.
                    auto *room = n.object.value<XmppRoom *>();
                    seen << word + QLatin1Char(' ') + (room ? room->roomJID().bare() : QStringLiteral("?"));
                });
    }
};

// Another member of the rooms, on a plain stream.
struct OccupantRecorder : XmppRoomDelegate {
    // The other member's own reports, in order; ownerJoins reads it to tell whether a newly
    // created room has been configured yet.
    QStringList events;
    // Occupant addresses as this member sees them; their resource is the occupant's nickname.
    QList<Jid> joined, left;
    QStringList said; // the messages' ids, our own too (the room sends them back)
    void xmppRoomDidReceiveMessage(XmppRoom *, const chat::MessageStanza &m, const Jid &) override
    {
        said << m.elementID();
    }
    void xmppRoomDidCreate(XmppRoom *) override { events << QStringLiteral("create"); }
    void xmppRoomDidJoin(XmppRoom *) override { events << QStringLiteral("join"); }
    void xmppRoomDidConfigure(XmppRoom *) override { events << QStringLiteral("configure"); }
    void xmppRoomOccupantDidJoin(XmppRoom *, const Jid &o, const XmlElement &) override { joined << o; }
    void xmppRoomOccupantDidLeave(XmppRoom *, const Jid &o, const XmlElement &) override { left << o; }
};

// Each test gets a new server user, a connected stream manager for that user and a room manager
// built on that stream.
class RoomManagerITest : public ProsodyTest
{
protected:
    void SetUp() override
    {
        ProsodyTest::SetUp();
        // A new user for each test, so the room names derived from it in room() never collide
        // between tests.
        user = server().newUser(QStringLiteral("rooms"));
        streamManager = std::make_unique<QVChatStreamManager>(user, ProsodyServer::passwordOf(user), server().domain(),
                                                              server().host(), server().port(), QStringLiteral("5.2"));
        ASSERT_TRUE(streamManager->connect());
        // The room manager is built only after the stream manager reports state 4.
        ASSERT_EVENTUALLY(streamManager->state(), 4, kLongWaitMs);
        manager = std::make_unique<QVChatRoomManager>(streamManager.get());
        manager->setDelegate(&recorder);
        // Nonzero here only so the join test can check the stream manager is still in state 4
        // after a refused room; the other tests wait for the rooms' own answers.
        manager->setJoinRoomTimeout(10 * 60 * 1000); // a hang shows as a failed wait, never as a disconnection
    }
    void TearDown() override
    {
        // The room manager goes first because it was built on the stream manager; the events are
        // drained afterwards so deferred deletions run before the next test.
        manager.reset();
        streamManager.reset();
        drainEvents();
    }

    QString room(const QString &name) const
    {
        // For example, "fresh" becomes "fresh-" plus the user, then "@" and the group chat domain,
        // so each test has its own rooms.
        return name + QLatin1Char('-') + user + QLatin1Char('@') + server().mucDomain();
    }
    // An exact match against the Announcements strings, for example "join " followed by a bare
    // room address.
    bool announced(const QString &what) const { return announcements.seen.contains(what); }
    // The user's full address, resource included, which the join test expects as the nickname in
    // every room.
    QString myNickname() const { return streamManager->xmppStream()->myJID().full(); }

    // The owner's room, joined (and created as an instant room when new).
    std::unique_ptr<XmppRoom> ownerJoins(TestClient &owner, const QString &roomJid, OccupantRecorder &rec)
    {
        auto r = std::make_unique<XmppRoom>(Jid::parse(roomJid));
        // The delegate is added before activation and join, so no early report is lost.
        r->addDelegate(&rec);
        r->activate(&owner.stream());
        r->joinRoomUsingNickname(QStringLiteral("owner"));
        // Waits for the join and, when the server reported a creation, also for the configuration,
        // so a new room is usable before the test goes on.
        EXPECT_EVENTUALLY(r->isJoined() && (!rec.events.contains("create") || rec.events.contains("configure")), true, kLongWaitMs);
        return r;
    }
    // Makes the room members-only, so that others are refused.
    static testing::AssertionResult makeMembersOnly(TestClient &owner, const QString &roomJid)
    {
        // A submitted data form, wrapped in an owner query and sent as an IQ set to the room.
        XmlElement form(QStringLiteral("x"), kDataFormsNs);
        form.setAttribute(QStringLiteral("type"), QStringLiteral("submit"));
        const auto field = [&](const QString &var, const QString &value) {
            XmlElement f(QStringLiteral("field"), kDataFormsNs);
            f.setAttribute(QStringLiteral("var"), var);
            f.addChild(QStringLiteral("value"), value);
            form.appendChild(f);
        };
        // FORM_TYPE names the room configuration form; setting the members-only field to "1" makes
        // the room refuse anyone who is not a member.
        field(QStringLiteral("FORM_TYPE"), QStringLiteral("http://jabber.org/protocol/muc#roomconfig"));
        field(QStringLiteral("muc#roomconfig_membersonly"), QStringLiteral("1"));
        XmlElement query(QStringLiteral("query"), kMucOwnerNs);
        query.appendChild(form);
        // Set by the answer callback and polled by the wait below.
        bool done = false;
        QString answered; // the answer's type, or the error
        // The request has a 20000 ms limit, and the callback gets either the room's answer or an
        // error.
        owner.stream().sendIQ(makeIQ(QStringLiteral("set"), roomJid, QString(), query), 20000,
                              [&](const XmlElement &answer, const Error &error) {
                                  done = true;
                                  answered = error ? error.localizedDescription : answer.attribute(u"type");
                              });
        // If no answer came in time, the wait's own failure is returned as it is.
        testing::AssertionResult answer = waitFor("the room's answer came", [&] { return done; }, true, kLongWaitMs);
        if (!answer)
            return answer;
        // An error description, or any answer type other than "result", fails with what the room
        // said.
        if (answered != QLatin1String("result"))
            return testing::AssertionFailure() << "the room answered " << answered.toStdString();
        return testing::AssertionSuccess();
    }

    QString user;
    std::unique_ptr<QVChatStreamManager> streamManager;
    std::unique_ptr<QVChatRoomManager> manager;
    DelegateRecorder recorder;
    Announcements announcements;
};

// Sets up a room that exists and has history, a room that refuses the user, and a name nobody has
// created yet.
TEST_F(RoomManagerITest, JoinAllJoinsNewAndExistingRoomsWithoutHistoryAndSkipsARefusedOne)
{
    TestClient owner(server().newUser(QStringLiteral("owner")));
    ASSERT_TRUE(owner.connectAndWait());
    const QString existing = room(QStringLiteral("existing"));
    const QString closed = room(QStringLiteral("closed"));
    const QString fresh = room(QStringLiteral("fresh"));

    OccupantRecorder inExisting, inClosed;
    auto existingRoom = ownerJoins(owner, existing, inExisting);
    auto closedRoom = ownerJoins(owner, closed, inClosed);
    ASSERT_TRUE(existingRoom->isJoined() && closedRoom->isJoined());
    // Made members-only once the owner is inside, so the user's later join of it is refused.
    ASSERT_TRUE(makeMembersOnly(owner, closed));
    // Empty type and recipient; the id "g-before" is what the room sends back to its sender.
    auto before = chat::MessageStanza::create(QString(), QString(), QStringLiteral("g-before"));
    before.addBody(QStringLiteral("said before the user came"));
    existingRoom->sendMessage(before);
    // The room has it (it came back to its sender) before the user joins.
    ASSERT_EVENTUALLY(inExisting.said, testing::Contains(QStringLiteral("g-before")), kLongWaitMs);

    manager->joinExistingGroupChat({existing, closed, fresh});
    // Right after the call, the waiting list holds all three addresses in the order given.
    EXPECT_EQ(manager->joiningGroupChatJIDs(), (QStringList{existing, closed, fresh}));
    // The join-all reports exactly once, even though the closed room never joins.
    ASSERT_EVENTUALLY(recorder.joinedAll, 1, kLongWaitMs) << "the refused room held the join-all up";
    // The creation announcement for the new room is waited for on its own, apart from the join-all
    // report.
    ASSERT_EVENTUALLY(announced("create " + fresh), true, kLongWaitMs);
    EXPECT_TRUE(announced("join " + existing));
    EXPECT_TRUE(announced("join " + fresh));
    EXPECT_FALSE(announced("create " + existing)) << "the room existed";
    EXPECT_FALSE(announced("join " + closed));
    // Once the join-all has reported, there is no deadline timer and the waiting list is empty.
    EXPECT_EQ(manager->joinRoomTimer(), nullptr);
    EXPECT_TRUE(manager->joiningGroupChatJIDs().isEmpty());
    // The refused room stays in the cache, but it is not joined.
    EXPECT_FALSE(manager->roomJIDDic().value(closed)->isJoined());
    // The refusal leaves the stream manager in state 4.
    EXPECT_EQ(streamManager->state(), 4);

    // The nickname is the user's own full address, as the other members see it.
    EXPECT_EQ(manager->roomJIDDic().value(existing)->myNickname(), myNickname());
    // In the owner's view, the last occupant to join is the user, and its resource is the user's
    // nickname.
    ASSERT_EVENTUALLY(inExisting.joined.isEmpty(), false, kLongWaitMs);
    EXPECT_EQ(inExisting.joined.last().resource, myNickname());

    // No history on joining; what is said afterwards arrives once, through the room.
    auto after = chat::MessageStanza::create(QString(), QString(), QStringLiteral("g-after"));
    after.addBody(QStringLiteral("said after"));
    existingRoom->sendMessage(after);
    // Only "g-after" may arrive; "g-before" arriving too would mean that history was sent on join.
    ASSERT_EVENTUALLY(recorder.messages.isEmpty(), false, kLongWaitMs);
    // The condition must hold throughout the 200 ms, so a late duplicate, or a copy from another
    // room, fails the check.
    tarnel::test::nothingHappensFor(200, "No second copy arrives", [&] {
        return recorder.messages.size() == 1 && recorder.messages.first().elementID() == QStringLiteral("g-after")
            && recorder.messageRooms == QStringList{existing};
    });
    // Repeated after the wait so that a failure names the exact value that differed.
    ASSERT_EQ(recorder.messages.size(), 1);
    EXPECT_EQ(recorder.messages.first().elementID(), QStringLiteral("g-after"));
    EXPECT_EQ(recorder.messageRooms, QStringList{existing});
    // Detached before the rooms go out of scope, so nothing the rooms report while being torn down
    // reaches the recorders.
    existingRoom->removeDelegate(&inExisting);
    closedRoom->removeDelegate(&inClosed);
}

TEST_F(RoomManagerITest, RejoinLeavesAndComesBackWithoutAnnouncingEither)
{
    TestClient owner(server().newUser(QStringLiteral("owner")));
    ASSERT_TRUE(owner.connectAndWait());
    const QString jid = room(QStringLiteral("again"));
    OccupantRecorder witness;
    auto ownerRoom = ownerJoins(owner, jid, witness);

    manager->joinExistingGroupChat({jid});
    // The witness sees exactly one occupant join: the user's.
    ASSERT_EVENTUALLY(recorder.joinedAll == 1 && witness.joined.size() == 1, true, kLongWaitMs);
    // Cleared so that only announcements caused by the rejoin would remain.
    announcements.seen.clear();

    manager->rejoinGroupChat({jid});
    // The rejoin list holds the room until it is back.
    EXPECT_EQ(manager->rejoinGroupChatJIDs(), QStringList{jid});
    ASSERT_EVENTUALLY(manager->rejoinGroupChatJIDs().isEmpty(), true, kLongWaitMs);
    ASSERT_EVENTUALLY(witness.joined.size(), 2, kLongWaitMs);
    // Exactly one departure is seen, so the user really left before joining again.
    EXPECT_EQ(witness.left.size(), 1) << "the room was really left";
    EXPECT_TRUE(manager->roomJIDDic().value(jid)->isJoined());
    tarnel::test::nothingHappensFor(200, "Nothing is announced of the rejoin, and the join-all is not told again",
                                    [&] { return announcements.seen.isEmpty() && recorder.joinedAll == 1; });
    EXPECT_TRUE(announcements.seen.isEmpty()) << announcements.seen.join(", ").toStdString();
    EXPECT_EQ(recorder.joinedAll, 1);
    ownerRoom->removeDelegate(&witness);
}

TEST_F(RoomManagerITest, ADisconnectionEmptiesTheCacheWithoutAnnouncingDepartures)
{
    const QString jid = room(QStringLiteral("cached"));
    // A join outside any join-all, so it is announced and does not count as a join-all report.
    manager->createOrJoinXmppRoomWithJID(jid);
    ASSERT_EVENTUALLY(announced("join " + jid), true, kLongWaitMs);
    // The QPointer shows whether the cached room object is deleted once the connection drops.
    QPointer<XmppRoom> old = manager->XMPPRoomWithJIDString(jid);
    ASSERT_TRUE(old && old->isJoined());
    announcements.seen.clear();

    streamManager->disconnect();
    ASSERT_EVENTUALLY(manager->roomJIDDic().isEmpty(), true, kLongWaitMs);
    // Deferred deletions are run by hand, so a room freed with deleteLater is gone before the
    // check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull());
    // Dropping the rooms on disconnection posts no leave announcements.
    EXPECT_TRUE(announcements.seen.isEmpty()) << announcements.seen.join(", ").toStdString();

    // The next connection gets fresh rooms.
    ASSERT_TRUE(streamManager->connect());
    ASSERT_EVENTUALLY(streamManager->state(), 4, kLongWaitMs);
    // The recorder's count is still 0 at this point, because the earlier direct join never
    // counted, so 1 here means this join-all completed.
    manager->joinExistingGroupChat({jid});
    ASSERT_EVENTUALLY(recorder.joinedAll, 1, kLongWaitMs);
    EXPECT_TRUE(manager->roomJIDDic().value(jid)->isJoined());
}

TEST_F(RoomManagerITest, ARoomThatNeverAnswersEndsTheJoinAllWithADisconnection)
{
    // A presence to an address that is no room goes unanswered.
    const QString silent = QStringLiteral("nobody-") + user + QLatin1Char('@') + server().domain();
    const QString jid = room(QStringLiteral("ok"));
    // A short deadline, so the missed join ends the test quickly.
    manager->setJoinRoomTimeout(1500);
    manager->joinExistingGroupChat({jid, silent});
    // The missed deadline ends with the stream manager in state 1.
    ASSERT_EVENTUALLY(streamManager->state(), 1, kLongWaitMs);
    EXPECT_EQ(recorder.joinedAll, 0);
    EXPECT_TRUE(manager->roomJIDDic().isEmpty());
    EXPECT_EQ(manager->joinRoomTimer(), nullptr);
    // The good room's join was announced before the deadline dropped every room.
    EXPECT_TRUE(announced("join " + jid)) << "the good room had joined";
}

} // namespace
