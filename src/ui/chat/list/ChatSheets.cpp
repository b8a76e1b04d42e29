/*
 * Provides the side sheet shown over a pane, the checkable list of people to pick from, and the
 * new-chat sheet built from them. QVKChatRoomPresentAnimator puts a sheet and a tinted cover into
 * the presenting widget, disables what lies beneath, follows resizes through an event filter, and
 * on dismissal fades the sheet out, restores the saved enabled states and emits dismissed.
 * ChatContactChoiceModel keeps all records, a filtered shown subset and a set of chosen record
 * pointers. QVKNewChatSheet wires a filter field, the list and the buttons to that model and emits
 * the picked person or group.
 */
#include "ui/chat/list/ChatSheets.h"

#include "ui/chat/list/ChatText.h"
#include "ui/common/SharedViews.h"
#include "ui/common/TableKit.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnel {

namespace {

// Used both for fading in and fading out.
constexpr int kSheetFadeMs = 100;

// The click-swallowing layer, tinted half-transparent in the palette's base colour.
class SheetCoverView : public QVKBlockUserInteractionView
{
public:
    using QVKBlockUserInteractionView::QVKBlockUserInteractionView;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        QColor tint = palette().color(QPalette::Base);
        // Half alpha lets the covered content show through dimmed.
        tint.setAlphaF(0.5);
        painter.fillRect(rect(), tint);
    }
};

// The effect belongs to the widget and the animation to owner; if owner is destroyed first, the
// animation goes with it and done never runs.
void fade(QWidget *widget, qreal from, qreal to, QObject *owner, std::function<void()> done = {})
{
    auto *effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(from);
    widget->setGraphicsEffect(effect);
    auto *animation = new QPropertyAnimation(effect, "opacity", owner);
    animation->setDuration(kSheetFadeMs);
    animation->setStartValue(from);
    animation->setEndValue(to);
    // The widget may be deleted before the fade ends, hence the guarded pointer; the effect is
    // removed so the widget paints normally again.
    QObject::connect(animation, &QPropertyAnimation::finished, owner, [widget = QPointer<QWidget>(widget), done] {
        if (widget)
            widget->setGraphicsEffect(nullptr);
        if (done)
            done();
    });
    // The animation deletes itself when it stops.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace

// ---- side sheet ---------------------------------------------------------------------------------------------

QVKChatRoomPresentAnimator::QVKChatRoomPresentAnimator(QObject *parent) : QObject(parent) {}

QVKChatRoomPresentAnimator::~QVKChatRoomPresentAnimator()
{
    // The filter is removed only while a presenting widget is still set.
    if (m_presenting)
        m_presenting->removeEventFilter(this);
}

void QVKChatRoomPresentAnimator::present(QWidget *sheet, QWidget *presenting)
{
    // Null arguments are ignored, and so is a second sheet while one is shown.
    if (!sheet || !presenting || m_sheet)
        return;
    m_presenting = presenting;
    m_sheet = sheet;
    m_dismissing = false;

    // What the sheet covers takes no input until it goes: the presenting screen's own children, and a
    // message list wherever it sits in it.
    for (QWidget *child : presenting->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (child != sheet && !child->isWindow()) {
            // The earlier state is kept so dismissal restores it instead of enabling everything;
            // top-level windows are skipped.
            m_coveredEnabled.insert(child, child->isEnabled());
            child->setEnabled(false);
        }
    // The message list may sit deeper than the direct children; a state already recorded for it is
    // kept, so the stored value is the one from before the sheet.
    if (auto *holder = dynamic_cast<MessageListHolder *>(presenting))
        if (QWidget *list = holder->messageListView()) {
            if (!m_coveredEnabled.contains(list))
                m_coveredEnabled.insert(list, list->isEnabled());
            list->setEnabled(false);
        }

    // The cover is made after the loop, so it stays enabled; the sheet is reparented and raised
    // above it.
    m_background = new SheetCoverView(presenting);
    m_background->show();
    sheet->setParent(presenting);
    sheet->setAutoFillBackground(true);
    sheet->show();
    sheet->raise();
    // Watching the presenting widget lets layOut follow each resize.
    presenting->installEventFilter(this);
    layOut();
    fade(sheet, 0.0, 1.0, this);
    // Focus goes to the sheet, then to the next widget in the focus chain if that lies inside the
    // sheet; otherwise it stays on the sheet.
    sheet->setFocus(Qt::OtherFocusReason);
    if (QWidget *first = sheet->nextInFocusChain(); first && sheet->isAncestorOf(first))
        first->setFocus(Qt::TabFocusReason);
}

void QVKChatRoomPresentAnimator::layOut()
{
    if (!m_presenting)
        return;
    const QRect area = m_presenting->rect();
    // Presenting 800 by 600 with top 40 and fixedWidth 360: the cover is 0,40,800,560 and the
    // sheet 440,40,360,560. A fixedWidth of 1000 is clamped to 800 at x 0.
    const int top = topOffSet.value_or(0);
    if (m_background)
        m_background->setGeometry(0, top, area.width(), std::max(0, area.height() - top));
    if (m_sheet) {
        const int width = fixedWidth ? std::min(*fixedWidth, area.width()) : area.width();
        const int height = fixedHeight ? *fixedHeight : std::max(0, area.height() - top);
        m_sheet->setGeometry(area.width() - width, top, width, height);
    }
}

bool QVKChatRoomPresentAnimator::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_presenting && event->type() == QEvent::Resize)
        layOut();
    // The event is passed on; the filter never consumes it.
    return QObject::eventFilter(watched, event);
}

