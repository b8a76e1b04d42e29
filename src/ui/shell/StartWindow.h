#pragma once

#include "ui/shell/LoginForm.h"

#include <QList>
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QSystemTrayIcon>
#include <QUrl>

#include <functional>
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
//
// It also says when the session is needed (sessionNeeded, once): a stored account's start needs it at once, so
// the library loads beside the frame's first paint; the login screen needs it only once the user turns to it
// (a key or a click in the window), a sign-in completes or a URL arrives. Someone who leaves the program at the
// login screen never pays for the SIP stack, and someone typing has it loaded long before the sign-in answers.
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

    // When a stored account's record opens: at once, or once the keychain has answered (openStoredRecord()),
    // which the program asks after its window is shown.
    enum class RecordOpening { Now, Later };

    // Decides the first content from what is stored. For a stored account that can start, the session is
    // needed at once and its record's sealed values start opening on workers (with RecordOpening::Later, on
    // openStoredRecord()); called early in the start, so both overlap the rest of it. showFirstContent() does
    // it when nobody did.
    void prepareFirstContent(RecordOpening opening = RecordOpening::Now);
    // The stored record held by RecordOpening::Later starts opening now (the keychain's secret is at hand). A
    // session library that arrived meanwhile waits for this, and goes on at the next turn of the event loop.
    void openStoredRecord();
    // The stored record held by RecordOpening::Later starts opening before the keychain has answered, when no
    // keychain secret was ever made here: every sealed value is then sealed with the setting's password and
    // opens the same whatever the keychain answers, so its key derivations (the longest part of the start
    // after the window, without a keychain) run beside the keychain's question instead of after it. The
    // session still waits for openStoredRecord(); should the keychain answer with a secret after all, the
    // record is opened again then. Answers whether the opening started.
    bool openStoredRecordAhead();
    // Whether an opening begun now, before the keychain's answer, opens the record as one begun after it
    // would (no keychain secret was ever made by this installation).
    static bool recordOpensBeforeKeychain();
    // The keychain has answered (asked once the window was shown): a login screen on show that the user has not
    // turned to yet fills its form again, since the default saved profile's password opens only now.
    void storedSecretsReady();
    // The login screen, or the signed-in frame for a stored account that can start.
    void showFirstContent();
    // A URL for the session; queued until it has started, dropped after a failure.
    void receiveURL(const QUrl &url);
    QList<QUrl> queuedURLs() const { return m_urls; }
    // A sign-in completed on the login screen before the session was there.
    std::shared_ptr<QVXUserProfile> pendingSignIn() const { return m_signedIn; }

    // The session library is open: its screens are registered, and it takes the window over with what was
    // queued. Before the first content is shown (a library that loaded while the start was still going on),
    // this waits for it and goes on at the next turn of the event loop. The session is prepared in this turn
    // and started in the next, so that neither holds the loop for the two together.
    void sessionLoaded(SessionFactory *factory);
    // It could not be opened: one message in the window (as late as above).
    void sessionFailed(const QString &error);

    // QVKLoginViewControllerDelegate: the signed-in frame shows until the session goes on with the account.
    void loginViewControllerDidLogin(const std::shared_ptr<QVXUserProfile> &profile) override;

    // Whether sessionNeeded has been emitted.
    bool sessionWanted() const { return m_sessionWanted; }
    // Whether the stored record has begun opening (on workers) or is open.
    bool storedRecordOpening() const { return m_storedRecord.valid(); }
    // What opens the stored record on the worker, in place of openStoredRecordValues() (tests hold it there).
    void setRecordOpener(std::function<std::shared_ptr<QVXUserProfile>()> open) { m_recordOpener = std::move(open); }

signals:
    void quitRequested();
    // At the turn of the event loop after the window's first paint (once). The application's icon, which the
    // window system is handed at four sizes, is set then: the first window does not wait for its drawing.
    void firstPainted();
    // Open the session library now (emitted once).
    void sessionNeeded();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void switchContent(QWidget *content);
    void wantSession();
    void firstContentShown();
    void startOpeningRecord();
    // The stored record with its sealed values opened (on a worker: each derives a key).
    static std::shared_ptr<QVXUserProfile> openStoredRecordValues();
    // Hands on what the library's loader answered while the start could not take it yet.
    void resumeHeld();
    // Whether the stored record's opening has begun and is not done yet.
    bool recordStillOpening() const;
    // The worker of the `opening`th opening has ended.
    void recordOpened(int opening);
    QWidget *makeConnectingFrame(const QString &account);
    QWidget *makeLoadFailure(const QString &error);

    std::unique_ptr<QMainWindow> m_ownWindow;
    QPointer<QMainWindow> m_window;
    QStackedWidget *m_stack = nullptr;
    ScreenRegistry *m_registry;
    State m_state = State::Loading;
    bool m_sessionWanted = false;
    bool m_firstContentShown = false;
    bool m_painted = false;
    bool m_prepared = false;
    // The stored record waits for openStoredRecord().
    bool m_recordHeld = false;
    // Its opening began before the keychain answered (openStoredRecordAhead()).
    bool m_recordOpenedAhead = false;
    int m_recordOpenings = 0; // how many openings were begun, the current one's number
    std::function<std::shared_ptr<QVXUserProfile>()> m_recordOpener;
    std::optional<QString> m_storedAccount;
    // What the library's loader answered before the first content was shown.
    SessionFactory *m_heldFactory = nullptr;
    // Prepared (its screens registered, what it makes first made ahead), to start at the next turn.
    SessionFactory *m_preparedFactory = nullptr;
    std::optional<QString> m_heldFailure;
    bool m_watchingInput = false;
    QList<QUrl> m_urls;
    std::shared_ptr<QVXUserProfile> m_signedIn;
    // The stored record being opened on a worker while the library loads (a start showing the frame).
    std::future<std::shared_ptr<QVXUserProfile>> m_storedRecord;
    // An opening begun ahead that the keychain's secret made void; kept until the window goes, so that
    // dropping it never waits on the main thread for its derivations.
    std::future<std::shared_ptr<QVXUserProfile>> m_voidRecord;
    QPointer<QSystemTrayIcon> m_trayIcon;
    std::unique_ptr<Session> m_session;
};

} // namespace tarnel
