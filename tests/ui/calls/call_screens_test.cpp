// The call screens without a SIP core: the naming rule and the running-time texts by tables, the in-call
// screen's logic with no call (what its actions do then, and its timers), and the keypad, the mini call window
// and the in-call window's panes through their widgets.
#include "calling/CallListModel.h"
#include "calling/QVKCallCenter.h"
#include "support/LogCapture.h"
#include "support/TestKit.h"
#include "ui/calls/CallListPane.h"
#include "ui/calls/CallScreens.h"
#include "ui/calls/InCallScreenLogic.h"
#include "ui/calls/TransferPane.h"
#include "ui/common/SharedViews.h"
#include "foundation/Localization.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <QTimeZone>

#include <gtest/gtest.h>

using namespace tarnel;
using State = CallModel::State;

namespace {

// A timer the test fires itself.
class HandTimer : public CallScreenTimer
{
public:
    void start(int milliseconds) override
    {
        active = true;
        interval = milliseconds;
        ++starts;
    }
    void stop() override { active = false; }
    bool isActive() const override { return active; }
    bool active = false;
    int interval = 0;
    int starts = 0;
};

} // namespace

TEST(CallScreensTest, TheOtherPartyIsNamedByDirectoryThenDisplayNameThenNumber)
{
    struct Case {
        const char *resolved;
        const char *displayName;
        const char *user;
        const char *shown;
    };
    const Case cases[] = {
        {"Alice Smith", "Alice", "1001", "Alice Smith"}, // the directory knows the number
        {"", "Alice", "1001", "Alice"},                  // it does not: the address's display name
        {"", "", "1001", "1001"},                        // no display name: the number
        {"", "", "", ""},                                // an address without user part
        {"", "", "Unknown", "Unknown"},                  // a call without log: the "unknown" text
        {"Bob", "", "2002", "Bob"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CallModel::partyName(QString::fromUtf8(c.resolved), QString::fromUtf8(c.displayName),
                                       QString::fromUtf8(c.user)),
                  QString::fromUtf8(c.shown))
            << c.resolved << "|" << c.displayName << "|" << c.user;
}

TEST(CallScreensTest, TheRunningTimeIsShownOnceConnectedAndTheProgressBefore)
{
    struct Case {
        State state;
        int seconds;
        const char *shown;
    };
    const Case cases[] = {
        {State::StreamsRunning, 0, "0:00:00"},
        {State::StreamsRunning, 83, "0:01:23"},
        {State::Paused, 3600 + 62, "1:01:02"},
        {State::Pausing, 59, "0:00:59"},
        {State::PausedByRemote, 36000, "10:00:00"},
        // The format wraps after a day: 25 hours read 1:00:00.
        {State::StreamsRunning, 25 * 3600, "1:00:00"},
        {State::OutgoingRinging, 0, "Waiting for answer…"},
        {State::OutgoingEarlyMedia, 4, "Waiting for answer…"},
        {State::OutgoingProgress, 0, "Connecting…"},
        {State::OutgoingInit, 0, "Connecting…"},
        {State::Connected, 0, "Connecting…"},
        {State::Resuming, 40, "Connecting…"},
        {State::IncomingReceived, 0, "Connecting…"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(InCallScreenLogic::durationText(c.state, c.seconds), QString::fromUtf8(c.shown))
            << int(c.state) << " " << c.seconds;
}

TEST(CallScreensTest, AServerConferencesRunningTimeCountsFromItsStartWithoutWrapping)
{
    const QDateTime start(QDate(2026, 3, 1), QTime(9, 0), QTimeZone::utc());
    struct Case {
        QDateTime start;
        qint64 seconds;
        const char *shown;
    };
    const Case cases[] = {
        {QDateTime(), 500, "0:00:00"}, // not started yet
        {start, 0, "0:00:00"},         {start, 83, "0:01:23"},
        {start, 3600 + 62, "1:01:02"}, {start, 25 * 3600 + 61, "25:01:01"},
        {start, -5, "0:00:00"}, // a clock set back
    };
    for (const Case &c : cases)
        EXPECT_EQ(InCallScreenLogic::conferenceDurationText(c.start, start.addSecs(c.seconds)),
                  QString::fromLatin1(c.shown))
            << c.seconds;
}

TEST(CallScreensTest, WithoutACurrentCallTheActionsDoNothingButLog)
{
    QVKCallCenter center(nullptr, nullptr);
    CallListModel calls(&center);
    auto durationTimer = std::make_unique<HandTimer>();
    auto controlTimer = std::make_unique<HandTimer>();
    HandTimer *duration = durationTimer.get();
    HandTimer *controls = controlTimer.get();
    InCallScreenLogic::Sources sources;
    sources.calls = &calls;
    int headsetMutes = 0;
    sources.muteHeadset = [&headsetMutes](bool) { ++headsetMutes; };
    sources.durationTimer = std::move(durationTimer);
    sources.controlTimer = std::move(controlTimer);
    InCallScreenLogic logic(std::move(sources));
    QSignalSpy mainScreen(&logic, &InCallScreenLogic::mainScreenWanted);
    const InCallScreenLogic::View before = logic.view();
    EXPECT_EQ(before.muteLabel, "Mute");
    EXPECT_EQ(before.pauseLabel, "Hold");
    EXPECT_EQ(before.videoLabel, "Camera On");
    EXPECT_EQ(before.callCount, 0);
    EXPECT_FALSE(before.callCountVisible);

    test::LogCapture log;
    logic.setMuted(true);
    logic.setHold(true);
    logic.setCameraOn(true);
    EXPECT_FALSE(logic.sendKey(QChar(u'5')));
    EXPECT_EQ(logic.view(), before);
    EXPECT_EQ(headsetMutes, 0);
    EXPECT_TRUE(log.contains("mute: there is no current call")) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(log.contains("hold: there is no current call"));
    EXPECT_TRUE(log.contains("switchOnSelfCamera: there is no current call"));
    EXPECT_TRUE(log.contains("keypad: there is no current call"));
    // Hanging up without a call only asks for the main screen.
    logic.hangUp();
    EXPECT_EQ(mainScreen.count(), 1);

    // The running time ticks only while the screen is shown; the controls hide only over running video.
    EXPECT_FALSE(duration->isActive());
    logic.setShown(true);
    EXPECT_TRUE(logic.durationTicking());
    EXPECT_EQ(duration->interval, 1000);
    logic.setShown(false);
    EXPECT_FALSE(logic.durationTicking());
    logic.showVideoControls();
    EXPECT_TRUE(controls->isActive());
    EXPECT_EQ(controls->interval, 3000);
    controls->active = false;
    controls->fired();
    EXPECT_TRUE(logic.view().controlsVisible);
}

TEST(CallScreensTest, TheKeypadShowsOnlyTheKeysThatWereSent)
{
    QVKInCallKeyPadViewController keypad;
    QString sent;
    bool accept = true;
    keypad.setSender([&](QChar key) {
        if (accept)
            sent += key;
        return accept;
    });
    for (const QChar key : QStringLiteral("123456789*0#"))
        ASSERT_NE(keypad.keyButton(key), nullptr) << QString(key).toStdString();
    EXPECT_TRUE(keypad.inputField()->isReadOnly());
    keypad.keyButton(u'5')->click();
    keypad.keyButton(u'#')->click();
    EXPECT_EQ(sent, "5#");
    EXPECT_EQ(keypad.inputField()->text(), "5#");
    // The engine refused: nothing is added.
    accept = false;
    keypad.keyButton(u'7')->click();
    EXPECT_EQ(keypad.inputField()->text(), "5#");
    EXPECT_EQ(keypad.keyButton(u'0')->accessibleName(), "0");
}

// Keys typed on the keyboard are sent one for one, a key pressed again at once included (a PIN of 1100, "99"
// typed briskly); the mouse and the keyboard go on working side by side, and a key held down sends one tone.
TEST(CallScreensTest, EveryKeyTypedOnTheKeypadIsSentRepeatsIncluded)
{
    QVKInCallKeyPadViewController keypad;
    QString sent;
    keypad.setSender([&](QChar key) {
        sent += key;
        return true;
    });
    keypad.show();
    keypad.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&keypad, tarnel::test::kStateWaitMs));
    QWidget *typedInto = QApplication::focusWidget();
    ASSERT_NE(typedInto, nullptr);
    ASSERT_EQ(typedInto->window(), &keypad);
    // One press after the other, with no time between them for a click to play out.
    QTest::keyClicks(typedInto, QStringLiteral("1100"));
    QTest::keyClicks(typedInto, QStringLiteral("4821#99"));
    QTest::keyClick(typedInto, Qt::Key_Asterisk, Qt::KeypadModifier);
    keypad.keyButton(u'5')->click();
    QTest::keyClicks(typedInto, QStringLiteral("55"));
    test::drainEvents();
    EXPECT_EQ(sent, QStringLiteral("11004821#99*555"));
    EXPECT_EQ(keypad.inputField()->text(), QStringLiteral("11004821#99*555"));
    // Held down: the keyboard's repeats send nothing more.
    QTest::sendKeyEvent(QTest::KeyAction::Press, typedInto, Qt::Key_3, QStringLiteral("3"), Qt::NoModifier);
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_3, Qt::NoModifier, QStringLiteral("3"), true);
    QApplication::sendEvent(typedInto, &repeat);
    QTest::sendKeyEvent(QTest::KeyAction::Release, typedInto, Qt::Key_3, QStringLiteral("3"), Qt::NoModifier);
    // Keys that are no key of the pad, and a pad key with Ctrl, send nothing.
    QTest::keyClick(typedInto, Qt::Key_A);
    QTest::keyClick(typedInto, Qt::Key_2, Qt::ControlModifier);
    test::drainEvents();
    EXPECT_EQ(sent, QStringLiteral("11004821#99*5553"));
}

