// Generated walks over the events of the calls table (call_states_itest): calls coming in, answered from the ring
// window (Answer, Hold and Answer, End and Answer) or declined, the other side hanging up, Hold, Mute, Hang Up and the
// keypad on the screen, a held call or the conference resumed from the call list, a merge, a call to a busy party (its
// "Call failed" box) and its acknowledgement, the mini window and back, and a dialog opened over the main window. A
// random party answers late now and then (a merge's parties too). The table holds the pairs someone thought of; a walk
// puts a third thing in between. After every step:
//  1. the screen draws the call the user talks to: the streaming one; if none streams, a held one; never a call
//     that only rings;
//  2. its captions (name, Hold/Resume, the hold line) are what the engine holds for that call;
//  3. Hang Up, Hold, Mute and the keypad act on the call drawn, whatever dialog is open (clicked through the
//     window system, where a modal dialog would stop them);
//  4. every live call has a window: a ringing one its ring window, the others the in-call or the mini window;
//     every wait ends within its deadline.
// A failure prints its seed and steps. TARNEL_CALL_WALK_SEED=<seed> replays one walk; TARNEL_CALL_WALK_RUNS=<n>
// walks n fresh seeds (printed as they start); TARNEL_CALL_WALK_STEPS=<n> makes each walk n steps long.
#include "calling/CallListModel.h"
#include "calling/QVKCallCenter.h"
#include "calling/QVKServerConference.h"
#include "helpers/LoopbackBed.h"
#include "helpers/MergeBridge.h"
#include "support/TestKit.h"
#include "ui/calls/CallScreens.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/desktop/Ringtone.h"
#include "ui/main/IncomingCallWindows.h"
#include "ui/main/QVKIncomingScreenViewController.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

#include <algorithm>
#include <random>
#include <sstream>

using namespace tarnel;
using SipState = linphone::Call::State;
using CallPtr = std::shared_ptr<linphone::Call>;

