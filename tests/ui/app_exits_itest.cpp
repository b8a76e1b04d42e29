// The program's app-wide exits from every open window and question, against the fake platform site and panel
// server: quit, the user's sign-out, the remote wipe and a session the server refuses, each over the
// preferences' forwarding page with a typed number or a save under way, the voicemail pane (its media thread
// loading the player's back end), a phonebook edit form and a meet-me PIN change. A quit asks once and then
// ends (the application delegate's quit hook, once), with its windows hidden and the media thread ended; a
// session's end leaves no window or question over the login screen, and no request of the ended session
// reaches the site afterwards.
#include "account/QVXUserProfile.h"
#include "directory/QVKAvatarManager.h"
#include "foundation/HandOver.h"
#include "foundation/Reachability.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "helpers/WindowControllerTest.h"
#include "pbx/MMConferenceManager.h"
#include "shell/QVKRootManager.h"
#include "support/FakeNumberingPlan.h"
#include "support/FakePanelServer.h"
#include "support/FakePlatformServer.h"
#include "support/PhonebookFixtures.h"
#include "support/TestKit.h"
#include "ui/calls/DialPadWidgets.h"
#include "ui/common/ExitWait.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/main/DesktopRootViewController.h"
#include "ui/main/DesktopRootWindowController.h"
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
#include <QDialog>
#include <QJsonArray>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>

using namespace tarnel;
using namespace tarnel::test;
using MenuItem = SideMenuState::MenuItem;

namespace {

constexpr int kExitWait = tarnel::test::kStateWaitMs;
const QString kExitsToken = QStringLiteral("net-token-exits");
const QString kExitsExtension = QStringLiteral("201");

// The windows of the program on screen besides the main window.
QStringList otherVisibleWindows(QWidget *main)
{
    QStringList names;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w != main && w->isVisible())
            names << QString::fromLatin1(w->metaObject()->className()) + u' ' + w->objectName();
    return names;
}

QAbstractButton *exitQuestionButton(QMessageBox *question, QMessageBox::ButtonRole role)
{
    for (QAbstractButton *b : question->buttons())
        if (question->buttonRole(b) == role)
            return b;
    return nullptr;
}

// ---- the application delegate's quit on its own

// A quit asks its question once; Cancel keeps every window, a quit asked for meanwhile is the same quit, and
// once the answer is to go on the windows are hidden and the quit hook is called once.
TEST(AppQuitTest, AQuitAsksOnceAndThenEnds)
{
    QWidget window;
    window.show();
    AppDelegate app;
    app.setMainWindow(&window);
    int questions = 0;
    std::function<void(bool)> pending;
    app.setQuitQuestion([&](std::function<void(bool)> answer) {
        ++questions;
        pending = std::move(answer);
    });
    int quits = 0;
    app.setQuitHook([&] { ++quits; });

    app.quit();
    app.quit();
    EXPECT_EQ(questions, 1) << "one question for a quit asked twice";
    EXPECT_TRUE(window.isVisible());
    std::exchange(pending, nullptr)(false);
    drainEvents();
    EXPECT_EQ(quits, 0) << "Cancel quits nothing";
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(app.isQuitting());

    app.quit();
    EXPECT_EQ(questions, 2) << "a later quit asks again";
    std::exchange(pending, nullptr)(true);
    drainEvents();
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(window.isVisible());
    app.quit();
    drainEvents();
    EXPECT_EQ(questions, 2);
    EXPECT_EQ(quits, 1) << "ends once";
}

