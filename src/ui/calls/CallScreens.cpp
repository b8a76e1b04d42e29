#include "ui/calls/CallScreens.h"

#include "foundation/NotificationCenter.h"
#include "ui/calls/AddCallPane.h"
#include "ui/calls/CallListPane.h"
#include "ui/calls/DialPadWidgets.h"
#include "ui/calls/NumberEntry.h"
#include "ui/calls/PressedFor.h"
#include "ui/calls/SwitchButtons.h"
#include "ui/calls/TransferPane.h"

#include "calling/CallListModel.h"
#include "calling/QVKCallCenter.h"
#include "directory/QVKAvatarManager.h"
#include "foundation/Localization.h"
#include "shell/QVKRootManager.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/SharedViews.h"
#include "ui/common/Theme.h"

#include <QKeySequence>
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEnterEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace tarnel {
namespace {

const QString kCallScreensStoryboard = QStringLiteral("QVKInCallStoryboard");

QString callScreenText(const char *key) { return localizedString(QString::fromLatin1(key)); }

// The mnemonic's ampersand is for the button's text only.
QString withoutMnemonic(const QString &text)
{
    QString out = text;
    return out.remove(u'&');
}

QPushButton *makeCallScreenButton(const char *key, const char *themedIcon, bool checkable, const char *objectName)
{
    auto *button = new QPushButton(callScreenText(key));
    button->setObjectName(QString::fromLatin1(objectName));
    button->setCheckable(checkable);
    if (themedIcon)
        button->setIcon(Theme::themed(QString::fromLatin1(themedIcon)));
    button->setAccessibleName(withoutMnemonic(callScreenText(key)));
    return button;
}

// A row of buttons that wraps onto further rows when the pane is narrower than the row: no button is ever cut
// or pushed out of the pane, so the centre pane can give way to the side panes. Rows are centred.
class WrappingRowLayout : public QLayout
{
public:
    explicit WrappingRowLayout(QWidget *parent = nullptr) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
    ~WrappingRowLayout() override
    {
        while (QLayoutItem *item = takeAt(0))
            delete item;
    }
    void addItem(QLayoutItem *item) override { m_items.append(item); }
    int count() const override { return int(m_items.size()); }
    QLayoutItem *itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem *takeAt(int index) override
    {
        return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    QSize sizeHint() const override
    {
        // Everything on one row.
        int width = 0;
        int height = 0;
        int shown = 0;
        for (QLayoutItem *item : m_items) {
            if (item->isEmpty())
                continue;
            width += item->sizeHint().width();
            height = std::max(height, item->sizeHint().height());
            ++shown;
        }
        const QMargins m = contentsMargins();
        return {width + std::max(0, shown - 1) * spacingOf() + m.left() + m.right(), height + m.top() + m.bottom()};
    }
    QSize minimumSize() const override
    {
        // The widest single button.
        QSize size;
        for (QLayoutItem *item : m_items)
            if (!item->isEmpty())
                size = size.expandedTo(item->minimumSize());
        const QMargins m = contentsMargins();
        return size + QSize(m.left() + m.right(), m.top() + m.bottom());
    }
    void setGeometry(const QRect &rect) override
    {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }

private:
    int spacingOf() const
    {
        const int own = spacing();
        if (own >= 0)
            return own;
        const QWidget *w = parentWidget();
        return w ? w->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, w) : 6;
    }
    // Lays the items out in rows (or only measures); the height used.
    int arrange(const QRect &rect, bool place) const
    {
        const QMargins m = contentsMargins();
        const QRect area = rect.marginsRemoved(m);
        const int gap = std::max(0, spacingOf());
        QList<QList<QLayoutItem *>> rows(1);
        int rowWidth = 0;
        for (QLayoutItem *item : m_items) {
            if (item->isEmpty())
                continue;
            const int w = item->sizeHint().width();
            if (!rows.last().isEmpty() && rowWidth + gap + w > area.width()) {
                rows.append(QList<QLayoutItem *>());
                rowWidth = 0;
            }
            rowWidth += (rows.last().isEmpty() ? 0 : gap) + w;
            rows.last().append(item);
        }
        int y = area.top();
        for (const QList<QLayoutItem *> &row : rows) {
            if (row.isEmpty())
                continue;
            int width = 0;
            int height = 0;
            for (QLayoutItem *item : row) {
                width += item->sizeHint().width();
                height = std::max(height, item->sizeHint().height());
            }
            width += gap * int(row.size() - 1);
            int x = area.left() + std::max(0, (area.width() - width) / 2);
            for (QLayoutItem *item : row) {
                const int w = std::min(item->sizeHint().width(), area.width());
                if (place)
                    item->setGeometry(QRect(x, y, w, height));
                x += w + gap;
            }
            y += height + gap;
        }
        return y - gap - area.top() + m.top() + m.bottom();
    }

    QList<QLayoutItem *> m_items;
};

// The video views exist as native windows only where the desktop has them (X11 under a display or Xvfb); the
// offscreen platform's window ids mean nothing to the SIP engine's video output.
bool hasNativeVideoWindows() { return QGuiApplication::platformName() == QStringLiteral("xcb"); }

} // namespace

// ---- video view

QVKVideoView::QVKVideoView(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_DontCreateNativeAncestors);
    // The engine paints it; Qt leaves it alone.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    setMinimumSize(64, 48);
}

quintptr QVKVideoView::videoWindow() { return hasNativeVideoWindows() ? quintptr(winId()) : 0; }

// ---- mini window

