// The meet-me tab against the fake panel server (live rooms and events over the real websocket) and the
// fake platform server (room list, room requests): rooms sorted as text, live events reaching the room
// control with exact row changes, every control gated by the account's permission and the user's role, the
// requests each control sends, the alerts, the PIN form's table and joining by calling.
#include "account/QVXUserProfile.h"
#include "account/QVXWebSocketManager.h"
#include "directory/ContactOutlineModel.h"
#include "directory/QVXPhonebookManager.h"
#include "directory/QVXPhonebookRecord.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Reachability.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "pbx/MMConferenceManager.h"
#include "support/FakePanelServer.h"
#include "support/FakePlatformServer.h"
#include "support/LogCapture.h"
#include "support/ModelChecks.h"
#include "support/TestKit.h"
#include "ui/meetme/MeetMeLogic.h"
#include "ui/meetme/MeetMeModels.h"
#include "ui/meetme/MeetMeScreens.h"
#include "ui/phonebook/ContactPicker.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QStyleOptionViewItem>
#include <QPushButton>
#include <QTest>
#include <QTimeZone>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

#include <chrono>

using namespace tarnel;
using namespace tarnel::test;
using namespace std::chrono_literals;

namespace {

// Every wait in this file uses the shared state-wait limit, in milliseconds, as waitFor and the
// EVENTUALLY macros take it.
constexpr int kMeetMeWait = tarnel::test::kStateWaitMs;

// Builds one participant as the fake panel sends it: flags are "Yes"/"No" strings, listening is
// always on, and the join time is fixed in epoch seconds. The usernum is the key that later
// MeetmeLeave and MeetmeMute events name with "Usernum".
QJsonObject caller(const QString &usernum, const QString &name, const QString &number, bool admin, bool muted,
                   bool talk = true)
{
    return QJsonObject{{"usernum", usernum},
                       {"calleridname", name},
                       {"calleridnum", number},
                       {"isadmin", admin ? "Yes" : "No"},
                       {"muted", muted ? "Yes" : "No"},
                       {"listen", "Yes"},
                       {"talk", talk ? "Yes" : "No"},
                       {"jointime", 1700000000}};
}

// Each test gets its own fake REST server and fake panel websocket server. SetUp gives the REST
// side three rooms: "800" with a limit of 10, "1000" locked with limit 0 (shown as Unlimited), and
// "30". It also answers every room put, delete and post with success and returns one recipient
// group.
class MeetMeTabTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The platform server becomes the shared network agent's site, so REST calls made through
        // the shared agent land on it.
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        // The panel's CA is trusted so the websocket's TLS handshake with the fake server
        // succeeds.
        ASSERT_TRUE(panel.start());
        panel.trustCA();
        profile->setServer("pbx.example.com");
        profile->setExtension("201");
        profile->setNetworkToken("tok-mm");
        profile->setServerVersion("5.0");
        // The limit comes as the string "10" in one room and the number 0 in the others, so the
        // room list parser must read both forms.
        server.rest("GET", "get/conference/conference/room",
                    FakeResponse::jsonText(R"({"list": [{"confno": "800", "locked": "off", "limit": "10"},
                                                         {"confno": "1000", "locked": "on", "limit": 0},
                                                         {"confno": "30", "locked": "off", "limit": 0}]})"));
        // The REST verb is carried in the path and each call goes out as an HTTP POST. The routes
        // are therefore registered under POST, with "**" matching any room or participant suffix.
        for (const char *route : {"put/conference/conference/room/**", "delete/conference/conference/room/**",
                                  "post/conference/conference/room/**"})
            server.rest("POST", route, FakeResponse::json(successReply(true)));
        server.rest(
            "GET", "get/ziduzazadarodizi/recipientgroup/view/list",
            FakeResponse::json(QJsonObject{
                {"success", true},
                {"list", QJsonArray{QJsonObject{{"id", "5"}, {"name", "Sales"}, {"recipient", "0301,0302"}}}}}));
        // Both observers are registered under &context, so the single removeObserver in TearDown
        // drops them together. Their counters feed applyLiveState and event.
        NotificationCenter::defaultCenter().addObserver(MMConferenceListDidUpdateNotification, &context,
                                                        [this](const Notification &) { ++listUpdates; });
        NotificationCenter::defaultCenter().addObserver(MMConferenceDidUpdateNotification, &context,
                                                        [this](const Notification &) { ++roomUpdates; });
    }
    // Observers go first so no lambda that touches the fixture runs during teardown. The manager
    // goes before the socket whose raw pointer it was given. The shared agent is reset so the next
    // test's SetUp configures a fresh one, and drainEvents runs what the resets posted.
    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(&context);
        manager.reset();
        socket.reset();
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }

    // Signs in with the panel answering "getMeetme" with these rooms, then fetches the REST room list.
    void signIn(const QJsonObject &rooms)
    {
        // An ASSERT inside a helper only returns from that helper; wrapping the call stops signIn
        // as well.
        ASSERT_NO_FATAL_FAILURE(applyLiveState(rooms));
        manager->fetchConferenceList();
        // Three rooms means the REST list from SetUp has been merged.
        ASSERT_EVENTUALLY(manager->conferences().size(), 3, kMeetMeWait);
        // Waiting for the agent to go idle keeps this sign-in's requests out of what a test counts
        // later.
        ASSERT_TRUE(idle());
    }
    // Connects the manager with the panel answering "getMeetme" with these rooms, and waits until that live
    // state is applied; the REST room list is not asked for.
    void applyLiveState(const QJsonObject &rooms)
    {
        // The reply echoes the request's uuid so the client can match it to its request. The rooms
        // sit under data.m.
        panel.respond("getMeetme", [rooms](const QJsonObject &request, int) {
            return QList<QJsonObject>{
                QJsonObject{{"uuid", request.value("uuid").toString()}, {"data", QJsonObject{{"m", rooms}}}}};
        });
        QVXWebSocketManager::Options o;
        // An hour-long heartbeat and reconnect delay keep either one from firing within a test and
        // adding traffic or a reconnect.
        o.timings.heartbeatInterval = 1h;
        o.timings.reconnectDelay = 1h;
        // The manual source reports WiFi, so the socket sees the network as reachable throughout.
        o.reachability = &network;
        o.endpoint = panel.url("7");
        socket = std::make_unique<QVXWebSocketManager>(panel.host(), QStringLiteral("7"), o);
        socket->openAndAuthenticateWithToken("tok-mm", {QStringLiteral("Meetme")});
        // The manager is made after the socket starts opening. The first list notification it
        // posts marks the live state as applied.
        manager = std::make_unique<MMConferenceManager>(socket.get(), nullptr, profile);
        ASSERT_EVENTUALLY(listUpdates >= 1, true, kMeetMeWait);
    }
    // Sends one panel event for a room and waits until the room notification count grows, so the
    // next assertions see the event applied. On a timeout the event kind is printed.
    void event(const QString &room, const QString &kind, const QJsonObject &fields)
    {
        // The count is taken before sending, so a notification that comes back at once is not
        // missed.
        const int before = roomUpdates;
        ASSERT_TRUE(panel.sendMeetMeEvent(room, kind, fields));
        ASSERT_EVENTUALLY(roomUpdates > before, true, kMeetMeWait) << kind.toStdString();
    }
    // Polls the shared agent's running-request count until it reaches zero or the wait ends. It
    // returns an AssertionResult so callers can ASSERT on it and get waitFor's message.
    static testing::AssertionResult idle()
    {
        return waitFor("the agent's running requests", [] { return QVXNetworkAgent::sharedInstance()->runningRequestCount(); },
                       0, kMeetMeWait);
    }
    // Renders each recorded POST as its route, with the REST prefix cut off, then a space and the
    // parameters as key=value joined by "&". QVariantMap iterates in key order, so the parameters
    // come out sorted: "joinAs=admin&joinOption=talkOnly&muted=0&number=0309". A request with no
    // parameters keeps a trailing space.
    QStringList posts() const
    {
        QStringList found;
        for (const RecordedRequest &r : server.requests())
            if (r.method == "POST") {
                QStringList params;
                const QVariantMap map = r.parameters();
                for (auto it = map.begin(); it != map.end(); ++it)
                    params << it.key() + "=" + it.value().toString();
                found << r.path.mid(QStringLiteral("/RESTful/index.php/").size()) + " " + params.join('&');
            }
        return found;
    }
    // Room 800's live state: usernum 1 is an unmuted admin and usernum 2 a muted non-admin. The
    // control screen's rows follow this order, so Bob is row 1.
    QJsonObject room800() const
    {
        return QJsonObject{{"800",
                            QJsonObject{{"p1", caller("1", "Ann Admin", "0301", true, false)},
                                        {"p2", caller("2", "Bob Muted", "0302", false, true)}}}};
    }

    FakePlatformServer server;
    FakePanelServer panel;
    ManualReachabilitySource network{ReachabilityStatus::ReachableViaWiFi};
    std::shared_ptr<QVXUserProfile> profile = std::make_shared<QVXUserProfile>();
    std::unique_ptr<QVXWebSocketManager> socket;
    std::unique_ptr<MMConferenceManager> manager;
    QObject context;
    int listUpdates = 0;
    int roomUpdates = 0;
};

} // namespace

