/*
 * Builds and runs the signed-in main screen: a splitter holding the side menu on the left and one
 * content screen on the right, with each row's screen made once and cached. Rows are switched
 * through the side menu's tap methods, whose rowActivated signal reaches showContentFor, so the
 * menu's state and the shown screen stay in step. Setting the root manager hands the session's
 * services to every screen, and the screens not yet made follow one per event-loop turn. Search
 * hits, option-menu actions, chat notifications and URL actions all enter through the same tap
 * path, and sign-out goes back through the window controller.
 */
#include "ui/main/DesktopRootViewController.h"

#include "calling/CallManager.h"
#include "chat/ChatRoles.h"
#include "chatstore/QVXPersistenceController.h"
#include "ui/main/MainScreenText.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "shell/QVKRootManager.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/desktop/ChatNotifications.h"
#include "ui/desktop/DesktopNotifications.h"
#include "ui/desktop/LauncherBadge.h"
#include "ui/main/QVKMenuViewController.h"
#include "ui/search/MainSearchWidgets.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>

namespace tarnel {
namespace {

// Shared by this file's log lines; the name given here is the one the log output carries.
const Logger kDesktopRootLog("MainScreen");

using MenuItem = SideMenuState::MenuItem;

// A pane shown by navigation takes the keyboard. The search's list that had it is hidden with its pane, and Qt
// then hands the focus along the window's chain, out of the content to the side menu; a pane that put it on
// something of its own keeps it, otherwise its first control that takes the focus by Tab gets it.
void giveFocusTo(QWidget *pane)
{
    // A hidden or absent pane cannot take focus, so nothing is moved.
    if (!pane || !pane->isVisible())
        return;
    const QWidget *focus = QApplication::focusWidget();
    // Focus already inside the pane is left where the pane put it.
    if (focus && (focus == pane || pane->isAncestorOf(focus)))
        return;
    // Walks the whole focus chain once, starting after the pane and stopping when it wraps back to
    // the pane, and picks the first descendant that is visible, enabled and tabbable.
    for (QWidget *w = pane->nextInFocusChain(); w && w != pane; w = w->nextInFocusChain()) {
        if (!pane->isAncestorOf(w))
            continue;
        if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
            w->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    // When no child qualifies, the pane itself takes the focus, so it does not stay in the side
    // menu.
    pane->setFocus(Qt::OtherFocusReason);
}

// The main search's hits open on the side menu's row that shows them: the Phonebook row for an entry or a
// contact, the Chat row for a conversation or a message. The pane then shows the hit itself once it can.
class MainSearchHitNavigator : public MainSearchNavigator
{
public:
    // Held through a QPointer, so every call becomes a no-op once the root controller is
    // destroyed.
    explicit MainSearchHitNavigator(DesktopRootViewController *root) : m_root(root) {}

    void showPhonebookRecord(const QVXPhonebookRecordPtr &record) override
    {
        if (auto *phonebook = openPhonebook())
            phonebook->showPhonebookRecord(record);
        // Focus moves even when no phonebook pane was returned, so whatever pane is on show still
        // takes the keyboard.
        if (m_root)
            giveFocusTo(m_root->currentContent());
    }
    void showLocalContact(const LocalContact &contact) override
    {
        if (auto *phonebook = openPhonebook())
            phonebook->showLocalContact(contact);
        if (m_root)
            giveFocusTo(m_root->currentContent());
    }
    void showConversation(const chatstore::QVConversationPtr &conversation,
                          const chatstore::QVMessagePtr &targetMessage) override
    {
        if (!m_root)
            return;
        // The tap goes through the side menu, so the row's highlight and the shown pane change
        // together.
        m_root->menuVC()->chatButtonDidTap();
        // The conversation is opened only when the tap actually left the chat screen on show, so a
        // hit never opens in a screen the user cannot see.
        if (m_root->currentContent() != m_root->contentFor(MenuItem::chat))
            return;
        if (auto *chat = dynamic_cast<ConversationPresenting *>(m_root->contentFor(MenuItem::chat)))
            chat->showConversation(conversation, targetMessage);
        giveFocusTo(m_root->currentContent());
    }

private:
    // Switches the side menu to the Phonebook row; its pane, when that is on show and can present the hit.
    PhonebookPresenting *openPhonebook()
    {
        if (!m_root)
            return nullptr;
        // Returns the phonebook pane only when the tap put it on show and it implements
        // PhonebookPresenting; otherwise it returns null and the hit is not presented.
        m_root->menuVC()->phonebookButtonDidTap();
        QWidget *pane = m_root->contentFor(MenuItem::phonebook);
        return m_root->currentContent() == pane ? dynamic_cast<PhonebookPresenting *>(pane) : nullptr;
    }

    QPointer<DesktopRootViewController> m_root;
};

// The options menu names the side menu's rows as the rows do.
QString optionTitle(MenuItem item)
{
    // Covers every MenuItem value handled in fillOptionMenu; any other value falls through to an
    // empty title.
    switch (item) {
    case MenuItem::call: return localizedString(QStringLiteral("Call"));
    case MenuItem::conference: return localizedString(QStringLiteral("Conference"));
    case MenuItem::chat: return localizedString(QStringLiteral("Chat"));
    case MenuItem::phonebook: return localizedString(QStringLiteral("Phonebook"));
    case MenuItem::history: return localizedString(QStringLiteral("History"));
    case MenuItem::voicemail: return localizedString(QStringLiteral("Voicemail"));
    }
    return QString();
}

} // namespace

// Maps a row to its storyboard and scene names for ScreenRegistry. Most rows use one name for
// both. The call row pairs the QVKKeyPadViewController storyboard with the
// QVKMainScreenViewController scene, because the second assignment overwrites only the scene.
QString DesktopRootViewController::sceneFor(MenuItem item, QString *storyboard)
{
    QString board;
    QString scene;
    switch (item) {
    case MenuItem::call:
        board = scene = QStringLiteral("QVKKeyPadViewController");
        scene = QStringLiteral("QVKMainScreenViewController");
        break;
    case MenuItem::conference:
        board = QStringLiteral("QVKMeetMeConferenceStoryboard");
        scene = QStringLiteral("QVKConferenceRootViewController");
        break;
    case MenuItem::chat:
        board = QStringLiteral("QVKChatStoryboard");
        scene = QStringLiteral("QVKChatRootViewController");
        break;
    case MenuItem::phonebook: board = scene = QStringLiteral("QVKPhonebookViewController"); break;
    case MenuItem::history: board = scene = QStringLiteral("QVKCallHistoryViewController"); break;
    case MenuItem::voicemail: board = scene = QStringLiteral("QVKVoicemailViewController"); break;
    }
    // The storyboard is optional output; callers that need only the scene pass null.
    if (storyboard)
        *storyboard = board;
    return scene;
}

DesktopRootViewController::DesktopRootViewController(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("DesktopRootViewController"));
    m_searchNavigator = std::make_unique<MainSearchHitNavigator>(this);
    // Non-collapsible children keep the splitter from dragging either the menu or the content down
    // to zero width.
    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setChildrenCollapsible(false);
    m_menuVC = new QVKMenuViewController(m_splitter);
    // Equal minimum and maximum widths pin the menu at kMenuWidth, so all resizing goes to the
    // content.
    m_menuVC->setMinimumWidth(kMenuWidth);
    m_menuVC->setMaximumWidth(kMenuWidth);
    connect(m_menuVC, &QVKMenuViewController::rowActivated, this, &DesktopRootViewController::showContentFor);
    // The window asks about what its other windows hold first (a typed forwarding number).
    connect(m_menuVC, &QVKMenuViewController::signOutRequested, this, [this] {
        // The root is captured weakly, so an answer that arrives after the manager is gone logs
        // nothing out.
        const QPointer<QVKRootManager> root = m_rootManager;
        const auto signOut = [root](bool proceed) {
            if (proceed && root)
                root->logout();
        };
        // Without a window controller nothing needs asking, and sign-out proceeds at once.
        if (MainWindowControlling *window = m_windowController.get())
            window->askToEndSession(signOut);
        else
            signOut(true);
    });
    m_splitter->addWidget(m_menuVC);
    // The call row's screen is the first content; it becomes splitter index 1, which
    // currentContent reads.
    QWidget *main = contentFor(MenuItem::call);
    m_splitter->addWidget(main);
    main->show(); // made hidden, as every screen made ahead
    // Gives index 1, the content, all extra width; the fixed-width menu gets none.
    m_splitter->setStretchFactor(1, 1);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_splitter);

