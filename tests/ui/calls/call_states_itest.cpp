// Where two call states meet: a table of the in-call window's states (one call; one held and one current; a
// conference the PBX has not bridged and one it bridged; a conference beside a held call, after the merge and
// after the user went back to the conference; a consultation, of a call and of a conference; the call carried
// by the mini window, opened by the screen's button or by minimising the main window; no call with the main
// window minimised) crossed with the user's and the other side's events (hang-up from the screen, from the mini
// window and by the other party; hold from the screen; a new call answered each way the incoming-call window
// offers; back to the call window from the mini window; a blind and a consulted transfer; a Return typed into
// another window while a call rings; keypad digits typed 30 ms apart, the same digit repeated). Real SIP cores:
// the program's engine (1001) and the parties B (2002), C (2003), D (2004) and E (2005), registered at one
// kamailio on loopback, shared by every row. The parties play the PBX's part in a merge, re-INVITE included.
// The in-call window, its mini window and the incoming-call windows are the program's, in a main window that
// switches between the main screen and the in-call screen as the program's does. After each event: every live
// call is shown by a window, the button pressed did what its caption says, and what the screen shows is what the
// engine holds.
#include "calling/CallListModel.h"
#include "calling/InfoRequestWatch.h"
#include "calling/QVKCallCenter.h"
#include "calling/QVKServerConference.h"
#include "helpers/LoopbackBed.h"
#include "helpers/MergeBridge.h"
#include "support/TestKit.h"
#include "ui/calls/CallScreens.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/desktop/Ringtone.h"
#include "ui/calls/TransferPane.h"
#include "ui/main/IncomingCallWindows.h"
#include "ui/main/QVKIncomingScreenViewController.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

#include <QElapsedTimer>

#include <algorithm>
#include <ostream>

using namespace tarnel;
using tarnel::test::waitUntil;
using SipState = linphone::Call::State;
using CallPtr = std::shared_ptr<linphone::Call>;

