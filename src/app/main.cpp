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
#include <memory>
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

// The program's name for the desktop and its settings, its icons, and that it outlives its windows.
void nameTheProgram()
{
    tarnel::Theme::useInstalledIconThemeAsFallback();
    QApplication::setApplicationName(QStringLiteral("Tarnel"));
    QApplication::setOrganizationName(QStringLiteral("Corvanta"));
    QApplication::setDesktopFileName(QStringLiteral("tarnel"));
    // Closing the main window hides it; the program goes on until it is quit.
    QApplication::setQuitOnLastWindowClosed(false);
}

struct CommandLine {
    QStringList urls;
    // --screenshot=<file>: empty when not given.
    QString screenshotFile;
    bool takingScreenshot = false;
};

CommandLine readCommandLine(const QApplication &app)
{
    QCommandLineParser options;
    options.addHelpOption();
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("Save a picture of the window to <file> and quit."),
                                        QStringLiteral("file"));
    options.addOption(screenshot);
    options.addPositionalArgument(QStringLiteral("url"), QStringLiteral("A tarnel: URL to act on."));
    options.process(app);
    return {options.positionalArguments(), options.value(screenshot), options.isSet(screenshot)};
}

// One program per user: a later start hands its URLs (or a request to show the window) to the first, and ends.
bool handedToRunningProgram(tarnel::SingleInstance &instance, const CommandLine &line)
{
    if (line.takingScreenshot)
        return false;
    if (tarnel::SingleInstance::sendToRunning(line.urls))
        return true;
    instance.listen();
    return false;
}

void startLogging()
{
    tarnel::logging::addSystemLogSink();
    if (tarnel::logging::loggingSwitchOn())
        tarnel::logging::setUpFileLogger();
    kMainLog.info("starting");
}

// The keychain is asked once, before anything can open a stored password or the token: its jobs answer through
// the event loop, which this waits on, and every later open only reads the answer. (Before the session library
// loads: the keychain's client loads libraries of its own, which would wait for it.) With nothing stored (a
// first start, signed out) it is asked only when the session is wanted, so the login screen comes up without
// the keychain's libraries and its round trip. With something sealed stored it is asked at start, once the
// window is mapped: a stored account's frame opens nothing (its record opens once the keychain has answered,
// and the library loads after it); the login screen fills its form again then, the default saved profile's
// password included, unless the user has turned to it.
bool keychainAskedAtStart()
{
    return tarnel::StartWindow::storedAccountToStart().has_value() || tarnel::storedSecretsPresent();
}

// The start from the first window to the session: what the program holds while it runs (the session library,
// the start window, the application's delegate) and the phases that hand each on to the next. main() calls the
// phases in order.
class ProgramStart
{
public:
    explicit ProgramStart(bool secretsAtStart) : m_secretsAtStart(secretsAtStart), m_keychainPending(secretsAtStart)
    {
    }

    // The session library (the SIP engine, chat, the main screen) loads on a worker once the start window needs
    // it. A stored account's start needs it at once: it loads once the window is mapped and the keychain has
    // answered, while the record's sealed values open; the login screen needs it once the user turns to it.
    // The start window shows the login screen, or for a stored account that can start the main window's frame,
    // connecting; what arrives before the session is there waits for it.
    void prepareFirstWindow()
    {
        // The tray icon comes after the first paint (continueOnceShown()): asking whether the desktop has a tray
        // connects to the session bus, which the first window need not wait for (where there is no bus, D-Bus
        // first tries to start one). When the session library arrives first, the icon is made then, for the
        // session to take over.
        QObject::connect(&m_session, &tarnel::SessionLibrary::loaded, &m_start, [this] { installTrayIcon(); });
        QObject::connect(&m_session, &tarnel::SessionLibrary::loaded, &m_start,
                         &tarnel::StartWindow::sessionLoaded);
        QObject::connect(&m_session, &tarnel::SessionLibrary::failed, &m_start,
                         &tarnel::StartWindow::sessionFailed);
        m_start.prepareFirstContent(m_secretsAtStart ? tarnel::StartWindow::RecordOpening::Later
                                                     : tarnel::StartWindow::RecordOpening::Now);
    }

    // Only the front is loaded so far: the sign-in screens. The session library registers the rest of the
    // screens once it is open.
    void registerFrontScreens()
    {
        tarnel::registerShellScreens(tarnel::ScreenRegistry::shared());
        m_delegate.applicationDidFinishLaunching();
    }

