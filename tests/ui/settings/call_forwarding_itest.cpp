// The call-forwarding sheet against the fake platform site's numbering plan: loading, turning forwarding on
// and off, saving a number or an empty field, and failed changes, which put the sheet back to what the plan
// holds and say so.
#include "account/QVXUserProfile.h"
#include "foundation/NotificationCenter.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/QVXNetworkConfig.h"
#include "pbx/QVNumberingPlanDataManager.h"
#include "support/FakeNumberingPlan.h"
#include "support/FakePlatformServer.h"
#include "support/LogCapture.h"
#include "support/TestKit.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/settings/CallForwardingSheet.h"
#include "ui/settings/SettingsLogic.h"
#include "ui/settings/SettingsWidgets.h"

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

using namespace tarnel;
using namespace tarnel::test;

namespace {

constexpr int kForwardWait = tarnel::test::kStateWaitMs;
const QString kCreatePath = QStringLiteral("/RESTful/index.php/post/numberingplan/numbercallforward");

class CallForwardingSheetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        site->setUserNumber("12", "201");
        installNumberingPlanSite(server, site);
        profile->setServer("pbx.example.com");
        profile->setExtension("201");
        profile->setNetworkToken("tok-fw");
        profile->setServerGmtOffset("+01:00");
        plan = QVNumberingPlanDataManager::create(profile);
        NotificationCenter::defaultCenter().addObserver(QVTodaysScheduleDidUpdateNotification, &context,
                                                        [this](const Notification &) { ++schedules; });
    }
    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(&context);
        plan.reset();
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }

    // Opens the sheet and waits for today's schedule.
    void open(CallForwardingSheet &sheet)
    {
        const int before = schedules;
        const QString known = plan->forwardToNumber();
        sheet.load();
        EXPECT_TRUE(sheet.isLoading());
        // While it loads, the forward the plan told before (the side menu shows it), or neither On nor Off:
        // never Off over a forward that is on.
        if (known.isEmpty()) {
            EXPECT_FALSE(sheet.segmentShown());
        } else {
            EXPECT_TRUE(sheet.segmentShown());
            EXPECT_EQ(sheet.segment(), CallForwardingSheet::On);
            EXPECT_EQ(sheet.number(), known);
        }
        ASSERT_EVENTUALLY(schedules > before, true, kForwardWait);
        EXPECT_FALSE(sheet.isLoading());
    }
    // Waits until a change has its answer and, after a success, the schedule that follows it.
    void settle(CallForwardingSheet &sheet, int schedulesBefore, bool succeeds)
    {
        ASSERT_EVENTUALLY(sheet.isRequestRunning(), false, kForwardWait);
        if (succeeds) {
            ASSERT_EVENTUALLY(schedules > schedulesBefore, true, kForwardWait);
        }
    }
    QList<RecordedRequest> changes() const
    {
        QList<RecordedRequest> found;
        for (const RecordedRequest &r : server.requests())
            if (r.method == "POST")
                found << r;
        return found;
    }

    FakePlatformServer server;
    std::shared_ptr<FakeNumberingPlan> site = std::make_shared<FakeNumberingPlan>();
    std::shared_ptr<QVXUserProfile> profile = std::make_shared<QVXUserProfile>();
    std::unique_ptr<QVNumberingPlanDataManager> plan;
    QObject context;
    int schedules = 0;
};

} // namespace

TEST_F(CallForwardingSheetTest, OpensOnTheForwardThePbxHasOrOff)
{
    struct Case {
        const char *name;
        QString number; // empty: no forward
        int segment;
        bool numberBox;
    };
    const Case cases[] = {{"forward to 2001", "2001", CallForwardingSheet::On, true},
                          {"no forward", "", CallForwardingSheet::Off, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.number.isEmpty())
            site->clearForward();
        else
            site->setForward(c.number, "345");
        CallForwardingSheet sheet(plan.get(), profile->serverGmtOffset());
        open(sheet);
        EXPECT_EQ(plan->serverGmtOffset(), "+01:00");
        EXPECT_EQ(sheet.segment(), c.segment);
        EXPECT_EQ(sheet.numberBoxVisible(), c.numberBox);
        EXPECT_EQ(sheet.number(), c.number);
        EXPECT_FALSE(sheet.saveVisible());
        EXPECT_TRUE(sheet.failureText().isEmpty());
    }
    EXPECT_TRUE(changes().isEmpty());
}

TEST_F(CallForwardingSheetTest, TypingANumberAndSavingForwardsAllCalls)
{
    LogCapture log;
    CallForwardingSheet sheet(plan.get());
    open(sheet);
    sheet.selectSegment(CallForwardingSheet::On);
    EXPECT_TRUE(sheet.numberBoxVisible());
    EXPECT_TRUE(changes().isEmpty()) << "choosing On sends nothing";
    sheet.editNumber("0301 555");
    EXPECT_TRUE(sheet.saveVisible());
    const int before = schedules;
    sheet.save();
    EXPECT_TRUE(sheet.isRequestRunning());
    settle(sheet, before, true);

    ASSERT_EQ(changes().size(), 1);
    EXPECT_EQ(changes()[0].path, kCreatePath);
    EXPECT_EQ(changes()[0].parameters(),
              (QVariantMap{{"number_id", "12"}, {"call_forward", "0301 555"}, {"overwrite", "1"}}));
    EXPECT_TRUE(site->isForwarding());
    EXPECT_EQ(site->forwardNumber(), "0301 555");
    EXPECT_FALSE(sheet.saveVisible());
    EXPECT_EQ(sheet.segment(), CallForwardingSheet::On);
    EXPECT_EQ(sheet.number(), "0301 555");
    EXPECT_EQ(plan->forwardToNumber(), "0301 555") << "the schedule was loaded again";
    EXPECT_FALSE(log.contains("0301 555")) << "the destination never reaches the log";
}

