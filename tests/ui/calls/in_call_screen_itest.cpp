// The in-call window against real SIP cores: the program's engine (1001) and two parties, B (2002) and C (2003),
// registered at kamailio on loopback, shared by all tests of this program. The in-call window is made as the
// main window makes it (its services handed over, a window controller that records what it is asked).
#include "calling/CallListModel.h"
#include "calling/InfoRequestWatch.h"
#include "calling/QVKCallCenter.h"
#include "calling/SpokesEventHandler.h"
#include "directory/AvatarCache.h"
#include "directory/QVKAvatarManager.h"
#include "foundation/NotificationCenter.h"
#include "helpers/LoopbackBed.h"
#include "helpers/MergeBridge.h"
#include "support/TestKit.h"
#include "ui/calls/AddCallPane.h"
#include "ui/calls/CallListPane.h"
#include "ui/calls/CallScreens.h"
#include "ui/calls/TransferPane.h"
#include "ui/common/SharedViews.h"

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

using namespace tarnel;
using tarnel::test::waitForState;
using SipState = linphone::Call::State;
using State = CallModel::State;
using CallPtr = std::shared_ptr<linphone::Call>;

namespace {

const QString kB = QStringLiteral("2002");
const QString kC = QStringLiteral("2003");

class InCallNames : public ContactNameResolving
{
public:
    QString resolve(const QString &number) override { return number == kB ? QStringLiteral("Bob Builder") : QString(); }
};

// The main window as the in-call screen sees it: what it was asked to show.
class RecordingWindow : public MainWindowControlling
{
public:
    void showLoginScreen(const std::optional<SignOutAlert> &) override {}
    void showInCallWindow() override { ++inCallWindows; }
    void showMainScreen() override { ++mainScreens; }
    int inCallWindows = 0;
    int mainScreens = 0;
};

CallPtr peerCall(const test::PeerCore &peer)
{
    const auto calls = peer.core()->getCalls();
    return calls.size() == 1 ? calls.front() : nullptr;
}

// Invokes a control's accessible action as a screen reader does.
void doAccessibleAction(QObject *control, const QString &action)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(control);
    ASSERT_TRUE(iface && iface->actionInterface());
    ASSERT_TRUE(iface->actionInterface()->actionNames().contains(action))
        << iface->actionInterface()->actionNames().join(u',').toStdString();
    iface->actionInterface()->doAction(action);
}

int openMiniWindows()
{
    int open = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        open += qobject_cast<QVKMiniInCallViewController *>(w) && w->isVisible() ? 1 : 0;
    return open;
}

} // namespace

class InCallScreenTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { bed = new test::LoopbackBed({kB, kC}, /*viaRegistrar*/ true); }
    static void TearDownTestSuite()
    {
        delete bed;
        bed = nullptr;
    }
    void SetUp() override
    {
        TARNEL_REQUIRE_PEER(!bed->registrarMissing(), "kamailio");
        ASSERT_TRUE(bed->started()) << bed->failure();
        bed->peer(kB).autoAccept = true;
        bed->peer(kC).autoAccept = true;
        center = std::make_unique<QVKCallCenter>(&bed->client(), std::make_shared<InCallNames>());
        root = std::make_unique<QVKRootInCallViewController>();
        root->setWindowControlling(&window);
        SessionServices services;
        services.callManager = &bed->client();
        services.callCenter = center.get();
        root->receiveServices(services);
        root->resize(1200, 700);
        root->show();
        inCall = root->inCallVC();
    }
    void TearDown() override
    {
        InCallScreenLogic::setTurnSettleMs(InCallScreenLogic::kTurnSettleMs);
        if (!bed || !bed->started())
            return;
        EXPECT_TRUE(bed->hangUpAll());
        root.reset();
        center.reset();
        // The core's microphone and video switches are shared by the tests.
        bed->clientCore()->enableMic(true);
        bed->clientCore()->enableVideoCapture(false);
        bed->clientCore()->enableVideoDisplay(false);
    }

    // Calls the peer (which answers) and waits until the call streams and the peer has the ACK.
    CallPtr connectTo(const QString &peer)
    {
        const CallPtr call = bed->callConfirmed(peer);
        EXPECT_TRUE(call);
        return call;
    }
    InCallScreenLogic *logic() const { return inCall->logic(); }
    int rowOf(const CallPtr &call) const
    {
        CallListModel *calls = root->callList();
        for (int row = 0; row < calls->rowCount(); ++row)
            if (calls->callAt(row)->sipCall() == call)
                return row;
        return -1;
    }
    // B held, then C called: C is current. Both are then merged from the call list (B, the held call, is the
    // conference's host).
    void mergeBAndC(CallPtr &toB, CallPtr &toC)
    {
        toB = connectTo(kB);
        ASSERT_TRUE(toB);
        ASSERT_EQ(toB->pause(), 0);
        ASSERT_TRUE(waitForState(toB, SipState::Paused));
        toC = connectTo(kC);
        ASSERT_TRUE(toC);
        ASSERT_EVENTUALLY(rowOf(toB) >= 0 && rowOf(toC) >= 0, true);
        ASSERT_TRUE(root->callList()->merge(rowOf(toB)));
        ASSERT_TRUE(logic()->showsConference());
    }
    // A test's main window gets an in-call window of its own, made as the fixture makes its one (which goes).
    QVKRootInCallViewController *putInto(QMainWindow &mainWindow)
    {
        root.reset();
        auto *own = new QVKRootInCallViewController;
        own->setWindowControlling(&window);
        SessionServices services;
        services.callManager = &bed->client();
        services.callCenter = center.get();
        own->receiveServices(services);
        mainWindow.setCentralWidget(own);
        inCall = own->inCallVC();
        return own;
    }

    static test::LoopbackBed *bed;
    RecordingWindow window;
    std::unique_ptr<QVKCallCenter> center;
    std::unique_ptr<QVKRootInCallViewController> root;
    QVKInCallViewController *inCall = nullptr;
};

test::LoopbackBed *InCallScreenTest::bed = nullptr;

TEST_F(InCallScreenTest, AnOutgoingCallShowsNameProgressAndRunningTimeAndHangingUpReturnsToTheMainScreen)
{
    bed->peer(kB).autoAccept = false;
    const CallPtr call = bed->client().call(bed->address(kB));
    ASSERT_TRUE(call);
    // Ringing: the directory's name and the waiting text.
    ASSERT_EVENTUALLY(inCall->callDurationLabel()->text(), QStringLiteral("Waiting for answer…"));
    EXPECT_EQ(inCall->remoteNameLabel()->text(), "Bob Builder");
    ASSERT_NE(logic()->currentCall(), nullptr);
    EXPECT_EQ(logic()->currentCall()->remoteUser(), kB);
    EXPECT_FALSE(inCall->callCountLabel()->isVisible());
    EXPECT_TRUE(inCall->audioAvatarImageView()->isVisible());
    EXPECT_FALSE(inCall->videoViewContainer()->isVisible());
    EXPECT_TRUE(logic()->durationTicking());

    // Answered: the running time.
    ASSERT_TRUE(peerCall(bed->peer(kB)));
    peerCall(bed->peer(kB))->accept();
    ASSERT_TRUE(waitForState(call, SipState::StreamsRunning));
    logic()->updateTimeLabel();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^0:00:[0-5][0-9]$")).match(inCall->callDurationLabel()->text()).hasMatch())
        << inCall->callDurationLabel()->text();
    EXPECT_EQ(inCall->pauseButton()->text(), "Hold");
    EXPECT_EQ(inCall->muteButton()->text(), "Mute");
    EXPECT_FALSE(inCall->transferCallButton()->isVisible());

    // The running time stops while the screen is not shown.
    root->hide();
    EXPECT_FALSE(logic()->durationTicking());
    root->show();
    EXPECT_TRUE(logic()->durationTicking());

    // Hung up: the screen leaves on the end that follows.
    inCall->hangUpButton()->click();
    ASSERT_EVENTUALLY(window.mainScreens, 1);
    EXPECT_EQ(center->currentCall(), nullptr);
    EXPECT_EQ(logic()->currentCall(), nullptr);
    EXPECT_TRUE(waitForState(peerCall(bed->peer(kB)) ? peerCall(bed->peer(kB)) : call, SipState::Released));
}

