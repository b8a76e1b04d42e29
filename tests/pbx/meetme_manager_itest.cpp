// The meet-me conference manager against the fake panel server (live state and events over a real secure
// websocket) and the fake platform server (the REST room list), in the orders they may arrive in.
#include "account/QVXUserProfile.h"
#include "account/QVXWebSocketManager.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Reachability.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "pbx/MMConferenceManager.h"
#include "support/FakePanelServer.h"
#include "support/FakePlatformServer.h"
#include "support/LogCapture.h"
#include "support/TestKit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace tarnel;
using namespace tarnel::test;
using namespace std::chrono_literals;

namespace {

constexpr int kWait = tarnel::test::kStateWaitMs;
const QString kRoomListPath = QStringLiteral("get/conference/conference/room");

QJsonObject replyTo(const QString &uuid, const QJsonObject &rooms)
{
    return QJsonObject{{"uuid", uuid}, {"data", QJsonObject{{"m", rooms}}}};
}

QStringList identifiers(const std::shared_ptr<MMConference> &room)
{
    QStringList ids;
    for (const auto &p : room->participants().value_or(QList<std::shared_ptr<MMParticipant>>()))
        ids.append(p->identifier());
    return ids;
}

QList<bool> mutedFlags(const std::shared_ptr<MMConference> &room)
{
    QList<bool> flags;
    for (const auto &p : room->participants().value_or(QList<std::shared_ptr<MMParticipant>>()))
        flags.append(p->muted());
    return flags;
}

QJsonObject callers(const QStringList &numbers)
{
    QJsonObject room;
    for (const QString &number : numbers)
        room.insert("p" + number, QJsonObject{{"usernum", number}, {"muted", "No"}});
    return room;
}

class MeetMeManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        ASSERT_TRUE(panel.start());
        panel.trustCA();
        profile->setServer("pbx.example.com");
        profile->setExtension("201");
        profile->setNetworkToken("tok-mm");
        NotificationCenter &center = NotificationCenter::defaultCenter();
        center.addObserver(MMConferenceListDidUpdateNotification, &context,
                           [this](const Notification &) { ++listUpdates; });
        center.addObserver(MMConferenceDidUpdateNotification, &context, [this](const Notification &n) {
            updatedRooms.append(n.object.value<std::shared_ptr<MMConference>>());
        });
    }
    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(&context);
        manager.reset();
        socket.reset();
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }

    // The hub's order: the websocket is told to open and authenticate, then the manager is made.
    void signIn(std::chrono::milliseconds reconnectDelay = 1h)
    {
        QVXWebSocketManager::Options o;
        o.timings.heartbeatInterval = 1h;
        o.timings.reconnectDelay = reconnectDelay;
        o.reachability = &network;
        o.endpoint = panel.url("7");
        socket = std::make_unique<QVXWebSocketManager>(panel.host(), QStringLiteral("7"), o);
        socket->openAndAuthenticateWithToken("tok-mm", {QStringLiteral("Meetme")});
        manager = std::make_unique<MMConferenceManager>(socket.get(), nullptr, profile);
    }

    QList<QJsonObject> getMeetmeRequests() const
    {
        QList<QJsonObject> found;
        for (const PanelFrame &f : panel.requests())
            if (f.json().value("cmd").toString() == "getMeetme")
                found.append(f.json());
        return found;
    }
    testing::AssertionResult waitForGetMeetme(qsizetype n) const
    {
        return waitFor("the panel's \"getMeetme\" count", [&] { return getMeetmeRequests().size(); }, testing::Ge(n),
                       kWait);
    }
    testing::AssertionResult waitForRoomUpdates(qsizetype n) const
    {
        return waitFor("the room update count", [&] { return updatedRooms.size(); }, testing::Ge(n), kWait);
    }
    testing::AssertionResult waitForListUpdates(int n) const
    {
        return waitFor("the list update count", [&] { return listUpdates; }, testing::Ge(n), kWait);
    }
    // Answers the latest "getMeetme" with these rooms and waits until the manager has applied it.
    void liveState(const QJsonObject &rooms)
    {
        const int before = listUpdates;
        ASSERT_TRUE(panel.sendJson(replyTo(manager->getMeetMeUUID(), rooms)));
        ASSERT_TRUE(waitForListUpdates(before + 1));
    }
    // Serves this REST room list, fetches it and waits until the manager has had the answer.
    void roomList(const QByteArray &json)
    {
        server.rest("GET", kRoomListPath, FakeResponse::jsonText(json));
        const int asked = server.requestCount();
        manager->fetchConferenceList();
        // The agent lets a request go just before it tells the delegate, on the same turn.
        ASSERT_EVENTUALLY(server.requestCount() > asked && QVXNetworkAgent::sharedInstance()->runningRequestCount() == 0, true, kWait);
    }
    // Signed in, room 801 live with three callers in the order the reply sorts them: one without a number, one
    // with an empty one, and "5", none muted.
    void signInToRoomWithUnnumberedCallers(std::shared_ptr<MMConference> &room)
    {
        signIn();
        ASSERT_TRUE(waitForGetMeetme(1));
        liveState(QJsonObject{{"801",
                               QJsonObject{{"a", QJsonObject{{"usernum", "5"}, {"muted", "No"}}},
                                           {"b", QJsonObject{{"muted", "No"}}},
                                           {"c", QJsonObject{{"usernum", ""}, {"muted", "No"}}}}}});
        room = manager->conferences().value("801");
        ASSERT_TRUE(room);
        ASSERT_EQ(identifiers(room), QStringList({"", "", "5"}));
    }
    // Sends an event and waits until the manager has applied it.
    void event(const QString &room, const QString &kind, const QJsonObject &fields = {})
    {
        const qsizetype before = updatedRooms.size();
        ASSERT_TRUE(panel.sendMeetMeEvent(room, kind, fields));
        ASSERT_TRUE(waitForRoomUpdates(before + 1)) << kind.toStdString();
    }

    FakePlatformServer server;
    FakePanelServer panel;
    ManualReachabilitySource network{ReachabilityStatus::ReachableViaWiFi};
    std::shared_ptr<QVXUserProfile> profile = std::make_shared<QVXUserProfile>();
    std::unique_ptr<QVXWebSocketManager> socket;
    std::unique_ptr<MMConferenceManager> manager;
    QObject context;
    int listUpdates = 0;
    QList<std::shared_ptr<MMConference>> updatedRooms;
};

} // namespace