QVKMiniInCallViewController::QVKMiniInCallViewController(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("QVKMiniInCallWindowControllerId"));
    setWindowTitle(callScreenText("com.corvanta.tarnel.inCall.mini.title"));
    setWindowIcon(Theme::appIcon());
    setAccessibleName(callScreenText("com.corvanta.tarnel.inCall.mini.title"));
    setAccessibleDescription(callScreenText("com.corvanta.tarnel.inCall.mini.showMain"));
    setToolTip(callScreenText("com.corvanta.tarnel.inCall.mini.showMain"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);

    m_avatar = new QVKCircularImageView;
    m_avatar->setObjectName(QStringLiteral("avatarImageView"));
    m_avatar->setFixedSize(72, 72);
    m_avatar->setAccessibleName(callScreenText("com.corvanta.tarnel.inCall.picture"));
    m_video = new QVKVideoView;
    m_video->setObjectName(QStringLiteral("remoteVideoView"));
    m_video->setAccessibleName(callScreenText("com.corvanta.tarnel.inCall.remoteVideo"));
    m_video->hide();

    m_videoButton = makeCallScreenButton("com.corvanta.tarnel.inCall.videoOn", "camera-video", true, "videoButton");
    m_micButton =
        makeCallScreenButton("com.corvanta.tarnel.inCall.mute", "microphone-sensitivity-muted", true, "micButton");
    m_hangUpButton = makeCallScreenButton("com.corvanta.tarnel.inCall.hangUp", "call-stop", false, "hangUpButton");
    onSwitched(m_videoButton, this, &QVKMiniInCallViewController::videoTapped);
    onSwitched(m_micButton, this, &QVKMiniInCallViewController::muteTapped);
    connect(m_hangUpButton, &QPushButton::clicked, this, [this] {
        QPointer<QVKMiniInCallViewController> self = this;
        m_hangUpActed = true;
        emit hangUpTapped();
        if (self && m_hangUpActed)
            close();
    });

    m_tools = new QWidget;
    m_tools->setObjectName(QStringLiteral("toolButtonStack"));
    auto *tools = new QHBoxLayout(m_tools);
    tools->setContentsMargins(0, 0, 0, 0);
    tools->addWidget(m_videoButton);
    tools->addWidget(m_micButton);
    tools->addWidget(m_hangUpButton);
    m_tools->hide();

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_avatar, 0, Qt::AlignHCenter);
    layout->addWidget(m_video, 1);
    layout->addWidget(m_tools);
    resize(300, 200);
}

QVKMiniInCallViewController::~QVKMiniInCallViewController() = default;

void QVKMiniInCallViewController::updateControls(bool isVideoShown, bool isCameraOn, bool isMicMuted)
{
    m_avatar->setVisible(!isVideoShown);
    m_video->setVisible(isVideoShown);
    // The captions offer what a press does, as the in-call screen's do; the camera counts as on only while the
    // call runs with video.
    const bool cameraOn = isVideoShown && isCameraOn;
    showChecked(m_videoButton, cameraOn);
    const QString video =
        callScreenText(cameraOn ? "com.corvanta.tarnel.inCall.videoOff" : "com.corvanta.tarnel.inCall.videoOn");
    m_videoButton->setText(video);
    m_videoButton->setAccessibleName(video);
    showChecked(m_micButton, isMicMuted);
    const QString mic =
        callScreenText(isMicMuted ? "com.corvanta.tarnel.inCall.unmute" : "com.corvanta.tarnel.inCall.mute");
    m_micButton->setText(mic);
    m_micButton->setAccessibleName(mic);
}

void QVKMiniInCallViewController::setAvatar(const QImage &image) { m_avatar->setImage(image); }

void QVKMiniInCallViewController::mouseDoubleClickEvent(QMouseEvent *event)
{
    event->accept();
    backToCallWindow();
}

void QVKMiniInCallViewController::backToCallWindow()
{
    QPointer<QVKMiniInCallViewController> self = this;
    emit showMainAppRequested();
    if (self)
        close();
}

namespace {

// Whether a window over `area` would cover one of `window`'s controls.
bool coversControls(QWidget *window, const QRect &area)
{
    if (!window || !window->isVisible() || window->isMinimized())
        return false;
    if (!QRect(window->mapToGlobal(QPoint(0, 0)), window->size()).intersects(area))
        return false;
    const QList<QWidget *> children = window->findChildren<QWidget *>();
    return std::any_of(children.begin(), children.end(), [&](QWidget *w) {
        const bool control = qobject_cast<QAbstractButton *>(w) || qobject_cast<QLineEdit *>(w)
            || qobject_cast<QComboBox *>(w);
        return control && w->isVisible() && !w->visibleRegion().isEmpty()
            && QRect(w->mapToGlobal(QPoint(0, 0)), w->size()).intersects(area);
    });
}

} // namespace

void QVKMiniInCallViewController::placeBeside(QWidget *beside)
{
    m_beside = beside ? beside->window() : nullptr;
    place();
}

void QVKMiniInCallViewController::place()
{
    QScreen *screen = m_beside ? m_beside->screen() : this->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QMargins margins = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    m_placedWith = margins;
    // Not framed yet: the window manager frames it as it framed the main window, the best guess until then.
    if (margins.isNull() && m_beside && m_beside->windowHandle())
        margins = m_beside->windowHandle()->frameMargins();
    const QRect free = screen->availableGeometry();
    const QSize frame = size().grownBy(margins);
    const QRect topRight(QPoint(free.right() + 1 - frame.width(), free.top()), frame);
    const QRect bottomRight(QPoint(topRight.left(), free.bottom() + 1 - frame.height()), frame);
    const QRect topLeft(free.topLeft(), frame);
    const QRect bottomLeft(QPoint(free.left(), bottomRight.top()), frame);
    QRect at = topRight;
    for (const QRect &corner : {topRight, bottomRight, topLeft, bottomLeft})
        if (!coversControls(m_beside, corner)) {
            at = corner;
            break;
        }
    // A window's position is its frame's.
    move(at.topLeft());
}

void QVKMiniInCallViewController::placeAgainIfFramed()
{
    // The window manager framed the window (its frame's margins are new): it goes where it was meant to, now
    // that its whole size is known. A move of the user's leaves the margins as they are.
    if (m_placedWith && windowHandle() && windowHandle()->frameMargins() != *m_placedWith)
        place();
}

void QVKMiniInCallViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (QWindow *handle = windowHandle()) {
        handle->removeEventFilter(this);
        handle->installEventFilter(this);
    }
}