// Watches a screen's widgets: which of them were painted and which were asked to lay out again.
class RunningTimeRepaintWatch : public QObject
{
public:
    explicit RunningTimeRepaintWatch(QWidget *screen) : m_screen(screen) { qApp->installEventFilter(this); }
    ~RunningTimeRepaintWatch() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *w = qobject_cast<QWidget *>(watched);
        if (w && (w == m_screen || m_screen->isAncestorOf(w))) {
            if (event->type() == QEvent::Paint)
                painted << w->objectName();
            else if (event->type() == QEvent::LayoutRequest)
                layoutRequests << w->objectName();
        }
        return false;
    }
    QStringList painted;
    QStringList layoutRequests;

private:
    QWidget *m_screen;
};

TEST_F(InCallScreenTest, TheRunningTimesTickRepaintsItsLineAloneAndLaysNothingOut)
{
    connectTo(kB);
    ASSERT_EVENTUALLY(
        QRegularExpression(QStringLiteral("^0:00:[0-5][0-9]$")).match(inCall->callDurationLabel()->text()).hasMatch(),
        true);
    test::drainEvents();
    QTest::qWait(50);
    RunningTimeRepaintWatch watch(root.get());
    const QString before = inCall->callDurationLabel()->text();
    // The screen's own timer ticks: the next second's text, painted.
    ASSERT_EVENTUALLY(inCall->callDurationLabel()->text() != before, true);
    ASSERT_EVENTUALLY(watch.painted.contains(QStringLiteral("callDurationLabel")), true);
    test::drainEvents();
    EXPECT_EQ(watch.painted.filter(QRegularExpression(QStringLiteral("^(?!callDurationLabel$)"))), QStringList())
        << watch.painted.join(u',').toStdString();
    EXPECT_EQ(watch.layoutRequests, QStringList()) << watch.layoutRequests.join(u',').toStdString();
    EXPECT_EQ(inCall->callDurationLabel()->accessibleName(), inCall->callDurationLabel()->text());
}

TEST_F(InCallScreenTest, WithTwoCallsEndingTheCurrentOneMakesTheOtherCurrent)
{
    const CallPtr toB = connectTo(kB);
    const CallPtr toC = connectTo(kC);
    // Calling C put B on hold; C is the current call.
    ASSERT_TRUE(waitForState(toB, SipState::Paused));
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), kC);
    ASSERT_EQ(logic()->currentCall()->sipCall(), toC);
    EXPECT_TRUE(inCall->callCountLabel()->isVisible());
    EXPECT_EQ(inCall->callCountLabel()->text(), "2");
    // B's hold answered only now (a slow peer): the screen stays with C, whose hold switch is off.
    CallListModel *calls = logic()->calls();
    CallModel *atB = nullptr;
    for (int row = 0; row < calls->rowCount(); ++row)
        atB = calls->callAt(row)->sipCall() == toB ? calls->callAt(row) : atB;
    ASSERT_NE(atB, nullptr);
    emit calls->callStateChanged(atB, State::Paused);
    EXPECT_EQ(inCall->remoteNameLabel()->text(), kC);
    EXPECT_FALSE(inCall->pauseButton()->isChecked());
    EXPECT_EQ(inCall->pauseButton()->text(), "Hold");

    inCall->hangUpButton()->click();
    ASSERT_TRUE(waitForState(toC, SipState::Released));
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    ASSERT_NE(logic()->currentCall(), nullptr);
    EXPECT_EQ(logic()->currentCall()->sipCall(), toB);
    EXPECT_EQ(window.mainScreens, 0);
    EXPECT_FALSE(inCall->callCountLabel()->isVisible());
    // The call left is the held one: the hold switch says so and, once the user has seen it, resumes it.
    EXPECT_TRUE(inCall->pauseButton()->isChecked());
    EXPECT_EQ(inCall->pauseButton()->text(), "Resume");
    ASSERT_EVENTUALLY(logic()->takesClicks(), true);
    inCall->pauseButton()->click();
    ASSERT_TRUE(waitForState(toB, SipState::StreamsRunning));
    ASSERT_TRUE(waitForState(peerCall(bed->peer(kB)), SipState::StreamsRunning));
    EXPECT_EQ(inCall->pauseButton()->text(), "Hold");
}

// Clicks landing just as the other party hangs up (Hold, Mute, Hang Up pressed for the call on screen) reach the
// screen once it has turned to the held call: they were meant for the call that went and act on nothing. The held
// call stays held and live, the microphone on, and the switches show it so.
TEST_F(InCallScreenTest, ClicksLandingAsTheCallOnScreenEndsActOnNothing)
{
    // However slow the machine, the clicks land within the moment after the turn.
    InCallScreenLogic::setTurnSettleMs(10 * 60 * 1000);
    const CallPtr toB = connectTo(kB);
    const CallPtr toC = connectTo(kC);
    ASSERT_TRUE(waitForState(toB, SipState::Paused));
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), kC);
    EXPECT_TRUE(logic()->takesClicks());
    const CallPtr fromC = peerCall(bed->peer(kC));
    ASSERT_TRUE(fromC);
    fromC->terminate();
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    ASSERT_FALSE(logic()->takesClicks());
    inCall->pauseButton()->click();
    inCall->muteButton()->click();
    inCall->hangUpButton()->click();
    tarnel::test::nothingHappensFor(
        500, "Nothing is sent: a while for anything that would go out to come back (a check that nothing happens)",
        [&] {
            return toB->getState() == SipState::Paused && bed->clientCore()->micEnabled()
                && inCall->pauseButton()->isChecked() && inCall->pauseButton()->text() == "Resume"
                && !inCall->muteButton()->isChecked() && logic()->currentCall() != nullptr
                && logic()->currentCall()->sipCall() == toB;
        });
    EXPECT_EQ(toB->getState(), SipState::Paused);
    EXPECT_TRUE(bed->clientCore()->micEnabled());
    EXPECT_TRUE(inCall->pauseButton()->isChecked());
    EXPECT_EQ(inCall->pauseButton()->text(), "Resume");
    EXPECT_FALSE(inCall->muteButton()->isChecked());
    ASSERT_NE(logic()->currentCall(), nullptr);
    EXPECT_EQ(logic()->currentCall()->sipCall(), toB);
}