// Named, not anonymous: the ui layer's test files are compiled in batches, where another file's helpers may
// have the same names.
namespace call_states {

const QString kB = QStringLiteral("2002");
const QString kC = QStringLiteral("2003");
const QString kD = QStringLiteral("2004");
const QString kE = QStringLiteral("2005");
constexpr int kSip = 30000; // deadline of the waits on the SIP cores
// The engine's waits for a merge request's answer are made this long here, so that one hidden in a wait of the
// user's (a hold, a hang-up) cannot pass unseen: that wait must take less than kNoHiddenWaitMs.
constexpr int kHiddenWaitMs = 20000;
constexpr int kNoHiddenWaitMs = 10000;

enum class StatesStart {
    OneCall,
    HeldAndCurrent,
    ConferenceWaiting,
    ConferenceBridged,
    ConferenceBesideHeld,
    ConferenceResumedBesideHeld,
    Consultation,
    ConferenceConsultation,
    MiniWindow,
    MainWindowMinimised,
    IdleMinimised,
    // Found by the generated walks (call_walk_itest): nothing answered yet; the conference held beside a call
    // answered with Hold and Answer; the box of a call to a busy party.
    Idle,
    HeldConferenceBesideAnswered,
    FailedCallBox
};
enum class StatesEvent {
    HangUpOnScreen,
    HoldOnScreen,
    AnswerFromRingWindow,
    BackToCallWindow,
    HangUpInMiniWindow,
    PeerHangsUp,
    HoldAndAnswer,
    EndAndAnswer,
    BlindTransfer,
    ConsultedTransfer,
    ReturnTypedElsewhereWhileRinging,
    KeypadDigitsTypedBriskly,
    TwoRingHoldAndAnswerSecond,
    ResumeConferenceHeldCallPausesLate,
    HangUpWithDialogOpen,
    CallBackRingsUnderTheBox,
    ResumeHeldFromList,
    ResumeHeldFromListAsThePbxReInvites,
    HeldTwoRingHoldAndAnswerThenEndAndAnswer
};

struct StatesRow {
    const char *name;
    StatesStart start;
    StatesEvent event;
};

// Every state meets every event, but for two kinds of pair: a transfer of a conference (the transfer pane hands
// over one call; a conference is none) and the in-call screen's own buttons while the mini window carries the
// call (the screen is not shown then, so nobody can press them: hang-up from the mini window, the other party
// and a new call are that state's events).
const StatesRow kRows[] = {
    {"OneCall_HangUpOnScreen", StatesStart::OneCall, StatesEvent::HangUpOnScreen},
    {"OneCall_HangUpInMiniWindow", StatesStart::OneCall, StatesEvent::HangUpInMiniWindow},
    {"OneCall_PeerHangsUp", StatesStart::OneCall, StatesEvent::PeerHangsUp},
    {"OneCall_HoldAndAnswer", StatesStart::OneCall, StatesEvent::HoldAndAnswer},
    {"OneCall_EndAndAnswer", StatesStart::OneCall, StatesEvent::EndAndAnswer},
    {"OneCall_BlindTransfer", StatesStart::OneCall, StatesEvent::BlindTransfer},
    {"OneCall_ConsultedTransfer", StatesStart::OneCall, StatesEvent::ConsultedTransfer},
    {"HeldAndCurrent_HangUpOnScreen", StatesStart::HeldAndCurrent, StatesEvent::HangUpOnScreen},
    {"HeldAndCurrent_HangUpInMiniWindow", StatesStart::HeldAndCurrent, StatesEvent::HangUpInMiniWindow},
    {"HeldAndCurrent_PeerHangsUp", StatesStart::HeldAndCurrent, StatesEvent::PeerHangsUp},
    {"HeldAndCurrent_HoldAndAnswer", StatesStart::HeldAndCurrent, StatesEvent::HoldAndAnswer},
    {"HeldAndCurrent_EndAndAnswer", StatesStart::HeldAndCurrent, StatesEvent::EndAndAnswer},
    {"HeldAndCurrent_BlindTransfer", StatesStart::HeldAndCurrent, StatesEvent::BlindTransfer},
    {"HeldAndCurrent_ConsultedTransfer", StatesStart::HeldAndCurrent, StatesEvent::ConsultedTransfer},
    {"ConferenceWaiting_HangUpOnScreen", StatesStart::ConferenceWaiting, StatesEvent::HangUpOnScreen},
    {"ConferenceWaiting_HangUpInMiniWindow", StatesStart::ConferenceWaiting, StatesEvent::HangUpInMiniWindow},
    {"ConferenceWaiting_PeerHangsUp", StatesStart::ConferenceWaiting, StatesEvent::PeerHangsUp},
    {"ConferenceWaiting_HoldAndAnswer", StatesStart::ConferenceWaiting, StatesEvent::HoldAndAnswer},
    {"ConferenceWaiting_EndAndAnswer", StatesStart::ConferenceWaiting, StatesEvent::EndAndAnswer},
    {"ConferenceBridged_HangUpOnScreen", StatesStart::ConferenceBridged, StatesEvent::HangUpOnScreen},
    {"ConferenceBridged_HangUpInMiniWindow", StatesStart::ConferenceBridged, StatesEvent::HangUpInMiniWindow},
    {"ConferenceBridged_PeerHangsUp", StatesStart::ConferenceBridged, StatesEvent::PeerHangsUp},
    {"ConferenceBridged_HoldAndAnswer", StatesStart::ConferenceBridged, StatesEvent::HoldAndAnswer},
    {"ConferenceBridged_EndAndAnswer", StatesStart::ConferenceBridged, StatesEvent::EndAndAnswer},
    {"Consultation_HangUpOnScreen", StatesStart::Consultation, StatesEvent::HangUpOnScreen},
    {"Consultation_HangUpInMiniWindow", StatesStart::Consultation, StatesEvent::HangUpInMiniWindow},
    {"Consultation_PeerHangsUp", StatesStart::Consultation, StatesEvent::PeerHangsUp},
    {"Consultation_HoldAndAnswer", StatesStart::Consultation, StatesEvent::HoldAndAnswer},
    {"Consultation_EndAndAnswer", StatesStart::Consultation, StatesEvent::EndAndAnswer},
    {"Consultation_BlindTransfer", StatesStart::Consultation, StatesEvent::BlindTransfer},
    {"Consultation_ConsultedTransfer", StatesStart::Consultation, StatesEvent::ConsultedTransfer},
    {"MiniWindow_HangUpInMiniWindow", StatesStart::MiniWindow, StatesEvent::HangUpInMiniWindow},
    {"MiniWindow_PeerHangsUp", StatesStart::MiniWindow, StatesEvent::PeerHangsUp},
    {"MiniWindow_HoldAndAnswer", StatesStart::MiniWindow, StatesEvent::HoldAndAnswer},
    {"MiniWindow_EndAndAnswer", StatesStart::MiniWindow, StatesEvent::EndAndAnswer},
    {"MiniWindow_BackToCallWindow", StatesStart::MiniWindow, StatesEvent::BackToCallWindow},
    {"OneCall_HoldOnScreen", StatesStart::OneCall, StatesEvent::HoldOnScreen},
    {"ConferenceBridged_HoldOnScreen", StatesStart::ConferenceBridged, StatesEvent::HoldOnScreen},
    {"ConferenceBesideHeld_HangUpOnScreen", StatesStart::ConferenceBesideHeld, StatesEvent::HangUpOnScreen},
    {"ConferenceBesideHeld_HoldOnScreen", StatesStart::ConferenceBesideHeld, StatesEvent::HoldOnScreen},
    {"ConferenceBesideHeld_PeerHangsUp", StatesStart::ConferenceBesideHeld, StatesEvent::PeerHangsUp},
    {"ConferenceBesideHeld_HoldAndAnswer", StatesStart::ConferenceBesideHeld, StatesEvent::HoldAndAnswer},
    {"ConferenceBesideHeld_EndAndAnswer", StatesStart::ConferenceBesideHeld, StatesEvent::EndAndAnswer},
    {"ConferenceResumedBesideHeld_HangUpOnScreen", StatesStart::ConferenceResumedBesideHeld,
     StatesEvent::HangUpOnScreen},
    {"ConferenceResumedBesideHeld_HoldOnScreen", StatesStart::ConferenceResumedBesideHeld, StatesEvent::HoldOnScreen},
    {"ConferenceResumedBesideHeld_HoldAndAnswer", StatesStart::ConferenceResumedBesideHeld,
     StatesEvent::HoldAndAnswer},
    {"ConferenceResumedBesideHeld_EndAndAnswer", StatesStart::ConferenceResumedBesideHeld, StatesEvent::EndAndAnswer},
    {"ConferenceConsultation_HangUpOnScreen", StatesStart::ConferenceConsultation, StatesEvent::HangUpOnScreen},
    {"ConferenceConsultation_PeerHangsUp", StatesStart::ConferenceConsultation, StatesEvent::PeerHangsUp},
    {"ConferenceConsultation_ConsultedTransfer", StatesStart::ConferenceConsultation, StatesEvent::ConsultedTransfer},
    {"MainWindowMinimised_BackToCallWindow", StatesStart::MainWindowMinimised, StatesEvent::BackToCallWindow},
    {"MainWindowMinimised_HoldAndAnswer", StatesStart::MainWindowMinimised, StatesEvent::HoldAndAnswer},
    {"MainWindowMinimised_PeerHangsUp", StatesStart::MainWindowMinimised, StatesEvent::PeerHangsUp},
    {"IdleMinimised_AnswerFromRingWindow", StatesStart::IdleMinimised, StatesEvent::AnswerFromRingWindow},
    // Keys typed for another window while a call rings; keys typed on the keypad (not while the mini window
    // carries the call: the keypad is the in-call screen's).
    {"OneCall_ReturnTypedElsewhereWhileRinging", StatesStart::OneCall, StatesEvent::ReturnTypedElsewhereWhileRinging},
    {"HeldAndCurrent_ReturnTypedElsewhereWhileRinging", StatesStart::HeldAndCurrent,
     StatesEvent::ReturnTypedElsewhereWhileRinging},
    {"ConferenceWaiting_ReturnTypedElsewhereWhileRinging", StatesStart::ConferenceWaiting,
     StatesEvent::ReturnTypedElsewhereWhileRinging},
    {"ConferenceBridged_ReturnTypedElsewhereWhileRinging", StatesStart::ConferenceBridged,
     StatesEvent::ReturnTypedElsewhereWhileRinging},
    {"Consultation_ReturnTypedElsewhereWhileRinging", StatesStart::Consultation,
     StatesEvent::ReturnTypedElsewhereWhileRinging},
    {"MiniWindow_ReturnTypedElsewhereWhileRinging", StatesStart::MiniWindow,
     StatesEvent::ReturnTypedElsewhereWhileRinging},
    {"OneCall_KeypadDigitsTypedBriskly", StatesStart::OneCall, StatesEvent::KeypadDigitsTypedBriskly},
    {"HeldAndCurrent_KeypadDigitsTypedBriskly", StatesStart::HeldAndCurrent, StatesEvent::KeypadDigitsTypedBriskly},
    {"ConferenceWaiting_KeypadDigitsTypedBriskly", StatesStart::ConferenceWaiting,
     StatesEvent::KeypadDigitsTypedBriskly},
    {"ConferenceBridged_KeypadDigitsTypedBriskly", StatesStart::ConferenceBridged,
     StatesEvent::KeypadDigitsTypedBriskly},
    {"Consultation_KeypadDigitsTypedBriskly", StatesStart::Consultation, StatesEvent::KeypadDigitsTypedBriskly},
    // The rows the generated walks found.
    {"Idle_TwoRingHoldAndAnswerSecond", StatesStart::Idle, StatesEvent::TwoRingHoldAndAnswerSecond},
    {"HeldConferenceBesideAnswered_ResumeConferenceHeldCallPausesLate", StatesStart::HeldConferenceBesideAnswered,
     StatesEvent::ResumeConferenceHeldCallPausesLate},
    {"OneCall_HangUpWithDialogOpen", StatesStart::OneCall, StatesEvent::HangUpWithDialogOpen},
    {"HeldAndCurrent_HangUpWithDialogOpen", StatesStart::HeldAndCurrent, StatesEvent::HangUpWithDialogOpen},
    {"ConferenceBridged_HangUpWithDialogOpen", StatesStart::ConferenceBridged, StatesEvent::HangUpWithDialogOpen},
    {"FailedCallBox_CallBackRingsUnderTheBox", StatesStart::FailedCallBox, StatesEvent::CallBackRingsUnderTheBox},
    {"ConferenceBesideHeld_ResumeHeldFromList", StatesStart::ConferenceBesideHeld, StatesEvent::ResumeHeldFromList},
    {"ConferenceBesideHeld_ResumeHeldFromListAsThePbxReInvites", StatesStart::ConferenceBesideHeld,
     StatesEvent::ResumeHeldFromListAsThePbxReInvites},
    {"OneCall_HeldTwoRingHoldAndAnswerThenEndAndAnswer", StatesStart::OneCall,
     StatesEvent::HeldTwoRingHoldAndAnswerThenEndAndAnswer},
};

// A row by its name in a failure.
void PrintTo(const StatesRow &row, std::ostream *os) { *os << row.name; }

bool isLive(const CallPtr &call)
{
    const SipState s = call->getState();
    return s != SipState::End && s != SipState::Released && s != SipState::Error;
}

bool isSteady(const CallPtr &call)
{
    const SipState s = call->getState();
    return s == SipState::StreamsRunning || s == SipState::Paused || s == SipState::PausedByRemote;
}

std::string user(const CallPtr &call) { return call->getRemoteAddress()->getUsername(); }

// The peer's one call with the other user streams.
bool talksTo(const test::PeerCore &peer, const QString &otherUser)
{
    for (const auto &call : peer.core()->getCalls())
        if (call->getState() == SipState::StreamsRunning && user(call) == otherUser.toStdString())
            return true;
    return false;
}

class SilentRingtone : public RingtonePlayer
{
public:
    void start(int) override {}
    void stop() override {}
};

// The main window as the program's controller runs it for calls: the main screen or the in-call screen in one
// stack (the other hidden), the mini window closed as the in-call window comes back, the call moved to the mini
// window as the window is minimised, and the window brought back (out of its minimised state too) as the call
// is shown in it.
class CallWindow : public QObject, public MainWindowControlling
{
public:
    CallWindow()
    {
        mainScreen = new QWidget;
        mainScreen->setObjectName(QStringLiteral("mainScreen"));
        stack.addWidget(mainScreen);
        stack.resize(1200, 720);
        stack.installEventFilter(this);
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == &stack && event->type() == QEvent::WindowStateChange && stack.isMinimized() && inCall
            && stack.currentWidget() == inCall)
            inCall->userDidTapMinimize();
        return QObject::eventFilter(watched, event);
    }
    void setInCall(QVKRootInCallViewController *root)
    {
        inCall = root;
        stack.addWidget(root);
        stack.setCurrentWidget(mainScreen);
    }
    void showLoginScreen(const std::optional<SignOutAlert> &) override {}
    void showInCallWindow() override
    {
        if (!stack.isVisible() || stack.isMinimized()) {
            if (stack.isMinimized())
                stack.setWindowState(stack.windowState() & ~Qt::WindowMinimized);
            stack.show();
        }
        if (inCall->hasMiniWindow())
            inCall->closeMiniWindow();
        stack.setCurrentWidget(inCall);
    }
    void showMainScreen() override { stack.setCurrentWidget(mainScreen); }