TEST(MeetMeTexts, RoomRowsParticipantLinesAndJoinTimes)
{
    // The numbers sort as text, character by character, so "1000" < "200" < "30" although 30 is
    // the smallest number.
    EXPECT_EQ(meetme::sortedRoomNumbers({"200", "1000", "30"}), QStringList({"1000", "200", "30"}));
    MMConference room;
    room.setNumber("800");
    room.setLocked(true);
    room.setParticipantLimit(10);
    room.setParticipants(QList<std::shared_ptr<MMParticipant>>{
        std::make_shared<MMParticipant>(), std::make_shared<MMParticipant>(), std::make_shared<MMParticipant>()});
    // The title is the number and a space, followed by the lock glyph only when the room is
    // locked. Unlocked, it keeps the trailing space: "800 ".
    EXPECT_EQ(meetme::roomTitle(room), QString::fromUtf8("800 \xF0\x9F\x94\x92"));
    // The count is the size of the participants list, here 3. A limit of 10 reads "Maximum 10
    // participants" and a limit of 0 reads "Unlimited".
    EXPECT_EQ(meetme::participantInfo(room), QString::fromUtf8("Participants: 3 \xE2\x80\xA2 Maximum 10 participants"));
    room.setLocked(false);
    room.setParticipantLimit(0);
    // With no participants list at all, the count reads 0.
    room.setParticipants(std::nullopt);
    EXPECT_EQ(meetme::roomTitle(room), "800 ");
    EXPECT_EQ(meetme::participantInfo(room), QString::fromUtf8("Participants: 0 \xE2\x80\xA2 Unlimited"));
    // The placeholder depends on the room count: zero rooms gives the no-room message, and any
    // rooms give "Select conversation".
    EXPECT_EQ(meetme::placeholderText(0), "You do not have a Conference Room\nPlease contact your administrator");
    EXPECT_EQ(meetme::placeholderText(2), "Select conversation");

    MMParticipant admin;
    admin.setCallerIdName("Ann");
    admin.setCallerIdNumber("0301");
    admin.setJoinRole(MMParticipant::JoinRoleAdministrator);
    // "(Admin)" follows only the administrator role. A plain user keeps the space before it, with
    // nothing after.
    EXPECT_EQ(meetme::participantLine(admin), "Ann <0301> (Admin)");
    admin.setJoinRole(MMParticipant::JoinRoleUser);
    EXPECT_EQ(meetme::participantLine(admin), "Ann <0301> ");

    // US English gives 12-hour AM/PM times and English month names. The C locale is restored at
    // the end so later tests are not affected; an EXPECT failure does not return early, so the
    // reset still runs.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const QTimeZone berlin("Europe/Berlin");
    // With now at 18:00 in Berlin, a join on the same day reads "Today", one on the day before
    // reads "Yesterday", and older joins get day-month-year with the month abbreviated.
    const QDateTime now(QDate(2024, 6, 3), QTime(18, 0), berlin);
    EXPECT_EQ(meetme::joinTimeText(QDateTime(QDate(2024, 6, 3), QTime(14, 5), berlin), now), "Today 02:05 PM");
    EXPECT_EQ(meetme::joinTimeText(QDateTime(QDate(2024, 6, 2), QTime(9, 30), berlin), now), "Yesterday 09:30 AM");
    EXPECT_EQ(meetme::joinTimeText(QDateTime(QDate(2024, 5, 31), QTime(14, 5), berlin), now), "31-May-2024 02:05 PM");
    QLocale::setDefault(QLocale::c());
}

