/*
 * Builds the call history page out of three widgets that all read their rows through one
 * CallHistoryLogic: a delegate that draws each row, a details popover, and the page holding the
 * list, the row menu and the clear-all button. The page's rebuild() makes a fresh row model, logic
 * and delegate whenever the clock or the session's services change. The logic's Sources are filled
 * from the services, the user defaults and the page's own signal. The row menu, double click and
 * the Enter and Delete keys all end in the logic's row actions. When the menu opens, the page
 * records the clicked index, and the menu's items act on that row. At the end, both the page and
 * the popover are registered as scenes for the screen registry.
 */
#include "ui/calls/CallHistoryWidgets.h"

#include "calling/CallListModel.h"
#include "calling/QVKCallCenter.h"
#include "calling/CallManager.h"
#include "directory/ContactNameResolver.h"
#include "foundation/Localization.h"
#include "foundation/UserDefaults.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/common/KeyboardRows.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/Theme.h"

#include <QAction>
#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace tarnel {
namespace {

// The storyboard name both scenes are registered under in registerCallHistoryScreens.
const QString kHistoryStoryboard = QStringLiteral("QVKCallHistoryViewController");
// Written by the incoming-call handling when a call rings; the history only reads it.
const QString kHistoryMissedVideoPrefix = QStringLiteral("com.corvnta.tarnel.missedCallType.prefix.");

// Looks up the localized text for a Latin-1 key.
QString historyText(const char *key) { return localizedString(QString::fromLatin1(key)); }

// Enter opens the details of the current row and Delete deletes it: the keyboard's way to what the mouse
// reaches through the row menu and the double click.
class HistoryKeys : public QObject
{
public:
    // Parented to the list, so the filter is destroyed with it; the page keeps no pointer to it.
    HistoryKeys(QListView *list, std::function<void(int)> info, std::function<void(int)> remove)
        : QObject(list), m_list(list), m_info(std::move(info)), m_remove(std::move(remove))
    {
        list->installEventFilter(this);
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Only key presses on the watched list are handled; every other event passes through
        // untouched.
        if (watched != m_list || event->type() != QEvent::KeyPress)
            return false;
        const int key = static_cast<QKeyEvent *>(event)->key();
        // With no current index the callbacks get -1; showDetails then returns because details(-1)
        // is none.
        const int row = m_list->currentIndex().isValid() ? m_list->currentIndex().row() : -1;
        // Both the main Return key and the keypad Enter open the details. Returning true keeps the
        // list from also handling the key.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            m_info(row);
            return true;
        }
        if (key == Qt::Key_Delete) {
            m_remove(row);
            return true;
        }
        // Any other key, such as the arrows that move the current row, goes on to the list.
        return false;
    }

private:
    QListView *m_list;
    std::function<void(int)> m_info;
    std::function<void(int)> m_remove;
};

// The engine's logs with what each row says to a screen reader: what the row draws, in its reading order.
class HistoryRows : public CallLogModel
{
public:
    using CallLogModel::CallLogModel;
    void setLogic(const CallHistoryLogic *logic) { m_logic = logic; }
    // Only the accessible text role is answered from the logic's row; every other role, and any
    // row while no logic is set, falls through to the engine's model.
    QVariant data(const QModelIndex &index, int role) const override
    {
        // isValidRow keeps a stale or invalid index from reaching rowAt.
        if (role == Qt::AccessibleTextRole && m_logic && isValidRow(index.row()))
            return callHistoryAccessibleText(m_logic->rowAt(index.row()));
        return CallLogModel::data(index, role);
    }

private:
    const CallHistoryLogic *m_logic = nullptr;
};

} // namespace

// --- Row ---

QVKCallHistoryTableCellView::QVKCallHistoryTableCellView(const CallHistoryLogic *logic, QObject *parent)
    : QStyledItemDelegate(parent), m_logic(logic)
{}

