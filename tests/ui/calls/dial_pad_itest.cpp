// The dial pad against real SIP cores: the program's engine (1001) and the parties B (2002) and C (2003),
// registered at kamailio on loopback. The dial pad gets the session's services as the main screen hands them.
#include "calling/CallListModel.h"
#include "calling/CallManager.h"
#include "calling/QVKCallCenter.h"
#include "foundation/NotificationCenter.h"
#include "helpers/LoopbackBed.h"
#include "support/TestKit.h"
#include "ui/calls/CallScreens.h"
#include "ui/calls/DialPadWidgets.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

#include <algorithm>

using namespace tarnel;
using tarnel::test::waitForState;
using SipState = linphone::Call::State;

namespace {

bool sawIncoming(const test::PeerCore &peer)
{
    return std::find(peer.callStates.begin(), peer.callStates.end(), SipState::IncomingReceived)
        != peer.callStates.end();
}

QString lastCalleeUser(const std::shared_ptr<linphone::Core> &core)
{
    const auto log = core->getLastOutgoingCallLog();
    return log && log->getToAddress() ? QString::fromStdString(log->getToAddress()->getUsername()) : QString();
}

QPushButton *questionButton(QMessageBox *box, QMessageBox::ButtonRole role)
{
    for (QAbstractButton *button : box->buttons())
        if (box->buttonRole(button) == role)
            return qobject_cast<QPushButton *>(button);
    return nullptr;
}

} // namespace

class DialPadItest : public test::RegistrarBedTest
{
protected:
    void SetUp() override
    {
        RegistrarBedTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        bed->peer(kB).autoAccept = false;
        bed->peer(kC).autoAccept = false;
        center = std::make_unique<QVKCallCenter>(&bed->client(), nullptr);
        pad = std::make_unique<QVKKeyPadViewController>();
        SessionServices services;
        services.callManager = &bed->client();
        services.callCenter = center.get();
        services.urlActions = [this] { return &queue; };
        pad->receiveServices(services);
        pad->show();
        NotificationCenter::defaultCenter().addObserver(CallManager::kUserDidMakeCall, pad.get(),
                                                        [this](const Notification &) { ++callsMade; });
    }
    void TearDown() override
    {
        if (!bed || !bed->started())
            return;
        RegistrarBedTest::TearDown();
        pad.reset();
        center.reset();
    }

    std::unique_ptr<QVKCallCenter> center;
    std::unique_ptr<QVKKeyPadViewController> pad;
    QList<URLAction> queue;
    int callsMade = 0;
};

TEST_F(DialPadItest, TypedNumberAndEnterRingTheParty_ThenRedialFillsWithoutCalling)
{
    QTest::keyClicks(pad->numberInputField(), kB);
    QTest::keyClick(pad->numberInputField(), Qt::Key_Return);
    EXPECT_EQ(pad->numberInputField()->text(), QString());
    EXPECT_TRUE(pad->deleteButton()->isHidden());
    // The main screen opens the in-call window on this announcement.
    EXPECT_EQ(callsMade, 1);
    ASSERT_EVENTUALLY(sawIncoming(bed->peer(kB)), true);
    EXPECT_TRUE(bed->peer(kB).lastCall && !bed->peer(kB).lastCall->getRemoteParams()->videoEnabled());
    ASSERT_TRUE(bed->hangUpAll());

    // Redial: the call button on an empty field fills in the number and dials nothing.
    pad->callButton()->click();
    EXPECT_EQ(pad->numberInputField()->text(), kB);
    EXPECT_FALSE(pad->deleteButton()->isHidden());
    EXPECT_EQ(callsMade, 1);
    EXPECT_EQ(bed->clientCore()->getCallsNb(), 0);
}

// Call pressed while a call rings in: the engine places no call. What the user typed stays in the field and the
// line under it says why; once the ringing call is declined, the same number is called.
TEST_F(DialPadItest, CallPressedWhileACallRingsKeepsTheNumberAndSaysWhy)
{
    const auto ringing = bed->peer(kB).core()->invite("sip:1001@127.0.0.1");
    ASSERT_TRUE(ringing);
    const auto ringingHere = []() -> std::shared_ptr<linphone::Call> {
        const auto calls = bed->clientCore()->getCalls();
        return calls.size() == 1 && calls.front()->getState() == SipState::IncomingReceived ? calls.front() : nullptr;
    };
    ASSERT_EVENTUALLY(ringingHere() != nullptr, true);
    const std::shared_ptr<linphone::Call> here = ringingHere();

    QTest::keyClicks(pad->numberInputField(), kC);
    pad->callButton()->click();
    EXPECT_EQ(pad->numberInputField()->text(), kC);
    EXPECT_FALSE(pad->deleteButton()->isHidden());
    const QString why = QStringLiteral("The call was not placed while another call rings or connects: answer, "
                                       "decline or end that call, then call again.");
    EXPECT_TRUE(pad->notDialableLabel()->isVisible());
    EXPECT_EQ(pad->notDialableLabel()->text(), why);
    EXPECT_EQ(callsMade, 0);
    EXPECT_EQ(bed->clientCore()->getCallsNb(), 1);
    EXPECT_EQ(here->getState(), SipState::IncomingReceived);

    // Declined, the ringing call is gone: the number still there is called.
    ASSERT_EQ(here->decline(linphone::Reason::Declined), 0);
    ASSERT_TRUE(waitForState(here, SipState::Released));
    pad->callButton()->click();
    EXPECT_EQ(pad->numberInputField()->text(), QString());
    EXPECT_FALSE(pad->notDialableLabel()->isVisible());
    EXPECT_EQ(callsMade, 1);
    EXPECT_EVENTUALLY(sawIncoming(bed->peer(kC)), true);
}