// A quit right after a screen asked for the player's back end: the windows are hidden at once, the main thread
// stays free while the media thread finishes what it holds (its back end's load cannot be cut short), and the
// program is ended only once that thread has ended.
TEST(AppQuitTest, AQuitWaitsForTheMediaThreadWithItsWindowsHidden)
{
    MediaThreadPlayer::prepareBackEnd();
    QThread *media = MediaThreadPlayer::mediaThread();
    ASSERT_NE(media, nullptr);
    // The thread kept busy until the test lets it go, as a slow back-end load would keep it.
    QSemaphore letGo;
    QSemaphore busy;
    QObject *onMedia = new QObject;
    onMedia->moveToThread(media);
    runInThreadOf(onMedia, [&] {
        busy.release();
        letGo.acquire();
    });
    QObject::connect(media, &QThread::finished, onMedia, &QObject::deleteLater);
    // Heard on the main thread ahead of the quit's own handler of the same signal (connected before it, queued
    // alike): the quit collects (deletes) the thread before it goes on, so the thread itself cannot be asked.
    bool mediaEnded = false;
    QObject::connect(
        media, &QThread::finished, QCoreApplication::instance(), [&mediaEnded] { mediaEnded = true; },
        Qt::QueuedConnection);
    ASSERT_TRUE(busy.tryAcquire(1, kExitWait));

    QWidget window;
    window.show();
    AppDelegate app;
    app.setMainWindow(&window);
    app.setQuitWait([](std::function<void()> done) { MediaThreadPlayer::endMediaThread(std::move(done)); });
    int quits = 0;
    bool mediaEndedAtQuit = false;
    app.setQuitHook([&] {
        ++quits;
        mediaEndedAtQuit = mediaEnded;
    });
    app.quit();
    EXPECT_FALSE(window.isVisible()) << "hidden before the wait";
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(20);
    tarnel::test::nothingHappensFor(300, "The exit waits for our thread: the program does not end meanwhile",
                                    [&] { return quits == 0; });
    EXPECT_EQ(quits, 0) << "not ended under a running thread of ours";
    EXPECT_EVENTUALLY(ticks > 3, true) << "the main thread is not held meanwhile";
    letGo.release();
    ASSERT_EVENTUALLY(quits, 1, kExitWait);
    EXPECT_TRUE(mediaEndedAtQuit);

    // A player made afterwards has a media thread of its own again.
    MediaThreadPlayer::prepareBackEnd();
    EXPECT_NE(MediaThreadPlayer::mediaThread(), nullptr);
    ASSERT_EVENTUALLY(MediaThreadPlayer::backEndReady(), true, kExitWait);
}

// ---- every exit from every open window

