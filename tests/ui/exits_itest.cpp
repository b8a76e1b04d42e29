// The exits of a session as the user meets them in the program's main window, signed in to the fake platform
// site and panel server: Quit (Ctrl+Q, File ▸ Quit, the tray), Sign Out (the side menu, File), an account switch
// by a link, the window's close and the server ending the session, over forms and panes holding typed text.
// Each exit is answered once, whatever question replaces or outlives another, so a Quit with nothing typed always
// ends the program; typed text is asked about by its own name wherever it is typed (a form of its own window, a
// sheet of the main window, a form whose save was refused); the question names only forms still there; Keep
// Editing leaves the keyboard in the form.
//
// The cases below each put one fault of this kind in front of the real main window; the walk at the end draws
// sequences of them (seeded, replayable) under openbox on the test's own display, with the invariants after every
// step. Each fault was put back by hand, the cases and 40 walks (seeds 1 to 40, 30 steps) run, and seen to fail
// (then restored); the CI seeds below are chosen from those that caught them:
// - a question replaced by another exit's never answering the exit it belonged to (AppDelegate::quit kept waiting
//   and no Quit worked again): AQuestionReplacedByAnotherExitAnswersItsExitAndQuitStillWorks and
//   TheQuestionNamesOnlyFormsStillThere; seeds 4, 5, 8, 10 and 13 ("the quit is still waiting with no question
//   open");
// - a refused Save writing the fields into the form's record, so that the form no longer counted as typed:
//   TypedTextAfterARefusedSaveIsAskedAbout (both forms); seeds 4 and 8 ("… holds typed text the exits do not see");
// - the question asking only top-level windows: TypedTextInAPaneOfTheMainWindowIsAskedAbout; seeds 5, 8, 10 and 13
//   (the New Group sheet "holds typed text the exits do not see");
// - Keep Editing's keyboard given back to the main window by the dialog helper's handler, run after the form was
//   brought forward: KeepEditingLeavesTheKeyboardInTheForm (offscreen; under openbox as first written, where the
//   two activations race and either may win); seeds 8 and 10 ("the keyboard is not in … after Keep Editing");
// - the question outliving a form it names: TheQuestionNamesOnlyFormsStillThere; seeds 4 and 13 ("the question
//   names …, which holds no typed text any more");
// - the Invite form of a room left naming no room, and opening without the keyboard in its number:
//   AnInviteFormKeptForARoomLeftNamesItsRoomAndOpensOnItsNumber;
// - the forwarding page showing Off while it loads: TheForwardingPageNeverShowsOffWhileItLoadsAndSaveFromItsQuestion
//   ClosesIt; the same case saves from the question its Done, Escape and the window's close ask, and the page (or
//   the window) goes: a Save that left the page open was not seen again (live too), and Escape's close of the page
//   taken out of QVKSettingsWindow::reject makes it fail;
// - an account switch signing out over typed text unasked: AnAccountSwitchAsksAboutTypedTextFirst.
// - the main window shown again by the tray while the platform side of the toolkit still counted it as the
//   keyboard's window (it waits 100 ms for a focus-in after a focus-out before it says so), so that no activation
//   reached the widgets: the window came back with no widget focused and Keep Editing over a pane found "Tarnel,
//   on nothing": TheMainWindowShownAgainAtOnceTakesTheKeyboardAndKeepEditingPutsItInThePane (round 1, 3 of 3);
//   seed 3276554450 at 60 steps (step 27, 7 of 10 runs at load 65-70).
// AServerEndingTheSessionUnderAQuestionLeavesQuitWorking guards the session's end by four ways an exit is held
// (the typed-text question, the forwarding page's, the wait for a contact's add, and that add answered in the turn
// the session ends). It passes with the session's end refusing no exit itself (DesktopRootWindowController::
// endSessionWindows without its closeUnsavedQuestion(), ++m_exit and answer(false)): every holder of an exit is a
// window of the session or follows one (the question, a wait's notice, the forwarding page's question or notice),
// the session's end closes each (DesktopRootViewController::signOutToLoginScreen closes every other window, the
// settings window ends its page), and each says no as it closes, so no path through the window is left where the
// session's own refusal alone decides. The two are each other's second line: with the wait's notice also closing
// without a no (ExitWaitNotice's rejected handler), the add's cases fail (the pane's wait outlives its notice; going
// with the pane it says yes, and the late yes of the add answered in that turn quits the program at the login
// screen); with the notice's no alone taken out, they pass.
// Under openbox the walk once failed 3 to 10 seeds in 50 to 200 with "the keyboard is not in … after Keep
// Editing (it is in no window)": two closes of the main window and the tray's Show between them, all within a few
// milliseconds (the walk's own pace, no hand's), made openbox drop the window for good (it read the hide's late
// second notice after it had taken the window again) while the program counted it shown; seed 1981371915 (steps
// 7 and 8) lost it one run in two. The walk's close now waits until the window manager let go of the window and
// took it back, as a user sees it go and come back; a program that waits for the let-go before mapping again
// (ICCCM 4.1.4) was tried and still lost the window to that late notice.
// The Keep Editing cases and the walk run under fluxbox too (it gives every new window the keyboard), on four
// workspaces: fluxbox keeps its four whatever its configuration names, and the display waits for the count asked.
// A walk prints its seed as it starts, and on a failure its steps. TARNEL_EXITS_WALK_SEED=<seed> replays one walk;
// TARNEL_EXITS_WALK_RUNS=<n> walks n fresh seeds; TARNEL_EXITS_WALK_STEPS=<n> makes each walk n steps long.
// Each case is a CTest entry of its own.
#include "account/QVXUserProfile.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Reachability.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "helpers/WindowControllerTest.h"
#include "pbx/QVNumberingPlanDataManager.h"
#include "shell/QVKRootManager.h"
#include "support/ChildProcess.h"
#include "support/FakeNumberingPlan.h"
#include "support/FakePanelServer.h"
#include "support/FakePlatformServer.h"
#include "support/PhonebookFixtures.h"
#include "support/TestKit.h"
#include "support/WindowManagerDisplay.h"
#include "ui/calls/DialPadWidgets.h"
#include "ui/chat/details/ChatDetailsWidgets.h"
#include "ui/chat/list/ChatListWidgets.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/main/DesktopRootViewController.h"
#include "ui/main/DesktopRootWindowController.h"
#include "ui/main/QVKMenuViewController.h"
#include "ui/main/SideMenuState.h"
#include "ui/meetme/MeetMeScreens.h"
#include "ui/phonebook/PhonebookWidgets.h"
#include "ui/session/ProgramScreens.h"
#include "ui/settings/CallForwardingSheet.h"
#include "ui/settings/SettingsLogic.h"
#include "ui/settings/SettingsWidgets.h"
#include "ui/shell/AppDelegate.h"
#include "ui/shell/QVKLoginViewController.h"
#include "ui/voicemail/MediaThreadPlayer.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QJsonArray>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>

using namespace tarnel;
using namespace tarnel::test;
using MenuItem = SideMenuState::MenuItem;