TEST_F(MeetMeManagerTest, LiveStateFirstThenEventsThenTheRoomListMergedIn)
{
    LogCapture log;
    // The live state lists room 801, which the REST list has not given yet.
    panel.respond("getMeetme", [](const QJsonObject &request, int) {
        const QJsonObject ann{{"usernum", "9"},
                              {"calleridname", "Ann Example"},
                              {"calleridnum", "0301234"},
                              {"jointime", "1700000000.5"},
                              {"muted", "No"},
                              {"listen", "Yes"},
                              {"talk", "Yes"},
                              {"isadmin", "Yes"}};
        const QJsonObject bob{{"usernum", "10"},          {"calleridname", "Bob Sample"},
                              {"calleridnum", "0307777"}, {"jointime", 1700000100},
                              {"muted", "Yes"},           {"listen", "Yes"}};
        const QJsonObject carl{{"usernum", "100"}, {"talk", "Yes"}};
        return QList<QJsonObject>{replyTo(
            request.value("uuid").toString(),
            QJsonObject{
                {"801", QJsonObject{{"_", QJsonObject{{"lock", "on"}}}, {"p1", ann}, {"p2", bob}, {"p3", carl}}}})};
    });
    signIn();
    ASSERT_TRUE(waitForListUpdates(1));
    ASSERT_EQ(getMeetmeRequests().size(), 1);
    EXPECT_EQ(getMeetmeRequests()[0].value("uuid").toString(), manager->getMeetMeUUID());
    EXPECT_EQ(manager->getMeetMeUUID(), manager->getMeetMeUUID().toUpper());
    EXPECT_EQ(manager->getMeetMeUUID().size(), 36);

    const std::shared_ptr<MMConference> room801 = manager->conferences().value("801");
    ASSERT_TRUE(room801);
    EXPECT_TRUE(room801->locked());
    EXPECT_EQ(room801->participantLimit(), 0);
    EXPECT_EQ(identifiers(room801), QStringList({"10", "100", "9"})); // plain text order
    const MMParticipant &ann = *room801->participants()->at(2);
    EXPECT_EQ(ann.callerIdName(), "Ann Example");
    EXPECT_EQ(ann.callerIdNumber(), "0301234");
    EXPECT_EQ(ann.joinTime().toMSecsSinceEpoch(), 1700000000500);
    EXPECT_FALSE(ann.muted());
    EXPECT_EQ(ann.joinRole(), MMParticipant::JoinRoleAdministrator);
    EXPECT_EQ(ann.joinOption(), MMParticipant::JoinOptionListenAndTalk);
    const MMParticipant &bob = *room801->participants()->at(0);
    EXPECT_TRUE(bob.muted());
    EXPECT_EQ(bob.joinRole(), MMParticipant::JoinRoleUser);
    EXPECT_EQ(bob.joinOption(), MMParticipant::JoinOptionListenOnly);
    EXPECT_EQ(room801->participants()->at(1)->joinOption(), MMParticipant::JoinOptionTalkOnly);

    // A join for a room the table does not know yet is dropped; the next event shows it was.
    ASSERT_TRUE(panel.sendMeetMeEvent("800", "MeetmeJoin", {{"Usernum", "1"}}));
    event("801", "MeetmeJoin",
          {{"Usernum", "11"},
           {"CallerIDname", "Dora Caller"},
           {"CallerIDnum", "0309999"},
           {"JoinTime", 1700000200},
           {"Listen", "Yes"},
           {"Mute", "No"}});
    ASSERT_EQ(updatedRooms.size(), 1);
    EXPECT_EQ(updatedRooms[0], room801);
    EXPECT_FALSE(manager->conferences().contains("800"));
    EXPECT_EQ(identifiers(room801), QStringList({"10", "100", "9", "11"})); // appended, not sorted
    EXPECT_EQ(room801->participants()->last()->joinOption(), MMParticipant::JoinOptionListenOnly);

    // The REST list arrives afterwards: it merges by number and keeps the live room and its callers.
    server.rest("GET", kRoomListPath,
                FakeResponse::jsonText(R"({"list": [{"confno": "800", "locked": "off", "limit": "10"},
                                                    {"confno": "801", "locked": "off", "limit": 5}]})"));
    manager->fetchConferenceList();
    ASSERT_EVENTUALLY(manager->conferences().contains("800"), true, kWait);
    EXPECT_EQ(server.lastRequest().method, "GET");
    EXPECT_EQ(manager->conferences().value("801"), room801);
    EXPECT_FALSE(room801->locked());
    EXPECT_EQ(room801->participantLimit(), 5);
    EXPECT_EQ(identifiers(room801), QStringList({"10", "100", "9", "11"}));
    const std::shared_ptr<MMConference> room800 = manager->conferences().value("800");
    EXPECT_EQ(room800->participantLimit(), 10);
    EXPECT_FALSE(room800->participants().has_value());
    EXPECT_EQ(listUpdates, 2); // a new room and a changed one: the list is announced once

    // Events in any order on the merged table.
    event("800", "MeetmeJoin", {{"Usernum", "1"}, {"Admin", "Yes"}, {"Talk", "Yes"}});
    EXPECT_EQ(identifiers(room800), QStringList({"1"}));
    EXPECT_TRUE(room800->participants()->at(0)->muted()); // "Mute" missing: not exactly "No"
    event("801", "MeetmeMute", {{"Usernum", "11"}, {"Status", "on"}});
    EXPECT_TRUE(room801->participants()->last()->muted());
    event("801", "MeetmeMute", {{"Usernum", "11"}, {"Status", "yes"}});
    EXPECT_FALSE(room801->participants()->last()->muted());
    event("801", "MeetmeLeave", {{"Usernum", "77"}}); // nobody of that number: nothing changes
    EXPECT_EQ(identifiers(room801), QStringList({"10", "100", "9", "11"}));
    event("801", "MeetmeLeave", {{"Usernum", "9"}});
    EXPECT_EQ(identifiers(room801), QStringList({"10", "100", "11"}));
    event("801", "MeetmeLock", {{"Status", "on"}});
    EXPECT_TRUE(room801->locked());
    event("801", "MeetmeEnd");
    EXPECT_FALSE(room801->locked());
    EXPECT_EQ(identifiers(room801), QStringList({"10", "100", "11"}));
    event("801", "MeetmeSomethingNew"); // announced, nothing changed
    EXPECT_EQ(identifiers(room801), QStringList({"10", "100", "11"}));

    // A second refresh of the list still keeps every room object and caller; a failing one changes nothing.
    server.rest("GET", kRoomListPath, FakeResponse::jsonText(R"({"list": [{"confno": "801", "limit": 3}]})"));
    manager->fetchConferenceList();
    ASSERT_EVENTUALLY(room801->participantLimit(), 3, kWait);
    EXPECT_TRUE(room801->locked());
    EXPECT_EQ(manager->conferences().value("800"), room800);
    EXPECT_EQ(identifiers(room800), QStringList({"1"}));
    EXPECT_EQ(identifiers(room801), QStringList({"10", "100", "11"}));
    EXPECT_EQ(listUpdates, 3);
    // The same list again changes nothing and announces nothing.
    roomList(R"({"list": [{"confno": "801", "limit": 3}]})");
    EXPECT_EQ(room801->participantLimit(), 3);
    EXPECT_EQ(listUpdates, 3);

    // Meet-me traffic reaches the log by kind and room only.
    EXPECT_TRUE(log.contains("MeetmeJoin"));
    for (const QString &line : log.lines()) {
        for (const char *secret : {"Ann Example", "0301234", "Bob Sample", "0307777", "Dora Caller", "0309999"})
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    }
}

