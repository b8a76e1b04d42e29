// The main window against real peers: a sign-in typed into the login screen on the fake platform site builds
// the signed-in state (kamailio for SIP, prosody for chat, the fake panel server) and brings up the main
// screen; the next start goes straight to it, and signing out from it returns to the login screen.
#include "account/CodecChoiceSink.h"
#include "account/QVXUserProfile.h"
#include "calling/CallManager.h"
#include "calling/CodecManager.h"
#include "chat/QVChatManager.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "helpers/CallingTestKit.h"
#include "helpers/WindowControllerTest.h"
#include "shell/QVKRootManager.h"
#include "support/FakeChatSite.h"
#include "support/FakePanelServer.h"
#include "support/FakePlatformServer.h"
#include "support/FakeSignInSite.h"
#include "support/Kamailio.h"
#include "support/LogCapture.h"
#include "support/PhonebookFixtures.h"
#include "support/ProsodyServer.h"
#include "support/TestKit.h"
#include "account/QVProfileManager.h"
#include "shell/URLAction.h"
#include "ui/main/DesktopRootViewController.h"
#include "ui/main/QVKMenuViewController.h"
#include "ui/main/DesktopRootWindowController.h"
#include "ui/main/SideMenuState.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/shell/QVKLoginViewController.h"
#include "ui/shell/SessionFactory.h"
#include "ui/shell/ShellScreens.h"
#include "ui/shell/StartWindow.h"

#include <QAction>
#include <QFile>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

#include <algorithm>

#include <unistd.h>

using namespace tarnel;
using namespace tarnel::test;

static auto *const rootWindowProsody = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

const QString kSignInExtension = QStringLiteral("1001");
const QString kSignInToken = QStringLiteral("net-token-1001");

// The texts of the message boxes over the main screen (only the shown ones when visibleOnly).
QStringList messageBoxTexts(DesktopRootWindowController &window, bool visibleOnly)
{
    QStringList texts;
    for (auto *box : window.rootVC()->findChildren<QMessageBox *>())
        if (!visibleOnly || box->isVisible())
            texts << box->text();
    return texts;
}

// The last of those message boxes whose text names `number`; null for none.
QMessageBox *questionAbout(DesktopRootWindowController &window, const QString &number, bool visibleOnly)
{
    QMessageBox *question = nullptr;
    for (auto *box : window.rootVC()->findChildren<QMessageBox *>())
        if ((!visibleOnly || box->isVisible()) && box->text().contains(number))
            question = box;
    return question;
}

MATCHER_P(BoxTextNaming, number, "names " + testing::PrintToString(number)) { return arg.contains(number); }

class RootWindowSignInTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TARNEL_REQUIRE_PEER(Kamailio::isAvailable(), "kamailio");
        TARNEL_REQUIRE_PEER(ProsodyServer::isAvailable(), "prosody");
        Kamailio::Options kamailioOptions;
        ASSERT_TRUE(registrar.start(kamailioOptions)) << registrar.log().toStdString();
        ASSERT_TRUE(platform.start());
        platform.useAsSharedAgentSite();
        ASSERT_TRUE(panel.start());
        panel.setExpectedToken(kSignInToken);

        const QString xmppUser = ProsodyServer::shared().newUser(QStringLiteral("window"));
        FakeChatSite chat;
        chat.xmppDomain = ProsodyServer::shared().domain();
        chat.xmppUsername = xmppUser;
        chat.xmppPin = ProsodyServer::passwordOf(xmppUser);
        installChatSite(platform, chat);
        account.extension = kSignInExtension;
        account.token = kSignInToken;
        account.sipUser = kSignInExtension;
        account.sipSecret = registrar.password();
        account.reply.insert("serverPort", QString::number(registrar.port()));
        installSignInSite(platform, account);
        platform.rest("GET", "v2/get/app/phonebook/", FakeResponse::json(phonebookV2Json(phonebookRecordsJson(2), {})));
        platform.rest("GET", "get/conference/conference/room", FakeResponse::json(QJsonObject{}));
        // The SIP library's log is not looked at here.
        SecureSuite().setInteger(CallManager::kLoggingSettingsKey, 1);
    }

    void TearDown() override
    {
        controller.reset();
        resetProgramManagers();
    }

    // The root manager test's seams: SIP and media on loopback, the panel and chat peers of this test, no
    // fail-over judged, no headset runtime, no desktop address book.
    QVKRootManagerOptions options()
    {
        QVKRootManagerOptions o;
        o.webSocket.endpoint = panel.url();
        o.xmppPort = ProsodyServer::shared().port();
        o.startHeadsets = false;
        o.makeContactStore = nullptr;
        o.serviceMonitor.reachability = &unreachable;
        o.customizeSipEngine = test::loopbackSipEngine(test::nextMediaPorts());
        return o;
    }

    // A start of the program: the window controller over a fresh root manager.
    DesktopRootWindowController &start()
    {
        controller.reset();
        QVKRootManager::resetSharedForTesting();
        QVKRootManager::shared().setOptions(options());
        controller = std::make_unique<DesktopRootWindowController>(QVKRootManager::shared());
        controller->windowDidLoad();
        controller->window()->show();
        return *controller;
    }

    // Fills the login form with the site and the account (the password as one committed input) and presses
    // Return.
    void typeAccountAndReturn(QVKLoginViewController &login)
    {
        QTest::keyClicks(login.serverInputField(), QStringLiteral("%1:%2").arg(platform.host()).arg(platform.port()));
        QTest::keyClicks(login.extensionInputField(), account.extension);
        login.passwordInputField()->setFocus();
        QInputMethodEvent commit;
        commit.setCommitString(account.password);
        QCoreApplication::sendEvent(login.passwordInputField(), &commit);
        QTest::keyClick(login.passwordInputField(), Qt::Key_Return);
    }

    // Types the account into the login screen of a fresh start and waits for the main screen.
    DesktopRootWindowController &signInThroughTheForm()
    {
        DesktopRootWindowController &window = start();
        auto *login = qobject_cast<QVKLoginViewController *>(window.contentViewController());
        EXPECT_NE(login, nullptr);
        if (!login)
            return window;
        typeAccountAndReturn(*login);
        EXPECT_EVENTUALLY(window.rootVC() && window.contentViewController() == window.rootVC(), true, 30000);
        return window;
    }

    static bool registered(QVKRootManager &root)
    {
        CallManager *calls = root.callManager();
        if (!calls || !calls->core() || !calls->core()->getDefaultAccount())
            return false;
        return calls->core()->getDefaultAccount()->getState() == linphone::RegistrationState::Ok;
    }

    Kamailio registrar;
    FakePlatformServer platform;
    FakePanelServer panel;
    ManualReachabilitySource unreachable{ReachabilityStatus::NotReachable};
    FakeSignInAccount account;
    std::unique_ptr<DesktopRootWindowController> controller;
};

