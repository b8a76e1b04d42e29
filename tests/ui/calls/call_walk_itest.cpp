// Generated walks over the events of the calls table (call_states_itest): calls coming in, answered from the ring
// window (Answer, Hold and Answer, End and Answer) or declined, the other side hanging up, Hold, Mute, Hang Up and the
// keypad on the screen, a held call or the conference resumed from the call list, a merge, a call to a busy party (its
// "Call failed" box) and its acknowledgement, the mini window and back, and a dialog opened over the main window. A
// random party answers late now and then (a merge's parties too). The table holds the pairs someone thought of; a walk
// puts a third thing in between.
//
// Two walks: one in a stand-in of the main window (the call screens alone, quick, the CI seeds of the faults found
// so far), and one in the program's own main window, signed in, its controller showing the screens: there the walk
// also dials out (the dial pad, the add-call pane) and answers that call, transfers a call, lets the other party hold
// the user and resume, acts through the call list's and the mini window's buttons, and opens the phonebook's or the
// dial pad's form.
// After every step:
//  1. the screen draws the call the user talks to: the streaming one (or the one the other side holds); if none,
//     a held one; never a call that only rings;
//  2. its captions (name, Hold/Resume, the hold line, the progress or running time, the call count) and the call
//     list's rows (name, current, held) are what the engine holds for those calls;
//  3. Hang Up, Hold, Mute and the keypad act on the call drawn, whatever dialog is open (clicked through the
//     window system, where a modal dialog would stop them);
//  4. every live call has a window: a ringing one its ring window, the others the in-call or the mini window,
//     whose switch shows the microphone as it is; every wait ends within its deadline.
// A walk prints its seed as it starts, and on a failure its steps. TARNEL_CALL_WALK_SEED=<seed> replays one walk;
// TARNEL_CALL_WALK_RUNS=<n> walks n fresh seeds; TARNEL_CALL_WALK_STEPS=<n> makes each walk n steps long;
// TARNEL_CALL_WALK_CHILD_LOG=<file> keeps all a walk under a window manager printed (its child's output and log).
// Each case is a CTest entry of its own.
#include "account/QVXUserProfile.h"
#include "calling/CallListModel.h"
#include "calling/CodecManager.h"
#include "calling/QVKCallCenter.h"
#include "calling/QVKServerConference.h"
#include "foundation/Reachability.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "helpers/CallingTestKit.h"
#include "helpers/KeyClashes.h"
#include "helpers/LoopbackBed.h"
#include "helpers/MergeBridge.h"
#include "shell/QVKRootManager.h"
#include "support/FakePanelServer.h"
#include "support/FakePlatformServer.h"
#include "support/ChildProcess.h"
#include "support/Kamailio.h"
#include "support/PhonebookFixtures.h"
#include "support/TestKit.h"
#include "support/WindowManagerDisplay.h"
#include "ui/calls/AddCallPane.h"
#include "ui/calls/CallListPane.h"
#include "ui/calls/CallScreens.h"
#include "ui/calls/DialPadWidgets.h"
#include "ui/calls/TransferPane.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/desktop/Ringtone.h"
#include "ui/main/DesktopRootViewController.h"
#include "ui/main/DesktopRootWindowController.h"
#include "ui/main/IncomingCallWindows.h"
#include "ui/main/QVKIncomingScreenViewController.h"
#include "ui/main/SideMenuState.h"
#include "ui/phonebook/PhonebookWidgets.h"

#include <QApplication>
#include <QAbstractButton>
#include <QMap>
#include <QWindow>
#include <QGuiApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QJsonObject>
#include <QKeySequence>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>
#include <linphone/api/c-call-stats.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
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
// windows still took the call held before as the current one (1683436673). (The walks in the program's window draw
// more than these; their seeds are below.)
const unsigned kSeeds[] = {2976267116u, 2524996690u, 428917811u,  1071936326u, 3997419066u,
                           314663258u,  2288877653u, 3881437071u, 865768023u,  1683436673u};
// Faults planted by hand (each put back in the product's code, the tests run, and seen to fail), with what catches
// them:
// - a peer's hang-up beside the mini window closing it and bringing the main window up with the keyboard (the next
//   call shown through the user's way back to the call window): WhereTheUserIsTest's call ending beside the mini
//   window, in this process and under openbox;
// - Alt+H, underlined on the ring window's Hold and Answer, hanging up from the main window (the ring keys routing
//   only Answer and Decline): WhereTheUserIsTest's Alt+H and ring-window keys cases, and the walks' alt-h step while
//   a second call rings (seed 428917811, its fourth step);
// - End and Answer ending a held call that became current just before the click (the call talked to hung up):
//   WhereTheUserIsTest's End and Answer case (its older form, the call held before, by seed 1683436673);
// - Sign Out leaving at once with text typed in the phonebook's form: WhereTheUserIsTest's Sign Out case.
// - the ring window's keys routed only from the main window and the windows over it (Alt+H in the mini window did
//   nothing, or hung up there): WhereTheUserIsTest's mini-window Alt+H case, in this process and under openbox;
// - a taker of a key giving its underline back while another still takes it (the Help menu's H back beside the
//   call screen's Hang Up after an answer from the mini window): the same case, and the key case's "a call".
// - the usersAct guard of the in-call screen's next call taken out (a call ending beside the mini window closing it
//   and bringing the main window up): the walk where the user types, seed 4069076122 (its fourth step, the call
//   drawn in the mini window ending at the other side: "the keyboard left the other program's window for Tarnel");
// - the ring window taking the keyboard as it shows (WA_ShowWithoutActivating and its input hint,
//   Qt::WindowDoesNotAcceptFocus, both taken out; either one alone keeps the keyboard where it is under openbox):
//   the same seed (its fifth step, a call coming: "the keyboard left the other program's window for Incoming
//   call").
// The walks catch no longer: a second ring window placed without the first one's frame (the window manager frames
// it later, around the place asked for, and its title bar reaches over the first), planted as the frame left out
// and as the place asked for after the window shows: every typing seed, and WhereTheUserIsUnderOpenboxTest, pass.
constexpr int kStepsPerWalk = 24;
// The walks in the program's window: fewer (each signs in afresh), as long; between them they draw every step.
// 4036774354 minimises a held conference just after the call beside it ended (the window once threw the call
// screen away with its small window, and nothing showed the conference).
const unsigned kProgramWindowSeeds[] = {3366010487u, 1195389912u, 2016074947u, 1934870141u, 3034521923u, 4036774354u};
// Who the program's window signs in as: an extension of its own at the walk's registrar, beside the bed's engine.
const QString kWalkExtension = QStringLiteral("1000");
const QString kWalkToken = QStringLiteral("net-token-walk");