TEST_F(MeetMeManagerTest, OnlyTheLatestGetMeetmeCountsAndReconnectsAskAgain)
{
    server.rest("GET", kRoomListPath,
                FakeResponse::jsonText(R"({"list": [{"confno": "800", "locked": "off"}, {"confno": "801"}]})"));
    signIn(20ms);
    manager->fetchConferenceList();
    ASSERT_EVENTUALLY(manager->conferences().size(), 2, kWait);
    EXPECT_EQ(listUpdates, 1); // the list's rooms are announced
    ASSERT_TRUE(waitForGetMeetme(1));
    const QString first = getMeetmeRequests()[0].value("uuid").toString();

    // The server's reload asks again with a new uuid; the reply to the first request is then dropped.
    ASSERT_TRUE(panel.sendJson(QJsonObject{{"reload", "Meetme"}}));
    ASSERT_TRUE(waitForGetMeetme(2));
    const QString second = getMeetmeRequests()[1].value("uuid").toString();
    EXPECT_NE(first, second);
    EXPECT_EQ(manager->getMeetMeUUID(), second);

    const QJsonObject staleRooms{{"800", QJsonObject{{"x", QJsonObject{{"usernum", "5"}}}}}};
    ASSERT_TRUE(panel.sendJson(replyTo(first, staleRooms)));
    const QJsonObject rooms{{"801", QJsonObject{{"x", QJsonObject{{"usernum", "7"}}}}},
                            {"802", QJsonObject{{"_", QJsonObject{{"lock", "off"}}}}}};
    ASSERT_TRUE(panel.sendJson(replyTo(second, rooms)));
    ASSERT_TRUE(waitForListUpdates(2));
    tarnel::test::nothingHappensFor(50, "No third update follows", [&] { return listUpdates == 2; });
    EXPECT_EQ(listUpdates, 2);
    const auto table = manager->conferences();
    EXPECT_EQ(table.keys(), QStringList({"800", "801", "802"}));
    EXPECT_EQ(identifiers(table["801"]), QStringList({"7"}));
    ASSERT_TRUE(table["800"]->participants().has_value()); // omitted by the reply: known to be empty
    EXPECT_TRUE(table["800"]->participants()->isEmpty());
    EXPECT_TRUE(table["801"]->locked()); // no "_": the REST list's state stays
    EXPECT_FALSE(table["802"]->locked());

    // A reply without a room map changes nothing and announces nothing.
    ASSERT_TRUE(panel.sendJson(QJsonObject{{"reload", "Meetme"}}));
    ASSERT_TRUE(waitForGetMeetme(3));
    ASSERT_TRUE(panel.sendJson(QJsonObject{{"uuid", manager->getMeetMeUUID()}, {"data", QJsonObject{{"m", "x"}}}}));
    ASSERT_TRUE(panel.sendMeetMeEvent("801", "MeetmeEnd"));
    ASSERT_TRUE(waitForRoomUpdates(1));
    EXPECT_EQ(listUpdates, 2);
    EXPECT_EQ(identifiers(table["801"]), QStringList({"7"}));

    // The connection drops; after it authenticates again the live state is asked for once more.
    const int connectionsBefore = panel.connectionCount();
    panel.dropConnections();
    ASSERT_TRUE(panel.waitForAuthentications(2));
    ASSERT_TRUE(waitForGetMeetme(4));
    const PanelFrame last = panel.requests().last();
    EXPECT_GT(panel.connectionCount(), connectionsBefore);
    EXPECT_EQ(last.json().value("uuid").toString(), manager->getMeetMeUUID());
    EXPECT_EQ(last.connection, panel.newestConnection());
}

