#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QString>

class QSystemTrayIcon;
class QWidget;

namespace tarnel {

// The program's badge: the count of what waits for the user (unread chat messages, missed calls, voicemail).
// It goes to the docks and task managers through the Unity LauncherEntry signal on the session bus, which
// they listen for. Where that signal cannot be sent (no session bus) the count shows in the window title and
// in the tray icon's tooltip instead.
class LauncherBadge : public QObject
{
    Q_OBJECT

public:
    static inline const QString kInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");
    static inline const QString kPath = QStringLiteral("/com/canonical/unity/launcherentry/tarnel");
    static inline const QString kAppUri = QStringLiteral("application://tarnel.desktop");

    explicit LauncherBadge(const QDBusConnection &bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);

    // A count below 1 clears the badge.
    void setCount(qint64 count);
    qint64 count() const { return m_count; }
    // "" below 1, otherwise the count in decimal digits.
    QString text() const;
    static QString textFor(qint64 count);

    // Where the count shows when no launcher can be told. The window's own title, whenever it is set, is
    // kept and the count is put after it; the tray icon's tooltip likewise.
    void setFallbackWindow(QWidget *window);
    void setFallbackTrayIcon(QSystemTrayIcon *tray);
    bool usesFallback() const { return !m_bus.isConnected(); }

signals:
    void textChanged(const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void sendSignal();
    void applyFallback();

    QDBusConnection m_bus;
    qint64 m_count = 0;
    QPointer<QWidget> m_window;
    QString m_windowTitle;
    bool m_settingTitle = false;
    QPointer<QSystemTrayIcon> m_tray;
    QString m_trayToolTip;
};

} // namespace tarnel