TEST_F(RootWindowSignInTest, SigningInReachesTheMainScreenAndTheNextStartGoesStraightThere)
{
    DesktopRootWindowController &window = start();
    auto *login = qobject_cast<QVKLoginViewController *>(window.contentViewController());
    ASSERT_NE(login, nullptr);
    const QRect frame = window.window()->geometry();

    typeAccountAndReturn(*login);

    ASSERT_EVENTUALLY(window.rootVC() && window.contentViewController() == window.rootVC(), true, 30000);
    QVKRootManager &root = window.rootManager();
    EXPECT_TRUE(root.isBuilt());
    EXPECT_EQ(root.userProfile()->extension(), kSignInExtension);
    EXPECT_TRUE(window.optionMenuItem()->isVisible());
    EXPECT_TRUE(window.preferenceItem()->isVisible());
    EXPECT_EQ(window.window()->geometry(), frame);
    EXPECT_EVENTUALLY(registered(root), true);
    // The form's sign-in made the SIP core on a thread of its own, as a stored account's start does.
    ASSERT_NE(root.callManager()->core(), nullptr);
    EXPECT_FALSE(root.callManager()->coreMadeOnMainThread());
    // The side menu's registration line follows the engine's registration.
    auto *main = qobject_cast<DesktopRootViewController *>(window.rootVC());
    ASSERT_NE(main, nullptr);
    EXPECT_EVENTUALLY(main->menuVC()->state().registration().textKey,
                      QStringLiteral("com.corvanta.registration.state.connected"));
    EXPECT_EQ(main->menuVC()->state().registration().imageName, QStringLiteral("status_connected"));
    EXPECT_EVENTUALLY(root.webSocketManager() && root.webSocketManager()->isAuthenticated(), true);

    // The next start finds the saved account and the stored SIP port: the session's services at once, the
    // main screen at the next turn (each is a turn's work of its own), and a link arriving in between waits for
    // the main screen rather than being dropped.
    DesktopRootWindowController &next = start();
    EXPECT_TRUE(next.rootManager().isBuilt());
    EXPECT_EQ(next.rootVC(), nullptr);
    EXPECT_TRUE(next.optionMenuItem()->isVisible());
    next.receiveURL(QUrl(QStringLiteral("tarnel://%1@%2/login/call?call-target=2000")
                             .arg(kSignInExtension, next.rootManager().userProfile()->server())));
    EXPECT_TRUE(next.rootManager().urlActions().isEmpty()) << "held for the main screen";
    // What waits for the first screen (the address book's connection) waits for the main screen's paint.
    bool ranAfterFirstScreen = false;
    next.afterFirstScreen([&] {
        ranAfterFirstScreen = true;
        EXPECT_EQ(next.contentViewController(), next.rootVC());
    });
    // Made and handed the services in one turn, shown and painted in the next.
    QCoreApplication::sendPostedEvents(controller.get(), QEvent::MetaCall);
    ASSERT_NE(next.rootVC(), nullptr);
    EXPECT_NE(next.contentViewController(), next.rootVC());
    EXPECT_TRUE(next.rootManager().urlActions().isEmpty());
    EXPECT_FALSE(ranAfterFirstScreen);
    QCoreApplication::sendPostedEvents(controller.get(), QEvent::MetaCall);
    EXPECT_EQ(next.contentViewController(), next.rootVC());
    EXPECT_TRUE(ranAfterFirstScreen);
    ASSERT_EQ(next.rootManager().urlActions().size(), 1);
    EXPECT_EQ(next.rootManager().urlActions().first().kind, URLAction::Kind::call);
    next.rootManager().urlActions().clear();
    EXPECT_EVENTUALLY(registered(next.rootManager()), true);

    // Signing out from the main screen ends on the login screen, and the start after it shows the login screen.
    if (next.isMainPlaceholder()) {
        QPushButton *signOut = next.signOutButton();
        ASSERT_NE(signOut, nullptr);
        QTest::mouseClick(signOut, Qt::LeftButton);
    } else {
        next.rootManager().logout();
    }
    ASSERT_EVENTUALLY(qobject_cast<QVKLoginViewController *>(next.contentViewController()) != nullptr, true);
    EXPECT_FALSE(next.rootManager().isBuilt());
    EXPECT_EQ(next.rootVC(), nullptr);
    EXPECT_FALSE(next.optionMenuItem()->isVisible());

    DesktopRootWindowController &after = start();
    EXPECT_NE(qobject_cast<QVKLoginViewController *>(after.contentViewController()), nullptr);
    bool ranAtOnce = false;
    after.afterFirstScreen([&] { ranAtOnce = true; });
    EXPECT_TRUE(ranAtOnce) << "the login screen is on display already";
    EXPECT_FALSE(after.rootManager().isBuilt());
}

