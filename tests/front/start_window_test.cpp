// The program's window before its session library is open: the first content from the stored account, what it
// keeps for the session while the library loads (URLs, a completed sign-in, the stored record it opens) and hands
// over in order, and the one message a library that cannot be opened leaves. The session is a fake here: the
// seam is the factory.
#include "account/QVKLoginResultProcessor.h"
#include "account/QVProfileManager.h"
#include "account/QVXUserProfile.h"
#include "foundation/StoredPasswordKey.h"
#include "foundation/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TestKit.h"
#include "ui/common/ScreenFit.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/Theme.h"
#include "ui/shell/QVKLoginViewController.h"
#include "ui/shell/SessionFactory.h"
#include "ui/shell/ShellScreens.h"
#include "ui/shell/StartWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

using namespace tarnel;
using namespace tarnel::test;

namespace {

class RecordingSession : public Session
{
public:
    explicit RecordingSession(QStringList *log) : m_log(log) {}
    void receiveURL(const QUrl &url) override { *m_log << QStringLiteral("url ") + url.toString(); }

private:
    QStringList *m_log;
};

// Records what the front hands over, in order, and keeps the window as the session would.
class RecordingFactory : public SessionFactory
{
public:
    void registerScreens(ScreenRegistry &registry) override
    {
        log << QStringLiteral("register");
        registry.registerScene(QStringLiteral("QVKKeyPadViewController"), QStringLiteral("DesktopRootViewController"),
                               [](QWidget *parent) { return new QWidget(parent); });
    }
    std::unique_ptr<Session> startSession(SessionStart start) override
    {
        log << QStringLiteral("start");
        window = std::move(start.window);
        signedIn = start.signedIn;
        storedRecord = start.storedRecord;
        quit = start.quit;
        return std::make_unique<RecordingSession>(&log);
    }
    void prepareSession() override { log << QStringLiteral("prepare"); }
    void loadDeferredLibraries() override { log << QStringLiteral("deferred"); }

    QStringList log;
    std::unique_ptr<QMainWindow> window;
    std::shared_ptr<QVXUserProfile> signedIn;
    std::shared_ptr<QVXUserProfile> storedRecord;
    std::function<void()> quit;
};

QVXUserProfile storedRecord()
{
    QVXUserProfile p;
    p.setIsSignedIn(true);
    p.setServer(QStringLiteral("pbx.example.test"));
    p.setExtension(QStringLiteral("100"));
    p.setFullName(QStringLiteral("Ada Lovelace"));
    p.setPin(QStringLiteral("pin-100"));
    p.setNetworkToken(QStringLiteral("token-100"));
    return p;
}

class StartWindowTest : public ::testing::Test
{
protected:
    StartWindowTest() { registerShellScreens(registry); }

    QString connectingText(const StartWindow &start, const char *name) const
    {
        const auto *label = start.content()->findChild<QLabel *>(QString::fromLatin1(name));
        return label ? label->text() : QStringLiteral("<no %1>").arg(QString::fromLatin1(name));
    }

    ScreenRegistry registry;
};

} // namespace