TEST_F(InCallScreenTest, HoldMuteCameraAndTheKeypadReachTheCallAndThePeer)
{
    const CallPtr toB = connectTo(kB);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    const CallPtr atB = peerCall(bed->peer(kB));
    ASSERT_TRUE(atB);

    inCall->pauseButton()->click();
    ASSERT_TRUE(waitForState(atB, SipState::PausedByRemote));
    ASSERT_TRUE(waitForState(toB, SipState::Paused));
    EXPECT_EQ(inCall->pauseButton()->text(), "Resume");
    inCall->pauseButton()->click();
    ASSERT_TRUE(waitForState(atB, SipState::StreamsRunning));
    ASSERT_TRUE(waitForState(toB, SipState::StreamsRunning));
    EXPECT_EQ(inCall->pauseButton()->text(), "Hold");

    inCall->muteButton()->click();
    EXPECT_FALSE(bed->clientCore()->micEnabled());
    EXPECT_EQ(inCall->muteButton()->text(), "Unmute");
    inCall->muteButton()->click();
    EXPECT_TRUE(bed->clientCore()->micEnabled());
    EXPECT_EQ(inCall->muteButton()->text(), "Mute");

    // The camera asks the other side for video: B sees an offer with video. The engine here captures from the
    // library's still-picture camera and hands frames to no window.
    const auto core = bed->clientCore();
    core->setVideoDisplayFilter("MSExtDisplay");
    core->enableVideoCapture(true);
    core->enableVideoDisplay(true);
    // An audio call: the camera is off and its switch offers to turn it on.
    EXPECT_FALSE(inCall->cameraButton()->isChecked());
    EXPECT_EQ(inCall->cameraButton()->text(), "Camera On");
    inCall->cameraButton()->click();
    EXPECT_TRUE(toB->cameraEnabled());
    // Only asked for: the switch stays off until the call runs with video.
    EXPECT_FALSE(inCall->cameraButton()->isChecked());
    EXPECT_EQ(inCall->cameraButton()->text(), "Camera On");
    ASSERT_EVENTUALLY(atB->getRemoteParams() && atB->getRemoteParams()->videoEnabled(), true);
    // B has no camera and answers without video: the call goes on as audio, the camera switch off.
    ASSERT_TRUE(waitForState(toB, SipState::StreamsRunning));
    ASSERT_EVENTUALLY(inCall->cameraButton()->isChecked(), false);
    EXPECT_EQ(inCall->cameraButton()->text(), "Camera On");
    EXPECT_EQ(inCall->cameraButton()->accessibleName(), "Camera On");
    EXPECT_FALSE(inCall->videoViewContainer()->isVisible());
    EXPECT_TRUE(inCall->audioAvatarImageView()->isVisible());

    // The keypad's keys reach B as DTMF and show in its line.
    QVKInCallKeyPadViewController *keypad = inCall->showKeyPad();
    ASSERT_NE(keypad, nullptr);
    EXPECT_EQ(inCall->showKeyPad(), keypad);
    keypad->keyButton(u'5')->click();
    // A key's tone takes its time on the line; a person presses the next one after it.
    ASSERT_EVENTUALLY(bed->peer(kB).dtmfs, QStringLiteral("5"));
    keypad->keyButton(u'#')->click();
    EXPECT_EVENTUALLY(bed->peer(kB).dtmfs, QStringLiteral("5#"));
    EXPECT_EQ(keypad->inputField()->text(), "5#");
}

TEST_F(InCallScreenTest, TheCameraSwitchFollowsTheVideoTheCallRunsWith)
{
    // B takes video when it is offered, from the library's still-picture camera, and shows it in no window.
    const auto atBCore = bed->peer(kB).core();
    const auto policy = atBCore->getVideoActivationPolicy();
    const auto accepting = linphone::Factory::get()->createVideoActivationPolicy();
    accepting->setAutomaticallyAccept(true);
    atBCore->setVideoActivationPolicy(accepting);
    atBCore->setVideoDisplayFilter("MSExtDisplay");
    atBCore->enableVideoCapture(true);
    atBCore->enableVideoDisplay(true);
    struct Restore {
        std::shared_ptr<linphone::Core> core;
        std::shared_ptr<linphone::VideoActivationPolicy> policy;
        ~Restore()
        {
            core->setVideoActivationPolicy(policy);
            core->enableVideoCapture(false);
            core->enableVideoDisplay(false);
        }
    } restore{atBCore, policy};
    const auto core = bed->clientCore();
    core->setVideoDisplayFilter("MSExtDisplay");
    core->enableVideoCapture(true);
    core->enableVideoDisplay(true);

    const CallPtr toB = connectTo(kB);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    QPushButton *camera = inCall->cameraButton();
    EXPECT_FALSE(camera->isChecked());
    EXPECT_EQ(camera->text(), "Camera On");

    // Space on the switch asks B for video; the switch turns on once the call runs with it.
    camera->setFocus();
    QTest::keyClick(camera, Qt::Key_Space);
    EXPECT_FALSE(camera->isChecked());
    EXPECT_EQ(camera->text(), "Camera On");
    ASSERT_EVENTUALLY(toB->getState() == SipState::StreamsRunning && toB->getCurrentParams()->videoEnabled(), true);
    ASSERT_EVENTUALLY(camera->isChecked(), true);
    EXPECT_EQ(camera->text(), "Camera Off");
    EXPECT_EQ(camera->accessibleName(), "Camera Off");
    EXPECT_TRUE(toB->cameraEnabled());

    // Space again turns our camera off: the call keeps its video, the switch offers the camera again.
    QTest::keyClick(camera, Qt::Key_Space);
    EXPECT_FALSE(toB->cameraEnabled());
    EXPECT_FALSE(camera->isChecked());
    EXPECT_EQ(camera->text(), "Camera On");
}

TEST_F(InCallScreenTest, MinimizingTwiceOpensOneMiniWindowAndADoubleClickComesBack)
{
    connectTo(kB);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    inCall->minimizeButton()->click();
    QVKMiniInCallViewController *mini = inCall->miniWindow();
    ASSERT_NE(mini, nullptr);
    EXPECT_TRUE(mini->isVisible());
    EXPECT_EQ(window.mainScreens, 1);
    root->userDidTapMinimize();
    EXPECT_EQ(inCall->miniWindow(), mini);
    EXPECT_EQ(openMiniWindows(), 1);
    EXPECT_EQ(window.mainScreens, 1);
    EXPECT_TRUE(root->hasMiniWindow());
    // An audio call: the picture, the video button off.
    EXPECT_TRUE(mini->avatarImageView()->isVisible());
    EXPECT_FALSE(mini->videoButton()->isChecked());

    // Muting from the mini window is muting from the screen.
    mini->micButton()->click();
    EXPECT_FALSE(bed->clientCore()->micEnabled());
    EXPECT_EQ(inCall->muteButton()->text(), "Unmute");
    EXPECT_TRUE(mini->micButton()->isChecked());

    QPointer<QVKMiniInCallViewController> gone = mini;
    QTest::mouseDClick(mini, Qt::LeftButton);
    EXPECT_EQ(window.inCallWindows, 1);
    EXPECT_EQ(inCall->miniWindow(), nullptr);
    EXPECT_FALSE(root->hasMiniWindow());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
    EXPECT_EQ(openMiniWindows(), 0);
}

TEST_F(InCallScreenTest, HangingUpFromTheMiniWindowEndsTheLastCallAndClosesIt)
{
    const CallPtr toB = connectTo(kB);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    root->userDidTapMinimize();
    QPointer<QVKMiniInCallViewController> mini = inCall->miniWindow();
    ASSERT_TRUE(mini);
    mini->hangUpButton()->click();
    ASSERT_TRUE(waitForState(toB, SipState::Released));
    ASSERT_EVENTUALLY(window.mainScreens, 2);
    EXPECT_EQ(openMiniWindows(), 0);
    EXPECT_FALSE(root->hasMiniWindow());
}