// The login screen shown between the session's services and its main screen (the account signed out by then)
// stays: the main screen made meanwhile is dropped and never shown.
TEST_F(RootWindowSignInTest, TheLoginScreenShownBeforeTheFirstMainScreenStays)
{
    signInThroughTheForm();
    ASSERT_FALSE(HasFailure());
    for (int turnsBefore : {0, 1}) {
        SCOPED_TRACE(turnsBefore);
        DesktopRootWindowController &window = start();
        ASSERT_TRUE(window.rootManager().isBuilt());
        for (int i = 0; i < turnsBefore; ++i)
            QCoreApplication::sendPostedEvents(controller.get(), QEvent::MetaCall);
        window.showLoginScreen();
        drainEvents();
        EXPECT_NE(qobject_cast<QVKLoginViewController *>(window.contentViewController()), nullptr);
        EXPECT_EQ(window.rootVC(), nullptr);
        EXPECT_FALSE(window.optionMenuItem()->isVisible());
    }
}

// Quitting the signed-in program as the program quits (the application's last signal, then the window and its
// screens going) closes every connection to the chat store: SQLite folds its log back and removes the log and
// its index, so nothing but the store file is left.
TEST_F(RootWindowSignInTest, QuittingLeavesNoStoreLogBehind)
{
    DesktopRootWindowController &window = signInThroughTheForm();
    QVKRootManager &root = window.rootManager();
    ASSERT_EVENTUALLY(root.chatManager() && root.chatManager()->isInitSuccess(), true, 30000);
    ASSERT_TRUE(root.databaseManager());
    const QString store = root.databaseManager()->persistenceController()->storePath();
    auto *main = qobject_cast<DesktopRootViewController *>(window.rootVC());
    ASSERT_NE(main, nullptr);
    // The chat screen is made with the main screen (and reads the store for as long as it is there), though
    // it was never shown.
    ASSERT_NE(main->contentFor(SideMenuState::MenuItem::chat), main->currentContent());
    drainEvents();
    ASSERT_TRUE(QFile::exists(store + QStringLiteral("-wal")));

    ASSERT_TRUE(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
    controller.reset();
    drainEvents();
    EXPECT_TRUE(QFile::exists(store));
    EXPECT_EVENTUALLY(QFile::exists(store + QStringLiteral("-wal")), false);
    EXPECT_EVENTUALLY(QFile::exists(store + QStringLiteral("-shm")), false);
}

TEST_F(RootWindowSignInTest, AStartPaintsTheMainScreenBeforeTheCallingEngineAndALinksCallWaitsForIt)
{
    {
        DesktopRootWindowController &first = signInThroughTheForm();
        ASSERT_EVENTUALLY(registered(first.rootManager()), true);
    }
    const auto freshStart = [this](bool windowOnScreen) -> DesktopRootWindowController & {
        controller.reset();
        QVKRootManager::resetSharedForTesting();
        QVKRootManager::shared().setOptions(options());
        controller = std::make_unique<DesktopRootWindowController>(QVKRootManager::shared());
        if (windowOnScreen) {
            controller->window()->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(controller->window(), tarnel::test::kStateWaitMs));
        }
        controller->windowDidLoad();
        // The main screen comes two turns later: made, then shown.
        EXPECT_EQ(controller->rootVC(), nullptr);
        QCoreApplication::sendPostedEvents(controller.get(), QEvent::MetaCall);
        QCoreApplication::sendPostedEvents(controller.get(), QEvent::MetaCall);
        return *controller;
    };

    // The program's start: the window is on screen when the session takes it. The main screen is painted
    // with every manager made, and only then is the SIP core started.
    {
        LogCapture log;
        DesktopRootWindowController &window = freshStart(true);
        ASSERT_NE(window.rootVC(), nullptr);
        ASSERT_FALSE(window.isMainPlaceholder());
        EXPECT_EQ(window.contentViewController(), window.rootVC());
        // The core is made on a thread of its own: the main screen does not wait for it.
        EXPECT_TRUE(window.rootManager().isCallEngineStarting());
        ASSERT_EVENTUALLY(window.rootManager().isCallEngineStarting(), false);
        const QStringList lines = log.lines();
        const auto at = [&](const char *text) {
            for (int i = 0; i < lines.size(); ++i)
                if (lines[i].contains(QString::fromLatin1(text)))
                    return i;
            return -1;
        };
        const int filled = at("main window filled");
        const int coreUp = at("the calling engine started after the main screen");
        ASSERT_GE(filled, 0);
        ASSERT_GE(coreUp, 0);
        EXPECT_LT(at("initialized serviceMonitorManager"), filled);
        EXPECT_LT(filled, at("[CallManager] Starting up"));
        EXPECT_LT(filled, coreUp);
        EXPECT_NE(window.rootManager().callManager()->core(), nullptr);
        EXPECT_EVENTUALLY(registered(window.rootManager()), true);
    }

    // A window not on screen: the engine starts on the next turn of the event loop, and a link's call
    // arriving before then (the front queues the desktop's URLs until the session is there) waits for it.
    DesktopRootWindowController &window = freshStart(false);
    QVKRootManager &root = window.rootManager();
    ASSERT_NE(window.rootVC(), nullptr);
    EXPECT_TRUE(root.isBuilt());
    ASSERT_NE(root.callManager(), nullptr);
    EXPECT_EQ(root.callManager()->core(), nullptr);
    EXPECT_TRUE(root.isCallEngineStarting());
    window.receiveURL(QUrl(QStringLiteral("tarnel://%1@%2/login/call?call-target=2000")
                               .arg(kSignInExtension, root.userProfile()->server())));
    ASSERT_EQ(root.urlActions().size(), 1);
    EXPECT_EQ(root.urlActions().first().kind, URLAction::Kind::call);

    EXPECT_EVENTUALLY(registered(root), true);
    EXPECT_FALSE(root.isCallEngineStarting());
    EXPECT_TRUE(root.urlActions().isEmpty());
    // The dial pad asks about the call; confirmed, the engine places it.
    EXPECT_EVENTUALLY(messageBoxTexts(window, false), testing::Contains(BoxTextNaming(QStringLiteral("2000"))));
    QMessageBox *question = questionAbout(window, QStringLiteral("2000"), false);
    ASSERT_NE(question, nullptr);
    for (QAbstractButton *button : question->buttons())
        if (question->buttonRole(button) == QMessageBox::AcceptRole)
            button->click();
    // The users the call logs went to ("" for a log without an address).
    const auto calledUsers = [&] {
        std::vector<std::string> users;
        for (const auto &log : root.callManager()->callLogs())
            users.push_back(log->getToAddress() ? log->getToAddress()->getUsername() : std::string());
        return users;
    };
    EXPECT_EVENTUALLY(calledUsers(), testing::Contains(std::string("2000")));
}