TEST_F(StartWindowTest, TheFirstContentFollowsTheStoredAccount)
{
    struct Case {
        const char *name;
        bool stored;
        QVariant port; // invalid: none stored
        bool frame;
    };
    const Case cases[] = {
        {"nothing stored", false, QVariant(), false},
        {"a valid record without the SIP port", true, QVariant(), false},
        {"a valid record, SIP port as a number", true, 5060, false},
        {"a valid record and the SIP port", true, QStringLiteral("5060"), true},
        {"a record without a token, SIP port", false, QStringLiteral("5060"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QVXUserProfile record = c.stored || c.port.isValid() ? storedRecord() : QVXUserProfile();
        if (!c.stored && c.port.isValid())
            record.setNetworkToken(QString());
        record.saveUserProfile();
        record.savePasswords();
        if (c.port.isValid())
            SecureSuite().setObject(QVKLoginResultProcessor::kServerPortKey, c.port);
        else
            SecureSuite().remove(QVKLoginResultProcessor::kServerPortKey);

        StartWindow start(&registry);
        start.showFirstContent();
        ASSERT_NE(start.content(), nullptr);
        if (c.frame) {
            EXPECT_EQ(start.content()->objectName(), StartWindow::kConnectingFrameName);
            EXPECT_EQ(connectingText(start, "connectingAccount"), QStringLiteral("Ada Lovelace"));
            EXPECT_EQ(connectingText(start, "connectingState"), QStringLiteral("Connecting…"));
        } else {
            EXPECT_NE(qobject_cast<QVKLoginViewController *>(start.content()), nullptr);
        }
        EXPECT_EQ(start.window()->minimumSize(), QSize(980, 680));
        EXPECT_EQ(start.state(), StartWindow::State::Loading);
    }
}

TEST_F(StartWindowTest, URLsWaitForTheSessionAndReachItInOrder)
{
    StartWindow start(&registry);
    start.showFirstContent();
    QMainWindow *window = start.window();
    auto *login = qobject_cast<QVKLoginViewController *>(start.content());
    ASSERT_NE(login, nullptr);
    login->serverInputField()->setText(QStringLiteral("typed.example.test"));

    // The first start's URL, then a second start's.
    start.receiveURL(QUrl(QStringLiteral("tarnel://100@pbx.example.test/login")));
    start.receiveURL(QUrl(QStringLiteral("tarnel://100@pbx.example.test/login/call?call-target=200")));
    EXPECT_EQ(start.queuedURLs().size(), 2);

    RecordingFactory factory;
    start.sessionLoaded(&factory);
    // Prepared in this turn, started in the next: a URL arriving in between waits with the others.
    EXPECT_EQ(factory.log, (QStringList{QStringLiteral("register"), QStringLiteral("prepare")}));
    EXPECT_EQ(start.state(), StartWindow::State::Loading);
    start.receiveURL(QUrl(QStringLiteral("tarnel://100@pbx.example.test/login/call?call-target=250")));
    start.sessionLoaded(&factory); // told twice: prepared once, started once
    drainEvents();
    EXPECT_EQ(factory.log,
              (QStringList{QStringLiteral("register"), QStringLiteral("prepare"), QStringLiteral("deferred"),
                           QStringLiteral("start"), QStringLiteral("url tarnel://100@pbx.example.test/login"),
                           QStringLiteral("url tarnel://100@pbx.example.test/login/call?call-target=200"),
                           QStringLiteral("url tarnel://100@pbx.example.test/login/call?call-target=250")}));
    EXPECT_TRUE(registry.has(QStringLiteral("QVKKeyPadViewController"), QStringLiteral("DesktopRootViewController")));
    EXPECT_EQ(start.state(), StartWindow::State::Started);
    EXPECT_TRUE(start.queuedURLs().isEmpty());
    // The same window, with the same login screen and what was typed in it.
    EXPECT_EQ(factory.window.get(), window);
    EXPECT_EQ(start.window(), window);
    EXPECT_EQ(start.content(), login);
    EXPECT_EQ(login->serverInputField()->text(), QStringLiteral("typed.example.test"));
    EXPECT_EQ(factory.signedIn, nullptr);
    EXPECT_EQ(factory.storedRecord, nullptr) << "nothing stored, nothing opened";

    // From now on a URL goes straight on.
    start.receiveURL(QUrl(QStringLiteral("tarnel://100@pbx.example.test/login/call?call-target=300")));
    EXPECT_EQ(factory.log.last(), QStringLiteral("url tarnel://100@pbx.example.test/login/call?call-target=300"));
    // The session's quit reaches the program.
    QSignalSpy quit(&start, &StartWindow::quitRequested);
    ASSERT_TRUE(factory.quit);
    factory.quit();
    EXPECT_EQ(quit.count(), 1);
}

TEST_F(StartWindowTest, ASignInBeforeTheSessionShowsTheFrameAndGoesOnWithTheSession)
{
    StartWindow start(&registry);
    start.showFirstContent();
    auto profile = std::make_shared<QVXUserProfile>(storedRecord());
    profile->setFullName(QString());

    start.loginViewControllerDidLogin(profile);
    drainEvents();
    ASSERT_EQ(start.content()->objectName(), StartWindow::kConnectingFrameName);
    // Without a full name the extension stands for the account.
    EXPECT_EQ(connectingText(start, "connectingAccount"), QStringLiteral("100"));
    EXPECT_EQ(start.pendingSignIn(), profile);

    RecordingFactory factory;
    start.sessionLoaded(&factory);
    drainEvents();
    EXPECT_EQ(factory.signedIn, profile);
    EXPECT_EQ(start.pendingSignIn(), nullptr);
}

TEST_F(StartWindowTest, ASessionThatCannotBeOpenedLeavesOneMessageAndAWayToQuit)
{
    StartWindow start(&registry);
    start.showFirstContent();
    start.receiveURL(QUrl(QStringLiteral("tarnel://100@pbx.example.test/login")));
    LogCapture log;

    start.sessionFailed(QStringLiteral("cannot open /nowhere/libtarnel_session.so"));
    EXPECT_EQ(start.state(), StartWindow::State::Failed);
    ASSERT_EQ(start.content()->objectName(), StartWindow::kLoadFailureName);
    const auto *message = start.content()->findChild<QLabel *>(QStringLiteral("loadFailureMessage"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(),
              QStringLiteral("Tarnel cannot start: a part of the program is missing or damaged. "
                             "Reinstall Tarnel, then start it again."));
    EXPECT_EQ(message->accessibleName(), message->text());
    // The loader's words, which name what is missing, are on screen too, to be selected and copied.
    const auto *detail = start.content()->findChild<QLabel *>(QStringLiteral("loadFailureDetail"));
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->text(), QStringLiteral("What could not be loaded: cannot open /nowhere/libtarnel_session.so"));
    EXPECT_EQ(detail->textFormat(), Qt::PlainText);
    EXPECT_EQ(detail->accessibleName(), detail->text());
    EXPECT_TRUE(detail->textInteractionFlags().testFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard));
    EXPECT_NE(detail->focusPolicy() & Qt::TabFocus, 0);
    // A loader's words with a long path in them fit the window at its minimum size.
    StartWindow longer(&registry);
    longer.showFirstContent();
    longer.sessionFailed(QStringLiteral("Cannot load library /opt/") + QStringLiteral("folder/").repeated(60)
                         + QStringLiteral("libtarnel_session.so: (libebook-1.2.so.21: cannot open shared object file: "
                                          "No such file or directory)"));
    ASSERT_EQ(longer.content()->objectName(), StartWindow::kLoadFailureName);
    EXPECT_LE(longer.content()->minimumSizeHint().width(), StartWindow::kMinimumSize.width());
    EXPECT_TRUE(log.contains(QStringLiteral("the program cannot start a session: cannot open "
                                            "/nowhere/libtarnel_session.so")));
    EXPECT_TRUE(start.queuedURLs().isEmpty());

    QSignalSpy quit(&start, &StartWindow::quitRequested);
    auto *button = start.content()->findChild<QPushButton *>(QStringLiteral("quitButton"));
    ASSERT_NE(button, nullptr);
    button->click();
    EXPECT_EQ(quit.count(), 1);

    // Nothing starts afterwards, and URLs find no session to wait for.
    RecordingFactory factory;
    start.sessionLoaded(&factory);
    start.receiveURL(QUrl(QStringLiteral("tarnel://100@pbx.example.test/login")));
    EXPECT_TRUE(factory.log.isEmpty());
    EXPECT_EQ(start.session(), nullptr);
    EXPECT_TRUE(start.queuedURLs().isEmpty());
}

TEST_F(StartWindowTest, AStoredAccountsRecordIsOpenedWhileTheLibraryLoadsAndHandedToTheSession)
{
    QVXUserProfile record = storedRecord();
    record.setSipPassword(QStringLiteral("sip-secret-100"));
    record.setXmppPassword(QStringLiteral("xmpp-secret-100"));
    record.saveUserProfile();
    record.savePasswords();
    SecureSuite().setString(QVKLoginResultProcessor::kServerPortKey, QStringLiteral("5060"));

    StartWindow start(&registry);
    start.showFirstContent();
    ASSERT_EQ(start.content()->objectName(), StartWindow::kConnectingFrameName);
    RecordingFactory factory;
    start.sessionLoaded(&factory);

    // The session gets the values opened, so it derives none of their keys again.
    ASSERT_EVENTUALLY(factory.storedRecord != nullptr, true);
    EXPECT_EQ(factory.signedIn, nullptr);
    EXPECT_EQ(factory.storedRecord->server(), QStringLiteral("pbx.example.test"));
    EXPECT_EQ(factory.storedRecord->extension(), QStringLiteral("100"));
    EXPECT_EQ(factory.storedRecord->pin(), QStringLiteral("pin-100"));
    EXPECT_EQ(factory.storedRecord->sipPassword(), QStringLiteral("sip-secret-100"));
    EXPECT_EQ(factory.storedRecord->xmppPassword(), QStringLiteral("xmpp-secret-100"));
    EXPECT_EQ(factory.storedRecord->networkToken(), QStringLiteral("token-100"));
    EXPECT_TRUE(factory.storedRecord->isValidUserProfile());

    // A library that cannot be opened leaves no opened record behind.
    StartWindow failing(&registry);
    failing.showFirstContent();
    failing.sessionFailed(QStringLiteral("cannot open /nowhere/libtarnel_session.so"));
    RecordingFactory late;
    failing.sessionLoaded(&late);
    EXPECT_EQ(late.storedRecord, nullptr);

    // The next tests start signed out.
    SecureSuite().remove(QVKLoginResultProcessor::kServerPortKey);
}

// A start that asks the keychain after its window is shown opens the stored record only once it is told the
// keychain has answered; a library that arrived meanwhile waits for the record, then starts the session with it.
// Opening the record derives keys (tens of milliseconds, far more on a busy machine): a library that is ready
// first waits for it without holding the window's loop, and the session starts with the record once it is open.
TEST_F(StartWindowTest, TheSessionWaitsForTheRecordsOpeningWithoutHoldingTheLoop)
{
    QVXUserProfile record = storedRecord();
    record.saveUserProfile();
    record.savePasswords();
    SecureSuite().setString(QVKLoginResultProcessor::kServerPortKey, QStringLiteral("5060"));

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    StartWindow start(&registry);
    start.setRecordOpener([released] {
        // own limit: a bound on the opener's thread should the test never release it; the test waits on its own
        released.wait_for(std::chrono::seconds(5));
        return std::make_shared<QVXUserProfile>(storedRecord());
    });
    start.showFirstContent();
    ASSERT_EQ(start.content()->objectName(), StartWindow::kConnectingFrameName);

    RecordingFactory factory;
    start.sessionLoaded(&factory);
    drainEvents();
    EXPECT_TRUE(factory.log.isEmpty()) << "the opening is still going on";
    EXPECT_EQ(start.state(), StartWindow::State::Loading);
    start.receiveURL(QUrl(QStringLiteral("tarnel://100@pbx.example.test/login")));

    release.set_value();
    ASSERT_EVENTUALLY(factory.log, testing::Contains(QStringLiteral("start")));
    EXPECT_EQ(factory.log, (QStringList{QStringLiteral("register"), QStringLiteral("prepare"), QStringLiteral("deferred"),
                           QStringLiteral("start"),
                                        QStringLiteral("url tarnel://100@pbx.example.test/login")}));
    ASSERT_NE(factory.storedRecord, nullptr);
    EXPECT_EQ(factory.storedRecord->pin(), QStringLiteral("pin-100"));
    EXPECT_EQ(start.state(), StartWindow::State::Started);

    record.clearAndSave();
    SecureSuite().remove(QVKLoginResultProcessor::kServerPortKey);
}

TEST_F(StartWindowTest, ARecordOpenedLaterHoldsTheSessionUntilItIsOpened)
{
    QVXUserProfile record = storedRecord();
    record.setSipPassword(QStringLiteral("sip-secret-100"));
    record.saveUserProfile();
    record.savePasswords();
    SecureSuite().setString(QVKLoginResultProcessor::kServerPortKey, QStringLiteral("5060"));

    StartWindow start(&registry);
    QSignalSpy needed(&start, &StartWindow::sessionNeeded);
    start.prepareFirstContent(StartWindow::RecordOpening::Later);
    EXPECT_EQ(needed.count(), 1) << "the library loads beside the keychain's question";
    start.showFirstContent();
    ASSERT_EQ(start.content()->objectName(), StartWindow::kConnectingFrameName);

    RecordingFactory factory;
    start.sessionLoaded(&factory);
    drainEvents();
    EXPECT_TRUE(factory.log.isEmpty()) << "the session waits for the record";
    EXPECT_EQ(start.state(), StartWindow::State::Loading);
    start.receiveURL(QUrl(QStringLiteral("tarnel://100@pbx.example.test/login/call?call-target=200")));

    start.openStoredRecord();
    EXPECT_TRUE(factory.log.isEmpty()) << "at the next turn";
    ASSERT_EVENTUALLY(factory.log, testing::Contains(QStringLiteral("start")));
    EXPECT_EQ(factory.log,
              (QStringList{QStringLiteral("register"), QStringLiteral("prepare"), QStringLiteral("deferred"),
                           QStringLiteral("start"),
                           QStringLiteral("url tarnel://100@pbx.example.test/login/call?call-target=200")}));
    EXPECT_EQ(start.state(), StartWindow::State::Started);
    ASSERT_NE(factory.storedRecord, nullptr);
    EXPECT_EQ(factory.storedRecord->pin(), QStringLiteral("pin-100"));
    EXPECT_EQ(factory.storedRecord->sipPassword(), QStringLiteral("sip-secret-100"));
    EXPECT_EQ(factory.storedRecord->networkToken(), QStringLiteral("token-100"));
    start.openStoredRecord(); // once only
    drainEvents();
    EXPECT_EQ(factory.log.size(), 5);

    // Told after the library could not be opened: nothing is opened for no one.
    StartWindow failing(&registry);
    failing.prepareFirstContent(StartWindow::RecordOpening::Later);
    failing.showFirstContent();
    failing.sessionFailed(QStringLiteral("cannot open /nowhere/libtarnel_session.so"));
    EXPECT_EQ(failing.state(), StartWindow::State::Failed);
    failing.openStoredRecord();
    RecordingFactory late;
    failing.sessionLoaded(&late);
    drainEvents();
    EXPECT_TRUE(late.log.isEmpty());

    record.clearAndSave();
    SecureSuite().remove(QVKLoginResultProcessor::kServerPortKey);
}

// Without a keychain secret ever made here, every sealed value is sealed with the setting's password: the record
// starts opening before the keychain's answer, yet the session still waits for openStoredRecord() (the keychain's
// answer) and then gets the opened values. With a secret made, nothing opens before the answer.
TEST_F(StartWindowTest, ARecordOpenedAheadOfTheKeychainStillWaitsForItsAnswer)
{
    QVXUserProfile record = storedRecord();
    record.setSipPassword(QStringLiteral("sip-secret-100"));
    record.saveUserProfile();
    record.savePasswords();
    SecureSuite().setString(QVKLoginResultProcessor::kServerPortKey, QStringLiteral("5060"));
    SecureSuite().remove(StoredPasswordKey::secretMadeKey());

    StartWindow start(&registry);
    start.prepareFirstContent(StartWindow::RecordOpening::Later);
    start.showFirstContent();
    EXPECT_FALSE(start.storedRecordOpening()) << "held for the keychain";
    ASSERT_TRUE(StartWindow::recordOpensBeforeKeychain());
    EXPECT_TRUE(start.openStoredRecordAhead());
    EXPECT_TRUE(start.storedRecordOpening());
    EXPECT_FALSE(start.openStoredRecordAhead()) << "once only";

    RecordingFactory factory;
    start.sessionLoaded(&factory);
    drainEvents();
    EXPECT_TRUE(factory.log.isEmpty()) << "the session waits for the keychain's answer";
    EXPECT_EQ(start.state(), StartWindow::State::Loading);

    start.openStoredRecord();
    ASSERT_EVENTUALLY(factory.log, testing::Contains(QStringLiteral("start")));
    EXPECT_EQ(factory.log, (QStringList{QStringLiteral("register"), QStringLiteral("prepare"),
                                        QStringLiteral("deferred"), QStringLiteral("start")}));
    ASSERT_NE(factory.storedRecord, nullptr);
    EXPECT_EQ(factory.storedRecord->pin(), QStringLiteral("pin-100"));
    EXPECT_EQ(factory.storedRecord->sipPassword(), QStringLiteral("sip-secret-100"));
    EXPECT_EQ(factory.storedRecord->networkToken(), QStringLiteral("token-100"));

    // A keychain secret was made by this installation: values may be sealed with it, so the record waits.
    SecureSuite().setBool(StoredPasswordKey::secretMadeKey(), true);
    StartWindow sealed(&registry);
    sealed.prepareFirstContent(StartWindow::RecordOpening::Later);
    sealed.showFirstContent();
    EXPECT_FALSE(StartWindow::recordOpensBeforeKeychain());
    EXPECT_FALSE(sealed.openStoredRecordAhead());
    EXPECT_FALSE(sealed.storedRecordOpening());
    sealed.openStoredRecord();
    EXPECT_TRUE(sealed.storedRecordOpening());
    RecordingFactory later;
    sealed.sessionLoaded(&later);
    ASSERT_EVENTUALLY(later.storedRecord != nullptr, true);
    EXPECT_EQ(later.storedRecord->pin(), QStringLiteral("pin-100"));

    SecureSuite().remove(StoredPasswordKey::secretMadeKey());
    record.clearAndSave();
    SecureSuite().remove(QVKLoginResultProcessor::kServerPortKey);
}

// The keychain is asked once the login screen is shown: its answer fills the form again from the default saved
// profile (whose password could not be opened before it), unless the user has turned to the screen meanwhile.
TEST_F(StartWindowTest, TheKeychainsAnswerFillsAnUntouchedLoginScreenAgain)
{
    struct Case {
        const char *name;
        bool touched;
    };
    for (const Case c : {Case{"untouched", false}, Case{"a key pressed first", true}}) {
        SCOPED_TRACE(c.name);
        StartWindow start(&registry);
        start.prepareFirstContent(StartWindow::RecordOpening::Later);
        start.showFirstContent();
        start.window()->show();
        auto *login = qobject_cast<QVKLoginViewController *>(start.content());
        ASSERT_NE(login, nullptr);
        EXPECT_EQ(login->passwordInputField()->text(), QString());
        if (c.touched)
            QTest::keyClick(login->extensionInputField(), Qt::Key_7);

        // What the keychain's secret opens.
        QVProfileManager profiles;
        profiles.saveProfile(QStringLiteral("pbx.example.test"), QStringLiteral("100"), QStringLiteral("pin-100"), true);
        profiles.setDefaultProfile(QStringLiteral("100@pbx.example.test"));
        start.storedSecretsReady();

        if (c.touched) {
            EXPECT_EQ(login->serverInputField()->text(), QString());
            EXPECT_EQ(login->extensionInputField()->text(), QStringLiteral("7"));
            EXPECT_EQ(login->passwordInputField()->text(), QString());
        } else {
            EXPECT_EQ(login->serverInputField()->text(), QStringLiteral("pbx.example.test"));
            EXPECT_EQ(login->extensionInputField()->text(), QStringLiteral("100"));
            EXPECT_EQ(login->passwordInputField()->text(), QStringLiteral("pin-100"));
            EXPECT_TRUE(login->savePasswordButton()->isChecked());
        }
        profiles.removeProfile(QStringLiteral("pbx.example.test"), QStringLiteral("100"), true);
    }
}

// The session library loads when the start needs it: at once for a stored account; at the login screen not
// before the user turns to it, a URL arrives or a sign-in completes, and only once.
TEST_F(StartWindowTest, TheSessionIsAskedForOnceWhenTheStartNeedsIt)
{
    struct Case {
        const char *name;
        std::function<void(StartWindow &, QVKLoginViewController &)> act;
    };
    const Case cases[] = {
        {"a key in the login screen",
         [](StartWindow &, QVKLoginViewController &login) { QTest::keyClick(login.serverInputField(), Qt::Key_P); }},
        {"a click in the login screen",
         [](StartWindow &, QVKLoginViewController &login) {
             QTest::mouseClick(login.extensionInputField(), Qt::LeftButton);
         }},
        {"a URL",
         [](StartWindow &start, QVKLoginViewController &) {
             start.receiveURL(QUrl(QStringLiteral("tarnel://100@pbx.example.test/login")));
         }},
        {"a completed sign-in",
         [](StartWindow &start, QVKLoginViewController &) {
             start.loginViewControllerDidLogin(std::make_shared<QVXUserProfile>(storedRecord()));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartWindow start(&registry);
        QSignalSpy needed(&start, &StartWindow::sessionNeeded);
        start.showFirstContent();
        start.window()->show();
        auto *login = qobject_cast<QVKLoginViewController *>(start.content());
        ASSERT_NE(login, nullptr);
        drainEvents();
        // Shown, painted and left alone: nothing of the session is loaded.
        EXPECT_EQ(needed.count(), 0);
        EXPECT_FALSE(start.sessionWanted());

        // Input in another window is not the login screen's.
        QWidget elsewhere;
        elsewhere.show();
        QTest::keyClick(&elsewhere, Qt::Key_A);
        EXPECT_EQ(needed.count(), 0);

        c.act(start, *login);
        EXPECT_EQ(needed.count(), 1);
        EXPECT_TRUE(start.sessionWanted());
        QTest::keyClick(login->serverInputField(), Qt::Key_Q);
        start.receiveURL(QUrl(QStringLiteral("tarnel://100@pbx.example.test/login")));
        EXPECT_EQ(needed.count(), 1);
    }

    // A stored account that can start needs it at once, before the frame is even shown.
    QVXUserProfile record = storedRecord();
    record.saveUserProfile();
    record.savePasswords();
    SecureSuite().setString(QVKLoginResultProcessor::kServerPortKey, QStringLiteral("5060"));
    StartWindow stored(&registry);
    QSignalSpy needed(&stored, &StartWindow::sessionNeeded);
    stored.prepareFirstContent();
    EXPECT_EQ(needed.count(), 1);
    stored.showFirstContent();
    EXPECT_EQ(needed.count(), 1);
    EXPECT_EQ(stored.content()->objectName(), StartWindow::kConnectingFrameName);
    record.clearAndSave();
    SecureSuite().remove(QVKLoginResultProcessor::kServerPortKey);
}

// A library that finished loading while the start was still going on (before the first content was shown)
// waits for it, and the session starts at the next turn of the event loop, over the content shown.
TEST_F(StartWindowTest, ASessionReadyBeforeTheFirstContentStartsAfterIt)
{
    StartWindow start(&registry);
    start.receiveURL(QUrl(QStringLiteral("tarnel://100@pbx.example.test/login")));
    RecordingFactory factory;
    start.sessionLoaded(&factory);
    EXPECT_TRUE(factory.log.isEmpty());
    EXPECT_EQ(start.state(), StartWindow::State::Loading);

    start.showFirstContent();
    auto *login = qobject_cast<QVKLoginViewController *>(start.content());
    ASSERT_NE(login, nullptr);
    EXPECT_TRUE(factory.log.isEmpty());
    drainEvents();
    EXPECT_EQ(factory.log,
              (QStringList{QStringLiteral("register"), QStringLiteral("prepare"), QStringLiteral("deferred"),
                           QStringLiteral("start"),
                           QStringLiteral("url tarnel://100@pbx.example.test/login")}));
    EXPECT_EQ(start.state(), StartWindow::State::Started);
    EXPECT_EQ(start.content(), login);

    // The same for a library that could not be opened: its message replaces the content shown.
    StartWindow failing(&registry);
    failing.sessionFailed(QStringLiteral("cannot open /nowhere/libtarnel_session.so"));
    EXPECT_EQ(failing.state(), StartWindow::State::Loading);
    failing.showFirstContent();
    drainEvents();
    EXPECT_EQ(failing.state(), StartWindow::State::Failed);
    EXPECT_EQ(failing.content()->objectName(), StartWindow::kLoadFailureName);
}

// The desktop's icon theme is read on its first look-up, which the first window does not wait for: the login
// screen's profile button carries a blank icon of the same size until the screen has painted once, and the
// theme's icon after that turn.
TEST_F(StartWindowTest, TheLoginScreensThemedIconComesAfterItsFirstPaint)
{
    // A theme of its own, so the test does not depend on the desktop's.
    QTemporaryDir themes;
    ASSERT_TRUE(themes.isValid());
    ASSERT_TRUE(QDir(themes.path()).mkpath(QStringLiteral("starttest/16x16/actions")));
    QFile index(themes.filePath(QStringLiteral("starttest/index.theme")));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=starttest\nDirectories=16x16/actions\n\n"
                "[16x16/actions]\nSize=16\nType=Fixed\n");
    index.close();
    QImage red(16, 16, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(themes.filePath(QStringLiteral("starttest/16x16/actions/contact-new.png"))));
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString themeName = QIcon::themeName();
    QIcon::setThemeSearchPaths({themes.path()});
    QIcon::setThemeName(QStringLiteral("starttest"));

    StartWindow start(&registry);
    start.showFirstContent();
    auto *login = qobject_cast<QVKLoginViewController *>(start.content());
    ASSERT_NE(login, nullptr);
    QPushButton *button = login->profileButton();
    // Made, not yet painted: no theme look-up, but room for the icon.
    EXPECT_FALSE(button->icon().isNull());
    EXPECT_EQ(button->icon().name(), QString());
    const QSize before = button->sizeHint();
    drainEvents();
    EXPECT_EQ(button->icon().name(), QString()) << "not before the screen is painted";

    start.window()->show();
    EXPECT_EVENTUALLY(button->icon().name(), QStringLiteral("contact-new"));
    EXPECT_EQ(button->icon().pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::red));
    EXPECT_EQ(button->sizeHint(), before) << "the button keeps its size";

    QIcon::setThemeName(themeName);
    QIcon::setThemeSearchPaths(searchPaths);
}

// The application's icon is drawn at four sizes for the window system: it is set at the turn after the window's
// first paint, which is said once.
TEST_F(StartWindowTest, TheApplicationsIconIsSetAtTheTurnAfterTheFirstPaint)
{
    QApplication::setWindowIcon(QIcon());
    StartWindow start(&registry);
    QSignalSpy painted(&start, &StartWindow::firstPainted);
    start.showFirstContent();
    drainEvents();
    EXPECT_EQ(painted.count(), 0);
    EXPECT_TRUE(QApplication::windowIcon().isNull()) << "not before the window is painted";

    start.window()->show();
    ASSERT_EVENTUALLY(painted.count(), 1);
    ASSERT_FALSE(QApplication::windowIcon().isNull());
    EXPECT_EQ(QApplication::windowIcon().pixmap(32, 32).toImage(), Theme::appIcon().pixmap(32, 32).toImage());
    start.window()->repaint();
    drainEvents();
    EXPECT_EQ(painted.count(), 1);
}

// Where a window goes on a screen with or without room for it and its frame (a 2-pixel border, a 22-pixel
// title bar), the screen's available area less a panel where it has one.
TEST(ScreenFitTest, AWindowAndItsFrameFitTheScreensAvailableArea)
{
    const QMargins frame(2, 22, 2, 2);
    const QSize minimum(980, 680);
    const struct {
        const char *name;
        QRect geometry;
        QRect available;
        QRect fitted;
        QSize fittedMinimum;
    } cases[] = {
        {"1024 x 700 screen, placed at its corner", {2, 22, 1024, 700}, {0, 0, 1024, 700}, {2, 22, 1020, 676}, {980, 676}},
        {"1024 x 700 screen with a 24-pixel panel on top", {2, 46, 1024, 700}, {0, 24, 1024, 676}, {2, 46, 1020, 652},
         {980, 652}},
        {"a large screen: as it was", {100, 80, 1024, 700}, {0, 0, 1920, 1200}, {100, 80, 1024, 700}, {980, 680}},
        {"a large screen, the window past its right edge", {1500, 80, 1024, 700}, {0, 0, 1920, 1200},
         {894, 80, 1024, 700}, {980, 680}},
        {"a window above the area's top", {10, -30, 1024, 700}, {0, 0, 1920, 1200}, {10, 22, 1024, 700}, {980, 680}},
        {"a screen narrower than the minimum", {2, 22, 1024, 700}, {0, 0, 800, 600}, {2, 22, 796, 576}, {796, 576}},
        {"no frame reported yet, the screen just large enough", {0, 0, 1024, 700}, {0, 0, 1024, 700},
         {0, 0, 1024, 700}, {980, 680}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QMargins margins = QString::fromLatin1(c.name).startsWith(QStringLiteral("no frame")) ? QMargins() : frame;
        const ScreenFit fit = fitOnScreen(c.geometry, margins, minimum, c.available);
        EXPECT_EQ(fit.geometry, c.fitted);
        EXPECT_EQ(fit.minimum, c.fittedMinimum);
    }
}

// The start window, shown, lies within the screen's available area with its frame; a later content keeps its
// minimum within the room the screen has. (The test screen is smaller than the window's usual size.)
TEST_F(StartWindowTest, TheShownWindowAndItsFrameLieWithinTheScreen)
{
    StartWindow start(&registry);
    start.showFirstContent();
    QMainWindow *window = start.window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, tarnel::test::kStateWaitMs));
    test::drainEvents();
    const QRect available = window->screen()->availableGeometry();
    ASSERT_LT(available.width(), 1024 + 4) << "the test screen has room for the window: nothing to see here";
    EXPECT_TRUE(available.contains(window->frameGeometry()))
        << "frame " << window->frameGeometry().width() << "x" << window->frameGeometry().height() << " on a "
        << available.width() << "x" << available.height() << " area";
    const QSize room = available.size().shrunkBy(QMargins(window->geometry().left() - window->frameGeometry().left(),
                                                          window->geometry().top() - window->frameGeometry().top(),
                                                          window->frameGeometry().right() - window->geometry().right(),
                                                          window->frameGeometry().bottom() - window->geometry().bottom()));
    EXPECT_EQ(window->minimumSize(), QSize(980, 680).boundedTo(room));
    EXPECT_EQ(screenBoundMinimum(window, QSize(980, 680)), QSize(980, 680).boundedTo(room));
    window->hide();
}