// RoomPinCheck::of returns a warning for each of the four fields, a form warning and a submit
// flag. Going by the table: an empty PIN warns on its own field; any character other than ASCII
// 0-9 gives the digits warning; a confirmation that differs warns on the confirmation field; an
// admin PIN equal to the user PIN warns on the form, which is why all-empty input gets it too.
// Only the last row submits.
TEST(MeetMePinForm, TheCheckTable)
{
    const QString empty = "Please enter a PIN.";
    const QString digits = "A PIN holds the digits 0 to 9 only.";
    const QString match = "The PINs do not match.";
    const QString different = "The admin PIN and the user PIN must be different.";
    struct Case {
        const char *name;
        QString admin, adminAgain, user, userAgain;
        QString adminWarning, adminAgainWarning, userWarning, userAgainWarning, formWarning;
        bool submit;
    };
    const Case cases[] = {
        {"all empty", "", "", "", "", empty, "", empty, "", different, false},
        {"all the same digits", "1234", "1234", "1234", "1234", "", "", "", "", different, false},
        {"a letter in the admin PIN", "12a4", "12a4", "5678", "5678", digits, "", "", "", "", false},
        {"user confirmation one digit off", "1234", "1234", "5678", "5679", "", "", "", match, "", false},
        {"admin confirmation differs", "1234", "1235", "5678", "5678", "", match, "", "", "", false},
        {"Arabic-Indic digits", QString::fromUtf8("\xD9\xA1\xD9\xA2"), QString::fromUtf8("\xD9\xA1\xD9\xA2"), "5678",
         "5678", digits, "", "", "", "", false},
        {"a blank in the user PIN", "1234", "1234", "56 8", "56 8", "", "", digits, "", "", false},
        {"two good PINs", "1234", "1234", "5678", "5678", "", "", "", "", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RoomPinCheck check = RoomPinCheck::of(c.admin, c.adminAgain, c.user, c.userAgain);
        EXPECT_EQ(check.adminPinWarning, c.adminWarning);
        EXPECT_EQ(check.adminConfirmWarning, c.adminAgainWarning);
        EXPECT_EQ(check.userPinWarning, c.userWarning);
        EXPECT_EQ(check.userConfirmWarning, c.userAgainWarning);
        EXPECT_EQ(check.formWarning, c.formWarning);
        EXPECT_EQ(check.submit, c.submit);
    }

    // The form: password fields, and a warning shown by one check is gone at the next good one.
    QVKConferenceChangePasswordViewController form;
    QStringList submitted;
    QObject::connect(&form, &QVKConferenceChangePasswordViewController::submitted,
                     [&](const QString &a, const QString &av, const QString &u, const QString &uv) {
                         submitted << QStringList{a, av, u, uv}.join('|');
                     });
    // All four fields hide what is typed.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(form.field(i)->echoMode(), QLineEdit::Password);
    // The form is shown first because isVisible stays false for a widget that was never shown.
    form.show();
    form.submit();
    EXPECT_TRUE(form.formWarning()->isVisible());
    EXPECT_TRUE(form.warning(0)->isVisible());
    const char *good[] = {"1234", "1234", "5678", "5678"};
    for (int i = 0; i < 4; ++i)
        form.field(i)->setText(good[i]);
    form.submit();
    EXPECT_FALSE(form.formWarning()->isVisible());
    EXPECT_FALSE(form.warning(0)->isVisible());
    EXPECT_EQ(submitted, QStringList({"1234|1234|5678|5678"}));
}

// invitation() stays empty until there is a number or a group. Group mode clears the number, hides
// the number field, and shows the group button until a group is chosen. Going back to number mode
// drops the group. muteOnJoin stays false unless it is set.
TEST(MeetMeInviteForm, NumberOrGroupAndTheOptions)
{
    InviteForm form;
    EXPECT_FALSE(form.invitation()) << "nothing to invite";
    form.pickNumber("0301");
    form.pickNumber(""); // an empty pick leaves the number
    form.joinAsAdmin = true;
    form.joinOption = 2;
    ASSERT_TRUE(form.invitation());
    EXPECT_EQ(form.invitation()->number, "0301");
    EXPECT_EQ(form.invitation()->groupId, "");
    EXPECT_TRUE(form.invitation()->joinAsAdmin);
    EXPECT_FALSE(form.invitation()->muteOnJoin);
    EXPECT_EQ(form.invitation()->joinOption, 2);
    form.setMode(InviteForm::GroupMode);
    EXPECT_TRUE(form.number().isEmpty());
    EXPECT_FALSE(form.numberFieldVisible());
    EXPECT_TRUE(form.groupButtonVisible());
    form.selectGroup(MMRecipientGroup("5", "Sales", {"0301", "0302"}));
    EXPECT_FALSE(form.groupButtonVisible());
    EXPECT_EQ(form.invitation()->groupId, "5");
    EXPECT_EQ(form.invitation()->number, "");
    form.setMode(InviteForm::NumberMode);
    EXPECT_FALSE(form.group());
}

// A pick is trimmed and replaces the field, while an empty or blank pick is ignored. A typed
// number stays raw in the field but is trimmed in the invitation. A field of spaces, or group mode
// with no group, gives no invitation, and group mode ignores picks.
TEST(MeetMeInviteForm, PickedAndTypedNumbers)
{
    struct Case {
        const char *name;
        InviteForm::Mode mode;
        QString typed;
        QString picked;
        QString number;                 // the form's number after the pick
        std::optional<QString> invited; // the invitation's number; none: nothing to invite
    };
    const Case cases[] = {
        {"a pick fills an empty field", InviteForm::NumberMode, "", "0305", "0305", "0305"},
        {"a pick replaces a typed number", InviteForm::NumberMode, "0301", "0305", "0305", "0305"},
        {"an empty pick keeps the field", InviteForm::NumberMode, "0301", "", "0301", "0301"},
        {"a blank pick keeps the field", InviteForm::NumberMode, "0301", "  ", "0301", "0301"},
        {"a picked book number loses its outer spaces", InviteForm::NumberMode, "", " +41 79 555 0101 ",
         "+41 79 555 0101", "+41 79 555 0101"},
        {"a typed number is sent without its outer spaces", InviteForm::NumberMode, " 0309 ", "", " 0309 ", "0309"},
        {"a field of spaces invites nobody", InviteForm::NumberMode, "   ", "", "   ", std::nullopt},
        {"a pick in group mode is ignored", InviteForm::GroupMode, "", "0305", "", std::nullopt},
    };
    for (const Case &c : cases) {
        InviteForm form;
        form.setMode(c.mode);
        form.setNumber(c.typed);
        form.pickNumber(c.picked);
        EXPECT_EQ(form.number(), c.number) << c.name;
        const auto invitation = form.invitation();
        // Both sides are turned into optionals so "no invitation" and the invited number are
        // checked in one expectation.
        EXPECT_EQ(invitation ? std::optional<QString>(invitation->number) : std::nullopt, c.invited) << c.name;
        if (invitation) {
            EXPECT_EQ(invitation->groupId, "") << c.name;
        }
    }
}

// A local phonebook holds one user record, Eve Moor at 0305. The test walks the path from room
// control to invite form to phonebook picker to a chosen number, checking that a typed number
// survives every pick that chooses nothing.
TEST(MeetMeInviteForm, ThePhonebookButtonPicksIntoTheNumberField)
{
    auto profile = std::make_shared<QVXUserProfile>();
    profile->setServer("pbx.example.com");
    profile->setExtension("201");
    QVXPhonebookManager phonebook(profile);
    auto eve = QVXPhonebookRecord::create();
    eve->setRecordId("7");
    eve->setFirstName("Eve");
    eve->setLastName("Moor");
    eve->setPhoneNum("0305");
    eve->setRecordType("User");
    phonebook.addRecord(eve, false);
    SessionServices services;
    services.userProfile = profile;
    services.phonebookManager = &phonebook;

    // The room control hands the session to each invite form it opens.
    QVKConferenceControlViewController control(nullptr, "800");
    control.setSessionServices(services);
    control.inviteButton()->click();
    // The invite form is found as a child of the control that opened it.
    auto *form = control.findChild<QVKInviteParticipantViewController *>();
    ASSERT_TRUE(form);
    std::vector<QString> numbers;
    QObject::connect(form, &QVKInviteParticipantViewController::invited,
                     [&](const InviteForm::Invitation &i) { numbers.push_back(i.number); });
    EXPECT_FALSE(form->phonebookButton()->accessibleName().isEmpty());
    EXPECT_TRUE(form->phonebookButton()->isVisible());
    EXPECT_FALSE(form->selectContactViewController()) << "made on first use";
    QTest::keyClicks(form->numberField(), "0301");

    form->phonebookButton()->click();
    QVKSelectContactViewController *picker = form->selectContactViewController();
    ASSERT_TRUE(picker);
    ASSERT_TRUE(picker->isVisible());
    QTest::keyClicks(picker->searchField(), "eve");
    // The search "eve" leaves one person row, whose single child row is her number.
    ContactOutlineModel *model = picker->picker().currentModel();
    ASSERT_EQ(model->rowCount(), 1);
    const QModelIndex person = model->index(0, 0);
    ASSERT_EQ(model->rowCount(person), 1);
    QTreeView *outline = picker->contactTableViewController()->outlineView();
    outline->setCurrentIndex(person);
    // Return on a top-level person row is ignored; only the number row beneath it picks and hides
    // the picker.
    QTest::keyClick(outline, Qt::Key_Return);
    EXPECT_TRUE(picker->isVisible()) << "a name row picks nothing";
    EXPECT_EQ(form->numberField()->text(), "0301");
    outline->setCurrentIndex(model->index(0, 0, person));
    QTest::keyClick(outline, Qt::Key_Return);
    EXPECT_FALSE(picker->isVisible());
    EXPECT_EQ(form->numberField()->text(), "0305");

    // The same picker again, with its search; its back button picks nothing.
    form->phonebookButton()->click();
    // The picker made on first use is reused, with its search text kept.
    EXPECT_EQ(form->selectContactViewController(), picker);
    EXPECT_TRUE(picker->isVisible());
    EXPECT_EQ(picker->searchField()->text(), "eve");
    picker->backButton()->click();
    EXPECT_FALSE(picker->isVisible());
    EXPECT_EQ(form->numberField()->text(), "0305");

    // Group mode has no number and no picker.
    form->findChild<QAbstractButton *>("groupModeButton")->click();
    EXPECT_FALSE(form->phonebookButton()->isVisible());
    EXPECT_FALSE(form->numberField()->isVisible());
    // The picker's pick callback is called directly. In group mode it leaves the number field
    // empty.
    form->selectContactViewController(picker, "0306");
    EXPECT_EQ(form->numberField()->text(), "");
    form->findChild<QAbstractButton *>("numberModeButton")->click();

    // Back in number mode the same callback fills the field, and the invite sends only that
    // number.
    form->selectContactViewController(picker, "0307");
    form->inviteButton()->click();
    EXPECT_EQ(numbers, (std::vector<QString>{"0307"}));
}

TEST_F(MeetMeTabTest, RoomsAreListedAsTextAndFollowTheirUpdates)
{
    signIn(room800());
    // ModelChecks watches the model for consistency while ModelSignalLog records its row signals
    // as strings; take() returns and clears them.
    ConferenceRoomListModel model(manager.get());
    ModelChecks checks(&model);
    ModelSignalLog rowLog(&model);
    EXPECT_EQ(model.roomNumbers(), QStringList({"1000", "30", "800"}));
    // Row 0 is "1000", the locked room, so its title carries the glyph. Row 2 is "800", with limit
    // 10 and the panel's two live participants.
    EXPECT_EQ(model.index(0).data().toString(), QString::fromUtf8("1000 \xF0\x9F\x94\x92"));
    EXPECT_EQ(model.index(2).data(ConferenceRoomListModel::InfoRole).toString(),
              QString::fromUtf8("Participants: 2 \xE2\x80\xA2 Maximum 10 participants"));
    // A screen reader hears both lines a row draws, the padlock said in words and no bullet.
    EXPECT_EQ(model.index(0).data(Qt::AccessibleTextRole).toString(), "1000, Room locked, Participants: 0, Unlimited");
    EXPECT_EQ(model.index(2).data(Qt::AccessibleTextRole).toString(), "800, Participants: 2, Maximum 10 participants");

    // A join in 800 changes only row 2, with an empty role list, and inserts no row.
    event("800", "MeetmeJoin", {{"Usernum", "3"}, {"CallerIDname", "Cy"}, {"CallerIDnum", "0303"}});
    EXPECT_EQ(rowLog.take(), QStringList({"change 2-2 roles "}));
    EXPECT_EQ(model.index(2).data(ConferenceRoomListModel::InfoRole).toString(),
              QString::fromUtf8("Participants: 3 \xE2\x80\xA2 Maximum 10 participants"));

    // A room that leaves the PBX's list goes, one that comes is inserted where it sorts.
    server.rest("GET", "get/conference/conference/room",
                FakeResponse::jsonText(R"({"list": [{"confno": "800"}, {"confno": "1000"}, {"confno": "200"}]})"));
    manager->fetchConferenceList();
    ASSERT_EVENTUALLY(model.roomNumbers(), QStringList({"1000", "200", "800"}), kMeetMeWait);
    const QStringList changes = rowLog.take();
    EXPECT_TRUE(changes.contains("remove 1-1")) << changes.join(", ").toStdString();
    EXPECT_TRUE(changes.contains("insert 1-1")) << changes.join(", ").toStdString();
    EXPECT_TRUE(checks.problems().isEmpty()) << checks.problems().join('\n').toStdString();

    // The tab: the list and the placeholder.
    QVKConferenceRootViewController tab;
    EXPECT_EQ(tab.placeholder()->text(), "You do not have a Conference Room\nPlease contact your administrator");
    SessionServices services;
    services.conferenceManager = manager.get();
    tab.receiveServices(services);
    tab.show();
    EXPECT_EQ(tab.placeholder()->text(), "Select conversation");
    tab.openRoom(2);
    ASSERT_TRUE(tab.controlScreen());
    EXPECT_EQ(tab.controlScreen()->titleLabel()->text(), "Participants - 800");
}

// The tab opened right after sign-in, when the live state has come and the PBX's room list not yet (a slow
// answer): the rooms of the list that comes afterwards fill the tab, and a later list that only locks a room
// redraws that row.
TEST_F(MeetMeTabTest, ATabOpenedBeforeTheRoomListCameFillsWhenTheListComes)
{
    // The panel sends no rooms and the REST list is not fetched, so the manager starts with no
    // rooms.
    ASSERT_NO_FATAL_FAILURE(applyLiveState(QJsonObject{}));
    ASSERT_TRUE(manager->conferences().isEmpty());
    QVKConferenceRootViewController tab;
    SessionServices services;
    services.conferenceManager = manager.get();
    tab.receiveServices(services);
    tab.show(); // asks for the room list
    auto *model = qobject_cast<ConferenceRoomListModel *>(tab.roomList()->model());
    ASSERT_NE(model, nullptr);
    ASSERT_EVENTUALLY(model->roomNumbers(), QStringList({"1000", "30", "800"}), kMeetMeWait);
    EXPECT_EQ(tab.placeholder()->text(), "Select conversation");
    EXPECT_TRUE(tab.roomList()->isVisible());

    QStringList redrawn;
    // Each change's display text is recorded for every row it spans, so the test sees which titles
    // were redrawn. The tab is the connection's context, which ties the connection's life to the
    // tab.
    QObject::connect(model, &QAbstractItemModel::dataChanged, &tab,
                     [&](const QModelIndex &from, const QModelIndex &to) {
                         for (int row = from.row(); row <= to.row(); ++row)
                             redrawn << model->index(row).data().toString();
                     });
    server.rest("GET", "get/conference/conference/room",
                FakeResponse::jsonText(R"({"list": [{"confno": "800", "locked": "off", "limit": "10"},
                                                     {"confno": "1000", "locked": "on", "limit": 0},
                                                     {"confno": "30", "locked": "on", "limit": 0}]})"));
    manager->fetchConferenceList();
    // The second list only locks "30"; its row must be redrawn with the lock glyph.
    EXPECT_EVENTUALLY(redrawn.contains(QString::fromUtf8("30 \xF0\x9F\x94\x92")), true, kMeetMeWait)
        << redrawn.join(", ").toStdString();
}