std::string rectText(const QWidget *window)
{
    if (!window)
        return "(none)";
    const QRect r = window->frameGeometry();
    return QStringLiteral("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y()).toStdString();
}

// Every window of the program shown, with its frame and its inside: "QVKIncomingScreenViewController 344x201 at
// 981,619 (inside 344x176 at 981,644); …".
std::string windowsShown()
{
    std::string out;
    for (const QWidget *window : QApplication::topLevelWidgets())
        if (window->isVisible()) {
            const QRect inside = window->geometry();
            out += window->metaObject()->className() + std::string(" ") + rectText(window)
                + QStringLiteral(" (inside %1x%2 at %3,%4); ")
                      .arg(inside.width())
                      .arg(inside.height())
                      .arg(inside.x())
                      .arg(inside.y())
                      .toStdString();
        }
    return out;
}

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

// Every call of the user's engine and of the parties', with its state: "2002 StreamsRunning; …".
std::string callStatesOf(const std::vector<std::shared_ptr<linphone::Core>> &cores)
{
    std::ostringstream out;
    for (const auto &core : cores) {
        if (!core)
            continue;
        for (const auto &call : core->getCalls()) {
            out << core->getIdentity() << " with " << user(call) << ' ';
            linphone::PrintTo(call->getState(), &out);
            out << "; ";
        }
    }
    return out.str();
}

// The user's line is open on the call: it streams, or the other side holds it.
bool talks(const CallPtr &call)
{
    const SipState s = call->getState();
    return s == SipState::StreamsRunning || s == SipState::PausedByRemote;
}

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
    // The program's window only.
    DialOut,
    TransferBlind,
    PeerHolds,
    PeerResumes,
    ListHold,
    ListHangUp,
    MiniMute,
    MiniHangUp,
    // The walk where the user types between steps only.
    ChooseWhileTurning,
    TransferConsult,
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
    case Step::DialOut: return "dial-out";
    case Step::TransferBlind: return "transfer";
    case Step::PeerHolds: return "peer-holds";
    case Step::PeerResumes: return "peer-resumes";
    case Step::ListHold: return "list-hold";
    case Step::ListHangUp: return "list-hang-up";
    case Step::MiniMute: return "mini-mute";
    case Step::MiniHangUp: return "mini-hang-up";
    case Step::ChooseWhileTurning: return "choose-while-turning";
    case Step::TransferConsult: return "consult-transfer";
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
    void TearDown() override
    {
        endWalk();
        if (real) {
            platform.reset();
            panel.reset();
        }
    }

    // ---- the stage: the stand-in window, or the program's main window signed in

    // The program's window: the platform site and panel server it signs in to, once for the test.
    void useProgramWindow()
    {
        real = true;
        platform = std::make_unique<test::FakePlatformServer>();
        panel = std::make_unique<test::FakePanelServer>();
        ASSERT_TRUE(platform->start());
        ASSERT_TRUE(panel->start());
        panel->setExpectedToken(kWalkToken);
        platform->rest("GET", "v2/get/app/phonebook/",
                       test::FakeResponse::json(test::phonebookV2Json(test::phonebookRecordsJson(2), {})));
        platform->rest("GET", "get/conference/conference/room", test::FakeResponse::json(QJsonObject{}));
    }

    void startWalk()
    {
        for (const QString &party : kParties)
            bed->peer(party).autoAccept = true;
        if (real)
            startProgramWindow();
        else
            startStandIn();
    }
    void startStandIn()
    {
        center = std::make_unique<QVKCallCenter>(&bed->client(), nullptr);
        SessionServices services;
        services.callManager = &bed->client();
        services.callCenter = center.get();
        window = std::make_unique<CallWindow>();
        standInRoot = new QVKRootInCallViewController;
        standInRoot->setWindowControlling(window.get());
        standInRoot->receiveServices(services);
        window->setInCall(standInRoot);
        window->stack.show();
        incoming = std::make_unique<IncomingCallWindows>();
        QVKIncomingScreenViewController::install(
            *incoming, [](const QString &) { return QString(); }, nullptr, std::make_shared<SilentRingtone>());
        incomingList = std::make_unique<CallListModel>(center.get());
        incoming->attach(incomingList.get(), QStringLiteral("1001"));
        // The ring windows' keys reach them from the main window, as in the program's window.
        QVKIncomingScreenViewController::routeKeysFrom(*incoming, &window->stack);
        QObject::connect(incoming.get(), &IncomingCallWindows::callAnswered, incoming.get(),
                         [this] { window->showInCallWindow(); });
    }
    // Signed in as a sign-in leaves the window: the session built, the main screen shown, the calling engine
    // registered at the walk's registrar as the walk's own extension.
    void startProgramWindow()
    {
        platform->useAsSharedAgentSite();
        panel->trustCA();
        SecureSuite().setInteger(CallManager::kLoggingSettingsKey, 1);
        SecureSuite().setString(DesktopRootWindowController::kServerPortKey, QString::number(bed->registrar()->port()));
        QVKRootManager::resetSharedForTesting();
        QVKRootManagerOptions o;
        o.webSocket.endpoint = panel->url();
        o.startHeadsets = false;
        o.makeContactStore = nullptr;
        o.serviceMonitor.reachability = &unreachable;
        o.customizeSipEngine = test::loopbackSipEngine(test::nextMediaPorts());
        QVKRootManager::shared().setOptions(o);
        controller = std::make_unique<DesktopRootWindowController>(QVKRootManager::shared());
        controller->windowDidLoad();
        controller->window()->show();
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setIsSignedIn(true);
        profile->setServer(platform->host());
        profile->setHttpPort(platform->port());
        profile->setExtension(kWalkExtension);
        profile->setSipUsername(kWalkExtension);
        profile->setSipPassword(bed->registrar()->password());
        profile->setPin(QStringLiteral("pin-walk"));
        profile->setNetworkToken(kWalkToken);
        // The PBX merges calls from this version on.
        profile->setServerVersion(QStringLiteral("5.2"));
        profile->setAclPermission(QVariantMap{{QStringLiteral("InstantMessaging"), QStringLiteral("0")}});
        controller->loginViewControllerDidLogin(profile);
        ASSERT_EVENTUALLY(controller->rootVC() && controller->contentViewController() == controller->rootVC(), true,
                          kSip);
        QVKRootManager &session = controller->rootManager();
        ASSERT_EVENTUALLY(
            session.callManager() && session.callManager()->core() && session.callManager()->core()->getDefaultAccount()
                && session.callManager()->core()->getDefaultAccount()->getState() == linphone::RegistrationState::Ok,
            true, kSip)
            << "the program's engine never registered";
        // No sound card here: the engine plays and records files, as the bed's do.
        session.callManager()->core()->setUseFiles(true);
    }

    void endWalk()
    {
        if (!bed || !bed->started() || (!window && !controller))
            return;
        delete dialog.data();
        const std::shared_ptr<linphone::Core> engineCore = real && controller && engineOrNull() ? core() : nullptr;
        if (engineCore) {
            engineCore->terminateAllCalls();
            EXPECT_EVENTUALLY(engineCore->getCallsNb(), 0, kSip);
        }
        EXPECT_TRUE(bed->hangUpAll(kSip));
        for (const QString &party : kParties)
            bed->peer(party).autoAccept = true;
        if (real) {
            if (engineCore)
                engineCore->enableMic(true);
            controller.reset();
            QVKRootManager::resetSharedForTesting();
            QVXNetworkAgent::resetSharedForTesting();
            CodecManager::resetSharedForTesting();
            test::drainEvents();
            return;
        }
        incoming.reset();
        incomingList.reset();
        if (inCall()->miniWindow())
            inCall()->closeMiniWindow();
        window->stack.removeWidget(standInRoot);
        delete standInRoot;
        standInRoot = nullptr;
        center.reset();
        window.reset();
        test::drainEvents();
        bed->clientCore()->enableMic(true);
    }

    CallManager *engineOrNull() const { return real ? controller->rootManager().callManager() : &bed->client(); }
    CallManager &engine() const { return *engineOrNull(); }
    std::shared_ptr<linphone::Core> core() const { return engine().core(); }
    // The user's calls and the parties', for a failure's message.
    std::string callStates() const
    {
        std::vector<std::shared_ptr<linphone::Core>> cores{core()};
        for (const QString &party : kParties)
            cores.push_back(bed->peer(party).core());
        return callStatesOf(cores);
    }
    QVKCallCenter *callCenter() const { return real ? controller->rootManager().callCenter() : center.get(); }
    // The in-call window's content: the program's window makes one for a call and drops it after the last.
    QVKRootInCallViewController *root() const
    {
        return real ? qobject_cast<QVKRootInCallViewController *>(controller->rootInCallVC()) : standInRoot;
    }
    QVKInCallViewController *inCall() const { return root() ? root()->inCallVC() : nullptr; }
    InCallScreenLogic *logic() const { return inCall() ? inCall()->logic() : nullptr; }
    CallListModel *calls() const { return root() ? root()->callList() : nullptr; }
    QWidget *mainWindow() const { return real ? static_cast<QWidget *>(controller->window()) : &window->stack; }
    DesktopRootViewController *mainScreen() const
    {
        return real ? qobject_cast<DesktopRootViewController *>(controller->rootVC()) : nullptr;
    }
    bool mainScreenShown() const
    {
        return real ? controller->rootVC() && controller->contentViewController() == controller->rootVC()
                    : window->stack.currentWidget() == window->mainScreen;
    }
    QString extension() const { return real ? kWalkExtension : QStringLiteral("1001"); }

    std::vector<CallPtr> liveCalls() const
    {
        std::vector<CallPtr> live;
        for (const auto &call : core()->getCalls())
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
    // The party's own end of its call with the user.
    CallPtr theirCall(const QString &party) const
    {
        for (const auto &theirs : bed->peer(party).core()->getCalls())
            if (isLive(theirs) && user(theirs) == extension().toStdString())
                return theirs;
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
        if (const auto conference = callCenter()->serverConference()) {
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
        for (int row = 0; calls() && row < calls()->rowCount(); ++row)
            if (calls()->callAt(row)->sipCall()->getState() == SipState::Paused)
                held.push_back(calls()->callAt(row)->sipCall());
        return held;
    }
    // The other side holds the call (whether or not the user holds it too).
    bool heldByPeer(const CallPtr &call) const
    {
        const CallPtr theirs = theirCall(QString::fromStdString(user(call)));
        return theirs && (theirs->getState() == SipState::Paused || theirs->getState() == SipState::Pausing);
    }
    // The held calls a merge may take: not one the other side holds (the PBX bridges only a party that talks).
    std::vector<CallPtr> mergeable() const
    {
        std::vector<CallPtr> held = listedHeld();
        held.erase(std::remove_if(held.begin(), held.end(), [&](const CallPtr &call) { return heldByPeer(call); }),
                   held.end());
        return held;
    }
    int rowOf(const CallPtr &call) const
    {
        for (int row = 0; calls() && row < calls()->rowCount(); ++row)
            if (calls()->callAt(row)->sipCall() == call)
                return row;
        return -1;
    }
    // The calls the screen draws: the conference's live calls, or the current call.
    std::vector<CallPtr> drawnCalls() const
    {
        std::vector<CallPtr> drawn;
        if (!logic())
            return drawn;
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
        const auto conference = callCenter()->serverConference();
        const auto conferenceCall = conference ? conference->conferenceCall() : nullptr;
        for (const auto &call : liveCalls())
            text << " " << user(call)
                 << (call == conferenceCall   ? "(conference)"
                         : inConference(call) ? "(merged)"
                                              : "")
                 << "=" << int(call->getState());
        return text.str();
    }
    std::string drawnName() const
    {
        return inCall() ? inCall()->remoteNameLabel()->text().toStdString() : "(no in-call screen)";
    }
    bool miniWindowShown() const { return inCall() && inCall()->miniWindow() && inCall()->miniWindow()->isVisible(); }
    bool inCallScreenShown() const
    {
        if (!root() || mainWindow()->isMinimized() || !mainWindow()->isVisible() || !inCall()->isVisible())
            return false;
        return real ? controller->contentViewController() == root() : window->stack.currentWidget() == root();
    }
    QMessageBox *failedBox() const
    {
        auto *box = mainWindow()->findChild<QMessageBox *>(QStringLiteral("callFailedAlert"));
        return box && box->isVisible() ? box : nullptr;
    }
    // The ring windows on screen (the program's window keeps its ring windows' logic to itself: they are found
    // as the desktop sees them, by the caller they name).
    std::vector<QVKIncomingScreenViewController *> openRingWindows() const
    {
        std::vector<QVKIncomingScreenViewController *> open;
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *ring = qobject_cast<QVKIncomingScreenViewController *>(top); ring && ring->isVisible())
                open.push_back(ring);
        return open;
    }
    QVKIncomingScreenViewController *ringWindowOf(const CallPtr &call) const
    {
        if (real) {
            const QString party = QString::fromStdString(user(call));
            for (QVKIncomingScreenViewController *ring : openRingWindows())
                if (ring->accessibleName().contains(party) || ring->accessibleDescription().startsWith(party))
                    return ring;
            return nullptr;
        }
        for (int row = 0; row < incomingList->rowCount(); ++row)
            if (incomingList->callAt(row)->sipCall() == call)
                return qobject_cast<QVKIncomingScreenViewController *>(incoming->windowFor(incomingList->callAt(row)));
        return nullptr;
    }
    int ringWindowCount() const { return real ? int(openRingWindows().size()) : incoming->openWindowCount(); }
    bool peersAnswering() const
    {
        return std::none_of(kParties.begin(), kParties.end(),
                            [&](const QString &party) { return bed->peer(party).answersLate(); });
    }

    // A click as the user makes it: through the window system, which drops it when a modal dialog blocks the
    // window; and on what the screen shows: a window just shown may not be on the screen yet, still at the size
    // it was made with (a keypad of 100x30, its keys outside it), and a click there reaches nothing.
    static void clickThroughWindow(QWidget *button, std::optional<QPoint> at = std::nullopt)
    {
        EXPECT_TRUE(button->isVisible()) << button->objectName().toStdString() << " is not shown to be clicked";
        QWidget *top = button->window();
        const auto point = [&] { return button->mapTo(top, at.value_or(button->rect().center())); };
        const auto onScreen = [&] {
            const QWindow *window = top->windowHandle();
            return window && window->isExposed() && QRect(QPoint(), window->size()).contains(point());
        };
        EXPECT_EVENTUALLY(onScreen(), true) << button->objectName().toStdString() << " never showed on the screen";
        QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, point());
    }
    // A button of the in-call screen's more actions (transfer, add call, the call list): the box opened first.
    void clickMoreAction(QPushButton *button)
    {
        if (!inCall()->moreActionBox()->isVisible())
            clickThroughWindow(inCall()->moreButton());
        clickThroughWindow(button);
    }
    // The call list pane shown (opened with its button when folded), its row of the call chosen with a click.
    QVKCallListTableViewController *chooseInCallList(const CallPtr &call)
    {
        if (root()->isCollapsed(root()->callListPane()))
            clickMoreAction(inCall()->callListButton());
        QVKCallListTableViewController *list = root()->callListVC();
        EXPECT_TRUE(list->isVisible()) << "the call list did not open";
        QListView *view = list->outlineView();
        const QModelIndex index = view->model()->index(rowOf(call), 0);
        view->scrollTo(index);
        clickThroughWindow(view->viewport(), view->visualRect(index).center());
        EXPECT_EQ(list->selectedRow(), rowOf(call)) << "the click did not choose the row of " << user(call);
        return list;
    }
    // The main screen's dial pad, shown; null when it does not show.
    QVKKeyPadViewController *showDialPad()
    {
        mainScreen()->showContentFor(SideMenuState::MenuItem::call);
        const auto shownPad = [&] {
            QWidget *content = mainScreen()->currentContent();
            auto *pad = content ? content->findChild<QVKKeyPadViewController *>() : nullptr;
            return pad && pad->isVisible() ? pad : nullptr;
        };
        test::waitUntil([&] { return shownPad() != nullptr; });
        return shownPad();
    }
    // Dials the party as the user does: the dial pad on the main screen, or the add-call pane beside a call.
    void dialFromScreen(const QString &party)
    {
        if (mainScreenShown()) {
            QVKKeyPadViewController *pad = showDialPad();
            ASSERT_TRUE(pad) << "the dial pad is not shown";
            pad->numberInputField()->clear();
            QTest::keyClicks(pad->numberInputField(), party);
            clickThroughWindow(pad->callButton());
        } else {
            ASSERT_TRUE(inCallScreenShown());
            if (!inCall()->addCallButton()->isChecked())
                clickMoreAction(inCall()->addCallButton());
            QVKAddCallViewController *pane = root()->addCallVC();
            ASSERT_TRUE(pane->isVisible()) << "the add-call pane did not open";
            pane->numberField()->clear();
            QTest::keyClicks(pane->numberField(), party);
            clickThroughWindow(pane->callButton());
        }
    }
    // The mini window's buttons show while the pointer is over it.
    void pointAtMiniWindow()
    {
        QVKMiniInCallViewController *mini = inCall()->miniWindow();
        QTest::mouseMove(mini->windowHandle(), mini->rect().center());
        if (!mini->toolButtonStack()->isVisible()) {
            QEnterEvent enter(mini->rect().center(), mini->rect().center(), mini->mapToGlobal(mini->rect().center()));
            QApplication::sendEvent(mini, &enter);
        }
        ASSERT_TRUE(mini->toolButtonStack()->isVisible()) << "the mini window's buttons do not show";
    }

    // Waits until the engine's calls are in states that stay (streaming, held, ringing), every late answer went
    // out, no hold waits to go out, and the screens heard of it all.
    void settle()
    {
        const auto steady = [&] {
            if (!peersAnswering())
                return false;
            for (const auto &call : core()->getCalls()) {
                const SipState s = call->getState();
                if (s != SipState::StreamsRunning && s != SipState::Paused && s != SipState::PausedByRemote
                    && s != SipState::IncomingReceived && isLive(call))
                    return false;
            }
            // The conference's call is no row: its hold waiting for a merge's answer is asked of the engine.
            for (const auto &call : core()->getCalls())
                if (engine().holdPending(call))
                    return false;
            return true;
        };
        ASSERT_EVENTUALLY(steady(), true, kSip) << "the calls never came to rest";
        test::drainEvents();
        // The user sees the screen before clicking: a click just after it turned to another call acts on nothing.
        // (Asked after the drain: the turn may be among the events it delivered.)
        ASSERT_EVENTUALLY(!logic() || logic()->takesClicks(), true, kSip) << "the screen never took clicks again";
    }

    // What is wrong with the in-call screen's progress line; "" when nothing.
    std::string progressWrong(bool conference, CallModel *current) const
    {
        static const QRegularExpression runningTime(QStringLiteral("^(\\d+):(\\d\\d):(\\d\\d)$"));
        const QString progress = inCall()->callDurationLabel()->text();
        const QRegularExpressionMatch time = runningTime.match(progress);
        const std::string shows = " shows \"" + progress.toStdString() + "\"";
        if (conference) {
            if (!calls()->conferenceConfirmed())
                return progress == QStringLiteral("Waiting for the PBX to join the calls…")
                    ? ""
                    : "the unbridged conference" + shows;
            return time.hasMatch() ? "" : "the bridged conference" + shows;
        }
        if (!current)
            return "no call drawn";
        const CallPtr call = current->sipCall();
        if (!time.hasMatch())
            return "the answered call with " + user(call) + shows;
        const int seconds = time.captured(1).toInt() * 3600 + time.captured(2).toInt() * 60 + time.captured(3).toInt();
        const int running = call->getDuration();
        if (seconds > running + 1 || seconds < running - 1)
            return "the call with " + user(call) + " has run " + std::to_string(running) + " s and" + shows;
        return "";
    }

    // The invariants, after every step.
    void checkInvariants()
    {
        const std::vector<CallPtr> answered = answeredCalls();
        const std::vector<CallPtr> ringing = ringingCalls();
        // 4: a ringing call has its ring window, and only a ringing call has one.
        for (const CallPtr &call : ringing)
            EXPECT_NE(ringWindowOf(call), nullptr) << "the call from " << user(call) << " rings with no window";
        EXPECT_EQ(ringWindowCount(), int(ringing.size()));
        // Two callers ringing both show: no ring window covers another.
        for (std::size_t i = 0; i < ringing.size(); ++i)
            for (std::size_t j = i + 1; j < ringing.size(); ++j) {
                QWidget *a = ringWindowOf(ringing[i]);
                QWidget *b = ringWindowOf(ringing[j]);
                EXPECT_FALSE(a && b && a->frameGeometry().intersects(b->frameGeometry()))
                    << "the ring windows of " << user(ringing[i]) << " and " << user(ringing[j]) << " overlap: "
                    << rectText(a) << " and " << rectText(b) << "; the windows shown: " << windowsShown();
            }
        // 1: a call that only rings is never drawn (its name, "Connecting…", and buttons that would decline it).
        CallModel *listCurrent = calls() ? calls()->currentCall() : nullptr;
        if ((inCallScreenShown() || miniWindowShown()) && !logic()->showsConference()) {
            EXPECT_FALSE(listCurrent && listCurrent->onlyRings())
                << "the screen draws the ringing call from " << listCurrent->remoteUser().toStdString();
        }
        if (answered.empty()) {
            // Nothing answered: the main screen (the failed call's box may still stand over the in-call screen,
            // which then draws no call).
            if (!failedBox()) {
                EXPECT_TRUE(mainScreenShown()) << "no call answered, yet the in-call screen shows " << drawnName();
            }
            EXPECT_FALSE(inCall() && inCall()->miniWindow()) << "no call answered, yet the mini window is open";
            return;
        }
        // 4: a window shows the answered calls.
        ASSERT_TRUE(inCallScreenShown() || miniWindowShown())
            << answered.size() << " answered calls and neither the in-call nor the mini window shows them";
        const bool conference = logic()->showsConference();
        CallModel *current = logic()->currentCall();
        // 1: the streaming call is drawn; with none streaming, a held one or one the other side holds (the screen
        // turns to a call when it streams: one the other side holds, resumed from the list, waits for that).
        const auto streams = std::find_if(answered.begin(), answered.end(),
                                          [](const CallPtr &c) { return c->getState() == SipState::StreamsRunning; });
        if (streams != answered.end()) {
            EXPECT_TRUE(conference ? inConference(*streams) : current && current->sipCall() == *streams)
                << "the call with " << user(*streams) << " streams while the screen draws " << drawnName() << "; "
                << engineText();
        } else {
            EXPECT_TRUE(conference
                        || (current
                            && (current->sipCall()->getState() == SipState::Paused
                                || current->sipCall()->getState() == SipState::PausedByRemote)))
                << "nothing streams and the screen draws no held call: " << drawnName() << "; " << engineText();
        }
        // 2: the captions are the engine's.
        const QString name = inCall()->remoteNameLabel()->text();
        if (conference) {
            EXPECT_TRUE(name.startsWith(QStringLiteral("Conference: "))) << name.toStdString();
            EXPECT_EQ(inCall()->pauseButton()->isChecked(), calls()->conferenceOnHold());
            EXPECT_EQ(inCall()->holdStateLabel()->isVisibleTo(inCall()), calls()->conferenceOnHold());
        } else {
            ASSERT_NE(current, nullptr) << "calls are answered and the screen draws none";
            EXPECT_EQ(name, current->remoteName());
            const bool held = current->sipCall()->getState() == SipState::Paused;
            EXPECT_EQ(inCall()->pauseButton()->isChecked(), held) << name.toStdString();
            EXPECT_EQ(inCall()->pauseButton()->text(), held ? QStringLiteral("Resume") : QStringLiteral("Hold"));
            // (A call the other side holds may say "On hold" or not: the screen follows no state of their hold.)
            if (current->sipCall()->getState() != SipState::PausedByRemote) {
                EXPECT_EQ(inCall()->holdStateLabel()->isVisibleTo(inCall()), held) << name.toStdString();
            }
        }
        // The progress line, while the screen shows (it ticks only then): an answered call's running time (never
        // "Connecting…"), the engine's within the second the tick may lag; the conference's, or what it waits for.
        // A state the screen does not follow (the other side's hold) shows at the next tick: the line is read
        // until it is right, for a few ticks at most.
        if (inCallScreenShown()) {
            std::string wrong;
            test::waitUntil([&] {
                wrong = progressWrong(conference, conference ? nullptr : logic()->currentCall());
                return wrong.empty();
            });
            EXPECT_EQ(wrong, "");
        }
        // The count of calls: shown from two calls on, saying how many the list holds; the list holds the calls
        // of the engine but the conference's, which the list's tool row stands for.
        int listed = 0;
        for (const auto &call : liveCalls())
            if (!inConference(call))
                ++listed;
        EXPECT_EQ(calls()->rowCount(), listed) << engineText();
        EXPECT_EQ(inCall()->callCountLabel()->isVisibleTo(inCall()), calls()->rowCount() >= 2) << engineText();
        if (calls()->rowCount() >= 2) {
            EXPECT_EQ(inCall()->callCountLabel()->text(), QString::number(calls()->rowCount()));
        }
        // The rows say whose call each is, which one is current and which are held.
        QAbstractItemModel *rows = root()->callListVC()->outlineView()->model();
        for (int row = 0; row < calls()->rowCount(); ++row) {
            const CallPtr call = calls()->callAt(row)->sipCall();
            // (The mark is the streaming call's: a call the other side holds is drawn, yet not marked.)
            const bool isCurrent = !conference && call == (current ? current->sipCall() : nullptr)
                && call->getState() == SipState::StreamsRunning;
            EXPECT_EQ(calls()->index(row).data(CallListModel::IsCurrentRole).toBool(), isCurrent)
                << "the row of " << user(call);
            const QString text = rows->index(row, 0).data(Qt::AccessibleTextRole).toString();
            EXPECT_TRUE(text.startsWith(QString::fromStdString(user(call)))) << text.toStdString();
            EXPECT_EQ(text.contains(QStringLiteral(", current call, ")), isCurrent) << text.toStdString();
            EXPECT_EQ(text.endsWith(QStringLiteral(", on hold")), call->getState() == SipState::Paused)
                << text.toStdString() << "; " << engineText();
        }
        // The mini window carries the call while the main window shows the main screen; its switch shows the
        // microphone as it is.
        if (miniWindowShown()) {
            EXPECT_TRUE(mainScreenShown()) << "the mini window shows beside the in-call screen";
            EXPECT_EQ(inCall()->miniWindow()->micButton()->isChecked(), !core()->micEnabled())
                << "the mini window's microphone switch is not the engine's";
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
        const bool conference = calls() && calls()->hasServerConference();
        const bool showsConference = logic() && logic()->showsConference();
        const QStringList free = freeParties();
        // Where the user dials from: the dial pad on the main screen, the add-call pane beside a call.
        const bool canDial = real && ringing.empty() && (mainScreenShown() || screen) && !failedBox();
        // The walk with typing lets a third call ring beside two.
        if (!free.isEmpty() && ringing.size() < (typesBetweenSteps ? 3u : 2u)) {
            steps.push_back({Step::Incoming, 4});
            if (!failedBox() && ringing.empty() && (!real || canDial))
                steps.push_back({Step::CallBusyParty, 1});
        }
        if (!free.isEmpty() && canDial)
            steps.push_back({Step::DialOut, 3});
        if (!ringing.empty()) {
            steps.push_back({Step::Answer, 2});
            if (answered.size() + ringing.size() >= 2) {
                steps.push_back({Step::HoldAndAnswer, 4});
                steps.push_back({Step::EndAndAnswer, 1});
            }
            steps.push_back({Step::Decline, 1});
            // The call talked to ends at the other side and the user picks a ring window's choice as the screen
            // turns to the next call (a held one beside it).
            if (typesBetweenSteps && logic() && !logic()->showsConference() && drawn.size() == 1
                && drawn.front()->getState() == SipState::StreamsRunning && rowOf(drawn.front()) >= 0
                && answered.size() >= 2)
                steps.push_back({Step::ChooseWhileTurning, 3});
        }
        for (const CallPtr &call : answered)
            if (rowOf(call) >= 0) {
                // (More often where the user types: a call ending is what came to take the keyboard.)
                steps.push_back({Step::PeerEnds, typesBetweenSteps ? 3 : 1});
                break;
            }
        if (screen && !drawn.empty()) {
            steps.push_back({Step::HangUpOnScreen, 1});
            steps.push_back({Step::HangUpByAltH, 1});
            steps.push_back({Step::HoldOnScreen, 2});
            steps.push_back({Step::MuteOnScreen, 1});
            if (!showsConference && drawn.front()->getState() == SipState::StreamsRunning)
                steps.push_back({Step::KeypadDigit, 1});
            if (real && !showsConference && drawn.front()->getState() == SipState::StreamsRunning
                && rowOf(drawn.front()) >= 0 && !free.isEmpty() && ringing.empty()) {
                steps.push_back({Step::TransferBlind, 2});
                if (typesBetweenSteps)
                    steps.push_back({Step::TransferConsult, 2});
            }
        }
        if (real) {
            for (const CallPtr &call : answered)
                if (rowOf(call) >= 0 && !inConference(call) && call->getState() == SipState::StreamsRunning) {
                    steps.push_back({Step::PeerHolds, 1});
                    break;
                }
            for (const CallPtr &call : answered)
                if (rowOf(call) >= 0 && call->getState() == SipState::PausedByRemote) {
                    steps.push_back({Step::PeerResumes, 3});
                    break;
                }
        }
        if (real && screen) {
            // The call list's own buttons on a row the user chose.
            bool holdable = false;
            for (const CallPtr &call : answered)
                holdable = holdable || rowOf(call) >= 0;
            if (holdable) {
                steps.push_back({Step::ListHold, listedHeld().empty() ? 1 : 3});
                steps.push_back({Step::ListHangUp, 1});
            }
        } else if (!listedHeld().empty()) {
            steps.push_back({Step::ResumeFromList, 2});
        }
        if (conference && calls()->conferenceOnHold())
            steps.push_back({Step::ResumeConference, 5});
        if (!conference && screen && !mergeable().empty() && logic()->currentCall()
            && logic()->currentCall()->sipCall()->getState() == SipState::StreamsRunning)
            steps.push_back({Step::Merge, 5});
        if (failedBox())
            steps.push_back({Step::AcknowledgeBox, 1});
        if (screen && !answered.empty())
            steps.push_back({Step::Minimise, typesBetweenSteps ? 3 : 1});
        if (miniWindowShown()) {
            steps.push_back({Step::BackToCallWindow, 2});
            if (real) {
                steps.push_back({Step::MiniMute, 1});
                steps.push_back({Step::MiniHangUp, 1});
            }
        }
        // The program's dialog is its phonebook's form, opened from the main screen.
        if (!dialog && (!real || mainScreenShown()))
            steps.push_back({Step::OpenDialog, 1});
        else if (dialog)
            steps.push_back({Step::CloseDialog, 1});
        return steps;
    }

    template<typename T> T pick(const std::vector<T> &from)
    {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    }

    QString ringingParty()
    {
        const auto ringing = ringingCalls();
        return QString::fromStdString(user(pick(ringing)));
    }
    QString partyOf(const std::vector<CallPtr> &from) { return QString::fromStdString(user(pick(from))); }

    static std::string namesOf(const std::vector<CallPtr> &drawn)
    {
        std::string names;
        for (const auto &call : drawn)
            names += user(call) + " ";
        return names;
    }
    // Hang Up: the call drawn ends (the whole conference), and only that.
    void expectOnlyDrawnEnds(const std::vector<CallPtr> &drawn, const std::vector<CallPtr> &others)
    {
        EXPECT_EVENTUALLY(std::none_of(drawn.begin(), drawn.end(), isLive), true, kSip)
            << "Hang Up did not end the call drawn (" << namesOf(drawn) << ")";
        for (const CallPtr &call : others)
            EXPECT_TRUE(isLive(call)) << "Hang Up ended the call with " << user(call) << ", not the one drawn";
    }
    std::vector<CallPtr> notDrawn(const std::vector<CallPtr> &drawn) const
    {
        std::vector<CallPtr> rest;
        for (const auto &call : liveCalls())
            if (std::find(drawn.begin(), drawn.end(), call) == drawn.end())
                rest.push_back(call);
        return rest;
    }

    // ---- the steps, one function each; run() draws the step's choices and checks the invariants after it

    void callIn(const QString &party)
    {
        ASSERT_TRUE(bed->peer(party).core()->invite(QStringLiteral("sip:%1@127.0.0.1").arg(extension()).toStdString()));
        EXPECT_EVENTUALLY(liveCallWith(party) && onlyRings(liveCallWith(party)) && ringWindowOf(liveCallWith(party)),
                          true, kSip)
            << "the call from " << party.toStdString() << " never rang on screen";
    }

    void chooseInRingWindow(Step step, const QString &party, const std::vector<CallPtr> &drawn)
    {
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
        // End names the call the user talks to: a call drawn held (none talks) is not ended.
        const bool drawnHeld = logic() && logic()->showsConference()
            ? calls()->conferenceOnHold()
            : std::any_of(drawn.begin(), drawn.end(), [](const CallPtr &call) {
                  return call->getState() == SipState::Paused || call->getState() == SipState::Pausing;
              });
        button->click();
        // The call chosen streams and is drawn; the call drawn before is held or ended as the button said.
        EXPECT_EVENTUALLY(call->getState() == SipState::StreamsRunning && logic() && logic()->currentCall()
                              && logic()->currentCall()->sipCall() == call,
                          true, kSip)
            << "the answered call from " << party.toStdString() << " is not the one drawn (" << drawnName() << ")";
        for (const CallPtr &before : drawn) {
            if (ends && !drawnHeld) {
                EXPECT_EVENTUALLY(isLive(before), false, kSip) << user(before);
            }
            if (ends && drawnHeld) {
                EXPECT_TRUE(isLive(before)) << "End and Answer ended the held " << user(before);
            }
            if (holds) {
                EXPECT_EVENTUALLY(before->getState(), SipState::Paused, kSip) << user(before);
            }
        }
    }

    void decline(const QString &party)
    {
        const CallPtr call = liveCallWith(party);
        QVKIncomingScreenViewController *ring = ringWindowOf(call);
        ASSERT_TRUE(ring && ring->declineButton());
        ring->declineButton()->click();
        EXPECT_EVENTUALLY(isLive(call), false, kSip);
    }

    void peerEnds(const QString &party)
    {
        const CallPtr call = liveCallWith(party);
        ASSERT_TRUE(call);
        for (const auto &theirs : bed->peer(party).core()->getCalls())
            if (isLive(theirs) && user(theirs) == extension().toStdString())
                theirs->terminate();
        EXPECT_EVENTUALLY(isLive(call), false, kSip);
    }

    void holdOnScreen(const std::vector<CallPtr> &drawn)
    {
        const bool conference = logic()->showsConference();
        const bool wasHeld = conference ? calls()->conferenceOnHold() : drawn.front()->getState() == SipState::Paused;
        clickThroughWindow(inCall()->pauseButton());
        if (!conference && drawn.front()->getState() == SipState::PausedByRemote) {
            // Hold toggles only what the user can toggle: a call the other side holds is left alone (and the
            // switch shows it still off: the captions' check after the step).
            test::drainEvents();
            EXPECT_EQ(drawn.front()->getState(), SipState::PausedByRemote);
        } else if (conference) {
            EXPECT_EVENTUALLY(calls()->conferenceOnHold(), !wasHeld, kSip) << "Hold did not act on the conference";
        } else {
            EXPECT_EVENTUALLY(wasHeld ? talks(drawn.front()) : drawn.front()->getState() == SipState::Paused, true,
                              kSip)
                << "Hold did not act on the call drawn (" << namesOf(drawn) << ")";
        }
    }

    void mute(Step step)
    {
        const bool wasOn = core()->micEnabled();
        if (step == Step::MuteOnScreen) {
            clickThroughWindow(inCall()->muteButton());
        } else {
            pointAtMiniWindow();
            if (HasFatalFailure())
                return;
            clickThroughWindow(inCall()->miniWindow()->micButton());
        }
        EXPECT_EVENTUALLY(core()->micEnabled(), !wasOn) << "Mute did not act";
    }

    void hangUpInMiniWindow(const std::vector<CallPtr> &drawn)
    {
        const std::vector<CallPtr> others = notDrawn(drawn);
        pointAtMiniWindow();
        if (HasFatalFailure())
            return;
        clickThroughWindow(inCall()->miniWindow()->hangUpButton());
        expectOnlyDrawnEnds(drawn, others);
    }

    // A call's state and its audio stream's packets, each end: "mine StreamsRunning sent 12 received 10; …".
    static std::string mediaOf(const CallPtr &mine, const CallPtr &theirs)
    {
        std::ostringstream out;
        for (const auto &[name, call] : {std::pair{"mine", mine}, std::pair{"theirs", theirs}}) {
            out << name << ' ';
            if (!call) {
                out << "(none); ";
                continue;
            }
            linphone::PrintTo(call->getState(), &out);
            const auto stats = call->getAudioStats();
            const rtp_stats_t *rtp = stats ? linphone_call_stats_get_rtp_stats(stats->cPtr()) : nullptr;
            if (rtp)
                out << " sent " << rtp->packet_sent << " received " << rtp->packet_recv;
            else
                out << " no stream";
            out << "; ";
        }
        return out.str();
    }
    std::string waitingKeys(const CallPtr &call) const
    {
        const int row = rowOf(call);
        return row >= 0 && calls()->callAt(row) ? calls()->callAt(row)->dtmfWaiting().toStdString() : "(no row)";
    }

    void keypadDigit(const std::vector<CallPtr> &drawn)
    {
        const QString to = QString::fromStdString(user(drawn.front()));
        bed->peer(to).dtmfs.clear();
        clickThroughWindow(inCall()->keypadButton());
        auto *keypad = inCall()->findChild<QVKInCallKeyPadViewController *>();
        ASSERT_TRUE(keypad && keypad->isVisible()) << "the keypad did not open";
        const CallPtr mine = drawn.front();
        const CallPtr theirs = theirCall(to);
        const std::string before = mediaOf(mine, theirs);
        clickThroughWindow(keypad->keyButton(u'5'));
        EXPECT_EVENTUALLY(bed->peer(to).dtmfs, QStringLiteral("5"), kSip)
            << "the key did not reach the call drawn; the keypad shows \""
            << keypad->inputField()->text().toStdString() << "\", the keys waiting for the line: \""
            << waitingKeys(mine) << "\"; at the click: " << before << "at the end: " << mediaOf(mine, theirs);
        keypad->close();
    }

    void resumeFromList(const QString &party)
    {
        const CallPtr call = liveCallWith(party);
        ASSERT_GE(rowOf(call), 0);
        calls()->callAt(rowOf(call))->toggleHold();
        EXPECT_EVENTUALLY(talks(call), true, kSip);
    }

    void holdInList(const QString &party)
    {
        // Hold on a held row resumes it; on any other, holds it.
        const CallPtr call = liveCallWith(party);
        const bool wasHeld = call->getState() == SipState::Paused;
        QVKCallListTableViewController *list = chooseInCallList(call);
        ASSERT_FALSE(HasFailure());
        clickThroughWindow(list->holdButton());
        if (call->getState() == SipState::PausedByRemote) {
            // Left alone, as on the in-call screen.
            test::drainEvents();
            EXPECT_EQ(call->getState(), SipState::PausedByRemote);
            return;
        }
        EXPECT_EVENTUALLY(wasHeld ? talks(call) : call->getState() == SipState::Paused, true, kSip)
            << "the call list's Hold did not act on the call with " << party.toStdString() << "; " << engineText();
    }

    void hangUpInList(const QString &party)
    {
        const CallPtr call = liveCallWith(party);
        std::vector<CallPtr> others = liveCalls();
        others.erase(std::remove(others.begin(), others.end(), call), others.end());
        QVKCallListTableViewController *list = chooseInCallList(call);
        ASSERT_FALSE(HasFailure());
        clickThroughWindow(list->hangUpButton());
        EXPECT_EVENTUALLY(isLive(call), false, kSip)
            << "the call list's Hang Up did not end the call with " << party.toStdString();
        for (const CallPtr &other : others)
            EXPECT_TRUE(isLive(other) || inConference(other)) << "the call list's Hang Up ended " << user(other);
    }

    void resumeConference()
    {
        calls()->toggleConferenceHold();
        EXPECT_EVENTUALLY(calls()->hasServerConference() && !calls()->conferenceOnHold()
                              && callCenter()->serverConference()->conferenceCall()->getState()
                                  == SipState::StreamsRunning,
                          true, kSip);
    }

    void merge(const QString &party)
    {
        if (real) {
            QVKCallListTableViewController *list = chooseInCallList(liveCallWith(party));
            ASSERT_FALSE(HasFailure());
            ASSERT_TRUE(list->mergeButton()->isVisible())
                << "the call list offers no merge for " << party.toStdString();
            clickThroughWindow(list->mergeButton());
        } else {
            ASSERT_TRUE(calls()->merge(rowOf(liveCallWith(party))));
        }
        EXPECT_EVENTUALLY(calls() && calls()->hasServerConference() && calls()->conferenceConfirmed(), true, kSip)
            << "\nthe PBX: " << pbx->story().toStdString() << "\nthe calls: " << callStates();
    }

    void dial(Step step, const QString &party, const std::vector<CallPtr> &drawn)
    {
        // Busy: the party's phone rings and turns the call down, the call fails, and its box shows.
        // Answered: the call dialled streams and is drawn, the call drawn before held.
        const bool busy = step == Step::CallBusyParty;
        if (busy)
            bed->peer(party).autoAccept = false;
        if (real) {
            dialFromScreen(party);
            if (HasFatalFailure())
                return;
        } else {
            ASSERT_TRUE(bed->client().call(party));
            window->showInCallWindow();
        }
        ASSERT_EVENTUALLY(liveCallWith(party) != nullptr, true, kSip) << "nothing was dialled";
        const CallPtr call = liveCallWith(party);
        if (!busy) {
            EXPECT_EVENTUALLY(call->getState() == SipState::StreamsRunning && logic() && logic()->currentCall()
                                  && logic()->currentCall()->sipCall() == call,
                              true, kSip)
                << "the call dialled to " << party.toStdString() << " is not the one drawn (" << drawnName() << ")";
            for (const CallPtr &before : drawn)
                EXPECT_EVENTUALLY(before->getState() == SipState::Paused || !isLive(before), true, kSip)
                    << user(before);
            return;
        }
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
    }

    void transferBlind(const QString &party, const std::vector<CallPtr> &drawn)
    {
        // The call drawn goes to the party through the transfer pane; its caller and the party then talk,
        // and the user's call ends. (They hang up after, so that both are free for the rest of the walk.)
        const CallPtr call = drawn.front();
        const QString from = QString::fromStdString(user(call));
        if (!inCall()->transferButton()->isChecked())
            clickMoreAction(inCall()->transferButton());
        QVKTransferCallViewController *pane = root()->transferVC();
        ASSERT_TRUE(pane->isVisible()) << "the transfer pane did not open";
        pane->numberField()->clear();
        QTest::keyClicks(pane->numberField(), party);
        clickThroughWindow(pane->blindTransferButton());
        EXPECT_EVENTUALLY(isLive(call), false, kSip)
            << "the transferred call with " << from.toStdString() << " goes on";
        const auto talkTo = [&](const QString &who, const QString &other) {
            for (const auto &theirs : bed->peer(who).core()->getCalls())
                if (theirs->getState() == SipState::StreamsRunning && user(theirs) == other.toStdString())
                    return theirs;
            return CallPtr();
        };
        EXPECT_EVENTUALLY(talkTo(from, party) && talkTo(party, from), true, kSip)
            << from.toStdString() << " never reached " << party.toStdString();
        if (const CallPtr between = talkTo(party, from))
            between->terminate();
        EXPECT_EVENTUALLY(freeParties().contains(party) && freeParties().contains(from), true, kSip);
    }

    // The call drawn is held while the user consults the party through the transfer pane, then handed to the party
    // with "Transfer <name>": the two talk, and both of the user's calls end. (They hang up after.)
    void transferConsult(const QString &party, const std::vector<CallPtr> &drawn)
    {
        const CallPtr call = drawn.front();
        const QString from = QString::fromStdString(user(call));
        if (!inCall()->transferButton()->isChecked())
            clickMoreAction(inCall()->transferButton());
        QVKTransferCallViewController *pane = root()->transferVC();
        ASSERT_TRUE(pane->isVisible()) << "the transfer pane did not open";
        pane->numberField()->clear();
        QTest::keyClicks(pane->numberField(), party);
        clickThroughWindow(pane->consultingTransferButton());
        ASSERT_EVENTUALLY(liveCallWith(party) && liveCallWith(party)->getState() == SipState::StreamsRunning
                              && call->getState() == SipState::Paused && inCall()->transferCallButton()->isVisible(),
                          true, kSip)
            << "the consultation with " << party.toStdString() << " never came up beside the held "
            << from.toStdString() << "; " << engineText();
        const CallPtr consultation = liveCallWith(party);
        settle();
        if (HasFatalFailure())
            return;
        clickThroughWindow(inCall()->transferCallButton());
        const auto talkTo = [&](const QString &who, const QString &other) {
            for (const auto &theirs : bed->peer(who).core()->getCalls())
                if (theirs->getState() == SipState::StreamsRunning && user(theirs) == other.toStdString())
                    return theirs;
            return CallPtr();
        };
        EXPECT_EVENTUALLY(talkTo(party, from) && !isLive(call) && !isLive(consultation), true, kSip)
            << from.toStdString() << " was not handed to " << party.toStdString() << "; " << engineText();
        if (const CallPtr between = talkTo(party, from))
            between->terminate();
        EXPECT_EVENTUALLY(freeParties().contains(party) && freeParties().contains(from), true, kSip);
    }

    void peerHoldsOrResumes(Step step, const QString &party)
    {
        const CallPtr call = liveCallWith(party);
        // The party's phone holds or resumes a call that has come to rest at its end too.
        const SipState before = step == Step::PeerHolds ? SipState::StreamsRunning : SipState::Paused;
        ASSERT_EVENTUALLY(theirCall(party) && theirCall(party)->getState() == before, true, kSip)
            << party.toStdString() << "'s end of the call never came to rest";
        const CallPtr theirs = theirCall(party);
        ASSERT_TRUE(call);
        if (step == Step::PeerHolds) {
            ASSERT_EQ(theirs->pause(), 0);
            EXPECT_EVENTUALLY(call->getState(), SipState::PausedByRemote, kSip);
        } else {
            ASSERT_EQ(theirs->resume(), 0);
            EXPECT_EVENTUALLY(call->getState() == SipState::StreamsRunning || call->getState() == SipState::Paused,
                              true, kSip);
        }
    }

    void acknowledgeBox()
    {
        QMessageBox *box = failedBox();
        ASSERT_TRUE(box && !box->buttons().isEmpty());
        clickThroughWindow(box->buttons().first());
        EXPECT_EVENTUALLY(failedBox() == nullptr, true);
    }

    void minimise()
    {
        clickThroughWindow(inCall()->minimizeButton());
        EXPECT_EVENTUALLY(miniWindowShown(), true) << "the mini window did not open";
    }

    void backToCallWindow()
    {
        QTest::mouseDClick(inCall()->miniWindow(), Qt::LeftButton);
        EXPECT_EVENTUALLY(inCallScreenShown(), true);
    }

    void openDialog()
    {
        if (real && (seed + dialogsOpened++) % 2 == 1) {
            // Every other time (which, by the seed), the dial pad's Add to Phonebook form for the number typed,
            // through its button.
            QVKKeyPadViewController *pad = showDialPad();
            ASSERT_TRUE(pad) << "the dial pad is not shown";
            pad->numberInputField()->clear();
            QTest::keyClicks(pad->numberInputField(), QStringLiteral("2009"));
            clickThroughWindow(pad->addContactButton());
            const auto form = [&] { return pad->findChild<QVKEditContactViewController *>(); };
            ASSERT_EVENTUALLY(form() && form()->isVisible(), true) << "the dial pad's form did not open";
            dialog = form();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog, tarnel::test::kStateWaitMs));
            return;
        }
        if (real) {
            // The phonebook's own form, opened through its button as the user does.
            mainScreen()->showContentFor(SideMenuState::MenuItem::phonebook);
            auto *phonebook = qobject_cast<QVKPhonebookViewController *>(mainScreen()->currentContent());
            ASSERT_TRUE(phonebook && phonebook->addContactButton()) << "the phonebook is not shown";
            ASSERT_EVENTUALLY(phonebook->addContactButton()->isVisible() && phonebook->addContactButton()->isEnabled(),
                              true, kSip);
            clickThroughWindow(phonebook->addContactButton());
            ASSERT_EVENTUALLY(phonebook->editForm() && phonebook->editForm()->isVisible(), true)
                << "the phonebook's form did not open";
            dialog = phonebook->editForm();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog, tarnel::test::kStateWaitMs));
            return;
        }
        // A dialog of a screen of the main window (Greetings, a phonebook entry's form), opened as they are.
        auto *opened = new QDialog(window->mainScreen);
        opened->setAttribute(Qt::WA_DeleteOnClose);
        opened->setWindowTitle(QStringLiteral("Greetings"));
        (new QVBoxLayout(opened))->addWidget(new QLineEdit(opened));
        dialog = opened;
        openBesideCalls(opened);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(opened, tarnel::test::kStateWaitMs));
    }

    void closeDialog()
    {
        dialog->reject();
        test::drainEvents();
    }

    void hangUpOnScreen(const std::vector<CallPtr> &drawn)
    {
        const std::vector<CallPtr> others = notDrawn(drawn);
        clickThroughWindow(inCall()->hangUpButton());
        expectOnlyDrawnEnds(drawn, others);
    }

    // The ring window Alt+H goes to from the main window: the newest one showing, when it underlines H on a choice.
    QPushButton *choiceUnderlinedOnAltH(QVKIncomingScreenViewController **ringOut = nullptr) const
    {
        IncomingCallWindows *rings = real ? controller->callWindows() : incoming.get();
        auto *ring = rings ? qobject_cast<QVKIncomingScreenViewController *>(rings->newestWindow()) : nullptr;
        if (ringOut)
            *ringOut = ring;
        return ring ? ring->choiceUnderlinedOn(QKeySequence(Qt::AltModifier | Qt::Key_H)) : nullptr;
    }

    // Alt+H from the main window does what the user saw underlined: Hold and Answer while a ring window shows it
    // (the call drawn held, the ringing one answered and drawn), the call screen's Hang Up otherwise.
    void pressAltH(const std::vector<CallPtr> &drawn)
    {
        const std::vector<CallPtr> others = notDrawn(drawn);
        QVKIncomingScreenViewController *ringNow = nullptr;
        QPushButton *underlined = choiceUnderlinedOnAltH(&ringNow);
        // Answering its call closes the ring window and deletes it: held by QPointer, and what it showed read first.
        const QPointer<QVKIncomingScreenViewController> ring(ringNow);
        const bool endsAndAnswers = underlined && ringNow && underlined == ringNow->endAndAnswerButton();
        CallPtr answered;
        for (const CallPtr &call : ringingCalls())
            if (ring && ringWindowOf(call) == ring)
                answered = call;
        trail.back() += underlined ? " (underlined: " + underlined->text().toStdString() + " for "
                + (answered ? user(answered) : std::string("?")) + ")"
                                   : std::string(" (underlined: Hang Up)");
        const bool conferenceBefore = logic() && logic()->showsConference();
        // The user comes back to the main window and presses the mnemonic there.
        mainWindow()->activateWindow();
        test::drainEvents();
        QTest::keyClick(mainWindow()->windowHandle(), Qt::Key_H, Qt::AltModifier);
        if (!underlined) {
            expectOnlyDrawnEnds(drawn, others);
            return;
        }
        ASSERT_TRUE(answered) << "the ring window underlining H belongs to no ringing call";
        EXPECT_EVENTUALLY(answered->getState() == SipState::StreamsRunning && logic() && logic()->currentCall()
                              && logic()->currentCall()->sipCall() == answered,
                          true, kSip)
            << "Alt+H did not answer the call whose ring window underlines it (" << user(answered) << ")";
        if (endsAndAnswers) {
            for (const CallPtr &before : drawn)
                EXPECT_EVENTUALLY(isLive(before), false, kSip) << user(before);
            return;
        }
        if (conferenceBefore) {
            EXPECT_EVENTUALLY(calls() && calls()->conferenceOnHold(), true, kSip)
                << "Alt+H did not hold the conference";
            return;
        }
        for (const CallPtr &before : drawn)
            EXPECT_EVENTUALLY(isLive(before) && before->getState() != SipState::StreamsRunning, true, kSip)
                << "Alt+H ended or left talking " << user(before) << " where Hold and Answer was underlined";
    }

    // The party a step acts on (which call, whom to call), drawn from the walk's generator.
    QString partyFor(Step step)
    {
        switch (step) {
        case Step::Incoming:
        case Step::CallBusyParty:
        case Step::DialOut:
        case Step::TransferBlind:
        case Step::TransferConsult: {
            const QStringList free = freeParties();
            return pick(std::vector<QString>(free.begin(), free.end()));
        }
        case Step::Answer:
        case Step::HoldAndAnswer:
        case Step::EndAndAnswer:
        case Step::Decline:
        case Step::ChooseWhileTurning: return ringingParty();
        case Step::PeerEnds:
        case Step::ListHold:
        case Step::ListHangUp: {
            // Where the user types, a call drawn in the mini window beside others ends at the other side every
            // other time: the next call then comes to that window, not to the user.
            const std::vector<CallPtr> drawn = drawnCalls();
            if (typesBetweenSteps && step == Step::PeerEnds && miniWindowShown() && drawn.size() == 1
                && rowOf(drawn.front()) >= 0 && answeredCalls().size() >= 2
                && std::uniform_int_distribution<int>(0, 1)(rng) == 0)
                return QString::fromStdString(user(drawn.front()));
            std::vector<CallPtr> listed;
            for (const CallPtr &call : answeredCalls())
                if (rowOf(call) >= 0)
                    listed.push_back(call);
            return partyOf(listed);
        }
        case Step::PeerHolds:
        case Step::PeerResumes: {
            std::vector<CallPtr> listed;
            for (const CallPtr &call : answeredCalls())
                if (rowOf(call) >= 0 && (step == Step::PeerResumes || !inConference(call))
                    && call->getState()
                        == (step == Step::PeerHolds ? SipState::StreamsRunning : SipState::PausedByRemote))
                    listed.push_back(call);
            return partyOf(listed);
        }
        case Step::ResumeFromList: return partyOf(listedHeld());
        case Step::Merge: return partyOf(mergeable());
        default: break;
        }
        return {};
    }

    // The call the user talks to ends at the other side, and a ring window's choice is clicked at once, while the
    // screen turns to the next call: the choice acts on the calls it names and ends no held call.
    void chooseWhileTurning(const QString &party, const std::vector<CallPtr> &drawn)
    {
        const CallPtr ending = drawn.front();
        std::vector<CallPtr> held;
        for (const CallPtr &call : answeredCalls())
            if (call != ending && call->getState() == SipState::Paused)
                held.push_back(call);
        const CallPtr call = liveCallWith(party);
        QVKIncomingScreenViewController *ring = ringWindowOf(call);
        ASSERT_NE(ring, nullptr);
        std::vector<QPushButton *> choices;
        for (QPushButton *button : {ring->answerButton(), ring->holdAndAnswerButton(), ring->endAndAnswerButton()})
            if (button && button->isVisible())
                choices.push_back(button);
        ASSERT_FALSE(choices.empty()) << "the ring window of " << party.toStdString() << " offers no choice";
        QPushButton *button = pick(choices);
        // The window goes with the call it answers: its button's text is read while it is there.
        const std::string clicked = button->text().toStdString();
        trail.back() += " (clicks " + clicked + ")";
        const CallPtr theirs = theirCall(QString::fromStdString(user(ending)));
        ASSERT_TRUE(theirs);
        theirs->terminate();
        // No settling: the click comes as soon as the engine has the call ended, the screen turning or about to.
        ASSERT_EVENTUALLY(isLive(ending), false, kSip);
        clickThroughWindow(button);
        EXPECT_EVENTUALLY(call->getState() == SipState::StreamsRunning && logic() && logic()->currentCall()
                              && logic()->currentCall()->sipCall() == call,
                          true, kSip)
            << "the call from " << party.toStdString() << " was not answered and drawn (" << drawnName() << "); "
            << engineText();
        for (const CallPtr &before : held)
            EXPECT_TRUE(isLive(before)) << clicked << " ended the held " << user(before) << ", a call it never named";
    }

    // ---- the user typing in another program's window between steps

    // The steps of the other side or of the engine: none is the user's act, so none may take the keyboard from
    // where the user types, or move or bring up a window.
    static bool nobodysAct(Step step)
    {
        return step == Step::Incoming || step == Step::PeerEnds || step == Step::PeerHolds
            || step == Step::PeerResumes;
    }
    struct WhereTheUserIs {
        QPoint mainWindowAt;
        bool mainWindowShown = false;
        bool mainWindowMinimised = false;
        std::optional<QPoint> miniWindowAt;
        // As the window manager has them: the windows from bottom to top, and the workspace of each of ours and
        // of the other program's.
        std::vector<uint32_t> stacking;
        std::map<uint32_t, std::optional<uint32_t>> workspaces;
    };
    // The window manager's view of the display the walk runs on; none off it.
    test::X11Desktop *desktop()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            return nullptr;
        if (!x11)
            x11 = std::make_unique<test::X11Desktop>(qEnvironmentVariable("DISPLAY"));
        return x11->isConnected() ? x11.get() : nullptr;
    }
    // The windows whose place the user keeps: the other program's, the main window and the mini window (a ring
    // window comes up on top as its call arrives, and goes with its call).
    std::vector<std::pair<uint32_t, std::string>> keptWindows() const
    {
        std::vector<std::pair<uint32_t, std::string>> kept;
        if (elsewhere && elsewhere->isVisible())
            kept.push_back({uint32_t(elsewhere->winId()), "the other program's window"});
        if (mainWindow()->isVisible())
            kept.push_back({uint32_t(mainWindow()->winId()), "the main window"});
        if (miniWindowShown())
            kept.push_back({uint32_t(inCall()->miniWindow()->winId()), "the mini window"});
        return kept;
    }
    std::string nameOfWindow(uint32_t id) const
    {
        for (const auto &[window, name] : keptWindows())
            if (window == id)
                return name;
        return std::to_string(id);
    }
    WhereTheUserIs userTypesElsewhere()
    {
        if (!elsewhere) {
            elsewhere = std::make_unique<QWidget>();
            elsewhere->setWindowTitle(QStringLiteral("Another program"));
            elsewhereField = new QLineEdit(elsewhere.get());
            (new QVBoxLayout(elsewhere.get()))->addWidget(elsewhereField);
            elsewhere->resize(300, 80);
            elsewhere->move(40, 40);
            elsewhere->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(elsewhere.get(), tarnel::test::kStateWaitMs));
        }
        // The user clicks into the other program's field and types a letter there.
        elsewhere->activateWindow();
        elsewhereField->setFocus();
        EXPECT_EVENTUALLY(QGuiApplication::focusWindow() == elsewhere->windowHandle() && elsewhereField->hasFocus(),
                          true)
            << "the other program's window never got the keyboard";
        typeElsewhere();
        WhereTheUserIs now;
        now.mainWindowAt = mainWindow()->frameGeometry().topLeft();
        now.mainWindowShown = mainWindow()->isVisible();
        now.mainWindowMinimised = mainWindow()->isMinimized();
        if (miniWindowShown())
            now.miniWindowAt = inCall()->miniWindow()->frameGeometry().topLeft();
        if (test::X11Desktop *x = desktop()) {
            // The user's click into the other program's window brought it above the main window (the mini
            // window stays on top of both): the window manager's stacking is read once it has carried that out.
            const uint32_t other = uint32_t(elsewhere->winId());
            const uint32_t main = uint32_t(mainWindow()->winId());
            // A window the last step showed (the mini window) is read once the window manager has taken it in
            // (stacked it and put it on a workspace): before that it is in no stacking to compare.
            const auto aboveMain = [&] {
                const std::vector<uint32_t> stacking = x->stacking();
                for (const auto &[window, name] : keptWindows())
                    if (std::find(stacking.begin(), stacking.end(), window) == stacking.end()
                        || !x->workspaceOf(window))
                        return false;
                const std::vector<uint32_t> order = restricted(stacking, {other, main});
                return !mainWindow()->isVisible() || (order.size() == 2 && order.back() == other);
            };
            EXPECT_EVENTUALLY(aboveMain(), true)
                << "the other program's window never came above the main window, or a window of the program was "
                   "never taken in by the window manager: "
                << stackingText(x->stacking());
            now.stacking = x->stacking();
            for (const auto &[window, name] : keptWindows())
                now.workspaces[window] = x->workspaceOf(window);
        }
        return now;
    }
    // The windows of `order` that are in `among` too, in `order`'s order.
    static std::vector<uint32_t> restricted(const std::vector<uint32_t> &order, const std::vector<uint32_t> &among)
    {
        std::vector<uint32_t> kept;
        for (uint32_t window : order)
            if (std::find(among.begin(), among.end(), window) != among.end())
                kept.push_back(window);
        return kept;
    }
    std::string stackingText(const std::vector<uint32_t> &order) const
    {
        std::string text;
        for (uint32_t window : order)
            text += (text.empty() ? "" : ", ") + nameOfWindow(window);
        return text + " (bottom to top)";
    }
    // A letter typed where the keyboard is; the other program's field is expected to hold it.
    void typeElsewhere()
    {
        const QChar letter = QChar(char16_t(u'a' + typedElsewhere.size() % 26));
        typedElsewhere.append(letter);
        if (QWindow *focus = QGuiApplication::focusWindow())
            QTest::keyClick(focus, letter.toLatin1());
        test::drainEvents();
    }
    void expectTheUserWhereTheyWere(const WhereTheUserIs &before)
    {
        const QWindow *focus = QGuiApplication::focusWindow();
        EXPECT_EQ(focus, elsewhere->windowHandle())
            << "the keyboard left the other program's window for " << (focus ? focus->title().toStdString() : "none");
        typeElsewhere();
        EXPECT_EQ(elsewhereField->text(), typedElsewhere) << "keys typed after the step went elsewhere";
        EXPECT_EQ(mainWindow()->isVisible(), before.mainWindowShown) << "the main window was shown or hidden";
        EXPECT_EQ(mainWindow()->isMinimized(), before.mainWindowMinimised) << "the main window was (un)minimised";
        EXPECT_EQ(mainWindow()->frameGeometry().topLeft(), before.mainWindowAt) << "the main window moved";
        if (before.miniWindowAt && miniWindowShown()) {
            EXPECT_EQ(inCall()->miniWindow()->frameGeometry().topLeft(), *before.miniWindowAt)
                << "the mini window moved";
        }
        test::X11Desktop *x = desktop();
        if (!x)
            return;
        // No window of ours came above another, nor went to another workspace: the kept windows there before and
        // after are stacked as they were, each on its workspace.
        std::vector<uint32_t> kept;
        for (const auto &[window, name] : keptWindows())
            if (before.workspaces.count(window))
                kept.push_back(window);
        const std::vector<uint32_t> was = restricted(before.stacking, kept);
        const std::vector<uint32_t> is = restricted(x->stacking(), kept);
        EXPECT_TRUE(is == was) << "the windows were restacked: " << stackingText(was) << " became "
                               << stackingText(is);
        for (uint32_t window : kept)
            EXPECT_EQ(x->workspaceOf(window), before.workspaces.at(window))
                << nameOfWindow(window) << " went to another workspace";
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
        // The step's own choices (which call, which party) are made before the late party stops answering, and
        // written into the trail.
        const QString party = partyFor(step);
        if (!party.isEmpty())
            what << " " << party.toStdString();
        what << " [screen: " << (logic() && logic()->showsConference() ? "conference " : "") << namesOf(drawn) << "]";
        trail.push_back(what.str());
        SCOPED_TRACE(trailText());
        if (!late.isEmpty())
            bed->peer(late).answerLate(lateMs);
        const std::optional<WhereTheUserIs> before = typesBetweenSteps && nobodysAct(step)
            ? std::optional<WhereTheUserIs>(userTypesElsewhere())
            : std::nullopt;
        if (HasFatalFailure())
            return;

        switch (step) {
        case Step::Incoming: callIn(party); break;
        case Step::Answer:
        case Step::HoldAndAnswer:
        case Step::EndAndAnswer: chooseInRingWindow(step, party, drawn); break;
        case Step::Decline: decline(party); break;
        case Step::ChooseWhileTurning: chooseWhileTurning(party, drawn); break;
        case Step::PeerEnds: peerEnds(party); break;
        case Step::HangUpOnScreen: hangUpOnScreen(drawn); break;
        case Step::HangUpByAltH: pressAltH(drawn); break;
        case Step::HoldOnScreen: holdOnScreen(drawn); break;
        case Step::MuteOnScreen:
        case Step::MiniMute: mute(step); break;
        case Step::MiniHangUp: hangUpInMiniWindow(drawn); break;
        case Step::KeypadDigit: keypadDigit(drawn); break;
        case Step::ResumeFromList: resumeFromList(party); break;
        case Step::ListHold: holdInList(party); break;
        case Step::ListHangUp: hangUpInList(party); break;
        case Step::ResumeConference: resumeConference(); break;
        case Step::Merge: merge(party); break;
        case Step::CallBusyParty:
        case Step::DialOut: dial(step, party, drawn); break;
        case Step::TransferBlind: transferBlind(party, drawn); break;
        case Step::TransferConsult: transferConsult(party, drawn); break;
        case Step::PeerHolds:
        case Step::PeerResumes: peerHoldsOrResumes(step, party); break;
        case Step::AcknowledgeBox: acknowledgeBox(); break;
        case Step::Minimise: minimise(); break;
        case Step::BackToCallWindow: backToCallWindow(); break;
        case Step::OpenDialog: openDialog(); break;
        case Step::CloseDialog: closeDialog(); break;
        }
        if (HasFatalFailure())
            return;
        settle();
        if (HasFatalFailure())
            return;
        if ((step == Step::PeerHolds || step == Step::PeerResumes) && inCallScreenShown()) {
            // The screen follows no state of the other side's hold: the progress line shows it from the next tick
            // of the running time on, which is awaited before the line is read.
            QSignalSpy tick(logic(), &InCallScreenLogic::durationTicked);
            EXPECT_EVENTUALLY(tick.count() > 0, true) << "the running time does not tick";
            test::drainEvents();
        }
        checkInvariants();
        if (before)
            expectTheUserWhereTheyWere(*before);
    }

    std::string trailText() const
    {
        std::ostringstream text;
        text << (real ? "program window " : "") << "walk seed " << seed << " (replay: TARNEL_CALL_WALK_SEED=" << seed
             << "), steps:";
        for (std::size_t i = 0; i < trail.size(); ++i)
            text << "\n  " << i + 1 << ". " << trail[i];
        return text.str();
    }

    void walk(unsigned walkSeed, int steps)
    {
        seed = walkSeed;
        rng.seed(walkSeed);
        trail.clear();
        dialogsOpened = 0;
        // Before the walk starts: a walk killed by a time-out still leaves its seed.
        std::cout << (real ? "program window " : "") << "walk seed " << walkSeed
                  << " starts (replay: TARNEL_CALL_WALK_SEED=" << walkSeed << ")" << std::endl;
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
    bool real = false;
    // The stand-in window.
    std::unique_ptr<CallWindow> window;
    std::unique_ptr<QVKCallCenter> center;
    QVKRootInCallViewController *standInRoot = nullptr;
    std::unique_ptr<CallListModel> incomingList;
    std::unique_ptr<IncomingCallWindows> incoming;
    // The program's window and the site it signs in to.
    std::unique_ptr<test::FakePlatformServer> platform;
    std::unique_ptr<test::FakePanelServer> panel;
    ManualReachabilitySource unreachable{ReachabilityStatus::NotReachable};
    std::unique_ptr<DesktopRootWindowController> controller;
    QPointer<QDialog> dialog;
    int dialogsOpened = 0;
    // The walk where the user types in another program's window between steps (run under a window manager).
    bool typesBetweenSteps = false;
    std::unique_ptr<QWidget> elsewhere;
    QPointer<QLineEdit> elsewhereField;
    std::unique_ptr<test::X11Desktop> x11;
    QString typedElsewhere;
    std::mt19937 rng;
    unsigned seed = 0;
    int lateMs = 0;
    std::vector<std::string> trail;
};

