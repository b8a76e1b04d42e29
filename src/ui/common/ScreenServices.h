#pragma once

#include "account/SignOutAlert.h"
#include "foundation/LocalContact.h"
#include "ui/common/WeakDelegate.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QWidget;

namespace tarnel {

class CallManager;
class ContactNameResolver;
class ContactStoreLookup;
class DesktopNotifications;
class LauncherBadge;
class MMConferenceManager;
class QVKAvatarManager;
class QVKCallCenter;
class QVKRootManager;
class QVNumberingPlanDataManager;
class QVXPhonebookManager;
class QVXPhonebookRecord;
struct URLAction;
using QVXPhonebookRecordPtr = std::shared_ptr<QVXPhonebookRecord>;
class QVXUserProfile;
namespace chat {
class QVChatManager;
}
namespace maps {
struct MapServices;
}
namespace chatstore {
class QVChatDatabaseManager;
class QVConversation;
class QVMessage;
using QVConversationPtr = std::shared_ptr<QVConversation>;
using QVMessagePtr = std::shared_ptr<QVMessage>;
}

// What the signed-in session lets a screen use, handed over by whoever makes the screen. A screen keeps what
// it needs of it and never reaches for the root manager itself, so a test gives it exactly the services it
// exercises. Sign-out frees most of these before the screens go: the managers are held weakly.
struct SessionServices {
    std::shared_ptr<QVXUserProfile> userProfile;
    // The SIP engine's calls; the call models (CallModel, CallListModel) are made over it.
    QPointer<CallManager> callManager;
    QPointer<QVKCallCenter> callCenter;
    QPointer<ContactNameResolver> contactNameResolver;
    QPointer<QVXPhonebookManager> phonebookManager;
    ContactStoreLookup *contactStore = nullptr;
    QPointer<QVKAvatarManager> avatarManager;
    QPointer<chat::QVChatManager> chatManager;
    std::weak_ptr<chatstore::QVChatDatabaseManager> databaseManager;
    QPointer<QVNumberingPlanDataManager> numberingPlan;
    QPointer<MMConferenceManager> conferenceManager;
    // The program's log files (the logging settings): installing and removing the loggers, and the folder
    // the installed file logger writes to (empty while none is). None: nothing to turn on or off.
    std::function<void()> setUpLogger;
    std::function<void()> removeLogger;
    std::function<QString()> logsFolder;
    // The root manager's queue of URL actions (the dial pad takes the call actions off it); null when there
    // is no queue.
    std::function<QList<URLAction> *()> urlActions;
    // True while the SIP core of the session is still starting (the start paints the main screen first): a
    // call waits. None: it never is.
    std::function<bool()> callEngineStarting;
    // The headset layer: mirrors the microphone's mute onto the headset, and reads the headset's own mute (the
    // in-call screen follows it when the headset reports a change). None: no headset.
    std::function<void(bool mute)> muteHeadset;
    std::function<bool()> headsetMuted;
    // The map screens' services (tiles, geocoder, map pictures, position), for the chat screens that show or
    // pick a place; asked when first needed, since they open network access. None: maps without any.
    std::function<maps::MapServices()> mapServices;