// The room list is as wide as its rows' lines need, so "Maximum 10 participants" shows whole in a small window and
// a large one alike, and still when the room fills up; the detail keeps its own room beside it.
TEST_F(MeetMeTabTest, TheRoomListShowsEveryRowsLinesWholeAtEverySize)
{
    signIn(room800());
    QVKConferenceRootViewController tab;
    SessionServices services;
    services.conferenceManager = manager.get();
    tab.receiveServices(services);
    QListView *list = tab.roomList();
    // A row counts as cut when the full width of its info line, measured with the list's font,
    // exceeds the list viewport's width.
    const auto cut = [&] {
        QStringList cut;
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            const QModelIndex index = list->model()->index(row, 0);
            if (QVKMMConferenceRoomTableCellView::wholeWidth(list->fontMetrics(), index, ConferenceRoomListModel::InfoRole)
                > list->viewport()->width())
                cut << index.data(ConferenceRoomListModel::InfoRole).toString();
        }
        return cut;
    };
    // The tab's part of the main window at 1024 by 700 and at 1600 by 1000, beside the side menu.
    for (const QSize size : {QSize(780, 620), QSize(1350, 920)}) {
        SCOPED_TRACE(size.width());
        tab.resize(size);
        tab.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab, tarnel::test::kStateWaitMs));
        ASSERT_EQ(list->model()->rowCount(), 3);
        // drainEvents lets the layout settle before the widths are measured.
        drainEvents();
        EXPECT_EQ(cut(), QStringList());
        EXPECT_LE(list->width(), 400);
        EXPECT_GE(tab.width() - list->width(), 400) << "the room's side keeps its width";
    }
    // Eight joins, usernums 3 to 10, bring room 800 to 10 participants, so its info line gains a
    // digit and must still fit.
    for (int n = 3; n <= 10; ++n)
        event("800", "MeetmeJoin",
              {{"Usernum", QString::number(n)}, {"CallerIDname", "Guest"}, {"CallerIDnum", QString::number(300 + n)}});
    drainEvents();
    EXPECT_EQ(cut(), QStringList());
}