test::LoopbackBed *CallWalkTest::bed = nullptr;

// A walk's seed as its generator takes it: all 32 bits, unsigned (the generator reduces any wider seed to
// those). Anything else is refused rather than read as some other seed: a walk replayed from a mistyped or
// truncated seed would pass for the failing one.
std::optional<unsigned> seedFrom(const QByteArray &text)
{
    const QByteArray digits = text.trimmed();
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    bool ok = false;
    const qulonglong value = digits.toULongLong(&ok);
    if (!ok || value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return unsigned(value);
}

// A count from the environment (steps, runs): a positive number, or the fallback when unset; nullopt for a text
// that is none.
std::optional<int> countFrom(const char *name, int fallback)
{
    if (!qEnvironmentVariableIsSet(name))
        return fallback;
    bool ok = false;
    const int value = qEnvironmentVariable(name).trimmed().toInt(&ok);
    return ok && value > 0 ? std::optional<int>(value) : std::nullopt;
}

// The walks a run makes: the CI seeds, the one seed asked for, or as many fresh seeds as asked for; and their
// length. An environment value that is no seed or count fails the run, naming it.
struct WalkPlan {
    std::vector<unsigned> seeds;
    int steps = kStepsPerWalk;
    std::string refused;
};

WalkPlan walkPlan()
{
    WalkPlan plan;
    plan.seeds.assign(std::begin(kSeeds), std::end(kSeeds));
    const std::optional<int> steps = countFrom("TARNEL_CALL_WALK_STEPS", kStepsPerWalk);
    if (!steps) {
        plan.refused = "TARNEL_CALL_WALK_STEPS is no count of steps: "
            + qEnvironmentVariable("TARNEL_CALL_WALK_STEPS").toStdString();
        return plan;
    }
    plan.steps = *steps;
    if (qEnvironmentVariableIsSet("TARNEL_CALL_WALK_SEED")) {
        const QByteArray text = qgetenv("TARNEL_CALL_WALK_SEED");
        const std::optional<unsigned> seed = seedFrom(text);
        if (!seed)
            plan.refused = "TARNEL_CALL_WALK_SEED is no seed (a number from 0 to 4294967295): " + text.toStdString();
        else
            plan.seeds = {*seed};
        return plan;
    }
    const std::optional<int> runs = countFrom("TARNEL_CALL_WALK_RUNS", 0);
    if (!runs) {
        plan.refused = "TARNEL_CALL_WALK_RUNS is no count of walks: "
            + qEnvironmentVariable("TARNEL_CALL_WALK_RUNS").toStdString();
        return plan;
    }
    if (*runs > 0) {
        std::random_device fresh;
        plan.seeds.clear();
        for (int i = 0; i < *runs; ++i)
            plan.seeds.push_back(fresh());
    }
    return plan;
}

TEST_F(CallWalkTest, TheScreenDrawsTheCallTheUserTalksToAfterEveryStep)
{
    const WalkPlan plan = walkPlan();
    ASSERT_EQ(plan.refused, "");
    for (const unsigned walkSeed : plan.seeds) {
        walk(walkSeed, plan.steps);
        if (HasFailure())
            return;
    }
}

TEST_F(CallWalkTest, TheProgramsWindowDrawsTheCallTheUserTalksToAfterEveryStep)
{
    WalkPlan plan = walkPlan();
    ASSERT_EQ(plan.refused, "");
    if (!qEnvironmentVariableIsSet("TARNEL_CALL_WALK_SEED") && !qEnvironmentVariableIsSet("TARNEL_CALL_WALK_RUNS"))
        plan.seeds.assign(std::begin(kProgramWindowSeeds), std::end(kProgramWindowSeeds));
    useProgramWindow();
    ASSERT_FALSE(HasFatalFailure());
    for (const unsigned walkSeed : plan.seeds) {
        walk(walkSeed, plan.steps);
        if (HasFailure())
            return;
    }
}

// The faults of windows and keys, each in the program's window where the user meets it: what a key, a click or a
// call's end does to the calls, and where the keyboard is after it. The user types in a window of another program
// (a stand-in window with a field, active before the step) or in the main window.
class WhereTheUserIsTest : public CallWalkTest
{
protected:
    void SetUp() override
    {
        CallWalkTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        useProgramWindow();
        ASSERT_FALSE(HasFatalFailure());
        startWalk();
        ASSERT_FALSE(HasFatalFailure());
    }
    void TearDown() override
    {
        typing.reset();
        CallWalkTest::TearDown();
    }

    enum class Choice { answer, holdAndAnswer, endAndAnswer, none };
    // `party` calls the user; its ring window shows; the choice is clicked and its call drawn.
    CallPtr ringAndChoose(const QString &party, Choice choice)
    {
        EXPECT_TRUE(bed->peer(party).core()->invite(QStringLiteral("sip:%1@127.0.0.1").arg(extension()).toStdString()));
        EXPECT_EVENTUALLY(liveCallWith(party) && ringWindowOf(liveCallWith(party)), true, kSip)
            << party.toStdString() << " never rang on screen";
        const CallPtr call = liveCallWith(party);
        if (!call || choice == Choice::none)
            return call;
        QVKIncomingScreenViewController *ring = ringWindowOf(call);
        QPushButton *button = choice == Choice::answer ? ring->answerButton()
            : choice == Choice::holdAndAnswer          ? ring->holdAndAnswerButton()
                                                       : ring->endAndAnswerButton();
        EXPECT_TRUE(button && button->isVisible());
        if (!button)
            return call;
        clickThroughWindow(button);
        EXPECT_EVENTUALLY(call->getState() == SipState::StreamsRunning && logic() && logic()->currentCall()
                              && logic()->currentCall()->sipCall() == call,
                          true, kSip)
            << "the call from " << party.toStdString() << " was not answered and drawn";
        settle();
        return call;
    }
    void peerHangsUp(const QString &party)
    {
        if (const CallPtr theirs = theirCall(party))
            theirs->terminate();
    }
    // Another program's window, the field in it holding the keyboard, and some text typed there.
    void typeInAnotherWindow(const QString &text)
    {
        typing = std::make_unique<QWidget>();
        typing->setWindowTitle(QStringLiteral("Another program"));
        field = new QLineEdit(typing.get());
        (new QVBoxLayout(typing.get()))->addWidget(field);
        typing->resize(300, 80);
        typing->move(40, 40);
        typing->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(typing.get(), tarnel::test::kStateWaitMs));
        typing->activateWindow();
        field->setFocus();
        ASSERT_EVENTUALLY(QGuiApplication::focusWindow() == typing->windowHandle() && field->hasFocus(), true);
        typeWhereTheKeyboardIs(text);
    }
    // Keys as the user's keyboard sends them: to whichever window has the keyboard now.
    static void typeWhereTheKeyboardIs(const QString &text)
    {
        for (const QChar c : text)
            if (QWindow *focus = QGuiApplication::focusWindow())
                QTest::keyClick(focus, c.toLatin1());
        test::drainEvents();
    }

    std::unique_ptr<QWidget> typing;
    QPointer<QLineEdit> field;
};

