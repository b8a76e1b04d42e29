#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>

class QSystemTrayIcon;
class QWidget;

namespace tarnel {

// The program's own part of the desktop: the defaults registered at launch, the URLs the desktop hands over
// (through the .desktop file's scheme handler, directly or through a later process), and the tray icon that
// brings the hidden main window back. Main thread.
class AppDelegate : public QObject
{
    Q_OBJECT

public:
    // The scheme of the URL actions ("tarnel://100@pbx.example.com/login/call?call-target=200").
    static inline const QString kUrlScheme = QStringLiteral("tarnel");
    static inline const QString kCallWaitingKey = QStringLiteral("com.corvanta.tarnel.call.waiting");

    explicit AppDelegate(QObject *parent = nullptr);
    ~AppDelegate() override;

    // Call waiting starts on; a value the user chose stays.
    void applicationDidFinishLaunching();

    // A URL as the desktop gave it: an invalid one is logged and dropped, a valid one goes out as urlReceived.
    void handleURLEvent(const QString &text);

    // The window the tray icon and a later process's start bring back; closing it hides it.
    void setMainWindow(QWidget *window);
    void showMainWindow();
    // The tray icon, when the desktop has a tray; answers whether one is shown.
    bool installTrayIcon();
    QSystemTrayIcon *trayIcon() const { return m_tray; }
    // Ends the program (the main window's close is no longer turned into hiding).
    void quit();

signals:
    void urlReceived(const QUrl &url);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWidget> m_window;
    QSystemTrayIcon *m_tray = nullptr;
    bool m_quitting = false;
};

} // namespace tarnel