// Named, not anonymous: the ui layer's test files are compiled in batches.
namespace exits_walk {

const QString kToken = QStringLiteral("net-token-exits-walk");
const QString kExtension = QStringLiteral("203");

QAbstractButton *buttonOf(QMessageBox *box, QMessageBox::ButtonRole role)
{
    if (box)
        for (QAbstractButton *b : box->buttons())
            if (box->buttonRole(b) == role)
                return b;
    return nullptr;
}

// Every way the user asks for an exit.
enum class Exit { quitKey, quitMenu, quitTray, signOutSideMenu, signOutMenu, accountSwitch };
const char *nameOf(Exit exit)
{
    switch (exit) {
    case Exit::quitKey: return "Ctrl+Q";
    case Exit::quitMenu: return "File > Quit";
    case Exit::quitTray: return "the tray's Quit";
    case Exit::signOutSideMenu: return "the side menu's Sign Out";
    case Exit::signOutMenu: return "File > Sign Out";
    case Exit::accountSwitch: return "a link to another account";
    }
    return "?";
}
bool isQuit(Exit exit) { return exit == Exit::quitKey || exit == Exit::quitMenu || exit == Exit::quitTray; }

// Every way the user answers the typed-text question.
enum class Answer { discard, keepEditing, escape, closeBox };
const char *nameOf(Answer answer)
{
    switch (answer) {
    case Answer::discard: return "Discard and Go On";
    case Answer::keepEditing: return "Keep Editing";
    case Answer::escape: return "Escape";
    case Answer::closeBox: return "the question's close";
    }
    return "?";
}

class ExitsTest : public WindowControllerTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform.start());
        ASSERT_TRUE(panel.start());
        panel.setExpectedToken(kToken);
        panel.respond("getMeetme", [](const QJsonObject &request, int) {
            return QList<QJsonObject>{
                QJsonObject{{"uuid", request.value("uuid").toString()}, {"data", QJsonObject{{"m", QJsonObject{}}}}}};
        });
        site->setUserNumber("12", kExtension);
        site->setForward("2468", "345");
        installNumberingPlanSite(platform, site);
        platform.rest("GET", "v2/get/app/phonebook/", FakeResponse::json(phonebookV2Json(phonebookRecordsJson(2), {})));
        platform.rest("POST", "post/app/phonebook/", FakeResponse::json(QJsonObject{{"success", true}}));
        platform.rest("GET", "get/conference/conference/room",
                      FakeResponse::jsonText(R"({"list": [{"confno": "800", "locked": "off", "limit": "10"},)"
                                             R"( {"confno": "801", "locked": "off", "limit": "10"}]})"));
        platform.rest("POST", "post/app/token/expire", FakeResponse::json(QJsonObject{{"success", true}}));
        registerProgramScreens(ScreenRegistry::shared());
    }

    void TearDown() override
    {
        app.reset();
        WindowControllerTest::TearDown();
    }

    // A signed-in session with its main screen on display, and the application delegate wired as the program
    // wires it (its quit asks the window; the tray's Quit is the delegate's own).
    DesktopRootViewController *startSession()
    {
        app.reset();
        dropWindow();
        drainEvents();
        platform.useAsSharedAgentSite();
        platform.clearRequests();
        panel.trustCA();
        QVKRootManagerOptions o;
        o.webSocket.endpoint = panel.url();
        o.startHeadsets = false;
        o.makeContactStore = nullptr;
        o.serviceMonitor.reachability = &unreachable;
        QVKRootManager::shared().setOptions(o);
        makeController();
        controller->setCallEngineGate([](std::function<void()>) {});
        controller->window()->show();
        signIn();
        app = std::make_unique<AppDelegate>();
        app->setMainWindow(controller->window());
        app->setQuitQuestion([this](std::function<void(bool)> answer) { controller->askToEndSession(answer); });
        app->setQuitWait([](std::function<void()> done) { MediaThreadPlayer::endMediaThread(std::move(done)); });
        quits = 0;
        app->setQuitHook([this] { ++quits; });
        QObject::connect(controller.get(), &DesktopRootWindowController::quitRequested, app.get(), &AppDelegate::quit);
        return main();
    }

    // Signs in (again) in the window there is.
    void signIn()
    {
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setIsSignedIn(true);
        profile->setServer(platform.host());
        profile->setHttpPort(platform.port());
        profile->setExtension(kExtension);
        profile->setPin(QStringLiteral("pin-203"));
        profile->setNetworkToken(kToken);
        profile->setServerVersion(QStringLiteral("5.2"));
        profile->setHasIMModule(true);
        profile->setAclPermission(QVariantMap{{QStringLiteral("InstantMessaging"), QStringLiteral("1")}});
        controller->loginViewControllerDidLogin(profile);
        EXPECT_EVENTUALLY(signedIn(), true);
        QVKRootManager &root = controller->rootManager();
        EXPECT_EVENTUALLY(root.webSocketManager() && root.webSocketManager()->isAuthenticated(), true);
    }

    bool signedIn() const
    {
        return controller && controller->rootVC() && controller->contentViewController() == controller->rootVC();
    }
    bool atLoginScreen() const
    {
        return controller && qobject_cast<QVKLoginViewController *>(controller->contentViewController()) != nullptr;
    }
    DesktopRootViewController *main() const
    {
        return controller ? qobject_cast<DesktopRootViewController *>(controller->rootVC()) : nullptr;
    }

    // The typed-text question while it shows.
    QMessageBox *question() const
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(w);
                box && box->objectName() == QLatin1String("unsavedTextQuestion") && box->isVisible())
                return box;
        return nullptr;
    }
    // Any question or notice of an exit on show (the typed text's, the forwarding page's, an exit's wait).
    bool exitQuestionShows() const
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible()
                && (box->objectName() == QLatin1String("unsavedTextQuestion")
                    || box->objectName() == QLatin1String("unsavedNumberQuestion")
                    || box->objectName() == QLatin1String("exitWaitNotice")))
                return true;
        return false;
    }

    // Whether the window manager holds the window (it is on its list of managed windows); without one (the
    // offscreen platform), whether the window shows.
    bool windowManagerHolds(QWidget *window) const
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            return window->isVisible();
        test::X11Desktop desktop(qEnvironmentVariable("DISPLAY"));
        const std::vector<uint32_t> managed = desktop.stacking();
        return std::find(managed.begin(), managed.end(), uint32_t(window->winId())) != managed.end();
    }

    // The main window's close (to the tray), then the tray's Show. The user clicks Show once the window has gone
    // from the screen, and goes on once it is back: under a window manager, once it let go of the window and once
    // it took it again. (A Show sent before it let go, as no hand can, may find the window dropped by the hide's
    // late notice: see the file's head.)
    void closeAndShowFromTray()
    {
        QWidget *window = controller->window();
        QCloseEvent close;
        QApplication::sendEvent(window, &close);
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(quits, 0) << "the window's close ended the program";
        EXPECT_EVENTUALLY(windowManagerHolds(window), false) << "the closed window stayed on the screen";
        app->showMainWindow();
        EXPECT_EVENTUALLY(window->isVisible() && window->windowHandle()->isExposed() && windowManagerHolds(window),
                          true)
            << "the window did not come back on the screen";
    }

    void askFor(Exit exit)
    {
        switch (exit) {
        case Exit::quitKey:
            // Where the keyboard is: the shortcut is the application's, and takes effect once a window of the
            // program has the keyboard (a window manager gives it a moment after a window shows). With none of
            // them holding it (the last one the user worked in closed), the user clicks into the main window first.
            if (!QGuiApplication::focusWindow())
                controller->window()->activateWindow();
            EXPECT_EVENTUALLY(QGuiApplication::focusWindow() != nullptr, true);
            if (QWindow *focus = QGuiApplication::focusWindow())
                QTest::keyClick(focus, Qt::Key_Q, Qt::ControlModifier);
            break;
        case Exit::quitMenu: controller->quitMenuItem()->trigger(); break;
        case Exit::quitTray: app->quit(); break;
        case Exit::signOutSideMenu:
            if (DesktopRootViewController *screen = main())
                screen->menuVC()->signoutButton()->click();
            break;
        case Exit::signOutMenu: controller->logoutMenuItem()->trigger(); break;
        case Exit::accountSwitch: {
            controller->receiveURL(QUrl(QStringLiteral("tarnel://299@%1/login").arg(platform.host())));
            if (QMessageBox *box = controller->openQuestion())
                if (QAbstractButton *confirm = buttonOf(box, QMessageBox::AcceptRole))
                    confirm->click();
            break;
        }
        }
        drainEvents();
    }

    void answer(QMessageBox *box, Answer how)
    {
        ASSERT_NE(box, nullptr);
        switch (how) {
        case Answer::discard: buttonOf(box, QMessageBox::DestructiveRole)->click(); break;
        case Answer::keepEditing: buttonOf(box, QMessageBox::RejectRole)->click(); break;
        case Answer::escape: QTest::keyClick(box, Qt::Key_Escape); break;
        case Answer::closeBox: box->close(); break;
        }
        drainEvents();
    }

    // The phonebook tab's Add Contact form, opened.
    QPointer<QVKEditContactViewController> openAddContact()
    {
        main()->menuVC()->phonebookButtonDidTap();
        auto *phonebook = qobject_cast<QVKPhonebookViewController *>(main()->currentContent());
        EXPECT_NE(phonebook, nullptr);
        if (!phonebook)
            return nullptr;
        EXPECT_EVENTUALLY(phonebook->addContactButton()->isEnabled(), true);
        phonebook->addContactButton()->click();
        EXPECT_EVENTUALLY(phonebook->editForm() && phonebook->editForm()->isVisible(), true);
        return phonebook->editForm();
    }
    // The dial pad's Add to Phonebook form for a number typed there.
    QPointer<QVKEditContactViewController> openKeypadForm()
    {
        main()->menuVC()->keypadButtonDidTap();
        auto *keypad = main()->findChild<QVKKeyPadViewController *>();
        EXPECT_NE(keypad, nullptr);
        if (!keypad)
            return nullptr;
        if (keypad->editContactForm() && keypad->editContactForm()->isVisible() && keypad->editContactForm()->hasUnsavedText()) {
            keypad->addContactButton()->click();
            return keypad->editContactForm();
        }
        keypad->numberInputField()->setFocus();
        QTest::keyClicks(keypad->numberInputField(), "2100");
        EXPECT_EVENTUALLY(keypad->addContactButton()->isEnabled(), true);
        keypad->addContactButton()->click();
        EXPECT_EVENTUALLY(keypad->editContactForm() && keypad->editContactForm()->isVisible(), true);
        return keypad->editContactForm();
    }
    QVKChatRootViewController *chatRoot()
    {
        main()->menuVC()->chatButtonDidTap();
        return qobject_cast<QVKChatRootViewController *>(main()->currentContent());
    }
    // Chat ▸ New Conversation ▸ Group Chat.
    QPointer<QVKGroupCreationViewController> openGroupSheet()
    {
        QVKChatRootViewController *chat = chatRoot();
        EXPECT_NE(chat, nullptr);
        if (!chat)
            return nullptr;
        if (auto *open = qobject_cast<QVKGroupCreationViewController *>(chat->presentedSheet()))
            return open;
        chat->presentNewChatSheet(QVKChatRootViewController::NewChatKind::group);
        EXPECT_EVENTUALLY(qobject_cast<QVKGroupCreationViewController *>(chat->presentedSheet()) != nullptr, true);
        return qobject_cast<QVKGroupCreationViewController *>(chat->presentedSheet());
    }
    // The meet-me tab with the room of `row` open.
    QVKConferenceControlViewController *openRoom(int row)
    {
        main()->menuVC()->conferenceButtonDidTap();
        auto *meetMe = qobject_cast<QVKConferenceRootViewController *>(main()->currentContent());
        EXPECT_NE(meetMe, nullptr);
        if (!meetMe)
            return nullptr;
        EXPECT_EVENTUALLY(meetMe->roomList()->model() && meetMe->roomList()->model()->rowCount() > row, true);
        meetMe->openRoom(row);
        return meetMe->controlScreen();
    }

    // The names the open question gives.
    QString namedInQuestion() const
    {
        QMessageBox *box = question();
        return box ? box->informativeText() : QString();
    }

    FakePlatformServer platform;
    FakePanelServer panel;
    std::shared_ptr<FakeNumberingPlan> site = std::make_shared<FakeNumberingPlan>();
    ManualReachabilitySource unreachable{ReachabilityStatus::NotReachable};
    std::unique_ptr<AppDelegate> app;
    int quits = 0;
};

