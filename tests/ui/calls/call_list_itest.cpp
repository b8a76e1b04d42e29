// The call list pane against real SIP cores: the program's engine (1001) with B (2002) and C (2003) registered
// at kamailio on loopback. The pane is the in-call window's, made as the main window makes it.
#include "account/QVXUserProfile.h"
#include "calling/CallListModel.h"
#include "calling/QVKCallCenter.h"
#include "calling/QVKServerConference.h"
#include "helpers/LoopbackBed.h"
#include "support/TestKit.h"
#include "ui/calls/AddCallPane.h"
#include "ui/calls/CallListPane.h"
#include "ui/calls/CallScreens.h"
#include "ui/calls/TransferPane.h"
#include "foundation/Localization.h"

#include <QApplication>
#include <QKeySequence>
#include <QLabel>
#include <QListView>
#include <QMap>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

using namespace tarnel;
using tarnel::test::waitForState;
using tarnel::test::waitUntil;
using SipState = linphone::Call::State;
using CallPtr = std::shared_ptr<linphone::Call>;

namespace {

// What a party read of the merge requests it was sent.
class InfoCounter : public linphone::CoreListener
{
public:
    void onInfoReceived(const std::shared_ptr<linphone::Core> &, const std::shared_ptr<linphone::Call> &,
                        const std::shared_ptr<const linphone::InfoMessage> &message) override
    {
        const auto content = message->getContent();
        if (!content)
            return;
        bodies << QByteArray(reinterpret_cast<const char *>(content->getBuffer()), qsizetype(content->getSize()));
    }
    QList<QByteArray> bodies;
};

} // namespace

class CallListItest : public test::RegistrarBedTest
{
protected:
    // A third party, for a third call.
    static inline const QString kD = QStringLiteral("2004");
    static void SetUpTestSuite() { bed = new test::LoopbackBed({kB, kC, kD}, /*viaRegistrar*/ true); }

    void SetUp() override
    {
        RegistrarBedTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        bed->peer(kB).autoAccept = true;
        bed->peer(kC).autoAccept = true;
        bed->peer(kD).autoAccept = true;
        center = std::make_unique<QVKCallCenter>(&bed->client(), nullptr);
        profile = std::make_shared<QVXUserProfile>();
        profile->setServerVersion(QStringLiteral("5.1"));
        root = std::make_unique<QVKRootInCallViewController>();
        SessionServices services;
        services.callManager = &bed->client();
        services.callCenter = center.get();
        services.userProfile = profile;
        root->receiveServices(services);
        root->resize(1200, 700);
        root->show();
        root->showCallList(true);
        pane = root->callListVC();
    }
    void TearDown() override
    {
        if (!bed || !bed->started())
            return;
        if (center)
            center->setServerConference(nullptr);
        RegistrarBedTest::TearDown();
        root.reset();
        center.reset();
    }

    // B held, C current: both streaming or held on the engine.
    void twoCalls()
    {
        b = bed->callConfirmed(kB);
        ASSERT_TRUE(b);
        ASSERT_EQ(b->pause(), 0);
        ASSERT_TRUE(waitForState(b, SipState::Paused));
        c = bed->callConfirmed(kC);
        ASSERT_TRUE(c);
        ASSERT_EVENTUALLY(root->callList()->rowCount(), 2);
    }
    int rowOf(const CallPtr &call) const
    {
        for (int row = 0; row < root->callList()->rowCount(); ++row)
            if (root->callList()->callAt(row)->sipCall() == call)
                return row;
        return -1;
    }
    void select(int row) { pane->outlineView()->setCurrentIndex(root->callList()->index(row)); }

    std::unique_ptr<QVKCallCenter> center;
    std::shared_ptr<QVXUserProfile> profile;
    std::unique_ptr<QVKRootInCallViewController> root;
    QVKCallListTableViewController *pane = nullptr;
    CallPtr b;
    CallPtr c;
};