// A locked room's lock is drawn as a padlock beside its number, whatever fonts the desktop has: its pixels
// are there in the glyph's place, an unlocked room's place stays clear.
TEST_F(MeetMeTabTest, TheLockOfALockedRoomDrawsWithoutAnEmojiFont)
{
    signIn(room800());
    ConferenceRoomListModel model(manager.get());
    ASSERT_EQ(model.roomNumbers(), QStringList({"1000", "30", "800"}));
    QListView view;
    view.setModel(&model);
    QVKMMConferenceRoomTableCellView delegate(ConferenceRoomListModel::InfoRole);
    QStyleOptionViewItem option;
    // initFrom copies the view's font and state. The colours are then fixed so the ink count does
    // not depend on the desktop theme.
    option.initFrom(&view);
    option.rect = QRect(0, 0, 300, 50);
    option.palette.setColor(QPalette::Base, Qt::white);
    option.palette.setColor(QPalette::Window, Qt::white);
    option.palette.setColor(QPalette::Text, Qt::black);
    // Row 0 is the locked "1000" and gets a glyph box. Row 2, the unlocked "800", gets none, so
    // the test checks its paint inside row 0's box, which lies at the same place in the same
    // option rect.
    const QRect lock = QVKMMConferenceRoomTableCellView::lockGlyphRect(option, model.index(0));
    ASSERT_FALSE(lock.isEmpty());
    EXPECT_TRUE(QVKMMConferenceRoomTableCellView::lockGlyphRect(option, model.index(2)).isEmpty());
    const auto darkPixelsIn = [&](const QModelIndex &index) {
        QImage image(option.rect.size(), QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        delegate.paint(&painter, option, index);
        // The painter is ended before pixels are read so all drawing has landed in the image.
        painter.end();
        int dark = 0;
        for (int y = lock.top(); y <= lock.bottom(); ++y)
            for (int x = lock.left(); x <= lock.right(); ++x)
                dark += qGray(image.pixel(x, y)) < 128 ? 1 : 0;
        return dark;
    };
    // About half of the glyph's box is ink: the body and the shackle.
    EXPECT_GT(darkPixelsIn(model.index(0)), lock.width() * lock.height() / 4);
    EXPECT_EQ(darkPixelsIn(model.index(2)), 0);
}

TEST_F(MeetMeTabTest, LivePanelEventsUpdateTheControlScreen)
{
    // The screen's rows come from room 800's live state: Ann, the admin, first and Bob, muted,
    // second.
    signIn(room800());
    QVKConferenceControlViewController screen(manager.get(), "800");
    screen.show();
    ModelChecks checks(screen.model());
    ModelSignalLog rowLog(screen.model());
    ASSERT_EQ(screen.model()->rowCount(), 2);
    EXPECT_EQ(screen.model()->index(0).data().toString(), "Ann Admin <0301> (Admin)");
    EXPECT_EQ(screen.model()->index(1).data().toString(), "Bob Muted <0302> ");
    EXPECT_TRUE(screen.model()->index(1).data(ParticipantListModel::MutedRole).toBool());
    EXPECT_FALSE(screen.noParticipantView()->isVisible());
    // Said as drawn: who, then when they joined and that they are muted.
    const QString joined = screen.model()->index(1).data(ParticipantListModel::JoinTimeRole).toString();
    ASSERT_FALSE(joined.isEmpty());
    // The spoken text is the drawn line without its trailing space, then the join time, then
    // "Muted" for a muted participant.
    EXPECT_EQ(screen.model()->index(0).data(Qt::AccessibleTextRole).toString(), "Ann Admin <0301> (Admin), " + joined);
    EXPECT_EQ(screen.model()->index(1).data(Qt::AccessibleTextRole).toString(), "Bob Muted <0302>, " + joined + ", Muted");

    event("800", "MeetmeJoin", {{"Usernum", "3"}, {"CallerIDname", "Cy"}, {"CallerIDnum", "0303"}});
    // A join inserts its row at the end and then marks every row, 0 to 2, as changed.
    EXPECT_EQ(rowLog.take(), QStringList({"insert 2-2", "change 0-2 roles "}));
    event("800", "MeetmeMute", {{"Usernum", "2"}, {"Status", "off"}});
    EXPECT_EQ(rowLog.take(), QStringList({"change 0-2 roles "}));
    EXPECT_FALSE(screen.model()->index(1).data(ParticipantListModel::MutedRole).toBool());
    event("800", "MeetmeLock", {{"Status", "on"}});
    EXPECT_TRUE(screen.lockButton()->isChecked());
    EXPECT_EQ(rowLog.take(), QStringList({"change 0-2 roles "}));
    event("800", "MeetmeLeave", {{"Usernum", "1"}});
    // The leave of usernum 1 removes row 0, then marks the two remaining rows as changed.
    EXPECT_EQ(rowLog.take(), QStringList({"remove 0-0", "change 0-1 roles "}));
    event("800", "MeetmeLeave", {{"Usernum", "2"}});
    event("800", "MeetmeLeave", {{"Usernum", "3"}});
    EXPECT_EQ(screen.model()->rowCount(), 0);
    // Once the last participant leaves, the empty view shows in place of the list.
    EXPECT_TRUE(screen.noParticipantView()->isVisible());
    EXPECT_TRUE(checks.problems().isEmpty()) << checks.problems().join('\n').toStdString();
}

TEST_F(MeetMeTabTest, EveryControlSendsItsRequest)
{
    signIn(room800());
    QVKConferenceControlViewController screen(manager.get(), "800");
    screen.show();
    ConferenceControl &control = screen.control();
    // Requests from sign-in are cleared so only the controls' posts are compared.
    server.clearRequests();
    for (const QString &id :
         {ConferenceControl::kMuteAll, ConferenceControl::kMuteNonAdmin, ConferenceControl::kUnmuteAll,
          ConferenceControl::kUnmuteNonAdmin, ConferenceControl::kKickAll, ConferenceControl::kKickNonAdmin})
        EXPECT_TRUE(control.actionMenuItem(id));
    EXPECT_FALSE(control.actionMenuItem("MMSomethingElse"));
    ASSERT_TRUE(idle());
    // The mute button of a muted participant reads Unmute and unmutes that participant.
    screen.tableView()->setCurrentIndex(screen.model()->index(1));
    EXPECT_EQ(screen.muteButton()->text(), "Unmute");
    screen.muteButton()->click();
    screen.kickButton()->click();
    screen.lockButton()->click();
    ASSERT_TRUE(idle());
    // The arguments are number, group id, join as admin, muted and join option. Option 2 is sent
    // as talkOnly and 1 as listenOnly, as the expected parameters show.
    EXPECT_TRUE(control.invite("0309", "", true, false, 2));
    EXPECT_TRUE(control.invite("", "5", false, true, 1));
    ASSERT_TRUE(idle());
    // The requests run side by side: their order at the server is not theirs to keep.
    QStringList sent = posts();
    sent.sort();
    QStringList expected = QStringList({
        "put/conference/conference/room/800/participants/all mute=1",
        "put/conference/conference/room/800/participants/users mute=1",
        "put/conference/conference/room/800/participants/all mute=0",
        "put/conference/conference/room/800/participants/users mute=0",
        "delete/conference/conference/room/800/participants/all ",
        "delete/conference/conference/room/800/participants/users ",
        "put/conference/conference/room/800/participants/2 mute=0",
        "delete/conference/conference/room/800/participants/2 ",
        "put/conference/conference/room/800 lock=1",
        "post/conference/conference/room/800/participants "
        "joinAs=admin&joinOption=talkOnly&muted=0&number=0309",
        "post/conference/conference/room/800/participants "
        "inviteGroup=5&joinAs=user&joinOption=listenOnly&muted=1",
    });
    expected.sort();
    EXPECT_EQ(sent, expected);
    EXPECT_FALSE(manager->conferences().value("800")->locked()) << "the room changes only when the panel says so";

    // The PIN: an alert on success and on failure; nothing of it in the log.
    LogCapture log;
    server.rest("POST", "put/conference/conference/room/800/password", FakeResponse::json(successReply(true)));
    EXPECT_TRUE(control.changePin("1234", "1234", "5678", "5678"));
    ASSERT_EVENTUALLY(screen.alertBox() != nullptr, true, kMeetMeWait);
    EXPECT_EQ(screen.alertBox()->text(), "Successfully changed password");
    screen.alertBox()->close();
    // The first alert must be gone before the failing reply, so the next check sees a new box.
    ASSERT_EVENTUALLY(screen.alertBox(), nullptr, kMeetMeWait);
    server.rest("POST", "put/conference/conference/room/800/password", FakeResponse::json(successReply(false)));
    EXPECT_TRUE(control.changePin("1234", "1234", "5678", "5678"));
    ASSERT_EVENTUALLY(screen.alertBox() != nullptr, true, kMeetMeWait);
    EXPECT_EQ(screen.alertBox()->text(), "The server could not carry out the request. Please try again.");
    EXPECT_FALSE(log.contains("1234"));
    EXPECT_FALSE(log.contains("5678"));

    // The group's comma-separated "recipient" string is split into its numbers.
    control.fetchRecipientGroups();
    ASSERT_EVENTUALLY(control.recipientGroups().size(), 1, kMeetMeWait);
    EXPECT_EQ(control.recipientGroups()[0].numbersInGroup(), QStringList({"0301", "0302"}));

    // Joining dials the room through the main screen.
    QVariantList dialled;
    // This test double records the room number instead of dialling it.
    struct Dialing : ConferenceDialing {
        QVariantList *dialled = nullptr;
        void dialConference(const QString &roomNumber) override { *dialled << roomNumber; }
    } dialing;
    dialing.dialled = &dialled;
    screen.setConferenceDialing(&dialing);
    screen.joinButton()->click();
    EXPECT_EQ(dialled, QVariantList({QVariant("800")}));
}

// The account's conference permission gates the controls; the user's role in the room does not (a room owner
// dialling in from a desk phone keeps moderation; the server refuses what it must).
TEST_F(MeetMeTabTest, ControlsAreGatedByPermissionNotByRole)
{
    struct Case {
        const char *name;
        bool permission;
        QString userIn; // the user's own participant: "admin", "user" or absent
        bool moderate, invite, join;
    };
    const Case cases[] = {
        {"owner not in the room", true, "", true, true, true},
        {"in the room as admin", true, "admin", true, true, true},
        {"in the room as a plain participant", true, "user", true, true, true},
        {"no conference permission", false, "", false, false, false},
    };
    // A participant "Me" is added to room 800 with number 201, the profile's extension, so each
    // case can make it the user's own participant or not.
    QJsonObject rooms = room800();
    QJsonObject r = rooms.value("800").toObject();
    r.insert("p9", caller("9", "Me", "201", false, false));
    rooms.insert("800", r);
    signIn(rooms);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        profile->setAclPermission(c.permission ? QVariantMap{{"Conference", "1"}} : QVariantMap{{"Conference", "0"}});
        // The added participant is expected to come last; the ASSERT stops a case that found
        // another one.
        const auto me = manager->conferences().value("800")->participants()->last();
        ASSERT_EQ(me->identifier(), "9");
        // "999" does not match the extension, which makes the user absent from the room. Join role
        // 1 makes the user an admin.
        me->setCallerIdNumber(c.userIn.isEmpty() ? "999" : "201");
        me->setJoinRole(c.userIn == "admin" ? 1 : 0);

        // A fresh screen for each case reads the permission and the participant as that case set
        // them.
        QVKConferenceControlViewController screen(manager.get(), "800");
        screen.show();
        const RoomPermissions p = screen.control().permissions();
        EXPECT_EQ(p.moderate, c.moderate);
        EXPECT_EQ(p.invite, c.invite);
        EXPECT_EQ(p.join, c.join);
        for (QWidget *w : std::initializer_list<QWidget *>{
                 screen.muteMenuButton(), screen.unmuteMenuButton(), screen.kickMenuButton(), screen.lockButton(),
                 screen.pinButton(), screen.muteButton(), screen.kickButton()})
            EXPECT_EQ(w->isVisible(), c.moderate) << w->objectName().toStdString();
        EXPECT_EQ(screen.inviteButton()->isVisible(), c.invite);
        EXPECT_EQ(screen.joinButton()->isVisible(), c.join);

        server.clearRequests();
        screen.tableView()->setCurrentIndex(screen.model()->index(1));
        EXPECT_EQ(screen.control().actionMenuItem(ConferenceControl::kKickAll), c.moderate);
        EXPECT_EQ(screen.control().toggleMute(1), c.moderate);
        EXPECT_EQ(screen.control().kick(1), c.moderate);
        EXPECT_EQ(screen.control().setLocked(true), c.moderate);
        EXPECT_EQ(screen.control().changePin("1", "1", "2", "2"), c.moderate);
        EXPECT_EQ(screen.control().invite("0309", "", false, false, 0), c.invite);
        ASSERT_TRUE(idle());
        // With permission, each of the five moderation calls sends one POST and the invite sends
        // one more, for 6. Without it, every call returns false and nothing is sent.
        EXPECT_EQ(posts().size(), (c.moderate ? 5 : 0) + (c.invite ? 1 : 0));
    }
}