// ---- the faults, one each, through the main window

// A question replaced by a second exit (a sign-out over a quit's question, a quit over a sign-out's) answers the
// exit it belonged to: after Keep Editing and the form cancelled, a Quit by any way ends the program, and does so
// at the login screen too.
TEST_F(ExitsTest, AQuestionReplacedByAnotherExitAnswersItsExitAndQuitStillWorks)
{
    const struct {
        Exit first;
        Exit second;
        Exit quit;
        bool signOutFirst; // the last quit comes at the login screen
    } cases[] = {
        {Exit::quitKey, Exit::signOutSideMenu, Exit::quitMenu, false},
        {Exit::quitMenu, Exit::signOutMenu, Exit::quitKey, false},
        {Exit::quitTray, Exit::signOutSideMenu, Exit::quitTray, false},
        {Exit::signOutMenu, Exit::quitKey, Exit::quitMenu, false},
        {Exit::quitKey, Exit::signOutSideMenu, Exit::quitKey, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.first)) + ", then " + nameOf(c.second) + ", then " + nameOf(c.quit)
                     + (c.signOutFirst ? " at the login screen" : ""));
        ASSERT_NE(startSession(), nullptr);
        QPointer<QVKEditContactViewController> form = openAddContact();
        ASSERT_TRUE(form);
        QTest::keyClicks(form->field(QVContactInputField::firstName), "Lost");
        askFor(c.first);
        ASSERT_EVENTUALLY(question() != nullptr, true) << "the first exit threw the typed text away unasked";
        QPointer<QMessageBox> first = question();
        askFor(c.second);
        ASSERT_EVENTUALLY(question() != nullptr && question() != first.data(), true) << "no new question";
        answer(question(), Answer::keepEditing);
        EXPECT_TRUE(signedIn());
        EXPECT_EQ(quits, 0);
        ASSERT_TRUE(form);
        form->cancelButton()->click();
        drainEvents();
        EXPECT_FALSE(controller->isAskingToEnd()) << "an exit still waits with no question open";
        EXPECT_FALSE(app->isAsking()) << "the quit still waits: no Quit would work again";
        if (c.signOutFirst) {
            askFor(Exit::signOutMenu);
            ASSERT_EVENTUALLY(atLoginScreen(), true);
        }
        askFor(c.quit);
        EXPECT_EVENTUALLY(quits, 1) << "nothing typed, yet the quit did not end the program";
    }
}

// Typed text whose save the form refused (no number) is still typed text: a Sign Out asks about it, and Edit… on
// another entry brings the typed form forward instead of replacing it. The dial pad's form is the same form.
TEST_F(ExitsTest, TypedTextAfterARefusedSaveIsAskedAbout)
{
    enum class From { phonebook, keypad };
    for (const From from : {From::phonebook, From::keypad}) {
        SCOPED_TRACE(from == From::phonebook ? "the phonebook's Add Contact" : "the dial pad's form");
        ASSERT_NE(startSession(), nullptr);
        QPointer<QVKEditContactViewController> form = from == From::phonebook ? openAddContact() : openKeypadForm();
        ASSERT_TRUE(form);
        QTest::keyClicks(form->field(QVContactInputField::firstName), "Typed");
        form->field(QVContactInputField::phoneNumber)->clear();
        form->field(QVContactInputField::phoneNumber)->setFocus();
        QTest::keyClick(form->field(QVContactInputField::phoneNumber), Qt::Key_Return);
        drainEvents();
        ASSERT_TRUE(form && form->isVisible()) << "the refused save closed the form";
        EXPECT_EQ(form->field(QVContactInputField::firstName)->text(), "Typed");
        EXPECT_TRUE(form->hasUnsavedText()) << "after the refused save the form counts as holding nothing typed";

        if (from == From::phonebook) {
            // Edit… on another entry: the typed form comes forward, no Edit Contact in its place.
            auto *phonebook = qobject_cast<QVKPhonebookViewController *>(main()->currentContent());
            ASSERT_NE(phonebook, nullptr);
            QVXPhonebookManager *records = controller->rootManager().phonebookManager();
            ASSERT_NE(records, nullptr);
            ASSERT_EVENTUALLY(records->internalRecords().isEmpty(), false);
            const QVXPhonebookRecordPtr other = records->internalRecords().first();
            ASSERT_TRUE(other);
            phonebook->split().showEditContact(other);
            drainEvents();
            EXPECT_EQ(phonebook->editForm(), form.data()) << "the typed form was replaced";
            ASSERT_TRUE(form);
            EXPECT_EQ(form->field(QVContactInputField::firstName)->text(), "Typed");
        }

        askFor(Exit::signOutSideMenu);
        ASSERT_EVENTUALLY(question() != nullptr, true) << "signed out with the typed text unasked";
        EXPECT_TRUE(namedInQuestion().contains(form->windowTitle())) << namedInQuestion().toStdString();
        EXPECT_TRUE(signedIn());
        answer(question(), Answer::discard);
        EXPECT_EVENTUALLY(atLoginScreen(), true);
    }
}

