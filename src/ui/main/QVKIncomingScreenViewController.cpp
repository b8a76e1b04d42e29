#include "ui/main/QVKIncomingScreenViewController.h"

#include "directory/QVKAvatarManager.h"
#include "foundation/NotificationCenter.h"
#include "ui/desktop/Ringtone.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/common/ScreenReaderAlert.h"
#include "ui/common/SharedViews.h"
#include "ui/common/Theme.h"
#include "ui/main/MainScreenText.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QCloseEvent>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace tarnel {

namespace {

// Sees the keys of every window of the program before their shortcuts do, and hands the newest ring window's
// choices to it while one shows: Answer and Decline, and every other choice on the key underlined on it (Alt+H for
// Hold and Answer beside a call, which the call screen, or the mini window after Minimize, would otherwise take for
// its Hang Up). The ring windows keep their own keys: pressed in one, a key means what that window shows.
class RingKeysFromEveryWindow : public QObject
{
public:
    RingKeysFromEveryWindow(IncomingCallWindows &calls, QWidget *mainWindow)
        : QObject(&calls), m_calls(&calls), m_mainWindow(mainWindow),
          m_answer(QKeySequence::mnemonic(mainScreenText(QStringLiteral("com.corvanta.tarnel.incomingCall.answer")))),
          m_decline(QKeySequence::mnemonic(mainScreenText(QStringLiteral("com.corvanta.tarnel.incomingCall.decline"))))
    {
        qApp->installEventFilter(this);
        QPointer<RingKeysFromEveryWindow> self = this;
        setKeysTakenByRingWindow([self](const QKeySequence &key) { return self && self->choiceFor(key); },
                                 &RingKeysFromEveryWindow::keepsItsKeys);
    }
    ~RingKeysFromEveryWindow() override { setKeysTakenByRingWindow({}, {}); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A window or control coming or going (a ring window, a pane, a form, the mini window's buttons): what the
        // windows underline is looked at again once the turn of events is over.
        if ((event->type() == QEvent::Show || event->type() == QEvent::Hide) && !m_yieldPending && m_mainWindow
            && (m_yielding || (m_calls && m_calls->newestWindow()))) {
            m_yieldPending = true;
            QMetaObject::invokeMethod(this, &RingKeysFromEveryWindow::yieldKeys, Qt::QueuedConnection);
        }
        if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
            return false;
        if (!m_mainWindow || !m_calls)
            return false;
        const QKeySequence pressed(static_cast<QKeyEvent *>(event)->keyCombination());
        // The key goes to the focus widget, or to the window itself when nothing in it has the focus: whichever
        // window of the program that is (the main window or one opened over it, the mini window, the keypad).
        const QWidget *from = keyWindow(watched);
        if (!from || keepsItsKeys(from))
            return false;
        QPushButton *choice = choiceFor(pressed);
        if (!choice)
            return false;
        // Taken from the shortcuts (the window's own mnemonic on the key would fire otherwise), then acted on as
        // the key press arrives: one choice per press.
        event->accept();
        if (event->type() == QEvent::KeyPress)
            choice->click();
        return true;
    }

    // The newest ring window's choice on the key: Answer's key answers as the window's first choice does (Hold
    // and Answer beside a call), Decline's declines, any other key the choice underlined on it.
    QPushButton *choiceFor(const QKeySequence &pressed) const
    {
        if (!m_calls || pressed.isEmpty())
            return nullptr;
        auto *ringing = qobject_cast<QVKIncomingScreenViewController *>(m_calls->newestWindow());
        if (!ringing)
            return nullptr;
        if (!m_answer.isEmpty() && pressed == m_answer)
            return ringing->firstChoice();
        if (!m_decline.isEmpty() && pressed == m_decline)
            return ringing->declineButton();
        return ringing->choiceUnderlinedOn(pressed);
    }

private:
    static bool keepsItsKeys(const QWidget *window) { return qobject_cast<const QVKIncomingScreenViewController *>(window); }

    // While a ring window shows, what the other windows underline on its keys loses the underline, since the key
    // presses the ring window's choice: each key underlined once, meaning what it says. The underlines come back
    // once no ring window takes their keys.
    void yieldKeys()
    {
        m_yieldPending = false;
        if (!m_mainWindow)
            return;
        const bool ringing = m_calls && m_calls->newestWindow();
        yieldUnderlinedKeysIn([](const QWidget *top) { return !keepsItsKeys(top); },
                              [this, ringing](const QKeySequence &key, const QObject *) { return ringing && choiceFor(key); },
                              kYieldsToRingWindow);
        m_yielding = ringing;
    }

    static const QWidget *keyWindow(QObject *watched)
    {
        if (auto *widget = qobject_cast<QWidget *>(watched))
            return widget->window();
        auto *handle = qobject_cast<QWindow *>(watched);
        if (!handle)
            return nullptr;
        for (const QWidget *top : QApplication::topLevelWidgets())
            if (top->windowHandle() == handle)
                return top;
        return nullptr;
    }

    QPointer<IncomingCallWindows> m_calls;
    QPointer<QWidget> m_mainWindow;
    QKeySequence m_answer;
    QKeySequence m_decline;
    bool m_yieldPending = false;
    bool m_yielding = false;
};

// A ring window takes no keyboard, so all a screen reader learns of it is that it shows, and readers speak a
// dialog that shows without the focus as nothing. It shows as a notification, which is what it is to the user
// and what readers speak as it appears (its name, "Incoming call from …", and its description).
QAccessibleInterface *ringWindowAccessible(const QString &, QObject *object)
{
    auto *window = qobject_cast<QVKIncomingScreenViewController *>(object);
    return window ? new QAccessibleWidget(window, QAccessible::Notification) : nullptr;
}

} // namespace

QVKIncomingScreenViewController::QVKIncomingScreenViewController(IncomingCallWindows &calls, const IncomingCallWindows::CallInfo &call,
                                             bool isFirstCall, const QString &callerName,
                                             std::shared_ptr<RingtonePlayer> ringtone)
    // A title and nothing else on the frame: no close, minimise or maximise button. It never takes the keyboard
    // (see below).
    : QDialog(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                  | Qt::WindowDoesNotAcceptFocus),
      m_ringtone(std::move(ringtone))
{
    setObjectName(QStringLiteral("QVKIncomingCallScreenWindowController"));
    setWindowTitle(mainScreenText(QStringLiteral("com.corvanta.tarnel.incomingCall.title")));
    setWindowIcon(Theme::appIcon());
    setModal(false);
    // It comes to the front without the keyboard: the keys the user is typing elsewhere (a chat message, the
    // Return for another window's question) stay there and answer nothing. Showing without activating asks the
    // window manager for that (a user time of 0), which openbox honours and fluxbox does not: it gives every new
    // window the keyboard. The window therefore also says it takes no keyboard at all (the input hint), which
    // every window manager honours; its choices are clicked, or pressed on the keys they underline from whichever
    // window of the program has the user's keyboard (RingKeysFromEveryWindow).
    setAttribute(Qt::WA_ShowWithoutActivating);
    static const bool shownAsANotification = [] {
        QAccessible::installFactory(ringWindowAccessible);
        return true;
    }();
    Q_UNUSED(shownAsANotification)

    const QString shownName = callerName.isEmpty()
        ? mainScreenText(QStringLiteral("com.corvanta.tarnel.incomingCall.unknownCaller"))
        : callerName;
    const bool videoOffer = call.remoteVideo.value_or(false);
    const QString kind = mainScreenText(videoOffer ? QStringLiteral("com.corvanta.tarnel.incomingCall.kind.video")
                                                   : QStringLiteral("com.corvanta.tarnel.incomingCall.kind.audio"));
    const bool showNumber = !call.number.isEmpty() && call.number != callerName;
    setAccessibleName(mainScreenText(QStringLiteral("com.corvanta.tarnel.incomingCall.from")).arg(shownName));
    setAccessibleDescription(showNumber ? call.number + QStringLiteral(", ") + kind : kind);

    m_avatar = new QVKCircularImageView;
    m_avatar->setObjectName(QStringLiteral("avatarImageView"));
    m_avatar->setFixedSize(72, 72);
    m_avatar->setAccessibleName(shownName);
    m_name = new QLabel(shownName);
    m_name->setTextFormat(Qt::PlainText);
    QFont big = m_name->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    m_name->setFont(big);
    m_name->setAlignment(Qt::AlignCenter);
    auto *number = new QLabel(call.number);
    number->setTextFormat(Qt::PlainText);
    number->setAlignment(Qt::AlignCenter);
    number->setVisible(showNumber);
    auto *what = new QLabel(kind);
    what->setTextFormat(Qt::PlainText);
    what->setAlignment(Qt::AlignCenter);
    what->setForegroundRole(QPalette::PlaceholderText);

    auto button = [](const char *key) {
        auto *b = new QPushButton(mainScreenText(QString::fromLatin1(key)));
        b->setAutoDefault(true);
        return b;
    };
    QPointer<IncomingCallWindows> owner = &calls;
    auto *buttons = new QHBoxLayout;
    QPushButton *preferred = nullptr;
    m_decline = button("com.corvanta.tarnel.incomingCall.decline");
    if (isFirstCall) {
        m_answer = button("com.corvanta.tarnel.incomingCall.answer");
        connect(m_answer, &QPushButton::clicked, this, [this, owner, call] {
            stopRinging();
            if (owner)
                owner->answer(call);
        });
        buttons->addWidget(m_decline);
        // Offered when the caller's offer has video; the call's own parameters say video for any call here,
        // as the engine accepts video whenever it is offered.
        if (videoOffer) {
            m_answerWithVideo = button("com.corvanta.tarnel.incomingCall.answerWithVideo");
            connect(m_answerWithVideo, &QPushButton::clicked, this, [this, owner, call] {
                stopRinging();
                if (owner)
                    owner->answerWithVideo(call);
            });
            buttons->addWidget(m_answerWithVideo);
        }
        buttons->addWidget(m_answer);
        preferred = m_answer;
    } else {
        m_holdAndAnswer = button("com.corvanta.tarnel.incomingCall.holdAndAnswer");
        m_endAndAnswer = button("com.corvanta.tarnel.incomingCall.endAndAnswer");
        connect(m_holdAndAnswer, &QPushButton::clicked, this, [this, owner, call] {
            stopRinging();
            if (owner)
                owner->holdAndAccept(call);
        });
        connect(m_endAndAnswer, &QPushButton::clicked, this, [this, owner, call] {
            stopRinging();
            if (owner)
                owner->hangUpAndAccept(call);
        });
        buttons->addWidget(m_decline);
        buttons->addWidget(m_endAndAnswer);
        buttons->addWidget(m_holdAndAnswer);
        preferred = m_holdAndAnswer;
    }
    // Declining sends the caller to voicemail; such a call is not announced as missed.
    connect(m_decline, &QPushButton::clicked, this, [this, owner, call] {
        stopRinging();
        if (owner)
            owner->endCall(call);
    });

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_avatar, 0, Qt::AlignHCenter);
    layout->addWidget(m_name);
    layout->addWidget(number);
    layout->addWidget(what);
    layout->addSpacing(12);
    layout->addLayout(buttons);
    // Wide enough for its title beside the frame's icon and buttons: narrower, the title bar cuts it ("Inco… g
    // call"). Title bars draw in bold. The window's size is its layout's (a minimum width of the window's own
    // would not hold), so the room is part of the layout.
    QFont titleFont = font();
    titleFont.setBold(true);
    const int titleRoom = std::max(kMinimumWidth, QFontMetrics(titleFont).horizontalAdvance(windowTitle()) + kFrameRoom);
    layout->addItem(new QSpacerItem(titleRoom, 0, QSizePolicy::Fixed, QSizePolicy::Fixed));
    // Its size is its content's: the frame offers no resizing.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // The answer comes first on the keyboard, whatever the buttons' order on screen. The window itself holds the
    // focus until the user moves to a choice (Tab, a mnemonic, a click): a desktop that gives the window the
    // keyboard as it comes up then hands it keys meant for another window, and those must choose nothing.
    m_first = preferred;
    QWidget *second = m_answerWithVideo ? static_cast<QWidget *>(m_answerWithVideo) : m_endAndAnswer;
    if (second) {
        QWidget::setTabOrder(preferred, second);
        QWidget::setTabOrder(second, m_decline);
    } else {
        QWidget::setTabOrder(preferred, m_decline);
    }
    setFocus();

