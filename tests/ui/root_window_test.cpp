// The main window controller without a network: the first screen from the stored account, content switches
// that keep the window's frame, the URL actions it queues for the screen on display (and the questions it asks
// before a link changes the signed-in account), and the permission lines of the start.
#include "helpers/WindowControllerTest.h"
#include "account/QVProfileManager.h"
#include "account/QVXUserProfile.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "shell/QVKRootManager.h"
#include "support/LogCapture.h"
#include "support/TestKit.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/shell/ShellScreens.h"
#include "ui/desktop/LauncherBadge.h"
#include "ui/shell/AppDelegate.h"
#include "ui/settings/SettingsLogic.h"
#include "ui/settings/SettingsWidgets.h"
#include "ui/main/DesktopRootWindowController.h"
#include "ui/shell/QVKLoginViewController.h"

#include <QAccessible>
#include <QAction>
#include <QCloseEvent>
#include <QInputMethodEvent>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

const QString kRootWindowServer = QStringLiteral("pbx.example.test");
const QString kRootWindowExtension = QStringLiteral("100");

// A record that passes the start's check but for what the test changes.
QVXUserProfile validRecord()
{
    QVXUserProfile p;
    p.setIsSignedIn(true);
    p.setServer(kRootWindowServer);
    p.setExtension(kRootWindowExtension);
    p.setPin(QStringLiteral("pin-100"));
    p.setNetworkToken(QStringLiteral("token-100"));
    return p;
}

// A main screen of another family, as the window sees it: only through the screen interfaces.
class FakeMainScreen : public QWidget, public tarnel::SessionWindowScreen, public tarnel::URLActionHandling
{
    Q_OBJECT
public:
    void setWindowControlling(tarnel::MainWindowControlling *controller) override { windowController = controller; }
    void setRootManager(tarnel::QVKRootManager *manager) override { rootManager = manager; }
    void handleURLActions() override { ++urlHandlings; }

    tarnel::MainWindowControlling *windowController = nullptr;
    tarnel::QVKRootManager *rootManager = nullptr;
    int urlHandlings = 0;
};

// An in-call screen of another family: the window's hand-over, and the small form it shrinks to.
class FakeInCallScreen : public QWidget, public tarnel::SessionWindowScreen, public tarnel::MinimizableScreen
{
    Q_OBJECT
public:
    void setWindowControlling(tarnel::MainWindowControlling *controller) override { windowController = controller; }
    void setRootManager(tarnel::QVKRootManager *manager) override { rootManager = manager; }
    void userDidTapMinimize() override
    {
        ++minimizes;
        miniOpen = true;
    }
    bool hasMiniWindow() const override { return miniOpen; }
    void closeMiniWindow() override
    {
        ++miniCloses;
        miniOpen = false;
    }

    tarnel::MainWindowControlling *windowController = nullptr;
    tarnel::QVKRootManager *rootManager = nullptr;
    int minimizes = 0;
    int miniCloses = 0;
    bool miniOpen = false;
};

class RootWindowTest : public test::WindowControllerTest
{
protected:
    DesktopRootWindowController &makeController()
    {
        WindowControllerTest::makeController();
        // Only the shell's own screens: the main screen is the window's stand-in here.
        controller->setScreenRegistry(&shellScreens);
        return *controller;
    }
    // Signed in as 100@pbx.example.test with the main screen on display (nothing built: no URL here reaches
    // the network).
    DesktopRootWindowController &signedInOnMainScreen()
    {
        DesktopRootWindowController &c = makeController();
        auto profile = std::make_shared<QVXUserProfile>(validRecord());
        c.rootManager().setUserProfile(profile);
        c.showMainScreen();
        c.window()->show();
        return c;
    }
    DesktopRootWindowController &signedOutOnLoginScreen()
    {
        DesktopRootWindowController &c = makeController();
        c.showLoginScreen();
        c.window()->show();
        return c;
    }
    QStringList queue() const
    {
        QStringList out;
        for (const URLAction &a : controller->rootManager().urlActions())
            out << a.description();
        return out;
    }
    void answer(bool confirm)
    {
        QMessageBox *box = controller->openQuestion();
        ASSERT_NE(box, nullptr);
        for (QAbstractButton *b : box->buttons())
            if ((box->buttonRole(b) == QMessageBox::AcceptRole) == confirm) {
                b->click();
                break;
            }
        drainEvents();
    }

    ScreenRegistry shellScreens = [] {
        ScreenRegistry r;
        registerShellScreens(r);
        return r;
    }();
};

// ---- the first screen