// A failure the user acknowledges late (the "Call failed" sheet left open while another call came up) leaves
// the call that streams current: hang-up, mute and the keypad go on acting on the call the user sees. The
// sheet says why the call failed.
TEST_F(InCallScreenTest, ALateCallFailureKeepsTheStreamingCallCurrentAndSaysWhy)
{
    const CallPtr toB = connectTo(kB);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    // A number nobody has: the registrar answers "Not Found"; the engine put B on hold for it.
    const CallPtr lost = bed->client().call(QStringLiteral("2099"));
    ASSERT_TRUE(lost);
    QMessageBox *sheet = nullptr;
    ASSERT_EVENTUALLY((sheet = root->findChild<QMessageBox *>(QStringLiteral("callFailedAlert"))) != nullptr, true);
    EXPECT_EQ(sheet->text(), QStringLiteral("Call failed"));
    EXPECT_EQ(sheet->informativeText(), QStringLiteral("The number was not found."));
    ASSERT_TRUE(waitForState(toB, SipState::Paused));

    // C comes up while the sheet is still open: the sheet, about a call that is over, goes as C becomes current.
    QPointer<QMessageBox> open = sheet;
    const CallPtr toC = connectTo(kC);
    ASSERT_EVENTUALLY(logic()->currentCall() && logic()->currentCall()->sipCall() == toC, true);
    EXPECT_EVENTUALLY(open.isNull(), true);
    test::drainEvents();
    ASSERT_NE(logic()->currentCall(), nullptr);
    EXPECT_EQ(logic()->currentCall()->sipCall(), toC);
    EXPECT_EQ(inCall->remoteNameLabel()->text(), kC);
    EXPECT_FALSE(inCall->pauseButton()->isChecked());
    // Hang-up ends C, not the held B.
    inCall->hangUpButton()->click();
    ASSERT_TRUE(waitForState(toC, SipState::Released));
    EXPECT_EQ(toB->getState(), SipState::Paused);
}

// Why a call failed, as the other side (or the registrar) said it. (A plain decline ends the call without a
// failure: the engine reports End for it.)
TEST_F(InCallScreenTest, TheFailureSheetSaysTheOtherPartyIsBusyOrUnreachable)
{
    const struct {
        linphone::Reason reason;
        const char *text;
    } cases[] = {{linphone::Reason::Busy, "The other party is busy."},
                 {linphone::Reason::TemporarilyUnavailable, "The other party cannot be reached."}};
    bed->peer(kC).autoAccept = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        bed->peer(kC).clearObserved();
        QSignalSpy failed(logic(), &InCallScreenLogic::callFailed);
        const CallPtr call = bed->client().call(bed->address(kC));
        ASSERT_TRUE(call);
        ASSERT_EVENTUALLY(bed->peer(kC).lastCall && bed->peer(kC).lastCall->getState() == SipState::IncomingReceived,
                          true);
        bed->peer(kC).lastCall->decline(c.reason);
        ASSERT_EVENTUALLY(failed.count(), 1);
        EXPECT_EQ(failed.at(0).at(0).toString(), QString::fromUtf8(c.text));
        ASSERT_TRUE(bed->hangUpAll());
        if (auto *sheet = root->findChild<QMessageBox *>(QStringLiteral("callFailedAlert")))
            sheet->done(0);
        test::drainEvents();
    }
}

// The keypad sends to the call it was opened for, not to whichever call became current since.
TEST_F(InCallScreenTest, TheKeypadSendsToTheCallItWasOpenedFor)
{
    const CallPtr toB = connectTo(kB);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    QVKInCallKeyPadViewController *keypad = inCall->showKeyPad();
    ASSERT_NE(keypad, nullptr);
    // C comes up (the engine holds B for it) while the keypad is still open for B.
    const CallPtr toC = connectTo(kC);
    ASSERT_EVENTUALLY(logic()->currentCall() && logic()->currentCall()->sipCall() == toC, true);
    ASSERT_TRUE(waitForState(toB, SipState::Paused));
    keypad->keyButton(u'5')->click();

    // Back to B alone: its keys reach B, and C never heard any.
    inCall->hangUpButton()->click();
    ASSERT_TRUE(waitForState(toC, SipState::Released));
    ASSERT_EQ(toB->resume(), 0);
    ASSERT_TRUE(waitForState(toB, SipState::StreamsRunning));
    keypad->keyButton(u'7')->click();
    ASSERT_EVENTUALLY(bed->peer(kB).dtmfs.endsWith(u'7'), true);
    EXPECT_EQ(bed->peer(kC).dtmfs, QString());
    EXPECT_TRUE(keypad->inputField()->text().endsWith(u'7'));
}

// The headset's mute and the screen's follow each other through the headset layer.
TEST_F(InCallScreenTest, TheMuteSwitchDrivesAndFollowsTheHeadsetsMute)
{
    // The headset layer's two ends (the screen keeps them until the fixture drops it).
    struct Headset {
        QList<bool> told;
        bool muted = false;
    };
    const auto headset = std::make_shared<Headset>();
    SessionServices services;
    services.callManager = &bed->client();
    services.callCenter = center.get();
    services.muteHeadset = [headset](bool mute) { headset->told << mute; };
    services.headsetMuted = [headset] { return headset->muted; };
    root->receiveServices(services);
    inCall = root->inCallVC();
    connectTo(kB);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));

    // The screen's switch mutes the headset.
    headset->told.clear();
    inCall->muteButton()->click();
    ASSERT_FALSE(headset->told.isEmpty());
    EXPECT_TRUE(headset->told.last());
    inCall->muteButton()->click();
    EXPECT_FALSE(headset->told.last());
    EXPECT_TRUE(bed->clientCore()->micEnabled());

    // The headset's button mutes: the microphone and the switch follow.
    headset->muted = true;
    NotificationCenter::defaultCenter().post(SpokesEventHandler::kDidReceiveMuteEvent);
    EXPECT_FALSE(bed->clientCore()->micEnabled());
    EXPECT_TRUE(inCall->muteButton()->isChecked());
    EXPECT_EQ(inCall->muteButton()->text(), "Unmute");
    headset->muted = false;
    NotificationCenter::defaultCenter().post(SpokesEventHandler::kDidReceiveMuteEvent);
    EXPECT_TRUE(bed->clientCore()->micEnabled());
    EXPECT_FALSE(inCall->muteButton()->isChecked());
}

// A held call says so on the screen, and Alt+H hangs up even with a Help menu in the window's menu bar.
TEST_F(InCallScreenTest, AHeldCallSaysSoAndAltHHangsUpInTheWindow)
{
    QMainWindow window;
    window.menuBar()->addMenu(QStringLiteral("&Help"))->addAction(QStringLiteral("About"));
    putInto(window);
    window.resize(1100, 700);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, tarnel::test::kStateWaitMs));
    const CallPtr toB = connectTo(kB);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    EXPECT_FALSE(inCall->holdStateLabel()->isVisible());
    inCall->pauseButton()->click();
    ASSERT_TRUE(waitForState(toB, SipState::Paused));
    ASSERT_EVENTUALLY(inCall->holdStateLabel()->isVisible(), true);
    EXPECT_EQ(inCall->holdStateLabel()->text(), QStringLiteral("On hold"));
    inCall->pauseButton()->click();
    ASSERT_TRUE(waitForState(toB, SipState::StreamsRunning));
    ASSERT_EVENTUALLY(inCall->holdStateLabel()->isVisible(), false);

    window.activateWindow();
    inCall->muteButton()->setFocus();
    QTest::keyClick(inCall->muteButton(), Qt::Key_H, Qt::AltModifier);
    EXPECT_TRUE(waitForState(toB, SipState::Released));
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

// Alt+H hangs up from the keypad window too (the screen opened it over the call, and it has the keyboard while
// the user sends keys): not only from the call window.
TEST_F(InCallScreenTest, AltHInTheKeypadWindowHangsUp)
{
    QMainWindow window;
    window.menuBar()->addMenu(QStringLiteral("&Help"))->addAction(QStringLiteral("About"));
    putInto(window);
    window.resize(1100, 700);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, tarnel::test::kStateWaitMs));
    const CallPtr toB = connectTo(kB);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    QVKInCallKeyPadViewController *keypad = inCall->showKeyPad();
    ASSERT_TRUE(QTest::qWaitForWindowActive(keypad, tarnel::test::kStateWaitMs));
    QTest::keyClick(keypad, Qt::Key_H, Qt::AltModifier);
    EXPECT_TRUE(waitForState(toB, SipState::Released));
}

