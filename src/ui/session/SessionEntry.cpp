#include "calling/CodecManagerChoiceSink.h"
#include "ui/common/DialogBesideCalls.h"
#include "foundation/Localization.h"
#include "foundation/Reachability.h"
#include "shell/QVKRootManager.h"
#include "ui/desktop/DesktopNotifications.h"
#include "ui/desktop/LauncherBadge.h"
#include "ui/desktop/Workspaces.h"
#include "ui/main/DesktopRootWindowController.h"
#include "ui/session/DeferredLibraries.h"
#include "ui/session/ProgramScreens.h"
#include "ui/shell/SessionFactory.h"
#include "ui/voicemail/GreetingManager.h"
#include "ui/voicemail/MediaThreadPlayer.h"

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

#include <memory>
#include <set>

namespace tarnel {

namespace {

// The signed-in side of the program: the window's controller over the front's window, and the desktop's
// notification and launcher-badge services its main screen uses.
class ProgramSession : public Session
{
public:
    explicit ProgramSession(SessionStart start)
    {
        // Greeting recordings a run ended by a signal left behind (it runs no destructor) go now.
        GreetingRecorder::removeLeftoversInBackground();
        // The sign-in hands the platform's codec choice to the calling engine's store.
        CodecManagerChoiceSink::install();
        QVKRootManager::adoptOpenedRecord(std::move(start.storedRecord));
        m_controller = std::make_unique<DesktopRootWindowController>(QVKRootManager::shared(), std::move(start.window));
        m_badge.setFallbackWindow(m_controller->window());
        m_badge.setFallbackTrayIcon(start.trayIcon);
        m_controller->setDesktopServices(&m_notifications, &m_badge);
        // The SIP core is made from the SIP stack, which loads after the main screen is painted: the engine
        // starts once the stack is there (it loads first), rather than the main thread waiting for it at the
        // engine's first call.
        QObject *controller = m_controller.get();
        m_controller->setCallEngineGate([controller](std::function<void()> start) {
            deferred::whenOpened({QStringLiteral("liblinphone"), QStringLiteral("libmediastreamer"),
                                  QStringLiteral("libbellesip")},
                                 controller, std::move(start));
        });
        if (start.quit)
            QObject::connect(m_controller.get(), &DesktopRootWindowController::quitRequested, m_controller.get(),
                             start.quit);
        // A library opened late that cannot serve is named to the user, once for each part that goes without it.
        auto told = std::make_shared<std::set<QString>>();
        deferred::whenUnusable(controller, [window = QPointer<QMainWindow>(m_controller->window()),
                                            told](const QString &library, const QString &reason) {
            const QString key = deferred::unusableTextKey(library);
            if (!window || !told->insert(key).second)
                return;
            auto *box = new QMessageBox(QMessageBox::Warning, localizedString(QStringLiteral("app.name")),
                                        localizedString(key).arg(library, reason), QMessageBox::Ok, window);
            box->setTextFormat(Qt::PlainText);
            box->setAttribute(Qt::WA_DeleteOnClose);
            openBesideCalls(box);
        });
        m_controller->windowDidLoad(start.signedIn);
        // The address-book service is connected once the first screen is painted, never before it: its client's
        // libraries load on its worker, holding the dynamic loader, which the main screen's build would wait for.
        m_controller->afterFirstScreen([] { QVKRootManager::shared().startContactStore(); });
    }

    ~ProgramSession() override
    {
        // The screens go before the services they were handed.
        m_controller.reset();
    }

    void receiveURL(const QUrl &url) override { m_controller->receiveURL(url); }
    void askToQuit(std::function<void(bool proceed)> answer) override
    {
        m_controller->askToEndSession(std::move(answer));
    }
    void finishBeforeQuit(std::function<void()> done) override { MediaThreadPlayer::endMediaThread(std::move(done)); }
    bool bringToUser(QWidget *window) override
    {
        bringWindowToUser(window);
        return true;
    }

private:
    DesktopNotifications m_notifications;
    LauncherBadge m_badge;
    std::unique_ptr<DesktopRootWindowController> m_controller;
};

class ProgramSessionFactory : public SessionFactory
{
public:
    void registerScreens(ScreenRegistry &registry) override { registerProgramScreens(registry); }
    // The network's reachability, which the session's first connection asks: its backend loads plug-ins and
    // modules of its own and asks the system, some 10 ms.
    void prepareSession() override { ReachabilitySource::shared(); }
    std::unique_ptr<Session> startSession(SessionStart start) override
    {
        return std::make_unique<ProgramSession>(std::move(start));
    }
    void loadDeferredLibraries() override { deferred::preloadWhenCalm(); }
};

} // namespace

} // namespace tarnel

// What the program looks up once it has opened this library (ui/shell/SessionFactory.h).
extern "C" __attribute__((visibility("default"))) tarnel::SessionFactory *tarnel_session_factory()
{
    static tarnel::ProgramSessionFactory factory;
    return &factory;
}