bool QVKMiniInCallViewController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == windowHandle() && event->type() == QEvent::Expose)
        placeAgainIfFramed();
    return QWidget::eventFilter(watched, event);
}

bool QVKMiniInCallViewController::event(QEvent *event)
{
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
        placeAgainIfFramed();
    if (event->type() == QEvent::WindowActivate)
        m_tools->show();
    else if (event->type() == QEvent::WindowDeactivate && !underMouse())
        m_tools->hide();
    return QWidget::event(event);
}

void QVKMiniInCallViewController::closeEvent(QCloseEvent *event)
{
    // Our own closes (back to the window, hang-up, the last call's end) are not the desktop's.
    if (event->spontaneous())
        emit showMainAppRequested();
    QWidget::closeEvent(event);
}

void QVKMiniInCallViewController::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        backToCallWindow();
        return;
    }
    QWidget::keyPressEvent(event);
}

void QVKMiniInCallViewController::enterEvent(QEnterEvent *event)
{
    m_tools->show();
    QWidget::enterEvent(event);
}

void QVKMiniInCallViewController::leaveEvent(QEvent *event)
{
    // The keyboard still reaches the buttons while the window is active.
    if (!isActiveWindow())
        m_tools->hide();
    QWidget::leaveEvent(event);
}

// ---- keypad

QVKInCallKeyPadViewController::QVKInCallKeyPadViewController(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("QVKInCallKeyPadViewController"));
    setWindowTitle(callScreenText("com.corvanta.tarnel.inCall.keypad.title"));
    setAccessibleName(callScreenText("com.corvanta.tarnel.inCall.keypad.title"));
    m_input = new QLineEdit;
    m_input->setObjectName(QStringLiteral("inputField"));
    m_input->setReadOnly(true);
    m_input->setAlignment(Qt::AlignCenter);
    m_input->setAccessibleName(callScreenText("com.corvanta.tarnel.inCall.keypad.sent"));
    m_input->setFocusPolicy(Qt::NoFocus);
    auto *grid = new QGridLayout;
    for (int i = 0; i < kKeypadKeys.size(); ++i) {
        const QChar key = kKeypadKeys.at(i);
        auto *button = new QPushButton(QString(key));
        button->setObjectName(QStringLiteral("key_%1").arg(key));
        button->setAccessibleName(QString(key));
        button->setAutoDefault(false);
        button->setMinimumSize(48, 40);
        connect(button, &QPushButton::clicked, this, [this, key] { digitButtonDidTap(key); });
        grid->addWidget(button, i / 3, i % 3);
        m_keys.append(button);
    }
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_input);
    layout->addLayout(grid);
}

QPushButton *QVKInCallKeyPadViewController::keyButton(QChar key) const
{
    const int at = int(kKeypadKeys.indexOf(key));
    return at >= 0 ? m_keys.at(at) : nullptr;
}

void QVKInCallKeyPadViewController::keyPressEvent(QKeyEvent *event)
{
    // A key typed is sent as it is pressed, each press on its own: a button's shortcut would animate a click and
    // swallow the same key pressed again meanwhile (the second 1 of "1100"). A key held down sends one tone.
    const QString text = event->text();
    const bool plain = !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    if (plain && text.size() == 1 && kKeypadKeys.contains(text.front())) {
        event->accept();
        if (event->isAutoRepeat())
            return;
        const QChar key = text.front();
        if (QPushButton *button = keyButton(key)) {
            // The key's button shows the press for a moment, as a click would.
            button->setDown(true);
            QTimer::singleShot(kKeyPressShownMs, button, [button] { button->setDown(false); });
        }
        digitButtonDidTap(key);
        return;
    }
    QDialog::keyPressEvent(event);
}

void QVKInCallKeyPadViewController::digitButtonDidTap(QChar key)
{
    if (!m_send || !m_send(key))
        return;
    m_input->setText(m_input->text() + key);
}

// ---- in-call screen

QVKRunningTimeLabel::QVKRunningTimeLabel(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Opaque, so that a tick repaints this line and not the screen beneath it.
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
}

void QVKRunningTimeLabel::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    setAccessibleName(text);
    if (fontMetrics().horizontalAdvance(text) > contentsRect().width())
        updateGeometry();
    update();
}

QSize QVKRunningTimeLabel::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    return {metrics.horizontalAdvance(m_text), metrics.height()};
}

QSize QVKRunningTimeLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void QVKRunningTimeLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), Qt::AlignCenter, palette(), isEnabled(), m_text, foregroundRole());
}

void QVKRunningTimeLabel::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        updateGeometry();
}