// A group's name typed in the New Group sheet, a pane of the main window: Sign Out and Quit ask about it by its
// name, also from another tab; Keep Editing takes the user back to the sheet with the keyboard in its name.
TEST_F(ExitsTest, TypedTextInAPaneOfTheMainWindowIsAskedAbout)
{
    ASSERT_NE(startSession(), nullptr);
    QPointer<QVKGroupCreationViewController> sheet = openGroupSheet();
    ASSERT_TRUE(sheet);
    sheet->groupNameTextField()->setFocus();
    QTest::keyClicks(sheet->groupNameTextField(), "Walk Group Planning");
    main()->menuVC()->phonebookButtonDidTap();
    drainEvents();

    for (const Exit exit : {Exit::signOutSideMenu, Exit::quitKey}) {
        SCOPED_TRACE(nameOf(exit));
        askFor(exit);
        ASSERT_EVENTUALLY(question() != nullptr, true) << "the typed group name went unasked";
        EXPECT_TRUE(namedInQuestion().contains("New Group Chat")) << namedInQuestion().toStdString();
        EXPECT_TRUE(signedIn());
        EXPECT_EQ(quits, 0);
        answer(question(), Answer::keepEditing);
        ASSERT_TRUE(sheet);
        EXPECT_EQ(main()->currentContent(), qobject_cast<QWidget *>(chatRoot()));
        EXPECT_EVENTUALLY(sheet && sheet->groupNameTextField()->hasFocus(), true) << "the keyboard is not in the name";
        EXPECT_EQ(sheet->groupNameTextField()->text(), "Walk Group Planning");
        EXPECT_FALSE(app->isAsking());
    }
    askFor(Exit::quitMenu);
    ASSERT_EVENTUALLY(question() != nullptr, true);
    answer(question(), Answer::discard);
    EXPECT_EVENTUALLY(quits, 1);
}

// The main window closed to the tray and shown again at once (the window manager gave the keyboard back before the
// toolkit had counted it gone): the window is active again with the keyboard in a widget, and Keep Editing over a
// typed pane puts it in the pane's field. Run in the child under openbox, where the window manager gives the
// keyboard; a few rounds, as the return is quick or slow by the machine's load.
TEST_F(ExitsTest, TheMainWindowShownAgainAtOnceTakesTheKeyboardAndKeepEditingPutsItInThePane)
{
    ASSERT_NE(startSession(), nullptr);
    QPointer<QVKGroupCreationViewController> sheet = openGroupSheet();
    ASSERT_TRUE(sheet);
    sheet->groupNameTextField()->setFocus();
    QTest::keyClicks(sheet->groupNameTextField(), "Back Again");
    QWidget *window = controller->window();
    for (int round = 1; round <= 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        closeAndShowFromTray();
        EXPECT_EVENTUALLY(QApplication::activeWindow() == window && QApplication::focusWidget() != nullptr, true)
            << "the window came back without the keyboard in any widget (the window manager's keyboard window: "
            << (QGuiApplication::focusWindow() ? QGuiApplication::focusWindow()->title().toStdString() : "none")
            << ")";
        askFor(Exit::quitKey);
        ASSERT_EVENTUALLY(question() != nullptr, true) << "the typed group name went unasked";
        answer(question(), Answer::escape);
        ASSERT_TRUE(sheet);
        EXPECT_EVENTUALLY(QGuiApplication::focusWindow() == window->windowHandle()
                              && QApplication::focusWidget() == sheet->groupNameTextField(),
                          true)
            << "the keyboard is not in the group's name after Escape";
        if (HasFailure())
            break;
    }
    EXPECT_EQ(quits, 0);
}

// Keep Editing over a form the exit came from the main window for: the form comes forward with the keyboard in
// its field, not given back to the main window. Where a window manager gives the keyboard, this runs in the child
// under openbox too.
TEST_F(ExitsTest, KeepEditingLeavesTheKeyboardInTheForm)
{
    ASSERT_NE(startSession(), nullptr);
    QPointer<QVKEditContactViewController> form = openAddContact();
    ASSERT_TRUE(form);
    QTest::keyClicks(form->field(QVContactInputField::firstName), "Kept");
    for (const Answer how : {Answer::keepEditing, Answer::escape}) {
        SCOPED_TRACE(nameOf(how));
        // The user goes back to the main window and asks for the exit from there (a window manager may keep the
        // keyboard in the form for a moment: the question is asked all the same).
        controller->window()->activateWindow();
        main()->menuVC()->setFocus();
        waitUntil([this] { return QGuiApplication::focusWindow() == controller->window()->windowHandle(); });
        askFor(Exit::signOutMenu);
        ASSERT_EVENTUALLY(question() != nullptr, true);
        answer(question(), how);
        EXPECT_EVENTUALLY(form && QGuiApplication::focusWindow() == form->windowHandle()
                              && QApplication::focusWidget() == form->field(QVContactInputField::firstName),
                          true)
            << "the keyboard did not stay in the form";
    }
}

// A question names only forms still there: one saved while it is asked drops out, and with none left the
// question goes, the exit it asked for refused (asked again, it goes on at once).
TEST_F(ExitsTest, TheQuestionNamesOnlyFormsStillThere)
{
    ASSERT_NE(startSession(), nullptr);
    QPointer<QVKEditContactViewController> contact = openAddContact();
    ASSERT_TRUE(contact);
    QTest::keyClicks(contact->field(QVContactInputField::firstName), "Saved");
    QVKConferenceControlViewController *room = openRoom(0);
    ASSERT_NE(room, nullptr);
    room->pinButton()->click();
    QPointer<QVKConferenceChangePasswordViewController> pin = room->pinForm();
    ASSERT_TRUE(pin);
    QTest::keyClicks(pin->field(0), "4321");

    askFor(Exit::signOutMenu);
    ASSERT_EVENTUALLY(question() != nullptr, true);
    EXPECT_TRUE(namedInQuestion().contains(contact->windowTitle()));
    EXPECT_TRUE(namedInQuestion().contains(pin->windowTitle()));
    QPointer<QMessageBox> asked = question();
    // Saved while asked: the form closes, and the question names the PIN form alone.
    contact->field(QVContactInputField::phoneNumber)->setText("2107");
    contact->saveButton()->click();
    ASSERT_EVENTUALLY(contact.isNull() || !contact->isVisible(), true);
    EXPECT_EVENTUALLY(namedInQuestion().contains("Add Contact") || namedInQuestion().contains("New Contact"), false)
        << namedInQuestion().toStdString();
    EXPECT_TRUE(namedInQuestion().contains(pin->windowTitle()));
    EXPECT_EQ(question(), asked.data());
    // The PIN form closed: nothing typed is left, the question goes and the sign-out with it.
    pin->close();
    EXPECT_EVENTUALLY(question() == nullptr, true) << "the question stayed, naming forms gone";
    EXPECT_TRUE(signedIn());
    EXPECT_FALSE(controller->isAskingToEnd());
    askFor(Exit::signOutMenu);
    EXPECT_EVENTUALLY(atLoginScreen(), true);
}

// The Invite form of a room the user left is kept with what was typed, says which room it invites into (its
// own), and opens with the keyboard in its number field; an exit names it so.
TEST_F(ExitsTest, AnInviteFormKeptForARoomLeftNamesItsRoomAndOpensOnItsNumber)
{
    ASSERT_NE(startSession(), nullptr);
    QPointer<QVKConferenceControlViewController> room = openRoom(0);
    ASSERT_TRUE(room);
    const QString number = room->control().room() ? room->control().room()->number() : QString();
    ASSERT_FALSE(number.isEmpty());
    room->inviteButton()->click();
    QPointer<QVKInviteParticipantViewController> invite = room->inviteForm();
    ASSERT_TRUE(invite);
    EXPECT_EVENTUALLY(QApplication::focusWidget() == invite->numberField(), true)
        << "the form did not open with the keyboard in its number";
    EXPECT_EQ(invite->windowTitle(), "Invite Participants: Room " + number);
    QTest::keyClicks(invite->numberField(), "0303");
    openRoom(1);
    ASSERT_TRUE(invite && invite->isVisible());
    EXPECT_EQ(invite->windowTitle(), "Invite Participants: Room " + number);
    askFor(Exit::quitMenu);
    ASSERT_EVENTUALLY(question() != nullptr, true);
    EXPECT_TRUE(namedInQuestion().contains("Invite Participants: Room " + number)) << namedInQuestion().toStdString();
    answer(question(), Answer::discard);
    EXPECT_EVENTUALLY(quits, 1);
}