// Named, not anonymous: the ui layer's test files are compiled in batches.
namespace call_walk {

const QStringList kParties = {QStringLiteral("2002"), QStringLiteral("2003"), QStringLiteral("2004"),
                              QStringLiteral("2005")};
constexpr int kSip = 30000; // deadline of every wait on the SIP cores
// The seeds CI walks. On the code before their fixes, the walks of these seeds found (as the steps were drawn then,
// before a merge was also drawn while a call rings or with a party answering late): the screen drawing a call that only
// rang, and Hold and Answer holding nothing (2976267116, 2524996690, 428917811, 1071936326); a held call's late pause
// drawn over the resumed conference (3997419066, 314663258, 2288877653); Hold and Mute dead behind a dialog of the main
// window (3881437071, 865768023); End and Answer ending a held call in place of the one answered beside it, as the ring
// windows still took the call held before as the current one (1683436673).
const unsigned kSeeds[] = {2976267116u, 2524996690u, 428917811u, 1071936326u, 3997419066u, 314663258u,
                           2288877653u, 3881437071u, 865768023u, 1683436673u, 1u, 2u, 3u};
constexpr int kStepsPerWalk = 24;

bool isLive(const CallPtr &call)
{
    const SipState s = call->getState();
    return s != SipState::End && s != SipState::Released && s != SipState::Error;
}

bool onlyRings(const CallPtr &call)
{
    const SipState s = call->getState();
    return s == SipState::IncomingReceived || s == SipState::IncomingEarlyMedia;
}

std::string user(const CallPtr &call) { return call->getRemoteAddress()->getUsername(); }

class SilentRingtone : public RingtonePlayer
{
public:
    void start(int) override {}
    void stop() override {}
};

// The main window as the program's controller runs it for calls (as in the calls table).
class CallWindow : public QObject, public MainWindowControlling
{
public:
    CallWindow()
    {
        mainScreen = new QWidget;
        stack.addWidget(mainScreen);
        stack.resize(1200, 720);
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

enum class Step {
    Incoming,
    Answer,
    HoldAndAnswer,
    EndAndAnswer,
    Decline,
    PeerEnds,
    HangUpOnScreen,
    HangUpByAltH,
    HoldOnScreen,
    MuteOnScreen,
    KeypadDigit,
    ResumeFromList,
    ResumeConference,
    Merge,
    CallBusyParty,
    AcknowledgeBox,
    Minimise,
    BackToCallWindow,
    OpenDialog,
    CloseDialog,
};

const char *nameOf(Step step)
{
    switch (step) {
    case Step::Incoming: return "incoming";
    case Step::Answer: return "answer";
    case Step::HoldAndAnswer: return "hold-and-answer";
    case Step::EndAndAnswer: return "end-and-answer";
    case Step::Decline: return "decline";
    case Step::PeerEnds: return "peer-ends";
    case Step::HangUpOnScreen: return "hang-up";
    case Step::HangUpByAltH: return "alt-h";
    case Step::HoldOnScreen: return "hold-switch";
    case Step::MuteOnScreen: return "mute";
    case Step::KeypadDigit: return "keypad";
    case Step::ResumeFromList: return "resume-from-list";
    case Step::ResumeConference: return "resume-conference";
    case Step::Merge: return "merge";
    case Step::CallBusyParty: return "call-busy-party";
    case Step::AcknowledgeBox: return "acknowledge-box";
    case Step::Minimise: return "minimise";
    case Step::BackToCallWindow: return "back-to-call-window";
    case Step::OpenDialog: return "open-dialog";
    case Step::CloseDialog: return "close-dialog";
    }
    return "?";
}

class CallWalkTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { bed = new test::LoopbackBed(kParties, /*viaRegistrar*/ true); }
    static void TearDownTestSuite()
    {
        delete bed;
        bed = nullptr;
    }
    void SetUp() override
    {
        TARNEL_REQUIRE_PEER(!bed->registrarMissing(), "kamailio");
        ASSERT_TRUE(bed->started()) << bed->failure();
        pbx = std::make_unique<test::MergeBridge>();
        pbx->setReInviteHost(true);
        for (const QString &party : kParties)
            pbx->attach(bed->peer(party).core());
    }
    void TearDown() override { endWalk(); }

    void startWalk()
    {
        for (const QString &party : kParties)
            bed->peer(party).autoAccept = true;
        center = std::make_unique<QVKCallCenter>(&bed->client(), nullptr);
        SessionServices services;
        services.callManager = &bed->client();
        services.callCenter = center.get();
        window = std::make_unique<CallWindow>();
        root = new QVKRootInCallViewController;
        root->setWindowControlling(window.get());
        root->receiveServices(services);
        window->setInCall(root);
        window->stack.show();
        inCall = root->inCallVC();
        incoming = std::make_unique<IncomingCallWindows>();
        QVKIncomingScreenViewController::install(
            *incoming, [](const QString &) { return QString(); }, nullptr, std::make_shared<SilentRingtone>());
        incomingList = std::make_unique<CallListModel>(center.get());
        incoming->attach(incomingList.get(), QStringLiteral("1001"));
        QObject::connect(incoming.get(), &IncomingCallWindows::callAnswered, incoming.get(),
                         [this] { window->showInCallWindow(); });
    }
    void endWalk()
    {
        if (!bed || !bed->started() || !window)
            return;
        delete dialog.data();
        EXPECT_TRUE(bed->hangUpAll(kSip));
        for (const QString &party : kParties)
            bed->peer(party).autoAccept = true;
        incoming.reset();
        incomingList.reset();
        if (inCall->miniWindow())
            inCall->closeMiniWindow();
        window->stack.removeWidget(root);
        delete root;
        root = nullptr;
        center.reset();
        window.reset();
        test::drainEvents();
        bed->clientCore()->enableMic(true);
    }

    InCallScreenLogic *logic() const { return inCall->logic(); }
    CallListModel *calls() const { return root->callList(); }

    std::vector<CallPtr> liveCalls() const
    {
        std::vector<CallPtr> live;
        for (const auto &call : bed->clientCore()->getCalls())
            if (isLive(call))
                live.push_back(call);
        return live;
    }
    std::vector<CallPtr> answeredCalls() const
    {
        std::vector<CallPtr> answered;
        for (const auto &call : liveCalls())
            if (!onlyRings(call))
                answered.push_back(call);
        return answered;
    }
    std::vector<CallPtr> ringingCalls() const
    {
        std::vector<CallPtr> ringing;
        for (const auto &call : liveCalls())
            if (onlyRings(call))
                ringing.push_back(call);
        return ringing;
    }
    CallPtr liveCallWith(const QString &party) const
    {
        for (const auto &call : liveCalls())
            if (user(call) == party.toStdString())
                return call;
        return nullptr;
    }
    // A party the user has no call with, and whose phone is idle (a merged party stays bridged at the PBX).
    QStringList freeParties() const
    {
        QStringList free;
        for (const QString &party : kParties) {
            bool busy = liveCallWith(party) != nullptr;
            for (const auto &call : bed->peer(party).core()->getCalls())
                busy = busy || isLive(call);
            if (!busy)
                free.append(party);
        }
        return free;
    }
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
    std::vector<CallPtr> listedHeld() const
    {
        std::vector<CallPtr> held;
        for (int row = 0; row < calls()->rowCount(); ++row)
            if (calls()->callAt(row)->sipCall()->getState() == SipState::Paused)
                held.push_back(calls()->callAt(row)->sipCall());
        return held;
    }
    int rowOf(const CallPtr &call) const
    {
        for (int row = 0; row < calls()->rowCount(); ++row)
            if (calls()->callAt(row)->sipCall() == call)
                return row;
        return -1;
    }
    // The calls the screen draws: the conference's live calls, or the current call.
    std::vector<CallPtr> drawnCalls() const
    {
        std::vector<CallPtr> drawn;
        if (logic()->showsConference()) {
            for (const auto &call : conferenceCalls())
                if (isLive(call))
                    drawn.push_back(call);
        } else if (CallModel *current = logic()->currentCall()) {
            drawn.push_back(current->sipCall());
        }
        return drawn;
    }
    // What the engine holds, for a failure's message.
    std::string engineText() const
    {
        std::ostringstream text;
        text << "engine:";
        const auto conferenceCall = center->serverConference() ? center->serverConference()->conferenceCall() : nullptr;
        for (const auto &call : liveCalls())
            text << " " << user(call) << (call == conferenceCall ? "(conference)" : inConference(call) ? "(merged)" : "")
                 << "=" << int(call->getState());
        return text.str();
    }
    bool miniWindowShown() const { return inCall->miniWindow() && inCall->miniWindow()->isVisible(); }
    bool inCallScreenShown() const
    {
        return window->stack.currentWidget() == root && inCall->isVisible() && !window->stack.isMinimized();
    }
    QMessageBox *failedBox() const
    {
        auto *box = window->stack.findChild<QMessageBox *>(QStringLiteral("callFailedAlert"));
        return box && box->isVisible() ? box : nullptr;
    }
    QVKIncomingScreenViewController *ringWindowOf(const CallPtr &call) const
    {
        for (int row = 0; row < incomingList->rowCount(); ++row)
            if (incomingList->callAt(row)->sipCall() == call)
                return qobject_cast<QVKIncomingScreenViewController *>(incoming->windowFor(incomingList->callAt(row)));
        return nullptr;
    }
    bool peersAnswering() const
    {
        return std::none_of(kParties.begin(), kParties.end(),
                            [&](const QString &party) { return bed->peer(party).answersLate(); });
    }

    // A click as the user makes it: through the window system, which drops it when a modal dialog blocks the
    // window.
    static void clickThroughWindow(QWidget *button)
    {
        QWidget *top = button->window();
        QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, button->mapTo(top, button->rect().center()));
    }