// The in-call window at its minimum size with the call list and the transfer pane open: no pane covers
// another, every key and the number field are where they are drawn, and typing and clicking reach the field.
TEST_F(InCallScreenTest, AtTheWindowsMinimumSizeTheSidePanesAreReachable)
{
    QMainWindow window;
    window.setMinimumSize(980, 680);
    QVKRootInCallViewController *own = putInto(window);
    window.resize(980, 680);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, tarnel::test::kStateWaitMs));
    connectTo(kB);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    inCall->moreButton()->click();
    QTest::mouseClick(inCall->callListButton(), Qt::LeftButton);
    QTest::mouseClick(inCall->transferButton(), Qt::LeftButton);
    test::drainEvents();
    QVKTransferCallViewController *pane = own->transferVC();
    ASSERT_TRUE(pane->isVisible());
    EXPECT_TRUE(own->callListPane()->isVisible());

    const auto inWindow = [&](QWidget *w) { return QRect(w->mapTo(&window, QPoint(0, 0)), w->size()); };
    const auto hit = [&](QWidget *w) {
        QWidget *at = window.childAt(w->mapTo(&window, w->rect().center()));
        return at == w || (at && w->isAncestorOf(at));
    };
    EXPECT_TRUE(window.rect().contains(inWindow(own->sidePane())));
    EXPECT_TRUE(window.rect().contains(inWindow(own->callListPane())));
    for (QWidget *w : std::initializer_list<QWidget *>{pane->numberField(), pane->keyButton(u'1'), pane->keyButton(u'3'),
                                                      pane->keyButton(u'5'), pane->keyButton(u'#'), pane->closeButton()}) {
        SCOPED_TRACE(w->objectName().toStdString());
        EXPECT_TRUE(hit(w));
    }
    // The in-call screen's controls wrap rather than being cut.
    for (QPushButton *b : {inCall->muteButton(), inCall->pauseButton(), inCall->cameraButton(), inCall->hangUpButton()}) {
        SCOPED_TRACE(b->objectName().toStdString());
        EXPECT_GE(b->width(), b->sizeHint().width());
        EXPECT_TRUE(inCall->rect().contains(QRect(b->mapTo(inCall, QPoint(0, 0)), b->size())));
        EXPECT_TRUE(hit(b));
    }

    QWidget *field = window.childAt(pane->numberField()->mapTo(&window, pane->numberField()->rect().center()));
    ASSERT_NE(field, nullptr);
    QTest::mouseClick(field, Qt::LeftButton, {}, field->rect().center());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("20"));
    QWidget *five = window.childAt(pane->keyButton(u'5')->mapTo(&window, pane->keyButton(u'5')->rect().center()));
    ASSERT_NE(five, nullptr);
    QTest::mouseClick(five, Qt::LeftButton, {}, five->rect().center());
    EXPECT_EQ(pane->numberField()->text(), QStringLiteral("205"));
}

// A screen reader's "Toggle" on the switches, and "Press" on the pane's close button, do what a click does:
// the microphone mutes, B is put on hold, the transfer pane opens and closes.
TEST_F(InCallScreenTest, TheSwitchesAccessibleActionsMuteHoldAndOpenTheTransferPaneAsAClickDoes)
{
    const CallPtr toB = connectTo(kB);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    const CallPtr atB = peerCall(bed->peer(kB));
    ASSERT_TRUE(atB);
    const QString toggle = QAccessibleActionInterface::toggleAction();
    const QString press = QAccessibleActionInterface::pressAction();

    doAccessibleAction(inCall->muteButton(), toggle);
    EXPECT_FALSE(bed->clientCore()->micEnabled());
    EXPECT_TRUE(inCall->muteButton()->isChecked());
    EXPECT_EQ(inCall->muteButton()->text(), "Unmute");
    doAccessibleAction(inCall->muteButton(), toggle);
    EXPECT_TRUE(bed->clientCore()->micEnabled());
    EXPECT_EQ(inCall->muteButton()->text(), "Mute");
    // "Press" on a switch is a click: it mutes once, not twice.
    QAccessible::queryAccessibleInterface(inCall->muteButton())->actionInterface()->doAction(press);
    ASSERT_EVENTUALLY(bed->clientCore()->micEnabled(), false);
    EXPECT_EQ(inCall->muteButton()->text(), "Unmute");
    doAccessibleAction(inCall->muteButton(), toggle);
    EXPECT_TRUE(bed->clientCore()->micEnabled());

    doAccessibleAction(inCall->pauseButton(), toggle);
    ASSERT_TRUE(waitForState(atB, SipState::PausedByRemote));
    ASSERT_TRUE(waitForState(toB, SipState::Paused));
    EXPECT_EQ(inCall->pauseButton()->text(), "Resume");
    doAccessibleAction(inCall->pauseButton(), toggle);
    ASSERT_TRUE(waitForState(atB, SipState::StreamsRunning));
    ASSERT_TRUE(waitForState(toB, SipState::StreamsRunning));
    EXPECT_EQ(inCall->pauseButton()->text(), "Hold");

    doAccessibleAction(inCall->moreButton(), toggle);
    ASSERT_TRUE(inCall->moreActionBox()->isVisible());
    doAccessibleAction(inCall->transferButton(), toggle);
    EXPECT_TRUE(root->sidePane()->isVisible());
    EXPECT_TRUE(root->transferVC()->isVisible());
    EXPECT_FALSE(root->addCallVC()->isVisible());
    doAccessibleAction(root->transferVC()->closeButton(), press);
    ASSERT_EVENTUALLY(root->sidePane()->isVisible(), false);
    EXPECT_FALSE(inCall->transferButton()->isChecked());
    // Toggled on and off again: the pane opens and folds as it does for the mouse.
    doAccessibleAction(inCall->transferButton(), toggle);
    EXPECT_TRUE(root->sidePane()->isVisible());
    doAccessibleAction(inCall->transferButton(), toggle);
    EXPECT_FALSE(root->sidePane()->isVisible());

    // The call list's switch shows the list, whose row says what it draws.
    doAccessibleAction(inCall->callListButton(), toggle);
    ASSERT_TRUE(root->callListPane()->isVisible());
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(root->callListVC()->outlineView());
    ASSERT_TRUE(list);
    QString rowName;
    for (int i = 0; i < list->childCount(); ++i)
        if (QAccessibleInterface *child = list->child(i); child && child->role() != QAccessible::ColumnHeader)
            rowName = child->text(QAccessible::Name);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Bob Builder, current call, 0:0\\d:\\d\\d$")).match(rowName).hasMatch())
        << rowName.toStdString();
}