TEST(CallScreensTest, TheMiniWindowShowsVideoOrPictureAndGoesBackOnADoubleClick)
{
    struct Case {
        bool video, camera, muted;
        bool avatarShown, videoShown, videoButtonOn, micButtonOn;
        // The captions offer what a press does, as the in-call screen's do.
        const char *videoCaption;
        const char *micCaption;
    };
    const Case cases[] = {
        {true, true, false, false, true, true, false, "Camera Off", "Mute"},
        {true, false, true, false, true, false, true, "Camera On", "Unmute"},
        // An audio call: the picture, and the video button off whatever the camera flag says.
        {false, true, false, true, false, false, false, "Camera On", "Mute"},
        {false, false, true, true, false, false, true, "Camera On", "Unmute"},
    };
    QVKMiniInCallViewController mini;
    mini.setAttribute(Qt::WA_DeleteOnClose, false);
    mini.show();
    for (const Case &c : cases) {
        mini.updateControls(c.video, c.camera, c.muted);
        EXPECT_EQ(mini.avatarImageView()->isVisible(), c.avatarShown) << c.video << c.camera << c.muted;
        EXPECT_EQ(mini.remoteVideoView()->isVisible(), c.videoShown) << c.video << c.camera << c.muted;
        EXPECT_EQ(mini.videoButton()->isChecked(), c.videoButtonOn) << c.video << c.camera << c.muted;
        EXPECT_EQ(mini.micButton()->isChecked(), c.micButtonOn) << c.video << c.camera << c.muted;
        EXPECT_EQ(mini.videoButton()->text(), QString::fromLatin1(c.videoCaption)) << c.video << c.camera << c.muted;
        EXPECT_EQ(mini.videoButton()->accessibleName(), QString::fromLatin1(c.videoCaption));
        EXPECT_EQ(mini.micButton()->text(), QString::fromLatin1(c.micCaption)) << c.video << c.camera << c.muted;
        EXPECT_EQ(mini.micButton()->accessibleName(), QString::fromLatin1(c.micCaption));
    }

    // The buttons show while the pointer is over the window, or the window has the keyboard.
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(&mini, &deactivate);
    EXPECT_FALSE(mini.toolButtonStack()->isVisible());
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(&mini, &activate);
    EXPECT_TRUE(mini.toolButtonStack()->isVisible());
    QApplication::sendEvent(&mini, &deactivate);
    EXPECT_FALSE(mini.toolButtonStack()->isVisible());
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&mini, &enter);
    EXPECT_TRUE(mini.toolButtonStack()->isVisible());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&mini, &leave);
    EXPECT_FALSE(mini.toolButtonStack()->isVisible());

    QSignalSpy back(&mini, &QVKMiniInCallViewController::showMainAppRequested);
    QTest::mouseClick(&mini, Qt::LeftButton);
    EXPECT_EQ(back.count(), 0);
    EXPECT_TRUE(mini.isVisible());
    QTest::mouseDClick(&mini, Qt::LeftButton);
    EXPECT_EQ(back.count(), 1);
    EXPECT_FALSE(mini.isVisible());

    // Enter goes back as the double click does.
    mini.show();
    QTest::keyClick(&mini, Qt::Key_Return);
    EXPECT_EQ(back.count(), 2);
    EXPECT_FALSE(mini.isVisible());

    // Hanging up closes the window too.
    mini.show();
    QSignalSpy hangUp(&mini, &QVKMiniInCallViewController::hangUpTapped);
    mini.hangUpButton()->click();
    EXPECT_EQ(hangUp.count(), 1);
    EXPECT_FALSE(mini.isVisible());
}