    // Waits until the engine's calls are in states that stay (streaming, held, ringing), every late answer went
    // out, no hold waits to go out, and the screens heard of it all.
    void settle()
    {
        const auto steady = [&] {
            if (!peersAnswering())
                return false;
            for (const auto &call : bed->clientCore()->getCalls()) {
                const SipState s = call->getState();
                if (s != SipState::StreamsRunning && s != SipState::Paused && s != SipState::PausedByRemote
                    && s != SipState::IncomingReceived && isLive(call))
                    return false;
            }
            // The conference's call is no row: its hold waiting for a merge's answer is asked of the engine.
            for (const auto &call : bed->clientCore()->getCalls())
                if (bed->client().holdPending(call))
                    return false;
            return true;
        };
        ASSERT_EVENTUALLY(steady(), true, kSip) << "the calls never came to rest";
        test::drainEvents();
    }

    // The invariants, after every step.
    void checkInvariants()
    {
        const std::vector<CallPtr> answered = answeredCalls();
        const std::vector<CallPtr> ringing = ringingCalls();
        // 4: a ringing call has its ring window, and only a ringing call has one.
        for (const CallPtr &call : ringing)
            EXPECT_NE(ringWindowOf(call), nullptr) << "the call from " << user(call) << " rings with no window";
        EXPECT_EQ(incoming->openWindowCount(), int(ringing.size()));
        // Two callers ringing both show: no ring window covers another.
        for (std::size_t i = 0; i < ringing.size(); ++i)
            for (std::size_t j = i + 1; j < ringing.size(); ++j) {
                QWidget *a = ringWindowOf(ringing[i]);
                QWidget *b = ringWindowOf(ringing[j]);
                EXPECT_FALSE(a && b && a->frameGeometry().intersects(b->frameGeometry()))
                    << "the ring windows of " << user(ringing[i]) << " and " << user(ringing[j]) << " overlap";
            }
        // 1: a call that only rings is never drawn (its name, "Connecting…", and buttons that would decline it).
        CallModel *listCurrent = calls()->currentCall();
        if ((inCallScreenShown() || miniWindowShown()) && !logic()->showsConference()) {
            EXPECT_FALSE(listCurrent && listCurrent->onlyRings())
                << "the screen draws the ringing call from " << listCurrent->remoteUser().toStdString();
        }
        if (answered.empty()) {
            // Nothing answered: the main screen (the failed call's box may still stand over the in-call screen,
            // which then draws no call).
            if (!failedBox()) {
                EXPECT_EQ(window->stack.currentWidget(), window->mainScreen)
                    << "no call answered, yet the in-call screen shows "
                    << inCall->remoteNameLabel()->text().toStdString();
            }
            EXPECT_FALSE(inCall->miniWindow()) << "no call answered, yet the mini window is open";
            return;
        }
        // 4: a window shows the answered calls.
        EXPECT_TRUE(inCallScreenShown() || miniWindowShown())
            << answered.size() << " answered calls and neither the in-call nor the mini window shows them";
        const bool conference = logic()->showsConference();
        CallModel *current = logic()->currentCall();
        // 1: the streaming call is drawn; with none streaming, a held one.
        const auto streams = std::find_if(answered.begin(), answered.end(),
                                          [](const CallPtr &c) { return c->getState() == SipState::StreamsRunning; });
        if (streams != answered.end()) {
            EXPECT_TRUE(conference ? inConference(*streams) : current && current->sipCall() == *streams)
                << "the call with " << user(*streams) << " streams while the screen draws "
                << inCall->remoteNameLabel()->text().toStdString() << "; " << engineText();
        } else {
            EXPECT_TRUE(conference || (current && current->sipCall()->getState() == SipState::Paused))
                << "nothing streams and the screen draws no held call: "
                << inCall->remoteNameLabel()->text().toStdString();
        }
        // 2: the captions are the engine's.
        const QString name = inCall->remoteNameLabel()->text();
        if (conference) {
            EXPECT_TRUE(name.startsWith(QStringLiteral("Conference: "))) << name.toStdString();
            EXPECT_EQ(inCall->pauseButton()->isChecked(), calls()->conferenceOnHold());
            EXPECT_EQ(inCall->holdStateLabel()->isVisibleTo(inCall), calls()->conferenceOnHold());
        } else {
            ASSERT_NE(current, nullptr) << "calls are answered and the screen draws none";
            EXPECT_EQ(name, current->remoteName());
            const bool held = current->sipCall()->getState() == SipState::Paused;
            EXPECT_EQ(inCall->pauseButton()->isChecked(), held) << name.toStdString();
            EXPECT_EQ(inCall->pauseButton()->text(), held ? QStringLiteral("Resume") : QStringLiteral("Hold"));
            EXPECT_EQ(inCall->holdStateLabel()->isVisibleTo(inCall), held) << name.toStdString();
        }
        for (int row = 0; row < calls()->rowCount(); ++row) {
            EXPECT_EQ(calls()->index(row).data(CallListModel::IsCurrentRole).toBool(),
                      !conference && calls()->callAt(row) == current
                          && current->sipCall()->getState() == SipState::StreamsRunning)
                << "the row of " << calls()->callAt(row)->remoteUser().toStdString();
        }
    }