    connect(&m_callingEvents, &CallingEvents::userDidMakeCall, this, &DesktopRootViewController::userDidMakeCall);
    // Each change to the menu's rows rebuilds the option menu, so its entries match the listed
    // rows.
    connect(&m_menuVC->state(), &SideMenuState::rowsChanged, this, &DesktopRootViewController::fillOptionMenu);
}

// Pushes 0 into the menu state's history badge; it is reached through the reset hook handed to a
// screen in contentFor.
void DesktopRootViewController::contentDidResetHistoryBadge() { m_menuVC->state().updateHistoryBadge(0); }

void DesktopRootViewController::fillOptionMenu()
{
    // The old actions are deleted even when there is no menu, so a cleared window controller
    // leaves no actions behind; deleting an action also removes it from any menu.
    qDeleteAll(m_optionActions);
    m_optionActions.clear();
    if (!m_optionMenu)
        return;
    // The actions are this screen's: they leave the menu with it at sign-out.
    for (MenuItem item : m_menuVC->state().requiredMenuItem()) {
        // The actions are parented to this controller, so they are destroyed with it even if the
        // menu lives on.
        auto *action = new QAction(optionTitle(item), this);
        // Uses m_menuVC as the connection context, so the lambda stops firing once the menu
        // controller is destroyed; each entry calls the same tap method as its side-menu row.
        connect(action, &QAction::triggered, m_menuVC, [this, item] {
            switch (item) {
            case MenuItem::call: m_menuVC->keypadButtonDidTap(); break;
            case MenuItem::conference: m_menuVC->conferenceButtonDidTap(); break;
            case MenuItem::chat: m_menuVC->chatButtonDidTap(); break;
            case MenuItem::phonebook: m_menuVC->phonebookButtonDidTap(); break;
            case MenuItem::history: m_menuVC->callHistoryButtonDidTap(); break;
            case MenuItem::voicemail: m_menuVC->voicemailButtonDidTap(); break;
            }
        });
        m_optionMenu->addAction(action);
        m_optionActions << action;
    }
}

