// The in-call window against real SIP cores: the program's engine (1001) and two parties, B (2002) and C (2003),
// registered at kamailio on loopback, shared by all tests of this program. The in-call window is made as the
// main window makes it (its services handed over, a window controller that records what it is asked).
#include "calling/CallListModel.h"
#include "calling/QVKCallCenter.h"
#include "helpers/LoopbackBed.h"
#include "support/TestKit.h"
#include "ui/calls/CallScreens.h"
#include "ui/common/SharedViews.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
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
        QRegularExpression(QStringLiteral("^0:00:0[0-9]$")).match(inCall->callDurationLabel()->text()).hasMatch())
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
        QRegularExpression(QStringLiteral("^0:00:0[0-9]$")).match(inCall->callDurationLabel()->text()).hasMatch(),
        true);
    test::drainEvents();
    QTest::qWait(50);
    RunningTimeRepaintWatch watch(root.get());
    const QString before = inCall->callDurationLabel()->text();
    // The screen's own timer ticks: the next second's text, painted.
    ASSERT_EVENTUALLY(inCall->callDurationLabel()->text() != before, true, 3000);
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
    // The call left is the held one: the hold switch says so and resumes it.
    EXPECT_TRUE(inCall->pauseButton()->isChecked());
    EXPECT_EQ(inCall->pauseButton()->text(), "Resume");
    inCall->pauseButton()->click();
    ASSERT_TRUE(waitForState(toB, SipState::StreamsRunning));
    ASSERT_TRUE(waitForState(peerCall(bed->peer(kB)), SipState::StreamsRunning));
    EXPECT_EQ(inCall->pauseButton()->text(), "Hold");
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
    inCall->cameraButton()->click();
    EXPECT_TRUE(toB->cameraEnabled());
    EXPECT_EQ(inCall->cameraButton()->text(), "Camera On");
    ASSERT_EVENTUALLY(atB->getRemoteParams() && atB->getRemoteParams()->videoEnabled(), true);
    // B has no camera and answers without video: the call goes on as audio, the camera switch off.
    ASSERT_TRUE(waitForState(toB, SipState::StreamsRunning));
    ASSERT_EVENTUALLY(inCall->cameraButton()->isChecked(), false);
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