// The mini window's switches act on their accessible "Toggle" too.
TEST_F(InCallScreenTest, TheMiniWindowsMicrophoneSwitchMutesThroughItsAccessibleAction)
{
    connectTo(kB);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    root->userDidTapMinimize();
    QPointer<QVKMiniInCallViewController> mini = inCall->miniWindow();
    ASSERT_TRUE(mini);
    doAccessibleAction(mini->micButton(), QAccessibleActionInterface::toggleAction());
    EXPECT_FALSE(bed->clientCore()->micEnabled());
    EXPECT_EQ(inCall->muteButton()->text(), "Unmute");
    doAccessibleAction(mini->micButton(), QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(bed->clientCore()->micEnabled());
    inCall->closeMiniWindow();
}

// Merged, and bridged by the PBX (played here by B's and C's cores: C's leg ends, B's call carries the
// conference): the screen's switches act on the conference and show what it is in, and the keys reach it.
TEST_F(InCallScreenTest, InAConferenceMuteHoldCameraAndTheKeypadActOnTheConference)
{
    test::MergeBridge pbx;
    pbx.attach(bed->peer(kB).core());
    pbx.attach(bed->peer(kC).core());
    CallPtr toB;
    CallPtr toC;
    mergeBAndC(toB, toC);
    ASSERT_TRUE(waitForState(toC, SipState::Released));
    ASSERT_TRUE(waitForState(toB, SipState::StreamsRunning));
    ASSERT_EVENTUALLY(root->callList()->conferenceConfirmed(), true);
    EXPECT_EQ(pbx.bridgedLegs(), 1);
    ASSERT_TRUE(logic()->showsConference());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Conference: ")).match(inCall->remoteNameLabel()->text()).hasMatch())
        << inCall->remoteNameLabel()->text().toStdString();
    logic()->updateTimeLabel();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^0:00:[0-5][0-9]$")).match(inCall->callDurationLabel()->text()).hasMatch())
        << inCall->callDurationLabel()->text().toStdString();
    const CallPtr atB = peerCall(bed->peer(kB));
    ASSERT_TRUE(atB);

    // Mute: the engine's microphone, the switch and its caption.
    inCall->muteButton()->click();
    EXPECT_FALSE(bed->clientCore()->micEnabled());
    EXPECT_TRUE(inCall->muteButton()->isChecked());
    EXPECT_EQ(inCall->muteButton()->text(), "Unmute");
    inCall->muteButton()->click();
    EXPECT_TRUE(bed->clientCore()->micEnabled());
    EXPECT_FALSE(inCall->muteButton()->isChecked());
    EXPECT_EQ(inCall->muteButton()->text(), "Mute");

    // Hold: the conference's call is held (B hears it), and the switch says so until it resumes.
    inCall->pauseButton()->click();
    ASSERT_TRUE(waitForState(toB, SipState::Paused));
    ASSERT_TRUE(waitForState(atB, SipState::PausedByRemote));
    ASSERT_EVENTUALLY(inCall->holdStateLabel()->isVisible(), true);
    EXPECT_TRUE(inCall->pauseButton()->isChecked());
    EXPECT_EQ(inCall->pauseButton()->text(), "Resume");
    // The call list's conference button says what it would do now.
    auto *conferenceHold = root->callListVC()->findChild<QPushButton *>(QStringLiteral("conferenceHold"));
    ASSERT_NE(conferenceHold, nullptr);
    EXPECT_EQ(conferenceHold->accessibleName(), QStringLiteral("Resume Conference"));
    inCall->pauseButton()->click();
    ASSERT_TRUE(waitForState(toB, SipState::StreamsRunning));
    ASSERT_TRUE(waitForState(atB, SipState::StreamsRunning));
    ASSERT_EVENTUALLY(inCall->pauseButton()->isChecked(), false);
    EXPECT_EQ(conferenceHold->accessibleName(), QStringLiteral("Hold Conference"));
    EXPECT_EQ(inCall->pauseButton()->text(), "Hold");
    EXPECT_FALSE(inCall->holdStateLabel()->isVisible());

    // The keypad's keys reach the conference.
    QVKInCallKeyPadViewController *keypad = inCall->showKeyPad();
    ASSERT_NE(keypad, nullptr);
    keypad->keyButton(u'4')->click();
    ASSERT_EVENTUALLY(bed->peer(kB).dtmfs, QStringLiteral("4"));
    EXPECT_EQ(keypad->inputField()->text(), "4");

    // The camera is the conference call's, and video is asked of the PBX.
    const auto core = bed->clientCore();
    core->setVideoDisplayFilter("MSExtDisplay");
    core->enableVideoCapture(true);
    core->enableVideoDisplay(true);
    inCall->cameraButton()->click();
    EXPECT_TRUE(toB->cameraEnabled());
    ASSERT_EVENTUALLY(atB->getRemoteParams() && atB->getRemoteParams()->videoEnabled(), true);
    // B answers without video: the switch goes back off.
    ASSERT_TRUE(waitForState(toB, SipState::StreamsRunning));
    ASSERT_EVENTUALLY(inCall->cameraButton()->isChecked(), false);

    inCall->hangUpButton()->click();
    EXPECT_TRUE(waitForState(toB, SipState::Released));
    EXPECT_EVENTUALLY(window.mainScreens, 1);
}

// Merged, but no PBX bridges the calls: the screen says it waits for that instead of a clock standing at
// 0:00:00, and its switches act on the call that still carries the sound (C; B is held for the merge).
TEST_F(InCallScreenTest, AConferenceThePbxHasNotBridgedSaysSoAndItsSwitchesActOnItsLiveCall)
{
    CallPtr toB;
    CallPtr toC;
    mergeBAndC(toB, toC);
    logic()->updateTimeLabel();
    EXPECT_EQ(inCall->callDurationLabel()->text(), QStringLiteral("Waiting for the PBX to join the calls…"));
    EXPECT_FALSE(inCall->pauseButton()->isChecked());

    inCall->muteButton()->click();
    EXPECT_FALSE(bed->clientCore()->micEnabled());
    EXPECT_EQ(inCall->muteButton()->text(), "Unmute");
    inCall->muteButton()->click();
    EXPECT_TRUE(bed->clientCore()->micEnabled());

    // (The library holds no call whose merge request waits for its answer: C's is answered first.)
    ASSERT_EVENTUALLY(InfoRequestWatch::awaitingAnswer(toC), false);
    inCall->pauseButton()->click();
    ASSERT_TRUE(waitForState(toC, SipState::Paused));
    EXPECT_EQ(toB->getState(), SipState::Paused);
    ASSERT_EVENTUALLY(inCall->pauseButton()->text(), QStringLiteral("Resume"));
    EXPECT_TRUE(inCall->pauseButton()->isChecked());
    inCall->pauseButton()->click();
    ASSERT_TRUE(waitForState(toC, SipState::StreamsRunning));
    ASSERT_EVENTUALLY(inCall->pauseButton()->text(), QStringLiteral("Hold"));
    EXPECT_EQ(toB->getState(), SipState::Paused);

    QVKInCallKeyPadViewController *keypad = inCall->showKeyPad();
    ASSERT_NE(keypad, nullptr);
    keypad->keyButton(u'7')->click();
    ASSERT_EVENTUALLY(bed->peer(kC).dtmfs, QStringLiteral("7"));
    EXPECT_EQ(bed->peer(kB).dtmfs, QString());
    EXPECT_EQ(inCall->callDurationLabel()->text(), QStringLiteral("Waiting for the PBX to join the calls…"));
}

// The microphone's mute is the engine's: the call that ended muted leaves it on for the next call.
TEST_F(InCallScreenTest, ACallThatEndedMutedLeavesTheNextCallsMicrophoneOn)
{
    const CallPtr toB = connectTo(kB);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    inCall->muteButton()->click();
    ASSERT_FALSE(bed->clientCore()->micEnabled());
    inCall->hangUpButton()->click();
    ASSERT_TRUE(waitForState(toB, SipState::Released));
    ASSERT_EVENTUALLY(window.mainScreens, 1);
    EXPECT_TRUE(bed->clientCore()->micEnabled());

    connectTo(kC);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), kC);
    EXPECT_TRUE(bed->clientCore()->micEnabled());
    EXPECT_FALSE(inCall->muteButton()->isChecked());
    EXPECT_EQ(inCall->muteButton()->text(), "Mute");
}