DesktopRootViewController::~DesktopRootViewController()
{
    // The delegate is cleared only while it is still this controller; the window controller may
    // have set itself as delegate since.
    if (m_rootManager && m_rootManager->delegate() == this)
        m_rootManager->setDelegate(nullptr);
}

void DesktopRootViewController::setDesktopServices(DesktopNotifications *notifications, LauncherBadge *badge)
{
    m_notifications = notifications;
    m_badge = badge;
    m_menuVC->state().setNotifications(notifications);
    m_menuVC->state().setLauncherBadge(badge);
    // Repeated calls replace the earlier notifier instead of stacking a second one.
    delete m_chatNotifications;
    m_chatNotifications = new ChatNotifications(notifications, this);
    ChatNotifications::Hooks hooks;
    // Every hook captures a QPointer, so a notification that arrives after this controller is
    // destroyed does nothing.
    QPointer<DesktopRootViewController> self = this;
    auto chatAccount = [self]() -> chat::ChatAccount * {
        // Resolves the chat account on each call rather than once, so it follows the current root
        // manager and yields null before one is set.
        return self && self->m_rootManager ? chat::chatAccount(self->m_rootManager->chatManager()) : nullptr;
    };
    hooks.localContact = [chatAccount]() -> chatstore::QVContactPtr {
        const chat::ChatAccount *account = chatAccount();
        return account ? account->localContact() : nullptr;
    };
    hooks.mainContext = [chatAccount]() -> chatstore::Context * {
        const chat::ChatAccount *account = chatAccount();
        return account && account->persistenceController() ? account->persistenceController()->mainContext() : nullptr;
    };
    // Reads m_contents directly instead of calling contentFor, so asking which conversation is
    // open never creates the chat screen.
    hooks.openConversation = [self]() -> chatstore::QVConversationPtr {
        auto *chat =
            self ? dynamic_cast<ConversationPresenting *>(self->m_contents.value(int(MenuItem::chat)).data()) : nullptr;
        return chat ? chat->shownConversation() : nullptr;
    };
    hooks.bringForward = [self](const QString &activationToken) {
        if (self && self->window())
            DesktopNotifications::bringForward(self->window(), activationToken);
    };
    hooks.showConversation = [self](const chatstore::QVConversationPtr &conversation) {
        if (!self)
            return;
        // Switches rows first, then presents; contentFor may create the chat screen here if it has
        // not been made ahead yet.
        self->m_menuVC->chatButtonDidTap();
        if (auto *chat = dynamic_cast<ConversationPresenting *>(self->contentFor(MenuItem::chat)))
            chat->showConversation(conversation);
    };
    hooks.showMessage = [self](const chatstore::QVConversationPtr &conversation,
                               const chatstore::QVMessagePtr &message) {
        if (!self)
            return;
        self->m_menuVC->chatButtonDidTap();
        if (auto *chat = dynamic_cast<ConversationPresenting *>(self->contentFor(MenuItem::chat)))
            chat->showConversation(conversation, message);
    };
    m_chatNotifications->setHooks(std::move(hooks));
}