// Every row has the same fixed height, and its width follows the view. This matches the list's
// uniform item sizes.
QSize QVKCallHistoryTableCellView::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    return QSize(option.rect.width(), kRowHeight);
}

// The icon is drawn on a 12 by 12 grid scaled by u. For example, a 24 px square gives u = 2 and a
// pen 2.2 px wide.
void QVKCallHistoryTableCellView::paintIcon(QPainter *painter, const QRectF &square, CallHistoryIcon icon,
                                            const QPalette &palette)
{
    const bool missed = icon == CallHistoryIcon::VideoMissed || icon == CallHistoryIcon::AudioMissed;
    const bool video = icon == CallHistoryIcon::VideoMissed || icon == CallHistoryIcon::VideoIncoming
        || icon == CallHistoryIcon::VideoOutgoing;
    const bool outgoing = icon == CallHistoryIcon::VideoOutgoing || icon == CallHistoryIcon::AudioOutgoing;
    // A missed call is drawn in red, a lighter red on a dark palette; every other icon takes the
    // palette's text colour.
    const QColor colour = missed ? QColor(Theme::isDark(palette) ? QColor(255, 105, 97) : QColor(200, 30, 30))
                                 : palette.color(QPalette::Text);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const qreal u = square.width() / 12.0;
    // The pen is never thinner than 1 px, so a very small icon still shows its strokes.
    QPen pen(colour, qMax<qreal>(1.0, u * 1.1), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    const QPointF o = square.topLeft();
    // The medium: a camera body with its lens, or a handset.
    if (video) {
        // The camera body spans x 0.5u to 7.5u, and the lens trapezoid joins it on the right from
        // 7.5u to 10.5u.
        painter->drawRoundedRect(QRectF(o + QPointF(0.5 * u, 5 * u), QSizeF(7 * u, 5.5 * u)), u, u);
        QPolygonF lens;
        lens << o + QPointF(7.5 * u, 7 * u) << o + QPointF(10.5 * u, 5.5 * u) << o + QPointF(10.5 * u, 10 * u)
             << o + QPointF(7.5 * u, 8.5 * u);
        painter->drawPolygon(lens);
    } else {
        QPainterPath handset;
        handset.moveTo(o + QPointF(2 * u, 5 * u));
        handset.cubicTo(o + QPointF(2 * u, 8.5 * u), o + QPointF(4.5 * u, 11 * u), o + QPointF(8 * u, 11 * u));
        painter->drawPath(handset);
        painter->drawLine(o + QPointF(1 * u, 5 * u), o + QPointF(3 * u, 4 * u));
        painter->drawLine(o + QPointF(8 * u, 12 * u), o + QPointF(9 * u, 10 * u));
    }
    // The direction: an arrow leaving (outgoing) or arriving (incoming), a cross for missed.
    const QPointF a = o + QPointF(7 * u, 0.5 * u);
    // The direction mark fills the top-right box from (7u, 0.5u) to (11.5u, 4u), above the
    // medium's drawing.
    const QPointF b = o + QPointF(11.5 * u, 4 * u);
    if (missed) {
        painter->drawLine(a, b);
        // The second diagonal of the same box completes the cross.
        painter->drawLine(QPointF(a.x(), b.y()), QPointF(b.x(), a.y()));
    } else {
        // Outgoing points from the bottom-left to the top-right corner of the box, and incoming
        // the reverse. The two 2u strokes at the tip point back along the box's edges to form the
        // arrowhead.
        const QPointF tip = outgoing ? QPointF(b.x(), a.y()) : QPointF(a.x(), b.y());
        const QPointF tail = outgoing ? QPointF(a.x(), b.y()) : QPointF(b.x(), a.y());
        painter->drawLine(tail, tip);
        const qreal dx = outgoing ? -2 * u : 2 * u;
        painter->drawLine(tip, tip + QPointF(dx, 0));
        painter->drawLine(tip, tip + QPointF(0, outgoing ? 2 * u : -2 * u));
    }
    painter->restore();
}

void QVKCallHistoryTableCellView::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                        const QModelIndex &index) const
{
    // The style draws the background, selection and focus from a copy whose text is cleared, so
    // the model's own text never shows under the custom drawing.
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    opt.text.clear();
    QStyle *style = opt.widget ? opt.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
    // Without a logic there is no row data, so only the background is drawn.
    if (!m_logic)
        return;
    const CallHistoryRow row = m_logic->rowAt(index.row());
    painter->save();
    // The content is inset 12 px on each side and 4 px top and bottom.
    const QRect r = opt.rect.adjusted(12, 4, -12, -4);
    // The icon side is one and a half line heights; a 16 px line gives a 24 px icon, so u = 2.
    const int icon = opt.fontMetrics.height() * 3 / 2;
    paintIcon(painter, QRectF(r.left(), r.center().y() - icon / 2.0, icon, icon), row.icon, opt.palette);
    const QPalette::ColorRole role = opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text;
    // The text column lies between the icon and the time, with 12 px gaps. For example, a 300 px
    // row with a 24 px icon and 60 px of time text (64 with padding) leaves 300 - 24 - 12 - 64 -
    // 12 = 188 px.
    const int timeWidth = opt.fontMetrics.horizontalAdvance(row.time) + 4;
    const QRect text(r.left() + icon + 12, r.top(), r.width() - icon - 12 - timeWidth - 12, r.height());
    const int line = opt.fontMetrics.height();
    QFont bold = opt.font;
    bold.setBold(true);
    painter->setFont(bold);
    painter->setPen(opt.palette.color(role));
    // The name line ends at the vertical centre and the number line starts there, so the two lines
    // sit centred as a pair.
    const QRect top(text.left(), r.center().y() - line, text.width(), line);
    painter->drawText(top, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(bold).elidedText(row.name, Qt::ElideRight, top.width()));
    painter->setFont(opt.font);
    QColor faint = opt.palette.color(role);
    // The number uses the same role colour at 70% opacity, so it follows the selection highlight
    // too.
    faint.setAlphaF(0.7f);
    painter->setPen(faint);
    painter->drawText(top.translated(0, line), Qt::AlignLeft | Qt::AlignVCenter,
                      opt.fontMetrics.elidedText(row.number, Qt::ElideRight, top.width()));
    painter->setPen(opt.palette.color(role));
    // The time is right-aligned in its own box at the row's right edge, centred over the row's
    // whole height.
    painter->drawText(QRect(r.right() - timeWidth, r.top(), timeWidth, r.height()), Qt::AlignRight | Qt::AlignVCenter,
                      row.time);
    painter->restore();
}