// The same without a screen to see it: the engine's last call ending turns the microphone on again.
TEST_F(InCallScreenTest, TheCallCenterTurnsTheMicrophoneOnWhenTheEnginesLastCallEnds)
{
    root.reset();
    const CallPtr toB = connectTo(kB);
    bed->clientCore()->enableMic(false);
    ASSERT_EQ(toB->terminate(), 0);
    ASSERT_TRUE(waitForState(toB, SipState::Released));
    EXPECT_EVENTUALLY(bed->clientCore()->micEnabled(), true);
}

// The box of a call that failed stands in no live call's way: the call that comes up after it (the busy
// party's call-back answered) is muted and held from the screen while the box is still up.
TEST_F(InCallScreenTest, TheFailedCallsBoxLeavesTheLiveCallsControlsReachable)
{
    QMainWindow mainWindow;
    putInto(mainWindow);
    mainWindow.resize(1100, 700);
    mainWindow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&mainWindow, tarnel::test::kStateWaitMs));
    bed->peer(kC).autoAccept = false;
    const CallPtr busy = bed->client().call(bed->address(kC));
    ASSERT_TRUE(busy);
    ASSERT_EVENTUALLY(bed->peer(kC).lastCall && bed->peer(kC).lastCall->getState() == SipState::IncomingReceived, true);
    bed->peer(kC).lastCall->decline(linphone::Reason::Busy);
    QMessageBox *box = nullptr;
    ASSERT_EVENTUALLY((box = mainWindow.findChild<QMessageBox *>(QStringLiteral("callFailedAlert"))) != nullptr, true);
    EXPECT_EQ(box->informativeText(), QStringLiteral("The other party is busy."));
    ASSERT_TRUE(waitForState(busy, SipState::Released));

    // The box blocks nothing while it is up.
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Another call becomes current: the box of the call that is over goes, and the live call's controls act.
    QPointer<QMessageBox> open = box;
    const CallPtr toB = connectTo(kB);
    ASSERT_EVENTUALLY(logic()->currentCall() && logic()->currentCall()->sipCall() == toB, true);
    EXPECT_EVENTUALLY(open.isNull(), true);
    EXPECT_EQ(mainWindow.findChild<QMessageBox *>(QStringLiteral("callFailedAlert")), nullptr);
    EXPECT_EQ(window.mainScreens, 0);
    inCall->muteButton()->click();
    EXPECT_FALSE(bed->clientCore()->micEnabled());
    inCall->pauseButton()->click();
    ASSERT_TRUE(waitForState(toB, SipState::Paused));
    inCall->pauseButton()->click();
    ASSERT_TRUE(waitForState(toB, SipState::StreamsRunning));
    ASSERT_NE(logic()->currentCall(), nullptr);
    EXPECT_EQ(logic()->currentCall()->sipCall(), toB);
}

// The busy party calls back and is answered while the box of the call that failed is still up: the screen
// shows that party's picture, as for any call.
TEST_F(InCallScreenTest, ACallBackAnsweredWhileTheFailedCallsBoxIsUpShowsTheCallersPicture)
{
    QVKAvatarManager::setScreenScaleForTesting(1);
    QTemporaryDir cacheFolder;
    ASSERT_TRUE(cacheFolder.isValid());
    auto cache = std::make_shared<AvatarCache>(cacheFolder.path());
    // Nothing answers there: the screen has the cached picture only.
    QVKAvatarManager avatars(nullptr, QUrl(QStringLiteral("http://127.0.0.1:9/")), cache);
    QImage picture(48, 48, QImage::Format_ARGB32);
    picture.fill(QColor(200, 40, 40));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "PNG"));
    ASSERT_TRUE(cache->store(QVKAvatarManager::cacheKey(avatars.avatarURL(kC, false, true)), png));
    QMainWindow mainWindow;
    QVKRootInCallViewController *own = putInto(mainWindow);
    SessionServices services;
    services.callManager = &bed->client();
    services.callCenter = center.get();
    services.avatarManager = &avatars;
    own->receiveServices(services);
    inCall = own->inCallVC();
    mainWindow.resize(1100, 700);
    mainWindow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&mainWindow, tarnel::test::kStateWaitMs));

    // C is called and is busy: the box says so.
    bed->peer(kC).autoAccept = false;
    const CallPtr busy = bed->client().call(bed->address(kC));
    ASSERT_TRUE(busy);
    ASSERT_EVENTUALLY(bed->peer(kC).lastCall && bed->peer(kC).lastCall->getState() == SipState::IncomingReceived, true);
    ASSERT_FALSE(inCall->audioAvatarImageView()->image().isNull()) << "C's picture while C is called";
    bed->peer(kC).lastCall->decline(linphone::Reason::Busy);
    QMessageBox *box = nullptr;
    ASSERT_EVENTUALLY((box = mainWindow.findChild<QMessageBox *>(QStringLiteral("callFailedAlert"))) != nullptr, true);
    ASSERT_TRUE(waitForState(busy, SipState::Released));
    ASSERT_TRUE(box->isVisible());

    // C calls back; the user answers while the box is still up.
    ASSERT_TRUE(bed->peer(kC).core()->invite("sip:1001@127.0.0.1"));
    CallPtr back;
    ASSERT_EVENTUALLY(
        [&] {
            for (const auto &call : bed->clientCore()->getCalls())
                if (call->getState() == SipState::IncomingReceived)
                    back = call;
            return back != nullptr;
        }(),
        true);
    ASSERT_EQ(back->accept(), 0);
    ASSERT_TRUE(waitForState(back, SipState::StreamsRunning));
    ASSERT_EVENTUALLY(logic()->currentCall() && logic()->currentCall()->sipCall() == back, true);
    test::drainEvents();
    EXPECT_EQ(inCall->remoteNameLabel()->text(), kC);
    const QImage shown = inCall->audioAvatarImageView()->image();
    ASSERT_FALSE(shown.isNull()) << "the generic picture shows for the caller who has one";
    EXPECT_EQ(shown.convertToFormat(QImage::Format_ARGB32), picture);
    QVKAvatarManager::setScreenScaleForTesting(0);
}

// A call made from a conference fails (nobody has the number) and the user goes back to the conference: the
// failed call's box goes, as it does when a held listed call is resumed.
TEST_F(InCallScreenTest, TheFailedCallsBoxGoesWhenTheHeldConferenceIsResumed)
{
    // Bridged by the PBX, as the platform's conferences are (played here by B's and C's cores).
    test::MergeBridge pbx;
    pbx.attach(bed->peer(kB).core());
    pbx.attach(bed->peer(kC).core());
    CallPtr toB;
    CallPtr toC;
    mergeBAndC(toB, toC);
    ASSERT_TRUE(waitForState(toB, SipState::StreamsRunning));
    ASSERT_EVENTUALLY(root->callList()->conferenceConfirmed(), true);
    ASSERT_EVENTUALLY(root->callList()->conferenceOnHold(), false);
    ASSERT_TRUE(root->callList()->placeCall(QStringLiteral("2999"), QString(), false));
    QMessageBox *box = nullptr;
    ASSERT_EVENTUALLY((box = root->findChild<QMessageBox *>(QStringLiteral("callFailedAlert"))) != nullptr, true);
    ASSERT_EVENTUALLY(root->callList()->conferenceOnHold(), true);
    // The hold done at the engine (B's call carries the bridged conference) before the user resumes it.
    ASSERT_TRUE(waitForState(toB, SipState::Paused));
    QPointer<QMessageBox> open = box;
    EXPECT_TRUE(box->isVisible());
    ASSERT_TRUE(root->callList()->setConferenceHold(false));
    ASSERT_EVENTUALLY(root->callList()->conferenceOnHold(), false);
    EXPECT_EVENTUALLY(open.isNull(), true);
    EXPECT_TRUE(logic()->showsConference());
    EXPECT_EQ(window.mainScreens, 0);
}

