#include "account/StoredSecrets.h"
#include "foundation/Log.h"
#include "foundation/LogSetup.h"
#include "foundation/SingleInstance.h"
#include "foundation/net/TlsTrust.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/Theme.h"
#include "ui/shell/AppDelegate.h"
#include "ui/shell/SessionFactory.h"
#include "ui/shell/SessionLibrary.h"
#include "ui/shell/ShellScreens.h"
#include "ui/shell/StartWindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMainWindow>
#include <QPointer>
#include <QStyle>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <utility>

namespace {

const tarnel::Logger kMainLog("AppDelegate");

// How long after the first window is shown the start's remaining work waits for the window's exposure at most.
constexpr int kExposureWaitMs = 1000;

// Calls `exposed` once, at the turn of the event loop after the window was first exposed (mapped by the window
// system, on screen).
class FirstExposure : public QObject
{
public:
    FirstExposure(QWindow *window, std::function<void()> exposed) : m_window(window), m_exposed(std::move(exposed))
    {
        if (m_window)
            m_window->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::Expose && m_window->isExposed()) {
            m_window->removeEventFilter(this);
            QTimer::singleShot(0, this, m_exposed);
        }
        return false;
    }

private:
    QPointer<QWindow> m_window;
    std::function<void()> m_exposed;
};

// --screenshot=<file>: the window as drawn, saved once it has been painted, then the program ends (the README's
// picture is made this way under Xvfb).
void saveScreenshotLater(QWidget *window, const QString &file)
{
    QTimer::singleShot(400, window, [window, file] {
        const bool saved = window->grab().save(file);
        kMainLog.info("screenshot {}: {}", file, saved ? "saved" : "not saved");
        QCoreApplication::exit(saved ? 0 : 1);
    });
}

