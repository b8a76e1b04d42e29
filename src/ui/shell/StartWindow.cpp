#include "ui/shell/StartWindow.h"

#include "account/QVKLoginResultProcessor.h"
#include "account/QVXUserProfile.h"
#include "foundation/HandOver.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/StoredPasswordKey.h"
#include "foundation/UserDefaults.h"
#include "ui/common/ScreenFit.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/Theme.h"
#include "ui/shell/QVKLoginViewController.h"
#include "ui/shell/SessionFactory.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace tarnel {

namespace {

const tarnel::Logger kStartWindowLog("StartWindow");

const QString kLoginStoryboard = QStringLiteral("Main");
const QString kLoginScene = QStringLiteral("QVKLoginViewController");
// The main screen's side menu is this wide; the frame keeps its place so nothing moves when it comes.
constexpr int kSideMenuWidth = 220;

} // namespace

StartWindow::StartWindow(ScreenRegistry *registry, QObject *parent)
    : QObject(parent), m_ownWindow(std::make_unique<QMainWindow>()), m_window(m_ownWindow.get()),
      m_registry(registry ? registry : &ScreenRegistry::shared())
{
    m_window->setObjectName(QStringLiteral("DesktopRootWindow"));
    m_window->setWindowTitle(localizedString(QStringLiteral("app.name")));
    m_window->setMinimumSize(kMinimumSize);
    m_window->resize(1024, 700);
    // On a screen with no room for that and the title bar (1024 x 700 and less), smaller: all of it in sight.
    fitToScreenWhenShown(m_window, kMinimumSize);
    // The session's window controller takes this stack over, with the content on display.
    m_stack = new QStackedWidget;
    m_window->setCentralWidget(m_stack);
    m_window->installEventFilter(this);
}

StartWindow::~StartWindow()
{
    if (m_watchingInput)
        qApp->removeEventFilter(this);
    // The session's screens go before the library's objects they use; the window is the session's by now.
    m_session.reset();
}

std::optional<QString> StartWindow::storedAccountToStart()
{
    const auto stored = QVXUserProfile::storedSignIn();
    if (!stored)
        return std::nullopt;
    const QVariant port = SecureSuite().object(QVKLoginResultProcessor::kServerPortKey);
    if (port.typeId() != QMetaType::QString || port.toString().isEmpty())
        return std::nullopt;
    return stored->fullName.isEmpty() ? stored->extension : stored->fullName;
}

QWidget *StartWindow::content() const { return m_stack ? m_stack->currentWidget() : nullptr; }

void StartWindow::prepareFirstContent(RecordOpening opening)
{
    if (m_prepared)
        return;
    m_prepared = true;
    m_storedAccount = storedAccountToStart();
    if (!m_storedAccount)
        return;
    if (opening == RecordOpening::Now)
        startOpeningRecord();
    else
        m_recordHeld = true;
    wantSession();
}

bool StartWindow::recordOpensBeforeKeychain()
{
    return !SecureSuite().boolValue(StoredPasswordKey::secretMadeKey());
}

bool StartWindow::openStoredRecordAhead()
{
    if (!m_recordHeld || m_recordOpenedAhead || m_state != State::Loading || !recordOpensBeforeKeychain())
        return false;
    m_recordOpenedAhead = true;
    kStartWindowLog.info("the stored record opens before the keychain's answer");
    startOpeningRecord();
    return true;
}

void StartWindow::openStoredRecord()
{
    if (!std::exchange(m_recordHeld, false) || m_state != State::Loading)
        return;
    // An opening begun ahead used the setting's password; with the keychain's secret in hand, open() would
    // have tried that first. Open again as the run now would, so the session gets what it always got.
    if (m_recordOpenedAhead && StoredPasswordKey::source() == StoredPasswordKey::Source::Keychain) {
        m_voidRecord = std::move(m_storedRecord);
        m_recordOpenedAhead = false;
    }
    if (!m_recordOpenedAhead)
        startOpeningRecord();
    resumeHeld();
}

void StartWindow::storedSecretsReady()
{
    if (m_state != State::Loading || m_sessionWanted)
        return;
    if (auto *login = qobject_cast<QVKLoginViewController *>(content()))
        login->form().load();
}

void StartWindow::startOpeningRecord()
{
    // Opening a sealed value derives a key: the record's token and its three passwords are opened side by side,
    // beside the library's loading. The session starts once they are open; the main thread never waits for the
    // derivations (tens of milliseconds, more on a busy machine): the worker says when it is done. The window
    // outlives the worker (the future's end waits for it), so the hand-over always finds it.
    const int opening = ++m_recordOpenings;
    m_storedRecord = std::async(std::launch::async, [this, opening, open = m_recordOpener] {
        // Told as the work ends; the future is ready a moment later, once the result is stored.
        struct Told {
            StartWindow *window;
            int opening;
            ~Told()
            {
                runInThreadOf(window, [window = window, opening = opening] { window->recordOpened(opening); });
            }
        } told{this, opening};
        return open ? open() : openStoredRecordValues();
    });
}