    // The steps that make sense now, each with its weight (steps that build up state come more often).
    std::vector<std::pair<Step, int>> possibleSteps() const
    {
        std::vector<std::pair<Step, int>> steps;
        const auto answered = answeredCalls();
        const auto ringing = ringingCalls();
        const bool screen = inCallScreenShown();
        const auto drawn = drawnCalls();
        const bool conference = calls()->hasServerConference();
        if (!freeParties().isEmpty() && ringing.size() < 2) {
            steps.push_back({Step::Incoming, 4});
            if (!failedBox() && ringing.empty())
                steps.push_back({Step::CallBusyParty, 1});
        }
        if (!ringing.empty()) {
            steps.push_back({Step::Answer, 2});
            if (answered.size() + ringing.size() >= 2) {
                steps.push_back({Step::HoldAndAnswer, 4});
                steps.push_back({Step::EndAndAnswer, 1});
            }
            steps.push_back({Step::Decline, 1});
        }
        for (const CallPtr &call : answered)
            if (rowOf(call) >= 0) {
                steps.push_back({Step::PeerEnds, 1});
                break;
            }
        if (screen && !drawn.empty()) {
            steps.push_back({Step::HangUpOnScreen, 1});
            steps.push_back({Step::HangUpByAltH, 1});
            steps.push_back({Step::HoldOnScreen, 2});
            steps.push_back({Step::MuteOnScreen, 1});
            if (!logic()->showsConference() && drawn.front()->getState() == SipState::StreamsRunning)
                steps.push_back({Step::KeypadDigit, 1});
        }
        if (!listedHeld().empty())
            steps.push_back({Step::ResumeFromList, 2});
        if (conference && calls()->conferenceOnHold())
            steps.push_back({Step::ResumeConference, 5});
        if (!conference && screen && !listedHeld().empty() && logic()->currentCall()
            && logic()->currentCall()->sipCall()->getState() == SipState::StreamsRunning)
            steps.push_back({Step::Merge, 5});
        if (failedBox())
            steps.push_back({Step::AcknowledgeBox, 1});
        if (screen && !answered.empty())
            steps.push_back({Step::Minimise, 1});
        if (miniWindowShown())
            steps.push_back({Step::BackToCallWindow, 2});
        if (!dialog)
            steps.push_back({Step::OpenDialog, 1});
        else
            steps.push_back({Step::CloseDialog, 1});
        return steps;
    }