QVKInCallViewController::QVKInCallViewController(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QVKInCallViewController"));
    setAccessibleName(callScreenText("com.corvanta.tarnel.inCall.title"));

    m_remoteName = new QLabel;
    m_remoteName->setTextFormat(Qt::PlainText);
    m_remoteName->setObjectName(QStringLiteral("remoteNameLabel"));
    QFont big = m_remoteName->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setBold(true);
    m_remoteName->setFont(big);
    m_remoteName->setAlignment(Qt::AlignCenter);
    m_remoteName->setWordWrap(true);
    m_remoteName->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    m_duration = new QVKRunningTimeLabel;
    m_duration->setObjectName(QStringLiteral("callDurationLabel"));
    m_held = new QLabel;
    m_held->setTextFormat(Qt::PlainText);
    m_held->setObjectName(QStringLiteral("holdStateLabel"));
    m_held->setAlignment(Qt::AlignCenter);
    QFont heldFont = m_held->font();
    heldFont.setBold(true);
    m_held->setFont(heldFont);
    m_held->hide();
    m_transferNotice = new QLabel;
    m_transferNotice->setTextFormat(Qt::PlainText);
    m_transferNotice->setObjectName(QStringLiteral("transferNoticeLabel"));
    m_transferNotice->setAlignment(Qt::AlignCenter);
    m_transferNotice->setWordWrap(true);
    m_transferNotice->hide();
    m_callCount = new QLabel;
    m_callCount->setTextFormat(Qt::PlainText);
    m_callCount->setObjectName(QStringLiteral("callCountLabel"));
    m_callCount->setAlignment(Qt::AlignCenter);
    m_callCount->setAutoFillBackground(true);
    m_callCount->setBackgroundRole(QPalette::Highlight);
    m_callCount->setForegroundRole(QPalette::HighlightedText);
    m_callCount->setContentsMargins(8, 2, 8, 2);
    m_callCount->hide();

    m_avatar = new QVKCircularImageView;
    m_avatar->setObjectName(QStringLiteral("audioAvatarImageView"));
    m_avatar->setFixedSize(128, 128);
    m_avatar->setAccessibleName(callScreenText("com.corvanta.tarnel.inCall.picture"));

    m_videoContainer = new QWidget;
    m_videoContainer->setObjectName(QStringLiteral("videoViewContainer"));
    m_videoView = new QVKVideoView(m_videoContainer);
    m_videoView->setObjectName(QStringLiteral("videoView"));
    m_videoView->setAccessibleName(callScreenText("com.corvanta.tarnel.inCall.remoteVideo"));
    m_selfVideoView = new QVKVideoView;
    m_selfVideoView->setObjectName(QStringLiteral("selfVideoView"));
    m_selfVideoView->setAccessibleName(callScreenText("com.corvanta.tarnel.inCall.selfVideo"));
    m_selfVideoView->setFixedSize(160, 120);
    auto *videoLayout = new QGridLayout(m_videoContainer);
    videoLayout->setContentsMargins(0, 0, 0, 0);
    videoLayout->addWidget(m_videoView, 0, 0);
    videoLayout->addWidget(m_selfVideoView, 0, 0, Qt::AlignRight | Qt::AlignBottom);
    m_videoContainer->hide();

    m_mute =
        makeCallScreenButton("com.corvanta.tarnel.inCall.mute", "microphone-sensitivity-muted", true, "muteButton");
    m_pause = makeCallScreenButton("com.corvanta.tarnel.inCall.pause", "media-playback-pause", true, "pauseButton");
    m_camera = makeCallScreenButton("com.corvanta.tarnel.inCall.videoOn", "camera-video", true, "cameraButton");
    m_keypad = makeCallScreenButton("com.corvanta.tarnel.inCall.keypad", "input-dialpad", false, "keypadButton");
    m_more = makeCallScreenButton("com.corvanta.tarnel.inCall.more", "view-more", true, "moreButton");
    m_callList = makeCallScreenButton("com.corvanta.tarnel.inCall.callList", "view-list", true, "callListButton");
    m_minimize =
        makeCallScreenButton("com.corvanta.tarnel.inCall.minimize", "window-minimize", false, "minimizeButton");
    m_hangUp = makeCallScreenButton("com.corvanta.tarnel.inCall.hangUp", "call-stop", false, "hangUpButton");
    m_transfer = makeCallScreenButton("com.corvanta.tarnel.inCall.transfer", "call-forward", true, "transferButton");
    m_addCall = makeCallScreenButton("com.corvanta.tarnel.inCall.addCall", "list-add", true, "addCallButton");
    m_transferCall = new QPushButton;
    m_transferCall->setObjectName(QStringLiteral("transferCallButton"));
    // Its place under the control row stays while it is hidden: showing or hiding it never moves the row, so a
    // second click lands on the button the first one was aimed at.
    QSizePolicy keepPlace = m_transferCall->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    m_transferCall->setSizePolicy(keepPlace);
    m_transferCall->hide();
    m_hangUp->setDefault(true);

    m_moreBox = new QWidget;
    m_moreBox->setObjectName(QStringLiteral("moreActionBox"));
    auto *more = new WrappingRowLayout(m_moreBox);
    more->addWidget(m_transfer);
    more->addWidget(m_addCall);
    more->addWidget(m_callList);
    m_moreBox->hide();

    m_controls = new QWidget;
    m_controls->setObjectName(QStringLiteral("controlView"));
    m_controls->setMouseTracking(true);
    auto *controls = new QVBoxLayout(m_controls);
    auto *row = new WrappingRowLayout;
    for (QPushButton *b : {m_mute, m_pause, m_camera, m_keypad, m_more, m_minimize, m_hangUp})
        row->addWidget(b);
    controls->addWidget(m_moreBox);
    controls->addLayout(row);
    controls->addWidget(m_transferCall, 0, Qt::AlignHCenter);

    auto *top = new QHBoxLayout;
    top->addStretch();
    top->addWidget(m_callCount);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_remoteName);
    layout->addWidget(m_duration);
    layout->addWidget(m_held);
    layout->addWidget(m_transferNotice);
    layout->addStretch();
    layout->addWidget(m_avatar, 0, Qt::AlignHCenter);
    layout->addWidget(m_videoContainer, 1);
    layout->addStretch();
    layout->addWidget(m_controls);

    // Each button acts on what the screen drew when it was pressed.
    for (QPushButton *b : {m_mute, m_pause, m_camera, m_hangUp, m_transferCall})
        pressed_for::follow(b, [this] { return m_logic ? m_logic->drawn() : nullptr; });
    connect(m_keypad, &QPushButton::clicked, this, [this] { showKeyPad(); });
    connect(m_minimize, &QPushButton::clicked, this, &QVKInCallViewController::userDidTapMinimize);
    connect(m_more, &QPushButton::toggled, m_moreBox, &QWidget::setVisible);
    onSwitched(m_transfer, this, [this](bool on) {
        showChecked(m_addCall, false);
        emit transferPaneRequested(on);
    });
    onSwitched(m_addCall, this, [this](bool on) {
        showChecked(m_transfer, false);
        emit addCallPaneRequested(on);
    });
    onSwitched(m_callList, this, [this](bool on) { emit callListRequested(on); });

    setMouseTracking(true);
    m_videoContainer->setMouseTracking(true);
    for (QWidget *w : {static_cast<QWidget *>(this), m_controls, m_videoContainer})
        w->installEventFilter(this);
    setTabOrder(m_mute, m_pause);
    setTabOrder(m_pause, m_camera);
    setTabOrder(m_camera, m_keypad);
    setTabOrder(m_keypad, m_more);
    setTabOrder(m_more, m_transfer);
    setTabOrder(m_transfer, m_addCall);
    setTabOrder(m_addCall, m_callList);
    setTabOrder(m_callList, m_minimize);
    setTabOrder(m_minimize, m_hangUp);
    setTabOrder(m_hangUp, m_transferCall);
}