TEST_F(CallForwardingSheetTest, OffOrAnEmptyNumberClearsTheForwardAndOffWithoutOneSendsNothing)
{
    struct Case {
        const char *name;
        bool viaEmptySave;
    };
    for (const Case &c : {Case{"choosing Off", false}, Case{"saving an empty field", true}}) {
        SCOPED_TRACE(c.name);
        site->setForward("2001", "345");
        CallForwardingSheet sheet(plan.get());
        open(sheet);
        server.clearRequests();
        const int before = schedules;
        if (c.viaEmptySave) {
            sheet.editNumber("");
            sheet.save();
        } else {
            sheet.selectSegment(CallForwardingSheet::Off);
            EXPECT_TRUE(sheet.number().isEmpty());
            EXPECT_FALSE(sheet.numberBoxVisible());
        }
        settle(sheet, before, true);
        ASSERT_EQ(changes().size(), 1);
        EXPECT_EQ(changes()[0].path, "/RESTful/index.php/delete/numberingplan/numbercallforward/345");
        EXPECT_FALSE(site->isForwarding());
        EXPECT_EQ(sheet.segment(), CallForwardingSheet::Off);
        EXPECT_FALSE(sheet.saveVisible());
    }

    // Now nothing is forwarded: Off has nothing to clear.
    CallForwardingSheet sheet(plan.get());
    open(sheet);
    server.clearRequests();
    sheet.selectSegment(CallForwardingSheet::On);
    sheet.selectSegment(CallForwardingSheet::Off);
    drainEvents();
    EXPECT_TRUE(changes().isEmpty());
    EXPECT_FALSE(sheet.isRequestRunning());
}

TEST_F(CallForwardingSheetTest, AFailedChangeStopsTheIndicatorRestoresThePlansStateAndSaysSo)
{
    struct Case {
        const char *name;
        QString forward; // the forward in place before
        std::function<void(CallForwardingSheet &)> act;
        int segment;
        QString number;
    };
    const Case cases[] = {
        {"create refused", "",
         [](CallForwardingSheet &s) {
             s.selectSegment(CallForwardingSheet::On);
             s.editNumber("777");
             s.save();
         },
         CallForwardingSheet::Off, ""},
        {"delete refused", "2001", [](CallForwardingSheet &s) { s.selectSegment(CallForwardingSheet::Off); },
         CallForwardingSheet::On, "2001"},
        {"replacing refused", "2001",
         [](CallForwardingSheet &s) {
             s.editNumber("999");
             s.save();
         },
         CallForwardingSheet::On, "2001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        if (c.forward.isEmpty())
            site->clearForward();
        else
            site->setForward(c.forward, "345");
        installNumberingPlanSite(server, site);
        CallForwardingSheet sheet(plan.get());
        open(sheet);
        server.rest("POST", "post/numberingplan/numbercallforward", FakeResponse::json(successReply(false)));
        server.rest("POST", "delete/numberingplan/numbercallforward/*", FakeResponse::status(500));
        c.act(sheet);
        settle(sheet, schedules, false);
        EXPECT_FALSE(sheet.isRequestRunning());
        EXPECT_EQ(sheet.segment(), c.segment);
        EXPECT_EQ(sheet.numberBoxVisible(), c.segment == CallForwardingSheet::On);
        EXPECT_EQ(sheet.number(), c.number);
        EXPECT_FALSE(sheet.saveVisible());
        EXPECT_EQ(sheet.failureText(), "Call forwarding could not be changed. The setting shown is the one in force.");
        EXPECT_TRUE(log.contains("QVXCreateForwardingRequest fails"));
    }
}

TEST_F(CallForwardingSheetTest, TheSheetScreenShowsTheStateAndIsRegisteredForTheSettingsList)
{
    site->setForward("2001", "345");
    ScreenRegistry registry;
    registerSettingsScreens(registry);
    registerCallForwardingScreens(registry);
    std::unique_ptr<QWidget> opened(SettingsList::open(registry, int(SettingsEntry::callForward)));
    auto *screen = qobject_cast<QVKCallForwardingSettingsViewController *>(opened.get());
    ASSERT_TRUE(screen);
    SessionServices services;
    services.userProfile = profile;
    services.numberingPlan = plan.get();
    screen->receiveServices(services);
    screen->show();
    ASSERT_EVENTUALLY(schedules > 0, true, kForwardWait);
    EXPECT_TRUE(screen->onButton()->isChecked());
    EXPECT_EQ(screen->numberField()->text(), "2001");
    EXPECT_TRUE(screen->numberField()->isVisible());
    EXPECT_FALSE(screen->saveButton()->isVisible());
    screen->numberField()->setFocus();
    screen->numberField()->clear();
    QTest::keyClicks(screen->numberField(), "3003");
    EXPECT_TRUE(screen->saveButton()->isVisible());
    const int before = schedules;
    screen->saveButton()->click();
    settle(*screen->sheet(), before, true);
    EXPECT_EQ(site->forwardNumber(), "3003");
    EXPECT_FALSE(screen->saveButton()->isVisible());
    EXPECT_FALSE(screen->failureLabel()->isVisible());
}

// On, clicked or chosen by its mnemonic, opens the number's field with the keyboard in it: digits typed next are
// the number, not lost on the radio button.
TEST_F(CallForwardingSheetTest, OnTakesTheKeyboardToTheNumbersField)
{
    QVKCallForwardingSettingsViewController screen;
    SessionServices services;
    services.userProfile = profile;
    services.numberingPlan = plan.get();
    screen.receiveServices(services);
    screen.show();
    screen.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&screen, tarnel::test::kStateWaitMs));
    ASSERT_EVENTUALLY(schedules > 0 && !screen.sheet()->isLoading(), true, kForwardWait);
    ASSERT_FALSE(screen.onButton()->isChecked());
    screen.onButton()->setFocus();
    QTest::mouseClick(screen.onButton(), Qt::LeftButton);
    ASSERT_TRUE(screen.numberField()->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), screen.numberField());
    QTest::keyClicks(QApplication::focusWidget(), "9753");
    EXPECT_EQ(screen.numberField()->text(), "9753");
    EXPECT_EQ(screen.sheet()->number(), "9753");
}

