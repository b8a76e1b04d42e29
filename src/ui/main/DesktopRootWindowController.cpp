#include "ui/main/DesktopRootWindowController.h"

#include "account/QVProfileManager.h"
#include "account/QVXUserProfile.h"
#include "calling/CallListModel.h"
#include "calling/QVKCallCenter.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/LogSetup.h"
#include "foundation/UserDefaults.h"
#include "shell/QVKRootManager.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/common/ScreenFit.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/desktop/Workspaces.h"
#include "ui/main/QVKIncomingScreenViewController.h"
#include "ui/settings/SettingsWidgets.h"
#include "calling/CallManager.h"
#include "calling/SpokesClient.h"
#include "directory/ContactNameResolver.h"
#include "ui/shell/QVKLoginViewController.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include <ctime>
#include <utility>

namespace tarnel {

namespace {

const tarnel::Logger kRootWindowLog("DesktopRootWindowController");

const QString kLoginStoryboard = QStringLiteral("Main");
const QString kLoginScene = QStringLiteral("QVKLoginViewController");
const QString kMainStoryboard = QStringLiteral("QVKKeyPadViewController");
const QString kMainScene = QStringLiteral("DesktopRootViewController");
const QString kInCallStoryboard = QStringLiteral("QVKInCallStoryboard");
const QString kInCallScene = QStringLiteral("QVKRootInCallViewController");
const QString kInCallPlaceholderName = QStringLiteral("InCallPlaceholder");

QString describe(const QWidget *content)
{
    if (!content)
        return QStringLiteral("nil");
    const QString name = content->objectName();
    return QString::fromLatin1(content->metaObject()->className()) + (name.isEmpty() ? QString() : u' ' + name);
}

} // namespace

DesktopRootWindowController::DesktopRootWindowController(QVKRootManager &rootManager, QObject *parent)
    : DesktopRootWindowController(rootManager, nullptr, parent)
{}

DesktopRootWindowController::DesktopRootWindowController(QVKRootManager &rootManager,
                                                         std::unique_ptr<QMainWindow> window, QObject *parent)
    : QObject(parent), m_window(std::move(window)), m_rootManager(&rootManager), m_registry(&ScreenRegistry::shared())
{
    if (!m_window) {
        m_window = std::make_unique<QMainWindow>();
        m_window->setObjectName(QStringLiteral("DesktopRootWindow"));
        m_window->resize(1024, 700);
    }
    // Named from the start: the desktop and screen readers know the window by its title.
    m_window->setWindowTitle(localizedString(QStringLiteral("app.name")));
    m_window->setMinimumSize(screenBoundMinimum(m_window.get(), kMinimumSize));
    m_stack = qobject_cast<QStackedWidget *>(m_window->centralWidget());
    if (!m_stack) {
        m_stack = new QStackedWidget;
        m_window->setCentralWidget(m_stack);
    }
    m_window->installEventFilter(this);

    buildMenus();
    setSignedInMenusVisible(false);
    setSessionMenus(false);

    if (!m_rootManager->delegate())
        m_rootManager->setDelegate(this);
    connect(m_rootManager, &QVKRootManager::signingOutChanged, this, &DesktopRootWindowController::showSigningOut);
    // Before the session's managers go and before the main screen closes the other windows.
    connect(m_rootManager, &QVKRootManager::sessionEnded, this, &DesktopRootWindowController::endSessionWindows);
    // At quit the chat store is closed; the screens that still read it go with this window afterwards.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { m_rootManager->closeChatStoreAtQuit(); });
}

namespace {

// After the question closes, the window manager may hand the keyboard to whichever of the program's windows was
// used last, a moment after the form took it (on a busy machine well after the next turn). For a short while the
// form takes it back each time it goes elsewhere, until the user presses a key or a button, or a window opens that
// was not there when the question closed: then where the keyboard is, is the user's doing.
class KeyboardBackToForm : public QObject
{
public:
    static constexpr int kFollowMs = 1500;
    static constexpr int kTickMs = 50;