QVKInCallViewController::~QVKInCallViewController()
{
    if (m_mini)
        m_mini->close();
    if (m_keyPad)
        m_keyPad->close();
}

void QVKInCallViewController::setContext(const InCallPaneContext &context)
{
    m_services = context.services;
    m_calls = context.calls;
    if (m_logic)
        m_logic->disconnect(this);
    InCallScreenLogic::Sources sources;
    sources.calls = context.calls;
    sources.muteHeadset = context.services.muteHeadset;
    sources.headsetMuted = context.services.headsetMuted;
    m_logic = std::make_unique<InCallScreenLogic>(std::move(sources));
    m_rendered.reset();
    connect(m_logic.get(), &InCallScreenLogic::viewChanged, this, &QVKInCallViewController::render);
    connect(m_logic.get(), &InCallScreenLogic::mainScreenWanted, this, &QVKInCallViewController::lastCallEnded);
    connect(m_logic.get(), &InCallScreenLogic::callFailed, this, &QVKInCallViewController::showCallFailed);
    connect(m_logic.get(), &InCallScreenLogic::callFailureOutdated, this, [this] {
        if (m_failedBox)
            m_failedBox->done(0);
    });
    connect(m_logic.get(), &InCallScreenLogic::callWindowWanted, this, &QVKInCallViewController::showNextCall);
    connect(m_logic.get(), &InCallScreenLogic::cursorHideWanted, this, [this] {
        // Hidden until the pointer moves: the next movement shows the controls and the pointer again.
        setCursor(Qt::BlankCursor);
    });
    InCallScreenLogic *logic = m_logic.get();
    // A switch shows what the logic says after acting, also when the click changed nothing (no call to act on,
    // the engine refused, the call it was pressed for went): never the state the click alone gave it.
    onSwitched(m_mute, logic, [this](bool on) {
        m_logic->setMuted(on, pressed_for::of(m_mute));
        renderAgain();
    });
    onSwitched(m_pause, logic, [this](bool on) {
        m_logic->setHold(on, pressed_for::of(m_pause));
        renderAgain();
    });
    onSwitched(m_camera, logic, [this](bool on) {
        m_logic->setCameraOn(on, pressed_for::of(m_camera));
        renderAgain();
    });
    connect(m_hangUp, &QPushButton::clicked, logic, [this] { m_logic->hangUp(pressed_for::of(m_hangUp)); });
    connect(m_transferCall, &QPushButton::clicked, logic,
            [this] { m_logic->transferConsultingCall(pressed_for::of(m_transferCall)); });
    if (isVisible())
        m_logic->setShown(true);
    render();
}

void QVKInCallViewController::render()
{
    if (!m_logic)
        return;
    const InCallScreenLogic::View &v = m_logic->view();
    // The running time's tick changes its text alone.
    if (m_rendered) {
        InCallScreenLogic::View ticked = *m_rendered;
        ticked.durationText = v.durationText;
        if (ticked == v) {
            m_duration->setText(v.durationText);
            m_rendered = v;
            // The same lines may be another call's (the same party again): its picture is looked up anew.
            updateAvatar();
            return;
        }
    }
    m_rendered = v;
    m_remoteName->setText(v.remoteName);
    m_duration->setText(v.durationText);
    showChecked(m_mute, v.muteOn);
    m_mute->setText(v.muteLabel);
    m_mute->setAccessibleName(v.muteLabel);
    showChecked(m_pause, v.holdOn);
    m_pause->setText(v.pauseLabel);
    m_pause->setAccessibleName(v.pauseLabel);
    m_held->setText(v.heldText);
    m_held->setVisible(v.heldShown);
    m_transferNotice->setText(v.transferNotice);
    m_transferNotice->setAccessibleName(v.transferNotice);
    m_transferNotice->setVisible(!v.transferNotice.isEmpty());
    showChecked(m_camera, v.cameraOn);
    m_camera->setText(v.videoLabel);
    m_camera->setAccessibleName(v.videoLabel);
    m_callCount->setText(QString::number(v.callCount));
    m_callCount->setAccessibleName(callScreenText("com.corvanta.tarnel.inCall.callCount").arg(v.callCount));
    m_callCount->setVisible(v.callCountVisible);
    m_transferCall->setText(v.transferConfirmTitle);
    m_transferCall->setAccessibleName(v.transferConfirmTitle);
    m_transferCall->setVisible(v.transferConfirmVisible);
    m_avatar->setVisible(!v.videoShown);
    m_videoContainer->setVisible(v.videoShown);
    // The controls stay while one of them has the keyboard: hiding them would drop the focus.
    const bool keepControls = m_controls->isAncestorOf(focusWidget());
    for (QObject *child : m_controls->children())
        if (auto *w = qobject_cast<QWidget *>(child); w && w != m_moreBox && w != m_transferCall)
            w->setVisible(v.controlsVisible || keepControls);
    m_moreBox->setVisible(m_more->isChecked() && (v.controlsVisible || keepControls));
    for (QPushButton *b : {m_mute, m_pause, m_camera, m_keypad, m_more, m_minimize, m_hangUp})
        b->setVisible(v.controlsVisible || keepControls);
    if (m_mini)
        m_mini->updateControls(v.videoShown, v.cameraOn, v.muteOn);
    updateAvatar();
}

void QVKInCallViewController::renderAgain()
{
    m_rendered.reset();
    render();
}