TEST_F(MeetMeManagerTest, RoomsTheListNoLongerNamesLeaveOnceThePanelHasNoCallersInThem)
{
    signIn();
    ASSERT_TRUE(waitForGetMeetme(1));
    liveState(QJsonObject{{"801", callers({"7"})}, {"803", callers({"8"})}});
    roomList(R"({"list": [{"confno": "800"}, {"confno": "801"}, {"confno": "802"}, {"confno": "803"}]})");
    ASSERT_EQ(manager->conferences().keys(), QStringList({"800", "801", "802", "803"}));
    const std::shared_ptr<MMConference> room801 = manager->conferences().value("801");
    const std::shared_ptr<MMConference> room803 = manager->conferences().value("803");
    EXPECT_EQ(listUpdates, 2); // the rooms the list added are announced

    // The rooms were deleted on the PBX: the empty ones go at once, a new one comes, and that is announced; the
    // two the panel still has callers in stay, the same objects with their callers.
    roomList(R"({"list": [{"confno": "802"}, {"confno": "804"}]})");
    EXPECT_EQ(manager->conferences().keys(), QStringList({"801", "802", "803", "804"}));
    EXPECT_EQ(manager->conferences().value("801"), room801);
    EXPECT_EQ(identifiers(room801), QStringList({"7"}));
    EXPECT_EQ(listUpdates, 3);

    // Events still reach them; the last caller leaving takes 803 away, announced after its own update.
    event("801", "MeetmeJoin", {{"Usernum", "10"}});
    EXPECT_EQ(identifiers(room801), QStringList({"7", "10"}));
    EXPECT_EQ(listUpdates, 3);
    event("803", "MeetmeLeave", {{"Usernum", "8"}});
    EXPECT_EQ(updatedRooms.last(), room803);
    EXPECT_EQ(manager->conferences().keys(), QStringList({"801", "802", "804"}));
    EXPECT_EQ(listUpdates, 4);

    // A full reply that no longer has callers in 801 takes it away too.
    ASSERT_TRUE(panel.sendJson(QJsonObject{{"reload", "Meetme"}}));
    ASSERT_TRUE(waitForGetMeetme(2));
    liveState(QJsonObject{{"802", callers({"3"})}});
    EXPECT_EQ(manager->conferences().keys(), QStringList({"802", "804"}));
    EXPECT_EQ(listUpdates, 5);

    // A room the PBX lists again is no longer on its way out: emptied by the panel, it stays. Lists that
    // change no room announce nothing.
    roomList(R"({"list": [{"confno": "804"}]})");
    EXPECT_EQ(manager->conferences().keys(), QStringList({"802", "804"}));
    roomList(R"({"list": [{"confno": "802"}, {"confno": "804"}]})");
    event("802", "MeetmeLeave", {{"Usernum", "3"}});
    EXPECT_EQ(manager->conferences().keys(), QStringList({"802", "804"}));
    EXPECT_EQ(listUpdates, 5);
}