TEST_F(RootWindowTest, TheFirstScreenNeedsAValidRecordAndAStoredSipPortText)
{
    struct Case {
        const char *name;
        bool valid;
        QVariant port; // invalid: no value stored
    };
    const Case cases[] = {
        {"valid record, no SIP port", true, QVariant()},
        {"valid record, empty SIP port", true, QString("")},
        {"valid record, SIP port as a number", true, 5060},
        {"record without a token, SIP port", false, QStringLiteral("5060")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QVXUserProfile record = validRecord();
        if (!c.valid)
            record.setNetworkToken(QString());
        record.saveUserProfile();
        record.savePasswords();
        if (c.port.isValid())
            SecureSuite().setObject(DesktopRootWindowController::kServerPortKey, c.port);
        else
            SecureSuite().remove(DesktopRootWindowController::kServerPortKey);
        QVKRootManager::resetSharedForTesting();

        DesktopRootWindowController &window = makeController();
        window.windowDidLoad();
        EXPECT_NE(qobject_cast<QVKLoginViewController *>(window.contentViewController()), nullptr);
        EXPECT_FALSE(window.rootManager().isBuilt());
        EXPECT_FALSE(window.optionMenuItem()->isVisible());
        EXPECT_FALSE(window.preferenceItem()->isVisible());
        EXPECT_EQ(window.rootVC(), nullptr);
        controller.reset();
    }
}

TEST_F(RootWindowTest, ARecordOpenedBeforeTheSessionIsTakenAsItIsNotOpenedAgain)
{
    // What is stored: another PIN than the opened record holds, so the record in use tells which was taken.
    QVXUserProfile stored = validRecord();
    stored.setPin(QStringLiteral("pin-stored"));
    stored.saveUserProfile();
    stored.savePasswords();
    auto opened = std::make_shared<QVXUserProfile>(validRecord());
    opened->setPin(QStringLiteral("pin-opened"));

    controller.reset();
    QVKRootManager::resetSharedForTesting();
    QVKRootManager::adoptOpenedRecord(opened);
    EXPECT_EQ(QVKRootManager::shared().userProfile(), opened);
    EXPECT_EQ(QVKRootManager::shared().userProfile()->pin(), QStringLiteral("pin-opened"));

    // An instance made later opens the stored record itself: the handed record went with the first one.
    QVKRootManager::resetSharedForTesting();
    ASSERT_NE(QVKRootManager::shared().userProfile(), nullptr);
    EXPECT_EQ(QVKRootManager::shared().userProfile()->pin(), QStringLiteral("pin-stored"));
    // Handed over while an instance exists: dropped, never taken by the instance after it.
    QVKRootManager::adoptOpenedRecord(opened);
    EXPECT_NE(QVKRootManager::shared().userProfile(), opened);
    QVKRootManager::resetSharedForTesting();
    EXPECT_EQ(QVKRootManager::shared().userProfile()->pin(), QStringLiteral("pin-stored"));
    // Signed out for the tests after this one.
    stored.clearAndSave();
}

TEST_F(RootWindowTest, TakingOverAWindowKeepsItsFrameAndTheLoginScreenWithWhatIsTypedInIt)
{
    // A window as the program's front leaves it: up, with its login screen typed into.
    auto made = std::make_unique<QMainWindow>();
    auto *stack = new QStackedWidget;
    made->setCentralWidget(stack);
    auto *login = shellScreens.instantiate<QVKLoginViewController>(QStringLiteral("Main"),
                                                                   QStringLiteral("QVKLoginViewController"));
    ASSERT_NE(login, nullptr);
    stack->addWidget(login);
    login->extensionInputField()->setText(QStringLiteral("4711"));
    made->setGeometry(QRect(40, 50, 1111, 777));
    made->show();
    drainEvents();
    QMainWindow *window = made.get();
    const QRect frame = window->geometry();

    controller = std::make_unique<DesktopRootWindowController>(QVKRootManager::shared(), std::move(made));
    controller->setScreenRegistry(&shellScreens);
    controller->windowDidLoad();
    drainEvents();
    EXPECT_EQ(controller->window(), window);
    EXPECT_EQ(window->centralWidget(), stack);
    EXPECT_EQ(controller->contentViewController(), login);
    EXPECT_EQ(login->extensionInputField()->text(), QStringLiteral("4711"));
    EXPECT_EQ(window->geometry(), frame);
    EXPECT_TRUE(controller->loginMenuItem()->isVisible());
    EXPECT_FALSE(controller->logoutMenuItem()->isVisible());
    EXPECT_FALSE(controller->optionMenuItem()->isVisible());
    EXPECT_FALSE(window->menuBar()->isVisible()) << "no bar comes in while the user types";

    // The login screen answers to this window now: a link's call waits in the window's queue for it.
    controller->receiveURL(QUrl(QStringLiteral("tarnel://200@pbx.example.test/login/call?call-target=300")));
    EXPECT_EQ(queue(), QStringList{"call(call-target=300)"});
}

TEST_F(RootWindowTest, SwitchingContentKeepsTheFrameAndTheMinimumSize)
{
    DesktopRootWindowController &window = signedOutOnLoginScreen();
    const QRect frame(40, 50, 1111, 777);
    window.window()->setGeometry(frame);
    drainEvents();
    ASSERT_EQ(window.window()->geometry(), frame);

    window.rootManager().setUserProfile(std::make_shared<QVXUserProfile>(validRecord()));
    window.showMainScreen();
    EXPECT_EQ(window.window()->geometry(), frame);
    EXPECT_EQ(window.contentViewController(), window.rootVC());
    window.showInCallWindow();
    EXPECT_EQ(window.window()->geometry(), frame);
    EXPECT_EQ(window.contentViewController(), window.rootInCallVC());
    window.showMainScreen();
    window.showLoginScreen();
    EXPECT_EQ(window.window()->geometry(), frame);
    EXPECT_EQ(window.rootVC(), nullptr);

    EXPECT_EQ(window.window()->minimumSize(), QSize(980, 680));
    window.window()->resize(500, 400);
    drainEvents();
    EXPECT_GE(window.window()->width(), 980);
    EXPECT_GE(window.window()->height(), 680);
}

TEST_F(RootWindowTest, TheStandInMainScreenSaysWhoIsSignedInAndTheCloseButtonOnlyHides)
{
    DesktopRootWindowController &window = signedInOnMainScreen();
    ASSERT_TRUE(window.isMainPlaceholder());
    QPushButton *signOut = window.signOutButton();
    ASSERT_NE(signOut, nullptr);

    AppDelegate app;
    app.setMainWindow(window.window());
    QWidget *content = window.contentViewController();
    window.window()->close();
    drainEvents();
    EXPECT_FALSE(window.window()->isVisible());
    EXPECT_EQ(window.contentViewController(), content);
    app.showMainWindow();
    EXPECT_TRUE(window.window()->isVisible());
}

TEST_F(RootWindowTest, SignOutToTheLoginScreenShowsTheAlertAndReleasesTheMainScreen)
{
    DesktopRootWindowController &window = signedInOnMainScreen();
    EXPECT_EQ(window.rootManager().delegate(), &window);
    window.setSignoutAlert(SignOutAlert{QVKRootManager::kTokenExpiredAlert});
    window.signOutToLoginScreen();
    drainEvents();
    EXPECT_NE(qobject_cast<QVKLoginViewController *>(window.contentViewController()), nullptr);
    EXPECT_EQ(window.rootVC(), nullptr);
    ASSERT_NE(window.openAlert(), nullptr);
    EXPECT_EQ(window.openAlert()->text(), "Token is expired");
    EXPECT_FALSE(window.signoutAlert().has_value());
    EXPECT_FALSE(window.optionMenuItem()->isVisible());
}

TEST_F(RootWindowTest, PreferencesOpenOneSettingsWindowThatSignOutCloses)
{
    registerSettingsScreens(shellScreens);
    DesktopRootWindowController &window = signedInOnMainScreen();
    window.preferenceItem()->trigger();
    window.preferenceItem()->trigger();
    drainEvents();
    QPointer<QWidget> settings = window.settingsWindow();
    ASSERT_NE(qobject_cast<QVKSettingsWindow *>(settings.data()), nullptr);
    ASSERT_NE(qobject_cast<QVKSettingsWindow *>(settings.data())->settingsList(), nullptr);
    EXPECT_TRUE(settings->isWindow());
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(window.window()->findChildren<QVKSettingsViewController *>().size(), 1);

    window.signOutToLoginScreen();
    drainEvents();
    EXPECT_TRUE(settings.isNull());
}

TEST_F(RootWindowTest, TheSettingsWindowIsANamedDialogOfUsableSizeThatTheDesktopsKeysClose)
{
    registerSettingsScreens(shellScreens);
    DesktopRootWindowController &window = signedInOnMainScreen();
    window.preferenceItem()->trigger();
    QPointer<QWidget> opened = window.settingsWindow();
    auto *settings = qobject_cast<QVKSettingsWindow *>(opened.data());
    ASSERT_NE(settings, nullptr);
    ASSERT_NE(settings->settingsList(), nullptr);
    EXPECT_TRUE(settings->isWindow());
    EXPECT_EQ(settings->size(), QSize(560, 400));
    EXPECT_EQ(settings->minimumSize(), QSize(460, 340));
    EXPECT_EQ(settings->windowTitle(), "Preferences");
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(settings);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Dialog);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Preferences");
    EXPECT_EQ(settings->closeButton()->text(), "&Close");
    ASSERT_TRUE(QTest::qWaitForWindowActive(settings, tarnel::test::kStateWaitMs));

    struct Way {
        const char *name;
        std::function<void(QVKSettingsWindow *)> close;
    };
    const Way ways[] = {
        {"Escape", [](QVKSettingsWindow *w) { QTest::keyClick(w->settingsList()->tableView(), Qt::Key_Escape); }},
        {"Ctrl+W",
         [](QVKSettingsWindow *w) { QTest::keyClick(w->settingsList()->tableView(), Qt::Key_W, Qt::ControlModifier); }},
        {"Close button", [](QVKSettingsWindow *w) { w->closeButton()->click(); }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        window.preferenceItem()->trigger();
        QPointer<QVKSettingsWindow> shown = qobject_cast<QVKSettingsWindow *>(window.settingsWindow());
        ASSERT_NE(shown, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowActive(shown, tarnel::test::kStateWaitMs));
        way.close(shown);
        EXPECT_FALSE(shown && shown->isVisible());
        drainEvents();
        EXPECT_TRUE(shown.isNull());
        EXPECT_EQ(window.settingsWindow(), nullptr);
    }
}

TEST_F(RootWindowTest, AnOpenedEntryCoversTheListOpaquelyAndEscapeGoesBackToTheListFirst)
{
    registerSettingsScreens(shellScreens);
    // Opened from the registry the window controller was given; the list looks its scenes up in the program's.
    DesktopRootWindowController &window = signedInOnMainScreen();
    window.preferenceItem()->trigger();
    QPointer<QVKSettingsWindow> settings = qobject_cast<QVKSettingsWindow *>(window.settingsWindow());
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(settings, tarnel::test::kStateWaitMs));
    QVKSettingsViewController *list = settings->settingsList();

    for (int row : {1, 3}) {
        SCOPED_TRACE(row);
        list->tableView()->setFocus();
        list->tableView()->setCurrentRow(row);
        QTest::keyClick(list->tableView(), Qt::Key_Return);
        QPointer<QWidget> entry = list->presentedScreen();
        ASSERT_NE(entry, nullptr);
        ASSERT_EVENTUALLY(entry->graphicsEffect() == nullptr, true); // faded in
        // Opaque: the window shows the entry exactly as the entry alone draws itself, nothing of the list
        // beneath; and the covered list is out of the keyboard's reach.
        const QImage alone = entry->grab().toImage();
        const QImage inWindow = list->grab(entry->geometry()).toImage();
        EXPECT_EQ(alone.convertToFormat(QImage::Format_RGB32), inWindow.convertToFormat(QImage::Format_RGB32));
        EXPECT_FALSE(list->tableView()->isEnabled());

        // Escape goes back to the list, and the window stays.
        QTest::keyClick(settings, Qt::Key_Escape);
        ASSERT_EVENTUALLY(list->presentedScreen() == nullptr, true);
        EXPECT_TRUE(settings->isVisible());
        EXPECT_TRUE(list->tableView()->isEnabled());
        drainEvents();
        EXPECT_TRUE(entry.isNull());
    }
    // From the list, Escape closes the window.
    QTest::keyClick(settings, Qt::Key_Escape);
    drainEvents();
    EXPECT_TRUE(settings.isNull());
}

