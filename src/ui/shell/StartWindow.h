#pragma once

#include "ui/shell/LoginForm.h"

#include <QList>
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QSystemTrayIcon>
#include <QUrl>

#include <future>
#include <memory>
#include <optional>

class QStackedWidget;

namespace tarnel {

class ScreenRegistry;
class Session;
class SessionFactory;

// The program's window before the session library is open, and the hand-over to it. It shows the first
// content at once: the login screen, or for a stored account that can start, the main window's frame with its
// side menu connecting. What arrives meanwhile is kept in order for the session: the URLs the desktop hands
// over (the first start's and a second start's) and a sign-in the login screen completes. When the library
// cannot be opened, the window says so instead and the program can be quit; nothing else happens.
// Main thread.
class StartWindow : public QObject, public QVKLoginViewControllerDelegate
{
    Q_OBJECT

public:
    enum class State { Loading, Started, Failed };

    static inline const QSize kMinimumSize{980, 680};
    static inline const QString kConnectingFrameName = QStringLiteral("ConnectingFrame");
    static inline const QString kLoadFailureName = QStringLiteral("SessionLoadFailure");

    // Screens from `registry` (the program's shared registry unless a test gives its own).
    explicit StartWindow(ScreenRegistry *registry = nullptr, QObject *parent = nullptr);
    ~StartWindow() override;

    // The stored account that can start a session without signing in, as the frame names it (full name, else
    // extension): a record that looks valid without opening its sealed values, and the SIP port the sign-in
    // stores, as text. The session decides on the opened record; when that fails it shows the login screen.
    static std::optional<QString> storedAccountToStart();

    // The window, from start to quit (the session's once it has started).
    QMainWindow *window() const { return m_window; }
    QWidget *content() const;
    State state() const { return m_state; }
    Session *session() const { return m_session.get(); }
    void setTrayIcon(QSystemTrayIcon *icon) { m_trayIcon = icon; }

    // The login screen, or the signed-in frame for a stored account that can start.
    void showFirstContent();
    // A URL for the session; queued until it has started, dropped after a failure.
    void receiveURL(const QUrl &url);
    QList<QUrl> queuedURLs() const { return m_urls; }
    // A sign-in completed on the login screen before the session was there.
    std::shared_ptr<QVXUserProfile> pendingSignIn() const { return m_signedIn; }

    // The session library is open: its screens are registered, and it takes the window over with what was
    // queued.
    void sessionLoaded(SessionFactory *factory);
    // It could not be opened: one message in the window.
    void sessionFailed(const QString &error);

    // QVKLoginViewControllerDelegate: the signed-in frame shows until the session goes on with the account.
    void loginViewControllerDidLogin(const std::shared_ptr<QVXUserProfile> &profile) override;

signals:
    void quitRequested();

private:
    void switchContent(QWidget *content);
    QWidget *makeConnectingFrame(const QString &account);
    QWidget *makeLoadFailure();

    std::unique_ptr<QMainWindow> m_ownWindow;
    QPointer<QMainWindow> m_window;
    QStackedWidget *m_stack = nullptr;
    ScreenRegistry *m_registry;
    State m_state = State::Loading;
    QList<QUrl> m_urls;
    std::shared_ptr<QVXUserProfile> m_signedIn;
    // The stored record being opened on a worker while the library loads (a start showing the frame).
    std::future<std::shared_ptr<QVXUserProfile>> m_storedRecord;
    QPointer<QSystemTrayIcon> m_trayIcon;
    std::unique_ptr<Session> m_session;
};

} // namespace tarnel