TEST_F(CallListItest, OneCallNeverOffersMerge)
{
    const CallPtr call = bed->callConfirmed(kB);
    ASSERT_TRUE(call);
    ASSERT_EVENTUALLY(root->callList()->rowCount(), 1);
    EXPECT_FALSE(pane->logic()->mergeVisible(0));
    EXPECT_TRUE(pane->mergeButton()->isHidden());
    EXPECT_TRUE(pane->logic()->tickRunning());
}

TEST_F(CallListItest, MergeOfferedByServerVersionOnTheHeldCallOnly)
{
    twoCalls();
    const struct {
        const char *version;
        bool heldOffers;
    } cases[] = {{"5.1", true}, {"5.10", true}, {"5.0.9", false}};
    for (const auto &v : cases) {
        SCOPED_TRACE(v.version);
        profile->setServerVersion(QString::fromLatin1(v.version));
        EXPECT_EQ(pane->logic()->mergeVisible(rowOf(b)), v.heldOffers);
        EXPECT_FALSE(pane->logic()->mergeVisible(rowOf(c)));
        // The version is the account's for the session: the pane reads it when a row is chosen.
        select(rowOf(c));
        EXPECT_TRUE(pane->mergeButton()->isHidden());
        select(rowOf(b));
        EXPECT_EQ(pane->mergeButton()->isVisible(), v.heldOffers);
    }
}

TEST_F(CallListItest, HoldDoubleClickResumesAndHangUp)
{
    twoCalls();
    // Double-clicking the current call does nothing; the held one is resumed.
    pane->logic()->activate(rowOf(c));
    EXPECT_EQ(c->getState(), SipState::StreamsRunning);
    pane->logic()->activate(rowOf(b));
    ASSERT_TRUE(waitForState(b, SipState::StreamsRunning));
    EXPECT_TRUE(waitForState(c, SipState::Paused)); // the engine holds the other call

    // Hold from the pane, then hang-up: the row goes.
    select(rowOf(b));
    pane->holdButton()->click();
    EXPECT_TRUE(waitForState(b, SipState::Paused));
    select(rowOf(c));
    pane->hangUpButton()->click();
    EXPECT_TRUE(waitForState(c, SipState::Released));
    EXPECT_EVENTUALLY(root->callList()->rowCount(), 1);
}