// Done with a typed number that is not saved asks first: Save forwards and then closes, Discard closes
// without a change, Cancel stays. Without anything typed, Done closes at once.
TEST_F(CallForwardingSheetTest, DoneWithATypedUnsavedNumberAsksToSaveIt)
{
    site->setForward("2001", "345");
    QVKCallForwardingSettingsViewController screen;
    SessionServices services;
    services.userProfile = profile;
    services.numberingPlan = plan.get();
    screen.receiveServices(services);
    screen.show();
    ASSERT_EVENTUALLY(schedules > 0 && !screen.sheet()->isLoading(), true, kForwardWait);
    QSignalSpy dismissed(&screen, &QVKCallForwardingSettingsViewController::dismissRequested);

    screen.dismissButton()->click();
    EXPECT_EQ(dismissed.size(), 1) << "nothing typed: closes at once";
    EXPECT_FALSE(screen.unsavedQuestion());

    struct Case {
        const char *choice; // the button's role
        QMessageBox::ButtonRole role;
        int dismissals;
        QString forward; // the PBX's forward afterwards
    };
    const Case cases[] = {
        {"cancel", QMessageBox::RejectRole, 0, "2001"},
        {"discard", QMessageBox::DestructiveRole, 1, "2001"},
        {"save", QMessageBox::AcceptRole, 1, "3003"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.choice);
        dismissed.clear();
        screen.numberField()->setFocus();
        screen.numberField()->clear();
        QTest::keyClicks(screen.numberField(), "3003");
        ASSERT_TRUE(screen.sheet()->hasUnsavedNumber());
        const int changesBefore = int(changes().size());
        screen.dismissButton()->click();
        QMessageBox *question = screen.unsavedQuestion();
        ASSERT_TRUE(question);
        EXPECT_EQ(question->text(), "The forwarding number you typed is not saved. Save it before closing?");
        EXPECT_EQ(dismissed.size(), 0) << "not closed before the answer";
        QAbstractButton *choice = nullptr;
        for (QAbstractButton *b : question->buttons())
            if (question->buttonRole(b) == c.role)
                choice = b;
        ASSERT_TRUE(choice);
        const int before = schedules;
        choice->click();
        if (c.role == QMessageBox::AcceptRole)
            settle(*screen.sheet(), before, true);
        ASSERT_EVENTUALLY(dismissed.size(), c.dismissals, kForwardWait);
        drainEvents();
        EXPECT_EQ(dismissed.size(), c.dismissals);
        EXPECT_EQ(site->forwardNumber(), c.forward);
        EXPECT_EQ(int(changes().size()), changesBefore + (c.role == QMessageBox::AcceptRole ? 1 : 0));
        if (c.role == QMessageBox::DestructiveRole) {
            ASSERT_EVENTUALLY(screen.sheet()->isLoading(), false, kForwardWait);
        }
    }
}