TEST_F(WhereTheUserIsTest, ACallEndingBesideTheMiniWindowLeavesTheKeyboardAndTheWindowsWhereTheUserHasThem)
{
    const CallPtr held = ringAndChoose(QStringLiteral("2002"), Choice::answer);
    const CallPtr talking = ringAndChoose(QStringLiteral("2003"), Choice::holdAndAnswer);
    ASSERT_FALSE(HasFailure());
    ASSERT_EVENTUALLY(held->getState(), SipState::Paused, kSip);
    clickThroughWindow(inCall()->minimizeButton());
    ASSERT_EVENTUALLY(miniWindowShown() && mainScreenShown(), true) << "the calls did not go into the mini window";
    typeInAnotherWindow(QStringLiteral("abc"));
    ASSERT_FALSE(HasFatalFailure());
    const bool micOn = core()->micEnabled();

    // 2003 hangs up: the held 2002 becomes the call drawn, in the mini window.
    peerHangsUp(QStringLiteral("2003"));
    ASSERT_EVENTUALLY(isLive(talking), false, kSip);
    ASSERT_EVENTUALLY(logic()->currentCall() && logic()->currentCall()->sipCall() == held, true, kSip);
    settle();
    EXPECT_TRUE(miniWindowShown()) << "the mini window closed without the user";
    EXPECT_TRUE(mainScreenShown()) << "the main window turned to the call screen without the user";
    EXPECT_EQ(QGuiApplication::focusWindow(), typing->windowHandle())
        << "the keyboard left the window the user typed in for "
        << (QGuiApplication::focusWindow() ? QGuiApplication::focusWindow()->title().toStdString() : "none");
    typeWhereTheKeyboardIs(QStringLiteral("  d"));
    EXPECT_EQ(field->text(), QStringLiteral("abc  d")) << "keys typed after the call ended went elsewhere";
    EXPECT_EQ(core()->micEnabled(), micOn) << "typed spaces toggled Mute";
    EXPECT_TRUE(isLive(held));
}