// The PIN form keeps its fields whole when its warnings show: the window grows to hold them, the fields keep
// their size and the longest warning wraps rather than widening the form beyond a minimum-size window.
TEST(MeetMePinForm, WarningsDoNotSqueezeTheFields)
{
    // The fields are set so that three warnings show: a letter in the admin PIN, a confirmation
    // that differs, and a letter in the user PIN.
    QVKConferenceChangePasswordViewController form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, tarnel::test::kStateWaitMs));
    QList<QSize> before;
    for (int i = 0; i < 4; ++i)
        before << form.field(i)->size();
    form.field(0)->setText("12a");
    form.field(1)->setText("99");
    form.field(2)->setText("12a");
    form.submit();
    drainEvents();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // No field may end up below its size hint's height or narrower than it was before the
        // warnings.
        EXPECT_GE(form.field(i)->height(), form.field(i)->sizeHint().height()) << "squeezed";
        EXPECT_GE(form.field(i)->width(), before[i].width());
        if (form.warning(i)->isVisible()) {
            EXPECT_FALSE(form.warning(i)->geometry().intersects(form.field(i)->geometry()));
            // A visible warning sits clear of its field and gets at least the height its wrapped
            // text needs at its width.
            EXPECT_GE(form.warning(i)->height(), form.warning(i)->heightForWidth(form.warning(i)->width()));
        }
    }
    EXPECT_LE(form.width(), 1024);
    EXPECT_TRUE(form.rect().contains(form.childrenRect())) << "nothing outside the window";
}