class AppExitsTest : public WindowControllerTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform.start());
        ASSERT_TRUE(panel.start());
        panel.setExpectedToken(kExitsToken);
        panel.respond("getMeetme", [](const QJsonObject &request, int) {
            return QList<QJsonObject>{
                QJsonObject{{"uuid", request.value("uuid").toString()}, {"data", QJsonObject{{"m", QJsonObject{}}}}}};
        });
        site->setUserNumber("12", kExitsExtension);
        site->setForward("2468", "345");
        installNumberingPlanSite(platform, site);
        platform.rest("GET", "v2/get/app/phonebook/", FakeResponse::json(phonebookV2Json(phonebookRecordsJson(2), {})));
        platform.rest("GET", "get/conference/conference/room",
                      FakeResponse::jsonText(R"({"list": [{"confno": "800", "locked": "off", "limit": "10"}]})"));
        platform.rest("POST", "post/app/token/expire", FakeResponse::json(QJsonObject{{"success", true}}));
        registerProgramScreens(ScreenRegistry::shared());
    }

    void TearDown() override
    {
        app.reset();
        WindowControllerTest::TearDown();
    }

    // A signed-in session with its main screen on display (the calling engine is never started here: none of
    // these exits needs it), and the application delegate wired as the program wires it.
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
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setIsSignedIn(true);
        profile->setServer(platform.host());
        profile->setHttpPort(platform.port());
        profile->setExtension(kExitsExtension);
        profile->setPin(QStringLiteral("pin-201"));
        profile->setNetworkToken(kExitsToken);
        profile->setServerVersion(QStringLiteral("5.2"));
        profile->setAclPermission(QVariantMap{{QStringLiteral("InstantMessaging"), QStringLiteral("0")}});
        controller->window()->show();
        controller->loginViewControllerDidLogin(profile);
        EXPECT_EVENTUALLY(controller->rootVC() && controller->contentViewController() == controller->rootVC(), true,
                          kExitWait);
        QVKRootManager &root = controller->rootManager();
        EXPECT_EVENTUALLY(root.webSocketManager() && root.webSocketManager()->isAuthenticated(), true, kExitWait);

        app = std::make_unique<AppDelegate>();
        app->setMainWindow(controller->window());
        app->setQuitQuestion([this](std::function<void(bool)> answer) { controller->askToEndSession(answer); });
        app->setQuitWait([](std::function<void()> done) { MediaThreadPlayer::endMediaThread(std::move(done)); });
        quits = 0;
        requestsAtExit = -1;
        app->setQuitHook([this] {
            ++quits;
            requestsAtExit = int(platform.requests().size());
        });
        QObject::connect(controller.get(), &DesktopRootWindowController::quitRequested, app.get(), &AppDelegate::quit);
        QObject::connect(&root, &QVKRootManager::sessionEnded, controller.get(),
                         [this] { requestsAtExit = int(platform.requests().size()); });
        return qobject_cast<DesktopRootViewController *>(controller->rootVC());
    }

    // Preferences ▸ Call Forwarding, loaded, with 9753 typed (and Save pressed when `save`, its answer held).
    QPointer<QVKCallForwardingSettingsViewController> openForwardingWithTypedNumber(bool save)
    {
        controller->preferenceItem()->trigger();
        auto *window = qobject_cast<QVKSettingsWindow *>(controller->settingsWindow());
        EXPECT_NE(window, nullptr);
        if (!window)
            return nullptr;
        window->settingsList()->openRow(int(SettingsEntry::callForward));
        QPointer<QVKCallForwardingSettingsViewController> page =
            qobject_cast<QVKCallForwardingSettingsViewController *>(window->settingsList()->presentedScreen());
        EXPECT_NE(page, nullptr);
        if (!page)
            return nullptr;
        EXPECT_EVENTUALLY(!page->sheet()->isLoading() && page->sheet()->segment() == CallForwardingSheet::On, true,
                          kExitWait);
        page->numberField()->setFocus();
        page->numberField()->clear();
        QTest::keyClicks(page->numberField(), "9753");
        EXPECT_TRUE(page->sheet()->hasUnsavedNumber());
        if (save) {
            // The PBX takes the number and answers late.
            const auto plan = site;
            platform.rest("POST", "post/numberingplan/numbercallforward", [plan](const RecordedRequest &r) {
                FakeResponse response = FakeResponse::json(
                    plan->createForward(r.parameter("number_id"), r.parameter("call_forward"), r.parameter("overwrite")));
                response.withDelay(1500);
                return response;
            });
            page->saveButton()->click();
            EXPECT_TRUE(page->sheet()->isRequestRunning());
            EXPECT_TRUE(platform.waitForRequests(1));
            EXPECT_EVENTUALLY(hasRequest("numbercallforward"), true, kExitWait);
        }
        return page;
    }

    bool hasRequest(const QString &part) const
    {
        for (const RecordedRequest &r : platform.requests())
            if (r.path.contains(part))
                return true;
        return false;
    }

    // Answers the forwarding page's question, when one is open.
    void answerForwardingQuestion(QMessageBox::ButtonRole role)
    {
        auto *window = qobject_cast<QVKSettingsWindow *>(controller->settingsWindow());
        if (!window || !window->settingsList())
            return;
        auto *page = qobject_cast<QVKCallForwardingSettingsViewController *>(window->settingsList()->presentedScreen());
        if (!page || !page->unsavedQuestion())
            return;
        if (QAbstractButton *button = exitQuestionButton(page->unsavedQuestion(), role))
            button->click();
    }

    // Answers the question an exit asks about forms holding typed text, once it shows.
    void answerTypedTextQuestion(QMessageBox::ButtonRole role)
    {
        const auto question = [this] {
            auto *box = controller->window()->findChild<QMessageBox *>(QStringLiteral("unsavedTextQuestion"));
            return box && box->isVisible() ? box : nullptr;
        };
        ASSERT_EVENTUALLY(question() != nullptr, true, kExitWait) << "the exit threw the typed text away unasked";
        if (QAbstractButton *button = exitQuestionButton(question(), role))
            button->click();
    }

    FakePlatformServer platform;
    FakePanelServer panel;
    std::shared_ptr<FakeNumberingPlan> site = std::make_shared<FakeNumberingPlan>();
    ManualReachabilitySource unreachable{ReachabilityStatus::NotReachable};
    std::unique_ptr<AppDelegate> app;
    int quits = 0;
    // How many requests the site had when the program ended (the quit hook) or the session ended.
    int requestsAtExit = -1;
};

} // namespace