// The desktop's close of the mini window (its close button or key: a spontaneous close) takes the call back to
// the full window, as a double click does; the program's own closes of it do not.
TEST(CallScreensTest, TheMiniWindowClosedFromTheDesktopGoesBackToTheCallWindow)
{
    QVKMiniInCallViewController mini;
    mini.setAttribute(Qt::WA_DeleteOnClose, false);
    QSignalSpy back(&mini, &QVKMiniInCallViewController::showMainAppRequested);
    mini.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&mini, tarnel::test::kStateWaitMs));
    ASSERT_NE(mini.windowHandle(), nullptr);
    QCloseEvent fromDesktop;
    QSpontaneKeyEvent::setSpontaneous(&fromDesktop);
    QCoreApplication::sendEvent(mini.windowHandle(), &fromDesktop);
    QCoreApplication::processEvents();
    EXPECT_EQ(back.count(), 1);
    EXPECT_FALSE(mini.isVisible());

    mini.show();
    mini.close();
    EXPECT_EQ(back.count(), 1);
    EXPECT_FALSE(mini.isVisible());
}

TEST(CallScreensTest, TheInCallWindowStartsWithItsSidePanesCollapsedAndTheirButtonsExclusive)
{
    QVKRootInCallViewController root;
    root.resize(1200, 700);
    root.show();
    QVKInCallViewController *inCall = root.inCallVC();
    ASSERT_NE(inCall, nullptr);
    EXPECT_EQ(root.count(), 3);
    EXPECT_EQ(root.widget(1), inCall);
    EXPECT_TRUE(root.isCollapsed(root.callListPane()));
    EXPECT_TRUE(root.isCollapsed(root.sidePane()));
    EXPECT_FALSE(inCall->callListButton()->isChecked());

    inCall->moreButton()->click();
    EXPECT_TRUE(inCall->moreActionBox()->isVisible());
    inCall->callListButton()->click();
    EXPECT_FALSE(root.isCollapsed(root.callListPane()));
    inCall->callListButton()->click();
    EXPECT_TRUE(root.isCollapsed(root.callListPane()));
}