QWidget *DesktopRootViewController::contentFor(MenuItem item)
{
    // Values are QPointers, so a screen that was destroyed reads as null and is made again on the
    // next call.
    const int key = int(item);
    if (QWidget *existing = m_contents.value(key))
        return existing;
    QString storyboard;
    const QString scene = sceneFor(item, &storyboard);
    ScreenRegistry &registry = ScreenRegistry::shared();
    // The registry is asked only for registered scenes; an unregistered one falls through to the
    // placeholder.
    QWidget *screen = registry.has(storyboard, scene) ? registry.instantiate(storyboard, scene) : nullptr;
    if (!screen) {
        // The content screens come in one by one; until a row's screen exists it shows its name.
        auto *placeholder = new QLabel(scene);
        placeholder->setTextFormat(Qt::PlainText);
        placeholder->setAlignment(Qt::AlignCenter);
        placeholder->setObjectName(scene);
        screen = placeholder;
    }
    // A registry screen without a name takes its scene's name, so every cached screen has an
    // object name.
    if (screen->objectName().isEmpty())
        screen->setObjectName(scene);
    // Only the main search screen gets the navigator and the dial pad; the pad is attached only
    // when its scene is registered.
    if (auto *search = qobject_cast<QVKMainScreenViewController *>(screen)) {
        search->mainSearch().setNavigator(m_searchNavigator.get());
        // The dial pad is the main search's empty state.
        const QString dialPad = QStringLiteral("QVKKeyPadViewController");
        if (registry.has(dialPad, dialPad))
            search->setKeypad(registry.instantiate(dialPad, dialPad));
    }
    // A pane that resets the history badge says so through what it is handed; it names no screen here.
    if (auto *resetting = dynamic_cast<HistoryBadgeResetting *>(screen))
        resetting->setHistoryBadgeReset([self = QPointer<DesktopRootViewController>(this)] {
            if (self)
                self->contentDidResetHistoryBadge();
        });
    if (auto *dialing = dynamic_cast<ConferenceDialingScreen *>(screen))
        dialing->setConferenceDialing(this);
    screen->setMinimumWidth(kContentMinimumWidth);
    // Owned from the start, like a screen that was shown and replaced: one made ahead and never shown (the
    // chat screen) goes with this controller too, and with it what it holds (the chat store stays open while
    // a list reads it).
    if (!screen->parent()) {
        // Screens without a parent are adopted and hidden, so they are destroyed with this
        // controller even if never shown, and stay hidden until showContent places them.
        screen->setParent(this);
        screen->hide();
    }
    m_contents.insert(key, screen);
    // A screen made before setRootManager gets its services later in the setRootManager loop; one
    // made after gets them here.
    if (m_rootManager)
        if (auto *receiver = dynamic_cast<MainContentScreen *>(screen))
            receiver->receiveServices(SessionServices::of(*m_rootManager));
    return screen;
}

QWidget *DesktopRootViewController::currentContent() const
{
    // Splitter index 0 is always the side menu, so the content is index 1 and is null while only
    // the menu is present.
    return m_splitter->count() > 1 ? m_splitter->widget(1) : nullptr;
}

void DesktopRootViewController::showContentFor(MenuItem item) { showContent(contentFor(item)); }