TEST_F(MeetMeManagerTest, AMuteEventWithoutAParticipantNumberMutesNobody)
{
    std::shared_ptr<MMConference> room;
    ASSERT_NO_FATAL_FAILURE(signInToRoomWithUnnumberedCallers(room));
    ASSERT_EQ(mutedFlags(room), QList<bool>({false, false, false}));

    for (const QJsonObject &fields : {QJsonObject{{"Status", "on"}}, QJsonObject{{"Usernum", ""}, {"Status", "on"}},
                                      QJsonObject{{"Usernum", QJsonValue::Null}, {"Status", "on"}}}) {
        SCOPED_TRACE(QJsonDocument(fields).toJson(QJsonDocument::Compact).toStdString());
        event("801", "MeetmeMute", fields);
        EXPECT_EQ(mutedFlags(room), QList<bool>({false, false, false}));
    }
    event("801", "MeetmeMute", {{"Usernum", "5"}, {"Status", "on"}});
    EXPECT_EQ(mutedFlags(room), QList<bool>({false, false, true}));
}

TEST_F(MeetMeManagerTest, ALeaveEventWithoutAParticipantNumberRemovesNobody)
{
    std::shared_ptr<MMConference> room;
    ASSERT_NO_FATAL_FAILURE(signInToRoomWithUnnumberedCallers(room));

    for (const QJsonObject &fields :
         {QJsonObject{}, QJsonObject{{"Usernum", ""}}, QJsonObject{{"Usernum", QJsonValue::Null}}}) {
        SCOPED_TRACE(QJsonDocument(fields).toJson(QJsonDocument::Compact).toStdString());
        event("801", "MeetmeLeave", fields);
        EXPECT_EQ(identifiers(room), QStringList({"", "", "5"}));
        EXPECT_EQ(manager->conferences().value("801"), room);
    }
    event("801", "MeetmeLeave", {{"Usernum", "5"}});
    EXPECT_EQ(identifiers(room), QStringList({"", ""}));
}