TEST_F(WhereTheUserIsTest, AltHFromTheMainWindowDoesWhatTheRingWindowUnderlines)
{
    const CallPtr first = ringAndChoose(QStringLiteral("2002"), Choice::answer);
    const CallPtr second = ringAndChoose(QStringLiteral("2003"), Choice::none);
    ASSERT_FALSE(HasFailure());
    QVKIncomingScreenViewController *ring = ringWindowOf(second);
    ASSERT_TRUE(ring && ring->holdAndAnswerButton());
    // What the user sees: H underlined on Hold and Answer.
    EXPECT_EQ(QKeySequence::mnemonic(ring->holdAndAnswerButton()->text()), QKeySequence(Qt::AltModifier | Qt::Key_H));
    mainWindow()->activateWindow();
    ASSERT_EVENTUALLY(QGuiApplication::focusWindow() == mainWindow()->windowHandle(), true);
    QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_H, Qt::AltModifier);
    EXPECT_EVENTUALLY(second->getState() == SipState::StreamsRunning && logic()->currentCall()
                          && logic()->currentCall()->sipCall() == second,
                      true, kSip)
        << "Alt+H did not answer the ringing call; " << callStates();
    EXPECT_EVENTUALLY(first->getState(), SipState::Paused, kSip) << "Alt+H did not hold the call beside it";
    EXPECT_TRUE(isLive(first)) << "Alt+H hung up where Hold and Answer was underlined";
}