    // The services of the session `root` holds now (none of a session not built yet). Defined with the session
    // (ui/session/), since the front that shares this header never builds one.
    static SessionServices of(const QVKRootManager &root);
};

// A content screen of the main screen (a side-menu row's pane): takes the session's services once made and
// again whenever the session is handed out anew.
class MainContentScreen
{
public:
    virtual ~MainContentScreen() = default;
    virtual void receiveServices(const SessionServices &services) = 0;
};

// What a screen of the main window may ask of it: the way back to the login screen after a sign-out, the
// in-call window once a call has been placed, and the window's options menu for the screen's own items.
class MainWindowControlling : public DelegateTarget
{
public:
    virtual void showLoginScreen(const std::optional<SignOutAlert> &alert) = 0;
    virtual void showInCallWindow() = 0;
    // The main screen again (the in-call screen's way back once its last call ended or moved into its small
    // window).
    virtual void showMainScreen() {}
    virtual QMenu *optionMenu() const { return nullptr; }
    // An exit of the session the user asked for (a sign-out): what the window's other windows hold (a typed
    // forwarding number) is asked about first; `answer(true)` when the exit goes on. Nothing to ask: at once.
    virtual void askToEndSession(std::function<void(bool proceed)> answer) { answer(true); }
};

// A place of the main window's screens where the user types text an exit of the session (Sign Out, Quit, an
// account switch) would throw away: a form of its own window (a contact being written, a room's PINs, an
// invitation) or a pane or sheet inside the main window (a new group's name, a group's rename). The exit asks
// about it, by its name, before it goes on. The widget itself implements it; a pane answers false while it is
// not there for the user (closed, or going).
class UnsavedTextForm
{
public:
    virtual ~UnsavedTextForm() = default;
    virtual bool hasUnsavedText() const = 0;
    // Its name in the exit's question: the form's window title unless it names itself.
    virtual QString unsavedTextName() const { return QString(); }
    // Where the keyboard goes when the user keeps editing: the field holding the text (null: the form's own).
    virtual QWidget *unsavedTextField() const { return nullptr; }
};

// The main screen's part in bringing typed text back: the pane holding `widget` comes on display (its side-menu
// row chosen); false when no pane of it holds the widget.
class PaneRevealing
{
public:
    virtual ~PaneRevealing() = default;
    virtual bool revealPaneHolding(QWidget *widget) = 0;
};

// A pane of the main window holding the user's work that an exit of the session (quit, sign-out) waits for:
// `answer(true)` when the exit may go on, `answer(false)` when it stops (the user has been told why).
class SessionEndWaiting
{
public:
    virtual ~SessionEndWaiting() = default;
    virtual void askToEnd(std::function<void(bool proceed)> answer) = 0;
};

// The screen the main window shows while signed in (the main screen, the in-call screen): the window hands
// itself, the desktop's services and the session over right after making it.
class SessionWindowScreen
{
public:
    virtual ~SessionWindowScreen() = default;
    virtual void setWindowControlling(MainWindowControlling *window) = 0;
    // Both optional.
    virtual void setDesktopServices(DesktopNotifications *notifications, LauncherBadge *badge)
    {
        (void)notifications;
        (void)badge;
    }
    virtual void setRootManager(QVKRootManager *rootManager) = 0;
};

// A screen that carries out the URL actions queued at the root manager (the ones it owns; others wait).
class URLActionHandling
{
public:
    virtual ~URLActionHandling() = default;
    virtual void handleURLActions() = 0;
};

// The phonebook content screen's part in the main search: showing the entry or contact of a hit.
class PhonebookPresenting
{
public:
    virtual ~PhonebookPresenting() = default;
    virtual void showPhonebookRecord(const QVXPhonebookRecordPtr &record) = 0;
    virtual void showLocalContact(const LocalContact &contact) = 0;
};

// The chat content screen's part in chat notifications: which conversation its chat room shows, and showing
// one there.
class ConversationPresenting
{
public:
    virtual ~ConversationPresenting() = default;
    virtual chatstore::QVConversationPtr shownConversation() const = 0;
    virtual void showConversation(const chatstore::QVConversationPtr &conversation) = 0;
    // The same, scrolled to `targetMessage` (a hit of the main search); none: as above.
    virtual void showConversation(const chatstore::QVConversationPtr &conversation,
                                  const chatstore::QVMessagePtr &targetMessage)
    {
        (void)targetMessage;
        showConversation(conversation);
    }
};

// What the meet-me screen asks of the main screen: dialling into a conference room (the main screen places the
// call and brings up the in-call window).
class ConferenceDialing : public DelegateTarget
{
public:
    virtual void dialConference(const QString &roomNumber) = 0;
};

// A content screen that dials into conference rooms (the meet-me screen): the main screen hands itself over
// right after making it.
class ConferenceDialingScreen
{
public:
    virtual ~ConferenceDialingScreen() = default;
    virtual void setConferenceDialing(ConferenceDialing *dialing) = 0;
};

// A content screen that clears the side menu's history badge (the call history): the main screen hands over
// what clears it right after making the screen.
class HistoryBadgeResetting
{
public:
    virtual ~HistoryBadgeResetting() = default;
    virtual void setHistoryBadgeReset(std::function<void()> reset) = 0;
};

// A screen with a small form it shrinks to when the main window is minimized (the in-call screen).
class MinimizableScreen
{
public:
    virtual ~MinimizableScreen() = default;
    virtual void userDidTapMinimize() = 0;
    // Whether the small form is open, and closing it (the full screen is shown again).
    virtual bool hasMiniWindow() const { return false; }
    virtual void closeMiniWindow() {}
};

} // namespace tarnel