void QVKInCallViewController::updateAvatar()
{
    CallModel *current = m_logic ? m_logic->currentCall() : nullptr;
    const QString user = current ? current->remoteUser() : QString();
    if (user == m_avatarUser)
        return;
    m_avatarUser = user;
    m_avatar->setImage(QImage());
    if (m_mini)
        m_mini->setAvatar(QImage());
    QVKAvatarManager *avatars = m_services.avatarManager;
    if (!avatars || user.isEmpty())
        return;
    const QUrl url = avatars->avatarURL(user, false, true);
    if (url.isValid()) {
        const QImage cached = avatars->cachedAvatarImage(QVKAvatarManager::cacheKey(url));
        m_avatar->setImage(cached);
        if (m_mini)
            m_mini->setAvatar(cached);
    }
    QPointer<QVKInCallViewController> self = this;
    avatars->downloadAvatar(user, false, true, [self, user](const QImage &image) {
        if (image.isNull())
            return;
        runOnMainThread([self, user, image] {
            if (!self || self->m_avatarUser != user)
                return;
            self->m_avatar->setImage(image);
            if (self->m_mini)
                self->m_mini->setAvatar(image);
        });
    });
}

void QVKInCallViewController::giveVideoWindows()
{
    if (!m_calls || !hasNativeVideoWindows())
        return;
    m_calls->setVideoWindow(m_videoView->videoWindow());
    m_calls->setPreviewWindow(m_selfVideoView->videoWindow());
    m_calls->enableVideo();
}

namespace {

// While the call screen shows, Alt+H hangs up (eventFilter): the window's other holders of the key (the Help
// menu's title) lose its underline meanwhile.
const char kYieldsToHangUp[] = "tarnelYieldsToHangUp";

} // namespace

void QVKInCallViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    qApp->installEventFilter(this);
    yieldUnderlinedKeys(
        window(),
        [this](const QKeySequence &key, const QObject *holder) {
            return holder != m_hangUp && key == QKeySequence(Qt::AltModifier | Qt::Key_H);
        },
        kYieldsToHangUp);
    // Back in the window: the call is no longer carried elsewhere.
    m_minimised = false;
    if (!m_logic)
        return;
    m_logic->setShown(true);
    giveVideoWindows();
}

void QVKInCallViewController::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    qApp->removeEventFilter(this);
    yieldUnderlinedKeys(window(), [](const QKeySequence &, const QObject *) { return false; }, kYieldsToHangUp);
    if (m_logic)
        m_logic->setShown(false);
}

bool QVKInCallViewController::eventFilter(QObject *watched, QEvent *event)
{
    // Alt+H is the hang-up button's mnemonic and also the Help menu's: while a call is on screen it hangs up,
    // from this window and from every window opened over it (the keypad, the failed call's box, a screen's form
    // left open beside the call, where the key would otherwise type an "h" into the field with the keyboard).
    // Taking the shortcut's override makes the key a plain key press, which then presses the button.
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const auto *target = qobject_cast<QWidget *>(watched);
        const bool ours = target && opensOver(target->window(), window());
        // A ring window showing a choice on the same key (Hold and Answer) takes it: the key does what the user
        // saw underlined there.
        if (key->key() == Qt::Key_H && key->modifiers() == Qt::AltModifier && ours && isVisible()
            && m_hangUp->isEnabled() && !keyTakenByRingWindow(target->window(), QKeySequence(key->keyCombination()))) {
            event->accept();
            if (event->type() == QEvent::KeyPress)
                m_hangUp->click();
            return true;
        }
        return QWidget::eventFilter(watched, event);
    }
    const bool mine = watched == this || watched == m_controls || watched == m_videoContainer;
    if (mine && m_logic && (event->type() == QEvent::MouseMove || event->type() == QEvent::Enter)) {
        if (cursor().shape() == Qt::BlankCursor)
            unsetCursor();
        m_logic->showVideoControls();
    }
    return QWidget::eventFilter(watched, event);
}

