#pragma once

#include "calling/CallingEvents.h"
#include "shell/QVKRootManagerDelegate.h"
#include "shell/QVKRootManager.h"
#include "ui/desktop/ChatNotifications.h"
#include "ui/common/WeakDelegate.h"
#include "ui/common/ScreenServices.h"
#include "ui/main/SideMenuState.h"
#include "ui/search/MainSearch.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

class QAction;
class QMenu;
class QSplitter;

namespace tarnel {

class DesktopNotifications;
class LauncherBadge;
class QVKMenuViewController;

class ScreenRegistry;

// The main screen while a user is signed in: the side menu on the left (fixed width) and one content screen
// on the right. It hands the session's services to the screens, is the root manager's delegate for the way
// back to the login screen, and carries the calls that other screens start to the in-call window.
class DesktopRootViewController : public QWidget,
                                  public QVKRootManagerDelegate,
                                  public SessionWindowScreen,
                                  public URLActionHandling,
                                  public ConferenceDialing,
                                  public PaneRevealing
{
    Q_OBJECT

public:
    static constexpr int kMenuWidth = 220;
    static constexpr int kContentMinimumWidth = 750;
    static inline const QSize kWindowMinimumSize{980, 680};

    explicit DesktopRootViewController(QWidget *parent = nullptr);
    ~DesktopRootViewController() override;

    // Setting it hands the session's services to every screen made so far; the rows' screens not made yet
    // follow one per turn of the event loop from the next turn on (made together, they held the sign-in's
    // turn, which paints the main screen, some 20 ms longer), each with the services as it is made.
    void setRootManager(QVKRootManager *rootManager) override;
    QVKRootManager *rootManager() const { return m_rootManager; }
    // The window the screen is shown in (tests give their own); it fills the window's options menu.
    void setWindowControlling(MainWindowControlling *windowController) override;
    MainWindowControlling *windowController() const { return m_windowController.get(); }
    // Carries out the URL action at the head of the root manager's queue: a sign-out is done here, a call
    // is the dial pad's, a login is left for the login screen.
    void handleURLActions() override;
    // The desktop services (both optional): notifications and the launcher badge.
    void setDesktopServices(DesktopNotifications *notifications, LauncherBadge *badge) override;

    QVKMenuViewController *menuVC() const { return m_menuVC; }
    // The content screen of a row; the conference and chat screens are made on first access. A screen whose
    // scene is not registered yet is a plain placeholder naming it.
    QWidget *contentFor(SideMenuState::MenuItem item);
    static QString sceneFor(SideMenuState::MenuItem item, QString *storyboard = nullptr);
    void showContentFor(SideMenuState::MenuItem item);
    void showContent(QWidget *content);
    QWidget *currentContent() const;

    // QVKRootManagerDelegate
    void signOutToLoginScreen() override;
    void showSignOutFailureAlert() override;
    std::optional<SignOutAlert> signoutAlert() const override { return m_signoutAlert; }
    void setSignoutAlert(const std::optional<SignOutAlert> &alert) override { m_signoutAlert = alert; }

    // PaneRevealing: the row whose screen holds the widget is chosen, as the user would choose it.
    bool revealPaneHolding(QWidget *widget) override;

    // ConferenceDialing: the meet-me screen's join.
    void dialConference(const QString &roomNumber) override;
    void userDidMakeCall();

public slots:
    // A content screen saw the missed calls (the call history deleting logs): the history badge goes to 0.
    void contentDidResetHistoryBadge();

private:
    void fillOptionMenu();
    // Makes the first row's screen not made yet, and asks for the next turn while any is left.
    void makeNextScreenAhead();

    QSplitter *m_splitter = nullptr;
    QVKMenuViewController *m_menuVC = nullptr;
    QHash<int, QPointer<QWidget>> m_contents;
    QPointer<QVKRootManager> m_rootManager;
    WeakDelegate<MainWindowControlling> m_windowController;
    QPointer<DesktopNotifications> m_notifications;
    QPointer<LauncherBadge> m_badge;
    QPointer<ChatNotifications> m_chatNotifications;
    std::optional<SignOutAlert> m_signoutAlert;
    // Where a hit of the main search leads: the side menu's row that shows it, and the hit there.
    std::unique_ptr<MainSearchNavigator> m_searchNavigator;
    QPointer<QMenu> m_optionMenu;
    QList<QAction *> m_optionActions;
    CallingEvents m_callingEvents;
};

// Registers the main screen: "QVKKeyPadViewController" / "DesktopRootViewController".
void registerMainScreens(ScreenRegistry &registry);

} // namespace tarnel
