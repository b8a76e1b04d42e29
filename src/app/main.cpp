#include "account/StoredSecrets.h"
#include "foundation/Log.h"
#include "foundation/LogSetup.h"
#include "foundation/SingleInstance.h"
#include "foundation/net/TlsTrust.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/Theme.h"
#include "ui/shell/AppDelegate.h"
#include "ui/shell/SessionLibrary.h"
#include "ui/shell/ShellScreens.h"
#include "ui/shell/StartWindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QEvent>
#include <QMainWindow>
#include <QTimer>

#include <functional>

namespace {

const tarnel::Logger kMainLog("AppDelegate");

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

// Runs once, after the window's first paint has been handed to the display.
class FirstPaintWatcher : public QObject
{
public:
    FirstPaintWatcher(QWidget *window, std::function<void()> then) : QObject(window), m_then(std::move(then))
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && m_then) {
            // After the paint itself: queued behind it.
            QTimer::singleShot(0, this, [then = std::move(m_then)] { then(); });
            m_then = nullptr;
            watched->removeEventFilter(this);
        }
        return false;
    }

private:
    std::function<void()> m_then;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    tarnel::Theme::useInstalledIconThemeAsFallback();
    QApplication::setApplicationName(QStringLiteral("Tarnel"));
    QApplication::setOrganizationName(QStringLiteral("Corvanta"));
    QApplication::setDesktopFileName(QStringLiteral("tarnel"));
    QApplication::setWindowIcon(tarnel::Theme::appIcon());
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
    // The keychain is asked here, once, before anything can open a stored password or the token: its jobs
    // answer through the event loop, which this waits on, and every later open only reads the answer.
    tarnel::prepareStoredSecrets();
    tarnel::net::prepareTrustedCertificates();

    // Only the front is loaded so far: the sign-in screens. The session library (the SIP engine, chat, the
    // main screen) is opened once the first window is painted, and registers the rest of the screens.
    tarnel::registerShellScreens(tarnel::ScreenRegistry::shared());
    tarnel::AppDelegate delegate;
    delegate.applicationDidFinishLaunching();

    // The login screen, or for a stored account that can start the main window's frame, connecting; what
    // arrives before the session is there waits for it.
    tarnel::StartWindow start;
    start.showFirstContent();
    QMainWindow &window = *start.window();
    QObject::connect(&start, &tarnel::StartWindow::quitRequested, &delegate, &tarnel::AppDelegate::quit);
    delegate.setMainWindow(&window);
    delegate.installTrayIcon();
    start.setTrayIcon(delegate.trayIcon());

    QObject::connect(&delegate, &tarnel::AppDelegate::urlReceived, &start, &tarnel::StartWindow::receiveURL);
    QObject::connect(&instance, &tarnel::SingleInstance::activationRequested, &delegate,
                     &tarnel::AppDelegate::showMainWindow);
    QObject::connect(&instance, &tarnel::SingleInstance::messageReceived, &delegate, [&delegate](const QString &url) {
        delegate.showMainWindow();
        delegate.handleURLEvent(url);
    });

    tarnel::SessionLibrary session;
    QObject::connect(&session, &tarnel::SessionLibrary::loaded, &start, &tarnel::StartWindow::sessionLoaded);
    QObject::connect(&session, &tarnel::SessionLibrary::failed, &start, &tarnel::StartWindow::sessionFailed);
    new FirstPaintWatcher(&window, [&session] { session.load(); });

    window.show();
    for (const QString &url : urls)
        delegate.handleURLEvent(url);
    if (takingScreenshot)
        saveScreenshotLater(&window, options.value(screenshot));
    return app.exec();
}
