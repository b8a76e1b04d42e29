#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>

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
    // What a quit asks first (the session's windows about what they hold): `answer(true)` goes on,
    // `answer(false)` keeps the program as it is. None: nothing is asked.
    using QuitQuestion = std::function<void(std::function<void(bool proceed)> answer)>;
    void setQuitQuestion(QuitQuestion question) { m_quitQuestion = std::move(question); }
    // What a quit waits for once the windows are hidden (threads of ours still at work): `done` when the
    // program may end. None: nothing is waited for.
    using QuitWait = std::function<void(std::function<void()> done)>;
    void setQuitWait(QuitWait wait) { m_quitWait = std::move(wait); }
    // What finally ends the program: QApplication::quit() unless a test gives its own.
    void setQuitHook(std::function<void()> hook) { m_quitHook = std::move(hook); }
    // How the window comes to the user when asked for (a second start, the tray's Show, a link): true when it
    // came (onto the user's workspace); false leaves it to showMainWindow's own show, raise and activation.
    void setBringToUser(std::function<bool(QWidget *window)> bring) { m_bringToUser = std::move(bring); }

    // Ends the program: asks once (the quit question), then hides every window, waits for what the quit waits
    // for, and quits. A Cancel keeps everything as it was; a quit asked for again meanwhile is the same quit.
    void quit();
    bool isQuitting() const { return m_quitting; }
    // A quit waits for its question's answer.
    bool isAsking() const { return m_asking; }

signals:
    void urlReceived(const QUrl &url);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void endProgram();

    QPointer<QWidget> m_window;
    QSystemTrayIcon *m_tray = nullptr;
    QuitQuestion m_quitQuestion;
    QuitWait m_quitWait;
    std::function<void()> m_quitHook;
    std::function<bool(QWidget *)> m_bringToUser;
    bool m_asking = false;
    bool m_quitting = false;
};

} // namespace tarnel