// Preferences ▸ Call Forwarding while forwarding is on (the side menu shows it): the page shows On with the
// number while its settings load, never Off; a typed number, Done, and Save in its question closes the page once
// the PBX took it.
TEST_F(ExitsTest, TheForwardingPageNeverShowsOffWhileItLoadsAndSaveFromItsQuestionClosesIt)
{
    ASSERT_NE(startSession(), nullptr);
    QVKRootManager &root = controller->rootManager();
    ASSERT_EVENTUALLY(root.dataManager() && root.dataManager()->forwardToNumber() == "2468", true);
    controller->preferenceItem()->trigger();
    auto *window = qobject_cast<QVKSettingsWindow *>(controller->settingsWindow());
    ASSERT_NE(window, nullptr);
    window->settingsList()->openRow(int(SettingsEntry::callForward));
    QPointer<QVKCallForwardingSettingsViewController> page =
        qobject_cast<QVKCallForwardingSettingsViewController *>(window->settingsList()->presentedScreen());
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->sheet()->isLoading());
    EXPECT_FALSE(page->offButton()->isChecked()) << "Off while loading, with forwarding on";
    EXPECT_TRUE(page->onButton()->isChecked());
    EXPECT_EQ(page->numberField()->text(), "2468");
    ASSERT_EVENTUALLY(page->sheet()->isLoading(), false);
    EXPECT_TRUE(page->onButton()->isChecked());

    // The page's way out (its Done, Escape) over a typed number: Save, and the page goes once the PBX took it.
    const struct {
        const char *leave;
        const char *number;
    } leaves[] = {{"Done", "9753"}, {"Escape", "9754"}};
    for (const auto &way : leaves) {
        SCOPED_TRACE(way.leave);
        if (!page) {
            window->settingsList()->openRow(int(SettingsEntry::callForward));
            page = qobject_cast<QVKCallForwardingSettingsViewController *>(window->settingsList()->presentedScreen());
            ASSERT_TRUE(page);
            ASSERT_EVENTUALLY(page->sheet()->isLoading(), false);
        }
        page->numberField()->setFocus();
        page->numberField()->selectAll();
        QTest::keyClicks(page->numberField(), way.number);
        if (std::string(way.leave) == "Done")
            page->dismissButton()->click();
        else
            QTest::keyClick(page->numberField(), Qt::Key_Escape);
        ASSERT_EVENTUALLY(page->unsavedQuestion() != nullptr, true);
        buttonOf(page->unsavedQuestion(), QMessageBox::AcceptRole)->click();
        EXPECT_EVENTUALLY(page.isNull() || window->settingsList()->presentedScreen() == nullptr, true)
            << "the page stayed open after Save";
        EXPECT_EQ(site->forwardNumber(), way.number);
        ASSERT_EVENTUALLY(page.isNull(), true);
    }

    // The window's close over a typed number: Save, and the window goes once the PBX took it.
    window->settingsList()->openRow(int(SettingsEntry::callForward));
    page = qobject_cast<QVKCallForwardingSettingsViewController *>(window->settingsList()->presentedScreen());
    ASSERT_TRUE(page);
    ASSERT_EVENTUALLY(page->sheet()->isLoading(), false);
    page->numberField()->setFocus();
    page->numberField()->selectAll();
    QTest::keyClicks(page->numberField(), "8642");
    window->close();
    ASSERT_EVENTUALLY(page && page->unsavedQuestion() != nullptr, true);
    buttonOf(page->unsavedQuestion(), QMessageBox::AcceptRole)->click();
    EXPECT_EVENTUALLY(controller->settingsWindow() == nullptr || !controller->settingsWindow()->isVisible(), true)
        << "the window stayed open after Save";
    EXPECT_EQ(site->forwardNumber(), "8642");
}

// A link to another account signs the user out: with text typed, the switch asks about it first, and Keep
// Editing keeps the session.
TEST_F(ExitsTest, AnAccountSwitchAsksAboutTypedTextFirst)
{
    ASSERT_NE(startSession(), nullptr);
    QPointer<QVKEditContactViewController> form = openAddContact();
    ASSERT_TRUE(form);
    QTest::keyClicks(form->field(QVContactInputField::firstName), "Switch");
    askFor(Exit::accountSwitch);
    ASSERT_EVENTUALLY(question() != nullptr, true) << "the switch signed out over the typed text unasked";
    answer(question(), Answer::keepEditing);
    tarnel::test::nothingHappensFor(300, "Keep Editing keeps the session: no sign-out follows",
                                   [&] { return signedIn(); });
    EXPECT_TRUE(signedIn());
    EXPECT_TRUE(form && form->isVisible());
    EXPECT_FALSE(controller->isAskingToEnd());
}

// The server ends the session while a question asks about typed text (the typed-text question over a form, the
// forwarding page's question over a typed number, which asks from the settings window) or an exit waits for a
// contact's add (also with the add's answer in the turn the session ends): the question goes with the session,
// its exit is refused, and a Quit at the login screen ends the program.
TEST_F(ExitsTest, AServerEndingTheSessionUnderAQuestionLeavesQuitWorking)
{
    enum class Typed { contactForm, forwardingNumber, addWaited, addAnsweredAsTheSessionEnds };
    for (const Typed typed :
         {Typed::contactForm, Typed::forwardingNumber, Typed::addWaited, Typed::addAnsweredAsTheSessionEnds}) {
        SCOPED_TRACE(typed == Typed::contactForm        ? "a typed Add Contact"
                     : typed == Typed::forwardingNumber ? "a typed forwarding number"
                     : typed == Typed::addWaited        ? "a contact's add waited for"
                                                        : "a contact's add answered as the session ends");
        ASSERT_NE(startSession(), nullptr);
        QPointer<QWidget> asked;
        HeldReplies adds;
        if (typed == Typed::addWaited || typed == Typed::addAnsweredAsTheSessionEnds) {
            // The site holds the add's answer: the quit waits for it with a notice.
            platform.rest("POST", "post/app/phonebook/",
                          adds.holding([](const RecordedRequest &) {
                              return FakeResponse::json(QJsonObject{{"success", true}});
                          }));
            QPointer<QVKEditContactViewController> form = openAddContact();
            ASSERT_TRUE(form);
            form->field(QVContactInputField::firstName)->setText(QStringLiteral("Waited"));
            form->field(QVContactInputField::phoneNumber)->setText(QStringLiteral("2111"));
            form->saveButton()->click();
            ASSERT_EVENTUALLY(adds.count(), 1);
            askFor(Exit::quitMenu);
            ASSERT_EVENTUALLY(exitQuestionShows(), true) << "the quit did not wait for the add";
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->objectName() == QLatin1String("exitWaitNotice") && w->isVisible())
                    asked = w;
        } else if (typed == Typed::contactForm) {
            QPointer<QVKEditContactViewController> form = openAddContact();
            ASSERT_TRUE(form);
            QTest::keyClicks(form->field(QVContactInputField::firstName), "Ended");
            askFor(Exit::quitKey);
            ASSERT_EVENTUALLY(question() != nullptr, true);
            asked = question();
        } else {
            // The page once the session's plan has loaded (opened before, it has no plan to save to, and a number
            // typed there is nothing to ask about).
            QVKRootManager &root = controller->rootManager();
            ASSERT_EVENTUALLY(root.dataManager() && root.dataManager()->forwardToNumber() == "2468", true);
            controller->preferenceItem()->trigger();
            auto *window = qobject_cast<QVKSettingsWindow *>(controller->settingsWindow());
            ASSERT_NE(window, nullptr);
            window->settingsList()->openRow(int(SettingsEntry::callForward));
            QPointer<QVKCallForwardingSettingsViewController> page =
                qobject_cast<QVKCallForwardingSettingsViewController *>(window->settingsList()->presentedScreen());
            ASSERT_TRUE(page);
            ASSERT_EVENTUALLY(page->sheet()->isLoading(), false);
            page->numberField()->setFocus();
            page->numberField()->selectAll();
            QTest::keyClicks(page->numberField(), "7531");
            ASSERT_EQ(page->numberField()->text(), "7531");
            askFor(Exit::quitMenu);
            ASSERT_EVENTUALLY(page && page->unsavedQuestion() != nullptr, true) << "the typed number went unasked";
            asked = page->unsavedQuestion();
        }
        EXPECT_TRUE(app->isAsking());
        if (typed == Typed::addAnsweredAsTheSessionEnds) {
            // The add's answer and the server's end of the session come in one turn: the phonebook settles its
            // wait (the add went through: a yes) only after the session has ended. The exit was refused by then, by
            // the session and by the wait's notice closing with it, and the late yes reaches nothing.
            auto *phonebook = qobject_cast<QVKPhonebookViewController *>(main()->currentContent());
            ASSERT_NE(phonebook, nullptr);
            QPointer<QVKRootManager> root = &controller->rootManager();
            QObject::connect(
                &phonebook->split(), &PhonebookSplit::pendingChangesChanged, phonebook,
                [root, split = &phonebook->split()] {
                    if (root && !split->isAddPending())
                        root->handleCommand(QVariantMap{{QStringLiteral("AppLogoutWipe"), QString()}});
                },
                static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
            adds.releaseAll();
        } else {
            ASSERT_TRUE(panel.sendReload(QStringLiteral("AppLogoutWipe"), QJsonValue()));
        }
        ASSERT_EVENTUALLY(atLoginScreen(), true);
        EXPECT_EVENTUALLY(asked.isNull() || !asked->isVisible(), true) << "the question stayed over the login screen";
        EXPECT_EQ(quits, 0);
        EXPECT_FALSE(controller->isAskingToEnd()) << "the ended session's exit still waits";
        EXPECT_FALSE(app->isAsking()) << "the quit still waits for the ended session's question: no Quit works";
        if (QMessageBox *alert = controller->openAlert())
            alert->close();
        askFor(Exit::quitMenu);
        EXPECT_EVENTUALLY(quits, 1) << "a Quit at the login screen did not end the program";
    }
}