TEST_F(AppExitsTest, EveryExitFromEveryOpenWindowEndsCleanly)
{
    enum class Exit { quit, signOut, remoteWipe, refused };
    struct Open {
        const char *name;
        std::function<void(DesktopRootViewController &)> open;
    };
    const Open opens[] = {
        {"settings with a typed number",
         [this](DesktopRootViewController &) { ASSERT_TRUE(openForwardingWithTypedNumber(false)); }},
        {"a save under way",
         [this](DesktopRootViewController &) { ASSERT_TRUE(openForwardingWithTypedNumber(true)); }},
        {"the voicemail player",
         [](DesktopRootViewController &main) {
             main.showContentFor(MenuItem::voicemail);
             ASSERT_NE(MediaThreadPlayer::mediaThread(), nullptr);
         }},
        {"a phonebook edit form",
         [](DesktopRootViewController &main) {
             main.showContentFor(MenuItem::phonebook);
             auto *phonebook = qobject_cast<QVKPhonebookViewController *>(main.currentContent());
             ASSERT_NE(phonebook, nullptr);
             phonebook->addContactButton()->click();
             ASSERT_NE(phonebook->editForm(), nullptr);
             ASSERT_TRUE(phonebook->editForm()->isVisible());
             QTest::keyClicks(phonebook->editForm()->field(QVContactInputField::firstName), "Ann");
         }},
        {"a meet-me PIN change",
         [](DesktopRootViewController &main) {
             main.showContentFor(MenuItem::conference);
             auto *meetMe = qobject_cast<QVKConferenceRootViewController *>(main.currentContent());
             ASSERT_NE(meetMe, nullptr);
             ASSERT_EVENTUALLY(meetMe->roomList()->model() && meetMe->roomList()->model()->rowCount() > 0, true,
                               kExitWait);
             meetMe->openRoom(0);
             ASSERT_NE(meetMe->controlScreen(), nullptr);
             meetMe->controlScreen()->pinButton()->click();
             auto *form = meetMe->controlScreen()->findChild<QVKConferenceChangePasswordViewController *>();
             ASSERT_NE(form, nullptr);
             ASSERT_TRUE(form->isVisible());
             QTest::keyClicks(form->field(0), "4321");
         }},
    };
    const auto failures = [] { return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); };
    const std::pair<Exit, const char *> exits[] = {{Exit::quit, "quit"},
                                                   {Exit::signOut, "sign-out"},
                                                   {Exit::remoteWipe, "remote wipe"},
                                                   {Exit::refused, "refused by the server"}};
    for (const Open &open : opens) {
        for (const auto &[exit, exitName] : exits) {
            SCOPED_TRACE(std::string(open.name) + " × " + exitName);
            const int failuresBefore = failures();
            DesktopRootViewController *main = startSession();
            ASSERT_NE(main, nullptr);
            QVKRootManager &root = controller->rootManager();
            open.open(*main);
            if (failures() != failuresBefore)
                continue; // the window did not open: no exit to look at
            // What opening the window asked for has landed (all but a save held on purpose): what reaches the
            // site after the exit is then only what the exit let out.
            const int held = open.name == std::string("a save under way") ? 1 : 0;
            ASSERT_EVENTUALLY(QVXNetworkAgent::sharedInstance()->runningRequestCount() <= held, true, kExitWait);
            tarnel::test::nothingHappensFor(
                200, "A moment for what the opening asks last: nothing of it is still to go out at the exit",
                [&] { return root.avatarManager() != nullptr; });
            // The pictures go out on the avatar manager's own agent: those asked for by now have landed too.
            ASSERT_NE(root.avatarManager(), nullptr);
            ASSERT_EVENTUALLY(root.avatarManager()->pendingDownloadCount(), 0, kExitWait);
            QMainWindow *window = controller->window();
            // The forms the user typed into: an exit asks about them first.
            const bool typed = open.name == std::string("a phonebook edit form")
                || open.name == std::string("a meet-me PIN change");

            switch (exit) {
            case Exit::quit:
                controller->quitMenuItem()->trigger();
                // Asked once (about the typed text, or the typed number): Discard, and the quit goes on.
                if (typed)
                    answerTypedTextQuestion(QMessageBox::DestructiveRole);
                answerForwardingQuestion(QMessageBox::DestructiveRole);
                ASSERT_EVENTUALLY(quits, 1, kExitWait);
                EXPECT_EQ(otherVisibleWindows(window), QStringList{});
                EXPECT_FALSE(window->isVisible());
                break;
            case Exit::signOut:
                controller->logoutMenuItem()->trigger();
                if (typed)
                    answerTypedTextQuestion(QMessageBox::DestructiveRole);
                answerForwardingQuestion(QMessageBox::DestructiveRole);
                break;
            case Exit::remoteWipe:
                ASSERT_TRUE(panel.sendReload(QStringLiteral("AppLogoutWipe"), QJsonValue()));
                break;
            case Exit::refused:
                platform.rest("GET", "get/conference/conference/room", FakeResponse::status(401));
                root.conferenceManager()->fetchConferenceList();
                break;
            }
            if (exit != Exit::quit) {
                ASSERT_EVENTUALLY(qobject_cast<QVKLoginViewController *>(controller->contentViewController()) != nullptr,
                                  true, kExitWait);
                drainEvents();
                // The wipe's and the refused token's own alert is the only window over the login screen.
                QStringList left = otherVisibleWindows(window);
                if (QMessageBox *alert = controller->openAlert())
                    left.removeAll(QString::fromLatin1(alert->metaObject()->className()) + u' ' + alert->objectName());
                EXPECT_EQ(left, QStringList{});
                EXPECT_EQ(quits, 0);
            }
            ASSERT_GE(requestsAtExit, 0) << "the exit was reached";
            // Whatever was in flight has landed or was dropped; nothing of the ended session goes out after it.
            waitUntil([] { return QVXNetworkAgent::sharedInstance()->runningRequestCount() == 0; }, kExitWait);
            tarnel::test::nothingHappensFor(1700, "Nothing goes out late either",
                                            [&] { return platform.requests().size(); });
            QStringList late;
            const QList<RecordedRequest> requests = platform.requests();
            for (qsizetype i = requestsAtExit; i < requests.size(); ++i)
                late << requests[i].method + " " + requests[i].path;
            EXPECT_EQ(late, QStringList{});
            EXPECT_EQ(site->forwardNumber(), open.name == std::string("a save under way") ? "9753" : "2468")
                << "a typed number is sent only by the save pressed before the exit";
            site->setForward("2468", "345");
            installNumberingPlanSite(platform, site);
            platform.rest("GET", "get/conference/conference/room",
                          FakeResponse::jsonText(R"({"list": [{"confno": "800", "locked": "off", "limit": "10"}]})"));
        }
    }
}