    template <typename T> T pick(const std::vector<T> &from) { return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)]; }

    QString ringingParty()
    {
        const auto ringing = ringingCalls();
        return QString::fromStdString(user(pick(ringing)));
    }

    // Runs one step; its description is appended to the trail before it acts.
    void run(Step step)
    {
        std::ostringstream what;
        what << nameOf(step);
        // A party that answers late: the engine's request to it (a hold, a resume, a re-INVITE) is answered
        // after the steps that follow it have begun.
        QString late;
        if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
            const int ms = std::uniform_int_distribution<int>(30, 300)(rng);
            late = pick(std::vector<QString>(kParties.begin(), kParties.end()));
            what << " (" << late.toStdString() << " answers " << ms << " ms late)";
            lateMs = ms;
        }
        const std::vector<CallPtr> drawn = drawnCalls();
        const auto drawnNames = [&] {
            std::string names;
            for (const auto &call : drawn)
                names += user(call) + " ";
            return names;
        };
        // The step's own choices (which call, which party) are made before the late party stops answering, and
        // written into the trail.
        QString party;
        switch (step) {
        case Step::Incoming:
        case Step::CallBusyParty: {
            const QStringList free = freeParties();
            party = pick(std::vector<QString>(free.begin(), free.end()));
            break;
        }
        case Step::Answer:
        case Step::HoldAndAnswer:
        case Step::EndAndAnswer:
        case Step::Decline: party = ringingParty(); break;
        case Step::PeerEnds: {
            std::vector<QString> listed;
            for (const CallPtr &call : answeredCalls())
                if (rowOf(call) >= 0)
                    listed.push_back(QString::fromStdString(user(call)));
            party = pick(listed);
            break;
        }
        case Step::ResumeFromList: party = QString::fromStdString(user(pick(listedHeld()))); break;
        case Step::Merge: party = QString::fromStdString(user(pick(listedHeld()))); break;
        default: break;
        }
        if (!party.isEmpty())
            what << " " << party.toStdString();
        what << " [screen: " << (logic()->showsConference() ? "conference " : "") << drawnNames() << "]";
        trail.push_back(what.str());
        SCOPED_TRACE(trailText());
        if (!late.isEmpty())
            bed->peer(late).answerLate(lateMs);

        switch (step) {
        case Step::Incoming: {
            ASSERT_TRUE(bed->peer(party).core()->invite("sip:1001@127.0.0.1"));
            EXPECT_EVENTUALLY(liveCallWith(party) && onlyRings(liveCallWith(party)) && ringWindowOf(liveCallWith(party)),
                              true, kSip)
                << "the call from " << party.toStdString() << " never rang on screen";
            break;
        }
        case Step::Answer:
        case Step::HoldAndAnswer:
        case Step::EndAndAnswer: {
            const CallPtr call = liveCallWith(party);
            QVKIncomingScreenViewController *ring = ringWindowOf(call);
            ASSERT_NE(ring, nullptr);
            QPushButton *button = step == Step::Answer ? ring->answerButton()
                : step == Step::HoldAndAnswer          ? ring->holdAndAnswerButton()
                                                       : ring->endAndAnswerButton();
            if (!button || !button->isVisible())
                button = ring->answerButton() && ring->answerButton()->isVisible() ? ring->answerButton()
                                                                                    : ring->holdAndAnswerButton();
            ASSERT_NE(button, nullptr);
            const bool ends = button == ring->endAndAnswerButton();
            const bool holds = button == ring->holdAndAnswerButton();
            button->click();
            // The call chosen streams and is drawn; the call drawn before is held or ended as the button said.
            EXPECT_EVENTUALLY(call->getState() == SipState::StreamsRunning && logic()->currentCall()
                                  && logic()->currentCall()->sipCall() == call,
                              true, kSip)
                << "the answered call from " << party.toStdString() << " is not the one drawn ("
                << inCall->remoteNameLabel()->text().toStdString() << ")";
            for (const CallPtr &before : drawn) {
                if (ends) {
                    EXPECT_EVENTUALLY(isLive(before), false, kSip) << user(before);
                }
                if (holds) {
                    EXPECT_EVENTUALLY(before->getState(), SipState::Paused, kSip) << user(before);
                }
            }
            break;
        }
        case Step::Decline: {
            const CallPtr call = liveCallWith(party);
            QVKIncomingScreenViewController *ring = ringWindowOf(call);
            ASSERT_TRUE(ring && ring->declineButton());
            ring->declineButton()->click();
            EXPECT_EVENTUALLY(isLive(call), false, kSip);
            break;
        }
        case Step::PeerEnds: {
            const CallPtr call = liveCallWith(party);
            ASSERT_TRUE(call);
            for (const auto &theirs : bed->peer(party).core()->getCalls())
                if (isLive(theirs) && user(theirs) == "1001")
                    theirs->terminate();
            EXPECT_EVENTUALLY(isLive(call), false, kSip);
            break;
        }
        case Step::HangUpOnScreen:
        case Step::HangUpByAltH: {
            const std::vector<CallPtr> others = [&] {
                std::vector<CallPtr> rest;
                for (const auto &call : liveCalls())
                    if (std::find(drawn.begin(), drawn.end(), call) == drawn.end())
                        rest.push_back(call);
                return rest;
            }();
            if (step == Step::HangUpOnScreen) {
                clickThroughWindow(inCall->hangUpButton());
            } else {
                // The user comes back to the main window and presses the mnemonic there.
                window->stack.activateWindow();
                test::drainEvents();
                QTest::keyClick(window->stack.windowHandle(), Qt::Key_H, Qt::AltModifier);
            }
            // Hang Up: the call drawn ends (the whole conference), and only that.
            EXPECT_EVENTUALLY(std::none_of(drawn.begin(), drawn.end(), isLive), true, kSip)
                << "Hang Up did not end the call drawn (" << drawnNames() << ")";
            for (const CallPtr &call : others)
                EXPECT_TRUE(isLive(call)) << "Hang Up ended the call with " << user(call) << ", not the one drawn";
            break;
        }
        case Step::HoldOnScreen: {
            const bool conference = logic()->showsConference();
            const bool wasHeld = conference ? calls()->conferenceOnHold()
                                            : drawn.front()->getState() == SipState::Paused;
            clickThroughWindow(inCall->pauseButton());
            if (conference) {
                EXPECT_EVENTUALLY(calls()->conferenceOnHold(), !wasHeld, kSip) << "Hold did not act on the conference";
            } else {
                EXPECT_EVENTUALLY(drawn.front()->getState(), wasHeld ? SipState::StreamsRunning : SipState::Paused, kSip)
                    << "Hold did not act on the call drawn (" << drawnNames() << ")";
            }
            break;
        }
        case Step::MuteOnScreen: {
            const bool wasOn = bed->clientCore()->micEnabled();
            clickThroughWindow(inCall->muteButton());
            EXPECT_EVENTUALLY(bed->clientCore()->micEnabled(), !wasOn) << "Mute did not act";
            break;
        }
        case Step::KeypadDigit: {
            const QString to = QString::fromStdString(user(drawn.front()));
            bed->peer(to).dtmfs.clear();
            clickThroughWindow(inCall->keypadButton());
            auto *keypad = inCall->findChild<QVKInCallKeyPadViewController *>();
            ASSERT_TRUE(keypad && keypad->isVisible()) << "the keypad did not open";
            clickThroughWindow(keypad->keyButton(u'5'));
            EXPECT_EVENTUALLY(bed->peer(to).dtmfs, QStringLiteral("5"), kSip) << "the key did not reach the call drawn";
            keypad->close();
            break;
        }
        case Step::ResumeFromList: {
            const CallPtr call = liveCallWith(party);
            ASSERT_GE(rowOf(call), 0);
            calls()->callAt(rowOf(call))->toggleHold();
            EXPECT_EVENTUALLY(call->getState(), SipState::StreamsRunning, kSip);
            break;
        }
        case Step::ResumeConference:
            calls()->toggleConferenceHold();
            EXPECT_EVENTUALLY(calls()->hasServerConference() && !calls()->conferenceOnHold()
                                  && center->serverConference()->conferenceCall()->getState() == SipState::StreamsRunning,
                              true, kSip);
            break;
        case Step::Merge:
            ASSERT_TRUE(calls()->merge(rowOf(liveCallWith(party))));
            EXPECT_EVENTUALLY(calls()->hasServerConference() && calls()->conferenceConfirmed(), true, kSip);
            break;
        case Step::CallBusyParty: {
            // The party's phone rings and turns the call down as busy: the call fails, and its box shows.
            bed->peer(party).autoAccept = false;
            const CallPtr call = bed->client().call(party);
            ASSERT_TRUE(call);
            window->showInCallWindow();
            const auto ringingAtParty = [&]() -> CallPtr {
                for (const auto &theirs : bed->peer(party).core()->getCalls())
                    if (theirs->getState() == SipState::IncomingReceived)
                        return theirs;
                return nullptr;
            };
            ASSERT_EVENTUALLY(ringingAtParty() != nullptr, true, kSip) << "the call never rang at " << party.toStdString();
            ringingAtParty()->decline(linphone::Reason::Busy);
            EXPECT_EVENTUALLY(isLive(call), false, kSip);
            bed->peer(party).autoAccept = true;
            break;
        }
        case Step::AcknowledgeBox: {
            QMessageBox *box = failedBox();
            ASSERT_TRUE(box && !box->buttons().isEmpty());
            clickThroughWindow(box->buttons().first());
            EXPECT_EVENTUALLY(failedBox() == nullptr, true);
            break;
        }
        case Step::Minimise:
            clickThroughWindow(inCall->minimizeButton());
            EXPECT_EVENTUALLY(miniWindowShown(), true) << "the mini window did not open";
            break;
        case Step::BackToCallWindow:
            QTest::mouseDClick(inCall->miniWindow(), Qt::LeftButton);
            EXPECT_EVENTUALLY(inCallScreenShown(), true);
            break;
        case Step::OpenDialog: {
            // A dialog of a screen of the main window (Greetings, a phonebook entry's form), opened as they are.
            auto *opened = new QDialog(window->mainScreen);
            opened->setAttribute(Qt::WA_DeleteOnClose);
            opened->setWindowTitle(QStringLiteral("Greetings"));
            (new QVBoxLayout(opened))->addWidget(new QLineEdit(opened));
            dialog = opened;
            openBesideCalls(opened);
            EXPECT_TRUE(QTest::qWaitForWindowExposed(opened));
            break;
        }
        case Step::CloseDialog:
            dialog->reject();
            test::drainEvents();
            break;
        }
        if (HasFatalFailure())
            return;
        settle();
        if (HasFatalFailure())
            return;
        checkInvariants();
    }

    std::string trailText() const
    {
        std::ostringstream text;
        text << "walk seed " << seed << " (replay: TARNEL_CALL_WALK_SEED=" << seed << "), steps:";
        for (std::size_t i = 0; i < trail.size(); ++i)
            text << "\n  " << i + 1 << ". " << trail[i];
        return text.str();
    }

    void walk(unsigned walkSeed, int steps)
    {
        seed = walkSeed;
        rng.seed(walkSeed);
        trail.clear();
        startWalk();
        for (int i = 0; i < steps && !HasFailure(); ++i) {
            const auto possible = possibleSteps();
            int total = 0;
            for (const auto &[step, weight] : possible)
                total += weight;
            int at = std::uniform_int_distribution<int>(0, total - 1)(rng);
            Step chosen = possible.front().first;
            for (const auto &[step, weight] : possible) {
                if (at < weight) {
                    chosen = step;
                    break;
                }
                at -= weight;
            }
            run(chosen);
        }
        std::cout << trailText() << std::endl;
        endWalk();
    }

    static test::LoopbackBed *bed;
    std::unique_ptr<test::MergeBridge> pbx;
    std::unique_ptr<CallWindow> window;
    std::unique_ptr<QVKCallCenter> center;
    QVKRootInCallViewController *root = nullptr;
    QVKInCallViewController *inCall = nullptr;
    std::unique_ptr<CallListModel> incomingList;
    std::unique_ptr<IncomingCallWindows> incoming;
    QPointer<QDialog> dialog;
    std::mt19937 rng;
    unsigned seed = 0;
    int lateMs = 0;
    std::vector<std::string> trail;
};

test::LoopbackBed *CallWalkTest::bed = nullptr;

int envNumber(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

TEST_F(CallWalkTest, TheScreenDrawsTheCallTheUserTalksToAfterEveryStep)
{
    const int steps = envNumber("TARNEL_CALL_WALK_STEPS", kStepsPerWalk);
    std::vector<unsigned> seeds(std::begin(kSeeds), std::end(kSeeds));
    if (qEnvironmentVariableIsSet("TARNEL_CALL_WALK_SEED")) {
        seeds = {unsigned(envNumber("TARNEL_CALL_WALK_SEED", 0))};
    } else if (const int runs = envNumber("TARNEL_CALL_WALK_RUNS", 0); runs > 0) {
        std::random_device fresh;
        seeds.clear();
        for (int i = 0; i < runs; ++i)
            seeds.push_back(fresh());
    }
    for (const unsigned walkSeed : seeds) {
        walk(walkSeed, steps);
        if (HasFailure())
            return;
    }
}

} // namespace call_walk