// Every way out of the preferences window over the forwarding page asks about a typed number first: Escape,
// the close keys (Ctrl+W), the Close button's path and the window's own close. Cancel keeps the page and the
// window with the number; Discard takes the way out asked for.
TEST_F(CallForwardingSheetTest, EveryWayOutOfTheWindowAsksAboutATypedNumber)
{
    site->setForward("2001", "345");
    registerCallForwardingScreens(ScreenRegistry::shared());
    SessionServices services;
    services.userProfile = profile;
    services.numberingPlan = plan.get();

    struct Way {
        const char *name;
        std::function<void(QVKSettingsWindow &, QWidget *typedIn)> leave;
        bool closesWindow; // after Discard: the window goes, or only the page (back to the list)
    };
    const Way ways[] = {
        {"Escape", [](QVKSettingsWindow &, QWidget *field) { QTest::keyClick(field, Qt::Key_Escape); }, false},
        {"Ctrl+W", [](QVKSettingsWindow &, QWidget *field) { QTest::keyClick(field, Qt::Key_W, Qt::ControlModifier); },
         true},
        {"window close", [](QVKSettingsWindow &w, QWidget *) { w.close(); }, true},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        QVKSettingsWindow window(new QVKSettingsViewController);
        QVKSettingsViewController *list = window.settingsList();
        list->receiveServices(services);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, tarnel::test::kStateWaitMs));
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window, tarnel::test::kStateWaitMs));
        const int before = schedules;
        list->openRow(int(SettingsEntry::callForward));
        auto *page = qobject_cast<QVKCallForwardingSettingsViewController *>(list->presentedScreen());
        ASSERT_TRUE(page);
        ASSERT_EVENTUALLY(schedules > before && !page->sheet()->isLoading(), true, kForwardWait);
        // The schedule loads the earlier rounds asked for have landed.
        ASSERT_EVENTUALLY(QVXNetworkAgent::sharedInstance()->runningRequestCount(), 0, kForwardWait);
        drainEvents();
        page->numberField()->setFocus();
        page->numberField()->clear();
        QTest::keyClicks(page->numberField(), "3003");
        ASSERT_TRUE(page->sheet()->hasUnsavedNumber());

        way.leave(window, page->numberField());
        QMessageBox *question = page->unsavedQuestion();
        ASSERT_TRUE(question) << "left without asking";
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(list->presentedScreen(), page);
        for (QAbstractButton *b : question->buttons())
            if (question->buttonRole(b) == QMessageBox::RejectRole)
                b->click();
        drainEvents();
        EXPECT_TRUE(window.isVisible()) << "Cancel stays";
        EXPECT_EQ(list->presentedScreen(), page);
        EXPECT_EQ(page->numberField()->text(), "3003");

        // The window is the active one again once the question has gone, as on a desktop.
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window, tarnel::test::kStateWaitMs));
        page->numberField()->setFocus();
        way.leave(window, page->numberField());
        question = page->unsavedQuestion();
        ASSERT_TRUE(question);
        for (QAbstractButton *b : question->buttons())
            if (question->buttonRole(b) == QMessageBox::DestructiveRole)
                b->click();
        if (way.closesWindow) {
            EXPECT_EVENTUALLY(window.isVisible(), false);
        } else {
            EXPECT_EVENTUALLY(list->presentedScreen() == nullptr, true);
            EXPECT_TRUE(window.isVisible());
        }
        drainEvents();
        EXPECT_EQ(site->forwardNumber(), "2001") << "nothing was sent";
    }
}

// An account without "NumberCallForward" "add" sets no forward (On, the number field and Save change nothing
// and send nothing); without "delete" it clears none.
TEST_F(CallForwardingSheetTest, TheForwardRightsDecideWhatTheSheetSends)
{
    profile->setAclPermission(
        QVariantMap{{"NumberCallForward", QVariantMap{{"view", "1"}, {"add", "0"}, {"delete", "0"}}}});
    QVKCallForwardingSettingsViewController screen;
    SessionServices services;
    services.userProfile = profile;
    services.numberingPlan = plan.get();
    screen.receiveServices(services);
    screen.show();
    ASSERT_EVENTUALLY(schedules > 0 && !screen.sheet()->isLoading(), true, kForwardWait);
    EXPECT_FALSE(screen.sheet()->mayAdd());
    EXPECT_FALSE(screen.onButton()->isEnabled());

    CallForwardingSheet &sheet = *screen.sheet();
    sheet.selectSegment(CallForwardingSheet::On);
    EXPECT_EQ(sheet.segment(), CallForwardingSheet::Off);
    sheet.editNumber("3003");
    sheet.save();
    EXPECT_FALSE(sheet.hasUnsavedNumber());
    tarnel::test::nothingHappensFor(200, "Nothing is sent for a number saved while off",
                                    [&] { return changes().isEmpty() && site->forwardNumber() == ""; });
    EXPECT_TRUE(changes().isEmpty());
    EXPECT_EQ(site->forwardNumber(), "");

    // A forward the PBX has stays: Off clears nothing.
    site->setForward("2001", "345");
    CallForwardingSheet other(plan.get(), "+01:00");
    other.setRights(false, false);
    open(other);
    ASSERT_EQ(other.segment(), CallForwardingSheet::On);
    other.selectSegment(CallForwardingSheet::Off);
    EXPECT_EQ(other.segment(), CallForwardingSheet::On);
    tarnel::test::nothingHappensFor(200, "Nothing is sent for Off over a forward the PBX has",
                                    [&] { return changes().isEmpty() && site->forwardNumber() == "2001"; });
    EXPECT_TRUE(changes().isEmpty());
    EXPECT_EQ(site->forwardNumber(), "2001");
}

// A schedule refreshed while the user types (another screen asked for it) leaves the typed number alone.
TEST_F(CallForwardingSheetTest, ARefreshedScheduleKeepsTheTypedNumber)
{
    site->setForward("2001", "345");
    CallForwardingSheet sheet(plan.get(), "+01:00");
    open(sheet);
    ASSERT_EQ(sheet.number(), "2001");
    sheet.editNumber("3003");
    ASSERT_TRUE(sheet.hasUnsavedNumber());
    const int before = schedules;
    plan->refreshTimeSlotsAndStatuses();
    ASSERT_EVENTUALLY(schedules > before, true, kForwardWait);
    drainEvents();
    EXPECT_EQ(sheet.number(), "3003");
    EXPECT_TRUE(sheet.hasUnsavedNumber());
}