TEST_F(RootWindowTest, TheMenusOfferSignInSignOutPreferencesAboutAndQuitWhereTheyApply)
{
    registerSettingsScreens(shellScreens);
    DesktopRootWindowController &window = signedOutOnLoginScreen();
    // The login screen shows no menu bar, as at the program's first start; the main screen shows it.
    EXPECT_FALSE(window.window()->menuBar()->isVisible());
    QStringList menus;
    for (QAction *menu : window.window()->menuBar()->actions())
        menus << menu->text();
    EXPECT_EQ(menus, QStringList({"&File", "&Options", "&Help"}));
    EXPECT_EQ(window.loginMenuItem()->text(), "Sign &In");
    EXPECT_EQ(window.logoutMenuItem()->text(), "Sign &Out");
    EXPECT_EQ(window.preferenceItem()->text(), "&Preferences…");
    EXPECT_EQ(window.quitMenuItem()->text(), "&Quit");
    EXPECT_EQ(window.aboutMenuItem()->text(), "&About Tarnel");
    EXPECT_TRUE(window.preferenceItem()->shortcuts().contains(QKeySequence("Ctrl+,")));
    EXPECT_TRUE(window.quitMenuItem()->shortcuts().contains(QKeySequence("Ctrl+Q")));

    struct Visible {
        bool login, logout, preferences, options, quit, about;
    };
    auto visible = [&] {
        return Visible{window.loginMenuItem()->isVisible(),  window.logoutMenuItem()->isVisible(),
                       window.preferenceItem()->isVisible(), window.optionMenuItem()->isVisible(),
                       window.quitMenuItem()->isVisible(),   window.aboutMenuItem()->isVisible()};
    };
    auto same = [](const Visible &a, const Visible &b) {
        return std::tie(a.login, a.logout, a.preferences, a.options, a.quit, a.about)
            == std::tie(b.login, b.logout, b.preferences, b.options, b.quit, b.about);
    };
    EXPECT_TRUE(same(visible(), Visible{true, false, false, false, true, true})) << "signed out";

    // Signed in: the stand-in main screen.
    window.rootManager().setUserProfile(std::make_shared<QVXUserProfile>(validRecord()));
    window.setSignedInMenusVisible(true);
    window.showMainScreen();
    EXPECT_TRUE(same(visible(), Visible{false, true, true, true, true, true})) << "signed in";
    EXPECT_TRUE(window.window()->menuBar()->isVisible());

    // Signed out again: the login screen as the first start shows it, without the bar.
    window.signOutToLoginScreen();
    drainEvents();
    EXPECT_TRUE(same(visible(), Visible{true, false, false, false, true, true})) << "after sign-out";
    EXPECT_FALSE(window.window()->menuBar()->isVisible());

    // Sign In on the login screen is its button: an attempt with what the form holds (nobody listens on that
    // port, so it fails on its own after the test has looked).
    auto *login = qobject_cast<QVKLoginViewController *>(window.contentViewController());
    ASSERT_NE(login, nullptr);
    window.loginMenuItem()->trigger();
    EXPECT_FALSE(login->form().isBusy()); // an empty form: nothing to send
    QTest::keyClicks(login->serverInputField(), QStringLiteral("127.0.0.1:9"));
    QTest::keyClicks(login->extensionInputField(), QStringLiteral("200"));
    login->passwordInputField()->setFocus();
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("secret"));
    QCoreApplication::sendEvent(login->passwordInputField(), &commit);
    window.loginMenuItem()->trigger();
    EXPECT_TRUE(login->form().isBusy() || !login->form().lastFailure().isEmpty());

    // Quit: the item and Ctrl+Q ask the program to end.
    QSignalSpy quits(&window, &DesktopRootWindowController::quitRequested);
    window.quitMenuItem()->trigger();
    EXPECT_EQ(quits.size(), 1);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.window(), tarnel::test::kStateWaitMs));
    QTest::keyClick(window.window(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits.size(), 2);

    // About, signed in or not: the about screen as a window's content, without the dismiss button.
    window.aboutMenuItem()->trigger();
    QPointer<QWidget> about = window.aboutWindow();
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->isWindow());
    EXPECT_EQ(about->windowTitle(), "About Tarnel");
    auto *screen = about->findChild<QVKAboutViewController *>();
    ASSERT_NE(screen, nullptr);
    EXPECT_FALSE(screen->dismissButton()->isVisibleTo(screen));
    // The root manager still holds the record this test gave it (nothing was signed out on a server).
    EXPECT_EQ(screen->loginInfoLabel()->text(), "Server: pbx.example.test\nUser: 100");
    window.aboutMenuItem()->trigger();
    EXPECT_EQ(window.aboutWindow(), about.data());
}