// After Minimize the mini window has the keyboard (the window managers give it; the user may click into it), and a
// second call rings beside the call it shows: every key the ring window underlines goes to the ring window from
// there too, and Alt+H, underlined on Hold and Answer (and on the mini window's Hang Up, which gives it up
// meanwhile), holds the call and answers. Once the ring ends, no window shown underlines a key twice: the call
// screen's Hang Up has Alt+H, and the Help menu's H, given back by the ring window, stays given to the Hang Up.
TEST_F(WhereTheUserIsTest, AltHInTheMiniWindowDoesWhatTheRingWindowUnderlines)
{
    const CallPtr first = ringAndChoose(QStringLiteral("2002"), Choice::answer);
    ASSERT_FALSE(HasFailure());
    clickThroughWindow(inCall()->minimizeButton());
    ASSERT_EVENTUALLY(miniWindowShown() && mainScreenShown(), true) << "the call did not go into the mini window";
    QPointer<QVKMiniInCallViewController> mini = inCall()->miniWindow();
    mini->activateWindow();
    ASSERT_EVENTUALLY(QGuiApplication::focusWindow() == mini->windowHandle(), true)
        << "the mini window never had the keyboard";
    // With the keyboard, its buttons show, and its Hang Up underlines H.
    ASSERT_EVENTUALLY(mini->hangUpButton()->isVisible(), true);
    EXPECT_EQ(QKeySequence::mnemonic(mini->hangUpButton()->text()), QKeySequence(Qt::AltModifier | Qt::Key_H));

    const CallPtr second = ringAndChoose(QStringLiteral("2003"), Choice::none);
    ASSERT_FALSE(HasFailure());
    QPointer<QVKIncomingScreenViewController> ring = ringWindowOf(second);
    ASSERT_TRUE(ring && ring->holdAndAnswerButton());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(ring, tarnel::test::kStateWaitMs));
    EXPECT_EQ(QKeySequence::mnemonic(ring->holdAndAnswerButton()->text()), QKeySequence(Qt::AltModifier | Qt::Key_H));
    // Under a window manager the keyboard stays in the mini window; the offscreen platform hands it to every window
    // shown, and the user clicks back into the mini window.
    const bool xcb = QGuiApplication::platformName() == QLatin1String("xcb");
    if (xcb) {
        EXPECT_EQ(QGuiApplication::focusWindow(), mini->windowHandle()) << "the ring window took the keyboard";
    }
    const auto keyboardInMini = [&] {
        if (!xcb && QGuiApplication::focusWindow() != mini->windowHandle())
            mini->activateWindow();
        return QGuiApplication::focusWindow() == mini->windowHandle();
    };
    ASSERT_EVENTUALLY(keyboardInMini(), true);
    for (QPushButton *button : ring->findChildren<QPushButton *>()) {
        if (button->isVisible()) {
            EXPECT_TRUE(keyTakenByRingWindow(mini, QKeySequence::mnemonic(button->text())))
                << button->text().toStdString() << "'s key stays the mini window's";
        }
    }
    // The mini window's Hang Up gives Alt+H up, and shows that it does.
    EXPECT_EVENTUALLY(mini->hangUpButton()->text(), QStringLiteral("Hang Up"));

    QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_H, Qt::AltModifier);
    EXPECT_EVENTUALLY(second->getState() == SipState::StreamsRunning && logic()->currentCall()
                          && logic()->currentCall()->sipCall() == second,
                      true, kSip)
        << "Alt+H in the mini window did not answer the ringing call; " << callStates();
    EXPECT_EVENTUALLY(first->getState(), SipState::Paused, kSip) << "Alt+H did not hold the call the mini window showed";
    EXPECT_TRUE(isLive(first)) << "Alt+H in the mini window hung up where Hold and Answer was underlined";
    ASSERT_EVENTUALLY(ring.isNull() || !ring->isVisible(), true) << "the ring window stayed";
    settle();
    test::drainEvents();
    QList<QWidget *> shown;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->isVisible())
            shown.append(top);
    EXPECT_EQ(test::keyClashes(shown, keyTakenByRingWindow).join(QStringLiteral("\n")).toStdString(), "")
        << "after the answer from the mini window";
}