// The desktop's icon theme, read ahead while the session library loads on its worker (the main thread has
// nothing else to do then): the main screen's build asks the style for the standard icons of its line edits
// and menu bar, and the theme's first look-ups read its index files and folders, about a fifth of that build's
// main-thread time. The same icons then come from what is read.
void readIconThemeAhead()
{
    QStyle *style = QApplication::style();
    for (const QStyle::StandardPixmap icon :
         {QStyle::SP_LineEditClearButton, QStyle::SP_ToolBarHorizontalExtensionButton})
        style->standardIcon(icon);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    tarnel::Theme::useInstalledIconThemeAsFallback();
    QApplication::setApplicationName(QStringLiteral("Tarnel"));
    QApplication::setOrganizationName(QStringLiteral("Corvanta"));
    QApplication::setDesktopFileName(QStringLiteral("tarnel"));
    // Closing the main window hides it; the program goes on until it is quit.
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser options;
    options.addHelpOption();
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("Save a picture of the window to <file> and quit."),
                                        QStringLiteral("file"));
    options.addOption(screenshot);
    options.addPositionalArgument(QStringLiteral("url"), QStringLiteral("A tarnel: URL to act on."));
    options.process(app);
    const QStringList urls = options.positionalArguments();
    const bool takingScreenshot = options.isSet(screenshot);

    // One program per user: a later start hands its URLs (or a request to show the window) to the first.
    tarnel::SingleInstance instance;
    if (!takingScreenshot) {
        if (tarnel::SingleInstance::sendToRunning(urls))
            return 0;
        instance.listen();
    }

    tarnel::logging::addSystemLogSink();
    if (tarnel::logging::loggingSwitchOn())
        tarnel::logging::setUpFileLogger();
    kMainLog.info("starting");
    // The keychain is asked once, before anything can open a stored password or the token: its jobs answer
    // through the event loop, which this waits on, and every later open only reads the answer. (Before the
    // session library loads: the keychain's client loads libraries of its own, which would wait for it.) With
    // nothing stored (a first start, signed out) it is asked only when the session is wanted, so the login
    // screen comes up without the keychain's libraries and its round trip. With something sealed stored it is
    // asked at start, once the window is mapped: a stored account's frame opens nothing (its record opens once
    // the keychain has answered, and the library loads after it); the login screen fills its form again then,
    // the default saved profile's password included, unless the user has turned to it.
    const bool secretsAtStart =
        tarnel::StartWindow::storedAccountToStart().has_value() || tarnel::storedSecretsPresent();

    // The session library (the SIP engine, chat, the main screen) loads on a worker once the start window
    // needs it. A stored account's start needs it at once: it loads once the window is mapped and the keychain
    // has answered, while the record's sealed values open; the login screen needs it once the user turns to it.
    tarnel::SessionLibrary session;
    // The login screen, or for a stored account that can start the main window's frame, connecting; what
    // arrives before the session is there waits for it.
    tarnel::StartWindow start;
    tarnel::AppDelegate delegate;
    // The tray icon comes after the first paint (below): asking whether the desktop has a tray connects to the
    // session bus, which the first window need not wait for (where there is no bus, D-Bus first tries to start
    // one). When the session library arrives first, the icon is made then, for the session to take over.
    const auto installTrayIcon = [&delegate, &start] {
        delegate.installTrayIcon();
        start.setTrayIcon(delegate.trayIcon());
    };
    QObject::connect(&session, &tarnel::SessionLibrary::loaded, &start, installTrayIcon);
    QObject::connect(&session, &tarnel::SessionLibrary::loaded, &start, &tarnel::StartWindow::sessionLoaded);
    QObject::connect(&session, &tarnel::SessionLibrary::failed, &start, &tarnel::StartWindow::sessionFailed);
    start.prepareFirstContent(secretsAtStart ? tarnel::StartWindow::RecordOpening::Later
                                             : tarnel::StartWindow::RecordOpening::Now);
    // What a session needs before its first request: the keychain's answer when it was not asked above, and the
    // TLS backend with the system's certificate authorities, loaded on a worker (a request made before waits
    // for them). A stored account's start wants the session now (once its window is mapped: the worker's
    // loading of the TLS plug-in and libssl would hold the dynamic loader that the window's plug-ins wait on);
    // the login screen once the user turns to it.
    bool sessionPrepared = false;
    const auto prepareSession = [&sessionPrepared, secretsAtStart] {
        if (std::exchange(sessionPrepared, true))
            return;
        if (!secretsAtStart)
            tarnel::prepareStoredSecrets();
        tarnel::net::prepareTrustedCertificates();
    };

    // Only the front is loaded so far: the sign-in screens. The session library registers the rest of the
    // screens once it is open.
    tarnel::registerShellScreens(tarnel::ScreenRegistry::shared());
    delegate.applicationDidFinishLaunching();

    start.showFirstContent();
    QMainWindow &window = *start.window();
    QObject::connect(&start, &tarnel::StartWindow::quitRequested, &delegate, &tarnel::AppDelegate::quit);
    delegate.setMainWindow(&window);
    // A quit asks the session's windows first, and waits for the session's threads once the windows are hidden.
    delegate.setQuitQuestion([&start](std::function<void(bool)> answer) {
        if (tarnel::Session *session = start.session())
            session->askToQuit(std::move(answer));
        else
            answer(true);
    });
    delegate.setQuitWait([&start](std::function<void()> done) {
        if (tarnel::Session *session = start.session())
            session->finishBeforeQuit(std::move(done));
        else
            done();
    });

    QObject::connect(&delegate, &tarnel::AppDelegate::urlReceived, &start, &tarnel::StartWindow::receiveURL);
    QObject::connect(&instance, &tarnel::SingleInstance::activationRequested, &delegate,
                     &tarnel::AppDelegate::showMainWindow);
    QObject::connect(&instance, &tarnel::SingleInstance::messageReceived, &delegate, [&delegate](const QString &url) {
        delegate.showMainWindow();
        delegate.handleURLEvent(url);
    });

    window.show();
    // Nothing else runs until the window system has mapped the window: the keychain's question (its client's
    // libraries, the session bus's connection), the TLS backend's loading on a worker, the stored record's key
    // derivations and the session library each take CPU or the dynamic loader, which the window system mapping
    // the window would otherwise share the machine with. From the window's first exposure on, in this order:
    // the TLS backend with the system's certificate authorities on a worker (some 190 ms with a trusted CA
    // file set; the session's first requests wait for it without holding the main thread), the stored record's
    // key derivations on workers when they need not wait for the keychain (StartWindow::openStoredRecordAhead(),
    // some 100 ms without a keychain), the keychain's answer (with something sealed stored; the frame paints
    // while it is awaited), the stored record when it did not open ahead, and the session library after it.
    // Not later, at the first paint: the keychain's round trip would no longer overlap the paint, and the main
    // window would be filled later. A window not exposed kExposureWaitMs after it was shown (on another
    // workspace, or minimised by the window manager) is not waited for.
    bool keychainPending = secretsAtStart;
    bool sessionWorkStarted = false;
    bool painted = false;
    bool trayInstalled = false;
    QTimer exposureWait;
    // The tray's bus connection and the icon theme's reading come after the first paint, and after the
    // keychain's answer when it is awaited: they would lengthen the wait that the record and library come after.
    const auto afterFirstPaint = [&] {
        if (!painted || keychainPending || std::exchange(trayInstalled, true))
            return;
        installTrayIcon();
        // In a turn of its own: the theme's index files take 10 ms and more to read.
        QTimer::singleShot(0, &start, [&session] {
            if (session.isLoading())
                readIconThemeAhead();
        });
    };
    const auto startSessionWork = [&] {
        if (std::exchange(sessionWorkStarted, true))
            return;
        exposureWait.stop();
        if (start.sessionWanted())
            prepareSession();
        if (secretsAtStart) {
            start.openStoredRecordAhead();
            kMainLog.info("first window shown, the keychain asked");
            tarnel::prepareStoredSecrets();
            keychainPending = false;
            start.openStoredRecord();
            start.storedSecretsReady();
        }
        if (start.sessionWanted())
            session.load();
        afterFirstPaint();
    };
    FirstExposure exposure(window.windowHandle(), [&startSessionWork] {
        kMainLog.info("first window mapped");
        startSessionWork();
    });
    QObject::connect(&start, &tarnel::StartWindow::firstPainted, &start, [&] {
        kMainLog.info("first window painted");
        painted = true;
        startSessionWork();
        afterFirstPaint();
    });
    exposureWait.setSingleShot(true);
    QObject::connect(&exposureWait, &QTimer::timeout, &start, [&startSessionWork] {
        kMainLog.info("first window not exposed: the start goes on without it");
        startSessionWork();
    });
    exposureWait.start(kExposureWaitMs);
    // The user's first key or click, or a URL handed in: the session is wanted now. Queued: the keychain's wait
    // runs its own event loop, never inside the input filter that noticed the user. While the keychain is still
    // to be asked (or answering), the library loads after its answer (above): the keychain's client loads
    // libraries of its own, which would wait for the library's loading.
    QObject::connect(
        &start, &tarnel::StartWindow::sessionNeeded, &session,
        [&session, &prepareSession, &keychainPending] {
            prepareSession();
            if (!keychainPending)
                session.load();
        },
        Qt::QueuedConnection);
    for (const QString &url : urls)
        delegate.handleURLEvent(url);
    if (takingScreenshot)
        saveScreenshotLater(&window, options.value(screenshot));
    return app.exec();
}