// The row's hold button is pressed while its call is held and then says what a press does: "Resume". Every
// mnemonic of the in-call window stays its own (Alt+H aside: hang-up's on purpose) with the call list and either
// side pane open, a held row chosen, before and after a merge: none takes another button's letter or a menu's.
TEST_F(CallListItest, TheHoldButtonSaysResumeForAHeldCallAndEveryMnemonicIsItsOwn)
{
    twoCalls();
    QPushButton *hold = pane->holdButton();
    const auto expectHold = [&](bool held) {
        EXPECT_EQ(hold->isChecked(), held);
        EXPECT_EQ(hold->text(), held ? QStringLiteral("Re&sume") : QStringLiteral("Hol&d"));
        EXPECT_EQ(hold->accessibleName(), held ? QStringLiteral("Resume") : QStringLiteral("Hold"));
    };
    select(rowOf(b));
    expectHold(true);
    select(rowOf(c));
    expectHold(false);
    hold->click();
    ASSERT_TRUE(waitForState(c, SipState::Paused));
    EXPECT_EVENTUALLY(hold->text(), QStringLiteral("Re&sume"));
    expectHold(true);
    hold->click();
    ASSERT_TRUE(waitForState(c, SipState::StreamsRunning));
    EXPECT_EVENTUALLY(hold->text(), QStringLiteral("Hol&d"));
    expectHold(false);

    QVKInCallViewController *inCall = root->inCallVC();
    const auto expectOwnMnemonics = [&](const char *what) {
        SCOPED_TRACE(what);
        test::drainEvents();
        QMap<QString, QStringList> owners; // letter → captions
        for (const char *menu : {"com.corvanta.tarnel.menu.file", "com.corvanta.tarnel.menu.options",
                                 "com.corvanta.tarnel.menu.help"}) {
            const QString caption = localizedString(QString::fromLatin1(menu));
            owners[QKeySequence::mnemonic(caption).toString()] << caption;
        }
        for (QPushButton *button : root->findChildren<QPushButton *>())
            if (button->isVisible() && !QKeySequence::mnemonic(button->text()).isEmpty())
                owners[QKeySequence::mnemonic(button->text()).toString()] << button->text();
        owners.remove(QKeySequence::mnemonic(QStringLiteral("&H")).toString());
        for (auto it = owners.cbegin(); it != owners.cend(); ++it)
            EXPECT_EQ(it.value().size(), 1) << it.key().toStdString() << ": " << it.value().join(u',').toStdString();
    };
    const auto withEachSidePane = [&](const char *state) {
        if (!inCall->moreButton()->isChecked())
            inCall->moreButton()->click();
        if (!inCall->addCallButton()->isChecked())
            inCall->addCallButton()->click();
        ASSERT_TRUE(root->addCallVC()->isVisible());
        expectOwnMnemonics((std::string(state) + ", add-call pane").c_str());
        inCall->transferButton()->click();
        QVKTransferCallViewController *transfer = root->transferVC();
        ASSERT_TRUE(transfer->isVisible());
        transfer->keyButton(u'5')->click();
        ASSERT_TRUE(transfer->consultingTransferButton()->isVisible());
        expectOwnMnemonics((std::string(state) + ", transfer pane").c_str());
        inCall->transferButton()->click();
    };
    select(rowOf(b));
    ASSERT_TRUE(pane->mergeButton()->isVisible());
    ASSERT_EQ(hold->text(), QStringLiteral("Re&sume"));
    withEachSidePane("a held call chosen");

    // Merged: the conference's tool row shows. Its hold button keeps its letter when it says "Resume".
    ASSERT_TRUE(root->callList()->merge(rowOf(b)));
    ASSERT_TRUE(pane->conferenceToolRow()->isVisible());
    withEachSidePane("the conference");
    auto *conferenceHold = pane->findChild<QPushButton *>(QStringLiteral("conferenceHold"));
    ASSERT_NE(conferenceHold, nullptr);
    EXPECT_EQ(conferenceHold->text(), QStringLiteral("Hold Co&nference"));
    EXPECT_EQ(QKeySequence::mnemonic(localizedString(QStringLiteral("com.corvanta.tarnel.callList.resumeConference"))),
              QKeySequence::mnemonic(conferenceHold->text()));

    // Alt+N twice within 50 ms (hold, then resume): each press clicks; none is swallowed by an animated click.
    QSignalSpy clicks(conferenceHold, &QPushButton::clicked);
    QWidget *top = conferenceHold->window();
    top->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(top, tarnel::test::kStateWaitMs));
    QTest::keyClick(top, Qt::Key_N, Qt::AltModifier);
    QTest::keyClick(top, Qt::Key_N, Qt::AltModifier, 20);
    EXPECT_EVENTUALLY(clicks.count(), 2);
}