// Every choice of a second call's ring window, on the key it underlines, pressed in the main window (and in a form
// over it): each does that choice, none clashes with another of the window's keys.
TEST_F(WhereTheUserIsTest, EveryKeyARingWindowUnderlinesActsFromTheMainWindowWithoutClash)
{
    ringAndChoose(QStringLiteral("2002"), Choice::answer);
    // The user types in another window while the second call comes: its ring window takes no keyboard.
    typeInAnotherWindow(QStringLiteral("ab"));
    ASSERT_FALSE(HasFatalFailure());
    const CallPtr second = ringAndChoose(QStringLiteral("2003"), Choice::none);
    ASSERT_FALSE(HasFailure());
    QVKIncomingScreenViewController *ring = ringWindowOf(second);
    ASSERT_TRUE(ring);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(ring, tarnel::test::kStateWaitMs));
    // Where a window manager gives the keyboard (the openbox run); the offscreen platform hands it to every window
    // shown, whatever the window asks.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        typeWhereTheKeyboardIs(QStringLiteral("c"));
        EXPECT_EQ(QGuiApplication::focusWindow(), typing->windowHandle()) << "the ring window took the keyboard";
        EXPECT_EQ(field->text(), QStringLiteral("abc"));
    }
    QMap<QKeySequence, QString> seen;
    for (QPushButton *button : ring->findChildren<QPushButton *>()) {
        if (!button->isVisible())
            continue;
        const QKeySequence key = QKeySequence::mnemonic(button->text());
        ASSERT_FALSE(key.isEmpty()) << button->text().toStdString() << " underlines no key";
        EXPECT_FALSE(seen.contains(key)) << button->text().toStdString() << " and " << seen.value(key).toStdString()
                                         << " underline the same key";
        seen.insert(key, button->text());
        // Taken from the main window for this choice (none of the main window's own keys fires on it).
        IncomingCallWindows *rings = controller->callWindows();
        ASSERT_EQ(rings->newestWindow(), ring);
        EXPECT_EQ(ring->choiceUnderlinedOn(key), button) << button->text().toStdString();
        EXPECT_TRUE(keyTakenByRingWindow(mainWindow(), key))
            << button->text().toStdString() << "'s key is the main window's";
    }
    // The call screen's own Hang Up gives way while the ring window shows Hold and Answer on its key, and shows
    // that it does: no key underlined on it meanwhile.
    EXPECT_EVENTUALLY(inCall()->hangUpButton()->text(), QStringLiteral("Hang Up"));
    EXPECT_TRUE(QKeySequence::mnemonic(inCall()->hangUpButton()->text()).isEmpty());
}

TEST_F(WhereTheUserIsTest, EndAndAnswerNeverEndsTheHeldCallThatBecameCurrentBeforeTheClick)
{
    const CallPtr held = ringAndChoose(QStringLiteral("2002"), Choice::answer);
    const CallPtr talking = ringAndChoose(QStringLiteral("2003"), Choice::holdAndAnswer);
    const CallPtr third = ringAndChoose(QStringLiteral("2004"), Choice::none);
    ASSERT_FALSE(HasFailure());
    // The waits below run deferred deletes: the ring window is held by QPointer across them.
    const QPointer<QVKIncomingScreenViewController> ring = ringWindowOf(third);
    ASSERT_TRUE(ring && ring->endAndAnswerButton());
    // 2003 hangs up; the held 2002 is current when End and Answer is clicked.
    peerHangsUp(QStringLiteral("2003"));
    ASSERT_EVENTUALLY(isLive(talking), false, kSip);
    ASSERT_EVENTUALLY(logic()->currentCall() && logic()->currentCall()->sipCall() == held, true, kSip);
    ASSERT_TRUE(ring) << "the ring window of 2004 went before its call was answered";
    clickThroughWindow(ring->endAndAnswerButton());
    EXPECT_EVENTUALLY(third->getState(), SipState::StreamsRunning, kSip) << callStates();
    settle();
    EXPECT_TRUE(isLive(held)) << "End and Answer ended the held call it never named; " << callStates();
}

// A button pressed for the call on screen, the call list's row or the mini window, as that call's other party hangs
// up; the screen turns to the held call, the row goes; then the button is released (and the list's clicked again at
// once): the click acts on the call it was pressed for, which went, and never on the held call left. The screen's
// moment after a turn is taken out, so that the binding alone is what holds.
TEST_F(WhereTheUserIsTest, AButtonPressedForACallThatEndsNeverActsOnTheHeldCallLeft)
{
    struct Case {
        const char *name;
        std::function<QPushButton *()> button;
        bool minimised;
        bool clickAgain; // the list's buttons wait for a new choice: a click right after acts on nothing either
    };
    const CallPtr *talkingNow = nullptr;
    const auto listButton = [&](bool hold) {
        QVKCallListTableViewController *list = chooseInCallList(*talkingNow);
        EXPECT_EQ(list->holdButton()->text(), QStringLiteral("Hol&d"));
        return hold ? list->holdButton() : list->hangUpButton();
    };
    const std::vector<Case> cases = {
        {"the call list's Hang Up", [&] { return listButton(false); }, false, true},
        {"the call list's Hold", [&] { return listButton(true); }, false, true},
        {"the screen's Hang Up", [&] { return inCall()->hangUpButton(); }, false, false},
        {"the screen's Hold", [&] { return inCall()->pauseButton(); }, false, false},
        {"the mini window's Hang Up", [&] { return inCall()->miniWindow()->hangUpButton(); }, true, false},
    };
    InCallScreenLogic::setTurnSettleMs(0);
    struct SettleBack {
        ~SettleBack() { InCallScreenLogic::setTurnSettleMs(InCallScreenLogic::kTurnSettleMs); }
    } settleBack;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CallPtr held = ringAndChoose(QStringLiteral("2002"), Choice::answer);
        const CallPtr talking = ringAndChoose(QStringLiteral("2003"), Choice::holdAndAnswer);
        ASSERT_FALSE(HasFailure());
        ASSERT_EVENTUALLY(held->getState(), SipState::Paused, kSip);
        talkingNow = &talking;
        if (c.minimised) {
            clickThroughWindow(inCall()->minimizeButton());
            ASSERT_EVENTUALLY(miniWindowShown(), true) << "the mini window did not open";
            pointAtMiniWindow();
            ASSERT_FALSE(HasFatalFailure());
        }
        QPushButton *button = c.button();
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(button && button->isVisible() && button->isEnabled());
        QWidget *top = button->window();
        const QPoint at = button->mapTo(top, button->rect().center());
        QTest::mousePress(top->windowHandle(), Qt::LeftButton, {}, at);
        ASSERT_TRUE(button->isDown()) << "the press did not reach the button";
        // 2003 hangs up while the button is down: the screen turns to the held 2002, the list loses the row.
        peerHangsUp(QStringLiteral("2003"));
        ASSERT_EVENTUALLY(isLive(talking), false, kSip);
        ASSERT_EVENTUALLY(logic()->currentCall() && logic()->currentCall()->sipCall() == held
                              && calls()->rowCount() == 1,
                          true, kSip);
        test::drainEvents();
        QTest::mouseRelease(top->windowHandle(), Qt::LeftButton, {}, at);
        if (c.clickAgain)
            clickThroughWindow(button);
        test::nothingHappensFor(500, "Nothing is sent: a while for a hang-up or resume sent to come back", [&] {
            return isLive(held) && held->getState() == SipState::Paused
                && (c.minimised ? miniWindowShown() : inCallScreenShown());
        });
        EXPECT_TRUE(isLive(held)) << c.name << " ended the held call it was never pressed for; " << callStates();
        EXPECT_EQ(held->getState(), SipState::Paused)
            << c.name << " resumed the held call it was never pressed for; " << callStates();
        // The call left still has its window.
        EXPECT_TRUE(c.minimised ? miniWindowShown() : inCallScreenShown());
        core()->terminateAllCalls();
        EXPECT_TRUE(bed->hangUpAll(kSip));
        ASSERT_EVENTUALLY(core()->getCallsNb() == 0 && mainScreenShown() && !(inCall() && inCall()->miniWindow()),
                          true, kSip);
        test::drainEvents();
    }
}