namespace {

// The button of a question with this role.
QAbstractButton *buttonWithRole(QMessageBox *question, QMessageBox::ButtonRole role)
{
    for (QAbstractButton *b : question->buttons())
        if (question->buttonRole(b) == role)
            return b;
    return nullptr;
}

// The create route of the plan's site, answered only after `delayMs` (the PBX takes the forward at once).
void answerCreatesLate(FakePlatformServer &server, const std::shared_ptr<FakeNumberingPlan> &site, int delayMs)
{
    server.rest("POST", "post/numberingplan/numbercallforward", [site, delayMs](const RecordedRequest &r) {
        FakeResponse response = FakeResponse::json(
            site->createForward(r.parameter("number_id"), r.parameter("call_forward"), r.parameter("overwrite")));
        response.withDelay(delayMs);
        return response;
    });
}

// The create route of the plan's site, answered once `gate` is released (the PBX takes the forward at once).
void answerCreatesWhenReleased(FakePlatformServer &server, const std::shared_ptr<FakeNumberingPlan> &site,
                               const std::shared_ptr<const ReplyGate> &gate)
{
    server.rest("POST", "post/numberingplan/numbercallforward", [site, gate](const RecordedRequest &r) {
        return FakeResponse::json(
                   site->createForward(r.parameter("number_id"), r.parameter("call_forward"), r.parameter("overwrite")))
            .heldBy(gate);
    });
}

} // namespace

// Done (and every other way out of the page) while a save runs waits for its answer: the page goes after a
// success, and stays after a timeout, saying that the PBX did not answer in time; the plan is asked again, so
// the sheet and the side menu show what the PBX has.
TEST_F(CallForwardingSheetTest, DoneWhileASaveRunsWaitsForItsAnswerAndATimeoutIsSaid)
{
    struct Case {
        const char *name;
        bool timesOut; // else answered once Done was pressed
        int dismissals;
        QString failure;
    };
    const Case cases[] = {
        {"answered", false, 1, ""},
        {"timed out", true, 0,
         "The PBX did not answer in time, so call forwarding may not have changed. The setting shown is the one it "
         "last reported."},
    };
    const QVXNetworkConfig ordinary = QVXNetworkAgent::sharedInstance()->currentConfig();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        site->setForward("2001", "345");
        // The save is answered when the test says, never by how fast the machine runs: after Done, or (timed
        // out) not before the save gave up.
        auto gate = std::make_shared<ReplyGate>();
        auto releaseGate = qScopeGuard([&] { gate->release(); });
        answerCreatesWhenReleased(server, site, gate);
        QVXNetworkAgent::sharedInstance()->configure(ordinary);
        QVKCallForwardingSettingsViewController screen;
        SessionServices services;
        services.userProfile = profile;
        services.numberingPlan = plan.get();
        screen.receiveServices(services);
        screen.show();
        ASSERT_EVENTUALLY(!screen.sheet()->isLoading(), true, kForwardWait);
        ASSERT_EVENTUALLY(QVXNetworkAgent::sharedInstance()->runningRequestCount() == 0, true, kForwardWait);
        QSignalSpy dismissed(&screen, &QVKCallForwardingSettingsViewController::dismissRequested);
        screen.numberField()->setFocus();
        screen.numberField()->clear();
        QTest::keyClicks(screen.numberField(), "3003");
        server.clearRequests();
        if (c.timesOut) {
            // Held by the gate, the save's answer never comes first whatever this time is; it is only long
            // enough for the request to reach the site on a busy machine (the TLS handshake counts in it).
            QVXNetworkConfig config = ordinary;
            config.setTimeoutIntervalMs(2000);
            QVXNetworkAgent::sharedInstance()->configure(config);
        }
        screen.saveButton()->click();
        ASSERT_TRUE(screen.sheet()->isRequestRunning());
        screen.dismissButton()->click();
        EXPECT_EQ(dismissed.size(), 0) << "left while the save ran";
        EXPECT_FALSE(screen.unsavedQuestion()) << "nothing to ask: the number is being saved";
        ASSERT_EVENTUALLY(changes().size(), 1, kForwardWait);
        // Only the save has the short time; the plan's asking after it (made when the save gave up) has the
        // ordinary time, so it reaches the site however busy the machine is.
        QVXNetworkAgent::sharedInstance()->configure(ordinary);
        if (!c.timesOut)
            gate->release();
        ASSERT_EVENTUALLY(screen.sheet()->isRequestRunning(), false, kForwardWait);
        drainEvents();
        EXPECT_EQ(dismissed.size(), c.dismissals);
        EXPECT_EQ(screen.failureLabel()->text(), c.failure);
        EXPECT_EQ(screen.failureLabel()->isVisible(), !c.failure.isEmpty());
        EXPECT_EQ(screen.sheet()->lastChangeTimedOut(), c.timesOut);
        // Either way the plan is asked again (after the success, and after the timeout, since the PBX may have
        // taken the number).
        const auto scheduleAsked = [&] {
            const QList<RecordedRequest> requests = server.requests();
            return std::any_of(requests.begin(), requests.end(),
                               [](const RecordedRequest &r) { return r.path.contains("schedule"); });
        };
        EXPECT_EVENTUALLY(scheduleAsked(), true, kForwardWait);
        EXPECT_EQ(site->forwardNumber(), "3003") << "the PBX took it, answered or not";
        ASSERT_EVENTUALLY(QVXNetworkAgent::sharedInstance()->runningRequestCount() == 0, true, kForwardWait);
    }
}