// ---- the walk

// The seeds CI walks (see the file's head for what each caught with its fault put back).
const unsigned kWalkSeeds[] = {4u, 5u, 8u, 10u, 13u};
constexpr int kStepsPerWalk = 30;

// A walk's numbers from the environment: a seed, a count of walks or of steps; nullopt for a text that is none.
std::optional<unsigned> seedFrom(const QByteArray &text)
{
    const QByteArray digits = text.trimmed();
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    bool ok = false;
    const qulonglong value = digits.toULongLong(&ok);
    if (!ok || value > 0xffffffffull)
        return std::nullopt;
    return unsigned(value);
}
std::optional<int> countFrom(const char *name, int fallback)
{
    if (!qEnvironmentVariableIsSet(name))
        return fallback;
    bool ok = false;
    const int value = qEnvironmentVariable(name).trimmed().toInt(&ok);
    return ok && value > 0 ? std::optional<int>(value) : std::nullopt;
}

class ExitsWalkTest : public ExitsTest
{
protected:
    // Where the walk typed, by the name the question gives it, and the widget holding it.
    struct Typed {
        QPointer<QWidget> form;
        QString name;
    };
    enum class Step {
        openContact, openKeypadForm, openGroupSheet, openPin, openInvite, typeInForm, refuseSave, saveForm,
        cancelForm, askExit, askAgain, answerQuestion, saveWhileAsked, closeWindow, serverEnds, signInAgain,
        quitWithNothingTyped
    };

    void note(const std::string &what)
    {
        trail.push_back(what);
    }

    QList<QPointer<QWidget>> openForms() const
    {
        QList<QPointer<QWidget>> forms;
        for (QWidget *w : QApplication::topLevelWidgets())
            if ((qobject_cast<QVKEditContactViewController *>(w) || qobject_cast<QVKInviteParticipantViewController *>(w)
                 || qobject_cast<QVKConferenceChangePasswordViewController *>(w))
                && w->isVisible())
                forms << w;
        return forms;
    }
    QLineEdit *fieldOf(QWidget *form) const
    {
        if (auto *contact = qobject_cast<QVKEditContactViewController *>(form))
            return contact->field(QVContactInputField::firstName);
        if (auto *invite = qobject_cast<QVKInviteParticipantViewController *>(form))
            return invite->numberField();
        if (auto *pin = qobject_cast<QVKConferenceChangePasswordViewController *>(form))
            return pin->field(0);
        if (auto *sheet = qobject_cast<QVKGroupCreationViewController *>(form))
            return sheet->groupNameTextField();
        return nullptr;
    }
    void forgetGone()
    {
        typed.erase(std::remove_if(typed.begin(), typed.end(), [](const Typed &t) { return t.form.isNull(); }),
                    typed.end());
    }
    bool isTyped(QWidget *form) const
    {
        return std::any_of(typed.begin(), typed.end(), [form](const Typed &t) { return t.form == form; });
    }
    void markTyped(QWidget *form)
    {
        if (!isTyped(form))
            typed.push_back({form, DesktopRootWindowController::typedTextName(form)});
    }
    void unmark(QWidget *form)
    {
        typed.erase(std::remove_if(typed.begin(), typed.end(), [form](const Typed &t) { return t.form == form; }),
                    typed.end());
    }
    QString describeTyped() const
    {
        QStringList names;
        for (const Typed &t : typed)
            names << t.name;
        return names.join(", ");
    }

    std::vector<std::pair<Step, int>> possibleSteps()
    {
        std::vector<std::pair<Step, int>> steps;
        if (!signedIn()) {
            steps.push_back({Step::signInAgain, 1});
            return steps;
        }
        if (question()) {
            steps.push_back({Step::answerQuestion, 6});
            steps.push_back({Step::askAgain, 2});
            steps.push_back({Step::saveWhileAsked, 2});
            steps.push_back({Step::serverEnds, 1});
            return steps;
        }
        steps.push_back({Step::openContact, 3});
        steps.push_back({Step::openKeypadForm, 2});
        steps.push_back({Step::openGroupSheet, 2});
        steps.push_back({Step::openPin, 1});
        steps.push_back({Step::openInvite, 1});
        if (!openForms().isEmpty()) {
            steps.push_back({Step::typeInForm, 3});
            steps.push_back({Step::refuseSave, 2});
            steps.push_back({Step::saveForm, 1});
            steps.push_back({Step::cancelForm, 1});
        }
        steps.push_back({Step::askExit, 5});
        steps.push_back({Step::closeWindow, 1});
        steps.push_back({Step::serverEnds, 1});
        if (typed.empty())
            steps.push_back({Step::quitWithNothingTyped, 1});
        return steps;
    }

