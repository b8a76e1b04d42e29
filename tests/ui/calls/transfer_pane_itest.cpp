// The transfer pane against real SIP cores: the program's engine (1001) talks to B (2002) and hands the call
// to C (2003), all registered at kamailio on loopback. The pane is the in-call window's; its contact picker
// lists the session's phonebook, which knows C.
#include "account/QVXUserProfile.h"
#include "calling/CallListModel.h"
#include "calling/QVKCallCenter.h"
#include "directory/ContactOutlineModel.h"
#include "directory/QVXPhonebookManager.h"
#include "directory/QVXPhonebookRecord.h"
#include "helpers/LoopbackBed.h"
#include "support/TestKit.h"
#include "ui/calls/CallScreens.h"
#include "ui/calls/PanePhonebook.h"
#include "ui/calls/TransferPane.h"
#include "ui/phonebook/PhonebookWidgets.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

using namespace tarnel;
using tarnel::test::waitForState;
using tarnel::test::waitUntil;
using SipState = linphone::Call::State;
using CallPtr = std::shared_ptr<linphone::Call>;

namespace {

// True only when the peer has exactly one call, that call is in StreamsRunning and its remote
// username equals otherUser; a peer that still has a second call or is only ringing fails the
// check.
bool peerTalksTo(const test::PeerCore &peer, const QString &otherUser)
{
    const auto calls = peer.core()->getCalls();
    return calls.size() == 1 && calls.front()->getState() == SipState::StreamsRunning
        && calls.front()->getRemoteAddress()->getUsername() == otherUser.toStdString();
}

} // namespace

class TransferPaneItest : public test::RegistrarBedTest
{
protected:
    void SetUp() override
    {
        RegistrarBedTest::SetUp();
        // When the base setup skipped or failed, the bed cannot be used, so nothing below may
        // touch its peers or client.
        if (IsSkipped() || HasFatalFailure())
            return;
        // B and C answer incoming calls on their own, so the test drives only the engine's side of
        // each call.
        bed->peer(kB).autoAccept = true;
        bed->peer(kC).autoAccept = true;
        center = std::make_unique<QVKCallCenter>(&bed->client(), nullptr);
        profile = std::make_shared<QVXUserProfile>();
        profile->setServer(QStringLiteral("pbx.example.com"));
        profile->setExtension(QStringLiteral("1001"));
        // The phonebook holds one record, Cy Ito with number kC, so a search for "ito" later finds
        // exactly one person with one number.
        phonebook = std::make_unique<QVXPhonebookManager>(profile);
        auto cy = QVXPhonebookRecord::create();
        cy->setRecordId(QStringLiteral("3"));
        cy->setFirstName(QStringLiteral("Cy"));
        cy->setLastName(QStringLiteral("Ito"));
        cy->setPhoneNum(kC);
        cy->setRecordType(QStringLiteral("User"));
        phonebook->addRecord(cy, false);
        root = std::make_unique<QVKRootInCallViewController>();
        SessionServices services;
        services.callManager = &bed->client();
        services.callCenter = center.get();
        services.userProfile = profile;
        services.phonebookManager = phonebook.get();
        // The root gets raw pointers to the client, center and phonebook through these services,
        // so those objects must outlive it.
        root->receiveServices(services);
        root->resize(1300, 700);
        root->show();
        // Clicking the in-call transfer button opens the side pane; the pane is read only after
        // that so it is the one shown.
        root->inCallVC()->transferButton()->click();
        pane = root->transferVC();
    }
    void TearDown() override
    {
        // A bed that never started has nothing to tear down; otherwise root is reset before
        // phonebook and center because it points at both.
        if (!bed || !bed->started())
            return;
        RegistrarBedTest::TearDown();
        root.reset();
        phonebook.reset();
        center.reset();
    }
    CallPtr talkToB()
    {
        // The call to B has to be confirmed and then reported as the center's current call before
        // the pane has anything to transfer.
        const CallPtr call = bed->callConfirmed(kB);
        EXPECT_TRUE(call);
        EXPECT_EVENTUALLY(center->currentCall(), call);
        return call;
    }

    std::unique_ptr<QVKCallCenter> center;
    std::shared_ptr<QVXUserProfile> profile;
    std::unique_ptr<QVXPhonebookManager> phonebook;
    std::unique_ptr<QVKRootInCallViewController> root;
    QVKTransferCallViewController *pane = nullptr;
};