    QStackedWidget stack;
    QWidget *mainScreen = nullptr;
    QVKRootInCallViewController *inCall = nullptr;
};

class CallStatesTest : public testing::TestWithParam<StatesRow>
{
protected:
    static void SetUpTestSuite() { bed = new test::LoopbackBed({kB, kC, kD, kE}, /*viaRegistrar*/ true); }
    static void TearDownTestSuite()
    {
        delete bed;
        bed = nullptr;
    }
    void SetUp() override
    {
        TARNEL_REQUIRE_PEER(!bed->registrarMissing(), "kamailio");
        ASSERT_TRUE(bed->started()) << bed->failure();
        for (const QString &peer : {kB, kC, kD, kE})
            bed->peer(peer).autoAccept = true;
        bed->client().setRequestAnswerWait(kHiddenWaitMs);
        center = std::make_unique<QVKCallCenter>(&bed->client(), nullptr);
        SessionServices services;
        services.callManager = &bed->client();
        services.callCenter = center.get();
        root = new QVKRootInCallViewController;
        root->setWindowControlling(&window);
        root->receiveServices(services);
        window.setInCall(root);
        window.stack.show();
        inCall = root->inCallVC();
        // The incoming-call windows as the main window's controller attaches them: their own list of the calls.
        incoming = std::make_unique<IncomingCallWindows>();
        QVKIncomingScreenViewController::install(
            *incoming, [](const QString &) { return QString(); }, nullptr, std::make_shared<SilentRingtone>());
        incomingList = std::make_unique<CallListModel>(center.get());
        incoming->attach(incomingList.get(), QStringLiteral("1001"));
        QObject::connect(incoming.get(), &IncomingCallWindows::callAnswered, incoming.get(),
                         [this] { window.showInCallWindow(); });
    }
    void TearDown() override
    {
        if (!bed || !bed->started())
            return;
        pbx.reset();
        EXPECT_TRUE(bed->hangUpAll(kSip));
        bed->client().setRequestAnswerWait(CallManager::kRequestAnswerWaitMs);
        incoming.reset();
        incomingList.reset();
        if (inCall->miniWindow())
            inCall->closeMiniWindow();
        window.stack.removeWidget(root);
        delete root;
        center.reset();
        test::drainEvents();
        bed->clientCore()->enableMic(true);
    }

    InCallScreenLogic *logic() const { return inCall->logic(); }
    CallListModel *calls() const { return root->callList(); }