bool DesktopRootViewController::revealPaneHolding(QWidget *widget)
{
    if (!widget)
        return false;
    // Finds the cached screen that is the widget or contains it; at most one screen is revealed,
    // the first match.
    for (auto it = m_contents.cbegin(); it != m_contents.cend(); ++it) {
        QWidget *content = it.value();
        if (!content || (content != widget && !content->isAncestorOf(widget)))
            continue;
        const auto item = MenuItem(it.key());
        if (currentContent() != content) {
            // Switches through the menu's taps, as a user would, so the menu's selection follows.
            switch (item) {
            case MenuItem::call: m_menuVC->keypadButtonDidTap(); break;
            case MenuItem::conference: m_menuVC->conferenceButtonDidTap(); break;
            case MenuItem::chat: m_menuVC->chatButtonDidTap(); break;
            case MenuItem::phonebook: m_menuVC->phonebookButtonDidTap(); break;
            case MenuItem::history: m_menuVC->callHistoryButtonDidTap(); break;
            case MenuItem::voicemail: m_menuVC->voicemailButtonDidTap(); break;
            }
            // A row the side menu does not list now: its screen all the same.
            if (currentContent() != content)
                showContent(content);
        }
        // Returns true even when the pane was already on show, because the widget is then already
        // visible to the user.
        return true;
    }
    return false;
}

void DesktopRootViewController::showContent(QWidget *content)
{
    // A null content is ignored, so a failed contentFor leaves the current screen in place.
    if (!content)
        return;
    QWidget *current = currentContent();
    if (current != content) {
        // replaceWidget keeps the splitter at two children; addWidget is used only while no
        // content is present.
        if (current)
            m_splitter->replaceWidget(1, content);
        else
            m_splitter->addWidget(content);
        // The screen that was shown is kept for its row; only its place in the window is taken.
        if (current) {
            current->hide();
            // QSplitter gives up ownership of the replaced widget, so reparenting to this keeps it
            // alive in m_contents for its row's next showing.
            current->setParent(this);
            current->hide();
        }
        // Screens are kept hidden while they are not in the splitter, so the incoming one is shown
        // explicitly.
        content->show();
    }
    // Applied on every call, including one that changes nothing, so the window keeps its minimum
    // size after any navigation.
    if (window())
        window()->setMinimumSize(kWindowMinimumSize);
}

void DesktopRootViewController::setRootManager(QVKRootManager *rootManager)
{
    m_rootManager = rootManager;
    // A null manager is only stored; screens keep the services they already had.
    if (!rootManager)
        return;
    rootManager->setDelegate(this);
    // UniqueConnection stops a repeated setRootManager from connecting the signal twice.
    connect(rootManager, &QVKRootManager::signingOutChanged, m_menuVC, &QVKMenuViewController::setSigningOut,
            Qt::UniqueConnection);
    // Syncs the menu with a sign-out that was already running before the connection was made.
    m_menuVC->setSigningOut(rootManager->isSigningOut());
    const SessionServices services = SessionServices::of(*rootManager);
    m_menuVC->receiveServices(services);
    // Keys 0 to 5 are the six rows; screens not made yet get their services as contentFor makes
    // them.
    for (int raw = 0; raw <= 5; ++raw)
        if (auto *receiver = dynamic_cast<MainContentScreen *>(m_contents.value(raw).data()))
            receiver->receiveServices(services);
    // Deferred to the next turn, so the screen already being shown paints before further screens
    // are built.
    QTimer::singleShot(0, this, &DesktopRootViewController::makeNextScreenAhead);
}

void DesktopRootViewController::makeNextScreenAhead()
{
    if (!m_rootManager)
        return;
    int left = 0;
    // Counts every missing screen but makes only the first. For example, with keys 2 and 4
    // missing: this turn makes 2 with left at 2 and schedules another turn, and the next turn
    // makes 4 with left at 1 and stops.
    for (int raw = 0; raw <= 5; ++raw) {
        if (m_contents.value(raw))
            continue;
        if (left++ == 0)
            contentFor(MenuItem(raw)); // handed the services as it is made
    }
    if (left > 1)
        QTimer::singleShot(0, this, &DesktopRootViewController::makeNextScreenAhead);
}

void DesktopRootViewController::setWindowControlling(MainWindowControlling *windowController)
{
    m_windowController = windowController;
    m_optionMenu = windowController ? windowController->optionMenu() : nullptr;
    fillOptionMenu();
}