TEST_F(MeetMeManagerTest, ARoomListAskedBeforeALockNeverUndoesItNorOvertakesANewerList)
{
    signIn();
    ASSERT_TRUE(waitForGetMeetme(1));
    liveState(QJsonObject{{"801", callers({"7"})}});
    roomList(R"({"list": [{"confno": "801", "locked": "off", "limit": 5}]})");
    const std::shared_ptr<MMConference> room801 = manager->conferences().value("801");
    ASSERT_TRUE(room801);
    ASSERT_FALSE(room801->locked());

    // From now on the site's room list, made when asked, waits until the test lets it go. The room is locked
    // (from the room screen; the panel reports it) while a list asked before is on its way.
    auto siteList = std::make_shared<std::atomic<int>>(0);
    const QByteArray bodies[] = {R"({"list": [{"confno": "801", "locked": "off", "limit": 5}]})",
                                 R"({"list": [{"confno": "801", "locked": "on", "limit": 5}, {"confno": "802"}]})"};
    HeldReplies lists;
    server.rest("GET", kRoomListPath, lists.holding([siteList, bodies](const RecordedRequest &) {
        return FakeResponse::jsonText(bodies[siteList->load()]);
    }));
    manager->fetchConferenceList();
    ASSERT_EVENTUALLY(lists.count(), 1, kWait) << "the list was not asked";
    event("801", "MeetmeLock", {{"Status", "on"}});
    ASSERT_TRUE(room801->locked());
    lists.release(0);
    ASSERT_TRUE(waitFor("the requests running", [] { return QVXNetworkAgent::sharedInstance()->runningRequestCount(); },
                        0, kWait));
    drainEvents();
    EXPECT_TRUE(room801->locked()) << "the list asked before the lock unlocked the room";

    // Two lists: the first answered last. The second, asked after room 802 was made, names it.
    manager->fetchConferenceList();
    ASSERT_EVENTUALLY(lists.count(), 2, kWait);
    siteList->store(1);
    manager->fetchConferenceList();
    ASSERT_EVENTUALLY(lists.count(), 3, kWait);
    lists.release(2);
    ASSERT_EVENTUALLY(manager->conferences().contains("802"), true, kWait) << "the newer list never came";
    lists.release(1);
    ASSERT_TRUE(waitFor("the requests running", [] { return QVXNetworkAgent::sharedInstance()->runningRequestCount(); },
                        0, kWait));
    drainEvents();
    EXPECT_EQ(manager->conferences().keys(), QStringList({"801", "802"}))
        << "the older list, answered last, was merged over the newer";
    EXPECT_TRUE(room801->locked());

    // A list asked after the lock is the PBX's word: the room unlocked elsewhere shows unlocked.
    siteList->store(0);
    roomList(R"({"list": [{"confno": "801", "locked": "off", "limit": 5}, {"confno": "802"}]})");
    EXPECT_FALSE(room801->locked()) << "a lock confirmed by a later list still stood over the PBX's word";
}