    // Our call with the party (live or not), the newest.
    CallPtr callWith(const QString &party) const
    {
        CallPtr found;
        for (const auto &call : bed->clientCore()->getCalls())
            if (user(call) == party.toStdString())
                found = call;
        return found;
    }
    std::vector<CallPtr> liveCalls() const
    {
        std::vector<CallPtr> live;
        for (const auto &call : bed->clientCore()->getCalls())
            if (isLive(call))
                live.push_back(call);
        return live;
    }
    bool listed(const CallPtr &call) const
    {
        for (int row = 0; row < calls()->rowCount(); ++row)
            if (calls()->callAt(row)->sipCall() == call)
                return true;
        return false;
    }
    int rowOf(const CallPtr &call) const
    {
        for (int row = 0; row < calls()->rowCount(); ++row)
            if (calls()->callAt(row)->sipCall() == call)
                return row;
        return -1;
    }
    // Every call of the conference (its own, the merged ones, one waiting to join).
    std::vector<CallPtr> conferenceCalls() const
    {
        std::vector<CallPtr> all;
        if (const auto conference = center->serverConference()) {
            all = conference->participantCalls();
            all.push_back(conference->conferenceCall());
            all.push_back(conference->callWaitingToJoin());
        }
        all.erase(std::remove(all.begin(), all.end(), nullptr), all.end());
        return all;
    }
    bool inConference(const CallPtr &call) const
    {
        const auto all = conferenceCalls();
        return std::find(all.begin(), all.end(), call) != all.end();
    }
    // What the screen shows as the call the user is on: the current call, or the conference's live calls.
    std::vector<CallPtr> shownCalls() const
    {
        std::vector<CallPtr> shown;
        if (logic()->showsConference()) {
            for (const auto &call : conferenceCalls())
                if (isLive(call))
                    shown.push_back(call);
        } else if (CallModel *current = logic()->currentCall()) {
            shown.push_back(current->sipCall());
        }
        return shown;
    }
    bool miniWindowShown() const { return inCall->miniWindow() && inCall->miniWindow()->isVisible(); }
    bool inCallScreenShown() const
    {
        return window.stack.currentWidget() == root && inCall->isVisible() && !window.stack.isMinimized();
    }

    // Waits until every call of the engine is in a state that stays (streaming or held) and the screens have
    // heard of it.
    testing::AssertionResult settle()
    {
        testing::AssertionResult steady = test::waitFor(
            "the states of the engine's calls that are not steady yet",
            [&] {
                std::vector<SipState> moving;
                for (const auto &call : bed->clientCore()->getCalls())
                    if (!isSteady(call))
                        moving.push_back(call->getState());
                return moving;
            },
            testing::IsEmpty(), kSip);
        test::drainEvents();
        return steady;
    }

    CallPtr connectTo(const QString &party)
    {
        const CallPtr call = bed->callConfirmed(party, kSip);
        EXPECT_TRUE(call) << "no call with " << party.toStdString();
        return call;
    }

    QVKTransferCallViewController *openTransferPane()
    {
        if (!inCall->moreButton()->isChecked())
            inCall->moreButton()->click();
        if (!inCall->transferButton()->isChecked())
            inCall->transferButton()->click();
        return root->transferVC();
    }

    // Starts the consultation call with the party from the transfer pane; the call on screen waits for it.
    void consult(const QString &party)
    {
        QVKTransferCallViewController *pane = openTransferPane();
        ASSERT_TRUE(pane->isVisible());
        for (QChar key : party)
            pane->keyButton(key)->click();
        pane->consultingTransferButton()->click();
        ASSERT_EVENTUALLY(callWith(party) && talksTo(bed->peer(party), QStringLiteral("1001")), true, kSip);
        ASSERT_TRUE(settle());
        ASSERT_EVENTUALLY(logic()->view().transferConfirmVisible, true);
    }