// A save on its way takes no second press: Save is greyed until the PBX answers, and Return in the field or a
// second save in the meantime sends nothing more. Once answered, a new number can be saved again.
TEST_F(CallForwardingSheetTest, ASaveOnItsWayTakesNoSecondPress)
{
    site->setForward("2001", "345");
    answerCreatesLate(server, site, 1500);
    QVKCallForwardingSettingsViewController screen;
    SessionServices services;
    services.userProfile = profile;
    services.numberingPlan = plan.get();
    screen.receiveServices(services);
    screen.show();
    ASSERT_EVENTUALLY(!screen.sheet()->isLoading(), true, kForwardWait);
    ASSERT_EVENTUALLY(QVXNetworkAgent::sharedInstance()->runningRequestCount() == 0, true, kForwardWait);
    screen.numberField()->setFocus();
    screen.numberField()->clear();
    QTest::keyClicks(screen.numberField(), "3003");
    server.clearRequests();
    screen.saveButton()->click();
    ASSERT_TRUE(screen.sheet()->isRequestRunning());
    EXPECT_TRUE(screen.saveButton()->isVisible());
    EXPECT_FALSE(screen.saveButton()->isEnabled());
    screen.saveButton()->click();
    QTest::keyClick(screen.numberField(), Qt::Key_Return);
    screen.sheet()->save();
    // The field takes no typing meanwhile: what it showed is what went, and nothing typed is dropped later.
    EXPECT_TRUE(screen.numberField()->isReadOnly());
    QTest::keyClicks(screen.numberField(), "9");
    screen.sheet()->editNumber("30039");
    EXPECT_EQ(screen.numberField()->text(), "3003");
    EXPECT_EQ(screen.sheet()->number(), "3003");
    ASSERT_EVENTUALLY(screen.sheet()->isRequestRunning(), false, kForwardWait);
    EXPECT_FALSE(screen.numberField()->isReadOnly());
    ASSERT_EVENTUALLY(QVXNetworkAgent::sharedInstance()->runningRequestCount() == 0, true, kForwardWait);
    EXPECT_EQ(changes().size(), 1) << "one press, one request";
    EXPECT_EQ(site->forwardNumber(), "3003");

    QTest::keyClicks(screen.numberField(), "4");
    EXPECT_TRUE(screen.saveButton()->isVisible());
    EXPECT_TRUE(screen.saveButton()->isEnabled());
}