// Quit while a contact is being added and the site has stalled (it takes the request and never answers), from
// the phonebook tab and from the dial pad's form: the quit says at once that it waits for the change and how
// long at most; "Don't Wait" ends the program at once, Cancel keeps it (a second quit asks again, and the
// first one's wait still holds), and left alone the wait ends at its bound and the program with it.
TEST_F(AppExitsTest, AQuitDuringAStalledPhonebookAddSaysSoAndCanGoOnAtOnce)
{
    struct BoundReset {
        ~BoundReset() { ExitWait::setBoundMsForTesting(ExitWait::kDefaultBoundMs); }
    } boundReset;
    enum class From { phonebookTab, dialPad };
    enum class Then { dontWait, cancelThenBound };
    const struct {
        const char *name;
        From from;
        Then then;
    } cases[] = {
        {"the phonebook tab, Don't Wait", From::phonebookTab, Then::dontWait},
        {"the phonebook tab, Cancel, then the bound", From::phonebookTab, Then::cancelThenBound},
        {"the dial pad's form, Don't Wait", From::dialPad, Then::dontWait},
        {"the dial pad's form, Cancel, then the bound", From::dialPad, Then::cancelThenBound},
    };
    const QString said = "Your phonebook change is still on its way to the server. Tarnel waits up to 3 seconds for "
                         "its answer, so that you learn whether the change was made.";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ExitWait::setBoundMsForTesting(3000);
        DesktopRootViewController *main = startSession();
        ASSERT_NE(main, nullptr);
        // The site takes the add and stalls: no answer within the test.
        platform.rest("POST", "post/app/phonebook/",
                      FakeResponse::json(QJsonObject{{"success", true}}).withDelay(120000));
        QVKEditContactViewController *form = nullptr;
        std::function<ExitWaitNotice *()> notice;
        if (c.from == From::phonebookTab) {
            main->showContentFor(MenuItem::phonebook);
            auto *phonebook = qobject_cast<QVKPhonebookViewController *>(main->currentContent());
            ASSERT_NE(phonebook, nullptr);
            phonebook->addContactButton()->click();
            form = phonebook->editForm();
            notice = [phonebook] { return phonebook->exitNotice(); };
        } else {
            main->showContentFor(MenuItem::call);
            auto *keypad = main->findChild<QVKKeyPadViewController *>();
            ASSERT_NE(keypad, nullptr);
            QTest::keyClicks(keypad->numberInputField(), "2100");
            keypad->addContactButton()->click();
            form = keypad->editContactForm();
            notice = [keypad] { return keypad->exitNotice(); };
        }
        ASSERT_NE(form, nullptr);
        form->field(QVContactInputField::firstName)->setText("Eva");
        form->field(QVContactInputField::phoneNumber)->setText("2100");
        ASSERT_TRUE(form->saveForm());
        ASSERT_EVENTUALLY(hasRequest("post/app/phonebook"), true, kExitWait);

        controller->quitMenuItem()->trigger();
        ASSERT_EVENTUALLY(notice()->box() && notice()->box()->isVisible(), true);
        QPointer<QMessageBox> box = notice()->box();
        EXPECT_EQ(box->text(), said);
        EXPECT_TRUE(controller->window()->isVisible()) << "nothing closes while it waits";
        EXPECT_EQ(quits, 0);
        if (c.then == Then::dontWait) {
            QAbstractButton *dontWait = exitQuestionButton(box, QMessageBox::AcceptRole);
            ASSERT_NE(dontWait, nullptr);
            EXPECT_EQ(dontWait->text(), QString::fromUtf8("Don\u2019t Wait"));
            dontWait->click();
            ASSERT_EVENTUALLY(quits, 1);
        } else {
            ASSERT_NE(exitQuestionButton(box, QMessageBox::RejectRole), nullptr);
            exitQuestionButton(box, QMessageBox::RejectRole)->click();
            EXPECT_FALSE(notice()->box());
            tarnel::test::nothingHappensFor(
                3500, "Past the bound, nothing happens: Cancel kept the program (a pause checks that nothing happens)",
                [&] { return quits == 0 && controller->window()->isVisible(); });
            EXPECT_EQ(quits, 0);
            EXPECT_TRUE(controller->window()->isVisible());
            controller->quitMenuItem()->trigger();
            ASSERT_EVENTUALLY(notice()->box() && notice()->box()->isVisible(), true);
            // The site still has not answered: the wait ends at its bound, and the quit with it.
            ASSERT_EVENTUALLY(quits, 1, kExitWait);
        }
        EXPECT_FALSE(controller->window()->isVisible());
        EXPECT_FALSE(notice()->box());
        EXPECT_EQ(otherVisibleWindows(controller->window()), QStringList{});
    }
}