    // Only a first call rings: beside a call in progress the ringing would cover the other party.
    if (isFirstCall && m_ringtone) {
        m_ringtone->start(RingtonePlayer::chosenIndex());
        m_ringing = true;
    }
}

QVKIncomingScreenViewController::~QVKIncomingScreenViewController() { stopRinging(); }

void QVKIncomingScreenViewController::stopRinging()
{
    if (!m_ringing)
        return;
    m_ringing = false;
    m_ringtone->stop();
}

void QVKIncomingScreenViewController::hideEvent(QHideEvent *event)
{
    stopRinging();
    QDialog::hideEvent(event);
}

void QVKIncomingScreenViewController::closeEvent(QCloseEvent *event)
{
    // Closed from the desktop (a window manager's close, its key for closing): the call would ring on without
    // a window to answer it. Only a choice, or the call's own end, closes this window.
    if (event->spontaneous()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void QVKIncomingScreenViewController::setVisible(bool visible)
{
    QDialog::setVisible(visible);
    // A dialog shown without a default button makes its first button the default, which Enter presses
    // wherever the focus is. Here a choice is pressed only where the user has put the focus.
    if (visible)
        for (QPushButton *button : {m_answer, m_answerWithVideo, m_decline, m_holdAndAnswer, m_endAndAnswer})
            if (button && button->isDefault() && !button->hasFocus())
                button->setDefault(false);
    // The window takes no keyboard, so a screen reader would hear of it only that it shows; a call waiting beside
    // another rings silently. An alert tells the reader who calls ("Incoming call from …"), and the keyboard stays
    // where the user has it. (The toolkit's bridge to the Linux accessibility bus drops alerts: there the reader
    // hears the window show as a notification, ringWindowAccessible.)
    if (visible && !m_announced) {
        m_announced = true;
        alertScreenReaders(this);
    }
}

bool QVKIncomingScreenViewController::focusNextPrevChild(bool next)
{
    // From the window itself (no choice yet), Tab goes to the answer and Shift+Tab to the last choice.
    if (QApplication::focusWidget() == this) {
        QWidget *to = next ? m_first : m_decline;
        if (to) {
            to->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    return QDialog::focusNextPrevChild(next);
}

void QVKIncomingScreenViewController::keyPressEvent(QKeyEvent *event)
{
    // Escape would dismiss a dialog and leave the call ringing without a window. Enter reaches the window only
    // while no choice has the focus (a button takes its own Enter): it is a key typed for another window.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void QVKIncomingScreenViewController::install(IncomingCallWindows &calls,
                                    std::function<QString(const QString &number)> resolveName,
                                    QVKAvatarManager *avatars, std::shared_ptr<RingtonePlayer> ringtone)
{
    if (!ringtone)
        ringtone = std::make_shared<QtRingtonePlayer>();
    IncomingCallWindows::Actions actions;
    actions.resolveName = std::move(resolveName);
    QPointer<QVKAvatarManager> pictures = avatars;
    actions.makeWindow = [&calls, resolve = actions.resolveName, pictures,
                          ringtone](const IncomingCallWindows::CallInfo &call, bool isFirstCall) -> QWidget * {
        const QString resolved = resolve ? resolve(call.number) : QString();
        const QString name = IncomingCallWindows::missedCallName(resolved, call.displayName, call.number);
        auto *window = new QVKIncomingScreenViewController(calls, call, isFirstCall, name, ringtone);
        window->showCallerAvatar(pictures, call.number);
        return window;
    };
    calls.setActions(std::move(actions));
}

void QVKIncomingScreenViewController::routeKeysFrom(IncomingCallWindows &calls, QWidget *mainWindow)
{
    if (mainWindow)
        new RingKeysFromEveryWindow(calls, mainWindow);
}

QPushButton *QVKIncomingScreenViewController::choiceUnderlinedOn(const QKeySequence &key) const
{
    for (QPushButton *button : {m_answer, m_answerWithVideo, m_decline, m_holdAndAnswer, m_endAndAnswer})
        if (button && button->isVisible() && button->isEnabled() && QKeySequence::mnemonic(button->text()) == key)
            return button;
    return nullptr;
}

void QVKIncomingScreenViewController::answerFromElsewhere()
{
    if (m_first)
        m_first->click();
}

void QVKIncomingScreenViewController::declineFromElsewhere()
{
    if (m_decline)
        m_decline->click();
}

void QVKIncomingScreenViewController::showCallerAvatar(QVKAvatarManager *avatars, const QString &number)
{
    if (!avatars || number.isEmpty())
        return;
    const QUrl url = avatars->avatarURL(number, false, true);
    if (url.isValid())
        m_avatar->setImage(avatars->cachedAvatarImage(QVKAvatarManager::cacheKey(url)));
    // A picture that arrives after the window closed has nowhere to go.
    QPointer<QVKCircularImageView> view = m_avatar;
    avatars->downloadAvatar(number, false, true, [view](const QImage &image) {
        if (!image.isNull())
            runOnMainThread([view, image] {
                if (view)
                    view->setImage(image);
            });
    });
}

} // namespace tarnel