// --- Details ---

// A window of its own (not a popup, which the desktop's accessibility bus does not list), closed by Escape and
// by activating another window, as a popup closes on a click elsewhere.
QVKCallHistoryDetailsViewController::QVKCallHistoryDetailsViewController(QWidget *parent)
    : QFrame(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("QVKCallHistoryDetailsViewController"));
    setFrameShape(QFrame::StyledPanel);
    // The window deletes itself once closed. The copy built by the screen registry turns this off
    // again.
    setAttribute(Qt::WA_DeleteOnClose);
    setAccessibleName(historyText("com.corvanta.tarnel.callHistory.details"));
    setWindowTitle(historyText("com.corvanta.tarnel.callHistory.details"));
    auto *layout = new QVBoxLayout(this);
    m_username = new QLabel(this);
    // Plain text, so a name or number containing markup is shown as written.
    m_username->setTextFormat(Qt::PlainText);
    QFont big = m_username->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.2);
    m_username->setFont(big);
    m_username->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_number = new QLabel(this);
    m_number->setTextFormat(Qt::PlainText);
    m_number->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_username);
    layout->addWidget(m_number);
    auto *form = new QFormLayout;
    // Index 0 is the date, 1 the duration and 2 the type; configure fills m_fields in the same
    // order.
    const char *titles[3] = {"com.corvanta.history.detail.item.date", "com.corvanta.history.detail.item.duration",
                             "com.corvanta.history.detail.item.type"};
    for (int i = 0; i < 3; ++i) {
        m_fields[i] = new QLabel(this);
        m_fields[i]->setTextFormat(Qt::PlainText);
        auto *title = new QLabel(historyText(titles[i]), this);
        title->setTextFormat(Qt::PlainText);
        // The buddy ties each caption to its value label for keyboard and accessibility
        // navigation.
        title->setBuddy(m_fields[i]);
        // The captions are kept so configure can pair each one with its value in the accessible
        // name.
        m_captions[i] = title->text();
        form->addRow(title, m_fields[i]);
    }
    layout->addLayout(form);
    auto *buttons = new QHBoxLayout;
    m_audio = new QPushButton(Theme::themed(QStringLiteral("call-start")),
                              historyText("com.corvanta.tarnel.callHistory.menu.action.audioCall"), this);
    m_video = new QPushButton(Theme::themed(QStringLiteral("camera-web")),
                              historyText("com.corvanta.tarnel.callHistory.menu.action.videoCall"), this);
    m_audio->setObjectName(QStringLiteral("audio"));
    m_video->setObjectName(QStringLiteral("video"));
    // Enter presses the button with the focus, as in a dialog (the details are a frame, where a button takes
    // only Space unless told).
    m_audio->setAutoDefault(true);
    m_video->setAutoDefault(true);
    buttons->addWidget(m_audio);
    buttons->addWidget(m_video);
    layout->addLayout(buttons);
    // The call back starts the call and the popover has done its part: it closes (the in-call window comes up).
    connect(m_audio, &QPushButton::clicked, this, [this] {
        // The receiver of callToRecord may close or destroy the popover. The QPointer keeps
        // close() from running on a window that is gone.
        const QPointer<QVKCallHistoryDetailsViewController> self = this;
        emit callToRecord(m_details, false);
        if (self)
            close();
    });
    connect(m_video, &QPushButton::clicked, this, [this] {
        const QPointer<QVKCallHistoryDetailsViewController> self = this;
        emit callToRecord(m_details, true);
        if (self)
            close();
    });
    // Starts out blank: every text is empty, and both call buttons are disabled because there is
    // no number.
    configure(CallHistoryDetails());
}