// Keys typed quickly (a PIN into a voice menu, 4 keys in a row) reach the other side whole and in order: the
// media library sends one key's tone at a time and would drop the keys asked for meanwhile.
TEST_F(InCallScreenTest, KeysTypedQuicklyReachThePeerWholeAndInOrder)
{
    const CallPtr toB = connectTo(kB);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    QVKInCallKeyPadViewController *keypad = inCall->showKeyPad();
    ASSERT_NE(keypad, nullptr);
    for (QChar key : QStringLiteral("4821#"))
        keypad->keyButton(key)->click();
    EXPECT_EQ(keypad->inputField()->text(), QStringLiteral("4821#"));
    // More keys as soon as the first one arrived, while the others are still on their way: they join the line.
    ASSERT_EVENTUALLY(bed->peer(kB).dtmfs.isEmpty(), false);
    for (QChar key : QStringLiteral("99"))
        keypad->keyButton(key)->click();
    EXPECT_EVENTUALLY(bed->peer(kB).dtmfs, QStringLiteral("4821#99"));
    EXPECT_EQ(keypad->inputField()->text(), QStringLiteral("4821#99"));
}

// The transfer and add-call panes take the keyboard when they open: the digits typed next are their number.
// Closed, they hand it back to the button that opened them.
TEST_F(InCallScreenTest, TheSidePanesTakeTheKeyboardWhenTheyOpen)
{
    QMainWindow mainWindow;
    QVKRootInCallViewController *own = putInto(mainWindow);
    mainWindow.resize(1100, 700);
    mainWindow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&mainWindow, tarnel::test::kStateWaitMs));
    mainWindow.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&mainWindow, tarnel::test::kStateWaitMs));
    connectTo(kB);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    inCall->moreButton()->click();
    const struct {
        QPushButton *opener;
        KeypadSidePane *pane;
    } panes[] = {{inCall->transferButton(), own->transferVC()}, {inCall->addCallButton(), own->addCallVC()}};
    for (const auto &p : panes) {
        SCOPED_TRACE(p.pane->objectName().toStdString());
        p.opener->setFocus();
        QTest::keyClick(p.opener, Qt::Key_Space);
        ASSERT_TRUE(p.pane->isVisible());
        EXPECT_EQ(QApplication::focusWidget(), p.pane->numberField());
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("2003"));
        EXPECT_EQ(p.pane->numberField()->text(), QStringLiteral("2003"));
        p.pane->closeButton()->click();
        EXPECT_FALSE(p.pane->isVisible());
        EXPECT_EQ(QApplication::focusWidget(), p.opener);
    }
}

// A blind transfer the other side could not carry out (its call to the number failed) says so, and the call
// stays with us.
TEST_F(InCallScreenTest, ABlindTransferThatFailsSaysSoAndTheCallStays)
{
    const CallPtr toB = connectTo(kB);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    EXPECT_FALSE(inCall->transferNoticeLabel()->isVisible());
    inCall->moreButton()->click();
    inCall->transferButton()->click();
    QVKTransferCallViewController *transfer = root->transferVC();
    ASSERT_TRUE(transfer->isVisible());
    // Nobody has 2099: B's call to it is refused with "Not Found".
    for (QChar key : QStringLiteral("2099"))
        transfer->keyButton(key)->click();
    transfer->blindTransferButton()->click();
    ASSERT_EVENTUALLY(inCall->transferNoticeLabel()->isVisible(), true);
    EXPECT_EQ(inCall->transferNoticeLabel()->text(),
              QStringLiteral("The transfer to 2099 did not go through: the call is still yours."));
    EXPECT_FALSE(CallModel::isEnded(CallModel::State(int(toB->getState()))));
    EXPECT_EQ(logic()->currentCall()->sipCall(), toB);
}

// An attended transfer the other party turns down (C's phone declines B's call that would replace ours) says so
// on the consultation's screen and no longer offers "Transfer <name>", which could do nothing more; both calls
// stay with us.
TEST_F(InCallScreenTest, AnAttendedTransferThatIsTurnedDownSaysSoAndNoLongerOffersTheTransfer)
{
    InCallScreenLogic::setTurnSettleMs(0);
    const CallPtr toB = connectTo(kB);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    inCall->moreButton()->click();
    inCall->transferButton()->click();
    QVKTransferCallViewController *transfer = root->transferVC();
    ASSERT_TRUE(transfer->isVisible());
    for (QChar key : kC)
        transfer->keyButton(key)->click();
    transfer->consultingTransferButton()->click();
    ASSERT_EVENTUALLY(logic()->view().transferConfirmVisible, true);
    QPushButton *confirm = inCall->transferCallButton();
    ASSERT_EVENTUALLY(confirm->isVisibleTo(inCall), true);
    EXPECT_EQ(confirm->text(), QStringLiteral("Transfer 2002"));
    const CallPtr toC = logic()->currentCall()->sipCall();
    // C's phone rings with the call that would replace ours instead of taking it at once, and declines it.
    test::PeerCore &c = bed->peer(kC);
    c.autoAccept = false;
    c.core()->getConfig()->setInt("sip", "auto_answer_replacing_calls", 0);
    const auto restore = qScopeGuard([&c] { c.core()->getConfig()->setInt("sip", "auto_answer_replacing_calls", 1); });
    EXPECT_FALSE(inCall->transferNoticeLabel()->isVisible());
    confirm->click();
    const auto ringingAtC = [&c]() -> CallPtr {
        for (const CallPtr &call : c.core()->getCalls())
            if (call->getState() == SipState::IncomingReceived)
                return call;
        return nullptr;
    };
    ASSERT_EVENTUALLY(ringingAtC() != nullptr, true, 30000);
    ASSERT_EQ(ringingAtC()->decline(linphone::Reason::Declined), 0);
    ASSERT_EVENTUALLY(inCall->transferNoticeLabel()->isVisible(), true, 30000);
    EXPECT_EQ(inCall->transferNoticeLabel()->text(),
              QStringLiteral("The transfer to 2003 did not go through: the call is still yours."));
    EXPECT_FALSE(logic()->view().transferConfirmVisible);
    EXPECT_FALSE(confirm->isVisibleTo(inCall));
    EXPECT_EQ(logic()->currentCall()->sipCall(), toC);
    EXPECT_FALSE(CallModel::isEnded(CallModel::State(int(toB->getState()))));
    EXPECT_FALSE(CallModel::isEnded(CallModel::State(int(toC->getState()))));
}

// A hold the engine could not send (its merge request never answered) is not left looking done: the switch shows
// the call streaming again, and the notice line says the hold did not happen.
TEST_F(InCallScreenTest, AHoldTheEngineCouldNotSendSaysSoAndTheSwitchShowsTheCallGoingOn)
{
    const CallPtr toB = connectTo(kB);
    ASSERT_EVENTUALLY(inCall->remoteNameLabel()->text(), QStringLiteral("Bob Builder"));
    EXPECT_FALSE(inCall->transferNoticeLabel()->isVisible());
    emit bed->client().holdRefused(toB);
    ASSERT_EVENTUALLY(inCall->transferNoticeLabel()->isVisible(), true);
    EXPECT_EQ(inCall->transferNoticeLabel()->text(), QStringLiteral("The call could not be held: it goes on."));
    EXPECT_FALSE(inCall->pauseButton()->isChecked());
    EXPECT_EQ(inCall->pauseButton()->text(), QStringLiteral("Hold"));
    EXPECT_EQ(toB->getState(), linphone::Call::State::StreamsRunning);
}