// A PIN change the server takes its time with: the form's Change button says it is under way and takes no
// press, a second submit sends nothing, and the answer gives the button back. No answer in time is told as
// such, not as a refusal.
// The room's forms block no window, so the user can go to another room while one is open: the PIN and invite
// forms of the room left stay open with what was typed, come forward when asked for again, and still act on
// their own room; the room's screen goes once they are closed.
TEST_F(MeetMeTabTest, TheFormsOfARoomLeftStayOpenWithTheirTextAndActOnTheirRoom)
{
    signIn(room800());
    QVKConferenceRootViewController tab;
    SessionServices services;
    services.conferenceManager = manager.get();
    tab.receiveServices(services);
    tab.resize(900, 600);
    tab.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab, tarnel::test::kStateWaitMs));
    tab.openRoom(2);
    // QPointer lets the test see when the room's screen and forms are deleted.
    QPointer<QVKConferenceControlViewController> room800Screen = tab.controlScreen();
    ASSERT_TRUE(room800Screen);
    room800Screen->pinButton()->click();
    QPointer<QVKConferenceChangePasswordViewController> pin = room800Screen->pinForm();
    ASSERT_TRUE(pin);
    pin->field(0)->setText("1234");
    room800Screen->inviteButton()->click();
    QPointer<QVKInviteParticipantViewController> invite = room800Screen->inviteForm();
    ASSERT_TRUE(invite);
    invite->numberField()->setText("0303");
    // Asked for again, each form comes forward as it is: no second one.
    room800Screen->pinButton()->click();
    room800Screen->inviteButton()->click();
    EXPECT_EQ(room800Screen->pinForm(), pin.data());
    EXPECT_EQ(room800Screen->inviteForm(), invite.data());
    EXPECT_EQ(room800Screen->findChildren<QVKInviteParticipantViewController *>().size(), 1);

    // Row 1 is another room, so the screen for 800 is let go.
    tab.openRoom(1);
    // What the tab let go is deleted now, as the program's event loop would once back in it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    drainEvents();
    ASSERT_TRUE(tab.controlScreen());
    EXPECT_NE(tab.controlScreen(), room800Screen.data());
    ASSERT_TRUE(pin && invite) << "the forms went with the room left";
    EXPECT_TRUE(pin->isVisible());
    EXPECT_TRUE(invite->isVisible());
    EXPECT_EQ(pin->field(0)->text(), "1234");
    EXPECT_EQ(invite->numberField()->text(), "0303");

    // The PIN still goes to room 800.
    const QString route = FakePlatformServer::restPath("put/conference/conference/room/800/password");
    server.rest("POST", "put/conference/conference/room/800/password", FakeResponse::json(successReply(true)));
    server.clearRequests();
    const char *pins[4] = {"1234", "1234", "5678", "5678"};
    for (int i = 0; i < 4; ++i)
        pin->field(i)->setText(pins[i]);
    pin->submitButton()->click();
    EXPECT_EVENTUALLY(server.requests(route).size(), 1, kMeetMeWait);
    // Its answer is told all the same.
    ASSERT_EVENTUALLY(room800Screen && room800Screen->alertBox() != nullptr, true, kMeetMeWait);
    EXPECT_EQ(room800Screen->alertBox()->text(), "Successfully changed password");
    // A second room's form, kept open as well, names its room and does not open over the first.
    QPointer<QVKConferenceControlViewController> otherScreen = tab.controlScreen();
    ASSERT_TRUE(otherScreen);
    otherScreen->pinButton()->click();
    QPointer<QVKConferenceChangePasswordViewController> otherPin = otherScreen->pinForm();
    ASSERT_TRUE(otherPin);
    EXPECT_EQ(pin->windowTitle(), "Change Room PIN: Room 800");
    EXPECT_NE(otherPin->windowTitle(), pin->windowTitle());
    EXPECT_TRUE(otherPin->windowTitle().startsWith("Change Room PIN: Room "));
    // The second PIN form opens at a position of its own rather than on top of the first.
    EXPECT_NE(otherPin->pos(), pin->pos());
    otherPin->close();
    pin->close();
    room800Screen->alertBox()->close();
    drainEvents();
    // Even with its PIN form and alert closed, the screen of the room left remains while its
    // invite form is open. Once that form closes, the screen is deleted.
    EXPECT_TRUE(room800Screen) << "the room left went while its invite form was open";
    invite->close();
    EXPECT_EVENTUALLY(room800Screen.isNull(), true, kMeetMeWait) << "the room left stayed after its forms closed";
}