    KeyboardBackToForm(QWidget *form, QWidget *field) : QObject(form), m_form(form), m_field(field)
    {
        for (QWidget *window : QApplication::topLevelWidgets())
            if (window->isVisible())
                m_windowsBefore.insert(window);
        qApp->installEventFilter(this);
        connect(qApp, &QGuiApplication::focusWindowChanged, this, [this] { take(); });
        connect(qApp, &QApplication::focusChanged, this, [this] { take(); });
        // A pane's row settles over later turns, and its screen may clear the focus without the window changing.
        auto *tick = new QTimer(this);
        tick->setInterval(kTickMs);
        connect(tick, &QTimer::timeout, this, [this] { take(); });
        tick->start();
        QTimer::singleShot(kFollowMs, this, [this] { deleteLater(); });
        QTimer::singleShot(0, this, [this] { take(); });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
        case QEvent::NonClientAreaMouseButtonPress:
            deleteLater();
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void take()
    {
        if (!m_form || !m_form->isVisible()) {
            deleteLater();
            return;
        }
        QWidget *active = QApplication::activeWindow();
        if (active && active != m_form->window() && !qobject_cast<QMessageBox *>(active) &&
            !m_windowsBefore.contains(active)) {
            deleteLater();
            return;
        }
        if (active != m_form->window())
            m_form->window()->activateWindow();
        QWidget *focus = QApplication::focusWidget();
        if (m_field && m_field->isVisible() && (!focus || focus->window() == m_form->window()) &&
            focus != m_field.data())
            m_field->setFocus(Qt::OtherFocusReason);
    }

    QPointer<QWidget> m_form;
    QPointer<QWidget> m_field;
    QSet<QWidget *> m_windowsBefore;
};

// The platform's keys for an item and the ones named here, without repeats: the desktop's own where it has
// them, and the usual ones where its theme names none.
QList<QKeySequence> shortcutsOf(QKeySequence::StandardKey standard, const QKeySequence &usual)
{
    QList<QKeySequence> keys = QKeySequence::keyBindings(standard);
    if (!keys.contains(usual))
        keys.prepend(usual);
    return keys;
}

} // namespace

void DesktopRootWindowController::buildMenus()
{
    QMenuBar *bar = m_window->menuBar();
    QMenu *file = bar->addMenu(localizedString(QStringLiteral("com.corvanta.tarnel.menu.file")));
    m_loginMenuItem = file->addAction(localizedString(QStringLiteral("com.corvanta.tarnel.menu.signIn")));
    m_loginMenuItem->setObjectName(QStringLiteral("loginMenuItem"));
    connect(m_loginMenuItem, &QAction::triggered, this, &DesktopRootWindowController::signInFromMenu);
    m_logoutMenuItem = file->addAction(localizedString(QStringLiteral("com.corvanta.tarnel.menu.signOut")));
    m_logoutMenuItem->setObjectName(QStringLiteral("logoutMenuItem"));
    // The side menu's sign-out: the same request, and the same busy state while the server is asked.
    connect(m_logoutMenuItem, &QAction::triggered, this, &DesktopRootWindowController::signOut);
    file->addSeparator();
    m_preferenceItem = file->addAction(localizedString(QStringLiteral("com.corvanta.tarnel.menu.preferences")));
    m_preferenceItem->setObjectName(QStringLiteral("preferenceItem"));
    m_preferenceItem->setShortcuts(shortcutsOf(QKeySequence::Preferences, QKeySequence(Qt::CTRL | Qt::Key_Comma)));
    m_preferenceItem->setMenuRole(QAction::PreferencesRole);
    connect(m_preferenceItem, &QAction::triggered, this, &DesktopRootWindowController::showSettingsWindow);
    file->addSeparator();
    m_quitMenuItem = file->addAction(localizedString(QStringLiteral("com.corvanta.tarnel.menu.quit")));
    m_quitMenuItem->setObjectName(QStringLiteral("quitMenuItem"));
    m_quitMenuItem->setShortcuts(shortcutsOf(QKeySequence::Quit, QKeySequence(Qt::CTRL | Qt::Key_Q)));
    m_quitMenuItem->setMenuRole(QAction::QuitRole);
    // Ctrl+Q quits from the settings and about windows too, not only from the main window; and from the login
    // screen, which shows no menu bar (the window holds the item too, so its key lives while the bar is hidden).
    m_quitMenuItem->setShortcutContext(Qt::ApplicationShortcut);
    m_window->addAction(m_quitMenuItem);
    connect(m_quitMenuItem, &QAction::triggered, this, &DesktopRootWindowController::quitRequested);

    // The side menu's rows, filled by the main screen while it is shown.
    m_optionMenu = bar->addMenu(localizedString(QStringLiteral("com.corvanta.tarnel.menu.options")));
    m_optionMenu->setObjectName(QStringLiteral("optionMenu"));
    m_optionMenuItem = m_optionMenu->menuAction();

    QMenu *help = bar->addMenu(localizedString(QStringLiteral("com.corvanta.tarnel.menu.help")));
    m_aboutMenuItem = help->addAction(localizedString(QStringLiteral("com.corvanta.tarnel.menu.about")));
    m_aboutMenuItem->setObjectName(QStringLiteral("aboutMenuItem"));
    m_aboutMenuItem->setMenuRole(QAction::AboutRole);
    connect(m_aboutMenuItem, &QAction::triggered, this, &DesktopRootWindowController::showAboutWindow);
}

void DesktopRootWindowController::setSessionMenus(bool mainScreen)
{
    m_loginMenuItem->setVisible(!mainScreen);
    m_logoutMenuItem->setVisible(mainScreen);
    // The login screen looks the same whenever it shows, as at the program's first start (before the session
    // is loaded there is no menu bar): without the bar, which comes with the main screen.
    m_window->menuBar()->setVisible(mainScreen);
}

void DesktopRootWindowController::signInFromMenu()
{
    // The sign-in screen's own button: the same attempt with what the form holds, and nothing while it is
    // busy with one.
    auto *login = qobject_cast<QVKLoginViewController *>(contentViewController());
    if (!login)
        return;
    if (!m_window->isVisible())
        m_window->show();
    m_window->raise();
    m_window->activateWindow();
    if (login->signInButton()->isEnabled())
        login->signInButton()->click();
}

void DesktopRootWindowController::showSigningOut(bool signingOut)
{
    // While the server is asked to end the session: the sign-out items wait and the pointer says so; the
    // answer (the login screen, or the failure sheet) ends it.
    m_logoutMenuItem->setEnabled(!signingOut);
    m_logoutMenuItem->setText(localizedString(signingOut ? QStringLiteral("com.corvanta.tarnel.menu.signingOut")
                                                         : QStringLiteral("com.corvanta.tarnel.menu.signOut")));
    if (signingOut)
        m_window->setCursor(Qt::BusyCursor);
    else
        m_window->unsetCursor();
    if (isMainPlaceholder())
        if (QPushButton *button = m_placeholderSignOut) {
            button->setEnabled(!signingOut);
            button->setText(localizedString(signingOut ? QStringLiteral("com.corvanta.tarnel.main.signingOut")
                                                       : QStringLiteral("com.corvanta.tarnel.main.signOut")));
        }
}

void DesktopRootWindowController::askToEndSession(std::function<void(bool proceed)> answer)
{
    // One exit at a time, each answered once: a newer exit (a sign-out over a quit's question, a quit over a
    // sign-out's) replaces the one still being asked, which hears that it was refused. Whatever the replaced
    // exit's questions answer later reaches nobody.
    if (auto earlier = std::exchange(m_exitAnswer, nullptr))
        earlier(false);
    m_exitAnswer = std::move(answer);
    const quint64 exit = ++m_exit;
    const QPointer<DesktopRootWindowController> self(this);
    const auto settle = [self, exit](bool proceed) {
        if (!self || self->m_exit != exit)
            return;
        if (auto answer = std::exchange(self->m_exitAnswer, nullptr))
            answer(proceed);
    };
    // What the user typed into an open form or pane first (it is lost at once otherwise), then the main window's
    // panes (a contact being added is waited for), one after another, then the settings window's question.
    askAboutTypedText([self, settle](bool proceed) {
        if (!proceed || !self) {
            settle(proceed);
            return;
        }
        QList<QPointer<QWidget>> panes;
        if (self->m_window)
            for (QWidget *widget : self->m_window->findChildren<QWidget *>())
                if (dynamic_cast<SessionEndWaiting *>(widget))
                    panes << widget;
        self->askPanesToEnd(panes, settle);
    });
}

bool DesktopRootWindowController::holdsTypedText(const QWidget *widget) const
{
    const auto *form = dynamic_cast<const UnsavedTextForm *>(widget);
    if (!form)
        return false;
    // A form of its own window counts while it is open; a pane of the main window while it holds the text,
    // shown or not (the user comes back to it through its row), and one of another window while that is open.
    if (widget->isWindow() ? !widget->isVisible() : widget->window() != m_window.get() && !widget->window()->isVisible())
        return false;
    return form->hasUnsavedText();
}

QList<QPointer<QWidget>> DesktopRootWindowController::typedTextForms() const
{
    QList<QPointer<QWidget>> typed;
    QSet<const QWidget *> seen;
    const auto consider = [&](QWidget *widget) {
        if (!seen.contains(widget) && holdsTypedText(widget)) {
            seen.insert(widget);
            typed << widget;
        }
    };
    for (QWidget *window : QApplication::topLevelWidgets()) {
        consider(window);
        for (QWidget *child : window->findChildren<QWidget *>())
            if (!child->isWindow())
                consider(child);
    }
    return typed;
}

QString DesktopRootWindowController::typedTextName(const QWidget *widget)
{
    const auto *form = dynamic_cast<const UnsavedTextForm *>(widget);
    QString name = form ? form->unsavedTextName() : QString();
    if (name.isEmpty())
        name = widget->isWindow() ? widget->windowTitle() : widget->accessibleName();
    return name;
}

void DesktopRootWindowController::askAboutTypedText(std::function<void(bool proceed)> answer)
{
    const QList<QPointer<QWidget>> typed = typedTextForms();
    if (typed.isEmpty()) {
        if (answer)
            answer(true);
        return;
    }
    // One question at a time: a second exit asked for meanwhile replaces it, and the first hears no.
    closeUnsavedQuestion();
    auto *box = new QMessageBox(
        QMessageBox::Question, localizedString(QStringLiteral("com.corvanta.tarnel.unsaved.title")),
        localizedString(QStringLiteral("com.corvanta.tarnel.unsaved.question")), QMessageBox::NoButton, m_window.get());
    box->setObjectName(QStringLiteral("unsavedTextQuestion"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *discard = box->addButton(localizedString(QStringLiteral("com.corvanta.tarnel.unsaved.discard")),
                                          QMessageBox::DestructiveRole);
    QPushButton *keep =
        box->addButton(localizedString(QStringLiteral("com.corvanta.tarnel.unsaved.keep")), QMessageBox::RejectRole);
    box->setDefaultButton(keep);
    box->setEscapeButton(keep);
    m_unsavedQuestion = box;
    m_unsavedForms = typed;
    m_unsavedAnswer = std::move(answer);
    // The forms it names are watched: one closed, saved or gone leaves the question (it names what is still
    // there), and with none left it goes.
    for (const QPointer<QWidget> &form : typed) {
        form->installEventFilter(this);
        connect(form, &QObject::destroyed, box, [this] { followUnsavedForms(); }, Qt::QueuedConnection);
    }
    nameUnsavedForms();
    // Ahead of the dialog helper's own handler, which gives the keyboard back to where it was before the question:
    // Keep Editing takes it on to the form instead, and the helper leaves it there.
    connect(box, &QMessageBox::finished, this, [this, box, discard] {
        if (m_unsavedQuestion != box)
            return;
        m_unsavedQuestion = nullptr;
        const QList<QPointer<QWidget>> forms = std::exchange(m_unsavedForms, {});
        auto answer = std::exchange(m_unsavedAnswer, nullptr);
        for (const QPointer<QWidget> &form : forms)
            if (form)
                form->removeEventFilter(this);
        const bool goOn = box->clickedButton() == discard;
        // Kept: the user's choice takes them back to the first form with its text.
        if (!goOn)
            for (const QPointer<QWidget> &form : forms)
                if (form && holdsTypedText(form) && bringTypedTextForward(form)) {
                    keyboardTakenOnClose(box);
                    break;
                }
        if (answer)
            answer(goOn);
    });
    openBesideCalls(box);
}

void DesktopRootWindowController::nameUnsavedForms()
{
    QMessageBox *box = m_unsavedQuestion;
    if (!box)
        return;
    QStringList names;
    for (const QPointer<QWidget> &form : std::as_const(m_unsavedForms))
        if (form)
            names << typedTextName(form);
    const QString forms = localizedString(QStringLiteral("com.corvanta.tarnel.unsaved.forms"));
    box->setInformativeText(forms.contains(QStringLiteral("%1")) ? forms.arg(names.join(QStringLiteral(", "))) : forms);
}

void DesktopRootWindowController::followUnsavedForms()
{
    if (!m_unsavedQuestion)
        return;
    QList<QPointer<QWidget>> left;
    for (const QPointer<QWidget> &form : std::as_const(m_unsavedForms))
        if (form && holdsTypedText(form))
            left << form;
    if (left.size() == m_unsavedForms.size())
        return;
    for (const QPointer<QWidget> &form : std::as_const(m_unsavedForms))
        if (form && !left.contains(form))
            form->removeEventFilter(this);
    m_unsavedForms = left;
    if (!left.isEmpty()) {
        nameUnsavedForms();
        return;
    }
    // Nothing typed is left to ask about: the user saved or closed it. The exit that asked is refused, as with
    // Keep Editing; asked again, it goes on without a question.
    closeUnsavedQuestion();
}

void DesktopRootWindowController::closeUnsavedQuestion()
{
    QMessageBox *box = m_unsavedQuestion;
    m_unsavedQuestion = nullptr;
    for (const QPointer<QWidget> &form : std::exchange(m_unsavedForms, {}))
        if (form)
            form->removeEventFilter(this);
    auto answer = std::exchange(m_unsavedAnswer, nullptr);
    if (box) {
        box->disconnect(this);
        box->close();
    }
    if (answer)
        answer(false);
}

bool DesktopRootWindowController::bringTypedTextForward(QWidget *form)
{
    if (!form)
        return false;
    const auto *typed = dynamic_cast<const UnsavedTextForm *>(form);
    QWidget *field = typed ? typed->unsavedTextField() : nullptr;
    if (form->isWindow()) {
        if (!bringForward(form))
            return false;
    } else {
        // A pane of the main screen: its row comes on display (not over a call's screen, which stays the user's).
        if (form->window() != m_window.get() || !m_rootVC || contentViewController() != m_rootVC)
            return false;
        auto *main = dynamic_cast<PaneRevealing *>(m_rootVC.data());
        if (!main || !main->revealPaneHolding(form))
            return false;
        if (!m_window->isVisible())
            m_window->show();
        if (m_window->isMinimized())
            m_window->showNormal();
        m_window->raise();
        m_window->activateWindow();
    }
    if (field && field->isVisibleTo(form->window()))
        field->setFocus(Qt::OtherFocusReason);
    // The question's close and the form's activation reach the window manager one after the other, and on a busy
    // machine it may give the keyboard back to the window that had it before the question; a pane's row coming on
    // display settles over the next turn too (its screen's own focus among it). So the form follows the keyboard
    // for a moment, unless the user goes on to another window of their own meanwhile.
    new KeyboardBackToForm(form, field);
    return true;
}

void DesktopRootWindowController::askPanesToEnd(QList<QPointer<QWidget>> panes,
                                                std::function<void(bool proceed)> answer)
{
    while (!panes.isEmpty()) {
        const QPointer<QWidget> pane = panes.takeFirst();
        if (auto *waiting = dynamic_cast<SessionEndWaiting *>(pane.data())) {
            const QPointer<DesktopRootWindowController> self(this);
            waiting->askToEnd([self, panes, answer](bool proceed) {
                if (!proceed || !self) {
                    // Stopped by the pane; or the window went meanwhile and nothing else is left to ask.
                    if (answer)
                        answer(proceed);
                    return;
                }
                self->askPanesToEnd(panes, answer);
            });
            return;
        }
    }
    auto *settings = qobject_cast<QVKSettingsWindow *>(m_settingsWindow.data());
    if (!settings) {
        if (answer)
            answer(true);
        return;
    }
    // A question it asks shows over it: the window comes to the front first (the exit may come from the main
    // window or the tray).
    if (settings->isVisible()) {
        settings->raise();
        settings->activateWindow();
    }
    settings->askToEnd(std::move(answer));
}

void DesktopRootWindowController::signOut()
{
    const QPointer<QVKRootManager> root = m_rootManager;
    askToEndSession([root](bool proceed) {
        if (proceed && root)
            root->logout();
    });
}

void DesktopRootWindowController::endSessionWindows()
{
    // The exit being asked about has nothing left to end (the server ended the session, or it is ending by a
    // sign-out that went on): it is refused, and its questions go unanswered.
    closeUnsavedQuestion();
    ++m_exit;
    if (auto answer = std::exchange(m_exitAnswer, nullptr))
        answer(false);
    if (auto *settings = qobject_cast<QVKSettingsWindow *>(m_settingsWindow.data()))
        settings->endSession();
    else if (m_settingsWindow)
        m_settingsWindow->close();
    // The about window names the account that was signed in.
    if (m_aboutWindow)
        m_aboutWindow->close();
    closeQuestion();
}

void DesktopRootWindowController::showAboutWindow()
{
    if (!m_aboutWindow) {
        QWidget *about = m_registry->instantiate(QStringLiteral("QVKSettingsStoryboard"),
                                                 QStringLiteral("QVKAboutViewController"), m_window.get());
        if (!about)
            return;
        giveServices(about);
        auto *window = new QVKSettingsWindow(about, m_window.get(),
                                             localizedString(QStringLiteral("com.corvanta.tarnel.about.window.title")));
        window->setObjectName(QStringLiteral("aboutWindow"));
        window->setAttribute(Qt::WA_DeleteOnClose);
        m_aboutWindow = window;
    }
    m_aboutWindow->show();
    m_aboutWindow->raise();
    m_aboutWindow->activateWindow();
}

DesktopRootWindowController::~DesktopRootWindowController()
{
    closeQuestion();
    if (QMessageBox *box = m_unsavedQuestion) {
        m_unsavedQuestion = nullptr;
        box->disconnect(this);
        box->close();
    }
    m_unsavedAnswer = nullptr;
    // An exit still being asked goes on without the window, once it has gone.
    if (auto answer = std::exchange(m_exitAnswer, nullptr))
        QTimer::singleShot(0, QCoreApplication::instance(), [answer] { answer(true); });
    if (m_rootManager->delegate() == this)
        m_rootManager->setDelegate(nullptr);
    // The screens go with the window, before this object's parts they may still call.
    m_window.reset();
}

void DesktopRootWindowController::showSettingsWindow()
{
    if (!m_settingsWindow) {
        QWidget *settings = m_registry->instantiate(QStringLiteral("QVKSettingsStoryboard"),
                                                    QStringLiteral("QVKSettingsViewController"), m_window.get());
        if (!settings)
            return;
        giveServices(settings);
        // A window of its own over the main window, gone with it.
        auto *window = new QVKSettingsWindow(settings, m_window.get());
        window->setAttribute(Qt::WA_DeleteOnClose);
        m_settingsWindow = window;
    }
    m_settingsWindow->show();
    m_settingsWindow->raise();
    m_settingsWindow->activateWindow();
}

void DesktopRootWindowController::windowDidLoad(const std::shared_ptr<QVXUserProfile> &signedIn)
{
    logging::addSystemLogSink();
    if (logging::loggingSwitchOn())
        m_rootManager->setUpLogger();

    requestAccessForContacts(m_permissions);
    requestAccessOfAVCaptureDevice(m_permissions);
    requestAccessForUserNotification(m_permissions);

    if (signedIn) {
        loginViewControllerDidLogin(signedIn);
    } else if (storedAccountCanStart()) {
        // The start's main screen is painted before the SIP core, which takes a good part of the build, starts.
        m_rootManager->initializeAllInstance(m_rootManager->userProfile(), QVKRootManager::CallEngineStart::later);
        attachCallWindows();
        setSignedInMenusVisible(true);
        showFirstMainScreenNextTurn();
    } else if (auto *login = qobject_cast<QVKLoginViewController *>(contentViewController())) {
        adoptLoginScreen(login);
    } else {
        setSignedInMenusVisible(false);
        showLoginScreen();
    }
    m_window->setWindowTitle(localizedString(QStringLiteral("app.name")));
}

void DesktopRootWindowController::adoptLoginScreen(QVKLoginViewController *login)
{
    // The user may be typing in it: it stays as it is and answers to this window from now on.
    setSignedInMenusVisible(false);
    login->setDelegate(this);
    login->form().setActionQueue(this);
    setSessionMenus(false);
    showSigningOut(false);
}

void DesktopRootWindowController::startCallEngineAfterMainScreen()
{
    QWindow *handle = m_window->windowHandle();
    if (!m_rootVC || !m_window->isVisible() || !handle || !handle->isExposed()) {
        // Nothing on screen to paint first.
        QTimer::singleShot(0, this, &DesktopRootWindowController::startCallEngineThroughGate);
        return;
    }
    // Painted now, ahead of what the build queued (replies, connections, timers), and the engine started right
    // after: the user's first sight of the session waits neither for them nor for the SIP core.
    m_window->repaint();
    // The moment the start-up benchmark takes as the main window filled, with the CPU time the process's
    // threads had used by then (the benchmark reads it from here: by the time it reads the line, the libraries
    // loading after this paint have added theirs).
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    kRootWindowLog.info("main window filled (process CPU {} ms)", cpu.tv_sec * 1000 + cpu.tv_nsec / 1000000);
    startCallEngineThroughGate();
}

void DesktopRootWindowController::showFirstMainScreenNextTurn()
{
    // The session's services and its main screen are built in a turn each: in one, they held the loop for
    // 50 ms and more. The main screen itself is made and handed the services in one turn, shown and painted in
    // the next.
    m_firstMainScreenQueued = true;
    QTimer::singleShot(0, this, [this] {
        if (m_firstMainScreenQueued)
            buildMainScreen();
        QTimer::singleShot(0, this, [this] {
            if (std::exchange(m_firstMainScreenQueued, false)) {
                showMainScreen();
                startCallEngineAfterMainScreen();
            }
            for (const QUrl &url : std::exchange(m_urlsForMainScreen, {}))
                receiveURL(url);
            for (std::function<void()> &then : std::exchange(m_afterFirstScreen, {}))
                then();
        });
    });
}

void DesktopRootWindowController::afterFirstScreen(std::function<void()> then)
{
    if (m_firstMainScreenQueued)
        m_afterFirstScreen.push_back(std::move(then));
    else
        then();
}

void DesktopRootWindowController::startCallEngineThroughGate()
{
    if (!m_callEngineGate) {
        startCallEngine();
        return;
    }
    m_callEngineGate([self = QPointer<DesktopRootWindowController>(this)] {
        if (self)
            self->startCallEngine();
    });
}

void DesktopRootWindowController::startCallEngine()
{
    if (!m_rootManager->isCallEngineStarting()
        || (m_rootManager->callManager() && m_rootManager->callManager()->isStarting()))
        return;
    // The core is made on a thread of its own and comes back to this one.
    connect(
        m_rootManager, &QVKRootManager::callEngineStarted, this,
        [this] {
            kRootWindowLog.info("the calling engine started after the main screen");
            // A call a link asked for meanwhile waited for the engine.
            if (m_rootVC && contentViewController() == m_rootVC)
                handleMainURLActions();
        },
        Qt::SingleShotConnection);
    m_rootManager->startCallEngine();
}

bool DesktopRootWindowController::storedAccountCanStart() const
{
    const std::shared_ptr<QVXUserProfile> profile = m_rootManager->userProfile();
    if (!profile || !profile->isValidUserProfile())
        return false;
    const QVariant port = SecureSuite().object(kServerPortKey);
    return port.typeId() == QMetaType::QString && !port.toString().isEmpty();
}

void DesktopRootWindowController::setSignedInMenusVisible(bool visible)
{
    m_optionMenuItem->setVisible(visible);
    m_preferenceItem->setVisible(visible);
}

// ---- contents

void DesktopRootWindowController::switchContent(QWidget *content)
{
    const QRect frame = m_window->geometry();
    QWidget *previous = m_stack->currentWidget();
    if (m_stack->indexOf(content) < 0)
        m_stack->addWidget(content);
    m_stack->setCurrentWidget(content);
    // No larger than the screen has room for (a window fitted to a small screen stays within it).
    m_window->setMinimumSize(screenBoundMinimum(m_window.get(), kMinimumSize));
    m_window->setGeometry(frame);
    // The main and in-call screens are kept for their next showing; any other content is made afresh.
    if (previous && previous != content && previous != m_rootVC && previous != m_rootInCallVC) {
        m_stack->removeWidget(previous);
        previous->hide();
        previous->deleteLater();
    }
}

QWidget *DesktopRootWindowController::contentViewController() const { return m_stack->currentWidget(); }

void DesktopRootWindowController::showLoginScreen(const std::optional<SignOutAlert> &alert)
{
    m_firstMainScreenQueued = false;
    setSignedInMenusVisible(false);
    auto *login = m_registry->instantiate<QVKLoginViewController>(kLoginStoryboard, kLoginScene);
    login->setDelegate(this);
    login->form().setActionQueue(this);
    switchContent(login);
    setSessionMenus(false);
    showSigningOut(false);
    // The settings and the call windows belong to the account that was signed in.
    endSessionWindows();
    m_callWindows.reset();

    dropPreparedInCallScreen();
    // The next sign-in builds a fresh main screen; until then this window answers the root manager.
    if (QWidget *main = m_rootVC) {
        m_rootVC = nullptr;
        m_stack->removeWidget(main);
        main->hide();
        main->deleteLater();
    }
    if (!m_rootManager->delegate())
        m_rootManager->setDelegate(this);

    if (alert) {
        auto *box = new QMessageBox(QMessageBox::Information, localizedString(QStringLiteral("app.name")),
                                    alert->messageText, QMessageBox::Ok, m_window.get());
        box->setTextFormat(Qt::PlainText);
        showAlert(box);
    }
}

void DesktopRootWindowController::buildMainScreen()
{
    if (!m_rootVC) {
        ScreenRegistry &registry = *m_registry;
        QWidget *main =
            registry.has(kMainStoryboard, kMainScene) ? registry.instantiate(kMainStoryboard, kMainScene) : nullptr;
        if (main)
            handOver(main);
        else
            main = makeMainPlaceholder();
        m_rootVC = main;
        // A main screen of its own answers the root manager while it lives; then this window does again.
        connect(main, &QObject::destroyed, this, [this] {
            if (!m_rootManager->delegate())
                m_rootManager->setDelegate(this);
        });
    }
}

void DesktopRootWindowController::showMainScreen()
{
    buildMainScreen();
    switchContent(m_rootVC);
    setSessionMenus(true);
    showSigningOut(m_rootManager->isSigningOut());

    // The in-call screen goes only with the last call: a call minimised into the small window goes on, and so
    // does a conference with no listed call current (held, the call beside it just ended), whose screen and
    // small window are the only way back to it.
    const QVKCallCenter *center = m_rootManager->callCenter();
    const bool callGoesOn = center && (center->currentCall() || center->serverConference());
    if (!callGoesOn && m_rootInCallVC) {
        QWidget *inCall = m_rootInCallVC;
        m_rootInCallVC = nullptr;
        m_stack->removeWidget(inCall);
        inCall->deleteLater();
    }
    prepareInCallScreenSoon();
}

void DesktopRootWindowController::prepareInCallScreenSoon()
{
    if (m_inCallPreparationQueued || m_preparedInCallVC)
        return;
    m_inCallPreparationQueued = true;
    // A zero timer: what is queued already (the main screen's own painting among it) goes first.
    QTimer::singleShot(0, this, [this] {
        m_inCallPreparationQueued = false;
        prepareInCallScreen();
    });
}

void DesktopRootWindowController::prepareInCallScreen()
{
    if (m_preparedInCallVC || m_rootInCallVC || !m_rootVC || !m_registry->has(kInCallStoryboard, kInCallScene))
        return;
    QWidget *inCall = m_registry->instantiate(kInCallStoryboard, kInCallScene);
    if (!inCall)
        return;
    m_preparedInCallVC = inCall;
    // Hidden in the window's stack at the size it will show at and styled now, so that a call only hands it the
    // session and shows it. The session is handed over only when a call takes it: nothing of a call reaches
    // it before then.
    m_stack->addWidget(inCall);
    inCall->hide();
    inCall->resize(m_stack->size());
    inCall->ensurePolished();
}

void DesktopRootWindowController::dropPreparedInCallScreen()
{
    if (QWidget *inCall = m_preparedInCallVC) {
        m_preparedInCallVC = nullptr;
        m_stack->removeWidget(inCall);
        inCall->deleteLater();
    }
}

void DesktopRootWindowController::handOver(QWidget *screen)
{
    auto *sessionScreen = dynamic_cast<SessionWindowScreen *>(screen);
    if (!sessionScreen) {
        kRootWindowLog.info("{} takes nothing from the window", describe(screen));
        return;
    }
    sessionScreen->setWindowControlling(this);
    if (m_notifications || m_badge)
        sessionScreen->setDesktopServices(m_notifications, m_badge);
    sessionScreen->setRootManager(m_rootManager);
}

void DesktopRootWindowController::giveServices(QWidget *screen) const
{
    if (auto *receiver = dynamic_cast<MainContentScreen *>(screen))
        receiver->receiveServices(SessionServices::of(*m_rootManager));
}

void DesktopRootWindowController::attachCallWindows()
{
    m_callWindows.reset();
    CallManager *callManager = m_rootManager->callManager();
    if (!callManager)
        return;
    m_callWindows = std::make_unique<IncomingCallWindows>();
    IncomingCallWindows *calls = m_callWindows.get();
    calls->setNotifications(m_notifications);
    QPointer<QVKRootManager> root = m_rootManager;
    QVKIncomingScreenViewController::install(
        *calls,
        [root](const QString &number) {
            return root && root->contactNameResolver() ? root->contactNameResolver()->resolve(number) : QString();
        },
        m_rootManager->avatarManager());
    QVKIncomingScreenViewController::routeKeysFrom(*calls, m_window.get());
    connect(calls, &IncomingCallWindows::callAnswered, this, &DesktopRootWindowController::showInCallWindow);
    // The windows' own view of the session's calls, gone with them.
    auto *callList = new CallListModel(m_rootManager->callCenter(), calls);
    calls->attach(callList, m_rootManager->userProfile() ? m_rootManager->userProfile()->extension() : QString(),
                  [root] { return root && root->spokesClient() && root->spokesClient()->isHeadSetMuted(); });
}

void DesktopRootWindowController::setDesktopServices(DesktopNotifications *notifications, LauncherBadge *badge)
{
    m_notifications = notifications;
    m_badge = badge;
}

QWidget *DesktopRootWindowController::makeMainPlaceholder()
{
    auto *placeholder = new QWidget;
    placeholder->setObjectName(kMainPlaceholderName);
    auto *layout = new QVBoxLayout(placeholder);
    layout->addStretch();
    const std::shared_ptr<QVXUserProfile> profile = m_rootManager->userProfile();
    const QString account = profile ? profile->extension() + u'@' + profile->server() : QString();
    auto *label = new QLabel(localizedString(QStringLiteral("com.corvanta.tarnel.main.signedIn")).arg(account));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label);
    auto *signOut = new QPushButton(localizedString(QStringLiteral("com.corvanta.tarnel.main.signOut")));
    signOut->setObjectName(QStringLiteral("signOutButton"));
    layout->addWidget(signOut, 0, Qt::AlignHCenter);
    m_placeholderSignOut = signOut;
    layout->addStretch();
    connect(signOut, &QPushButton::clicked, this, &DesktopRootWindowController::signOut);
    return placeholder;
}

QWidget *DesktopRootWindowController::makeInCallPlaceholder()
{
    auto *placeholder = new QWidget;
    placeholder->setObjectName(kInCallPlaceholderName);
    auto *layout = new QVBoxLayout(placeholder);
    layout->addStretch();
    auto *label = new QLabel(localizedString(QStringLiteral("com.corvanta.tarnel.incall.placeholder")));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    auto *hangUp = new QPushButton(localizedString(QStringLiteral("com.corvanta.tarnel.incall.hangup")));
    hangUp->setObjectName(QStringLiteral("hangUpButton"));
    hangUp->setDefault(true);
    auto *back = new QPushButton(localizedString(QStringLiteral("com.corvanta.tarnel.incall.back")));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(back);
    buttons->addWidget(hangUp);
    buttons->addStretch();
    layout->addLayout(buttons);
    layout->addStretch();
    connect(back, &QPushButton::clicked, this, &DesktopRootWindowController::showMainScreen);
    // Until the in-call screen exists, the call answered or placed can at least be ended here.
    connect(hangUp, &QPushButton::clicked, this, [this] {
        QVKCallCenter *center = m_rootManager->callCenter();
        CallManager *manager = m_rootManager->callManager();
        if (center && manager && center->currentCall())
            manager->end(center->currentCall());
        showMainScreen();
    });
    return placeholder;
}

void DesktopRootWindowController::showInCallWindow()
{
    const QList<URLAction> &actions = m_rootManager->urlActions();
    const bool smallView = !actions.isEmpty() && actions.first().kind == URLAction::Kind::call
        && actions.first().queryValue(QStringLiteral("call-view")) == QStringLiteral("small");
    // Hidden, minimised (which counts as visible, yet shows nothing), behind other windows or on another
    // workspace: the call comes to where the user is. Window managers do not move a window to the user's
    // workspace for an activation (nor switch there), so it is moved first. (Taken to another workspace, the
    // window may still count as the active one.)
    if (!smallView)
        bringWindowToUser(m_window.get());
    if (m_rootInCallVC) {
        // The call comes back from its small window into this one.
        if (auto *inCall = dynamic_cast<MinimizableScreen *>(m_rootInCallVC.data()); inCall && inCall->hasMiniWindow())
            inCall->closeMiniWindow();
        switchContent(m_rootInCallVC);
        return;
    }
    // The screen made ahead for this call when there is one: a fresh screen all the same, since each is made
    // after the last call's screen is dropped and is handed the session only now.
    QWidget *inCall = m_preparedInCallVC;
    m_preparedInCallVC = nullptr;
    ScreenRegistry &registry = *m_registry;
    if (!inCall && registry.has(kInCallStoryboard, kInCallScene))
        inCall = registry.instantiate(kInCallStoryboard, kInCallScene);
    if (inCall)
        handOver(inCall);
    else
        inCall = makeInCallPlaceholder();
    m_rootInCallVC = inCall;
    switchContent(inCall);
    // The call goes on in the small call window and the main window back to the main screen.
    if (smallView)
        if (auto *minimizable = dynamic_cast<MinimizableScreen *>(inCall))
            minimizable->userDidTapMinimize();
}

// ---- sign-in

void DesktopRootWindowController::loginViewControllerDidLogin(const std::shared_ptr<QVXUserProfile> &profile)
{
    if (!profile)
        return;
    profile->savePasswords();
    profile->saveUserProfile();
    m_rootManager->setUserProfile(profile);
    if (SecureSuite().string(kServerPortKey).isEmpty())
        kRootWindowLog.info("no SIP port stored at sign-in: the calling engine uses 5060");
    // As at a stored account's start: the main screen is painted first, and the SIP core is made on a thread of
    // its own (a second or more of the library's start the main thread must not wait for); its arrival applies
    // the site's codec choice and registers the account.
    m_rootManager->initializeAllInstance(profile, QVKRootManager::CallEngineStart::later);
    attachCallWindows();
    setSignedInMenusVisible(true);
    showFirstMainScreenNextTurn();
}

// ---- the root manager's delegate

void DesktopRootWindowController::signOutToLoginScreen()
{
    const std::optional<SignOutAlert> alert = m_signoutAlert;
    m_signoutAlert.reset();
    setSignedInMenusVisible(false);
    closeQuestion();
    showLoginScreen(alert);
}

void DesktopRootWindowController::showSignOutFailureAlert()
{
    auto *box = new QMessageBox(QMessageBox::Warning,
                                localizedString(QStringLiteral("com.corvanta.tarnel.signout.failed.title")),
                                localizedString(QStringLiteral("com.corvanta.tarnel.signout.failed.title")),
                                QMessageBox::NoButton, m_window.get());
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(localizedString(QStringLiteral("com.corvanta.tarnel.signout.failed.message")));
    QPushButton *retry =
        box->addButton(localizedString(QStringLiteral("com.corvanta.tarnel.signout.retry")), QMessageBox::AcceptRole);
    QPushButton *anyway = box->addButton(localizedString(QStringLiteral("com.corvanta.tarnel.signout.anyway")),
                                         QMessageBox::DestructiveRole);
    box->addButton(localizedString(QStringLiteral("com.corvanta.button.title.cancel")), QMessageBox::RejectRole);
    box->setDefaultButton(retry);
    connect(box, &QMessageBox::finished, this, [this, box, retry, anyway] {
        QAbstractButton *chosen = box->clickedButton();
        if (chosen == retry)
            m_rootManager->logout();
        else if (chosen == anyway)
            m_rootManager->signOutAnyway();
        else
            m_rootManager->cancelSignOut();
    });
    showAlert(box);
}

void DesktopRootWindowController::showAlert(QMessageBox *alert)
{
    if (m_alert)
        m_alert->deleteLater();
    m_alert = alert;
    alert->setAttribute(Qt::WA_DeleteOnClose);
    openBesideCalls(alert);
}

// ---- URL actions

void DesktopRootWindowController::receiveURL(const QUrl &url)
{
    if (m_firstMainScreenQueued) {
        m_urlsForMainScreen << url;
        return;
    }
    // Whatever an earlier URL left, including a question still open about it, is dropped.
    closeQuestion();
    m_rootManager->urlActions().clear();
    processURLEvent(url);
}

void DesktopRootWindowController::processURLEvent(const QUrl &url)
{
    QStringList components = url.path().split(u'/', Qt::SkipEmptyParts);
    if (components.isEmpty() || components.first() != QStringLiteral("login")) {
        kRootWindowLog.info("processURLEvent(with:) Login action is {}. Do nothing",
                            components.isEmpty() ? QStringLiteral("<nil>") : components.first());
        return;
    }
    components.removeFirst();
    if (url.host().isEmpty()) {
        kRootWindowLog.info("processURLEvent(with:) Cannot find host in {}", url.toDisplayString());
        return;
    }

    const std::shared_ptr<QVXUserProfile> profile = m_rootManager->userProfile();
    const bool signedIn = profile && profile->isSignedIn();
    QWidget *content = contentViewController();
    QWidget *handler = nullptr;
    QList<URLAction> actions;
    QString question;
    const QString user = url.userName();
    const QString account = user + u'@' + url.host();
    if (signedIn) {
        if (!m_rootVC || content != m_rootVC) {
            kRootWindowLog.info(
                "processURLEvent(with:) signed in but contentViewController is not DesktopRootViewController, but {}",
                describe(content));
            return;
        }
        handler = m_rootVC;
        if (!user.isEmpty() && (user != profile->extension() || url.host() != profile->server())) {
            actions << URLAction::logout() << URLAction::login(account);
            question = localizedString(QStringLiteral("com.corvanta.tarnel.url.switch.message"))
                           .arg(profile->extension() + u'@' + profile->server(), account);
        }
    } else {
        if (!qobject_cast<QVKLoginViewController *>(content)) {
            kRootWindowLog.info(
                "processURLEvent(with:) Not signed in but contentViewController is not QVKLoginViewController, but {}",
                describe(content));
            return;
        }
        handler = content;
        if (!user.isEmpty()) {
            QVProfileManager profiles;
            const QString stored = profiles.savedProfiles().value(url.host()).value(user);
            if (!stored.isEmpty()) {
                actions << URLAction::login(account);
                question = localizedString(QStringLiteral("com.corvanta.tarnel.url.login.message")).arg(account);
            }
        }
    }

    const QList<URLAction::QueryItem> items = URLAction::queryItemsOf(url);
    if (!components.isEmpty() && components.first() == QStringLiteral("call") && !items.isEmpty()) {
        const URLAction call = URLAction::call(items);
        const std::optional<QString> target = call.queryValue(QStringLiteral("call-target"));
        if (target && URLAction::isDialableCallTarget(*target))
            actions << call;
        else
            kRootWindowLog.info("processURLEvent(with:) call target is not a number or SIP user: call dropped");
    } else if (components.isEmpty()) {
        // A link that only signs in (or finds the account signed in already) has nothing more to do.
        kRootWindowLog.info("processURLEvent(with:) login link without a further action");
    } else {
        kRootWindowLog.info("processURLEvent(with:) Invalid next action with query");
    }

    if (question.isEmpty()) {
        m_rootManager->urlActions() << actions;
        if (handler == m_rootVC)
            handleMainURLActions();
        else if (auto *login = dynamic_cast<URLActionHandling *>(handler))
            login->handleURLActions();
        return;
    }
    queueAccountSwitch(actions, question, handler);
}

void DesktopRootWindowController::queueAccountSwitch(const QList<URLAction> &actions, const QString &question,
                                                     QWidget *handler)
{
    // A link must not change who is signed in without the user's word; declining drops the whole link, its
    // call included (it was meant for the other account).
    closeQuestion();
    auto *box = new QMessageBox(QMessageBox::Question, localizedString(QStringLiteral("app.name")), question,
                                QMessageBox::NoButton, m_window.get());
    box->setTextFormat(Qt::PlainText);
    QPushButton *confirm =
        box->addButton(localizedString(QStringLiteral("com.corvanta.tarnel.url.confirm")), QMessageBox::AcceptRole);
    box->addButton(localizedString(QStringLiteral("com.corvanta.button.title.cancel")), QMessageBox::RejectRole);
    box->setDefaultButton(confirm);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_question = box;
    QPointer<QWidget> target(handler);
    connect(box, &QMessageBox::finished, this, [this, box, confirm, actions, target] {
        if (m_question == box)
            m_question = nullptr;
        if (box->clickedButton() != confirm) {
            kRootWindowLog.info("processURLEvent(with:) the user declined the account change");
            return;
        }
        const QPointer<DesktopRootWindowController> self(this);
        const auto carryOut = [self, actions, target] {
            if (!self)
                return;
            // The window may have moved on while the question was open: the actions then wait for the screen
            // that carries them out.
            self->m_rootManager->urlActions() << actions;
            if (!target || target != self->contentViewController())
                return;
            if (target == self->m_rootVC)
                self->handleMainURLActions();
            else if (auto *login = dynamic_cast<URLActionHandling *>(target.data()))
                login->handleURLActions();
        };
        // A switch that signs the user out is an exit of the session as their own sign-out is: what they typed
        // is asked about first, and a refusal drops the link.
        if (!actions.isEmpty() && actions.first().kind == URLAction::Kind::logout && target == m_rootVC) {
            askToEndSession([carryOut](bool proceed) {
                if (proceed)
                    carryOut();
                else
                    kRootWindowLog.info("processURLEvent(with:) the account change waits for the typed text");
            });
            return;
        }
        carryOut();
    });
    openBesideCalls(box);
}

QMessageBox *DesktopRootWindowController::openQuestion() const { return m_question; }

QMessageBox *DesktopRootWindowController::openAlert() const { return m_alert; }

void DesktopRootWindowController::closeQuestion()
{
    if (QMessageBox *box = m_question) {
        m_question = nullptr;
        box->disconnect(this);
        box->close();
    }
}

void DesktopRootWindowController::handleMainURLActions()
{
    if (!m_rootVC)
        return;
    if (!isMainPlaceholder()) {
        if (auto *main = dynamic_cast<URLActionHandling *>(m_rootVC.data()))
            main->handleURLActions();
        else
            kRootWindowLog.info("the main screen does not take URL actions");
        return;
    }
    // The stand-in main screen carries out a sign-out at the head; a call waits for the dial pad.
    QList<URLAction> &queue = m_rootManager->urlActions();
    kRootWindowLog.info("DesktopRootViewController handleURLActions(). urlActions: {}", describeURLActions(queue));
    if (!queue.isEmpty() && queue.first().kind == URLAction::Kind::logout) {
        queue.removeFirst();
        m_rootManager->logout();
    }
}

std::optional<QString> DesktopRootWindowController::headLoginAccount() const
{
    const QList<URLAction> &queue = m_rootManager->urlActions();
    if (queue.isEmpty() || queue.first().kind != URLAction::Kind::login)
        return std::nullopt;
    return queue.first().account;
}

void DesktopRootWindowController::removeHead()
{
    QList<URLAction> &queue = m_rootManager->urlActions();
    if (!queue.isEmpty())
        queue.removeFirst();
}

QString DesktopRootWindowController::description() const { return describeURLActions(m_rootManager->urlActions()); }

// ---- the window

bool DesktopRootWindowController::eventFilter(QObject *watched, QEvent *event)
{
    // A form the open question names closed or hid: the question follows once the form has settled.
    if (watched != m_window.get() && (event->type() == QEvent::Hide || event->type() == QEvent::Close))
        QTimer::singleShot(0, this, &DesktopRootWindowController::followUnsavedForms);
    // Closed to the tray and shown again within moments (or with the program held up between the two), the window
    // may still be the keyboard's window to the toolkit's platform side, which then reports no activation on its
    // return: its widgets would go on as if no window of the program had the keyboard (none focused, no caret,
    // drawn inactive, Keep Editing unable to put the keyboard in a pane). The widgets are told once it is back.
    if (watched == m_window.get() && event->type() == QEvent::Show)
        QTimer::singleShot(0, this, [this] {
            QWidget *window = m_window.get();
            if (window && window->isVisible() && window->windowHandle()
                && QGuiApplication::focusWindow() == window->windowHandle() && QApplication::activeWindow() != window)
                QApplication::setActiveWindow(window);
        });
    if (watched == m_window.get() && event->type() == QEvent::WindowStateChange && m_window->isMinimized())
        if (auto *inCall = dynamic_cast<MinimizableScreen *>(m_rootInCallVC.data()))
            inCall->userDidTapMinimize();
    return QObject::eventFilter(watched, event);
}

} // namespace tarnel
