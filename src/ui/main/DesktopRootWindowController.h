#pragma once

#include "shell/QVKRootManagerDelegate.h"
#include "shell/URLAction.h"
#include "ui/desktop/DesktopNotifications.h"
#include "ui/main/IncomingCallWindows.h"
#include "ui/desktop/LauncherBadge.h"
#include "ui/shell/DesktopPermissions.h"
#include "ui/common/ScreenServices.h"
#include "ui/shell/LoginForm.h"

#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QSize>
#include <QList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>
#include <optional>

class QAction;
class QMainWindow;
class QMenu;
class QMessageBox;
class QStackedWidget;

namespace tarnel {

class QVKLoginViewController;
class QVKRootManager;
class ScreenRegistry;
class QVXUserProfile;

// The controller of the program's one main window. It fills the window with the sign-in screen, the main
// screen or the in-call screen (keeping the window's frame across switches), picks the first of them from the
// stored account, builds the signed-in state through the root manager after a sign-in, turns URLs of the
// program's scheme into queued URL actions for the screen on display, and stands in for the main screen as
// the root manager's delegate until a main screen of its own takes that over. Main thread.
class DesktopRootWindowController : public QObject,
                                    public QVKLoginViewControllerDelegate,
                                    public QVKRootManagerDelegate,
                                    public LoginActionQueue,
                                    public MainWindowControlling
{
    Q_OBJECT

public:
    static inline const QSize kMinimumSize{980, 680};
    // The SIP port the sign-in stores: without it the stored account does not count as signed in.
    static inline const QString kServerPortKey = QStringLiteral("com.corvanta.tarnel.server.port");

    // rootManager: the program's session (the program hands over its one root manager); it outlives the window.
    explicit DesktopRootWindowController(QVKRootManager &rootManager, QObject *parent = nullptr);
    // Takes over a window that is up already (the program's front made it): its frame, and the content on
    // display when its central widget is a stack.
    DesktopRootWindowController(QVKRootManager &rootManager, std::unique_ptr<QMainWindow> window,
                                QObject *parent = nullptr);
    ~DesktopRootWindowController() override;

    QMainWindow *window() const { return m_window.get(); }
    QVKRootManager &rootManager() const { return *m_rootManager; }
    // The window's menus. "Options" (its items, the side menu's rows, are the main screen's to fill) and
    // "Preferences…" only show while signed in; "Sign In" only on the sign-in screen, "Sign Out" only on the
    // main screen; "Quit" and "About Tarnel" always.
    QMenu *optionMenu() const override { return m_optionMenu; }
    QAction *optionMenuItem() const { return m_optionMenuItem; }
    QAction *preferenceItem() const { return m_preferenceItem; }
    QAction *loginMenuItem() const { return m_loginMenuItem; }
    QAction *logoutMenuItem() const { return m_logoutMenuItem; }
    QAction *quitMenuItem() const { return m_quitMenuItem; }
    QAction *aboutMenuItem() const { return m_aboutMenuItem; }
    void setSignedInMenusVisible(bool visible);
    // The settings window the preferences item opens (one, raised again while it is open).
    QWidget *settingsWindow() const { return m_settingsWindow; }
    void showSettingsWindow();
    // An exit of the session (quit, the user's sign-out): the settings window is asked about what it holds (a
    // typed forwarding number), raised so that its question shows; `answer(true)` when the exit goes on, at
    // once when nothing is open. Asked once: the exit decides what follows.
    // The ring windows of the signed-in session (none before it).
    IncomingCallWindows *callWindows() const { return m_callWindows.get(); }
    void askToEndSession(std::function<void(bool proceed)> answer) override;
    // The forms and panes holding typed text (UnsavedTextForm), asked about in one question first, each by its
    // name. A newer exit's question replaces an open one, whose exit hears `false`; the question follows the
    // forms it names (one closed or saved drops out; with none left it goes, its exit refused).
    void askAboutTypedText(std::function<void(bool proceed)> answer);
    // Whether an exit of the session is being asked about (its answer not given yet).
    bool isAskingToEnd() const { return bool(m_exitAnswer); }
    // What holds typed text now, windows first.
    QList<QPointer<QWidget>> typedTextForms() const;
    static QString typedTextName(const QWidget *widget);
    // Keep Editing: the form (its window, or the main screen's row holding the pane) comes forward with the
    // keyboard in its field.
    bool bringTypedTextForward(QWidget *form);
    // The panes that wait (SessionEndWaiting), one after another, then the settings window.
    void askPanesToEnd(QList<QPointer<QWidget>> panes, std::function<void(bool proceed)> answer);
    // The user's sign-out (the menu item, the stand-in's button): asked as above, then the root manager's.
    void signOut();
    // The about window of the help menu (one, raised again while it is open).
    QWidget *aboutWindow() const { return m_aboutWindow; }
    void showAboutWindow();
    // What the calling engine's start after the main screen's paint goes through: it is handed the start and
    // runs it when what the engine needs is there (the session library's late-opened libraries). Without
    // one the engine starts at once.
    using CallEngineGate = std::function<void(std::function<void()> start)>;
    void setCallEngineGate(CallEngineGate gate) { m_callEngineGate = std::move(gate); }
    // The desktop's notification and launcher-badge services the main screen uses (the program's; none in
    // tests that do not give them).
    void setDesktopServices(DesktopNotifications *notifications, LauncherBadge *badge);
    // Where the screens are made (the program's shared registry unless a test gives its own).
    void setScreenRegistry(ScreenRegistry *registry) { m_registry = registry; }

    // The loggers, the permission requests and the first screen (the main screen for a usable stored
    // account, else the sign-in screen; a sign-in screen on display already stays, with what it holds).
    // `signedIn`: a sign-in completed before this window was made, which goes on to the main screen.
    void windowDidLoad(const std::shared_ptr<QVXUserProfile> &signedIn = nullptr);
    // Runs `then` once the first screen windowDidLoad() chose is on display: at once, or, for a session's main
    // screen (made and shown over the next turns), once it is shown and painted, or the login screen in its place.
    void afterFirstScreen(std::function<void()> then);

    // The content on display; the window keeps its frame, and never gets smaller than kMinimumSize.
    void switchContent(QWidget *content);
    QWidget *contentViewController() const;

    // The options and preferences menus go with the account that left.
    void showLoginScreen(const std::optional<SignOutAlert> &alert = std::nullopt) override;
    void showMainScreen() override;
    void showInCallWindow() override;
    QWidget *rootVC() const { return m_rootVC; }
    QWidget *rootInCallVC() const { return m_rootInCallVC; }
    // The in-call screen made ahead for the next first call (widgets only: the session is handed over when a
    // call takes it), hidden; none while signed out or while a call holds the window's in-call screen.
    QWidget *preparedInCallVC() const { return m_preparedInCallVC; }
    // Whether the main screen is this window's stand-in (no main screen is registered).
    bool isMainPlaceholder() const { return m_rootVC && m_rootVC->objectName() == kMainPlaceholderName; }
    // The stand-in's sign-out button; null while another main screen shows.
    QPushButton *signOutButton() const { return isMainPlaceholder() ? m_placeholderSignOut.data() : nullptr; }

    // A URL from the desktop, as the application delegate hands it over: what an earlier URL left queued is
    // dropped first.
    void receiveURL(const QUrl &url);
    // Queues the URL's actions and asks the screen on display to carry them out. Signing the current account
    // out or another one in is asked of the user first; a call whose target cannot be dialled is dropped.
    void processURLEvent(const QUrl &url);
    // The question or the alert on show, if any.
    QMessageBox *openQuestion() const;
    QMessageBox *openAlert() const;

    // QVKLoginViewControllerDelegate
    void loginViewControllerDidLogin(const std::shared_ptr<QVXUserProfile> &profile) override;

signals:
    // The quit item was chosen: the program ends (the application delegate's quit()).
    void quitRequested();

public:
    // QVKRootManagerDelegate (while no main screen of its own has taken it)
    void signOutToLoginScreen() override;
    void showSignOutFailureAlert() override;
    std::optional<SignOutAlert> signoutAlert() const override { return m_signoutAlert; }
    void setSignoutAlert(const std::optional<SignOutAlert> &alert) override { m_signoutAlert = alert; }

    // LoginActionQueue over the root manager's urlActions
    std::optional<QString> headLoginAccount() const override;
    void removeHead() override;
    QString description() const override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static inline const QString kMainPlaceholderName = QStringLiteral("SignedInPlaceholder");

    bool storedAccountCanStart() const;
    // A start's calling engine: right after the main screen is painted, or on the next turn of the event loop
    // when the window is not on screen to paint it.
    void startCallEngineAfterMainScreen();
    // A session's first main screen, built and painted at the next turn of the event loop, then its calling
    // engine started; URLs arriving meanwhile wait for it. The login screen shown meanwhile cancels it.
    void showFirstMainScreenNextTurn();
    // The main screen made and handed the session's services, once; not shown.
    void buildMainScreen();
    void startCallEngineThroughGate();
    void startCallEngine();
    void adoptLoginScreen(QVKLoginViewController *login);
    void attachCallWindows();
    QWidget *makeMainPlaceholder();
    QWidget *makeInCallPlaceholder();
    // Makes the next in-call screen on an idle turn of the loop, so that a call never waits for its widgets.
    void prepareInCallScreenSoon();
    void prepareInCallScreen();
    void dropPreparedInCallScreen();
    void handOver(QWidget *screen);
    // The session's services, to a screen of this window's own (settings, about) that takes them.
    void giveServices(QWidget *screen) const;
    void handleMainURLActions();
    void queueAccountSwitch(const QList<URLAction> &actions, const QString &question, QWidget *handler);
    void closeQuestion();
    bool holdsTypedText(const QWidget *widget) const;
    void nameUnsavedForms();
    void followUnsavedForms();
    // Closes the typed-text question, its exit hearing `false`.
    void closeUnsavedQuestion();
    void showAlert(QMessageBox *alert);
    void buildMenus();
    void setSessionMenus(bool mainScreen);
    void signInFromMenu();
    void showSigningOut(bool signingOut);
    // The session ended: its windows (settings, about) and the question go, dropping what they hold unsent.
    void endSessionWindows();

    std::unique_ptr<QMainWindow> m_window;
    QStackedWidget *m_stack = nullptr;
    QMenu *m_optionMenu = nullptr;
    QAction *m_optionMenuItem = nullptr;
    QAction *m_preferenceItem = nullptr;
    QAction *m_loginMenuItem = nullptr;
    QAction *m_logoutMenuItem = nullptr;
    QAction *m_quitMenuItem = nullptr;
    QAction *m_aboutMenuItem = nullptr;
    QVKRootManager *m_rootManager;
    QPointer<QWidget> m_rootVC;
    QPointer<QPushButton> m_placeholderSignOut;
    QPointer<QWidget> m_rootInCallVC;
    QPointer<QWidget> m_preparedInCallVC;
    bool m_inCallPreparationQueued = false;
    bool m_firstMainScreenQueued = false;
    QList<QUrl> m_urlsForMainScreen;
    std::vector<std::function<void()>> m_afterFirstScreen;
    QPointer<QWidget> m_settingsWindow;
    QPointer<QWidget> m_aboutWindow;
    CallEngineGate m_callEngineGate;
    QPointer<DesktopNotifications> m_notifications;
    QPointer<LauncherBadge> m_badge;
    std::unique_ptr<IncomingCallWindows> m_callWindows;
    QPointer<QMessageBox> m_question;
    // The question an exit of the session asks about forms holding typed text.
    QPointer<QMessageBox> m_unsavedQuestion;
    QList<QPointer<QWidget>> m_unsavedForms;
    std::function<void(bool proceed)> m_unsavedAnswer;
    // The exit of the session being asked about (askToEndSession), answered once, and its number: what an
    // exit replaced or ended answers later is dropped.
    std::function<void(bool proceed)> m_exitAnswer;
    quint64 m_exit = 0;
    QPointer<QMessageBox> m_alert;
    std::optional<SignOutAlert> m_signoutAlert;
    PermissionSource m_permissions;
    ScreenRegistry *m_registry;
};

} // namespace tarnel