TEST_F(CallListItest, MergeSendsTheTwoInfosAndTheConferenceHangsUpFromItsToolRow)
{
    auto infosB = std::make_shared<InfoCounter>();
    auto infosC = std::make_shared<InfoCounter>();
    bed->peer(kB).core()->addListener(infosB);
    bed->peer(kC).core()->addListener(infosC);
    twoCalls();
    select(rowOf(b));
    ASSERT_TRUE(pane->mergeButton()->isVisible());
    pane->mergeButton()->click();
    // The current call (C) is told it is not the host, the held call (B) that it is.
    EXPECT_EVENTUALLY(infosB->bodies.size() == 1 && infosC->bodies.size() == 1, true);
    EXPECT_TRUE(infosC->bodies.value(0).contains("<host>no</host>"));
    EXPECT_TRUE(infosB->bodies.value(0).contains("<host>yes</host>"));
    // The two calls left the calls section; the conference section shows.
    EXPECT_EQ(root->callList()->rowCount(), 0);
    EXPECT_TRUE(pane->conferenceToolRow()->isVisible());
    // Both merged calls are the conference's participants from the start.
    EXPECT_EQ(pane->participantCountLabel()->text(), QStringLiteral("2 participants"));
    // At the pane's narrowest the conference's buttons are whole.
    root->setSizes({QVKRootInCallViewController::kCallListMinimumWidth, root->width(), 0});
    test::drainEvents();
    ASSERT_EQ(pane->width(), QVKRootInCallViewController::kCallListMinimumWidth);
    for (const char *name : {"conferenceHold", "conferenceHangUp"}) {
        SCOPED_TRACE(name);
        auto *button = pane->findChild<QPushButton *>(QString::fromLatin1(name));
        ASSERT_TRUE(button && button->isVisible());
        EXPECT_GE(button->width(), button->sizeHint().width());
        EXPECT_TRUE(pane->rect().contains(QRect(button->mapTo(pane, QPoint(0, 0)), button->size())));
    }

    // No PBX bridges the calls here (the merge goes unanswered): ending the conference ends both calls, and
    // no call is left streaming without a screen or a row.
    pane->findChild<QPushButton *>(QStringLiteral("conferenceHangUp"))->click();
    EXPECT_FALSE(center->serverConference());
    EXPECT_TRUE(pane->conferenceToolRow()->isHidden());
    EXPECT_TRUE(waitForState(b, SipState::Released));
    EXPECT_TRUE(waitForState(c, SipState::Released));
    EXPECT_EVENTUALLY(bed->peer(kB).sawState(SipState::End) && bed->peer(kC).sawState(SipState::End), true);
    EXPECT_EQ(bed->clientCore()->getCallsNb(), 0);
    EXPECT_EQ(root->callList()->rowCount(), 0);
    bed->peer(kB).core()->removeListener(infosB);
    bed->peer(kC).core()->removeListener(infosC);
}

TEST_F(CallListItest, TheInCallScreenShowsTheConferenceAndHangsItUpAtOnce)
{
    twoCalls();
    InCallScreenLogic *logic = root->inCallVC()->logic();
    ASSERT_TRUE(root->callList()->merge(rowOf(b)));
    // Merged, before the conference's call streams: its participants (the current call first), and no time
    // yet but what it waits for.
    EXPECT_TRUE(logic->showsConference());
    EXPECT_EQ(root->inCallVC()->remoteNameLabel()->text(), QStringLiteral("Conference: 2003, 2002"));
    EXPECT_EQ(root->inCallVC()->callDurationLabel()->text(), QStringLiteral("Waiting for the PBX to join the calls…"));

    // (The running time from the conference's start is the table in ui_calls_call_screens_test: on loopback no
    // PBX answers the merge, so the conference's own call never streams here.)
    QSignalSpy left(logic, &InCallScreenLogic::mainScreenWanted);

    // Hung up from the screen: the conference is gone at once with both its calls (the other parties hear the
    // BYE) and, no call being left, the screen leaves.
    root->inCallVC()->hangUpButton()->click();
    EXPECT_FALSE(center->serverConference());
    EXPECT_EQ(left.count(), 1);
    EXPECT_EVENTUALLY(bed->peer(kB).sawState(SipState::End) && bed->peer(kC).sawState(SipState::End), true);
    EXPECT_EVENTUALLY(bed->clientCore()->getCallsNb(), 0);
    EXPECT_EQ(left.count(), 1);
}

// The other parties leave before any PBX bridged them: the conference has no call left, it goes, and the
// screen goes back to the main screen instead of showing an empty conference.
TEST_F(CallListItest, AConferenceWhoseCallsAllEndedGoesWithTheScreen)
{
    twoCalls();
    InCallScreenLogic *logic = root->inCallVC()->logic();
    QSignalSpy left(logic, &InCallScreenLogic::mainScreenWanted);
    ASSERT_TRUE(root->callList()->merge(rowOf(b)));
    ASSERT_TRUE(center->serverConference());
    ASSERT_TRUE(bed->peer(kB).lastCall && bed->peer(kC).lastCall);
    bed->peer(kB).lastCall->terminate();
    bed->peer(kC).lastCall->terminate();
    EXPECT_TRUE(waitForState(b, SipState::Released));
    EXPECT_TRUE(waitForState(c, SipState::Released));
    EXPECT_EVENTUALLY(center->serverConference().get(), testing::IsNull());
    EXPECT_EQ(left.count(), 1);
    EXPECT_FALSE(logic->showsConference());
}