TEST_F(RootWindowTest, WithoutALauncherTheBadgeCountFollowsTheWindowsOwnTitle)
{
    // As the program wires it: the badge is given the window before the window has its title.
    LauncherBadge badge(QDBusConnection(QStringLiteral("no such connection")));
    ASSERT_TRUE(badge.usesFallback());
    makeController();
    badge.setFallbackWindow(controller->window());
    controller->setDesktopServices(nullptr, &badge);
    badge.setCount(2);
    controller->windowDidLoad();
    EXPECT_EQ(controller->window()->windowTitle(), "Tarnel (2)");

    struct Case {
        qint64 count;
        const char *title;
    };
    const Case cases[] = {{3, "Tarnel (3)"}, {0, "Tarnel"}, {-1, "Tarnel"}, {12, "Tarnel (12)"}};
    for (const Case &c : cases) {
        badge.setCount(c.count);
        EXPECT_EQ(controller->window()->windowTitle(), c.title) << c.count;
    }
    // A title set later is kept too, with the count after it.
    controller->window()->setWindowTitle(QStringLiteral("Tarnel – 100"));
    EXPECT_EQ(controller->window()->windowTitle(), "Tarnel – 100 (12)");
    badge.setCount(0);
    EXPECT_EQ(controller->window()->windowTitle(), "Tarnel – 100");
}

TEST_F(RootWindowTest, TheInCallStandInEndsTheCallOrGoesBack)
{
    DesktopRootWindowController &window = signedInOnMainScreen();
    window.showInCallWindow();
    ASSERT_NE(window.rootInCallVC(), nullptr);
    EXPECT_EQ(window.contentViewController(), window.rootInCallVC());
    auto *hangUp = window.rootInCallVC()->findChild<QPushButton *>(QStringLiteral("hangUpButton"));
    ASSERT_NE(hangUp, nullptr);
    // Nothing built here, so there is no call to end: the window goes back to the main screen all the same.
    hangUp->click();
    EXPECT_EQ(window.contentViewController(), window.rootVC());
}