void QVKCallHistoryDetailsViewController::configure(const CallHistoryDetails &details)
{
    // Stored so the call buttons emit exactly the details last configured.
    m_details = details;
    m_username->setText(details.nameLine());
    m_number->setText(details.extensionNumber);
    // Without a username the name line already shows the number, so the number line is hidden.
    m_number->setVisible(details.numberLineShown());
    m_fields[0]->setText(details.dateText);
    m_fields[1]->setText(details.durationText);
    m_fields[2]->setText(details.typeText);
    // The caption and its value together ("Duration: 01:05"): a screen reader reads the value, not only its title.
    for (int i = 0; i < 3; ++i)
        m_fields[i]->setAccessibleName(
            historyText("com.corvanta.tarnel.callHistory.details.field").arg(m_captions[i], m_fields[i]->text()));
    // The window's description is "name, number" when both lines show, otherwise just the name
    // line.
    setAccessibleDescription(details.numberLineShown() ? details.nameLine() + QStringLiteral(", ")
                                                             + details.extensionNumber
                                                       : details.nameLine());
    // Without a number there is nothing to dial, so both call buttons are disabled.
    m_audio->setEnabled(!details.extensionNumber.isEmpty());
    m_video->setEnabled(!details.extensionNumber.isEmpty());
}

bool QVKCallHistoryDetailsViewController::event(QEvent *event)
{
    // Losing activation closes a visible popover, for example when another window is clicked. The
    // event still goes on to the frame.
    if (event->type() == QEvent::WindowDeactivate && isVisible())
        close();
    return QFrame::event(event);
}

