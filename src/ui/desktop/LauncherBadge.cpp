#include "ui/desktop/LauncherBadge.h"

#include <QDBusMessage>
#include <QEvent>
#include <QSystemTrayIcon>
#include <QWidget>

namespace tarnel {

LauncherBadge::LauncherBadge(const QDBusConnection &bus, QObject *parent) : QObject(parent), m_bus(bus) {}

QString LauncherBadge::textFor(qint64 count) { return count < 1 ? QString() : QString::number(count); }

QString LauncherBadge::text() const { return textFor(m_count); }

void LauncherBadge::setCount(qint64 count)
{
    const qint64 shown = count < 1 ? 0 : count;
    const bool changed = shown != m_count;
    m_count = shown;
    // Sent every time, not only on change: a dock started after us learns the count at the next refresh.
    sendSignal();
    applyFallback();
    if (changed)
        emit textChanged(text());
}

void LauncherBadge::sendSignal()
{
    if (!m_bus.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("count"), qint64(m_count));
    properties.insert(QStringLiteral("count-visible"), m_count > 0);
    signal << kAppUri << properties;
    m_bus.send(signal);
}

void LauncherBadge::setFallbackWindow(QWidget *window)
{
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = window;
    m_windowTitle = window ? window->windowTitle() : QString();
    // The window is usually handed over before it has its title, and others may change the title later:
    // every title set from outside becomes the one the count goes after.
    if (window)
        window->installEventFilter(this);
    applyFallback();
}

bool LauncherBadge::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::WindowTitleChange && !m_settingTitle) {
        m_windowTitle = m_window->windowTitle();
        applyFallback();
    }
    return QObject::eventFilter(watched, event);
}

void LauncherBadge::setFallbackTrayIcon(QSystemTrayIcon *tray)
{
    m_tray = tray;
    m_trayToolTip = tray ? tray->toolTip() : QString();
    applyFallback();
}

void LauncherBadge::applyFallback()
{
    const bool show = usesFallback() && m_count > 0;
    const QString suffix = show ? QStringLiteral(" (%1)").arg(m_count) : QString();
    if (m_window && m_window->windowTitle() != m_windowTitle + suffix) {
        m_settingTitle = true;
        m_window->setWindowTitle(m_windowTitle + suffix);
        m_settingTitle = false;
    }
    // The tray icon's tooltip carries the count whatever the launcher does: it is where a user of a tray
    // looks, and it costs nothing when there is no tray.
    if (m_tray)
        m_tray->setToolTip(m_trayToolTip + (m_count > 0 ? QStringLiteral(" (%1)").arg(m_count) : QString()));
}

} // namespace tarnel