TEST_F(RootWindowTest, TheSignOutFailureSheetOffersRetrySignOutAnywayAndCancel)
{
    DesktopRootWindowController &window = signedInOnMainScreen();
    window.showSignOutFailureAlert();
    QMessageBox *sheet = window.openAlert();
    ASSERT_NE(sheet, nullptr);
    // It blocks no window: a live call's controls, Quit and the File menu stay usable.
    EXPECT_EQ(sheet->windowModality(), Qt::NonModal);
    QStringList buttons;
    for (QAbstractButton *b : sheet->buttons())
        buttons << b->text();
    EXPECT_EQ(buttons.size(), 3);
    EXPECT_TRUE(buttons.contains("&Retry"));
    EXPECT_TRUE(buttons.contains("Sign &Out Anyway"));
    EXPECT_TRUE(buttons.contains("Cancel"));
    // Cancel: the window stays where it was.
    for (QAbstractButton *b : sheet->buttons())
        if (b->text() == "Cancel")
            b->click();
    drainEvents();
    EXPECT_EQ(window.contentViewController(), window.rootVC());
}

// ---- URL actions

TEST_F(RootWindowTest, ARegisteredMainScreenGetsTheControllerTheRootManagerAndTheUrlActions)
{
    shellScreens.registerScene("QVKKeyPadViewController", "DesktopRootViewController",
                               [](QWidget *parent) -> QWidget * {
                                   auto *screen = new FakeMainScreen;
                                   if (parent)
                                       screen->setParent(parent);
                                   return screen;
                               });
    DesktopRootWindowController &window = signedInOnMainScreen();
    auto *main = qobject_cast<FakeMainScreen *>(window.rootVC());
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(window.isMainPlaceholder());
    EXPECT_EQ(main->windowController, static_cast<MainWindowControlling *>(&window));
    EXPECT_EQ(main->rootManager, &window.rootManager());
    EXPECT_EQ(window.contentViewController(), main);

    window.receiveURL(QUrl("tarnel://100@pbx.example.test/login/call?call-target=300"));
    EXPECT_EQ(main->urlHandlings, 1);
    EXPECT_EQ(queue(), QStringList{"call(call-target=300)"});
}

TEST_F(RootWindowTest, ARegisteredInCallScreenIsHandedOverAndShrinksWhenTheWindowIsMinimized)
{
    shellScreens.registerScene("QVKInCallStoryboard", "QVKRootInCallViewController", [](QWidget *parent) -> QWidget * {
        auto *screen = new FakeInCallScreen;
        if (parent)
            screen->setParent(parent);
        return screen;
    });
    DesktopRootWindowController &window = signedInOnMainScreen();
    window.showInCallWindow();
    auto *inCall = qobject_cast<FakeInCallScreen *>(window.rootInCallVC());
    ASSERT_NE(inCall, nullptr);
    EXPECT_EQ(window.contentViewController(), inCall);
    EXPECT_EQ(inCall->windowController, static_cast<MainWindowControlling *>(&window));
    EXPECT_EQ(inCall->rootManager, &window.rootManager());
    EXPECT_EQ(inCall->minimizes, 0);

    window.window()->showMinimized();
    drainEvents();
    EXPECT_EQ(inCall->minimizes, 1);
}

// A minimised window is "visible" to the toolkit and shows nothing: showing the call brings it back, whether
// the call was answered from its ring window while the window sat minimised and idle, or the user asked for the
// call window from the mini window the minimising opened.
TEST_F(RootWindowTest, ShowingTheCallRestoresAMinimisedWindow)
{
    shellScreens.registerScene("QVKInCallStoryboard", "QVKRootInCallViewController", [](QWidget *parent) -> QWidget * {
        auto *screen = new FakeInCallScreen;
        if (parent)
            screen->setParent(parent);
        return screen;
    });
    DesktopRootWindowController &window = signedInOnMainScreen();
    window.window()->showMinimized();
    drainEvents();
    ASSERT_TRUE(window.window()->isMinimized());

    // Answered from the ring window.
    window.showInCallWindow();
    drainEvents();
    auto *inCall = qobject_cast<FakeInCallScreen *>(window.rootInCallVC());
    ASSERT_NE(inCall, nullptr);
    EXPECT_FALSE(window.window()->isMinimized());
    EXPECT_TRUE(window.window()->isVisible());
    EXPECT_EQ(window.contentViewController(), inCall);

    // Minimised during the call: the call goes to the mini window; "Back to the call window" there.
    window.window()->showMinimized();
    drainEvents();
    ASSERT_EQ(inCall->minimizes, 1);
    ASSERT_TRUE(inCall->miniOpen);
    window.showInCallWindow();
    drainEvents();
    EXPECT_FALSE(inCall->miniOpen);
    EXPECT_FALSE(window.window()->isMinimized());
    EXPECT_TRUE(window.window()->isVisible());
    EXPECT_EQ(window.contentViewController(), inCall);
    // Coming back is no new minimising.
    EXPECT_EQ(inCall->minimizes, 1);
}

// Shown, but elsewhere (another workspace, behind another application's window): an answered call activates the
// window, which the window manager brings to where the user is.
TEST_F(RootWindowTest, ShowingTheCallActivatesAWindowShownElsewhere)
{
    shellScreens.registerScene("QVKInCallStoryboard", "QVKRootInCallViewController", [](QWidget *parent) -> QWidget * {
        auto *screen = new FakeInCallScreen;
        if (parent)
            screen->setParent(parent);
        return screen;
    });
    DesktopRootWindowController &window = signedInOnMainScreen();
    QWidget elsewhere;
    elsewhere.setWindowTitle(QStringLiteral("Another application"));
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere, tarnel::test::kStateWaitMs));
    ASSERT_TRUE(window.window()->isVisible());
    ASSERT_FALSE(window.window()->isMinimized());

    window.showInCallWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.window(), tarnel::test::kStateWaitMs))
        << "the call's window stayed where the user is not";
}