// The program's session opens the SIP stack only after the main screen's paint: the engine's start then goes
// through a gate that holds it until the stack is loaded. Held, the main screen is painted and the engine
// waits, its core not being made; let through, it starts and registers.
TEST_F(RootWindowSignInTest, TheCallingEngineWaitsForItsGateAfterTheMainScreensPaint)
{
    {
        DesktopRootWindowController &first = signInThroughTheForm();
        ASSERT_EVENTUALLY(registered(first.rootManager()), true);
    }
    controller.reset();
    QVKRootManager::resetSharedForTesting();
    QVKRootManager::shared().setOptions(options());
    controller = std::make_unique<DesktopRootWindowController>(QVKRootManager::shared());
    int asked = 0;
    std::function<void()> held;
    controller->setCallEngineGate([&](std::function<void()> start) {
        ++asked;
        held = std::move(start);
    });
    controller->window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window(), tarnel::test::kStateWaitMs));
    LogCapture log;
    controller->windowDidLoad();
    QVKRootManager &root = controller->rootManager();
    EXPECT_FALSE(log.contains(QStringLiteral("main window filled"))) << "at the next turn";
    EXPECT_EQ(asked, 0);
    QCoreApplication::sendPostedEvents(controller.get(), QEvent::MetaCall);
    QCoreApplication::sendPostedEvents(controller.get(), QEvent::MetaCall);
    EXPECT_TRUE(log.contains(QStringLiteral("main window filled")));
    EXPECT_EQ(asked, 1);
    ASSERT_NE(root.callManager(), nullptr);
    tarnel::test::nothingHappensFor(300, "The engine's start is held: no core is made meanwhile", [&] {
        return root.isCallEngineStarting() && !root.callManager()->isStarting() && root.callManager()->core() == nullptr
            && held;
    });
    EXPECT_TRUE(root.isCallEngineStarting());
    EXPECT_FALSE(root.callManager()->isStarting());
    EXPECT_EQ(root.callManager()->core(), nullptr);

    ASSERT_TRUE(held);
    held();
    EXPECT_EVENTUALLY(registered(root), true);
    EXPECT_FALSE(root.isCallEngineStarting());
    EXPECT_EQ(asked, 1);
}