    // The first content in the window; the delegate's quit, its URLs and a second start's requests wired to it.
    void connectWindow(tarnel::SingleInstance &instance)
    {
        m_start.showFirstContent();
        QObject::connect(&m_start, &tarnel::StartWindow::quitRequested, &m_delegate, &tarnel::AppDelegate::quit);
        m_delegate.setMainWindow(window());
        // A quit asks the session's windows first, and waits for the session's threads once the windows are
        // hidden.
        m_delegate.setQuitQuestion([this](std::function<void(bool)> answer) {
            if (tarnel::Session *session = m_start.session())
                session->askToQuit(std::move(answer));
            else
                answer(true);
        });
        m_delegate.setBringToUser([this](QWidget *window) {
            tarnel::Session *session = m_start.session();
            return session && session->bringToUser(window);
        });
        m_delegate.setQuitWait([this](std::function<void()> done) {
            if (tarnel::Session *session = m_start.session())
                session->finishBeforeQuit(std::move(done));
            else
                done();
        });

        QObject::connect(&m_delegate, &tarnel::AppDelegate::urlReceived, &m_start,
                         &tarnel::StartWindow::receiveURL);
        QObject::connect(&instance, &tarnel::SingleInstance::activationRequested, &m_delegate,
                         &tarnel::AppDelegate::showMainWindow);
        QObject::connect(&instance, &tarnel::SingleInstance::messageReceived, &m_delegate,
                         [this](const QString &url) {
                             m_delegate.showMainWindow();
                             m_delegate.handleURLEvent(url);
                         });
    }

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
    void showAndContinueOnceMapped()
    {
        window()->show();
        m_exposure = std::make_unique<FirstExposure>(window()->windowHandle(), [this] {
            kMainLog.info("first window mapped");
            startSessionWork();
        });
        QObject::connect(&m_start, &tarnel::StartWindow::firstPainted, &m_start, [this] {
            kMainLog.info("first window painted");
            m_painted = true;
            startSessionWork();
            afterFirstPaint();
        });
        m_exposureWait.setSingleShot(true);
        QObject::connect(&m_exposureWait, &QTimer::timeout, &m_start, [this] {
            kMainLog.info("first window not exposed: the start goes on without it");
            startSessionWork();
        });
        m_exposureWait.start(kExposureWaitMs);
    }

    // The user's first key or click, or a URL handed in: the session is wanted now. Queued: the keychain's wait
    // runs its own event loop, never inside the input filter that noticed the user. While the keychain is still
    // to be asked (or answering), the library loads after its answer (startSessionWork()): the keychain's
    // client loads libraries of its own, which would wait for the library's loading.
    void loadSessionWhenWanted()
    {
        QObject::connect(
            &m_start, &tarnel::StartWindow::sessionNeeded, &m_session,
            [this] {
                prepareSession();
                if (!m_keychainPending)
                    m_session.load();
            },
            Qt::QueuedConnection);
    }

    void handleURLs(const QStringList &urls)
    {
        for (const QString &url : urls)
            m_delegate.handleURLEvent(url);
    }

    QMainWindow *window() const { return m_start.window(); }

private:
    void installTrayIcon()
    {
        m_delegate.installTrayIcon();
        m_start.setTrayIcon(m_delegate.trayIcon());
    }

    // What a session needs before its first request: the keychain's answer when it was not asked at start, and
    // the TLS backend with the system's certificate authorities, loaded on a worker (a request made before waits
    // for them). A stored account's start wants the session now (once its window is mapped: the worker's
    // loading of the TLS plug-in and libssl would hold the dynamic loader that the window's plug-ins wait on);
    // the login screen once the user turns to it.
    void prepareSession()
    {
        if (std::exchange(m_sessionPrepared, true))
            return;
        if (!m_secretsAtStart)
            tarnel::prepareStoredSecrets();
        tarnel::net::prepareTrustedCertificates();
    }

    void startSessionWork()
    {
        if (std::exchange(m_sessionWorkStarted, true))
            return;
        m_exposureWait.stop();
        if (m_start.sessionWanted())
            prepareSession();
        if (m_secretsAtStart) {
            m_start.openStoredRecordAhead();
            kMainLog.info("first window shown, the keychain asked");
            tarnel::prepareStoredSecrets();
            m_keychainPending = false;
            m_start.openStoredRecord();
            m_start.storedSecretsReady();
        }
        if (m_start.sessionWanted())
            m_session.load();
        afterFirstPaint();
    }

    // The tray's bus connection and the icon theme's reading come after the first paint, and after the
    // keychain's answer when it is awaited: they would lengthen the wait that the record and library come after.
    void afterFirstPaint()
    {
        if (!m_painted || m_keychainPending || std::exchange(m_trayInstalled, true))
            return;
        installTrayIcon();
        // In a turn of its own: the theme's index files take 10 ms and more to read.
        QTimer::singleShot(0, &m_start, [this] {
            if (m_session.isLoading())
                readIconThemeAhead();
        });
    }

    const bool m_secretsAtStart;
    tarnel::SessionLibrary m_session;
    tarnel::StartWindow m_start;
    tarnel::AppDelegate m_delegate;
    bool m_sessionPrepared = false;
    bool m_keychainPending;
    bool m_sessionWorkStarted = false;
    bool m_painted = false;
    bool m_trayInstalled = false;
    QTimer m_exposureWait;
    std::unique_ptr<FirstExposure> m_exposure;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    nameTheProgram();
    const CommandLine line = readCommandLine(app);
    tarnel::SingleInstance instance;
    if (handedToRunningProgram(instance, line))
        return 0;
    startLogging();

    ProgramStart start(keychainAskedAtStart());
    start.prepareFirstWindow();
    start.registerFrontScreens();
    start.connectWindow(instance);
    start.showAndContinueOnceMapped();
    start.loadSessionWhenWanted();
    start.handleURLs(line.urls);
    if (line.takingScreenshot)
        saveScreenshotLater(start.window(), line.screenshotFile);
    return app.exec();
}