void QVKCallHistoryDetailsViewController::keyPressEvent(QKeyEvent *event)
{
    // Cancel (Escape) closes the popover; every other key goes on to the frame.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        close();
        return;
    }
    QFrame::keyPressEvent(event);
}

// --- Page ---

QVKCallHistoryViewController::QVKCallHistoryViewController(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QVKCallHistoryViewController"));
    auto *layout = new QVBoxLayout(this);
    auto *bar = new QHBoxLayout;
    m_title = new QLabel(historyText("com.corvanta.tarnel.callHistory.title"), this);
    m_title->setTextFormat(Qt::PlainText);
    QFont big = m_title->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.3);
    m_title->setFont(big);
    m_clear = new QPushButton(historyText("com.corvanta.tarnel.history.clearAll.title"), this);
    m_clear->setObjectName(QStringLiteral("clearButton"));
    bar->addWidget(m_title);
    bar->addStretch();
    bar->addWidget(m_clear);
    layout->addLayout(bar);
    m_table = new QListView(this);
    m_table->setObjectName(QStringLiteral("tableView"));
    m_table->setAccessibleName(historyText("com.corvanta.tarnel.callHistory.title"));
    m_table->setUniformItemSizes(true);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Needed for customContextMenuRequested to fire; the menu is opened through openRowMenuAt.
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    // New calls join at the top and push the chosen row down, out of view: when the keyboard comes back, Enter
    // and Delete act on nothing until the user chooses a row they see.
    startKeysWhereTheUserLooks(m_table);
    layout->addWidget(m_table);
    // Tab moves from the list to the clear-all button.
    setTabOrder(m_table, m_clear);

    m_menu = new QMenu(this);
    m_menu->setAccessibleName(historyText("com.corvanta.tarnel.callHistory.title"));
    // The menu runs video, audio and details, then a separator, then delete.
    m_videoAction = m_menu->addAction(historyText("com.corvanta.tarnel.callHistory.menu.action.videoCall"));
    m_audioAction = m_menu->addAction(historyText("com.corvanta.tarnel.callHistory.menu.action.audioCall"));
    m_infoAction = m_menu->addAction(historyText("com.corvanta.tarnel.callHistory.menu.action.showInfo"));
    m_menu->addSeparator();
    m_deleteAction = m_menu->addAction(historyText("com.corvanta.tarnel.callHistory.menu.action.delete"));
    // An item chosen through its accessible action (a screen reader, voice control) is triggered without the
    // click that closes a menu: the menu closes on every item's trigger, whatever chose it, before the item acts.
    for (QAction *item : m_menu->actions())
        connect(item, &QAction::triggered, m_menu, [this] {
            // The visibility check closes only a menu that is still open, for example when an item
            // is triggered by mouse or by accessibility.
            if (m_menu->isVisible())
                m_menu->close();
        });
    connect(m_videoAction, &QAction::triggered, this, [this] {
        // The call-back items use the row's own display name, not the directory's name (see
        // callBack).
        if (m_logic)
            m_logic->callBack(clickedRow(), true);
    });
    connect(m_audioAction, &QAction::triggered, this, [this] {
        if (m_logic)
            m_logic->callBack(clickedRow(), false);
    });
    // showDetails checks the logic itself and ignores a row the logic has no details for.
    connect(m_infoAction, &QAction::triggered, this, [this] { showDetails(clickedRow()); });
    connect(m_deleteAction, &QAction::triggered, this, [this] {
        if (m_logic)
            m_logic->remove(clickedRow());
    });
    connect(m_table, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) { openRowMenuAt(pos); });
    // A double click records its index as the clicked row and then takes the same path as the
    // menu's details item.
    connect(m_table, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex &index) {
        m_clicked = index;
        showDetails(clickedRow());
    });
    connect(m_clear, &QPushButton::clicked, this, &QVKCallHistoryViewController::askClearAll);
    // The Delete key removes the current row at once, through the same logic call as the menu's
    // delete item.
    new HistoryKeys(
        m_table, [this](int row) { showDetails(row); },
        [this](int row) {
            if (m_logic)
                m_logic->remove(row);
        });
    // The page starts with default services and a default clock; receiveServices and setClock
    // rebuild it later.
    rebuild();
}