// A link's call asking for the small call window ("call-view=small"), as the desktop hands it to the running
// program: the real main window hands it to the real dial pad, which asks first; confirmed, the call starts in
// the mini window and the main window stays on the main screen. Only the link carried out leaves the queue.
TEST_F(RootWindowSignInTest, ALinksCallWithTheSmallCallViewStartsInTheMiniWindow)
{
    PeerCore::Options calleeOptions;
    calleeOptions.user = QStringLiteral("1002");
    calleeOptions.autoAccept = true;
    PeerCore callee(calleeOptions);
    ASSERT_TRUE(callee.start());
    ASSERT_TRUE(callee.registerAt(QStringLiteral("127.0.0.1"), registrar.port(), registrar.password()));
    ASSERT_EVENTUALLY(callee.registrationState(), linphone::RegistrationState::Ok);

    DesktopRootWindowController &window = signInThroughTheForm();
    QVKRootManager &root = window.rootManager();
    ASSERT_EVENTUALLY(registered(root), true);
    ASSERT_EVENTUALLY(root.isCallEngineStarting(), false);
    ASSERT_EQ(window.rootInCallVC(), nullptr);

    window.receiveURL(QUrl(QStringLiteral("tarnel://%1@%2/login/call?call-target=1002&call-view=small")
                               .arg(kSignInExtension, root.userProfile()->server())));
    ASSERT_EVENTUALLY(messageBoxTexts(window, true), testing::Contains(BoxTextNaming(QStringLiteral("1002"))));
    QMessageBox *question = questionAbout(window, QStringLiteral("1002"), true);
    // Another link waits behind it meanwhile.
    root.urlActions().append(URLAction::call({{QStringLiteral("call-target"), QStringLiteral("1003")}}));
    for (QAbstractButton *button : question->buttons())
        if (question->buttonRole(button) == QMessageBox::AcceptRole) {
            button->click();
            break;
        }

    // The call went straight into the mini window: the main window shows the main screen.
    auto *inCall = dynamic_cast<MinimizableScreen *>(window.rootInCallVC());
    ASSERT_NE(inCall, nullptr);
    EXPECT_TRUE(inCall->hasMiniWindow());
    EXPECT_EQ(window.contentViewController(), window.rootVC());
    ASSERT_FALSE(root.urlActions().isEmpty());
    EXPECT_EQ(root.urlActions().first().queryValue(QStringLiteral("call-target")), QStringLiteral("1003"));
    EXPECT_EQ(root.urlActions().first().queryValue(QStringLiteral("call-view")), std::nullopt);
    ASSERT_EVENTUALLY(callee.sawState(linphone::Call::State::StreamsRunning), true);
    EXPECT_TRUE(inCall->hasMiniWindow());

    root.callManager()->core()->terminateAllCalls();
    EXPECT_EVENTUALLY(inCall->hasMiniWindow(), false);
    root.urlActions().clear();
}