void QVKChatRoomPresentAnimator::dismiss()
{
    // A dismiss while one is fading out is ignored.
    if (!m_sheet || m_dismissing)
        return;
    m_dismissing = true;
    // The animation belongs to this object, so if the animator is destroyed mid-fade,
    // finishDismissal is not called.
    fade(m_sheet, 1.0, 0.0, this, [this] { finishDismissal(); });
}

void QVKChatRoomPresentAnimator::finishDismissal()
{
    // Deleted later so slots still running on the sheet can finish.
    if (m_sheet) {
        m_sheet->hide();
        m_sheet->deleteLater();
    }
    if (m_background)
        m_background->deleteLater();
    // Each covered control gets back the state it had, so a message list enabled before is usable again.
    for (auto it = m_coveredEnabled.cbegin(); it != m_coveredEnabled.cend(); ++it)
        if (QPointer<QWidget> widget(it.key()); widget && m_presenting && m_presenting->isAncestorOf(widget))
            widget->setEnabled(it.value());
    // Cleared so the next present records fresh states.
    m_coveredEnabled.clear();
    if (m_presenting)
        m_presenting->removeEventFilter(this);
    m_sheet = nullptr;
    m_dismissing = false;
    // m_sheet is cleared before the signal, so a handler can present the next sheet at once.
    emit dismissed();
}

// ---- the people to choose from ------------------------------------------------------------------------------

ChatContactChoiceModel::ChatContactChoiceModel(QObject *parent) : QAbstractListModel(parent) {}

// Null records and the user's own record are left out; the filter shows everything again and all
// choices are cleared.
void ChatContactChoiceModel::setRecords(QList<QVXPhonebookRecordPtr> records, const QVXPhonebookRecordPtr &own)
{
    beginResetModel();
    m_all.clear();
    for (auto &r : records)
        if (r && r != own)
            m_all.append(std::move(r));
    m_shown = m_all;
    m_chosen.clear();
    endResetModel();
    emit chosenChanged();
}

void ChatContactChoiceModel::setFilterText(const QString &text)
{
    // Choices survive filtering because they are kept by record pointer, not by shown row; empty
    // text shows all records, and a record matches on display name or chat user, ignoring case.
    beginResetModel();
    m_shown.clear();
    for (const auto &r : m_all)
        if (text.isEmpty() || r->displayName().contains(text, Qt::CaseInsensitive)
            || r->imUser().contains(text, Qt::CaseInsensitive))
            m_shown.append(r);
    endResetModel();
}

// Results follow the order of all records, not the order picked, and include chosen people hidden
// by the filter.
std::vector<QVXPhonebookRecordPtr> ChatContactChoiceModel::chosen() const
{
    std::vector<QVXPhonebookRecordPtr> out;
    for (const auto &r : m_all)
        if (m_chosen.contains(r.get()))
            out.push_back(r);
    return out;
}

int ChatContactChoiceModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_shown.size());
}

QVariant ChatContactChoiceModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    // Rows index the filtered list, not all records.
    const QVXPhonebookRecordPtr &r = m_shown[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return r->displayName();
    case Qt::ToolTipRole: return r->imUser();
    case Qt::CheckStateRole: return m_chosen.contains(r.get()) ? Qt::Checked : Qt::Unchecked;
    }
    return {};
}