    // Brings the window into the row's state.
    void enter(StatesStart start)
    {
        switch (start) {
        case StatesStart::OneCall:
        case StatesStart::MainWindowMinimised:
            ASSERT_TRUE(connectTo(kB));
            break;
        case StatesStart::HeldAndCurrent:
        case StatesStart::MiniWindow:
            ASSERT_TRUE(connectTo(kB));
            // Calling C holds B.
            ASSERT_TRUE(connectTo(kC));
            break;
        case StatesStart::ConferenceWaiting:
        case StatesStart::ConferenceBridged:
        case StatesStart::ConferenceBesideHeld:
        case StatesStart::ConferenceResumedBesideHeld:
        case StatesStart::ConferenceConsultation:
        case StatesStart::HeldConferenceBesideAnswered: {
            const bool bridged = start != StatesStart::ConferenceWaiting;
            if (bridged) {
                pbx = std::make_unique<test::MergeBridge>();
                pbx->setReInviteHost(true);
                pbx->attach(bed->peer(kB).core());
                pbx->attach(bed->peer(kC).core());
            }
            // The call that stays held beside the conference: calling B holds it.
            if (start == StatesStart::ConferenceBesideHeld) {
                ASSERT_TRUE(connectTo(kD));
            }
            const CallPtr toB = connectTo(kB);
            ASSERT_TRUE(toB);
            ASSERT_TRUE(connectTo(kC));
            ASSERT_TRUE(settle());
            ASSERT_EQ(toB->getState(), SipState::Paused);
            ASSERT_TRUE(calls()->merge(rowOf(toB)));
            if (bridged) {
                // Bridged (the merge requests answered), and the PBX's re-INVITE of the conference's call answered.
                // Nothing here asks the engine whether the requests were answered: that would be a look the engine
                // itself might not take, and a wait for the answer could hide behind it.
                ASSERT_EVENTUALLY(calls()->conferenceConfirmed() && pbx->reInvitedHosts() == 1, true, kSip);
            } else {
                // The merge requests answered: until then the library holds no call whose request waits (a hold
                // pressed within those milliseconds would not go out at once).
                const auto mergeAnswered = [&] {
                    const auto all = conferenceCalls();
                    return std::none_of(all.begin(), all.end(),
                                        [](const CallPtr &call) { return InfoRequestWatch::awaitingAnswer(call); });
                };
                ASSERT_EVENTUALLY(mergeAnswered(), true, kSip);
            }
            break;
        }
        case StatesStart::Consultation:
            ASSERT_TRUE(connectTo(kB));
            break;
        case StatesStart::IdleMinimised:
        case StatesStart::Idle:
            break;
        case StatesStart::FailedCallBox: {
            // D's phone rings and turns the call down as busy: the call fails and its box stands over the screen.
            bed->peer(kD).autoAccept = false;
            const CallPtr toD = bed->client().call(kD);
            ASSERT_TRUE(toD);
            window.showInCallWindow();
            const auto ringingAtD = [&]() -> CallPtr {
                for (const auto &theirs : bed->peer(kD).core()->getCalls())
                    if (theirs->getState() == SipState::IncomingReceived)
                        return theirs;
                return nullptr;
            };
            ASSERT_EVENTUALLY(ringingAtD() != nullptr, true, kSip);
            ringingAtD()->decline(linphone::Reason::Busy);
            ASSERT_EVENTUALLY(isLive(toD), false, kSip);
            ASSERT_EVENTUALLY(failedBox() != nullptr, true) << "no box for the failed call";
            bed->peer(kD).autoAccept = true;
            return;
        }
        }
        ASSERT_TRUE(settle());
        if (start == StatesStart::Idle)
            return;
        if (start == StatesStart::IdleMinimised) {
            window.stack.showMinimized();
            test::drainEvents();
            ASSERT_TRUE(window.stack.isMinimized());
            checkScreenMatchesEngine();
            return;
        }
        // The call shows in the in-call window, as it does once placed.
        window.showInCallWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window.stack, tarnel::test::kStateWaitMs));
        if (start == StatesStart::Consultation)
            consult(kC);
        if (start == StatesStart::ConferenceConsultation)
            consult(kD);
        if (start == StatesStart::ConferenceResumedBesideHeld) {
            // Another call (calling D holds the conference), held from the screen; then back to the conference
            // from the call list.
            ASSERT_TRUE(connectTo(kD));
            ASSERT_TRUE(settle());
            ASSERT_TRUE(logic()->currentCall() && logic()->currentCall()->sipCall() == callWith(kD));
            inCall->pauseButton()->click();
            ASSERT_EVENTUALLY(callWith(kD)->getState(), SipState::Paused, kSip);
            ASSERT_TRUE(settle());
            ASSERT_TRUE(calls()->conferenceOnHold());
            calls()->toggleConferenceHold();
            ASSERT_EVENTUALLY(center->serverConference()->conferenceCall()->getState(), SipState::StreamsRunning, kSip);
        }
        if (start == StatesStart::HeldConferenceBesideAnswered) {
            // E calls; Hold and Answer holds the conference.
            answer(kE, true);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_EVENTUALLY(callWith(kE) && callWith(kE)->getState() == SipState::StreamsRunning
                                  && calls()->conferenceOnHold(),
                              true, kSip);
        }
        if (start == StatesStart::MiniWindow) {
            inCall->minimizeButton()->click();
            ASSERT_TRUE(miniWindowShown());
            ASSERT_EQ(window.stack.currentWidget(), window.mainScreen);
        }
        if (start == StatesStart::MainWindowMinimised) {
            // Minimising the main window moves the call to the mini window.
            window.stack.showMinimized();
            test::drainEvents();
            ASSERT_TRUE(window.stack.isMinimized());
            ASSERT_TRUE(miniWindowShown());
            ASSERT_EQ(window.stack.currentWidget(), window.mainScreen);
        }
        ASSERT_TRUE(settle());
        checkScreenMatchesEngine();
    }

    QMessageBox *failedBox() const
    {
        auto *box = window.stack.findChild<QMessageBox *>(QStringLiteral("callFailedAlert"));
        return box && box->isVisible() ? box : nullptr;
    }
    // A click as the user makes it: through the window system, which drops it when a modal dialog blocks the
    // window.
    static void clickThroughWindow(QWidget *button)
    {
        QWidget *top = button->window();
        QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, button->mapTo(top, button->rect().center()));
    }

    // The party that calls in a row's new call (one the row's state does not use).
    static QString caller(StatesStart start)
    {
        switch (start) {
        case StatesStart::ConferenceBesideHeld:
        case StatesStart::ConferenceResumedBesideHeld:
        case StatesStart::ConferenceConsultation:
        case StatesStart::HeldConferenceBesideAnswered: return kE;
        default: return kD;
        }
    }

    // The ring window of the party's new call, once it rings on screen.
    QPointer<QVKIncomingScreenViewController> ringingFrom(const QString &party)
    {
        QPointer<QVKIncomingScreenViewController> ringing;
        const auto ringsOnScreen = [&] {
            const CallPtr call = callWith(party);
            if (!call || call->getState() != SipState::IncomingReceived)
                return false;
            for (int row = 0; row < incomingList->rowCount(); ++row)
                if (incomingList->callAt(row)->sipCall() == call)
                    ringing = qobject_cast<QVKIncomingScreenViewController *>(
                        incoming->windowFor(incomingList->callAt(row)));
            return !ringing.isNull();
        };
        EXPECT_EVENTUALLY(ringsOnScreen(), true, kSip);
        return ringing;
    }

    // A new call from the party; answered from its incoming-call window with the button given.
    void answer(const QString &party, bool holdTheOther)
    {
        ASSERT_TRUE(bed->peer(party).core()->invite("sip:1001@127.0.0.1"));
        const QPointer<QVKIncomingScreenViewController> ringing = ringingFrom(party);
        ASSERT_FALSE(ringing.isNull());
        // Beside a call the window offers to hold or end it.
        ASSERT_NE(ringing->holdAndAnswerButton(), nullptr);
        ASSERT_NE(ringing->endAndAnswerButton(), nullptr);
        QPushButton *button = holdTheOther ? ringing->holdAndAnswerButton() : ringing->endAndAnswerButton();
        EXPECT_EQ(button->text(), holdTheOther ? QStringLiteral("&Hold and Answer") : QStringLiteral("&End and Answer"));
        button->click();
    }

    // D calls; its incoming-call window is up beside the calls.
    QPointer<QVKIncomingScreenViewController> ringingD()
    {
        EXPECT_TRUE(bed->peer(kD).core()->invite("sip:1001@127.0.0.1"));
        return ringingFrom(kD);
    }

    // The party on the other end of the call on screen (for a conference: the one whose call carries its sound).
    QString shownParty(StatesStart start) const
    {
        switch (start) {
        case StatesStart::OneCall:
        case StatesStart::MainWindowMinimised:
        case StatesStart::ConferenceBridged:
        case StatesStart::ConferenceBesideHeld:
        case StatesStart::ConferenceResumedBesideHeld: return kB;
        case StatesStart::ConferenceConsultation: return kD;
        default: return kC;
        }
    }

    // After an event: every live call is shown by a window, and the screen shows what the engine holds.
    void checkScreenMatchesEngine()
    {
        const std::vector<CallPtr> live = liveCalls();
        if (live.empty()) {
            EXPECT_EQ(window.stack.currentWidget(), window.mainScreen) << "no call left, yet the in-call screen shows";
            EXPECT_FALSE(inCall->miniWindow()) << "no call left, yet the mini window is open";
            return;
        }
        // A window shows the calls: the in-call window, or the mini window while the main screen shows.
        EXPECT_TRUE(inCallScreenShown() || miniWindowShown())
            << live.size() << " live calls and neither the in-call window nor the mini window shows them";
        EXPECT_EQ(incoming->openWindowCount(), 0);
        const bool conference = logic()->showsConference();
        CallModel *current = logic()->currentCall();
        for (const CallPtr &call : live) {
            EXPECT_TRUE(listed(call) || inConference(call)) << "the call with " << user(call) << " is on no list";
            // Nothing streams out of sight: a streaming call is the one on screen.
            if (call->getState() == SipState::StreamsRunning) {
                EXPECT_TRUE(conference ? inConference(call) : current && current->sipCall() == call)
                    << "the call with " << user(call) << " streams while the screen shows "
                    << inCall->remoteNameLabel()->text().toStdString();
            }
        }
        const QString name = inCall->remoteNameLabel()->text();
        if (conference) {
            EXPECT_TRUE(name.startsWith(QStringLiteral("Conference: "))) << name.toStdString();
            EXPECT_EQ(inCall->pauseButton()->isChecked(), calls()->conferenceOnHold());
        } else {
            ASSERT_NE(current, nullptr) << "calls are live and the screen shows none";
            EXPECT_TRUE(isLive(current->sipCall()));
            EXPECT_EQ(name, current->remoteName());
            EXPECT_EQ(current->remoteUser(), QString::fromStdString(user(current->sipCall())));
            const bool held = current->sipCall()->getState() == SipState::Paused;
            EXPECT_EQ(inCall->pauseButton()->isChecked(), held) << name.toStdString();
            EXPECT_EQ(inCall->pauseButton()->text(), held ? QStringLiteral("Resume") : QStringLiteral("Hold"));
            EXPECT_EQ(inCall->holdStateLabel()->isVisibleTo(inCall), held);
        }
        EXPECT_EQ(inCall->callCountLabel()->isVisibleTo(inCall), calls()->rowCount() >= 2);
        // The call list marks as current only the call the user talks on.
        for (int row = 0; row < calls()->rowCount(); ++row) {
            EXPECT_EQ(calls()->index(row).data(CallListModel::IsCurrentRole).toBool(),
                      !conference && calls()->callAt(row) == current
                          && current->sipCall()->getState() == SipState::StreamsRunning)
                << calls()->callAt(row)->remoteUser().toStdString();
        }
        // The transfer's confirmation shows exactly while its consultation is the call on screen.
        const bool consulting = !conference && current && calls()->consultingCall() == current
            && calls()->transferFromCall() && current->sipCall()->getState() == SipState::StreamsRunning;
        EXPECT_EQ(inCall->transferCallButton()->isVisibleTo(inCall), consulting);
    }

    static test::LoopbackBed *bed;
    CallWindow window;
    std::unique_ptr<QVKCallCenter> center;
    QVKRootInCallViewController *root = nullptr;
    QVKInCallViewController *inCall = nullptr;
    std::unique_ptr<CallListModel> incomingList;
    std::unique_ptr<IncomingCallWindows> incoming;
    std::unique_ptr<test::MergeBridge> pbx;
};