std::shared_ptr<QVXUserProfile> StartWindow::openStoredRecordValues()
{
    auto passwords = std::async(std::launch::async, [] {
        QVXUserProfile opened;
        opened.loadPasswords();
        return opened;
    });
    auto record = std::make_shared<QVXUserProfile>(QVXUserProfile::loadUserProfile());
    const QVXUserProfile opened = passwords.get();
    record->setPin(opened.pin());
    record->setSipPassword(opened.sipPassword());
    record->setXmppPassword(opened.xmppPassword());
    return record;
}

void StartWindow::recordOpened(int opening)
{
    // An opening made void since (openStoredRecord()) is not the one the session takes.
    if (opening != m_recordOpenings || !m_storedRecord.valid())
        return;
    m_storedRecord.wait(); // its work has ended: only the storing of its result may be left
    resumeHeld();
}

bool StartWindow::recordStillOpening() const
{
    return m_storedRecord.valid() && m_storedRecord.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void StartWindow::showFirstContent()
{
    prepareFirstContent();
    if (m_storedAccount) {
        switchContent(makeConnectingFrame(*m_storedAccount));
        firstContentShown();
        return;
    }
    auto *login = m_registry->instantiate<QVKLoginViewController>(kLoginStoryboard, kLoginScene);
    if (!login) {
        kStartWindowLog.error("no login screen is registered");
    } else {
        login->setDelegate(this);
        switchContent(login);
        // The user's first key or click in the window: events go to the focused or clicked child, so the filter
        // sits on the application until then.
        qApp->installEventFilter(this);
        m_watchingInput = true;
    }
    firstContentShown();
}

void StartWindow::firstContentShown()
{
    m_firstContentShown = true;
    resumeHeld();
}

void StartWindow::resumeHeld()
{
    if (!m_firstContentShown || (!m_heldFactory && !m_heldFailure))
        return;
    if (m_heldFactory && (m_recordHeld || recordStillOpening()))
        return;
    // Whoever showed the content finishes the start (the window shown, the URLs handed in) first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (SessionFactory *factory = std::exchange(m_heldFactory, nullptr))
                sessionLoaded(factory);
            else if (std::optional<QString> failure = std::exchange(m_heldFailure, std::nullopt))
                sessionFailed(*failure);
        },
        Qt::QueuedConnection);
}

void StartWindow::wantSession()
{
    if (m_watchingInput) {
        qApp->removeEventFilter(this);
        m_watchingInput = false;
    }
    if (m_sessionWanted)
        return;
    m_sessionWanted = true;
    emit sessionNeeded();
}

bool StartWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Paint && watched == m_window.data() && !std::exchange(m_painted, true)) {
        m_window->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] {
            QApplication::setWindowIcon(Theme::appIcon());
            emit firstPainted();
        });
        return false;
    }
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
        if (auto *widget = qobject_cast<QWidget *>(watched); widget && widget->window() == m_window.data())
            wantSession();
        break;
    default: break;
    }
    return false;
}

void StartWindow::switchContent(QWidget *content)
{
    QWidget *previous = m_stack->currentWidget();
    m_stack->addWidget(content);
    m_stack->setCurrentWidget(content);
    if (previous && previous != content) {
        m_stack->removeWidget(previous);
        previous->hide();
        previous->deleteLater();
    }
}

QWidget *StartWindow::makeConnectingFrame(const QString &account)
{
    auto *frame = new QWidget;
    frame->setObjectName(kConnectingFrameName);
    auto *layout = new QHBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The side menu as it will stand, with the account and the state of its connection.
    auto *menu = new QWidget;
    menu->setObjectName(QStringLiteral("connectingMenu"));
    menu->setFixedWidth(kSideMenuWidth);
    menu->setAutoFillBackground(true);
    menu->setBackgroundRole(QPalette::AlternateBase);
    auto *column = new QVBoxLayout(menu);
    auto *name = new QLabel(account);
    name->setTextFormat(Qt::PlainText);
    name->setObjectName(QStringLiteral("connectingAccount"));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    name->setWordWrap(true);
    column->addWidget(name);
    auto *state = new QLabel(localizedString(QStringLiteral("com.corvanta.tarnel.main.connecting")));
    state->setTextFormat(Qt::PlainText);
    state->setObjectName(QStringLiteral("connectingState"));
    state->setForegroundRole(QPalette::PlaceholderText);
    state->setAccessibleName(state->text());
    column->addWidget(state);
    column->addStretch();
    layout->addWidget(menu);

    auto *pane = new QWidget;
    pane->setObjectName(QStringLiteral("connectingContent"));
    layout->addWidget(pane, 1);
    return frame;
}