// Quit while a forwarding save is on its way and the PBX has stalled: the same notice as the phonebook's says at
// once that the quit waits and how long at most (not nothing for the whole wait); "Don't Wait" ends the program
// at once, Cancel keeps it, and a second quit left alone ends at the bound.
TEST_F(AppExitsTest, AQuitDuringAStalledForwardingSaveSaysSoAndCanGoOnAtOnce)
{
    struct BoundReset {
        ~BoundReset() { ExitWait::setBoundMsForTesting(ExitWait::kDefaultBoundMs); }
    } boundReset;
    enum class Then { dontWait, cancelThenBound };
    const struct {
        const char *name;
        Then then;
    } cases[] = {{"Don't Wait", Then::dontWait}, {"Cancel, then the bound", Then::cancelThenBound}};
    const QString said = "Your call forwarding change is still on its way to the server. Tarnel waits up to 3 seconds "
                         "for its answer, so that you learn whether the change was made.";
    const auto notice = [] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(w);
                box && box->objectName() == QLatin1String("exitWaitNotice") && box->isVisible())
                return box;
        return static_cast<QMessageBox *>(nullptr);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ExitWait::setBoundMsForTesting(3000);
        DesktopRootViewController *main = startSession();
        ASSERT_NE(main, nullptr);
        QPointer<QVKCallForwardingSettingsViewController> page = openForwardingWithTypedNumber(false);
        ASSERT_TRUE(page);
        // The PBX takes the save and stalls: no answer within the test.
        platform.rest("POST", "post/numberingplan/numbercallforward",
                      FakeResponse::json(QJsonObject{{"success", true}}).withDelay(120000));
        page->saveButton()->click();
        ASSERT_TRUE(page->sheet()->isRequestRunning());
        ASSERT_EVENTUALLY(hasRequest("numbercallforward"), true, kExitWait);

        controller->quitMenuItem()->trigger();
        ASSERT_EVENTUALLY(notice() != nullptr, true);
        QPointer<QMessageBox> box = notice();
        EXPECT_EQ(box->text(), said);
        EXPECT_TRUE(controller->window()->isVisible()) << "nothing closes while it waits";
        EXPECT_EQ(quits, 0);
        if (c.then == Then::dontWait) {
            QAbstractButton *dontWait = exitQuestionButton(box, QMessageBox::AcceptRole);
            ASSERT_NE(dontWait, nullptr);
            EXPECT_EQ(dontWait->text(), QString::fromUtf8("Don\u2019t Wait"));
            dontWait->click();
            ASSERT_EVENTUALLY(quits, 1);
        } else {
            ASSERT_NE(exitQuestionButton(box, QMessageBox::RejectRole), nullptr);
            exitQuestionButton(box, QMessageBox::RejectRole)->click();
            EXPECT_EQ(notice(), nullptr);
            tarnel::test::nothingHappensFor(
                3500, "Past the bound, nothing happens: Cancel kept the program (a pause checks that nothing happens)",
                [&] { return quits == 0 && controller->window()->isVisible(); });
            EXPECT_EQ(quits, 0);
            EXPECT_TRUE(controller->window()->isVisible());
            controller->quitMenuItem()->trigger();
            ASSERT_EVENTUALLY(notice() != nullptr, true);
            // The PBX still has not answered: the wait ends at its bound, and the quit with it.
            ASSERT_EVENTUALLY(quits, 1, kExitWait);
        }
        EXPECT_FALSE(controller->window()->isVisible());
        EXPECT_EQ(notice(), nullptr);
        EXPECT_EQ(otherVisibleWindows(controller->window()), QStringList{});
        installNumberingPlanSite(platform, site);
    }
}