bool ChatContactChoiceModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::CheckStateRole
        || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    const QVXPhonebookRecord *r = m_shown[index.row()].get();
    const bool on = value.value<Qt::CheckState>() == Qt::Checked;
    // With one person allowed, A chosen and B checked: the set is cleared, every row is announced,
    // then B is added, leaving only B.
    if (on && !m_multiple && !m_chosen.isEmpty()) {
        // One person at a time: the earlier choice goes.
        m_chosen.clear();
        emit dataChanged(this->index(0), this->index(rowCount() - 1), {Qt::CheckStateRole});
    }
    // Unchecking an unchosen row changes nothing but still announces the row and the choice.
    if (on)
        m_chosen.insert(r);
    else
        m_chosen.remove(r);
    emit dataChanged(index, index, {Qt::CheckStateRole});
    emit chosenChanged();
    return true;
}

Qt::ItemFlags ChatContactChoiceModel::flags(const QModelIndex &index) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return Qt::NoItemFlags;
    // Every row can be checked.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

// ---- the sheet ----------------------------------------------------------------------------------------------

QVKNewChatSheet::QVKNewChatSheet(Kind kind, QList<QVXPhonebookRecordPtr> records, const QVXPhonebookRecordPtr &own,
                                 QWidget *parent)
    : QWidget(parent), m_kind(kind), m_model(new ChatContactChoiceModel(this))
{
    // Only a group allows several people.
    m_model->setMultipleSelection(kind == Kind::group);
    m_model->setRecords(std::move(records), own);
    const bool group = kind == Kind::group;
    setAccessibleName(chatText(group ? QStringLiteral("com.corvanta.chat.newChat.group")
                                     : QStringLiteral("com.corvanta.chat.newChat.single")));
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(accessibleName(), this);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    title->setFont(titleFont);
    layout->addWidget(title);
    if (group) {
        auto *nameLabel = new QLabel(chatText(QStringLiteral("com.corvanta.chat.newGroup.name")), this);
        m_name = new QLineEdit(this);
        m_name->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.newGroup.name.accessibleName")));
        nameLabel->setBuddy(m_name);
        layout->addWidget(nameLabel);
        layout->addWidget(m_name);
        // Name edits re-evaluate the done button, because a group needs a name.
        connect(m_name, &QLineEdit::textChanged, this, &QVKNewChatSheet::updateDone);
    }
    m_filter = new QLineEdit(this);
    m_filter->setClearButtonEnabled(true);
    m_filter->setPlaceholderText(chatText(QStringLiteral("com.corvanta.chat.newChat.filter")));
    m_filter->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.newChat.filter")));
    layout->addWidget(m_filter);
    m_list = new QListView(this);
    m_list->setModel(m_model);
    m_list->setItemDelegate(new QVKTableRowView(m_list));
    m_list->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.newChat.people")));
    layout->addWidget(m_list, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *cancel = new QPushButton(chatText(QStringLiteral("com.corvanta.chat.newChat.cancel")), this);
    m_done = new QPushButton(chatText(group ? QStringLiteral("com.corvanta.chat.newGroup.create")
                                            : QStringLiteral("com.corvanta.chat.newChat.open")),
                             this);
    m_done->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(m_done);
    layout->addLayout(buttons);

    connect(m_filter, &QLineEdit::textChanged, m_model, &ChatContactChoiceModel::setFilterText);
    connect(m_model, &ChatContactChoiceModel::chosenChanged, this, &QVKNewChatSheet::updateDone);
    // Activating a row toggles its check, going through setData so the one-person rule holds.
    connect(m_list, &QListView::activated, this, [this](const QModelIndex &index) {
        const bool on = index.data(Qt::CheckStateRole).value<Qt::CheckState>() == Qt::Checked;
        m_model->setData(index, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    });
    // Cancel only asks to close; nothing is chosen.
    connect(cancel, &QPushButton::clicked, this, &QVKNewChatSheet::closeRequested);
    connect(m_done, &QPushButton::clicked, this, &QVKNewChatSheet::finish);
    updateDone();
}

void QVKNewChatSheet::updateDone()
{
    const bool someone = !m_model->chosen().empty();
    // A single chat needs one person; a group also needs a name that is not blank after trimming.
    // The name field, which exists only for groups, is read only then.
    m_done->setEnabled(m_kind == Kind::single ? someone : someone && !m_name->text().trimmed().isEmpty());
}

void QVKNewChatSheet::finish()
{
    const auto chosen = m_model->chosen();
    // The checks of updateDone are repeated, so finish emits nothing without a valid choice.
    if (chosen.empty())
        return;
    if (m_kind == Kind::single)
        emit singleChatChosen(chosen.front());
    else if (!m_name->text().trimmed().isEmpty())
        emit groupChosen(m_name->text().trimmed(), chosen);
    else
        return;
    // The sheet asks to close only after a choice was emitted.
    emit closeRequested();
}

} // namespace tarnel