// A ringing call's row offers only what a press does: the engine holds and merges only a call that runs, so Hold
// is disabled and Merge not shown, beside a call as beside a conference; its Hang Up declines it, as the ring
// window's Decline does, and the call the user is on goes on.
TEST_F(CallListItest, ARingingCallsRowOffersOnlyHangUpWhichDeclinesIt)
{
    const struct {
        const char *beside;
        bool conference;
    } cases[] = {{"a call", false}, {"a conference", true}};
    for (const auto &v : cases) {
        SCOPED_TRACE(v.beside);
        CallPtr stays;
        if (v.conference) {
            // B and C merged; B's leg then ends, so that B is free to call again. C carries the conference.
            twoCalls();
            ASSERT_TRUE(root->callList()->merge(rowOf(b)));
            ASSERT_TRUE(center->serverConference());
            ASSERT_TRUE(bed->peer(kB).lastCall);
            bed->peer(kB).lastCall->terminate();
            ASSERT_TRUE(waitForState(b, SipState::Released));
            ASSERT_TRUE(center->serverConference());
            stays = c;
        } else {
            stays = bed->callConfirmed(kC);
            ASSERT_TRUE(stays);
        }
        bed->peer(kB).autoAccept = false;
        bed->peer(kB).clearObserved();
        const CallPtr fromB = bed->peer(kB).core()->invite("sip:1001@127.0.0.1");
        ASSERT_TRUE(fromB);
        const auto ringingRow = [&] {
            for (int row = 0; row < root->callList()->rowCount(); ++row)
                if (CallModel *call = root->callList()->callAt(row); call->onlyRings())
                    return row;
            return -1;
        };
        ASSERT_EVENTUALLY(ringingRow() >= 0, true);
        select(ringingRow());
        EXPECT_FALSE(pane->logic()->holdEnabled(ringingRow()));
        EXPECT_FALSE(pane->holdButton()->isEnabled());
        EXPECT_FALSE(pane->logic()->mergeVisible(ringingRow()));
        EXPECT_TRUE(pane->mergeButton()->isHidden());
        ASSERT_TRUE(pane->hangUpButton()->isEnabled());

        pane->hangUpButton()->click();
        EXPECT_TRUE(waitForState(fromB, SipState::Released));
        EXPECT_EQ(fromB->getReason(), linphone::Reason::Declined);
        EXPECT_EQ(ringingRow(), -1);
        EXPECT_EQ(stays->getState(), SipState::StreamsRunning);
        EXPECT_EQ(center->serverConference() != nullptr, v.conference);

        if (center)
            center->setServerConference(nullptr);
        ASSERT_TRUE(bed->hangUpAll());
        bed->peer(kB).autoAccept = true;
        ASSERT_EVENTUALLY(root->callList()->rowCount(), 0);
    }
}