// Quit over a typed forwarding number: Cancel keeps the program and every window; Save sends the number and
// ends the program once the PBX has answered; a save under way is waited for before the end.
TEST_F(AppExitsTest, AQuitOverATypedNumberCancelsOrSavesThenEnds)
{
    DesktopRootViewController *main = startSession();
    ASSERT_NE(main, nullptr);
    QPointer<QVKCallForwardingSettingsViewController> page = openForwardingWithTypedNumber(false);
    ASSERT_TRUE(page);
    QWidget *settings = controller->settingsWindow();

    controller->quitMenuItem()->trigger();
    ASSERT_TRUE(page->unsavedQuestion());
    EXPECT_TRUE(controller->window()->isVisible()) << "nothing closes before the answer";
    EXPECT_TRUE(settings->isVisible());
    answerForwardingQuestion(QMessageBox::RejectRole);
    tarnel::test::nothingHappensFor(300, "Cancel ends nothing: no quit, and the windows and the typed number stay",
                                    [&] {
                                        return quits == 0 && controller->window()->isVisible() && settings->isVisible()
                                            && page->numberField()->text() == "9753";
                                    });
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(page->numberField()->text(), "9753");

    controller->quitMenuItem()->trigger();
    ASSERT_TRUE(page->unsavedQuestion());
    answerForwardingQuestion(QMessageBox::AcceptRole);
    EXPECT_EQ(quits, 0) << "not before the PBX answered";
    ASSERT_EVENTUALLY(quits, 1, kExitWait);
    EXPECT_EQ(site->forwardNumber(), "9753");
    EXPECT_FALSE(controller->window()->isVisible());
    EXPECT_FALSE(settings->isVisible());
    tarnel::test::nothingHappensFor(500, "No second quit follows", [&] { return quits == 1; });
    EXPECT_EQ(quits, 1);
}

// The user's sign-out over a typed number asks like a quit: Cancel keeps the session, Save sends the number
// with the session's token before the sign-out, and the login screen comes up without the settings window.
TEST_F(AppExitsTest, ASignOutOverATypedNumberAsksFirst)
{
    DesktopRootViewController *main = startSession();
    ASSERT_NE(main, nullptr);
    QPointer<QVKCallForwardingSettingsViewController> page = openForwardingWithTypedNumber(false);
    ASSERT_TRUE(page);

    controller->logoutMenuItem()->trigger();
    ASSERT_TRUE(page->unsavedQuestion());
    EXPECT_FALSE(controller->rootManager().isSigningOut()) << "not before the answer";
    answerForwardingQuestion(QMessageBox::RejectRole);
    tarnel::test::nothingHappensFor(300, "Cancel ends nothing: the session stays, and no token is expired",
                                    [&] { return controller->rootManager().isBuilt() && !hasRequest("token/expire"); });
    EXPECT_TRUE(controller->rootManager().isBuilt());
    EXPECT_FALSE(hasRequest("token/expire"));

    controller->logoutMenuItem()->trigger();
    answerForwardingQuestion(QMessageBox::AcceptRole);
    ASSERT_EVENTUALLY(qobject_cast<QVKLoginViewController *>(controller->contentViewController()) != nullptr, true,
                      kExitWait);
    EXPECT_EQ(site->forwardNumber(), "9753");
    // The forward went out before the sign-out, with the session's token.
    qsizetype create = -1, expire = -1;
    const QList<RecordedRequest> requests = platform.requests();
    for (qsizetype i = 0; i < requests.size(); ++i) {
        if (requests[i].path.contains("numbercallforward")) {
            create = i;
            EXPECT_EQ(requests[i].header("X-zelvo-App-Token"), kExitsToken.toUtf8());
        }
        if (requests[i].path.contains("token/expire"))
            expire = i;
    }
    ASSERT_GE(create, 0);
    EXPECT_LT(create, expire);
    drainEvents();
    EXPECT_EQ(controller->settingsWindow(), nullptr);
    EXPECT_EQ(otherVisibleWindows(controller->window()), QStringList{});
}