TEST_F(DialPadItest, KeysAndVideoButtonPlaceAVideoCall)
{
    for (QChar key : kC)
        pad->keyButton(key)->click();
    pad->videoCallButton()->click();
    ASSERT_EVENTUALLY(sawIncoming(bed->peer(kC)), true);
    ASSERT_TRUE(bed->peer(kC).lastCall);
    EXPECT_TRUE(bed->peer(kC).lastCall->getRemoteParams()->videoEnabled());
    EXPECT_FALSE(sawIncoming(bed->peer(kB)));
}

TEST_F(DialPadItest, CallPullingDialsTheFixedDestination)
{
    QTest::keyClicks(pad->numberInputField(), QStringLiteral("5678"));
    pad->callPullingButton()->click();
    EXPECT_EQ(pad->numberInputField()->text(), QString());
    EXPECT_EQ(callsMade, 1);
    // The engine logs the call once it is over (nobody answers to that name here).
    EXPECT_EVENTUALLY(lastCalleeUser(bed->clientCore()), QStringLiteral("Call-Pulling"));
    EXPECT_FALSE(sawIncoming(bed->peer(kB)));
}

TEST_F(DialPadItest, UrlCallEndingEveryCallDialsOnlyAfterTheUsersWord)
{
    // B is on a call with us.
    bed->peer(kB).autoAccept = true;
    const auto first = bed->client().call(bed->address(kB));
    ASSERT_TRUE(first && waitForState(first, SipState::StreamsRunning));
    callsMade = 0;

    const URLAction link =
        URLAction::call({{QStringLiteral("call-target"), QStringLiteral("sip:2003@elsewhere.example")},
                         {QStringLiteral("call-type"), QStringLiteral("video")},
                         {QStringLiteral("call-behavior"), QStringLiteral("end")}});
    // Declined: the call goes on, nothing is dialled, the link is gone.
    queue = {link};
    pad->handleURLActions();
    ASSERT_TRUE(pad->openQuestion());
    EXPECT_TRUE(pad->openQuestion()->text().contains(QStringLiteral("2003")));
    EXPECT_FALSE(pad->openQuestion()->text().contains(QStringLiteral("elsewhere")));
    questionButton(pad->openQuestion(), QMessageBox::RejectRole)->click();
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(first->getState(), SipState::StreamsRunning);
    EXPECT_EQ(callsMade, 0);

    // Confirmed: B's call ends and a video call goes to 2003 on our own domain.
    queue = {link};
    pad->handleURLActions();
    ASSERT_TRUE(pad->openQuestion());
    questionButton(pad->openQuestion(), QMessageBox::AcceptRole)->click();
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_TRUE(waitForState(first, SipState::Released));
    ASSERT_EVENTUALLY(sawIncoming(bed->peer(kC)), true);
    EXPECT_TRUE(bed->peer(kC).lastCall->getRemoteParams()->videoEnabled());
    EXPECT_FALSE(bed->peer(kC).requestUris.last().contains(QStringLiteral("elsewhere")));
}

// A link's call with "call-view=small": the window decides on the announcement of the call whether it goes into
// the small call window, from the link at the head of the queue. The dial pad has taken the link off the queue
// by then; the link is there again for exactly that moment, and gone after.
TEST_F(DialPadItest, ALinksSmallCallViewStartsTheCallInTheMiniWindow)
{
    bed->peer(kB).autoAccept = true;
    QVKRootInCallViewController inCallWindow;
    SessionServices services;
    services.callManager = &bed->client();
    services.callCenter = center.get();
    inCallWindow.receiveServices(services);
    // What the main window does on the announcement (DesktopRootWindowController::showInCallWindow).
    QObject mainWindow;
    int smallViews = 0;
    NotificationCenter::defaultCenter().addObserver(CallManager::kUserDidMakeCall, &mainWindow, [&](const Notification &) {
        if (!queue.isEmpty() && queue.first().kind == URLAction::Kind::call
            && queue.first().queryValue(QStringLiteral("call-view")) == QStringLiteral("small")) {
            ++smallViews;
            inCallWindow.userDidTapMinimize();
        }
    });

    queue = {URLAction::call({{QStringLiteral("call-target"), kB}, {QStringLiteral("call-view"), QStringLiteral("small")}}),
             URLAction::logout()};
    pad->handleURLActions();
    ASSERT_TRUE(pad->openQuestion());
    questionButton(pad->openQuestion(), QMessageBox::AcceptRole)->click();
    EXPECT_EQ(callsMade, 1);
    EXPECT_EQ(smallViews, 1);
    EXPECT_TRUE(inCallWindow.hasMiniWindow());
    // Only the link that was carried out left the queue.
    ASSERT_EQ(queue.size(), 1);
    EXPECT_EQ(queue.first().kind, URLAction::Kind::logout);
    ASSERT_EVENTUALLY(sawIncoming(bed->peer(kB)), true);
    NotificationCenter::defaultCenter().removeObserver(&mainWindow);
    inCallWindow.closeMiniWindow();
}