// Every window shown while signed in, as the user meets it: the main screen with each of its panes, the in-call
// window with its more actions and call list open, a second call's ring window beside it, and the mini window. In
// none does a key underline or bind twice, and no key underlined in the main window (or over it) is one the main
// window hands to the ring window while that shows.
TEST_F(WhereTheUserIsTest, NoWindowShownUnderlinesAKeyTwiceOrOneTheMainWindowRoutes)
{
    QStringList clashes;
    const auto check = [&](const QString &state) {
        test::drainEvents();
        QList<QWidget *> shown;
        for (QWidget *top : QApplication::topLevelWidgets())
            if (top->isVisible())
                shown.append(top);
        for (const QString &clash : test::keyClashes(shown, keyTakenByRingWindow))
            if (!clashes.contains(clash))
                clashes.append(state + ": " + clash);
    };
    using MenuItem = SideMenuState::MenuItem;
    for (MenuItem item : {MenuItem::call, MenuItem::conference, MenuItem::chat, MenuItem::phonebook,
                          MenuItem::history, MenuItem::voicemail}) {
        mainScreen()->showContentFor(item);
        check(QStringLiteral("the main screen's pane %1").arg(int(item)));
    }
    const CallPtr first = ringAndChoose(QStringLiteral("2002"), Choice::answer);
    ASSERT_FALSE(HasFailure());
    // The call list open, its call chosen: its row buttons offer their keys.
    chooseInCallList(first);
    ASSERT_FALSE(HasFailure());
    check(QStringLiteral("a call"));
    const CallPtr second = ringAndChoose(QStringLiteral("2003"), Choice::none);
    ASSERT_FALSE(HasFailure());
    check(QStringLiteral("a call and a second ringing"));
    clickThroughWindow(inCall()->minimizeButton());
    ASSERT_EVENTUALLY(miniWindowShown(), true);
    pointAtMiniWindow();
    check(QStringLiteral("the mini window and a second call ringing"));
    EXPECT_EQ(clashes.join(QStringLiteral("\n")).toStdString(), "");
}

TEST_F(WhereTheUserIsTest, SignOutWithTextTypedInTheAddContactFormAsksFirst)
{
    mainScreen()->showContentFor(SideMenuState::MenuItem::phonebook);
    auto *phonebook = qobject_cast<QVKPhonebookViewController *>(mainScreen()->currentContent());
    ASSERT_TRUE(phonebook && phonebook->addContactButton());
    ASSERT_EVENTUALLY(phonebook->addContactButton()->isVisible() && phonebook->addContactButton()->isEnabled(), true,
                      kSip);
    clickThroughWindow(phonebook->addContactButton());
    ASSERT_EVENTUALLY(phonebook->editForm() && phonebook->editForm()->isVisible(), true);
    QPointer<QVKEditContactViewController> form = phonebook->editForm();
    QTest::keyClicks(form->field(QVContactInputField::firstName), QStringLiteral("Ada"));
    ASSERT_TRUE(form->hasUnsavedText());

    const auto question = [&] {
        auto *box = controller->window()->findChild<QMessageBox *>(QStringLiteral("unsavedTextQuestion"));
        return box && box->isVisible() ? box : nullptr;
    };
    const auto signedIn = [&] {
        return controller->rootVC() && controller->contentViewController() == controller->rootVC();
    };
    // Sign Out: the question, and the session goes on until it is answered.
    controller->signOut();
    ASSERT_EVENTUALLY(question() != nullptr, true) << "Sign Out threw the typed name away without asking";
    EXPECT_TRUE(signedIn());
    EXPECT_TRUE(question()->informativeText().contains(form->windowTitle()));
    // Keep Editing: the form with its text, and still signed in.
    QAbstractButton *keep = nullptr;
    for (QAbstractButton *b : question()->buttons())
        if (question()->buttonRole(b) == QMessageBox::RejectRole)
            keep = b;
    ASSERT_TRUE(keep);
    clickThroughWindow(keep);
    EXPECT_EVENTUALLY(question() == nullptr, true);
    EXPECT_TRUE(signedIn());
    ASSERT_TRUE(form && form->isVisible());
    EXPECT_EQ(form->field(QVContactInputField::firstName)->text(), QStringLiteral("Ada"));
    EXPECT_EVENTUALLY(QGuiApplication::focusWindow() == form->windowHandle(), true) << "the form did not come back";
}

// What a child run under openbox printed, and how it ended.
struct ChildUnderOpenbox {
    QByteArray out;
    QByteArray err;
    int exitCode = -1;
};

// Runs the child entry on a display of the test's own under the window manager (1600x1000, four workspaces) to its
// end; `filter`: the cases the child runs, when the entry takes one.
void runUnderOpenbox(const QString &entry, ChildUnderOpenbox &run,
                     test::WindowManagerDisplay::Manager manager = test::WindowManagerDisplay::Manager::openbox,
                     const QString &filter = QString())
{
    test::WindowManagerDisplay display;
    QString why;
    ASSERT_TRUE(display.start({QSize(1600, 1000), 4, manager}, &why)) << why.toStdString();
    QMap<QString, QString> args;
    if (!filter.isEmpty())
        args.insert(QStringLiteral("filter"), filter);
    const std::unique_ptr<QProcess> child = test::startChild(entry, args, display.environment());
    ASSERT_TRUE(child->waitForStarted(30000));
    // A bound on a hang, not a guess at the length.
    ASSERT_TRUE(child->waitForFinished(900000));
    run.out = child->readAllStandardOutput();
    run.err = child->readAllStandardError();
    run.exitCode = child->exitCode();
    if (qEnvironmentVariableIsSet("TARNEL_CALL_WALK_CHILD_LOG")) {
        QFile log(qEnvironmentVariable("TARNEL_CALL_WALK_CHILD_LOG"));
        if (log.open(QIODevice::WriteOnly))
            log.write(run.out + "\n----\n" + run.err);
    }
}

// The same steps in the program's window on a display of the test's own under a window manager (four workspaces),
// where the window manager, not the test, decides which window has the keyboard: run in a child on that display.
const test::ChildEntry kWhereTheUserIsUnderOpenbox("where-the-user-is-under-openbox", [] {
    static char program[] = "where-the-user-is";
    static QByteArray filter;
    filter = "--gtest_filter=" + test::childArgument(QStringLiteral("filter")).toUtf8();
    char *argv[] = {program, filter.data(), nullptr};
    int argc = 2;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
});

// Per window manager, the cases run under it: every case under openbox; under fluxbox, which gives every new window
// the keyboard unless the window takes none, those where a window comes up while the user types elsewhere (a ring
// window, a call ending beside the mini window).
struct UnderWindowManager {
    test::WindowManagerDisplay::Manager manager;
    const char *filter;
    const char *passed;
};
const UnderWindowManager kUnderWindowManagers[] = {
    {test::WindowManagerDisplay::Manager::openbox, "WhereTheUserIsTest.*", "[  PASSED  ] 8 tests."},
    {test::WindowManagerDisplay::Manager::fluxbox,
     "WhereTheUserIsTest.EveryKeyARingWindowUnderlinesActsFromTheMainWindowWithoutClash:"
     "WhereTheUserIsTest.ACallEndingBesideTheMiniWindowLeavesTheKeyboardAndTheWindowsWhereTheUserHasThem:"
     "WhereTheUserIsTest.AltHInTheMiniWindowDoesWhatTheRingWindowUnderlines",
     "[  PASSED  ] 3 tests."},
};

class WhereTheUserIsUnderOpenboxTest : public testing::TestWithParam<UnderWindowManager>
{
};

TEST_P(WhereTheUserIsUnderOpenboxTest, TheWindowsKeysAndFormsHoldUnderAWindowManagerWithRealFocus)
{
    const UnderWindowManager &wm = GetParam();
    const QString name = test::WindowManagerDisplay::nameOf(wm.manager);
    TARNEL_REQUIRE_PEER(test::WindowManagerDisplay::isAvailable(wm.manager), name.toStdString() + " (with Xvfb)");
    TARNEL_REQUIRE_PEER(test::Kamailio::isAvailable(), "kamailio");
    ChildUnderOpenbox run;
    runUnderOpenbox(QStringLiteral("where-the-user-is-under-openbox"), run, wm.manager, QString::fromLatin1(wm.filter));
    ASSERT_FALSE(HasFatalFailure());
    const QByteArray &out = run.out;
    // Every case ran there (none skipped for a missing peer) and passed.
    EXPECT_TRUE(out.contains(wm.passed) && !out.contains("[  FAILED  ]") && !out.contains("[  SKIPPED ]"))
        << name.toStdString() << ":\n" << out.right(12000).toStdString() << run.err.right(4000).toStdString();
    EXPECT_EQ(run.exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, WhereTheUserIsUnderOpenboxTest, testing::ValuesIn(kUnderWindowManagers),
                         [](const testing::TestParamInfo<UnderWindowManager> &info) {
                             return test::WindowManagerDisplay::nameOf(info.param.manager).toStdString();
                         });

// The walks in the program's window where a window manager gives the keyboard: before every step of the other side
// or the engine (a call coming, ending, held or resumed there) the user types in another program's window, and after
// it the keyboard is still there and no window of the program moved, came up or went. A third call may ring beside
// two, and a ring window's choice is clicked while the screen turns. Run only in the child under openbox (the
// offscreen platform hands the keyboard to every window shown).
const unsigned kTypingSeeds[] = {4069076122u, 35261004u, 3791974653u, 1070614466u, 1462616896u};

class TypingWalkTest : public CallWalkTest
{
};

TEST_F(TypingWalkTest, DISABLED_TheKeyboardStaysWhereTheUserTypesBetweenSteps)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    WalkPlan plan = walkPlan();
    ASSERT_EQ(plan.refused, "");
    if (!qEnvironmentVariableIsSet("TARNEL_CALL_WALK_SEED") && !qEnvironmentVariableIsSet("TARNEL_CALL_WALK_RUNS"))
        plan.seeds.assign(std::begin(kTypingSeeds), std::end(kTypingSeeds));
    typesBetweenSteps = true;
    useProgramWindow();
    ASSERT_FALSE(HasFatalFailure());
    for (const unsigned walkSeed : plan.seeds) {
        walk(walkSeed, plan.steps);
        if (HasFailure())
            return;
    }
}

const test::ChildEntry kTypingWalkUnderOpenbox("typing-walk-under-openbox", [] {
    static char program[] = "typing-walk";
    static char filter[] = "--gtest_filter=TypingWalkTest.*";
    static char disabled[] = "--gtest_also_run_disabled_tests";
    char *argv[] = {program, filter, disabled, nullptr};
    int argc = 3;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
});

TEST(TypingWalkUnderOpenboxTest, TheKeyboardStaysWhereTheUserTypesBetweenTheWalksSteps)
{
    TARNEL_REQUIRE_PEER(test::WindowManagerDisplay::isAvailable(), "openbox (with Xvfb)");
    TARNEL_REQUIRE_PEER(test::Kamailio::isAvailable(), "kamailio");
    ChildUnderOpenbox run;
    runUnderOpenbox(QStringLiteral("typing-walk-under-openbox"), run);
    ASSERT_FALSE(HasFatalFailure());
    const QByteArray &out = run.out;
    // The walks' trails, for the log.
    for (const QByteArray &line : out.split('\n'))
        if (line.contains("walk seed") || line.startsWith("  "))
            std::cout << line.toStdString() << '\n';
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test.") && !out.contains("[  FAILED  ]") && !out.contains("[  SKIPPED ]"))
        << out.right(12000).toStdString() << run.err.right(4000).toStdString();
    EXPECT_EQ(run.exitCode, 0);
}

// A seed is read with all its bits: one at or above 2^31 once replayed seed 0, and passed.
TEST(CallWalkSeedTest, ASeedIsReadWithAllItsBitsOrRefused)
{
    const std::vector<std::pair<QByteArray, std::optional<unsigned>>> cases = {
        {"0", 0u},
        {"3", 3u},
        {"2147483647", 2147483647u},
        {"2147483648", 2147483648u},
        {"3997419066", 3997419066u},
        {" 3997419066\n", 3997419066u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"18446744073709551617", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {"0x10", std::nullopt},
        {"12 seeds", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &[text, seed] : cases)
        EXPECT_EQ(seedFrom(text), seed) << "\"" << text.toStdString() << "\"";
}

TEST(CallWalkSeedTest, ALargeSeedAskedForIsTheOneWalked)
{
    // What the run was started with comes back after.
    const std::optional<QByteArray> seedBefore = qEnvironmentVariableIsSet("TARNEL_CALL_WALK_SEED")
        ? std::optional(qgetenv("TARNEL_CALL_WALK_SEED"))
        : std::nullopt;
    const std::optional<QByteArray> stepsBefore = qEnvironmentVariableIsSet("TARNEL_CALL_WALK_STEPS")
        ? std::optional(qgetenv("TARNEL_CALL_WALK_STEPS"))
        : std::nullopt;
    qputenv("TARNEL_CALL_WALK_SEED", "3997419066");
    qputenv("TARNEL_CALL_WALK_STEPS", "7");
    WalkPlan plan = walkPlan();
    EXPECT_EQ(plan.refused, "");
    EXPECT_EQ(plan.seeds, std::vector<unsigned>{3997419066u});
    EXPECT_EQ(plan.steps, 7);
    // Its walk is its own: the generator draws other numbers from it than from seed 0.
    std::mt19937 asked(plan.seeds.front());
    std::mt19937 zero(0u);
    EXPECT_NE(asked(), zero());

    qputenv("TARNEL_CALL_WALK_SEED", "4294967296");
    plan = walkPlan();
    EXPECT_EQ(plan.refused, "TARNEL_CALL_WALK_SEED is no seed (a number from 0 to 4294967295): 4294967296");
    for (const auto &[name, before] :
         {std::pair{"TARNEL_CALL_WALK_SEED", seedBefore}, std::pair{"TARNEL_CALL_WALK_STEPS", stepsBefore}})
        before ? qputenv(name, *before) : qunsetenv(name);
}

} // namespace call_walk