TEST_F(RootWindowTest, ASmallCallViewStartsInTheMiniWindowAndShowingTheCallAgainClosesIt)
{
    shellScreens.registerScene("QVKInCallStoryboard", "QVKRootInCallViewController", [](QWidget *parent) -> QWidget * {
        auto *screen = new FakeInCallScreen;
        if (parent)
            screen->setParent(parent);
        return screen;
    });
    DesktopRootWindowController &window = signedInOnMainScreen();
    window.window()->hide();
    window.rootManager().urlActions().append(
        URLAction::call(URLAction::queryItemsOf(QUrl("tarnel://100@pbx.example.test/login/call?call-view=small"))));
    window.showInCallWindow();
    auto *inCall = qobject_cast<FakeInCallScreen *>(window.rootInCallVC());
    ASSERT_NE(inCall, nullptr);
    // The call went straight into the small window; the main window did not come forward.
    EXPECT_EQ(inCall->minimizes, 1);
    EXPECT_FALSE(window.window()->isVisible());

    // Shown again (the small window's double click): the small window closes, the same screen comes back.
    window.rootManager().urlActions().clear();
    window.showInCallWindow();
    EXPECT_EQ(inCall->miniCloses, 1);
    EXPECT_FALSE(inCall->miniOpen);
    EXPECT_EQ(window.rootInCallVC(), inCall);
    EXPECT_EQ(window.contentViewController(), inCall);
    EXPECT_TRUE(window.window()->isVisible());
    // Without a small window there is nothing to close.
    window.showInCallWindow();
    EXPECT_EQ(inCall->miniCloses, 1);
}

TEST_F(RootWindowTest, TheInCallScreenIsMadeAheadAndEachFirstCallGetsAFreshOneThatWasNeverHandedOver)
{
    int made = 0;
    shellScreens.registerScene("QVKInCallStoryboard", "QVKRootInCallViewController",
                               [&made](QWidget *parent) -> QWidget * {
                                   ++made;
                                   auto *screen = new FakeInCallScreen;
                                   if (parent)
                                       screen->setParent(parent);
                                   return screen;
                               });
    DesktopRootWindowController &window = signedInOnMainScreen();
    // Nothing is made while the main screen comes up; on the loop's next turn the screen is made, hidden and
    // not yet handed the session.
    EXPECT_EQ(made, 0);
    drainEvents();
    ASSERT_EQ(made, 1);
    QPointer<FakeInCallScreen> first = qobject_cast<FakeInCallScreen *>(window.preparedInCallVC());
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->isVisible());
    EXPECT_EQ(first->windowController, nullptr);
    EXPECT_EQ(first->rootManager, nullptr);
    EXPECT_EQ(window.rootInCallVC(), nullptr);
    EXPECT_EQ(window.contentViewController(), window.rootVC());

    // The first call takes that very screen, handed over only now; nothing else is made meanwhile.
    window.showInCallWindow();
    EXPECT_EQ(window.rootInCallVC(), first.data());
    EXPECT_EQ(window.contentViewController(), first.data());
    EXPECT_EQ(first->windowController, static_cast<MainWindowControlling *>(&window));
    EXPECT_EQ(first->rootManager, &window.rootManager());
    EXPECT_EQ(window.preparedInCallVC(), nullptr);
    drainEvents();
    EXPECT_EQ(made, 1);
    first->userDidTapMinimize();

    // The last call ended: that screen goes with it, and the next call's is made afresh and shows nothing of it.
    window.showMainScreen();
    drainEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(first, nullptr);
    ASSERT_EQ(made, 2);
    auto *second = qobject_cast<FakeInCallScreen *>(window.preparedInCallVC());
    ASSERT_NE(second, nullptr);
    window.showInCallWindow();
    EXPECT_EQ(window.contentViewController(), second);
    EXPECT_EQ(second->minimizes, 0);
    EXPECT_FALSE(second->miniOpen);

    // Signed out, no screen waits for a call.
    window.showMainScreen();
    drainEvents();
    ASSERT_NE(window.preparedInCallVC(), nullptr);
    QPointer<QWidget> waiting = window.preparedInCallVC();
    window.showLoginScreen();
    drainEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window.preparedInCallVC(), nullptr);
    EXPECT_EQ(waiting, nullptr);
    EXPECT_EQ(made, 3);
}

TEST_F(RootWindowTest, TheSettingsAndAboutScreensTakeTheSessionFromTheWindowNotFromTheSharedRootManager)
{
    // The window's own root manager is the shared one in the program; the screens only know what it hands
    // them, so a record changed behind the window shows only once a screen is handed the services again.
    registerSettingsScreens(shellScreens);
    DesktopRootWindowController &window = signedInOnMainScreen();
    window.aboutMenuItem()->trigger();
    auto *about = window.aboutWindow()->findChild<QVKAboutViewController *>();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->loginInfoLabel()->text(), "Server: pbx.example.test\nUser: 100");

    auto other = std::make_shared<QVXUserProfile>(validRecord());
    other->setServer(QStringLiteral("other.example.test"));
    other->setExtension(QStringLiteral("200"));
    SessionServices services;
    services.userProfile = other;
    about->receiveServices(services);
    EXPECT_EQ(about->loginInfoLabel()->text(), "Server: other.example.test\nUser: 200");

    // A screen made outside the window names nobody until it is handed the services.
    QVKAboutViewController loose;
    EXPECT_EQ(loose.loginInfoLabel()->text(), "Not signed in.");
}