TEST(CallScreensTest, AFailedCallSaysWhyWhenTheEngineKnows)
{
    const struct {
        CallModel::FailureReason reason;
        const char *text;
    } cases[] = {{CallModel::FailureReason::Busy, "The other party is busy."},
                 {CallModel::FailureReason::Declined, "The other party declined the call."},
                 {CallModel::FailureReason::NotFound, "The number was not found."},
                 {CallModel::FailureReason::Unreachable, "The other party cannot be reached."},
                 {CallModel::FailureReason::Unknown, ""}};
    for (const auto &c : cases)
        EXPECT_EQ(InCallScreenLogic::failureText(c.reason), QString::fromUtf8(c.text));
}

// The call list's running times tick with the in-call screen's, so the two never show different seconds.
TEST(CallScreensTest, TheCallListTicksInStepWithTheScreen)
{
    QVKRootInCallViewController root;
    root.resize(1200, 700);
    root.show();
    auto screenTick = std::make_unique<HandTimer>();
    HandTimer *screen = screenTick.get();
    auto listTick = std::make_unique<HandTimer>();
    HandTimer *list = listTick.get();
    InCallScreenLogic::Sources sources;
    sources.calls = root.callList();
    sources.durationTimer = std::move(screenTick);
    InCallScreenLogic logic(std::move(sources));
    root.callListVC()->setSources(root.callList(), [] { return QStringLiteral("5.1"); }, std::move(listTick));
    QObject::connect(&logic, &InCallScreenLogic::durationTicked, root.callListVC()->logic(),
                     &CallListPaneLogic::tickWith);
    root.showCallList(true);
    logic.setShown(true);
    ASSERT_TRUE(list->isActive());
    QSignalSpy listTicked(root.callListVC()->logic(), &CallListPaneLogic::ticked);
    const int startsBefore = list->starts;
    screen->fired();
    // The list ticked at the same moment and counts its second from there.
    EXPECT_EQ(listTicked.count(), 1);
    EXPECT_EQ(list->starts, startsBefore + 1);
    EXPECT_EQ(list->interval, 1000);
    // Hidden, the list does not tick.
    root.showCallList(false);
    EXPECT_FALSE(list->isActive());
    screen->fired();
    EXPECT_EQ(listTicked.count(), 1);
}