// On and Off follow a screen reader's toggle (which checks a radio button without clicking it) as they follow a
// click: the sheet shows what the button shows, and Off clears the forward.
TEST_F(CallForwardingSheetTest, OnAndOffFollowAScreenReadersToggle)
{
    struct Case {
        const char *name;
        QString forward; // empty: none
        bool toggleOn;   // else Off
        int segment;
        bool numberBox;
        QStringList sent;
    };
    const Case cases[] = {
        {"On without a forward", "", true, CallForwardingSheet::On, true, {}},
        {"Off with a forward", "2001", false, CallForwardingSheet::Off, false,
         {"/RESTful/index.php/delete/numberingplan/numbercallforward/345"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.forward.isEmpty())
            site->clearForward();
        else
            site->setForward(c.forward, "345");
        QVKCallForwardingSettingsViewController screen;
        SessionServices services;
        services.userProfile = profile;
        services.numberingPlan = plan.get();
        screen.receiveServices(services);
        screen.show();
        ASSERT_EVENTUALLY(!screen.sheet()->isLoading(), true, kForwardWait);
        ASSERT_EVENTUALLY(QVXNetworkAgent::sharedInstance()->runningRequestCount() == 0, true, kForwardWait);
        server.clearRequests();
        QRadioButton *button = c.toggleOn ? screen.onButton() : screen.offButton();
        ASSERT_FALSE(button->isChecked());
        QAccessibleInterface *reader = QAccessible::queryAccessibleInterface(button);
        ASSERT_TRUE(reader && reader->actionInterface());
        ASSERT_TRUE(reader->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        reader->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        EXPECT_TRUE(button->isChecked());
        EXPECT_EQ(screen.sheet()->segment(), c.segment);
        EXPECT_EQ(screen.sheet()->numberBoxVisible(), c.numberBox);
        EXPECT_EQ(screen.numberField()->isVisible(), c.numberBox);
        ASSERT_EVENTUALLY(screen.sheet()->isRequestRunning(), false, kForwardWait);
        ASSERT_EVENTUALLY(QVXNetworkAgent::sharedInstance()->runningRequestCount() == 0, true, kForwardWait);
        QStringList sent;
        for (const RecordedRequest &r : changes())
            sent << r.path;
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(screen.onButton()->isChecked(), c.segment == CallForwardingSheet::On);
        EXPECT_EQ(screen.offButton()->isChecked(), c.segment == CallForwardingSheet::Off);
    }
}

// Without the right to set a forward, a line under On says why it is greyed; with it, no such line.
TEST_F(CallForwardingSheetTest, WithoutTheRightToSetAForwardALineSaysWhyOnIsGreyed)
{
    struct Case {
        const char *add;
        bool onEnabled;
        bool lineShown;
    };
    for (const Case &c : {Case{"0", false, true}, Case{"1", true, false}}) {
        SCOPED_TRACE(c.add);
        profile->setAclPermission(
            QVariantMap{{"NumberCallForward", QVariantMap{{"view", "1"}, {"add", c.add}, {"delete", "1"}}}});
        QVKCallForwardingSettingsViewController screen;
        SessionServices services;
        services.userProfile = profile;
        services.numberingPlan = plan.get();
        screen.receiveServices(services);
        screen.show();
        ASSERT_EVENTUALLY(!screen.sheet()->isLoading(), true, kForwardWait);
        EXPECT_EQ(screen.onButton()->isEnabled(), c.onEnabled);
        EXPECT_EQ(screen.rightsLabel()->isVisible(), c.lineShown);
        EXPECT_EQ(screen.rightsLabel()->text(),
                  "Your account does not allow you to turn call forwarding on. Your administrator can change this.");
        EXPECT_EQ(screen.rightsLabel()->textFormat(), Qt::PlainText);
        if (c.lineShown) {
            // Under On.
            EXPECT_GT(screen.rightsLabel()->y(), screen.onButton()->y());
        }
    }
}

// An app-wide exit (quit, sign-out) over the forwarding page asks once: Save sends the number and goes on once
// the PBX has answered, loading nothing more; Discard goes on at once and sends nothing; Cancel keeps
// everything; a save already under way is waited for. The window stays open in every case: the exit decides.
TEST_F(CallForwardingSheetTest, AnAppWideExitAsksOnceAndGoesOnAfterTheAnswer)
{
    registerCallForwardingScreens(ScreenRegistry::shared());
    SessionServices services;
    services.userProfile = profile;
    services.numberingPlan = plan.get();
    struct Case {
        const char *name;
        std::optional<QMessageBox::ButtonRole> choice; // none: Save pressed on the page before the exit
        std::optional<bool> answer;
        QString forward; // the PBX's forward afterwards
    };
    const Case cases[] = {
        {"cancel", QMessageBox::RejectRole, false, "2001"},
        {"discard", QMessageBox::DestructiveRole, true, "2001"},
        {"save", QMessageBox::AcceptRole, true, "9753"},
        {"save under way", std::nullopt, true, "9753"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        site->setForward("2001", "345");
        answerCreatesLate(server, site, 500);
        QVKSettingsWindow window(new QVKSettingsViewController);
        QVKSettingsViewController *list = window.settingsList();
        list->receiveServices(services);
        window.show();
        list->openRow(int(SettingsEntry::callForward));
        auto *page = qobject_cast<QVKCallForwardingSettingsViewController *>(list->presentedScreen());
        ASSERT_TRUE(page);
        ASSERT_EVENTUALLY(!page->sheet()->isLoading(), true, kForwardWait);
        ASSERT_EVENTUALLY(QVXNetworkAgent::sharedInstance()->runningRequestCount() == 0, true, kForwardWait);
        drainEvents();
        page->numberField()->setFocus();
        page->numberField()->clear();
        QTest::keyClicks(page->numberField(), "9753");
        server.clearRequests();
        if (!c.choice) {
            page->saveButton()->click();
            ASSERT_EVENTUALLY(changes().size(), 1, kForwardWait);
            server.clearRequests();
        }

        std::vector<bool> answers;
        window.askToEnd([&answers](bool proceed) { answers.push_back(proceed); });
        if (c.choice) {
            QMessageBox *question = page->unsavedQuestion();
            ASSERT_TRUE(question);
            EXPECT_TRUE(answers.empty()) << "not before the answer";
            QAbstractButton *button = buttonWithRole(question, *c.choice);
            ASSERT_TRUE(button);
            button->click();
        } else {
            EXPECT_FALSE(page->unsavedQuestion()) << "the number is being saved: nothing to ask";
            EXPECT_TRUE(answers.empty()) << "not before the save's answer";
        }
        if (c.answer) {
            ASSERT_EVENTUALLY(answers.size(), 1u, kForwardWait);
        }
        tarnel::test::nothingHappensFor(300, "No second answer, and none where none is due",
                                        [&] { return answers.size() == (c.answer ? 1u : 0u); });
        ASSERT_EQ(answers.size(), c.answer ? 1u : 0u);
        if (!answers.empty()) {
            EXPECT_EQ(answers.front(), *c.answer);
        }
        EXPECT_EQ(site->forwardNumber(), c.forward);
        // Nothing but the create request itself leaves: no schedule load after an exit's save.
        ASSERT_EVENTUALLY(QVXNetworkAgent::sharedInstance()->runningRequestCount() == 0, true, kForwardWait);
        QStringList sent;
        for (const RecordedRequest &r : server.requests())
            sent << r.method + " " + r.path;
        const bool saved = c.forward == "9753";
        EXPECT_EQ(sent, saved && c.choice ? QStringList{"POST " + kCreatePath} : QStringList{});
        EXPECT_TRUE(window.isVisible());
        if (c.choice == QMessageBox::RejectRole) {
            EXPECT_EQ(page->numberField()->text(), "9753") << "Cancel keeps what was typed";
            EXPECT_TRUE(page->sheet()->hasUnsavedNumber());
        } else if (c.choice == QMessageBox::DestructiveRole) {
            EXPECT_FALSE(page->sheet()->hasUnsavedNumber()) << "Discard drops the number";
            EXPECT_EQ(page->numberField()->text(), "2001");
        }
    }
}

// The session ended (a sign-out, the remote wipe, a refused token) with the question open or a save under way:
// the question closes without sending, the save's answer is dropped and nothing more is sent, and the window
// goes.
TEST_F(CallForwardingSheetTest, TheSessionsEndDropsTheQuestionAndTheSaveUnsent)
{
    registerCallForwardingScreens(ScreenRegistry::shared());
    SessionServices services;
    services.userProfile = profile;
    services.numberingPlan = plan.get();
    for (const bool saving : {false, true}) {
        SCOPED_TRACE(saving ? "save under way" : "question open");
        site->setForward("2001", "345");
        answerCreatesLate(server, site, 500);
        QPointer<QVKSettingsWindow> window = new QVKSettingsWindow(new QVKSettingsViewController);
        window->setAttribute(Qt::WA_DeleteOnClose);
        QVKSettingsViewController *list = window->settingsList();
        list->receiveServices(services);
        window->show();
        list->openRow(int(SettingsEntry::callForward));
        QPointer<QVKCallForwardingSettingsViewController> page =
            qobject_cast<QVKCallForwardingSettingsViewController *>(list->presentedScreen());
        ASSERT_TRUE(page);
        ASSERT_EVENTUALLY(!page->sheet()->isLoading(), true, kForwardWait);
        ASSERT_EVENTUALLY(QVXNetworkAgent::sharedInstance()->runningRequestCount() == 0, true, kForwardWait);
        drainEvents();
        page->numberField()->setFocus();
        page->numberField()->clear();
        QTest::keyClicks(page->numberField(), "9753");
        server.clearRequests();
        if (saving) {
            page->saveButton()->click();
            ASSERT_EVENTUALLY(changes().size(), 1, kForwardWait);
        } else {
            page->dismissButton()->click();
            ASSERT_TRUE(page->unsavedQuestion());
        }
        QPointer<QMessageBox> question = page->unsavedQuestion();
        server.clearRequests();

        window->endSession();
        drainEvents();
        EXPECT_FALSE(question) << "the question went";
        EXPECT_FALSE(window) << "the window went";
        tarnel::test::nothingHappensFor(800, "Nothing is sent after the session's end", [&] {
            return server.requests().isEmpty() && site->forwardNumber() == (saving ? "9753" : "2001");
        });
        EXPECT_TRUE(server.requests().isEmpty()) << "nothing was sent after the session's end";
        EXPECT_EQ(site->forwardNumber(), saving ? "9753" : "2001");
    }
}

TEST_F(CallForwardingSheetTest, AScheduleAskedBeforeAChangeMadeHereNeverUndoesIt)
{
    site->setForward("2001", "345");
    CallForwardingSheet sheet(plan.get(), profile->serverGmtOffset());
    open(sheet);
    ASSERT_EQ(sheet.segment(), CallForwardingSheet::On);
    // From now on today's schedule, made when asked, waits until the test lets it go. Another screen (the side
    // menu) asks for one; the user clears the forward while it is on its way.
    HeldReplies held;
    server.rest("GET", "get/ziduzazadarodizi/schedule", held.holding([site = site](const RecordedRequest &) {
        return FakeResponse::json(site->scheduleReply());
    }));
    plan->refreshSchedules();
    ASSERT_EVENTUALLY(held.count(), 1, kForwardWait) << "the schedule was not asked";
    sheet.selectSegment(CallForwardingSheet::Off);
    ASSERT_EVENTUALLY(sheet.isRequestRunning(), false, kForwardWait);
    ASSERT_FALSE(site->isForwarding());
    ASSERT_EVENTUALLY(held.count(), 2, kForwardWait) << "the change asked for no schedule after it";
    int before = schedules;
    held.release(0);
    ASSERT_EVENTUALLY(schedules > before, true, kForwardWait) << "the schedule asked before never came";
    EXPECT_EQ(sheet.segment(), CallForwardingSheet::Off) << "the forward cleared here is on again";
    EXPECT_FALSE(sheet.numberBoxVisible());
    EXPECT_EQ(plan->forwardToNumber(), "") << "the side menu shows the forward cleared here";
    before = schedules;
    held.release(1);
    ASSERT_EVENTUALLY(schedules > before, true, kForwardWait);
    EXPECT_EQ(sheet.segment(), CallForwardingSheet::Off);
    EXPECT_EQ(plan->forwardToNumber(), "");

    // A forward set here while a schedule asked before it is on its way; the schedule the change asks for comes
    // first, the older one after it.
    plan->refreshSchedules();
    ASSERT_EVENTUALLY(held.count(), 3, kForwardWait) << "the schedule was not asked";
    sheet.selectSegment(CallForwardingSheet::On);
    sheet.editNumber("3003");
    sheet.save();
    ASSERT_EVENTUALLY(sheet.isRequestRunning(), false, kForwardWait);
    ASSERT_EQ(site->forwardNumber(), "3003");
    ASSERT_EVENTUALLY(held.count(), 4, kForwardWait) << "the change asked for no schedule after it";
    before = schedules;
    held.release(3);
    ASSERT_EVENTUALLY(schedules > before, true, kForwardWait);
    EXPECT_EQ(plan->forwardToNumber(), "3003");
    EXPECT_EQ(plan->overrideId(), site->forwardId());
    held.release(2);
    ASSERT_TRUE(waitFor("the requests running", [] { return QVXNetworkAgent::sharedInstance()->runningRequestCount(); },
                        0, kForwardWait));
    drainEvents();
    EXPECT_EQ(plan->forwardToNumber(), "3003") << "the older schedule, answered last, was shown over the newer";
    EXPECT_EQ(plan->overrideId(), site->forwardId());
    EXPECT_EQ(sheet.segment(), CallForwardingSheet::On);
    EXPECT_EQ(sheet.number(), "3003");
}