TEST_F(TransferPaneItest, BlindTransferLandsThePartyOnTheTarget)
{
    const CallPtr toB = talkToB();
    // The side pane was opened by the transfer click in SetUp.
    ASSERT_FALSE(root->isCollapsed(root->sidePane()));
    QTest::keyClicks(pane->numberField(), kC);
    pane->blindTransferButton()->click();
    // The field empties and the pane collapses at once, before any SIP exchange has finished.
    EXPECT_EQ(pane->numberField()->text(), QString());
    EXPECT_TRUE(root->isCollapsed(root->sidePane()));
    // Both directions are checked, so each peer sees the other as its only running call; 30000 ms
    // leaves time for the hand-over.
    EXPECT_EVENTUALLY(peerTalksTo(bed->peer(kB), kC) && peerTalksTo(bed->peer(kC), kB), true, 30000);
    // Once B and C are joined, the engine holds no call of its own.
    EXPECT_EVENTUALLY(bed->clientCore()->getCallsNb(), 0, 30000);
}

TEST_F(TransferPaneItest, ConsultingTransferCompletesOnlyAfterTheConfirm)
{
    const CallPtr toB = talkToB();
    QTest::keyClicks(pane->numberField(), kC);
    pane->consultingTransferButton()->click();
    EXPECT_TRUE(root->isCollapsed(root->sidePane()));
    // We talk to C while B waits; nobody is handed over yet.
    ASSERT_EVENTUALLY(peerTalksTo(bed->peer(kC), QStringLiteral("1001")), true, 30000);
    ASSERT_TRUE(waitForState(toB, SipState::Paused));
    // The consulting call to C runs without video.
    EXPECT_FALSE(bed->clientCore()->getCurrentCall()->getCurrentParams()->videoEnabled());
    // The in-call screen offers the confirm only once the consulting call is up.
    ASSERT_EVENTUALLY(root->inCallVC()->logic()->view().transferConfirmVisible, true);
    // Until the confirm, B is still not connected to C.
    EXPECT_FALSE(peerTalksTo(bed->peer(kB), kC));

    // The in-call screen's confirm joins them.
    root->inCallVC()->transferCallButton()->click();
    EXPECT_EVENTUALLY(peerTalksTo(bed->peer(kB), kC) && peerTalksTo(bed->peer(kC), kB), true, 30000);
    EXPECT_EVENTUALLY(bed->clientCore()->getCallsNb(), 0, 30000);
}

TEST_F(TransferPaneItest, BlindTransferToAContactPickedFromThePhonebook)
{
    const CallPtr toB = talkToB();
    // With the field still empty, the transfer choices stay hidden.
    EXPECT_TRUE(pane->blindTransferButton()->isHidden());
    pane->phonebookButton()->click();
    QVKSelectContactViewController *picker = pane->phonebook()->picker();
    ASSERT_TRUE(picker);
    ASSERT_TRUE(picker->isVisible());
    QTest::keyClicks(picker->searchField(), QStringLiteral("ito"));
    ContactOutlineModel *model = picker->picker().currentModel();
    // One person matches the search, and that person has exactly one number under it.
    ASSERT_EQ(model->rowCount(), 1);
    const QModelIndex person = model->index(0, 0);
    ASSERT_EQ(model->rowCount(person), 1);
    QTreeView *outline = picker->contactTableViewController()->outlineView();
    outline->setCurrentIndex(model->index(0, 0, person));
    // Return on the selected number row picks it and closes the picker.
    QTest::keyClick(outline, Qt::Key_Return);
    EXPECT_FALSE(picker->isVisible());
    // Picked, not yet transferred: the choices show.
    EXPECT_EQ(pane->numberField()->text(), kC);
    EXPECT_FALSE(pane->blindTransferButton()->isHidden());
    EXPECT_FALSE(pane->consultingTransferButton()->isHidden());
    // Picking only fills the field, so the engine still has just its call to B.
    EXPECT_EQ(bed->clientCore()->getCallsNb(), 1);

    pane->blindTransferButton()->click();
    EXPECT_TRUE(root->isCollapsed(root->sidePane()));
    EXPECT_EVENTUALLY(peerTalksTo(bed->peer(kB), kC) && peerTalksTo(bed->peer(kC), kB), true, 30000);
    EXPECT_EVENTUALLY(bed->clientCore()->getCallsNb(), 0, 30000);
}