TEST_F(RootWindowSignInTest, ASignInOnTheFrontsLoginScreenGoesOnInTheSameWindowOnceTheSessionComes)
{
    QVKRootManager::resetSharedForTesting();
    QVKRootManager::shared().setOptions(options());
    ScreenRegistry frontScreens;
    registerShellScreens(frontScreens);
    StartWindow front(&frontScreens);
    front.showFirstContent();
    front.window()->show();
    auto *login = qobject_cast<QVKLoginViewController *>(front.content());
    ASSERT_NE(login, nullptr);

    // The sign-in round trip runs before the session is there; the window shows its frame, connecting.
    QTest::keyClicks(login->serverInputField(), QStringLiteral("%1:%2").arg(platform.host()).arg(platform.port()));
    QTest::keyClicks(login->extensionInputField(), account.extension);
    login->passwordInputField()->setFocus();
    QInputMethodEvent commit;
    commit.setCommitString(account.password);
    QCoreApplication::sendEvent(login->passwordInputField(), &commit);
    QTest::keyClick(login->passwordInputField(), Qt::Key_Return);
    ASSERT_EVENTUALLY(front.pendingSignIn() != nullptr, true, 30000);
    EXPECT_EQ(front.content()->objectName(), StartWindow::kConnectingFrameName);
    EXPECT_FALSE(QVKRootManager::shared().isBuilt());

    // The session as the session library starts it: the window's controller over the front's window.
    struct ForwardingSession : Session {
        DesktopRootWindowController *window;
        void receiveURL(const QUrl &url) override { window->receiveURL(url); }
    };
    struct WindowTakingFactory : SessionFactory {
        std::unique_ptr<DesktopRootWindowController> *controller;
        void registerScreens(ScreenRegistry &) override {}
        std::unique_ptr<Session> startSession(SessionStart start) override
        {
            *controller =
                std::make_unique<DesktopRootWindowController>(QVKRootManager::shared(), std::move(start.window));
            (*controller)->windowDidLoad(start.signedIn);
            auto session = std::make_unique<ForwardingSession>();
            session->window = controller->get();
            return session;
        }
        void loadDeferredLibraries() override {} // linked here: nothing is opened late
    } factory;
    factory.controller = &controller;
    QMainWindow *window = front.window();
    front.sessionLoaded(&factory);
    ASSERT_EVENTUALLY(controller != nullptr, true);
    EXPECT_EQ(controller->window(), window);
    ASSERT_EVENTUALLY(controller->rootVC() && controller->contentViewController() == controller->rootVC(), true, 30000);
    QVKRootManager &root = controller->rootManager();
    EXPECT_TRUE(root.isBuilt());
    EXPECT_EQ(root.userProfile()->extension(), kSignInExtension);
    EXPECT_EVENTUALLY(registered(root), true);
    ASSERT_NE(root.callManager()->core(), nullptr);
    EXPECT_FALSE(root.callManager()->coreMadeOnMainThread());
    // Saved as a sign-in on the window itself saves it: the next start goes straight to the main screen.
    EXPECT_EQ(StartWindow::storedAccountToStart(),
              std::optional<QString>(root.userProfile()->fullName().isEmpty() ? kSignInExtension
                                                                              : root.userProfile()->fullName()));
}