void DesktopRootViewController::handleURLActions()
{
    // Without a root manager there is no queue, so nothing is logged or done.
    if (!m_rootManager)
        return;
    QList<URLAction> &queue = m_rootManager->urlActions();
    kDesktopRootLog.info("The main screen carries out the queued URL actions: {}", describeURLActions(queue));
    if (queue.isEmpty())
        return;
    switch (queue.first().kind) {
    // A login at the head stays queued, untouched, for the login screen.
    case URLAction::Kind::login: return;
    case URLAction::Kind::call:
        // The dial pad carries calls out and takes them off the queue.
        if (auto *dialPad = dynamic_cast<URLActionHandling *>(m_contents.value(int(MenuItem::call)).data()))
            dialPad->handleURLActions();
        return;
    case URLAction::Kind::logout:
        // The head is removed before logging out, so a later pass does not run the same sign-out
        // again.
        queue.removeFirst();
        m_rootManager->logout();
        return;
    }
}

void DesktopRootViewController::dialConference(const QString &roomNumber)
{
    CallManager *callManager = m_rootManager ? m_rootManager->callManager() : nullptr;
    if (!callManager)
        return;
    // The room number is appended to a fixed prefix: room 4711 dials "Conference-4711".
    callManager->call(QStringLiteral("Conference-") + roomNumber, QString(), false, false);
    // The in-call window is shown only when a call was actually placed; a missing call manager
    // returns before it.
    if (auto *controller = m_windowController.get())
        controller->showInCallWindow();
}

void DesktopRootViewController::userDidMakeCall()
{
    if (auto *controller = m_windowController.get())
        controller->showInCallWindow();
}

void DesktopRootViewController::signOutToLoginScreen()
{
    // Notifications and chat notifications stop first, so nothing new pops up while the session's
    // windows close.
    m_menuVC->state().setNotifications(nullptr);
    if (m_chatNotifications)
        m_chatNotifications->stop();
    // Every other window of the session (an incoming call, the in-call window, a dialog) goes; the main
    // window stays for the login screen, wherever it stands in the list.
    QWidget *mainWindow = window();
    // Only visible top-levels other than the main window are closed; hidden ones are left as they
    // are.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w != mainWindow && w->isVisible())
            w->close();
    if (m_badge)
        m_badge->setCount(0);
    // The alert is copied, then cleared, so it is shown once and not again at a later sign-out.
    const auto alert = m_signoutAlert;
    m_signoutAlert.reset();
    if (auto *controller = m_windowController.get())
        controller->showLoginScreen(alert);
}

void DesktopRootViewController::showSignOutFailureAlert()
{
    // No alert is shown while the screen or its window is not visible.
    if (!isVisible() || !window())
        return;
    auto *box = new QMessageBox(QMessageBox::Warning, QString(),
                                mainScreenText(QStringLiteral("com.corvanta.alert.message.sign.out.fail")),
                                QMessageBox::NoButton, window());
    box->setTextFormat(Qt::PlainText);
    box->setObjectName(QStringLiteral("signOutFailureAlert"));
    // The box deletes itself when closed, so no pointer to it is kept here.
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *signOut =
        box->addButton(mainScreenText(QStringLiteral("com.corvanta.button.signout")), QMessageBox::AcceptRole);
    QPushButton *retry =
        box->addButton(mainScreenText(QStringLiteral("com.corvanta.alert.button.retry")), QMessageBox::ActionRole);
    box->addButton(mainScreenText(QStringLiteral("com.corvanta.button.title.cancel")), QMessageBox::RejectRole);
    box->setDefaultButton(signOut);
    QPointer<QVKRootManager> root = m_rootManager;
    // Maps the buttons: Sign Out forces the sign-out, Retry logs out again, and any other close,
    // Cancel included, cancels; a root manager that is gone makes every choice a no-op.
    connect(box, &QMessageBox::buttonClicked, this, [root, signOut, retry](QAbstractButton *button) {
        if (!root)
            return;
        if (button == signOut)
            root->signOutAnyway();
        else if (button == retry)
            root->logout();
        else
            root->cancelSignOut();
    });
    openBesideCalls(box);
}

void registerMainScreens(ScreenRegistry &registry)
{
    // Registers the factory under the same storyboard and scene names the window controller asks
    // for, so the registry builds this controller as the main screen.
    registry.registerScene(QStringLiteral("QVKKeyPadViewController"), QStringLiteral("DesktopRootViewController"),
                           [](QWidget *parent) { return new DesktopRootViewController(parent); });
}

} // namespace tarnel