// Members are destroyed before the QWidget base deletes its child list, so the list is detached
// here first and never shows a deleted model.
QVKCallHistoryViewController::~QVKCallHistoryViewController()
{
    // The list goes before the models it shows.
    m_table->setModel(nullptr);
}

// The logic copies its Sources when built, so a new clock takes effect only through a full
// rebuild.
void QVKCallHistoryViewController::setClock(std::function<QDateTime()> now)
{
    m_clock = std::move(now);
    rebuild();
}

void QVKCallHistoryViewController::setHistoryBadgeReset(std::function<void()> reset)
{
    connect(this, &QVKCallHistoryViewController::historyBadgeReset, this, std::move(reset));
}

void QVKCallHistoryViewController::receiveServices(const SessionServices &services)
{
    m_services = services;
    rebuild();
}

// The order matters. The list is detached first and the old logic goes before the model it points
// to. The new model learns its logic, the delegate is replaced, and the model is attached last, so
// the list never reaches a destroyed object.
void QVKCallHistoryViewController::rebuild()
{
    m_table->setModel(nullptr);
    m_logic.reset();
    // The row model is built over the session's call manager.
    auto rows = std::make_unique<HistoryRows>(m_services.callManager.data());
    HistoryRows *historyRows = rows.get();
    m_model = std::move(rows);
    // Without a call center there is no call list model, and placeCall then returns false.
    m_calls = m_services.callCenter ? std::make_unique<CallListModel>(m_services.callCenter.data()) : nullptr;
    CallHistoryLogic::Sources sources;
    sources.model = m_model.get();
    sources.now = m_clock;
    // An absent resolver yields an empty name, which the logic treats as unknown.
    sources.resolveName = [resolver = m_services.contactNameResolver](const QString &number) {
        return resolver ? resolver->resolve(number) : QString();
    };
    // The logic keeps these lambdas. The QPointers turn a deleted call list or manager into a null
    // pointer, which is checked before each use.
    const QPointer<CallListModel> calls = m_calls.get();
    const QPointer<CallManager> manager = m_services.callManager;
    sources.placeCall = [calls](const QString &to, const QString &name, bool video) {
        return calls && calls->placeCall(to, name, video);
    };
    // The key is the prefix followed by the call id. An empty id or a key that is not stored gives
    // none, meaning no flag was written.
    sources.missedWithVideo = [](const QString &callId) -> std::optional<bool> {
        const QString key = kHistoryMissedVideoPrefix + callId;
        if (callId.isEmpty() || !StandardDefaults().has(key))
            return std::nullopt;
        return StandardDefaults().boolValue(key);
    };
    // Capturing this is sound here because the logic holding this lambda belongs to the page and
    // is destroyed with it.
    sources.resetHistoryBadge = [this, manager] {
        if (manager)
            manager->resetMissedCallsCount();
        emit historyBadgeReset();
    };
    m_logic = std::make_unique<CallHistoryLogic>(std::move(sources));
    historyRows->setLogic(m_logic.get());
    connect(m_logic.get(), &CallHistoryLogic::clearShownChanged, m_clear,
            [this](bool shown) { m_clear->setVisible(shown); });
    // clearShownChanged fires only on a change, so the button's starting state is set here.
    m_clear->setVisible(m_logic->clearShown());
    // The old delegate points at the logic just destroyed, so it is replaced with one bound to the
    // new logic.
    delete m_delegate;
    m_delegate = new QVKCallHistoryTableCellView(m_logic.get(), this);
    m_table->setItemDelegate(m_delegate);
    m_table->setModel(m_model.get());
}

void QVKCallHistoryViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Each time the page shows, the logic reads the engine's logs anew.
    if (m_logic)
        m_logic->willAppear();
}

// An empty area gives an invalid index, and the menu's actions then do nothing. With exec false
// only the clicked row is recorded and no menu opens.
void QVKCallHistoryViewController::openRowMenuAt(const QPoint &listPoint, bool exec)
{
    const QModelIndex index = m_table->indexAt(listPoint);
    m_clicked = index;
    if (exec)
        m_menu->exec(m_table->viewport()->mapToGlobal(listPoint));
}

void QVKCallHistoryViewController::showDetails(int row)
{
    // No logic, or no row, means no popover.
    const std::optional<CallHistoryDetails> details = m_logic ? m_logic->details(row) : std::nullopt;
    if (!details)
        return;
    // Only one popover exists at a time; opening another closes the previous one.
    if (m_details)
        m_details->close();
    m_details = new QVKCallHistoryDetailsViewController(this);
    m_details->configure(*details);
    connect(m_details, &QVKCallHistoryDetailsViewController::callToRecord, this,
            [this](const CallHistoryDetails &d, bool video) {
                if (m_logic)
                    m_logic->callBackFromDetails(d, video);
            });
    // Beside the row, on its left when the screen has room there.
    const QRect cell = m_table->visualRect(m_logic->model()->index(row, 0));
    const QPoint anchor = m_table->viewport()->mapToGlobal(cell.topLeft());
    m_details->adjustSize();
    QPoint at(anchor.x() - m_details->width(), anchor.y());
    if (const QScreen *screen = this->screen(); screen && at.x() < screen->availableGeometry().left())
        at.setX(m_table->viewport()->mapToGlobal(cell.center()).x());
    m_details->move(at);
    m_details->show();
    m_details->activateWindow();
    // The audio button takes the focus, so Enter places an audio call right away.
    m_details->audioButton()->setFocus();
}

void QVKCallHistoryViewController::askClearAll()
{
    // A question already open is brought forward instead of opening a second one.
    if (bringForward(m_question))
        return;
    auto *box =
        new QMessageBox(QMessageBox::Warning, QString(), historyText("com.corvanta.tarnel.history.clearAll.warning"),
                        QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    box->setObjectName(QStringLiteral("clearAllAlert"));
    // The question's window is named for screen readers by what it asks about.
    box->setWindowTitle(historyText("com.corvanta.tarnel.history.clearAll.title"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Delete is the default button. Only a click on it makes clearAll clear the logs; any other
    // way of closing passes false.
    QPushButton *remove = box->addButton(historyText("Delete"), QMessageBox::AcceptRole);
    box->addButton(historyText("No"), QMessageBox::RejectRole);
    box->setDefaultButton(remove);
    // finished fires however the box closes, so the logic always gets its answer.
    connect(box, &QMessageBox::finished, this, [this, box, remove](int) {
        if (m_logic)
            m_logic->clearAll(box->clickedButton() == remove);
    });
    m_question = box;
    openBesideCalls(box);
}

void registerCallHistoryScreens(ScreenRegistry &registry)
{
    // Both scenes share one storyboard name. The popover built here is not deleted on close,
    // leaving its lifetime to whoever opened it.
    registry.registerScene(kHistoryStoryboard, QStringLiteral("QVKCallHistoryViewController"),
                           [](QWidget *parent) { return new QVKCallHistoryViewController(parent); });
    registry.registerScene(kHistoryStoryboard, QStringLiteral("QVKCallHistoryDetailsViewController"),
                           [](QWidget *parent) {
                               auto *details = new QVKCallHistoryDetailsViewController(parent);
                               details->setAttribute(Qt::WA_DeleteOnClose, false);
                               return details;
                           });
}

} // namespace tarnel