// The first case answers after 800 ms and gets the success alert. The second sets a 300 ms timeout
// against a 3000 ms delay and gets the timeout alert. The changed agent config stays in place
// until TearDown resets the shared agent.
TEST_F(MeetMeTabTest, APinChangeUnderWayTakesOnePressAndATimeOutSaysSo)
{
    signIn(room800());
    QVKConferenceControlViewController screen(manager.get(), "800");
    screen.show();
    const QString route = FakePlatformServer::restPath("put/conference/conference/room/800/password");
    const struct {
        const char *name;
        bool timesOut;
        const char *alert;
    } cases[] = {
        {"answered", false, "Successfully changed password"},
        {"no answer in time", true, "The server did not answer in time. The PINs may not have changed: try again."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.timesOut) {
            // The config is built on the fake server's base URL, so only the timeout changes.
            QVXNetworkConfig config(server.restBaseUrl());
            config.setTimeoutIntervalMs(300);
            QVXNetworkAgent::sharedInstance()->configure(config);
        }
        server.rest("POST", "put/conference/conference/room/800/password",
                    FakeResponse::json(successReply(true)).withDelay(c.timesOut ? 3000 : 800));
        server.clearRequests();
        screen.pinButton()->click();
        QVKConferenceChangePasswordViewController *form = screen.pinForm();
        ASSERT_TRUE(form);
        const char *pins[4] = {"1234", "1234", "5678", "5678"};
        for (int i = 0; i < 4; ++i)
            form->field(i)->setText(pins[i]);
        QPushButton *change = form->submitButton();
        // The ampersand marks the mnemonic. While the request runs, the text and the accessible
        // name both read "Changing…", so a screen reader says it too.
        EXPECT_EQ(change->text(), "&Change");
        change->click();
        EXPECT_TRUE(screen.control().isChangingPin());
        EXPECT_FALSE(change->isEnabled());
        EXPECT_EQ(change->text(), "Changing…");
        EXPECT_EQ(change->accessibleName(), "Changing…");
        // Pressed again (Enter, another click, another submit): nothing more goes out.
        change->click();
        form->submit();
        EXPECT_FALSE(screen.control().changePin("1234", "1234", "5678", "5678"));

        ASSERT_EVENTUALLY(screen.alertBox() != nullptr, true, kMeetMeWait);
        EXPECT_EQ(screen.alertBox()->text(), c.alert);
        EXPECT_EQ(server.requests(route).size(), 1);
        EXPECT_FALSE(screen.control().isChangingPin());
        EXPECT_TRUE(change->isEnabled());
        EXPECT_EQ(change->text(), "&Change");
        screen.alertBox()->close();
        ASSERT_EVENTUALLY(screen.alertBox(), nullptr, kMeetMeWait);
        form->close();
        // The next case's press must make a new form, so the test waits for this one to go.
        ASSERT_EVENTUALLY(screen.pinForm() == nullptr, true, kMeetMeWait);
    }
}