test::LoopbackBed *CallStatesTest::bed = nullptr;

TEST_P(CallStatesTest, EveryLiveCallIsShownAndEachButtonDoesWhatItSays)
{
    const StatesRow &row = GetParam();
    enter(row.start);
    if (HasFatalFailure())
        return;

    const std::vector<CallPtr> shown = shownCalls();
    ASSERT_EQ(shown.empty(), row.start == StatesStart::IdleMinimised || row.start == StatesStart::Idle
                                 || row.start == StatesStart::FailedCallBox);
    const bool conference = logic()->showsConference();
    const auto allEnded = [&](const std::vector<CallPtr> &gone) {
        return std::none_of(gone.begin(), gone.end(), [](const CallPtr &call) { return isLive(call); });
    };
    const auto allHeld = [&] {
        return std::all_of(shown.begin(), shown.end(),
                           [](const CallPtr &call) { return call->getState() == SipState::Paused; });
    };
    const QString newCaller = caller(row.start);
    const auto newCallStreamsOnScreen = [&] {
        const CallPtr toD = callWith(newCaller);
        return toD && toD->getState() == SipState::StreamsRunning && logic()->currentCall()
            && logic()->currentCall()->sipCall() == toD;
    };
    // How long the user waited for the engine after pressing the button.
    QElapsedTimer took;

    switch (row.event) {
    case StatesEvent::HangUpOnScreen:
        ASSERT_TRUE(inCallScreenShown());
        EXPECT_EQ(inCall->hangUpButton()->text(), QStringLiteral("&Hang Up"));
        inCall->hangUpButton()->click();
        // Hang Up: the call on screen (the whole conference) ends.
        EXPECT_EVENTUALLY(allEnded(shown), true, kSip);
        break;
    case StatesEvent::HangUpInMiniWindow:
        if (!miniWindowShown())
            inCall->minimizeButton()->click();
        ASSERT_TRUE(miniWindowShown());
        EXPECT_EQ(window.stack.currentWidget(), window.mainScreen);
        EXPECT_EQ(inCall->miniWindow()->hangUpButton()->text(), QStringLiteral("&Hang Up"));
        inCall->miniWindow()->hangUpButton()->click();
        EXPECT_EVENTUALLY(allEnded(shown), true, kSip);
        break;
    case StatesEvent::PeerHangsUp: {
        const QString party = shownParty(row.start);
        const CallPtr ours = callWith(party);
        ASSERT_TRUE(ours);
        ASSERT_EQ(bed->peer(party).core()->terminateAllCalls(), 0);
        EXPECT_EVENTUALLY(!isLive(ours), true, kSip);
        break;
    }
    case StatesEvent::HoldOnScreen:
        ASSERT_TRUE(inCallScreenShown());
        EXPECT_EQ(inCall->pauseButton()->text(), QStringLiteral("Hold"));
        took.start();
        inCall->pauseButton()->click();
        // Hold: the call (the whole conference) on screen is held, as soon as the engine can send it.
        EXPECT_EVENTUALLY(allHeld(), true, kSip);
        EXPECT_LT(took.elapsed(), kNoHiddenWaitMs) << "the hold waited for the engine";
        break;
    case StatesEvent::ResumeHeldFromList: {
        const CallPtr held = callWith(kD);
        ASSERT_TRUE(held);
        ASSERT_GE(rowOf(held), 0);
        ASSERT_EQ(held->getState(), SipState::Paused);
        ASSERT_TRUE(calls()->resume(rowOf(held)));
        // Resume on a listed call: it streams and is on screen, and the conference (every call of it) is held,
        // as one call streams at a time.
        EXPECT_EVENTUALLY(held->getState() == SipState::StreamsRunning && logic()->currentCall()
                              && logic()->currentCall()->sipCall() == held && allHeld(),
                          true, kSip)
            << "conference held: " << allHeld();
        break;
    }
    case StatesEvent::ResumeHeldFromListAsThePbxReInvites: {
        const CallPtr held = callWith(kD);
        ASSERT_TRUE(held);
        ASSERT_GE(rowOf(held), 0);
        ASSERT_EQ(held->getState(), SipState::Paused);
        // The conference's call at the PBX's end.
        const auto conference = center->serverConference();
        ASSERT_TRUE(conference && conference->conferenceCall());
        CallPtr atPbx;
        for (const auto &call : bed->peer(QString::fromStdString(user(conference->conferenceCall()))).core()->getCalls())
            if (isLive(call))
                atPbx = call;
        ASSERT_TRUE(atPbx);
        ASSERT_EQ(atPbx->getState(), SipState::StreamsRunning);
        // The PBX's re-INVITE and the engine's hold of the conference go out before either side reads the other's:
        // they cross, and each side refuses the other's with 491.
        ASSERT_EQ(atPbx->update(atPbx->getCore()->createCallParams(atPbx)), 0);
        ASSERT_TRUE(calls()->resume(rowOf(held)));
        // The refused hold is asked again: the conference is held, and the resumed call streams on screen.
        EXPECT_EVENTUALLY(held->getState() == SipState::StreamsRunning && logic()->currentCall()
                              && logic()->currentCall()->sipCall() == held && allHeld(),
                          true, kSip)
            << "conference held: " << allHeld();
        break;
    }
    case StatesEvent::HoldAndAnswer:
        answer(newCaller, true);
        took.start();
        // Hold and Answer: the new call is answered and on screen; the call (the conference) the user was on is
        // held. (A conference's host call the PBX never took stays held for it.)
        EXPECT_EVENTUALLY(newCallStreamsOnScreen() && allHeld(), true, kSip)
            << "new call: " << (callWith(newCaller) ? int(callWith(newCaller)->getState()) : -1);
        EXPECT_LT(took.elapsed(), kNoHiddenWaitMs) << "the hold waited for the engine";
        if (conference) {
            EXPECT_TRUE(calls()->hasServerConference());
        }
        break;
    case StatesEvent::EndAndAnswer:
        answer(newCaller, false);
        took.start();
        // End and Answer: the call (the whole conference) the user was on ends; the new call is answered and on
        // screen.
        EXPECT_EVENTUALLY(newCallStreamsOnScreen() && allEnded(shown), true, kSip);
        EXPECT_LT(took.elapsed(), kNoHiddenWaitMs) << "the hang-up waited for the engine";
        EXPECT_FALSE(calls()->hasServerConference());
        break;
    case StatesEvent::AnswerFromRingWindow: {
        // The first call: its window offers Answer.
        ASSERT_TRUE(bed->peer(newCaller).core()->invite("sip:1001@127.0.0.1"));
        const QPointer<QVKIncomingScreenViewController> ringing = ringingFrom(newCaller);
        ASSERT_FALSE(ringing.isNull());
        ASSERT_NE(ringing->answerButton(), nullptr);
        ringing->answerButton()->click();
        EXPECT_EVENTUALLY(newCallStreamsOnScreen(), true, kSip);
        break;
    }
    case StatesEvent::BackToCallWindow: {
        ASSERT_TRUE(miniWindowShown());
        // "Back to the call window": the mini window's double click.
        QTest::mouseDClick(inCall->miniWindow(), Qt::LeftButton);
        test::drainEvents();
        EXPECT_FALSE(inCall->miniWindow());
        EXPECT_TRUE(inCallScreenShown());
        break;
    }
    case StatesEvent::BlindTransfer: {
        ASSERT_EQ(shown.size(), 1u);
        const CallPtr handed = shown.front();
        const QString party = QString::fromStdString(user(handed));
        QVKTransferCallViewController *pane = openTransferPane();
        for (QChar key : kD)
            pane->keyButton(key)->click();
        EXPECT_EQ(pane->blindTransferButton()->text(), QStringLiteral("&Blind Transfer"));
        pane->blindTransferButton()->click();
        // Blind Transfer: the party talks to D, and the call left us.
        EXPECT_EVENTUALLY(talksTo(bed->peer(kD), party) && !isLive(handed), true, kSip);
        break;
    }
    case StatesEvent::ConsultedTransfer: {
        if (row.start != StatesStart::Consultation && row.start != StatesStart::ConferenceConsultation)
            consult(kD);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(calls()->transferFromCall() && calls()->consultingCall());
        const CallPtr from = calls()->transferFromCall()->sipCall();
        const CallPtr to = calls()->consultingCall()->sipCall();
        const QString fromParty = QString::fromStdString(user(from));
        const QString toParty = QString::fromStdString(user(to));
        const CallModel *fromRow = calls()->transferFromCall();
        EXPECT_EQ(inCall->transferCallButton()->text(),
                  QStringLiteral("Transfer %1")
                      .arg(fromRow->remoteDisplayName().isEmpty() ? fromRow->remoteUser() : fromRow->remoteDisplayName()));
        inCall->transferCallButton()->click();
        // "Transfer <party>": the two parties talk to each other; both calls left us.
        EXPECT_EVENTUALLY(talksTo(bed->peer(toParty), fromParty) && !isLive(from) && !isLive(to), true, kSip);
        break;
    }
    case StatesEvent::ReturnTypedElsewhereWhileRinging: {
        // The user is writing a chat message in another window when D's call comes in.
        QWidget chatWindow;
        chatWindow.setWindowTitle(QStringLiteral("Chat"));
        auto *composer = new QTextEdit(&chatWindow);
        (new QVBoxLayout(&chatWindow))->addWidget(composer);
        chatWindow.show();
        chatWindow.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&chatWindow, tarnel::test::kStateWaitMs));
        composer->setFocus();
        std::vector<SipState> before;
        for (const CallPtr &call : shown)
            before.push_back(call->getState());
        const QPointer<QVKIncomingScreenViewController> ringing = ringingD();
        ASSERT_FALSE(ringing.isNull());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(ringing, tarnel::test::kStateWaitMs));
        test::drainEvents();
        // The message and its Return go where the keyboard is: the composer, or (a desktop that hands the ringing
        // window the keyboard as it comes up) that window, which chooses nothing with them.
        QWidget *typedInto = QApplication::focusWidget() ? QApplication::focusWidget() : composer;
        QTest::keyClicks(typedInto, QStringLiteral("ok"));
        QTest::keyClick(typedInto, Qt::Key_Return);
        QTest::keyClick(typedInto, Qt::Key_Space);
        test::drainEvents();
        if (!ringing->isActiveWindow()) {
            EXPECT_EQ(composer->toPlainText(), QStringLiteral("ok\n ")) << "the keys left the composer";
        }
        ASSERT_TRUE(callWith(kD));
        EXPECT_EQ(callWith(kD)->getState(), SipState::IncomingReceived) << "a key typed elsewhere answered D";
        ASSERT_TRUE(ringing && ringing->isVisible()) << "the ringing window went";
        for (std::size_t i = 0; i < shown.size(); ++i)
            EXPECT_EQ(shown[i]->getState(), before[i]) << "the call with " << user(shown[i]) << " changed";
        // The user goes to the ringing window and chooses there with the keyboard: Tab, then Return.
        ringing->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(ringing, tarnel::test::kStateWaitMs));
        QTest::keyClick(ringing, Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), ringing->holdAndAnswerButton());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        const auto allHeld = [&] {
            return std::all_of(shown.begin(), shown.end(),
                               [](const CallPtr &call) { return call->getState() == SipState::Paused; });
        };
        EXPECT_EVENTUALLY(newCallStreamsOnScreen() && allHeld(), true, kSip);
        break;
    }
    case StatesEvent::KeypadDigitsTypedBriskly: {
        // A PIN for a voice menu, a key repeated at once, 30 ms between the keys: every key reaches the party
        // the screen shows.
        ASSERT_TRUE(inCallScreenShown());
        const QString party = shownParty(row.start);
        bed->peer(party).dtmfs.clear();
        EXPECT_EQ(inCall->keypadButton()->text(), QStringLiteral("&Keypad"));
        inCall->keypadButton()->click();
        QVKInCallKeyPadViewController *keypad = inCall->findChild<QVKInCallKeyPadViewController *>();
        ASSERT_TRUE(keypad && keypad->isVisible());
        ASSERT_TRUE(QTest::qWaitForWindowActive(keypad, tarnel::test::kStateWaitMs));
        ASSERT_EVENTUALLY(QApplication::focusWidget() && QApplication::focusWidget()->window() == keypad, true);
        for (const char key : {'1', '1', '0', '0'})
            QTest::keyClick(QApplication::focusWidget(), key, Qt::NoModifier, 30);
        EXPECT_EQ(keypad->inputField()->text(), QStringLiteral("1100"));
        EXPECT_EVENTUALLY(bed->peer(party).dtmfs, QStringLiteral("1100"), kSip);
        keypad->close();
        break;
    }
    case StatesEvent::TwoRingHoldAndAnswerSecond: {
        // D and E ring, nothing answered; Hold and Answer in E's window: E streams and is the call on screen, D
        // rings on in its window, and the screen's Hang Up ends E (not D).
        ASSERT_TRUE(bed->peer(kD).core()->invite("sip:1001@127.0.0.1"));
        const QPointer<QVKIncomingScreenViewController> atD = ringingFrom(kD);
        // A call that only rings is nobody's current call: the program's in-call screen, made as E is answered,
        // starts from the current call.
        EXPECT_EQ(center->currentCall(), nullptr) << "the ringing call from " << user(center->currentCall())
                                                  << " became the current call";
        answer(kE, true);
        ASSERT_FALSE(HasFatalFailure());
        const CallPtr fromD = callWith(kD);
        const CallPtr fromE = callWith(kE);
        EXPECT_EVENTUALLY(fromE->getState() == SipState::StreamsRunning && inCallScreenShown()
                              && logic()->currentCall() && logic()->currentCall()->sipCall() == fromE,
                          true, kSip);
        EXPECT_EQ(inCall->remoteNameLabel()->text(), logic()->currentCall()->remoteName());
        EXPECT_EQ(fromD->getState(), SipState::IncomingReceived);
        ASSERT_TRUE(atD && atD->isVisible()) << "D's ring window went";
        clickThroughWindow(inCall->hangUpButton());
        EXPECT_EVENTUALLY(isLive(fromE), false, kSip);
        EXPECT_EQ(fromD->getState(), SipState::IncomingReceived) << "the screen's Hang Up declined D";
        atD->declineButton()->click();
        EXPECT_EVENTUALLY(isLive(fromD), false, kSip);
        break;
    }
    case StatesEvent::HeldTwoRingHoldAndAnswerThenEndAndAnswer: {
        // B held from the screen, nothing streams; D and E ring. Hold and Answer in D's window, then End and
        // Answer in E's: the call ended is D, the one the user talks to (the ring windows act on the screen's
        // current call, not on B, current before D was answered). B stays held.
        const CallPtr fromB = callWith(kB);
        ASSERT_TRUE(fromB);
        clickThroughWindow(inCall->pauseButton());
        ASSERT_EVENTUALLY(fromB->getState(), SipState::Paused, kSip);
        ASSERT_TRUE(bed->peer(kD).core()->invite("sip:1001@127.0.0.1"));
        const QPointer<QVKIncomingScreenViewController> atD = ringingFrom(kD);
        ASSERT_TRUE(bed->peer(kE).core()->invite("sip:1001@127.0.0.1"));
        const QPointer<QVKIncomingScreenViewController> atE = ringingFrom(kE);
        ASSERT_TRUE(atD && atE);
        atD->holdAndAnswerButton()->click();
        const CallPtr fromD = callWith(kD);
        ASSERT_EVENTUALLY(fromD->getState() == SipState::StreamsRunning && logic()->currentCall()
                              && logic()->currentCall()->sipCall() == fromD,
                          true, kSip);
        ASSERT_TRUE(atE) << "E's ring window went";
        atE->endAndAnswerButton()->click();
        const CallPtr fromE = callWith(kE);
        EXPECT_EVENTUALLY(fromE->getState() == SipState::StreamsRunning && logic()->currentCall()
                              && logic()->currentCall()->sipCall() == fromE && !isLive(fromD),
                          true, kSip)
            << "D: " << int(fromD->getState()) << ", B: " << int(fromB->getState());
        EXPECT_EQ(fromB->getState(), SipState::Paused) << "End and Answer ended B, held beside D";
        break;
    }
    case StatesEvent::ResumeConferenceHeldCallPausesLate: {
        // Resume Conference from the call list; E's phone answers the hold late, after the conference streams:
        // the screen shows the conference all the same.
        const CallPtr fromE = callWith(kE);
        bed->peer(kE).answerLate(300);
        calls()->toggleConferenceHold();
        EXPECT_EVENTUALLY(fromE->getState() == SipState::Paused && !calls()->conferenceOnHold(), true, kSip);
        ASSERT_TRUE(settle());
        EXPECT_TRUE(logic()->showsConference()) << inCall->remoteNameLabel()->text().toStdString();
        EXPECT_TRUE(inCall->remoteNameLabel()->text().startsWith(QStringLiteral("Conference: ")))
            << inCall->remoteNameLabel()->text().toStdString();
        break;
    }
    case StatesEvent::HangUpWithDialogOpen: {
        // A dialog of a main-window screen (Greetings) is open, as those screens open theirs: Mute and Hang Up
        // of the call screen act all the same.
        auto *dialog = new QDialog(window.mainScreen);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(QStringLiteral("Greetings"));
        (new QVBoxLayout(dialog))->addWidget(new QLineEdit(dialog));
        openBesideCalls(dialog);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, tarnel::test::kStateWaitMs));
        clickThroughWindow(inCall->muteButton());
        EXPECT_FALSE(bed->clientCore()->micEnabled()) << "Mute did nothing while the dialog was open";
        clickThroughWindow(inCall->hangUpButton());
        EXPECT_EVENTUALLY(allEnded(shown), true, kSip) << "Hang Up did nothing while the dialog was open";
        delete dialog;
        break;
    }
    case StatesEvent::CallBackRingsUnderTheBox: {
        // D calls back while its failed call's box is up: the call rings in its window, never on the in-call
        // screen (whose Hang Up would decline it); answered, it is the call on screen.
        ASSERT_TRUE(bed->peer(kD).core()->invite("sip:1001@127.0.0.1"));
        const QPointer<QVKIncomingScreenViewController> atD = ringingFrom(kD);
        ASSERT_FALSE(atD.isNull());
        test::drainEvents();
        EXPECT_FALSE(calls()->currentCall() && calls()->currentCall()->onlyRings())
            << "the in-call screen shows the ringing call: " << inCall->remoteNameLabel()->text().toStdString();
        if (QMessageBox *box = failedBox())
            box->buttons().first()->click();
        test::drainEvents();
        EXPECT_FALSE(calls()->currentCall() && calls()->currentCall()->onlyRings())
            << "after the box, the in-call screen shows the ringing call";
        EXPECT_NE(window.stack.currentWidget(), root) << "the in-call screen shows with no call answered";
        ASSERT_TRUE(atD);
        atD->answerButton()->click();
        EXPECT_EVENTUALLY(newCallStreamsOnScreen(), true, kSip);
        break;
    }
    }
    ASSERT_TRUE(settle());
    checkScreenMatchesEngine();
}

INSTANTIATE_TEST_SUITE_P(Table, CallStatesTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<StatesRow> &info) { return std::string(info.param.name); });

} // namespace call_states