TEST_F(RootWindowSignInTest, ASignOutShowsItWaitsAndCancellingItDropsTheLinkQueuedBehindIt)
{
    // The first request is refused, the second confirmed.
    platform.restSequence(
        "POST", "post/app/token/expire",
        {FakeResponse::json(QJsonObject{{"success", false}}, 500), FakeResponse::json(QJsonObject{{"success", true}})});
    // The account a link will switch to is a saved one: signing it in needs no typing.
    QVProfileManager().saveProfile(QStringLiteral("other.example.test"), QStringLiteral("1002"),
                                   QStringLiteral("secret"), false);
    DesktopRootWindowController &window = signInThroughTheForm();
    ASSERT_FALSE(HasFailure());
    auto *main = qobject_cast<DesktopRootViewController *>(window.rootVC());
    ASSERT_NE(main, nullptr);
    QVKRootManager &root = window.rootManager();
    QPushButton *sideSignOut = main->menuVC()->signoutButton();
    EXPECT_EQ(sideSignOut->text(), "Sign Out");
    EXPECT_TRUE(window.logoutMenuItem()->isEnabled());

    // A link for another account, agreed to: the main screen signs out, the login waits behind it.
    window.receiveURL(QUrl(QStringLiteral("tarnel://1002@other.example.test/login")));
    QMessageBox *question = window.openQuestion();
    ASSERT_NE(question, nullptr);
    for (QAbstractButton *button : question->buttons())
        if (question->buttonRole(button) == QMessageBox::AcceptRole)
            button->click();
    // Looked at before the event loop runs again: the server's answer cannot have come yet.
    ASSERT_TRUE(root.isSigningOut());
    EXPECT_EQ(describeURLActions(root.urlActions()), "[login(1002@other.example.test)]");

    // While the server is asked: both ways to sign out wait and say so, and the pointer shows it.
    EXPECT_FALSE(sideSignOut->isEnabled());
    EXPECT_EQ(sideSignOut->text(), "Signing Out…");
    EXPECT_FALSE(window.logoutMenuItem()->isEnabled());
    EXPECT_EQ(window.logoutMenuItem()->text(), "Signing Out…");
    EXPECT_EQ(window.window()->cursor().shape(), Qt::BusyCursor);

    // Refused: the sheet, and the busy state is over.
    QMessageBox *sheet = nullptr;
    ASSERT_EVENTUALLY((sheet = window.window()->findChild<QMessageBox *>(QStringLiteral("signOutFailureAlert"))),
                      testing::NotNull());
    EXPECT_FALSE(root.isSigningOut());
    EXPECT_TRUE(sideSignOut->isEnabled());
    EXPECT_EQ(sideSignOut->text(), "Sign Out");
    EXPECT_TRUE(window.logoutMenuItem()->isEnabled());
    EXPECT_EQ(window.window()->cursor().shape(), Qt::ArrowCursor);

    // Cancel: still signed in, and the link's login is gone with the sign-out it waited for.
    for (QAbstractButton *button : sheet->buttons())
        if (sheet->buttonRole(button) == QMessageBox::RejectRole)
            button->click();
    drainEvents();
    EXPECT_TRUE(root.isBuilt());
    EXPECT_EQ(window.contentViewController(), window.rootVC());
    EXPECT_EQ(describeURLActions(root.urlActions()), "[]");

    // A later sign-out of the user's own ends on the login screen, which signs nobody in by itself.
    window.logoutMenuItem()->trigger();
    EXPECT_TRUE(root.isSigningOut());
    ASSERT_EVENTUALLY(qobject_cast<QVKLoginViewController *>(window.contentViewController()) != nullptr, true);
    drainEvents();
    auto *login = qobject_cast<QVKLoginViewController *>(window.contentViewController());
    ASSERT_NE(login, nullptr);
    EXPECT_FALSE(login->form().isBusy());
    EXPECT_TRUE(login->form().lastFailure().isEmpty());
    EXPECT_NE(login->form().extension(), "1002");
    EXPECT_EQ(window.window()->cursor().shape(), Qt::ArrowCursor);
    EXPECT_TRUE(window.loginMenuItem()->isVisible());
    EXPECT_FALSE(window.logoutMenuItem()->isVisible());
}

} // namespace
