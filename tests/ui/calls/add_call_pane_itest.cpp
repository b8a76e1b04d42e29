// The add-call pane against real SIP cores: while the program's engine (1001) talks to B (2002), the in-call
// window's add-call pane dials C (2003); all registered at kamailio on loopback.
#include "calling/CallListModel.h"
#include "calling/QVKCallCenter.h"
#include "helpers/LoopbackBed.h"
#include "support/TestKit.h"
#include "ui/calls/AddCallPane.h"
#include "ui/calls/CallScreens.h"
#include "ui/calls/TransferPane.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

#include <algorithm>

using namespace tarnel;
using tarnel::test::waitForState;
using tarnel::test::waitUntil;
using SipState = linphone::Call::State;
using CallPtr = std::shared_ptr<linphone::Call>;

namespace {

bool addCallPeerRang(const test::PeerCore &peer)
{
    return std::find(peer.callStates.begin(), peer.callStates.end(), SipState::IncomingReceived)
        != peer.callStates.end();
}

} // namespace

class AddCallPaneItest : public test::RegistrarBedTest
{
protected:
    void SetUp() override
    {
        RegistrarBedTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        bed->peer(kB).autoAccept = true;
        bed->peer(kC).autoAccept = true;
        center = std::make_unique<QVKCallCenter>(&bed->client(), nullptr);
        root = std::make_unique<QVKRootInCallViewController>();
        SessionServices services;
        services.callManager = &bed->client();
        services.callCenter = center.get();
        root->receiveServices(services);
        root->resize(1300, 700);
        root->show();
        pane = root->addCallVC();
    }
    void TearDown() override
    {
        if (!bed || !bed->started())
            return;
        RegistrarBedTest::TearDown();
        root.reset();
        center.reset();
    }

    std::unique_ptr<QVKCallCenter> center;
    std::unique_ptr<QVKRootInCallViewController> root;
    QVKAddCallViewController *pane = nullptr;
};

TEST_F(AddCallPaneItest, VideoCallFromThePaneRingsTheSecondPartyAndFoldsThePane)
{
    const CallPtr toB = bed->callConfirmed(kB);
    ASSERT_TRUE(toB);

    // Add Call shows the pane in the side slot, the transfer pane not.
    QPushButton *addCall = root->inCallVC()->addCallButton();
    addCall->click();
    ASSERT_TRUE(addCall->isChecked());
    EXPECT_FALSE(root->isCollapsed(root->sidePane()));
    EXPECT_TRUE(pane->isVisibleTo(root.get()));
    EXPECT_FALSE(root->transferVC()->isVisibleTo(root.get()));

    // Nothing typed: the call buttons do nothing and the pane stays.
    pane->callButton()->click();
    EXPECT_FALSE(root->isCollapsed(root->sidePane()));
    EXPECT_EQ(bed->clientCore()->getCallsNb(), 1);

    for (QChar key : kC)
        pane->keyButton(key)->click();
    EXPECT_EQ(pane->numberField()->text(), kC);
    pane->videoCallButton()->click();
    EXPECT_EQ(pane->numberField()->text(), QString());
    EXPECT_TRUE(root->isCollapsed(root->sidePane()));
    EXPECT_FALSE(addCall->isChecked());
    EXPECT_FALSE(root->inCallVC()->transferButton()->isChecked());

    ASSERT_EVENTUALLY(addCallPeerRang(bed->peer(kC)), true);
    ASSERT_TRUE(bed->peer(kC).lastCall);
    EXPECT_TRUE(bed->peer(kC).lastCall->getRemoteParams()->videoEnabled());
    // The engine puts B on hold for the new call; B's call goes on.
    EXPECT_TRUE(waitForState(toB, SipState::Paused));
    EXPECT_EQ(bed->clientCore()->getCallsNb(), 2);
}

// Call pressed in the pane while the call to B still rings: the engine places no call. The pane stays with the
// number and says why under it; once B answers, the number is called and the pane folds.
TEST_F(AddCallPaneItest, ACallTheEngineDoesNotPlaceKeepsThePaneAndTheNumberAndSaysWhy)
{
    bed->peer(kB).autoAccept = false;
    bed->peer(kB).clearObserved();
    ASSERT_TRUE(bed->client().call(kB, QString(), false, false));
    ASSERT_EVENTUALLY(addCallPeerRang(bed->peer(kB)), true);
    const CallPtr toB = bed->clientCore()->getCalls().front();
    ASSERT_TRUE(waitForState(toB, SipState::OutgoingRinging));

    root->inCallVC()->addCallButton()->click();
    ASSERT_TRUE(pane->isVisibleTo(root.get()));
    for (QChar key : kC)
        pane->keyButton(key)->click();
    pane->callButton()->click();
    EXPECT_EQ(pane->numberField()->text(), kC);
    EXPECT_FALSE(root->isCollapsed(root->sidePane()));
    EXPECT_TRUE(pane->notDialableLabel()->isVisible());
    EXPECT_EQ(pane->notDialableLabel()->text(),
              QStringLiteral("The call was not placed while another call rings or connects: answer, decline or end "
                             "that call, then call again."));
    EXPECT_EQ(bed->clientCore()->getCallsNb(), 1);
    EXPECT_FALSE(addCallPeerRang(bed->peer(kC)));

    ASSERT_TRUE(bed->peer(kB).lastCall);
    ASSERT_EQ(bed->peer(kB).lastCall->accept(), 0);
    ASSERT_TRUE(waitForState(toB, SipState::StreamsRunning));
    pane->callButton()->click();
    EXPECT_EQ(pane->numberField()->text(), QString());
    EXPECT_FALSE(pane->notDialableLabel()->isVisible());
    EXPECT_TRUE(root->isCollapsed(root->sidePane()));
    EXPECT_EVENTUALLY(addCallPeerRang(bed->peer(kC)), true);
}

TEST_F(AddCallPaneItest, TypedNumberAndEnterAddAnAudioCall_TransferAndAddCallTakeTurns)
{
    const CallPtr toB = bed->callConfirmed(kB);
    ASSERT_TRUE(toB);
    root->inCallVC()->transferButton()->click();
    EXPECT_TRUE(root->transferVC()->isVisibleTo(root.get()));
    EXPECT_FALSE(pane->isVisibleTo(root.get()));
    root->inCallVC()->addCallButton()->click();
    EXPECT_FALSE(root->inCallVC()->transferButton()->isChecked());
    EXPECT_FALSE(root->transferVC()->isVisibleTo(root.get()));
    ASSERT_TRUE(pane->isVisibleTo(root.get()));

    // Closing keeps the number for the next showing.
    QTest::keyClicks(pane->numberField(), kC);
    pane->closeButton()->click();
    EXPECT_TRUE(root->isCollapsed(root->sidePane()));
    EXPECT_FALSE(root->inCallVC()->addCallButton()->isChecked());
    root->inCallVC()->addCallButton()->click();
    EXPECT_EQ(pane->numberField()->text(), kC);

    pane->numberField()->setFocus();
    QTest::keyClick(pane->numberField(), Qt::Key_Return);
    EXPECT_TRUE(root->isCollapsed(root->sidePane()));
    ASSERT_EVENTUALLY(addCallPeerRang(bed->peer(kC)), true);
    ASSERT_TRUE(bed->peer(kC).lastCall);
    EXPECT_FALSE(bed->peer(kC).lastCall->getRemoteParams()->videoEnabled());
}