    template<typename T> const T &pick(const std::vector<T> &from)
    {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    }
    bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; }

    void typeInto(QWidget *form)
    {
        QLineEdit *field = fieldOf(form);
        if (!field)
            return;
        const QString text = QStringLiteral("%1").arg(1000 + int(trail.size()));
        field->setFocus();
        QTest::keyClicks(field, text);
        drainEvents();
        markTyped(form);
    }

    void run(Step step)
    {
        forgetGone();
        switch (step) {
        case Step::openContact: {
            QPointer<QVKEditContactViewController> form = openAddContact();
            const bool type = coin();
            note(std::string("Phonebook > Add Contact") + (type ? ", typed" : ""));
            if (form && type)
                typeInto(form);
            break;
        }
        case Step::openKeypadForm: {
            QPointer<QVKEditContactViewController> form = openKeypadForm();
            const bool type = coin();
            note(std::string("Keypad > Add to Phonebook") + (type ? ", typed" : ""));
            if (form && type)
                typeInto(form);
            break;
        }
        case Step::openGroupSheet: {
            QPointer<QVKGroupCreationViewController> sheet = openGroupSheet();
            const bool type = coin();
            note(std::string("Chat > New Group") + (type ? ", typed" : ""));
            if (sheet && type)
                typeInto(sheet);
            break;
        }
        case Step::openPin:
        case Step::openInvite: {
            const int row = coin() ? 1 : 0;
            QVKConferenceControlViewController *room = openRoom(row);
            if (!room)
                break;
            const bool type = coin();
            QWidget *form = nullptr;
            if (step == Step::openPin) {
                room->pinButton()->click();
                form = room->pinForm();
            } else {
                room->inviteButton()->click();
                form = room->inviteForm();
            }
            note(std::string(step == Step::openPin ? "Meet-me > Change PIN of row " : "Meet-me > Invite of row ")
                 + std::to_string(row) + (type ? ", typed" : ""));
            if (form && type)
                typeInto(form);
            break;
        }
        case Step::typeInForm: {
            const QList<QPointer<QWidget>> forms = openForms();
            QWidget *form = forms[std::uniform_int_distribution<qsizetype>(0, forms.size() - 1)(rng)];
            note("types in " + DesktopRootWindowController::typedTextName(form).toStdString());
            typeInto(form);
            break;
        }
        case Step::refuseSave:
        case Step::saveForm:
        case Step::cancelForm: {
            const QList<QPointer<QWidget>> forms = openForms();
            QWidget *form = forms[std::uniform_int_distribution<qsizetype>(0, forms.size() - 1)(rng)];
            const std::string name = DesktopRootWindowController::typedTextName(form).toStdString();
            if (step == Step::cancelForm) {
                note("Cancel in " + name);
                qobject_cast<QDialog *>(form)->reject();
                unmark(form);
                break;
            }
            auto *contact = qobject_cast<QVKEditContactViewController *>(form);
            if (!contact) {
                note("closes " + name);
                qobject_cast<QDialog *>(form)->reject();
                unmark(form);
                break;
            }
            if (step == Step::refuseSave) {
                note("Save refused in " + name + " (a name, no number)");
                contact->field(QVContactInputField::firstName)->setText(QStringLiteral("Refused"));
                contact->field(QVContactInputField::phoneNumber)->clear();
                contact->saveButton()->click();
                drainEvents();
                EXPECT_TRUE(contact->isVisible()) << "the refused save closed the form";
                markTyped(contact);
            } else {
                note("Save in " + name);
                contact->field(QVContactInputField::firstName)->setText(QStringLiteral("Saved"));
                contact->field(QVContactInputField::phoneNumber)->setText(QStringLiteral("2109"));
                contact->saveButton()->click();
                drainEvents();
                unmark(contact);
            }
            break;
        }
        case Step::askExit:
        case Step::askAgain: {
            const Exit exit = pick(std::vector<Exit>{Exit::quitKey, Exit::quitMenu, Exit::quitTray,
                                                     Exit::signOutSideMenu, Exit::signOutMenu, Exit::accountSwitch});
            note(std::string(step == Step::askAgain ? "asks again over the question: " : "asks to leave: ")
                 + nameOf(exit) + " (typed: " + describeTyped().toStdString() + ")");
            askExit(exit);
            break;
        }
        case Step::answerQuestion: {
            const Answer how = pick(std::vector<Answer>{Answer::discard, Answer::keepEditing, Answer::escape,
                                                         Answer::closeBox});
            note(std::string("answers ") + nameOf(how));
            answerAsked(how);
            break;
        }
        case Step::saveWhileAsked: {
            // The user saves or closes a named form while the question is open.
            QList<QPointer<QWidget>> forms = openForms();
            if (forms.isEmpty()) {
                note("nothing to save while asked");
                break;
            }
            QWidget *form = forms[std::uniform_int_distribution<qsizetype>(0, forms.size() - 1)(rng)];
            note("while asked, saves or closes " + DesktopRootWindowController::typedTextName(form).toStdString());
            if (auto *contact = qobject_cast<QVKEditContactViewController *>(form)) {
                contact->field(QVContactInputField::firstName)->setText(QStringLiteral("Saved"));
                contact->field(QVContactInputField::phoneNumber)->setText(QStringLiteral("2110"));
                contact->saveButton()->click();
            } else {
                qobject_cast<QDialog *>(form)->reject();
            }
            drainEvents();
            unmark(form);
            break;
        }
        case Step::closeWindow: {
            note("closes the main window, then the tray's Show");
            closeAndShowFromTray();
            break;
        }
        case Step::serverEnds: {
            note("the server ends the session (typed: " + describeTyped().toStdString() + ")");
            ASSERT_TRUE(panel.sendReload(QStringLiteral("AppLogoutWipe"), QJsonValue()));
            ASSERT_EVENTUALLY(atLoginScreen(), true);
            if (QMessageBox *alert = controller->openAlert())
                alert->close();
            typed.clear();
            break;
        }
        case Step::signInAgain:
            note("signs in again");
            signIn();
            break;
        case Step::quitWithNothingTyped: {
            const Exit exit = pick(std::vector<Exit>{Exit::quitKey, Exit::quitMenu, Exit::quitTray});
            note(std::string("quits with nothing typed: ") + nameOf(exit));
            askFor(exit);
            EXPECT_EVENTUALLY(quits, 1) << "nothing typed, yet the quit did not end the program";
            EXPECT_EQ(question(), nullptr) << "a question with nothing typed";
            // The program ended: the walk goes on in a new one.
            ASSERT_NE(startSession(), nullptr);
            typed.clear();
            break;
        }
        }
        drainEvents();
    }

    // An exit asked for: with nothing typed it goes on (a sign-out to the login screen, a quit to the end), else
    // the question names every form typed in.
    void askExit(Exit exit)
    {
        forgetGone();
        const bool anything = !typed.empty();
        const bool quit = isQuit(exit);
        askFor(exit);
        if (anything) {
            ASSERT_EVENTUALLY(question() != nullptr, true)
                << nameOf(exit) << " threw typed text away unasked: " << describeTyped().toStdString();
            pendingExit = exit;
            return;
        }
        if (quit) {
            EXPECT_EVENTUALLY(quits, 1) << "nothing typed, yet " << nameOf(exit) << " did not end the program";
            ASSERT_NE(startSession(), nullptr);
        } else {
            EXPECT_EVENTUALLY(atLoginScreen(), true) << nameOf(exit) << " with nothing typed did not sign out";
        }
        typed.clear();
        pendingExit.reset();
    }

    void answerAsked(Answer how)
    {
        QPointer<QMessageBox> box = question();
        ASSERT_TRUE(box);
        // The form Keep Editing takes the user to: the first named that is still typed.
        QPointer<QWidget> first;
        for (const QPointer<QWidget> &form : controller->typedTextForms())
            if (form) {
                first = form;
                break;
            }
        const std::optional<Exit> exit = pendingExit;
        answer(box, how);
        pendingExit.reset();
        if (how == Answer::discard) {
            if (exit && isQuit(*exit)) {
                EXPECT_EVENTUALLY(quits, 1) << "Discard did not end the program";
                ASSERT_NE(startSession(), nullptr);
            } else {
                EXPECT_EVENTUALLY(atLoginScreen(), true) << "Discard did not sign out";
            }
            typed.clear();
            return;
        }
        EXPECT_TRUE(signedIn());
        EXPECT_EQ(quits, 0);
        if (first && (how == Answer::keepEditing || how == Answer::escape)) {
            QWidget *field = fieldOf(first);
            const bool inForm = first->isWindow();
            EXPECT_EVENTUALLY(first && (inForm ? QGuiApplication::focusWindow() == first->windowHandle()
                                                : QGuiApplication::focusWindow() == controller->window()->windowHandle())
                                  && (!field || first->isAncestorOf(QApplication::focusWidget())
                                      || QApplication::focusWidget() == field),
                              true)
                << "the keyboard is not in " << DesktopRootWindowController::typedTextName(first).toStdString()
                << " after " << nameOf(how) << " (it is in "
                << (QGuiApplication::focusWindow() ? QGuiApplication::focusWindow()->title().toStdString() : "no window")
                << ", on " << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing")
                << "; the form " << (first && first->isVisibleTo(first->window()) ? "shows" : "does not show") << ")";
        }
    }

    void checkInvariants()
    {
        forgetGone();
        if (!controller || !app)
            return;
        // 1. Every exit is answered: none waits with no question or notice open, and the quit never stays asking.
        if (!exitQuestionShows()) {
            EXPECT_FALSE(controller->isAskingToEnd()) << "an exit is still waiting with no question open";
            EXPECT_FALSE(app->isAsking()) << "the quit is still waiting with no question open: no Quit works";
        }
        // 2. Every place the walk typed in is seen by the exits.
        if (signedIn()) {
            const QList<QPointer<QWidget>> seen = controller->typedTextForms();
            for (const Typed &t : typed)
                EXPECT_TRUE(seen.contains(t.form)) << t.name.toStdString() << " holds typed text the exits do not see";
        }
        // 3. The question names only forms still there, each holding typed text.
        if (QMessageBox *box = question()) {
            const QString named = box->informativeText();
            const QList<QPointer<QWidget>> seen = controller->typedTextForms();
            QStringList there;
            for (const QPointer<QWidget> &form : seen)
                if (form)
                    there << DesktopRootWindowController::typedTextName(form);
            const QString prefix = QStringLiteral("Open with unsaved text: ");
            EXPECT_TRUE(named.startsWith(prefix)) << named.toStdString();
            for (const QString &name : named.mid(prefix.size()).split(QStringLiteral(", "), Qt::SkipEmptyParts))
                EXPECT_TRUE(there.contains(name)) << "the question names " << name.toStdString()
                                                  << ", which holds no typed text any more (there: "
                                                  << there.join(", ").toStdString() << ")";
        }
    }

    std::string trailText() const
    {
        std::ostringstream text;
        text << "exits walk seed " << seed << " (replay: TARNEL_EXITS_WALK_SEED=" << seed << "), steps:";
        for (std::size_t i = 0; i < trail.size(); ++i)
            text << "\n  " << i + 1 << ". " << trail[i];
        return text.str();
    }

    void walk(unsigned walkSeed, int steps)
    {
        seed = walkSeed;
        rng.seed(walkSeed);
        trail.clear();
        typed.clear();
        pendingExit.reset();
        std::cout << "exits walk seed " << walkSeed << " starts (replay: TARNEL_EXITS_WALK_SEED=" << walkSeed << ")"
                  << std::endl;
        const auto failures = [] {
            return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        };
        const int before = failures();
        ASSERT_NE(startSession(), nullptr);
        for (int i = 0; i < steps && failures() == before; ++i) {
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
            if (failures() == before)
                checkInvariants();
        }
        // At the end, with whatever is typed discarded, a Quit ends the program.
        if (failures() == before && signedIn()) {
            askFor(Exit::quitMenu);
            if (!typed.empty() || question()) {
                ASSERT_EVENTUALLY(question() != nullptr, true) << "the last Quit threw typed text away unasked";
                answer(question(), Answer::discard);
            }
            EXPECT_EVENTUALLY(quits, 1) << "the last Quit did not end the program";
        }
        std::cout << trailText() << std::endl;
    }

    std::mt19937 rng;
    unsigned seed = 0;
    std::vector<std::string> trail;
    std::vector<Typed> typed;
    std::optional<Exit> pendingExit;
};