// Two calls and no row chosen: the list (which has the keyboard as the pane opens) puts its cursor on the first row
// without choosing it, shown by a focus frame at most. The row buttons act on no call then (Hang Up would end a
// call nobody chose) until the user chooses a row.
TEST_F(CallListItest, TheRowButtonsActOnNoCallUntilARowIsChosen)
{
    twoCalls();
    QListView *list = pane->outlineView();
    list->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(list->currentIndex().isValid()) << "the list put no cursor on a row";
    EXPECT_TRUE(list->selectionModel()->selectedIndexes().isEmpty());
    EXPECT_EQ(pane->selectedRow(), -1);
    EXPECT_FALSE(pane->hangUpButton()->isEnabled());
    EXPECT_FALSE(pane->holdButton()->isEnabled());
    EXPECT_TRUE(pane->mergeButton()->isHidden());

    // Chosen by the keyboard (Space on the cursor's row), the row's buttons act on it.
    const int cursor = list->currentIndex().row();
    QTest::keyClick(list, Qt::Key_Space);
    ASSERT_EQ(pane->selectedRow(), cursor);
    EXPECT_TRUE(pane->hangUpButton()->isEnabled());
    EXPECT_TRUE(pane->holdButton()->isEnabled());
    const CallPtr chosen = cursor == rowOf(b) ? b : c;
    const CallPtr other = chosen == b ? c : b;
    pane->hangUpButton()->click();
    EXPECT_TRUE(waitForState(chosen, SipState::Released));
    EXPECT_NE(other->getState(), SipState::Released) << "Hang Up ended the call not chosen";
}

// Three calls, and the row under the list's cursor goes: chosen and hung up from the pane, or never chosen (the
// keyboard's cursor only) and ended elsewhere. The list chooses no neighbour on its own: the row buttons act on no
// call until the user chooses again (a second press of Hang Up ended the next call).
TEST_F(CallListItest, ARowThatGoesLeavesNoOtherRowChosen)
{
    const struct {
        const char *how;
        bool chosen;
    } cases[] = {{"chosen, hung up from the pane", true}, {"under the cursor only, ended elsewhere", false}};
    for (const auto &v : cases) {
        SCOPED_TRACE(v.how);
        twoCalls();
        const CallPtr third = bed->callConfirmed(kD);
        ASSERT_TRUE(third);
        ASSERT_EVENTUALLY(root->callList()->rowCount(), 3);
        QListView *list = pane->outlineView();
        list->setFocus(Qt::TabFocusReason);
        int goes = 1;
        if (v.chosen)
            select(goes);
        else
            list->selectionModel()->setCurrentIndex(root->callList()->index(goes), QItemSelectionModel::NoUpdate);
        ASSERT_EQ(pane->selectedRow(), v.chosen ? goes : -1);
        const CallPtr ending = root->callList()->callAt(goes)->sipCall();
        QList<CallPtr> staying;
        for (const CallPtr &call : {b, c, third})
            if (call != ending)
                staying << call;
        if (v.chosen) {
            // Pressed from the keyboard, which stays in the pane: Qt handed it on to the in-call screen's Mute.
            pane->window()->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(pane->window(), tarnel::test::kStateWaitMs));
            pane->hangUpButton()->setFocus(Qt::TabFocusReason);
            QTest::keyClick(pane->hangUpButton(), Qt::Key_Space);
        } else {
            ASSERT_TRUE(root->callList()->callAt(goes)->hangUp());
        }
        ASSERT_TRUE(waitForState(ending, SipState::Released));
        ASSERT_EVENTUALLY(root->callList()->rowCount(), 2);

        EXPECT_TRUE(list->selectionModel()->selectedIndexes().isEmpty());
        EXPECT_EQ(pane->selectedRow(), -1);
        EXPECT_FALSE(pane->hangUpButton()->isEnabled());
        EXPECT_FALSE(pane->holdButton()->isEnabled());
        EXPECT_TRUE(pane->mergeButton()->isHidden());
        if (v.chosen) {
            const QWidget *focus = QApplication::focusWidget();
            EXPECT_EQ(focus ? focus->objectName() : QString(), QStringLiteral("outlineView"))
                << "the keyboard left the pane";
        }
        pane->hangUpButton()->click();
        test::drainEvents();
        for (const CallPtr &call : staying) {
            const SipState state = call->getState();
            EXPECT_TRUE(state == SipState::StreamsRunning || state == SipState::Paused)
                << "a call nobody chose ended (" << int(state) << ")";
        }

        ASSERT_TRUE(bed->hangUpAll());
        ASSERT_EVENTUALLY(root->callList()->rowCount(), 0);
    }
}