TEST_F(RootWindowTest, ALoginUrlForTheSignedInAccountQueuesNothingForTheAccount)
{
    LogCapture log;
    DesktopRootWindowController &window = signedInOnMainScreen();
    window.receiveURL(QUrl("tarnel://100@pbx.example.test/login"));
    EXPECT_EQ(window.openQuestion(), nullptr);
    EXPECT_TRUE(queue().isEmpty());
    // A valid login link is told as such, not as an invalid action.
    EXPECT_TRUE(log.contains("processURLEvent(with:) login link without a further action"));
    EXPECT_FALSE(log.contains("Invalid next action"));
    EXPECT_TRUE(log.contains("DesktopRootViewController handleURLActions(). urlActions: []"));

    // With a call part only the call is queued; it waits for the dial pad.
    window.receiveURL(QUrl("tarnel://100@pbx.example.test/login/call?call-target=300&call-view"));
    EXPECT_EQ(window.openQuestion(), nullptr);
    EXPECT_EQ(queue(), QStringList{"call(call-target=300, call-view)"});
}

TEST_F(RootWindowTest, AnotherAccountWhileSignedInAsksThenQueuesLogoutThenLogin)
{
    const char *urls[] = {"tarnel://200@pbx.example.test/login", "tarnel://100@other.example.test/login"};
    for (const char *url : urls) {
        SCOPED_TRACE(url);
        LogCapture log;
        DesktopRootWindowController &window = signedInOnMainScreen();
        window.receiveURL(QUrl(url));
        // Nothing is queued before the user agrees.
        ASSERT_NE(window.openQuestion(), nullptr);
        EXPECT_TRUE(queue().isEmpty());
        const QUrl u(url);
        answer(true);
        const QString account = u.userName() + '@' + u.host();
        // The stand-in main screen takes the logout at the head (nothing is built here, so it ends there).
        EXPECT_TRUE(
            log.contains(QStringLiteral("DesktopRootViewController handleURLActions(). urlActions: [logout, login(%1)]")
                             .arg(account)))
            << log.lines().join('\n').toStdString();
        EXPECT_EQ(queue(), QStringList{QStringLiteral("login(%1)").arg(account)});
        controller.reset();
        QVKRootManager::resetSharedForTesting();
    }
}

TEST_F(RootWindowTest, DecliningTheAccountSwitchDropsTheWholeLink)
{
    DesktopRootWindowController &window = signedInOnMainScreen();
    window.receiveURL(QUrl("tarnel://200@pbx.example.test/login/call?call-target=300"));
    answer(false);
    EXPECT_EQ(window.openQuestion(), nullptr);
    EXPECT_TRUE(queue().isEmpty());
    EXPECT_EQ(window.contentViewController(), window.rootVC());

    // A second link replaces a question still open about the first.
    window.receiveURL(QUrl("tarnel://200@pbx.example.test/login"));
    QMessageBox *first = window.openQuestion();
    window.receiveURL(QUrl("tarnel://300@pbx.example.test/login"));
    EXPECT_NE(window.openQuestion(), first);
    answer(true);
    EXPECT_EQ(queue(), QStringList{"login(300@pbx.example.test)"});
}

TEST_F(RootWindowTest, SignedOutAnUnsavedAccountQueuesOnlyTheCallForTheLoginScreen)
{
    LogCapture log;
    QVProfileManager profiles;
    profiles.saveProfile(kRootWindowServer, QStringLiteral("201"), QString(), false); // saved without a password
    DesktopRootWindowController &window = signedOutOnLoginScreen();
    for (const char *url : {"tarnel://200@pbx.example.test/login/call?call-target=300",
                            "tarnel://201@pbx.example.test/login/call?call-target=300"}) {
        window.rootManager().urlActions().clear();
        window.receiveURL(QUrl(url));
        EXPECT_EQ(window.openQuestion(), nullptr);
        EXPECT_EQ(queue(), QStringList{"call(call-target=300)"});
    }
    EXPECT_TRUE(log.contains("QVKLoginViewController handleURLActions(). urlActions: [call(call-target=300)]"));
}

TEST_F(RootWindowTest, SignedOutASavedAccountAsksThenTheLoginScreenSignsItIn)
{
    QVProfileManager profiles;
    // Nobody answers on this port: the attempt fails on its own after the test has looked.
    const QString server = QStringLiteral("127.0.0.1:9");
    profiles.saveProfile(server, QStringLiteral("200"), QStringLiteral("secret"), false);
    DesktopRootWindowController &window = signedOutOnLoginScreen();
    auto *login = qobject_cast<QVKLoginViewController *>(window.contentViewController());
    ASSERT_NE(login, nullptr);
    drainEvents();

    window.receiveURL(QUrl("tarnel://200@127.0.0.1:9/login/call?call-target=300"));
    // The port is not part of the URL's host: no saved profile of host "127.0.0.1" has user 200.
    EXPECT_EQ(window.openQuestion(), nullptr);
    EXPECT_EQ(queue(), QStringList{"call(call-target=300)"});

    profiles.saveProfile(QStringLiteral("127.0.0.1"), QStringLiteral("200"), QStringLiteral("secret"), false);
    login->updateProfileOption();
    window.receiveURL(QUrl("tarnel://200@127.0.0.1/login/call?call-target=300"));
    ASSERT_NE(window.openQuestion(), nullptr);
    EXPECT_FALSE(login->form().isBusy());
    answer(true);
    // The login screen took the login at the head and signs in with that saved profile; the call waits.
    EXPECT_EQ(queue(), QStringList{"call(call-target=300)"});
    // An attempt was made (still running, or already refused: nobody listens there).
    EXPECT_TRUE(login->form().isBusy() || !login->form().lastFailure().isEmpty());
    EXPECT_EQ(login->form().extension(), "200");
    EXPECT_EQ(login->form().server(), "127.0.0.1");
}