// The server ends the session (it refuses the token, or wipes the device) while an exit's question waits over
// a typed forwarding number: the question goes unanswered, nothing more is sent (no sign-out with the refused
// token), the program stays, and the login screen shows that end's own alert, set up once.
TEST_F(AppExitsTest, AServerEndingTheSessionWhileAnExitAsksDropsTheQuestionAndShowsItsAlert)
{
    enum class Question { signOut, quit };
    enum class End { refused, remoteWipe };
    struct Case {
        const char *name;
        Question question;
        End end;
        QString alert;
    };
    const Case cases[] = {
        {"sign-out's question × token refused", Question::signOut, End::refused, QVKRootManager::kTokenExpiredAlert},
        {"sign-out's question × remote wipe", Question::signOut, End::remoteWipe, QVKRootManager::kRemoteWipeAlert},
        {"quit's question × token refused", Question::quit, End::refused, QVKRootManager::kTokenExpiredAlert},
        {"quit's question × remote wipe", Question::quit, End::remoteWipe, QVKRootManager::kRemoteWipeAlert},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DesktopRootViewController *main = startSession();
        ASSERT_NE(main, nullptr);
        QVKRootManager &root = controller->rootManager();
        QPointer<QVKCallForwardingSettingsViewController> page = openForwardingWithTypedNumber(false);
        ASSERT_TRUE(page);
        ASSERT_EVENTUALLY(QVXNetworkAgent::sharedInstance()->runningRequestCount(), 0, kExitWait);
        tarnel::test::nothingHappensFor(200, "Nothing of the opening is still on its way when the question comes",
                                        [] { return QVXNetworkAgent::sharedInstance()->runningRequestCount() == 0; });

        if (c.question == Question::signOut)
            controller->logoutMenuItem()->trigger();
        else
            controller->quitMenuItem()->trigger();
        ASSERT_TRUE(page->unsavedQuestion());
        if (c.end == End::refused) {
            platform.rest("GET", "get/conference/conference/room", FakeResponse::status(401));
            root.conferenceManager()->fetchConferenceList();
        } else {
            ASSERT_TRUE(panel.sendReload(QStringLiteral("AppLogoutWipe"), QJsonValue()));
        }
        ASSERT_EVENTUALLY(qobject_cast<QVKLoginViewController *>(controller->contentViewController()) != nullptr, true,
                          kExitWait);
        // The login screen is set up once: the one that came up is the one that stays.
        const QPointer<QWidget> login = controller->contentViewController();
        ASSERT_GE(requestsAtExit, 0);
        waitUntil([] { return QVXNetworkAgent::sharedInstance()->runningRequestCount() == 0; }, kExitWait);
        tarnel::test::nothingHappensFor(1700, "Nothing of the ended session goes out late either",
                                        [&] { return platform.requests().size(); });

        QStringList late;
        const QList<RecordedRequest> requests = platform.requests();
        for (qsizetype i = requestsAtExit; i < requests.size(); ++i)
            late << requests[i].method + " " + requests[i].path;
        EXPECT_EQ(late, QStringList{}) << "nothing is sent with the ended session's token";
        EXPECT_FALSE(hasRequest("token/expire"));
        ASSERT_NE(controller->openAlert(), nullptr);
        EXPECT_EQ(controller->openAlert()->text(), c.alert);
        EXPECT_EQ(controller->contentViewController(), login.data());
        QStringList left = otherVisibleWindows(controller->window());
        if (QMessageBox *alert = controller->openAlert())
            left.removeAll(QString::fromLatin1(alert->metaObject()->className()) + u' ' + alert->objectName());
        EXPECT_EQ(left, QStringList{}) << "no question or window of the ended session stays";
        EXPECT_EQ(quits, 0) << "the quit was asked about the ended session: it goes with it";
        EXPECT_TRUE(controller->window()->isVisible());
        EXPECT_EQ(site->forwardNumber(), "2468") << "the typed number is not sent";
        if (controller->openAlert())
            controller->openAlert()->close();
        site->setForward("2468", "345");
        installNumberingPlanSite(platform, site);
        platform.rest("GET", "get/conference/conference/room",
                      FakeResponse::jsonText(R"({"list": [{"confno": "800", "locked": "off", "limit": "10"}]})"));
    }
}