QWidget *StartWindow::makeLoadFailure(const QString &error)
{
    auto *view = new QWidget;
    view->setObjectName(kLoadFailureName);
    auto *layout = new QVBoxLayout(view);
    layout->addStretch();
    auto *icon = new QLabel;
    icon->setTextFormat(Qt::PlainText);
    const int side = view->style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
    icon->setPixmap(view->style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(side, side));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto *message = new QLabel(localizedString(QStringLiteral("com.corvanta.tarnel.session.loadFailed")));
    message->setTextFormat(Qt::PlainText);
    message->setObjectName(QStringLiteral("loadFailureMessage"));
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    message->setAccessibleName(message->text());
    layout->addWidget(message);
    // The loader's own words name what is missing (a library of the system, or the program's own): one line
    // the user can select and copy into a report or a search. Reached by Tab, as the button is.
    auto *detail = new QLabel(
        localizedString(QStringLiteral("com.corvanta.tarnel.session.loadFailedDetail")).arg(error));
    detail->setTextFormat(Qt::PlainText);
    detail->setObjectName(QStringLiteral("loadFailureDetail"));
    detail->setAlignment(Qt::AlignCenter);
    detail->setWordWrap(true);
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    detail->setFocusPolicy(Qt::StrongFocus);
    detail->setAccessibleName(detail->text());
    layout->addWidget(detail);
    auto *quit = new QPushButton(localizedString(QStringLiteral("com.corvanta.tarnel.menu.quit")));
    quit->setObjectName(QStringLiteral("quitButton"));
    quit->setDefault(true);
    connect(quit, &QPushButton::clicked, this, &StartWindow::quitRequested);
    layout->addWidget(quit, 0, Qt::AlignHCenter);
    layout->addStretch();
    return view;
}

void StartWindow::receiveURL(const QUrl &url)
{
    switch (m_state) {
    case State::Started: m_session->receiveURL(url); return;
    case State::Loading:
        m_urls << url;
        wantSession();
        return;
    case State::Failed: kStartWindowLog.info("no session: a URL is dropped"); return;
    }
}

void StartWindow::loginViewControllerDidLogin(const std::shared_ptr<QVXUserProfile> &profile)
{
    if (!profile || m_state != State::Loading)
        return;
    m_signedIn = profile;
    wantSession();
    switchContent(makeConnectingFrame(profile->fullName().isEmpty() ? profile->extension() : profile->fullName()));
}

void StartWindow::sessionLoaded(SessionFactory *factory)
{
    if (m_state != State::Loading || !factory)
        return;
    if (!m_firstContentShown || m_recordHeld || recordStillOpening()) {
        m_heldFactory = factory;
        return;
    }
    if (m_preparedFactory != factory) {
        m_preparedFactory = factory;
        factory->registerScreens(*m_registry);
        factory->prepareSession();
        QMetaObject::invokeMethod(
            this,
            [this, factory] {
                if (m_preparedFactory == factory)
                    sessionLoaded(factory);
            },
            Qt::QueuedConnection);
        return;
    }
    m_preparedFactory = nullptr;
    SessionStart start;
    start.window = std::move(m_ownWindow);
    start.signedIn = std::move(m_signedIn);
    if (m_storedRecord.valid())
        start.storedRecord = m_storedRecord.get();
    start.trayIcon = m_trayIcon;
    start.quit = [self = QPointer<StartWindow>(this)] {
        if (self)
            emit self->quitRequested();
    };
    // The login screen on display goes on with the session's window controller, which answers it from now on.
    if (auto *login = qobject_cast<QVKLoginViewController *>(content()))
        login->setDelegate(nullptr);
    // What the session opens late loads off the main thread once the session's start is over (asked before
    // the start, which already waits for some of it). Not sooner: the loader is one lock, and the session's
    // build and first second open plug-ins and look names up of their own.
    factory->loadDeferredLibraries();
    m_session = factory->startSession(std::move(start));
    m_state = State::Started;
    const QList<QUrl> urls = std::exchange(m_urls, {});
    for (const QUrl &url : urls)
        m_session->receiveURL(url);
}

void StartWindow::sessionFailed(const QString &error)
{
    if (m_state != State::Loading)
        return;
    if (!m_firstContentShown) {
        m_heldFailure = error;
        return;
    }
    m_state = State::Failed;
    // The library's loader has logged the error itself: this only says what the window does about it. The
    // window shows it too, for a user who never reads the log.
    kStartWindowLog.info("the program cannot start a session: {}", error);
    if (!m_urls.isEmpty())
        kStartWindowLog.info("{} queued URL(s) dropped", m_urls.size());
    m_urls.clear();
    m_signedIn.reset();
    if (m_storedRecord.valid())
        m_storedRecord.get(); // no session to take it: the opened values go at once

    switchContent(makeLoadFailure(error));
    // With nothing to run in the background, closing the window ends the program.
    QApplication::setQuitOnLastWindowClosed(true);
}

} // namespace tarnel