// The attended transfer's confirmation comes and goes under the control row: the row stays where it is, so a
// second click on Hold lands on the button the first one was aimed at.
TEST(CallScreensTest, TheTransferConfirmationComingAndGoingLeavesTheControlRowStill)
{
    QVKRootInCallViewController root;
    root.resize(1200, 700);
    root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root, tarnel::test::kStateWaitMs));
    QVKInCallViewController *inCall = root.inCallVC();
    QPushButton *confirm = inCall->transferCallButton();
    ASSERT_FALSE(confirm->isVisible());
    const auto rowAt = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return inCall->pauseButton()->mapTo(&root, QPoint(0, 0));
    };
    const QPoint hidden = rowAt();
    confirm->setText(QStringLiteral("Transfer Bob Builder"));
    confirm->show();
    EXPECT_EQ(rowAt(), hidden);
    confirm->hide();
    EXPECT_EQ(rowAt(), hidden);
}

// Every mnemonic of the in-call window with its panes open is its own: none of them takes a letter of the main
// window's menus ("&File", "&Options", "&Help": Alt+O would open the menu, not the button) or of another
// button. Alt+H is hang-up's on purpose (the screen takes it from the Help menu while a call shows).
TEST(CallScreensTest, TheInCallPanesMnemonicsClashWithNoMenuAndNoOtherButton)
{
    QVKRootInCallViewController root;
    root.resize(1200, 700);
    root.show();
    root.showCallList(true);
    QVKInCallViewController *inCall = root.inCallVC();
    inCall->moreButton()->click();
    inCall->transferButton()->click();
    QVKTransferCallViewController *transfer = root.transferVC();
    ASSERT_TRUE(transfer->isVisible());
    transfer->keyButton(u'5')->click();
    ASSERT_TRUE(transfer->consultingTransferButton()->isVisible());

    QMap<QString, QStringList> owners; // letter → captions
    for (const char *menu : {"com.corvanta.tarnel.menu.file", "com.corvanta.tarnel.menu.options",
                             "com.corvanta.tarnel.menu.help"}) {
        const QString caption = localizedString(QString::fromLatin1(menu));
        owners[QKeySequence::mnemonic(caption).toString()] << caption;
    }
    for (QPushButton *button : root.findChildren<QPushButton *>()) {
        if (!button->isVisible())
            continue;
        const QKeySequence mnemonic = QKeySequence::mnemonic(button->text());
        if (!mnemonic.isEmpty())
            owners[mnemonic.toString()] << button->text();
    }
    // Hang-up, on the screen and in the list, is Alt+H beside the Help menu, as designed.
    owners.remove(QKeySequence::mnemonic(QStringLiteral("&H")).toString());
    for (auto it = owners.cbegin(); it != owners.cend(); ++it)
        EXPECT_EQ(it.value().size(), 1) << it.key().toStdString() << ": " << it.value().join(u',').toStdString();
    for (QPushButton *button : {transfer->consultingTransferButton(), transfer->blindTransferButton(),
                                root.callListVC()->holdButton()})
        EXPECT_EQ(owners.value(QKeySequence::mnemonic(button->text()).toString()).size(), 1)
            << button->text().toStdString();
}