struct WalkPlan {
    std::vector<unsigned> seeds;
    int steps = kStepsPerWalk;
    std::string refused;
};

WalkPlan walkPlan()
{
    WalkPlan plan;
    plan.seeds.assign(std::begin(kWalkSeeds), std::end(kWalkSeeds));
    const std::optional<int> steps = countFrom("TARNEL_EXITS_WALK_STEPS", kStepsPerWalk);
    if (!steps) {
        plan.refused = "TARNEL_EXITS_WALK_STEPS is no count of steps";
        return plan;
    }
    plan.steps = *steps;
    if (qEnvironmentVariableIsSet("TARNEL_EXITS_WALK_SEED")) {
        // One seed, or several separated by commas.
        plan.seeds.clear();
        for (const QByteArray &text : qgetenv("TARNEL_EXITS_WALK_SEED").split(',')) {
            const std::optional<unsigned> seed = seedFrom(text);
            if (!seed) {
                plan.refused = "TARNEL_EXITS_WALK_SEED is no seed (a number from 0 to 4294967295): " + text.toStdString();
                return plan;
            }
            plan.seeds.push_back(*seed);
        }
        return plan;
    }
    const std::optional<int> runs = countFrom("TARNEL_EXITS_WALK_RUNS", 0);
    if (!runs) {
        plan.refused = "TARNEL_EXITS_WALK_RUNS is no count of walks";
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

// Run in the child under openbox (below), where the window manager gives the keyboard.
TEST_F(ExitsWalkTest, DISABLED_EveryExitIsAnsweredOnceAndNoTypedTextIsLostUnasked)
{
    const WalkPlan plan = walkPlan();
    ASSERT_EQ(plan.refused, "");
    // Every seed is walked, each in a session of its own; the seeds that failed are named at the end.
    std::vector<unsigned> failed;
    for (const unsigned walkSeed : plan.seeds) {
        const int failuresBefore = testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        walk(walkSeed, plan.steps);
        if (testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != failuresBefore) {
            std::cout << "exits walk seed " << walkSeed << " FAILED" << std::endl;
            failed.push_back(walkSeed);
        }
    }
    std::ostringstream names;
    for (const unsigned s : failed)
        names << s << ' ';
    EXPECT_TRUE(failed.empty()) << "exits walk seeds failed: " << names.str();
}

const test::ChildEntry kExitsUnderOpenbox("exits-under-openbox", [] {
    static char program[] = "exits";
    static QByteArray filter;
    filter = "--gtest_filter=" + test::childArgument(QStringLiteral("filter")).toUtf8();
    static char disabled[] = "--gtest_also_run_disabled_tests";
    char *argv[] = {program, filter.data(), disabled, nullptr};
    int argc = 3;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
});

// Runs `filter` in a child on a display of the test's own under a window manager (openbox unless named), to its
// end.
void runUnderOpenbox(const QString &filter, const char *passed,
                     test::WindowManagerDisplay::Manager manager = test::WindowManagerDisplay::Manager::openbox)
{
    TARNEL_REQUIRE_PEER(test::WindowManagerDisplay::isAvailable(manager),
                        test::WindowManagerDisplay::nameOf(manager).toStdString() + " (with Xvfb)");
    test::WindowManagerDisplay display;
    QString why;
    // Four workspaces under fluxbox: it keeps its own four whatever its configuration names.
    const int workspaces = manager == test::WindowManagerDisplay::Manager::fluxbox ? 4 : 2;
    ASSERT_TRUE(display.start({QSize(1600, 1000), workspaces, manager}, &why)) << why.toStdString();
    const std::unique_ptr<QProcess> child =
        test::startChild(QStringLiteral("exits-under-openbox"), {{QStringLiteral("filter"), filter}},
                         display.environment());
    ASSERT_TRUE(child->waitForStarted(30000));
    // A bound on a hang, not a guess at the length.
    ASSERT_TRUE(child->waitForFinished(900000));
    const QByteArray out = child->readAllStandardOutput();
    const QByteArray err = child->readAllStandardError();
    // The walks' seeds and steps, and each failure with its message (up to the next seed's line).
    bool inFailure = false;
    for (const QByteArray &line : out.split('\n')) {
        if (line.contains("exits walk seed"))
            inFailure = false;
        if (line.contains("Failure") || line.contains("exits_itest.cpp"))
            inFailure = true;
        if (inFailure || line.contains("exits walk seed") || line.startsWith("  "))
            std::cout << line.toStdString() << '\n';
    }
    EXPECT_TRUE(out.contains(passed) && !out.contains("[  FAILED  ]") && !out.contains("[  SKIPPED ]"))
        << out.right(16000).toStdString() << err.right(4000).toStdString();
    EXPECT_EQ(child->exitCode(), 0);
}

TEST(ExitsWalkUnderOpenboxTest, EveryExitIsAnsweredOnceAndNoTypedTextIsLostUnasked)
{
    runUnderOpenbox(QStringLiteral("ExitsWalkTest.*"), "[  PASSED  ] 1 test.");
}

// The keyboard after Keep Editing where a window manager decides it.
const char kKeepEditingCases[] = "ExitsTest.KeepEditingLeavesTheKeyboardInTheForm:"
                                 "ExitsTest.TypedTextInAPaneOfTheMainWindowIsAskedAbout:"
                                 "ExitsTest.TheMainWindowShownAgainAtOnceTakesTheKeyboardAndKeepEditingPutsItInThePane";
TEST(ExitsUnderOpenboxTest, KeepEditingLeavesTheKeyboardInTheFormUnderAWindowManager)
{
    runUnderOpenbox(QString::fromLatin1(kKeepEditingCases), "[  PASSED  ] 3 tests.");
}

// The same under fluxbox, which gives the keyboard its own way (every new window takes it unless it takes none).
TEST(ExitsUnderFluxboxTest, KeepEditingLeavesTheKeyboardInTheFormUnderAWindowManager)
{
    runUnderOpenbox(QString::fromLatin1(kKeepEditingCases), "[  PASSED  ] 3 tests.",
                    test::WindowManagerDisplay::Manager::fluxbox);
}
TEST(ExitsWalkUnderFluxboxTest, EveryExitIsAnsweredOnceAndNoTypedTextIsLostUnasked)
{
    runUnderOpenbox(QStringLiteral("ExitsWalkTest.*"), "[  PASSED  ] 1 test.", test::WindowManagerDisplay::Manager::fluxbox);
}

} // namespace exits_walk
