#include "ui/shell/AppDelegate.h"

#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"
#include "ui/common/Theme.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

namespace tarnel {

namespace {

const tarnel::Logger kAppDelegateLog("AppDelegate");

} // namespace

AppDelegate::AppDelegate(QObject *parent) : QObject(parent) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching()
{
    UserDefaults &standard = StandardDefaults();
    if (!standard.has(kCallWaitingKey))
        standard.setBool(kCallWaitingKey, true);
}

void AppDelegate::handleURLEvent(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid() || url.scheme().isEmpty()) {
        kAppDelegateLog.error("Received URL Event with invalid url: {}", text);
        return;
    }
    kAppDelegateLog.info("Received URL {}", url.toDisplayString());
    emit urlReceived(url);
}

void AppDelegate::setMainWindow(QWidget *window)
{
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = window;
    if (window)
        window->installEventFilter(this);
}

void AppDelegate::showMainWindow()
{
    if (!m_window)
        return;
    // As an answered call comes: onto the workspace the user is on (a window manager moves no window there for
    // an activation).
    if (m_bringToUser && m_bringToUser(m_window))
        return;
    if (m_window->isMinimized())
        m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

bool AppDelegate::installTrayIcon()
{
    if (m_tray)
        return true;
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    m_tray = new QSystemTrayIcon(Theme::appIcon(), this);
    m_tray->setToolTip(localizedString(QStringLiteral("app.name")));
    auto *menu = new QMenu;
    connect(m_tray, &QObject::destroyed, menu, &QObject::deleteLater);
    menu->addAction(localizedString(QStringLiteral("com.corvanta.tarnel.tray.show")), this,
                    &AppDelegate::showMainWindow);
    menu->addSeparator();
    menu->addAction(localizedString(QStringLiteral("com.corvanta.tarnel.tray.quit")), this, &AppDelegate::quit);
    m_tray->setContextMenu(menu);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            showMainWindow();
    });
    m_tray->show();
    return true;
}

void AppDelegate::quit()
{
    if (m_quitting || m_asking)
        return;
    if (!m_quitQuestion) {
        endProgram();
        return;
    }
    m_asking = true;
    // QApplication::quit() alone would close the windows one by one, and a window that asks first cancels
    // the whole quit with nothing to resume it after the answer: the question comes first, and once.
    m_quitQuestion([self = QPointer<AppDelegate>(this)](bool proceed) {
        if (!self || !self->m_asking)
            return;
        self->m_asking = false;
        if (proceed)
            self->endProgram();
        else
            kAppDelegateLog.info("quit cancelled");
    });
}

void AppDelegate::endProgram()
{
    m_quitting = true;
    kAppDelegateLog.info("quitting");
    // Hidden first: what the quit then waits for (a thread loading its back end) holds no window on screen.
    for (QWidget *window : QApplication::topLevelWidgets())
        if (window->isVisible())
            window->hide();
    if (m_tray)
        m_tray->hide();
    const auto end = [self = QPointer<AppDelegate>(this)] {
        if (!self)
            return;
        if (self->m_quitHook)
            self->m_quitHook();
        else
            QApplication::quit();
    };
    if (m_quitWait)
        m_quitWait(end);
    else
        end();
}

bool AppDelegate::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Close && !m_quitting) {
        // The main window is never closed, only hidden; the tray icon or starting the program again brings it
        // back, and quitting is the tray's or the keyboard's.
        static_cast<QCloseEvent *>(event)->ignore();
        m_window->hide();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace tarnel