TEST_F(RootWindowTest, LinksThatAreNotLoginsOrLackAHostOrADialableTargetQueueNothing)
{
    struct Case {
        const char *url;
        const char *line;
    };
    const Case cases[] = {
        {"tarnel://100@pbx.example.test/call?call-target=300",
         "processURLEvent(with:) Login action is call. Do nothing"},
        {"tarnel://100@pbx.example.test", "processURLEvent(with:) Login action is <nil>. Do nothing"},
        {"tarnel:/login/call?call-target=300",
         "processURLEvent(with:) Cannot find host in tarnel:/login/call?call-target=300"},
        {"tarnel://100@pbx.example.test/login/call?call-target=300;transport=tcp",
         "processURLEvent(with:) call target is not a number or SIP user: call dropped"},
        {"tarnel://100@pbx.example.test/login/call?call-type=audio",
         "processURLEvent(with:) call target is not a number or SIP user: call dropped"},
        {"tarnel://100@pbx.example.test/login/call?call-target=alice%0A@pbx.example.test",
         "processURLEvent(with:) call target is not a number or SIP user: call dropped"},
    };
    DesktopRootWindowController &window = signedInOnMainScreen();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        LogCapture log;
        window.receiveURL(QUrl(c.url));
        EXPECT_TRUE(queue().isEmpty());
        EXPECT_EQ(window.openQuestion(), nullptr);
        EXPECT_TRUE(log.contains(c.line)) << log.lines().join('\n').toStdString();
    }

    // Signed out, a link while another screen is on display is dropped.
    window.rootManager().setUserProfile(nullptr);
    LogCapture log;
    window.receiveURL(QUrl("tarnel://100@pbx.example.test/login/call?call-target=300"));
    EXPECT_TRUE(queue().isEmpty());
    EXPECT_TRUE(log.contains(
        "processURLEvent(with:) Not signed in but contentViewController is not QVKLoginViewController, but QWidget "
        "SignedInPlaceholder"));
}

TEST_F(RootWindowTest, ANewLinkDropsWhatTheLastOneLeftQueued)
{
    DesktopRootWindowController &window = signedInOnMainScreen();
    window.receiveURL(QUrl("tarnel://100@pbx.example.test/login/call?call-target=300"));
    window.receiveURL(QUrl("tarnel://100@pbx.example.test/login/call?call-target=301"));
    EXPECT_EQ(queue(), QStringList{"call(call-target=301)"});
}

TEST(URLActionTest, CallTargetsAreNumbersOrSipUsers)
{
    const std::pair<const char *, bool> cases[] = {
        {"300", true},
        {"+41 44 668 18 00", true},
        {"(044) 668-18.00", true},
        {"*97#", true},
        {"alice", true},
        {"alice.smith@pbx.example.test", true},
        {"sip:300@10.0.0.5", true},
        {"sips:bob@[2001:db8::1]", true},
        {"", false},
        {"   ", false},
        {"++41", false},
        {"300;transport=tcp", false},
        {"300?Subject=x", false},
        {"tel:300", false},
        {"http://evil.example/", false},
        {"<script>", false},
        {"alice@", false},
        {"alice@bad host", false},
        {"a@b@c", false},
        {"-()", false},
        // Control characters never pass, wherever they stand: a final newline once slipped past "$".
        {"alice\n@pbx.example.test", false},
        {"alice\n", false},
        {"300\n", false},
        {"\n300", false},
        {"300\r\n", false},
        {"sip:bob\n@10.0.0.5", false},
        {"bob@pbx.example.test\n", false},
        {"30\t0", false},
        {"al\x7fice", false},
        {"alice\xc2\x85", false}, // U+0085, a control character outside ASCII
    };
    for (const auto &[target, dialable] : cases)
        EXPECT_EQ(URLAction::isDialableCallTarget(QString::fromUtf8(target)), dialable) << target;
}

TEST(URLActionTest, QueryItemsKeepTheirOrderAndTellAMissingValueFromAnEmptyOne)
{
    const auto items =
        URLAction::queryItemsOf(QUrl("tarnel://a@b/login/call?call-target=%2B41%2044&call-view&call-type=&x=a=b"));
    const QList<URLAction::QueryItem> expected{{"call-target", QString("+41 44")},
                                               {"call-view", std::nullopt},
                                               {"call-type", QString("")},
                                               {"x", QString("a=b")}};
    EXPECT_EQ(items, expected);
}

// ---- permissions

TEST(DesktopPermissionsTest, EachAnswerLogsItsLine)
{
    struct Case {
        AuthorizationStatus status;
        QStringList lines;
    };
    const Case cases[] = {
        {AuthorizationStatus::Authorized,
         {"requestAccessForContacts", "contact authorized", "requestAccessOfAVCaptureDevice", "audio authorized",
          "video authorized"}},
        {AuthorizationStatus::Denied,
         {"requestAccessForContacts", "contact denied, restricted", "requestAccessOfAVCaptureDevice", "audio denied",
          "video denied"}},
        {AuthorizationStatus::Restricted,
         {"requestAccessForContacts", "contact denied, restricted", "requestAccessOfAVCaptureDevice",
          "audio restricted", "video restricted"}},
        {AuthorizationStatus::NotDetermined,
         {"requestAccessForContacts", "contact not determined", "requestAccessOfAVCaptureDevice", "audio notDetermined",
          "audio authorized", "video notDetermined", "video authorized"}},
        {AuthorizationStatus::Unknown,
         {"requestAccessForContacts", "Error in CNContactStore authorization Status", "requestAccessOfAVCaptureDevice",
          "Error is AVCaptureDevice authorization", "Error is AVCaptureDevice authorization"}},
    };
    for (const Case &c : cases) {
        PermissionSource source;
        source.contacts = [&] { return c.status; };
        source.captureDevice = [&](const char *) { return c.status; };
        LogCapture log;
        requestAccessForContacts(source);
        requestAccessOfAVCaptureDevice(source);
        QStringList seen;
        for (const QString &line : log.lines())
            seen << line.section(QStringLiteral("[DesktopRootWindowController] "), 1);
        EXPECT_EQ(seen, c.lines);
    }

    PermissionSource failing;
    failing.requestNotifications = [](auto done) { done(false, "no notification server"); };
    LogCapture log;
    requestAccessForUserNotification(failing);
    EXPECT_TRUE(log.contains("Fail to request Authorization of UserNotification"));
}

} // namespace

#include "root_window_test.moc"