void QVKInCallViewController::showCallFailed(const QString &reason)
{
    // Without a window to hold the question (the call went on in the small window) the screen moves on.
    if (!isVisible() || !window()) {
        m_logic->callFailureAcknowledged();
        return;
    }
    auto *box = new QMessageBox(QMessageBox::Warning, callScreenText("Call Failed"), callScreenText("Call Failed"),
                                QMessageBox::NoButton, window());
    box->setObjectName(QStringLiteral("callFailedAlert"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(reason);
    box->addButton(callScreenText("Return"), QMessageBox::AcceptRole);
    // The failed call is over: its box never stands between the user and a call that is live now (the failed
    // call's call-back answered, the held call resumed), so it blocks no window.
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // One box at a time: the older one goes unacknowledged, the new one is what the user answers.
    if (m_failedBox) {
        m_failedBox->disconnect(this);
        m_failedBox->done(0);
    }
    m_failedBox = box;
    QPointer<InCallScreenLogic> logic = m_logic.get();
    connect(box, &QMessageBox::finished, this, [logic] {
        if (logic)
            logic->callFailureAcknowledged();
    });
    box->show();
}

void QVKInCallViewController::lastCallEnded()
{
    m_minimised = false;
    closeMiniWindow();
    if (m_keyPad)
        m_keyPad->close();
    if (MainWindowControlling *window = m_window.get())
        window->showMainScreen();
}

void QVKInCallViewController::showNextCall(bool usersAct)
{
    // Shown here already: the screen shows the next call itself.
    if (!m_minimised && isVisible())
        return;
    // A call ending by the peer's or the engine's doing changes what the window carrying the calls shows, never
    // which window the user is in: the mini window goes on with the next call, and the main window neither
    // comes up nor takes the keyboard the user may be typing with elsewhere.
    if (!usersAct)
        return;
    m_minimised = false;
    closeMiniWindow();
    if (MainWindowControlling *window = m_window.get())
        window->showInCallWindow();
}

void QVKInCallViewController::closeMiniWindow()
{
    m_minimised = false;
    if (QVKMiniInCallViewController *mini = m_mini) {
        m_mini = nullptr;
        mini->disconnect(this);
        mini->close();
    }
}

void QVKInCallViewController::userDidTapMinimize()
{
    if (m_mini || !m_logic)
        return;
    if (!QGuiApplication::primaryScreen())
        return;
    auto *mini = new QVKMiniInCallViewController;
    m_mini = mini;
    InCallScreenLogic *logic = m_logic.get();
    // The mini window's buttons too act on the call drawn when they were pressed.
    for (QPushButton *b : {mini->videoButton(), mini->micButton(), mini->hangUpButton()})
        pressed_for::follow(b, [this] { return m_logic ? m_logic->drawn() : nullptr; });
    QPointer<QVKMiniInCallViewController> shownMini = mini;
    connect(mini, &QVKMiniInCallViewController::videoTapped, logic, [this, shownMini](bool on) {
        m_logic->setCameraOn(on, shownMini ? pressed_for::of(shownMini->videoButton()) : std::nullopt);
        renderAgain();
    });
    connect(mini, &QVKMiniInCallViewController::muteTapped, logic, [this, shownMini](bool on) {
        m_logic->setMuted(on, shownMini ? pressed_for::of(shownMini->micButton()) : std::nullopt);
        renderAgain();
    });
    connect(mini, &QVKMiniInCallViewController::hangUpTapped, logic, [this, shownMini] {
        if (!m_logic->hangUp(shownMini ? pressed_for::of(shownMini->hangUpButton()) : std::nullopt) && shownMini)
            shownMini->hangUpDidNothing();
    });
    connect(mini, &QVKMiniInCallViewController::showMainAppRequested, this,
            &QVKInCallViewController::returnFromMiniWindow);
    const InCallScreenLogic::View &v = logic->view();
    mini->updateControls(v.videoShown, v.cameraOn, v.muteOn);
    m_avatarUser.clear();
    updateAvatar();
    mini->placeBeside(window());
    mini->show();
    m_minimised = true;
    if (m_calls && hasNativeVideoWindows())
        m_calls->setVideoWindow(mini->remoteVideoView()->videoWindow());
    if (MainWindowControlling *window = m_window.get())
        window->showMainScreen();
    // Out of the way of what the main window shows now.
    if (QVKMiniInCallViewController *shown = m_mini)
        shown->placeBeside(window());
}

void QVKInCallViewController::returnFromMiniWindow()
{
    if (m_calls && hasNativeVideoWindows())
        m_calls->setVideoWindow(m_videoView->videoWindow());
    QPointer<QVKMiniInCallViewController> mini = m_mini;
    m_mini = nullptr;
    m_minimised = false;
    if (mini)
        mini->disconnect(this);
    if (MainWindowControlling *window = m_window.get())
        window->showInCallWindow();
}

QVKInCallKeyPadViewController *QVKInCallViewController::showKeyPad()
{
    // The keys go to the call the keypad was opened for, whichever call becomes current meanwhile; opened
    // again for another call, it starts afresh for that one.
    // In a conference the keys go to the conference.
    const bool conference = m_logic && m_logic->showsConference();
    CallModel *call = m_logic && !conference ? m_logic->currentCall() : nullptr;
    if (m_keyPad && (m_keyPadCall != call || m_keyPadConference != conference)) {
        m_keyPad->inputField()->clear();
    }
    if (!m_keyPad) {
        m_keyPad = new QVKInCallKeyPadViewController(this);
        m_keyPad->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_keyPadCall = call;
    m_keyPadConference = conference;
    QPointer<InCallScreenLogic> logic = m_logic.get();
    QPointer<CallModel> target = call;
    if (conference)
        m_keyPad->setSender([logic](QChar key) { return logic && logic->showsConference() && logic->sendKey(key); });
    else
        m_keyPad->setSender([logic, target](QChar key) { return logic && target && logic->sendKey(target, key); });
    m_keyPad->show();
    m_keyPad->raise();
    m_keyPad->activateWindow();
    return m_keyPad;
}

// ---- the in-call window's content

QVKRootInCallViewController::QVKRootInCallViewController(QWidget *parent) : QSplitter(Qt::Horizontal, parent)
{
    setObjectName(QStringLiteral("QVKRootInCallViewController"));
    setChildrenCollapsible(true);
    m_callList = new QVKCallListTableViewController;
    m_callListPane = m_callList;
    m_callListPane->setObjectName(QStringLiteral("callListPane"));
    m_callListPane->setAccessibleName(callScreenText("com.corvanta.tarnel.inCall.callListPane"));
    m_callListPane->setMinimumWidth(kCallListMinimumWidth);
    m_callListPane->setMaximumWidth(450);
    m_inCall = new QVKInCallViewController;
    // The centre gives way to the side panes (its buttons wrap): the three fit the window's minimum width.
    m_inCall->setMinimumWidth(kInCallMinimumWidth);
    m_sidePane = new QWidget;
    m_sidePane->setObjectName(QStringLiteral("sidePane"));
    m_sidePane->setAccessibleName(callScreenText("com.corvanta.tarnel.inCall.sidePane"));
    m_sidePane->setMinimumWidth(kSidePaneMinimumWidth);
    m_sidePane->setMaximumWidth(400);
    addWidget(m_callListPane);
    addWidget(m_inCall);
    addWidget(m_sidePane);
    setCollapsible(1, false);
    showCallList(false);
    showSidePane(false);
    connect(m_inCall, &QVKInCallViewController::callListRequested, this, &QVKRootInCallViewController::showCallList);
    // The add-call and transfer panes take turns in the side pane.
    m_transfer = new QVKTransferCallViewController;
    m_addCallPane = new QVKAddCallViewController;
    auto *side = new QVBoxLayout(m_sidePane);
    side->setContentsMargins(0, 0, 0, 0);
    side->addWidget(m_transfer);
    side->addWidget(m_addCallPane);
    m_addCallPane->hide();
    // A pane that opens takes the keyboard in its number field: the digits typed next are the number.
    connect(m_inCall, &QVKInCallViewController::transferPaneRequested, this, [this](bool visible) {
        m_addCallPane->setVisible(false);
        m_transfer->setVisible(true);
        showSidePane(visible);
        if (visible && m_transfer->isVisible())
            m_transfer->numberField()->setFocus(Qt::OtherFocusReason);
    });
    connect(m_inCall, &QVKInCallViewController::addCallPaneRequested, this, [this](bool visible) {
        m_transfer->setVisible(false);
        m_addCallPane->setVisible(true);
        showSidePane(visible);
        if (visible && m_addCallPane->isVisible())
            m_addCallPane->numberField()->setFocus(Qt::OtherFocusReason);
    });
    // Either pane closing (its close button, a transfer, a call placed) switches both pane buttons off; the
    // keyboard it had goes back to the button that opened it.
    const auto closeSidePane = [this] {
        const bool hadFocus = m_sidePane->isAncestorOf(QApplication::focusWidget());
        QPushButton *opener = m_transfer->isVisible() ? m_inCall->transferButton() : m_inCall->addCallButton();
        showChecked(m_inCall->transferButton(), false);
        showChecked(m_inCall->addCallButton(), false);
        showSidePane(false);
        if (!hadFocus)
            return;
        for (QWidget *w : {static_cast<QWidget *>(opener), static_cast<QWidget *>(m_inCall->moreButton())})
            if (w->isVisible()) {
                w->setFocus(Qt::OtherFocusReason);
                return;
            }
        m_inCall->setFocus(Qt::OtherFocusReason);
    };
    connect(m_transfer, &QVKTransferCallViewController::closeRequested, this, closeSidePane);
    connect(m_addCallPane, &QVKAddCallViewController::closeRequested, this, closeSidePane);
}

QVKRootInCallViewController::~QVKRootInCallViewController()
{
    // The screen's logic reads the list: it goes first (and the panes are not fitted while it goes).
    QVKInCallViewController *inCall = m_inCall;
    m_inCall = nullptr;
    delete inCall;
}

void QVKRootInCallViewController::setWindowControlling(MainWindowControlling *window)
{
    m_inCall->setWindowControlling(window);
}

void QVKRootInCallViewController::setRootManager(QVKRootManager *rootManager)
{
    if (rootManager)
        receiveServices(SessionServices::of(*rootManager));
}

void QVKRootInCallViewController::receiveServices(const SessionServices &services)
{
    auto calls = std::make_unique<CallListRows>(services.callCenter);
    const InCallPaneContext context{services, calls.get()};
    m_inCall->setContext(context);
    m_transfer->setContext(context);
    m_addCallPane->setContext(context);
    m_callList->setContext(context);
    // The list's running times tick with the screen's: both show the same second.
    connect(m_inCall->logic(), &InCallScreenLogic::durationTicked, m_callList->logic(), &CallListPaneLogic::tickWith);
    m_calls = std::move(calls);
}

void QVKRootInCallViewController::userDidTapMinimize() { m_inCall->userDidTapMinimize(); }

bool QVKRootInCallViewController::hasMiniWindow() const { return m_inCall->miniWindow() != nullptr; }

void QVKRootInCallViewController::closeMiniWindow() { m_inCall->closeMiniWindow(); }

void QVKRootInCallViewController::showCallList(bool visible)
{
    m_callListPane->setVisible(visible);
    showChecked(m_inCall->callListButton(), visible);
    fitPanes(m_callListPane);
}

void QVKRootInCallViewController::showSidePane(bool visible)
{
    m_sidePane->setVisible(visible);
    fitPanes(m_sidePane);
}

int QVKRootInCallViewController::neededWidth() const
{
    int needed = 0;
    int shown = 0;
    for (QWidget *pane : {m_callListPane, static_cast<QWidget *>(m_inCall), m_sidePane}) {
        if (!pane->isVisibleTo(this))
            continue;
        needed += std::max(pane->minimumWidth(), pane->minimumSizeHint().width());
        ++shown;
    }
    return needed + std::max(0, shown - 1) * handleWidth();
}

void QVKRootInCallViewController::fitPanes(QWidget *keep)
{
    // Panes never overlap: when the window is too narrow for the three, the pane the user did not just ask for
    // folds away (the call list, when the window itself shrank).
    if (!m_inCall || !isVisible() || neededWidth() <= width())
        return;
    if (!m_callListPane->isVisibleTo(this) || !m_sidePane->isVisibleTo(this))
        return;
    if (keep == m_callListPane) {
        showChecked(m_inCall->transferButton(), false);
        showChecked(m_inCall->addCallButton(), false);
        m_sidePane->setVisible(false);
    } else {
        m_callListPane->setVisible(false);
        showChecked(m_inCall->callListButton(), false);
    }
}

void QVKRootInCallViewController::resizeEvent(QResizeEvent *event)
{
    QSplitter::resizeEvent(event);
    fitPanes(m_sidePane);
}

void QVKRootInCallViewController::showEvent(QShowEvent *event)
{
    QSplitter::showEvent(event);
    fitPanes(m_sidePane);
}

bool QVKRootInCallViewController::isCollapsed(QWidget *pane) const { return !pane->isVisibleTo(this); }

void registerCallScreens(ScreenRegistry &registry)
{
    registry.registerScene(kCallScreensStoryboard, QStringLiteral("QVKRootInCallViewController"),
                           [](QWidget *parent) { return new QVKRootInCallViewController(parent); });
    registry.registerScene(kCallScreensStoryboard, QStringLiteral("QVKMiniInCallWindowControllerId"),
                           [](QWidget *parent) {
                               auto *mini = new QVKMiniInCallViewController(parent);
                               mini->setAttribute(Qt::WA_DeleteOnClose, false);
                               return mini;
                           });
    registry.registerScene(kCallScreensStoryboard, QStringLiteral("QVKInCallKeyPadViewController"),
                           [](QWidget *parent) { return new QVKInCallKeyPadViewController(parent); });
    registry.registerScene(QStringLiteral("QVKKeyPadViewController"), QStringLiteral("QVKKeyPadViewController"),
                           [](QWidget *parent) { return new QVKKeyPadViewController(parent); });
}

} // namespace tarnel
