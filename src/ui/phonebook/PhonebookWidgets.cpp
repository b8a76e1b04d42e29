/*
 * Builds the widgets of the phonebook tab and of the in-call contact picker over the window-free
 * logic of PhonebookTab, PhonebookSplit and ContactPicker. The tab screen owns a PhonebookTab and
 * forwards clicks, typing and key presses to it and its split, then redraws from their signals: a
 * change of source swaps the list's model, a change of detail refills a page of the detail stack,
 * and a pending change relabels the add, edit and delete buttons. The list pane wraps a flat tree
 * view that expands its parents itself and asks for the corporate directory's next page whenever
 * its "show more" row is in view. The detail pages are made lazily, on a timer or on first use, so
 * every path that reaches them either makes them first or checks that they exist. The registration
 * function at the end enters each screen's factory in the screen registry.
 */
#include "ui/phonebook/PhonebookWidgets.h"

#include "account/QVXUserProfile.h"
#include "calling/CallManager.h"
#include "directory/ContactNameResolver.h"
#include "directory/ContactOutlineModel.h"
#include "directory/ContactStoreProvider.h"
#include "directory/QVCorvantaContacts.h"
#include "directory/QVKAvatarManager.h"
#include "directory/QVKCorporateContacts.h"
#include "directory/QVLocalContacts.h"
#include "foundation/Localization.h"
#include "foundation/NotificationCenter.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/common/ExitWait.h"
#include "ui/common/KeyboardRows.h"
#include "ui/common/PlainText.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/SharedViews.h"
#include "ui/common/Theme.h"
#include "ui/phonebook/PhonebookCells.h"

#include <QAction>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QToolButton>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarnel {

namespace {

// Looks up the localised text of an ASCII key; each key in this file is a Latin-1 literal, so the
// conversion loses nothing.
QString phonebookText(const char *key) { return localizedString(QString::fromLatin1(key)); }

// The field's clear button, named for screen readers: unnamed, a reader says nothing at all for it.
void enableNamedClearButton(QLineEdit *field)
{
    addNamedClearButton(field, phonebookText("com.corvanta.tarnel.phonebook.search.clear"));
}

// True only for a key press of Return or of the keypad's Enter, so both keys act alike; releases
// and every other event type give false.
bool isEnterKey(const QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const int key = static_cast<const QKeyEvent *>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

// The detail rows: the label in the placeholder grey over the value, and on a number row under the pointer (or
// with the keyboard's focus) the audio and video buttons at its right end.
class QVKContactDetailCellView : public QVKTableRowView
{
public:
    using QVKTableRowView::QVKTableRowView;

    // Set by the detail view that owns this delegate, with the row and whether video was chosen;
    // while it is unset, a release over a button goes on to the base delegate.
    std::function<void(int row, bool video)> call;

    // Two square buttons at the row's right end, video outermost. Example: row height 40 and right
    // edge 300 give side min(22, 34) = 22; video spans x 269 to 290, audio (shifted left by side +
    // 6) spans x 241 to 262, leaving a 6-point gap; rows lower than 28 shrink both buttons.
    static QRect buttonRect(const QRect &row, bool video)
    {
        const int side = std::min(22, row.height() - 6);
        const int right = row.right() - 10 - (video ? 0 : side + 6);
        return QRect(right - side + 1, row.center().y() - side / 2, side, side);
    }

    // Two lines of the font plus 10 points of padding: a font 16 high gives rows 42 high. The
    // width is only a hint, since the list stretches its rows.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        return QSize(200, 2 * QFontMetrics(option.font).height() + 10);
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The base delegate is handed an empty index, so it paints the row's background from the
        // option while the two text lines are drawn here, each one font-line high inside a 12 by 4
        // inset.
        QVKTableRowView::paint(painter, option, QModelIndex());
        const QRect r = option.rect.adjusted(12, 4, -12, -4);
        const int line = QFontMetrics(option.font).height();
        painter->save();
        painter->setPen(option.palette.color(QPalette::PlaceholderText));
        painter->drawText(QRect(r.left(), r.top(), r.width(), line), Qt::AlignLeft | Qt::AlignVCenter,
                          index.data(ContactDetailModel::LabelRole).toString());
        painter->setPen(option.palette.color(QPalette::Text));
        painter->drawText(QRect(r.left(), r.top() + line, r.width(), line), Qt::AlignLeft | Qt::AlignVCenter,
                          index.data(ContactDetailModel::ValueRole).toString());
        painter->restore();
        // The buttons are shown only on a row that is hovered, focused or selected, and only when
        // the model marks the row callable.
        const bool hot = option.state & (QStyle::State_MouseOver | QStyle::State_HasFocus | QStyle::State_Selected);
        if (hot && index.data(ContactDetailModel::CallableRole).toBool()) {
            for (bool video : {false, true}) {
                const QIcon icon = Theme::themed(video ? QStringLiteral("camera-video") : QStringLiteral("call-start"));
                const QRect b = buttonRect(option.rect, video);
                // A themed icon when the theme has one; otherwise a blue disc carrying a letter is
                // drawn in its place, so the button still shows.
                if (!icon.isNull()) {
                    icon.paint(painter, b);
                    continue;
                }
                painter->save();
                painter->setRenderHint(QPainter::Antialiasing);
                painter->setPen(Qt::NoPen);
                painter->setBrush(Theme::themeBlue(option.palette));
                painter->drawEllipse(b);
                painter->setPen(option.palette.color(QPalette::HighlightedText));
                painter->drawText(b, Qt::AlignCenter, video ? QStringLiteral("V") : QStringLiteral("A"));
                painter->restore();
            }
        }
    }

    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override
    {
        // Only a mouse release on a callable row is looked at; a release inside either button
        // rectangle places the call and is consumed, so the base delegate never sees it.
        if (event->type() == QEvent::MouseButtonRelease && index.data(ContactDetailModel::CallableRole).toBool()) {
            const QPoint p = static_cast<QMouseEvent *>(event)->position().toPoint();
            for (bool video : {false, true}) {
                if (buttonRect(option.rect, video).contains(p) && call) {
                    call(index.row(), video);
                    return true;
                }
            }
        }
        return QVKTableRowView::editorEvent(event, model, option, index);
    }
};

// Makes a flat toolbar button with its text beside its icon. The accessible name drops the '&'
// mnemonic marker, and strong focus lets Tab reach the button.
QToolButton *toolButton(const QString &iconName, const QString &text, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setIcon(Theme::themed(iconName));
    button->setText(text);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAccessibleName(QString(text).remove(u'&'));
    button->setFocusPolicy(Qt::StrongFocus);
    button->setAutoRaise(true);
    return button;
}

// Replaces the bar's tabs with one per source, labelled in order; it leaves the current tab to the
// caller to set.
void fillSegments(QTabBar *bar, const QList<QVKPhonebookContactType> &types)
{
    // The same segments again (the sources handed at sign-in): the bar and its layout stay as they are.
    QStringList labels;
    for (QVKPhonebookContactType type : types)
        labels << localizedString(segmentLabelKey(type));
    // Same count and same texts in the same order: nothing to do. Example: the labels for corvanta
    // and local against a bar that already holds exactly those two tabs.
    if (bar->count() == labels.size()) {
        bool same = true;
        for (int i = 0; i < bar->count() && same; ++i)
            same = bar->tabText(i) == labels.at(i);
        if (same)
            return;
    }
    // Blocked because currentChanged is connected to a segment change; removing and adding tabs
    // would otherwise switch the shown source along the way.
    const QSignalBlocker block(bar);
    while (bar->count() > 0)
        bar->removeTab(0);
    for (const QString &label : std::as_const(labels))
        bar->addTab(label);
}

} // namespace

// ---- QVKPhonebookOutlineView ------------------------------------------------------------------------------

QVKPhonebookOutlineView::QVKPhonebookOutlineView(QWidget *parent) : QTreeView(parent)
{
    // A flat list with no branch marks that the user cannot collapse; expansion is left to
    // expandEveryParent alone.
    setIndentation(0);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    // Enter opens (or, in the picker, picks) the current row: when the keyboard comes back, one scrolled out of
    // view is no choice.
    startKeysWhereTheUserLooks(this);
}

void QVKPhonebookOutlineView::rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end)
{
    // A refresh that drops the current person (deleted elsewhere, no longer found) drops the choice: Qt would
    // make the next person current, and Enter would open or pick someone the user never chose.
    forgetCurrentLeaving(this, parent, start, end);
    // Runs after forgetCurrentLeaving, so the tree removes the rows with the choice already
    // dropped.
    QTreeView::rowsAboutToBeRemoved(parent, start, end);
}

void QVKPhonebookOutlineView::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    // The number shown by the new current row (empty on a section or person row); dataChanged
    // compares the row against it.
    m_currentNumber = current.data(ContactOutlineModel::NumberRole).toString();
    QTreeView::currentChanged(current, previous);
}

void QVKPhonebookOutlineView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                                          const QList<int> &roles)
{
    QTreeView::dataChanged(topLeft, bottomRight, roles);
    // A refresh changes a person's number rows in place: the current one showing another number now is no choice
    // (Enter would call or pick a number the user never chose).
    const QModelIndex current = currentIndex();
    // Acts only when the current row lies inside the changed range under the same parent, and only
    // when it showed a number before; the row is deselected and the current index cleared with
    // NoUpdate, so no other row becomes selected instead.
    if (current.isValid() && current.parent() == topLeft.parent() && current.row() >= topLeft.row()
        && current.row() <= bottomRight.row() && !m_currentNumber.isEmpty()
        && current.data(ContactOutlineModel::NumberRole).toString() != m_currentNumber) {
        selectionModel()->select(current, QItemSelectionModel::Deselect);
        selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    }
}

void QVKPhonebookOutlineView::setModel(QAbstractItemModel *model)
{
    // The list shown before stops expanding rows in this view; UniqueConnection keeps a second
    // setModel of the same model from connecting twice.
    if (QAbstractItemModel *previous = this->model())
        disconnect(previous, &QAbstractItemModel::rowsInserted, this, &QVKPhonebookOutlineView::expandEveryParent);
    QTreeView::setModel(model);
    if (model)
        connect(model, &QAbstractItemModel::rowsInserted, this, &QVKPhonebookOutlineView::expandEveryParent,
                Qt::UniqueConnection);
    // Rows already in the new model are expanded at once; later inserts arrive through
    // rowsInserted.
    expandEveryParent();
}

void QVKPhonebookOutlineView::reset()
{
    // A reset of the tree forgets which rows were expanded, so every parent is expanded again.
    QTreeView::reset();
    expandEveryParent();
}

void QVKPhonebookOutlineView::expandEveryParent()
{
    QAbstractItemModel *m = model();
    if (!m)
        return;
    // Not expandAll(): it lays every row out at once and keeps a persistent index for each row that might
    // have children (every person of 20,000), which each later change of the list then updates. With a
    // layout pending, expanding only notes the parent; the rows are laid out once, when next painted.
    scheduleDelayedItemsLayout();
    // A contact list without number rows has nothing to expand below its sections: no need to ask each of
    // 20,000 people.
    const auto *outline = qobject_cast<const ContactOutlineModel *>(m);
    const bool peopleExpand = !outline || outline->shouldExpandPhoneNumber();
    // A depth-first walk with an explicit stack, starting at the root. Each row that has children
    // is expanded; its children are visited only when people expand too, so a list without number
    // rows expands its sections and asks nothing of the people below them.
    std::vector<QModelIndex> parents{QModelIndex()};
    while (!parents.empty()) {
        const QModelIndex parent = parents.back();
        parents.pop_back();
        const int rows = m->rowCount(parent);
        for (int row = 0; row < rows; ++row) {
            const QModelIndex index = m->index(row, 0, parent);
            if (!m->hasChildren(index))
                continue;
            expand(index);
            if (peopleExpand)
                parents.push_back(index);
        }
    }
}

// ---- QVKPhonebookContactTableViewController --------------------------------------------------------------

QVKPhonebookContactTableViewController::QVKPhonebookContactTableViewController(QWidget *parent)
    : QWidget(parent), m_message(new QLabel(this)), m_progress(new QProgressBar(this)),
      m_outline(new QVKPhonebookOutlineView(this)), m_delegate(new PhonebookRowDelegate(this))
{
    // The hint is shown as plain text, so no markup in it is interpreted.
    m_message->setTextFormat(Qt::PlainText);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setContentsMargins(8, 8, 8, 8);
    m_message->hide();
    // A 0 to 0 range turns the bar into a busy indicator with no percentage.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setAccessibleName(phonebookText("com.corvanta.tarnel.phonebook.searching"));
    m_progress->hide();
    m_outline->setHeaderHidden(true);
    // Uniform heights let the view size every row from one, which spares it measuring each row of
    // a long list.
    m_outline->setUniformRowHeights(true);
    m_outline->setItemDelegate(m_delegate);
    m_outline->setMouseTracking(true);
    m_outline->setSelectionMode(QAbstractItemView::SingleSelection);
    m_outline->setAccessibleName(phonebookText("com.corvanta.tarnel.phonebook.list"));
    // The filter catches Enter for activation and resizes for the "show more" check.
    m_outline->installEventFilter(this);
    layout->addWidget(m_message);
    layout->addWidget(m_progress);
    layout->addWidget(m_outline, 1);
    connect(m_delegate, &PhonebookRowDelegate::callRequested, this,
            &QVKPhonebookContactTableViewController::callRequested);
    // A picture downloaded after a row was painted repaints the visible rows, so the avatar
    // appears without a scroll.
    connect(m_delegate, &PhonebookRowDelegate::pictureArrived, m_outline->viewport(), qOverload<>(&QWidget::update));
    // Each scroll step may bring the "show more" row into view.
    connect(m_outline->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &QVKPhonebookContactTableViewController::checkShowMore);
}

void QVKPhonebookContactTableViewController::setModel(ContactOutlineModel *model)
{
    // Setting the same model again keeps its connections and selection untouched.
    if (m_model == model)
        return;
    // Every connection from the list shown before to this pane goes, so its inserts or resets no
    // longer ask for pages.
    if (m_model)
        disconnect(m_model, nullptr, this, nullptr);
    m_model = model;
    QItemSelectionModel *previous = m_outline->selectionModel();
    m_outline->setModel(model);
    // The view makes a selection model per model; the one of the list shown before goes with it.
    if (previous && previous != m_outline->selectionModel())
        previous->deleteLater();
    if (model) {
        // A page that ends in view brings the next one as soon as its rows are laid out.
        connect(model, &QAbstractItemModel::rowsInserted, this, &QVKPhonebookContactTableViewController::checkShowMore,
                Qt::QueuedConnection);
        connect(model, &QAbstractItemModel::modelReset, this, &QVKPhonebookContactTableViewController::checkShowMore,
                Qt::QueuedConnection);
    }
}

void QVKPhonebookContactTableViewController::setAvatarManager(QVKAvatarManager *manager)
{
    m_delegate->setAvatarManager(manager);
}

void QVKPhonebookContactTableViewController::setColumnLayout(const PhonebookColumnLayout &layout)
{
    m_delegate->setColumnLayout(layout);
    m_outline->viewport()->update();
}

void QVKPhonebookContactTableViewController::setPickerMode(bool picker) { m_delegate->setNameOnly(picker); }

void QVKPhonebookContactTableViewController::setMessage(const QString &text)
{
    m_message->setText(text);
    m_message->setVisible(!text.isEmpty());
}

void QVKPhonebookContactTableViewController::setSearching(bool searching) { m_progress->setVisible(searching); }

// Only the last top-level row can be the "show more" row; it counts when its laid-out rectangle
// meets the viewport. An empty list or no model gives false.
bool QVKPhonebookContactTableViewController::showMoreRowVisible() const
{
    if (!m_model)
        return false;
    const int rows = m_model->rowCount();
    if (rows == 0)
        return false;
    const QModelIndex last = m_model->index(rows - 1, 0);
    if (m_model->itemKind(last) != ContactOutlineModel::ShowMoreItem)
        return false;
    const QRect r = m_outline->visualRect(last);
    return r.isValid() && m_outline->viewport()->rect().intersects(r);
}

// Emitted on every check that finds the row in view, including each scroll step; receivers must
// judge whether a page is already loading (the picker's receiver checks isLoading).
void QVKPhonebookContactTableViewController::checkShowMore()
{
    if (showMoreRowVisible())
        emit showMoreVisible();
}

bool QVKPhonebookContactTableViewController::eventFilter(QObject *watched, QEvent *event)
{
    // Enter with a current row opens it and is consumed, so the tree does not also act on it;
    // Enter with no current row passes on.
    if (watched == m_outline && isEnterKey(event) && m_outline->currentIndex().isValid()) {
        emit rowActivated(m_outline->currentIndex());
        return true;
    }
    if (watched == m_outline && event->type() == QEvent::Resize)
        QMetaObject::invokeMethod(this, &QVKPhonebookContactTableViewController::checkShowMore, Qt::QueuedConnection);
    return QWidget::eventFilter(watched, event);
}

// ---- QVKContactDetailViewController ----------------------------------------------------------------------

QVKContactDetailViewController::QVKContactDetailViewController(QWidget *parent)
    : QWidget(parent), m_avatar(new QVKCircularImageView(this)), m_name(new ElidingLabel(this)),
      m_company(new QLabel(this)),
      m_favorite(new QPushButton(this)), m_edit(new QPushButton(this)), m_delete(new QPushButton(this)),
      m_close(new QPushButton(this)), m_audio(new QToolButton(this)), m_video(new QToolButton(this)),
      m_rows(new QListView(this)), m_model(new ContactDetailModel(this))
{
    // Plain text: the name and company are never read as markup.
    m_name->setTextFormat(Qt::PlainText);
    m_company->setTextFormat(Qt::PlainText);
    setAutoFillBackground(true);
    m_avatar->setFixedSize(72, 72);
    m_avatar->setAccessibleName(phonebookText("com.corvanta.tarnel.phonebook.picture"));
    QFont big = m_name->font();
    // The name is 1.4 times the base point size and bold, the page's title.
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    m_name->setFont(big);
    m_name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_company->setForegroundRole(QPalette::PlaceholderText);

    m_favorite->setCheckable(true);
    m_favorite->setText(phonebookText("com.corvanta.tarnel.phonebook.favorite"));
    m_favorite->setIcon(Theme::themed(QStringLiteral("starred")));
    m_edit->setText(phonebookText("com.corvanta.tarnel.phonebook.edit"));
    m_delete->setText(phonebookText("com.corvanta.tarnel.phonebook.delete"));
    m_close->setText(phonebookText("com.corvanta.tarnel.phonebook.close"));
    m_audio->setText(phonebookText("com.corvanta.tarnel.phonebook.call"));
    m_audio->setIcon(Theme::themed(QStringLiteral("call-start")));
    m_video->setText(phonebookText("com.corvanta.tarnel.phonebook.videoCall"));
    m_video->setIcon(Theme::themed(QStringLiteral("camera-video")));
    // Both call buttons carry a menu of the entry's numbers, rebuilt by rebuildMenus; their
    // accessible names drop the '&' marker.
    for (QToolButton *b : {m_audio, m_video}) {
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        dropMenuOnClick(b);
        b->setFocusPolicy(Qt::StrongFocus);
        b->setAccessibleName(QString(b->text()).remove(u'&'));
    }
    for (QPushButton *b : {m_favorite, m_edit, m_delete, m_close})
        b->setAccessibleName(QString(b->text()).remove(u'&'));

    m_rows->setModel(m_model);
    // The delegate is parented to the list; its call reads m_detail at click time, so it always
    // calls from the entry shown now.
    auto *rowDelegate = new QVKContactDetailCellView(m_rows);
    rowDelegate->call = [this](int row, bool video) {
        if (m_detail)
            m_detail->callFromRow(row, video);
    };
    m_rows->setItemDelegate(rowDelegate);
    m_rows->setMouseTracking(true);
    m_rows->setUniformItemSizes(true);
    m_rows->setAccessibleName(phonebookText("com.corvanta.tarnel.phonebook.details"));
    m_rows->installEventFilter(this);
    // Activating a row (double click or Enter, as the platform decides) places an audio call to
    // that row.
    connect(m_rows, &QListView::activated, this, [this](const QModelIndex &index) {
        if (m_detail)
            m_detail->callFromRow(index.row(), false);
    });

    auto *header = new QGridLayout;
    // The avatar spans two grid rows, with the name above the company beside it.
    header->addWidget(m_avatar, 0, 0, 2, 1);
    header->addWidget(m_name, 0, 1);
    header->addWidget(m_company, 1, 1);
    // Two rows: the calls and Close, then what changes the entry. In one row the six buttons need more than
    // the half of a minimum-size window the pane gets, and their texts were cut ("Vi…ll", "Favourit").
    auto *calls = new QHBoxLayout;
    calls->addWidget(m_audio);
    calls->addWidget(m_video);
    calls->addStretch(1);
    calls->addWidget(m_close);
    auto *changes = new QHBoxLayout;
    changes->addWidget(m_favorite);
    changes->addWidget(m_edit);
    changes->addWidget(m_delete);
    changes->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(header);
    layout->addLayout(calls);
    layout->addLayout(changes);
    layout->addWidget(m_rows, 1);
    // Tab goes audio, video, favourite, edit, delete, close, then the rows: the calls first,
    // although Close sits on the first button row.
    setTabOrder(m_audio, m_video);
    setTabOrder(m_video, m_favorite);
    setTabOrder(m_favorite, m_edit);
    setTabOrder(m_edit, m_delete);
    setTabOrder(m_delete, m_close);
    setTabOrder(m_close, m_rows);

    // The button's new checked state is the favourite state asked for; without a split or a shown
    // record the click does nothing.
    connect(m_favorite, &QPushButton::clicked, this, [this](bool on) {
        if (m_split && m_detail)
            m_split->setFavorite(*m_detail->record(), on);
    });
    connect(m_edit, &QPushButton::clicked, this, [this] {
        if (m_split && m_detail)
            m_split->showEditContact(m_detail->record());
    });
    connect(m_delete, &QPushButton::clicked, this, [this] {
        if (m_split && m_detail)
            m_split->confirmDeleteContact(m_detail->record());
    });
    // The split closes its detail when there is one, and closeRequested is emitted in any case, so
    // an owner without a split can still close the page.
    connect(m_close, &QPushButton::clicked, this, [this] {
        if (m_split)
            m_split->closeDetail();
        emit closeRequested();
    });
    // Starts empty and without a split, so edit, delete, favourite and close stay hidden until
    // setRecord gives a split.
    setRecord(nullptr, {}, nullptr, nullptr);
}

void QVKContactDetailViewController::setRecord(const QVXPhonebookRecordPtr &record, ContactDetail::Sources sources,
                                               PhonebookSplit *split, QVKAvatarManager *avatarManager)
{
    // A new ContactDetail for each record shown; the rows, labels and call menus are all refilled
    // from it.
    m_detail = std::make_unique<ContactDetail>(record, std::move(sources));
    m_split = split;
    const ContactDetail &d = *m_detail;
    m_model->setRows(d.rows());
    m_name->setFullText(d.shownName());
    m_company->setText(d.company());
    m_company->setVisible(d.showsCompany());
    m_audio->setVisible(d.showsCallButtons());
    m_video->setVisible(d.showsCallButtons());
    rebuildMenus();
    const QVXPhonebookRecord &r = *d.record();
    // Each button follows the split's permission check for this record; with no split, all four
    // buttons hide.
    m_edit->setVisible(split && split->canEdit(r));
    m_delete->setVisible(split && split->canDelete(r));
    m_favorite->setVisible(split && split->canFavorite(r));
    m_close->setVisible(split != nullptr);
    m_favorite->setChecked(split && split->isFavorite(r));
    showPendingChange();

    // The cached picture at once; a download replaces it when one arrives (never waited for).
    QImage picture;
    // Only a record with an IM user has a picture; otherwise the avatar is set to a null image.
    if (avatarManager && !r.imUser().isEmpty())
        picture = avatarManager->cachedAvatar(r.imUser(), false, true);
    m_avatar->setImage(picture);
    if (avatarManager && !r.imUser().isEmpty()) {
        const QPointer<QVKContactDetailViewController> self(this);
        const std::weak_ptr<QVXPhonebookRecord> shown = d.record();
        // The callback's thread is not relied on, so its work is moved to the main thread. The
        // image is dropped when this view is gone, the record has been released, another record is
        // shown now, or the download gave a null image.
        avatarManager->downloadAvatar(r.imUser(), false, true, [self, shown](const QImage &image) {
            runOnMainThread([self, shown, image] {
                const auto record = shown.lock();
                if (self && record && self->m_detail && self->m_detail->record() == record && !image.isNull())
                    self->m_avatar->setImage(image);
            });
        });
    }
}

void QVKContactDetailViewController::showPendingChange()
{
    using Pending = PhonebookSplit::PendingChange;
    // No split or no detail counts as nothing pending, so both buttons are enabled with their idle
    // texts.
    const Pending pending = m_split && m_detail ? m_split->pendingChange(m_detail->record()) : Pending::none;
    // Both buttons are disabled while any change of the record is pending; only the button of the
    // pending kind changes its text. Example: a pending deletion leaves Edit disabled with its own
    // text and Delete disabled with the deleting text.
    const auto show = [pending](QPushButton *button, Pending busyWhen, const char *idle, const char *busy) {
        button->setEnabled(pending == Pending::none);
        button->setText(phonebookText(pending == busyWhen ? busy : idle));
        button->setAccessibleName(QString(button->text()).remove(u'&'));
    };
    show(m_edit, Pending::update, "com.corvanta.tarnel.phonebook.edit", "com.corvanta.tarnel.phonebook.saving");
    show(m_delete, Pending::deletion, "com.corvanta.tarnel.phonebook.delete", "com.corvanta.tarnel.phonebook.deleting");
}

void QVKContactDetailViewController::focusDetails()
{
    // The first row is made current when none is, so the keyboard lands on a row and not on an
    // empty list.
    if (m_model->rowCount() > 0 && !m_rows->currentIndex().isValid())
        m_rows->setCurrentIndex(m_model->index(0, 0));
    m_rows->setFocus(Qt::OtherFocusReason);
}

void QVKContactDetailViewController::rebuildMenus()
{
    for (QToolButton *button : {m_audio, m_video}) {
        const bool video = button == m_video;
        // A fresh menu per button for each record, with one action per number title; the index
        // chosen goes to callFromMenu of the detail shown when it is triggered.
        auto *menu = new QMenu(button);
        const QStringList titles = m_detail->callMenuTitles();
        for (int i = 0; i < titles.size(); ++i) {
            QAction *action = menu->addAction(titles[i]);
            connect(action, &QAction::triggered, this, [this, i, video] {
                if (m_detail)
                    m_detail->callFromMenu(i, video);
            });
        }
        // The old menu is deleted later, not at once, since it may still be in use by the event
        // being handled.
        if (QMenu *old = button->menu())
            old->deleteLater();
        button->setMenu(menu);
    }
}

// ---- QVKLocalContactDetailView -----------------------------------------------------------------------------

QVKLocalContactDetailView::QVKLocalContactDetailView(QWidget *parent)
    : QWidget(parent), m_avatar(new QVKCircularImageView(this)), m_name(new ElidingLabel(this)),
      m_details(new QLabel(this))
{
    // A read-only page for an address-book contact: its name, picture and a plain text block of
    // its details.
    m_name->setTextFormat(Qt::PlainText);
    m_details->setTextFormat(Qt::PlainText);
    setAutoFillBackground(true);
    m_avatar->setFixedSize(72, 72);
    QFont big = m_name->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    m_name->setFont(big);
    m_details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_details->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    m_details->setWordWrap(true);
    m_details->setFocusPolicy(Qt::StrongFocus);
    auto *close = new QPushButton(phonebookText("com.corvanta.tarnel.phonebook.close"), this);
    close->setAccessibleName(QString(close->text()).remove(u'&'));
    connect(close, &QPushButton::clicked, this, &QVKLocalContactDetailView::closeRequested);
    auto *header = new QHBoxLayout;
    header->addWidget(m_avatar);
    header->addWidget(m_name, 1);
    header->addWidget(close, 0, Qt::AlignTop);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(header);
    layout->addWidget(m_details, 1);
}

void QVKLocalContactDetailView::setContact(const LocalContact &contact)
{
    m_name->setFullText(ContactStoreProvider::shownFullName(contact));
    QImage picture;
    // The thumbnail bytes are decoded by QImage; none or undecodable bytes leave a null image.
    if (!contact.thumbnail.isEmpty())
        picture.loadFromData(contact.thumbnail);
    m_avatar->setImage(picture);
    // One line per item: the organisation, then each number as "label: value" (or just the value
    // when unlabelled, such as "work: 123" or "123"), then each e-mail address.
    QStringList lines;
    if (!contact.organization.isEmpty())
        lines.append(contact.organization);
    for (const LocalContactPhoneNumber &n : contact.phoneNumbers)
        lines.append(n.label.isEmpty() ? n.value : n.label + QStringLiteral(": ") + n.value);
    lines.append(contact.emailAddresses);
    m_details->setText(lines.join(u'\n'));
    // A screen reader names the details block after the person.
    m_details->setAccessibleName(m_name->text());
}

void QVKLocalContactDetailView::focusDetails() { m_details->setFocus(Qt::OtherFocusReason); }

// ---- QVKEditContactViewController ------------------------------------------------------------------------

QVKEditContactViewController::QVKEditContactViewController(QWidget *parent)
    : QDialog(parent), m_form(std::make_unique<ContactEditForm>()), m_save(new QPushButton(this)),
      m_cancel(new QPushButton(this))
{
    // The dialog is made with an empty form; setSelectedRecord later replaces it with one for a
    // record or a new entry.
    auto *grid = new QGridLayout;
    const QList<QVContactInputField> &fields = allContactInputFields();
    // Two columns of fields, eight rows each, in the form's order down the first column, then the second.
    for (int i = 0; i < fields.size(); ++i) {
        const QString text = localizedString(contactInputFieldKey(fields[i]));
        auto *label = new QLabel(text + QStringLiteral(": "), this);
        label->setTextFormat(Qt::PlainText);
        auto *edit = new QLineEdit(this);
        edit->setPlaceholderText(text);
        // At least 28 average characters wide, so a typical value is seen whole.
        edit->setMinimumWidth(edit->fontMetrics().averageCharWidth() * 28);
        edit->setAccessibleName(text);
        // The buddy lets the label's mnemonic move the focus into its field.
        label->setBuddy(edit);
        const int row = i % 8;
        const int column = (i / 8) * 2;
        grid->addWidget(label, row, column, Qt::AlignRight);
        grid->addWidget(edit, row, column + 1);
        m_labels.append(label);
        m_fields.append(edit);
    }
    // Tab follows the fields' order, down the first column and then the second, and on to Save and
    // Cancel.
    for (int i = 1; i < m_fields.size(); ++i)
        setTabOrder(m_fields[i - 1], m_fields[i]);
    m_save->setText(phonebookText("com.corvanta.button.title.save"));
    m_save->setDefault(true);
    m_save->setAccessibleName(QString(m_save->text()).remove(u'&'));
    m_cancel->setText(phonebookText("com.corvanta.tarnel.phonebook.deleteContact.cancel"));
    m_cancel->setAccessibleName(QString(m_cancel->text()).remove(u'&'));
    setTabOrder(m_fields.last(), m_save);
    setTabOrder(m_save, m_cancel);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_save);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(buttons);
    connect(m_save, &QPushButton::clicked, this, &QVKEditContactViewController::saveForm);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Fills the fields from the empty form at once, so the dialog is never shown blank of its
    // defaults.
    load();
    // The form opens with the keyboard in its first field. Left to the dialog, the focus went to Save, the
    // first control made, and a space typed at once saved the form.
    m_fields.first()->setFocus(Qt::OtherFocusReason);
}

void QVKEditContactViewController::setSelectedRecord(const QVXPhonebookRecordPtr &record,
                                                     const QString &numberFromKeypad)
{
    // A new form replaces the old one, and load overwrites anything typed into the fields.
    m_form = std::make_unique<ContactEditForm>(record, numberFromKeypad);
    load();
}

void QVKEditContactViewController::load()
{
    // The title comes from the form (its key tells an add from an edit) and also names the dialog
    // for screen readers.
    setWindowTitle(localizedString(m_form->windowTitleKey()));
    setAccessibleName(windowTitle());
    const QList<QVContactInputField> &fields = allContactInputFields();
    for (int i = 0; i < fields.size(); ++i) {
        m_fields[i]->setText(m_form->value(fields[i]));
        // The default palette takes back any red from a failed save.
        m_labels[i]->setPalette(QPalette());
    }
}

// Looks up by the field's integer value as a position in lists built in allContactInputFields
// order; a value outside the lists gives null.
QLineEdit *QVKEditContactViewController::field(QVContactInputField field) const { return m_fields.value(int(field)); }

QLabel *QVKEditContactViewController::label(QVContactInputField field) const { return m_labels.value(int(field)); }

// Unsaved means some field differs from the value the form opened with; text typed and then
// restored to that value counts as unsaved nothing.
bool QVKEditContactViewController::hasUnsavedText() const
{
    const QList<QVContactInputField> &fields = allContactInputFields();
    for (int i = 0; i < fields.size(); ++i)
        if (m_fields[i]->text() != m_form->openedValue(fields[i]))
            return true;
    return false;
}

QWidget *QVKEditContactViewController::unsavedTextField() const
{
    const QList<QVContactInputField> &fields = allContactInputFields();
    for (int i = 0; i < fields.size(); ++i)
        if (m_fields[i]->text() != m_form->openedValue(fields[i]))
            return m_fields[i];
    return nullptr;
}

bool QVKEditContactViewController::saveForm()
{
    const QList<QVContactInputField> &fields = allContactInputFields();
    // Every field's text goes into the form before it checks them, so a save judges all fields
    // together.
    for (int i = 0; i < fields.size(); ++i)
        m_form->setValue(fields[i], m_fields[i]->text());
    // The form's save gives the edited copy, or null when a field is invalid.
    const QVXPhonebookRecordPtr edited = m_form->save();
    // Each invalid field's label turns red; the dialog stays open on a null result so the user can
    // correct them.
    for (QVContactInputField f : m_form->invalidFields()) {
        QPalette red = m_labels[int(f)]->palette();
        red.setColor(QPalette::WindowText, QColor(0xd0, 0x1c, 0x1c));
        m_labels[int(f)]->setPalette(red);
    }
    if (!edited)
        return false;
    // The edited copy goes out with the record it edits (null for a new entry), and only then does
    // the dialog close.
    emit saved(edited, m_form->selectedRecord());
    accept();
    return true;
}

// ---- QVKPhonebookViewController --------------------------------------------------------------------------

QVKPhonebookViewController::QVKPhonebookViewController(QWidget *parent)
    : QWidget(parent), m_tab(new PhonebookTab(this)), m_segments(new QTabBar(this)), m_search(new QLineEdit(this)),
      m_add(toolButton(QStringLiteral("list-add"), phonebookText("com.corvanta.tarnel.phonebook.add"), this)),
      m_refresh(
          toolButton(QStringLiteral("view-refresh"), phonebookText("com.corvanta.tarnel.phonebook.refresh"), this)),
      m_splitter(new QSplitter(Qt::Horizontal, this)), m_list(new QVKPhonebookContactTableViewController(m_splitter)),
      m_detailStack(new QStackedWidget(m_splitter))
{
    // Segments are compact tabs without a base line, reachable by Tab.
    m_segments->setDrawBase(false);
    m_segments->setExpanding(false);
    m_segments->setFocusPolicy(Qt::StrongFocus);
    m_segments->setAccessibleName(phonebookText("com.corvanta.tarnel.phonebook.source"));
    m_search->setPlaceholderText(phonebookText("com.corvanta.tarnel.phonebook.search"));
    m_search->setAccessibleName(m_search->placeholderText());
    enableNamedClearButton(m_search);
    // The filter turns the Down key in the search field into a move into the list.
    m_search->installEventFilter(this);
    m_splitter->setObjectName(QStringLiteral("QVKPhonebookSplitViewController"));
    m_splitter->addWidget(m_list);
    m_splitter->addWidget(m_detailStack);
    // Neither pane can be dragged down to nothing.
    m_splitter->setChildrenCollapsible(false);
    m_detailStack->hide();
    // Where the user puts the divider stays, as a share of the width, through every later layout.
    connect(m_splitter, &QSplitter::splitterMoved, this, [this] {
        const QList<int> sizes = m_splitter->sizes();
        const int total = sizes.value(0) + sizes.value(1);
        // A move is kept only while the detail shows and both panes have a width. Example: sizes
        // 600 and 400 give a share of 0.6, and the columns are laid out for a 600-wide list.
        if (sizes.size() < 2 || total <= 0 || !m_detailStack->isVisible())
            return;
        m_listShare = double(sizes.value(0)) / total;
        updateColumns(sizes.value(0), true);
    });

    auto *toolbar = new QHBoxLayout;
    toolbar->addWidget(m_segments);
    toolbar->addWidget(m_search, 1);
    toolbar->addWidget(m_add);
    toolbar->addWidget(m_refresh);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(toolbar);
    layout->addWidget(m_splitter, 1);
    setTabOrder(m_segments, m_search);
    setTabOrder(m_search, m_add);
    setTabOrder(m_add, m_refresh);
    setTabOrder(m_refresh, m_list->outlineView());

    PhonebookSplit &s = split();
    // Segment, typing, Return, add and refresh all go to the tab's logic; the screen only redraws
    // from what it signals.
    connect(m_segments, &QTabBar::currentChanged, m_tab, &PhonebookTab::selectSegment);
    connect(m_search, &QLineEdit::textChanged, m_tab, &PhonebookTab::setSearchText);
    connect(m_search, &QLineEdit::returnPressed, m_tab, &PhonebookTab::returnPressed);
    connect(m_add, &QToolButton::clicked, m_tab, &PhonebookTab::addNewContact);
    connect(m_refresh, &QToolButton::clicked, m_tab, &PhonebookTab::refresh);
    connect(m_tab, &PhonebookTab::segmentsChanged, this, &QVKPhonebookViewController::rebuildSegments);
    connect(m_tab, &PhonebookTab::selectedSegmentChanged, this, [this](int index) {
        // Blocked, so setting the bar from the tab does not come back to it as another segment
        // change.
        const QSignalBlocker block(m_segments);
        m_segments->setCurrentIndex(index);
        updateButtons();
    });
    connect(m_tab, &PhonebookTab::searchTextChanged, this, [this](const QString &text) {
        // Setting only a different text keeps setText from emitting textChanged back into
        // setSearchText, and leaves the cursor alone while the user types.
        if (m_search->text() != text)
            m_search->setText(text);
    });
    connect(&s, &PhonebookSplit::contactTypeChanged, this, [this] {
        // A new source shows its own model; add and refresh follow the source shown.
        m_list->setModel(split().currentModel());
        updateButtons();
    });
    connect(&s, &PhonebookSplit::messageChanged, this, [this] { m_list->setMessage(split().messageText()); });
    connect(&s, &PhonebookSplit::corporateSearchingChanged, m_list,
            &QVKPhonebookContactTableViewController::setSearching);
    connect(&s, &PhonebookSplit::detailChanged, this, &QVKPhonebookViewController::updateDetail);
    connect(&s, &PhonebookSplit::pendingChangesChanged, this, [this] {
        // The add button and, once it exists, the detail's edit and delete buttons show what is on
        // its way.
        updateButtons();
        if (m_recordDetail)
            m_recordDetail->showPendingChange();
    });
    connect(&s, &PhonebookSplit::detailRowListed, this, &QVKPhonebookViewController::selectShownRow);
    connect(&s, &PhonebookSplit::editContactRequested, this, &QVKPhonebookViewController::openEditForm);
    connect(&s, &PhonebookSplit::deleteConfirmationRequested, this, &QVKPhonebookViewController::askToDelete);
    connect(&s, &PhonebookSplit::scrollToTopRequested, m_list->outlineView(), &QTreeView::scrollToTop);
    // An exit held by a change on its way says so at once, and may go on without it.
    m_exitNotice = new ExitWaitNotice(&s.exitWait(), this, QStringLiteral("com.corvanta.tarnel.phonebook.exitWait"));
    connect(&s, &PhonebookSplit::requestFailed, this, [this](const QString &message) {
        // The last failure text is kept; the box is non-modal and deletes itself once closed.
        m_lastFailure = message;
        auto *box = new QMessageBox(QMessageBox::Warning, phonebookText("com.corvanta.tarnel.phonebook.title"), message,
                                    QMessageBox::Ok, this);
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        openBesideCalls(box);
    });
    // A single click on a row opens its detail, and Enter through rowActivated does the same.
    connect(m_list->outlineView(), &QTreeView::clicked, &s, &PhonebookSplit::activate);
    connect(m_list, &QVKPhonebookContactTableViewController::rowActivated, &s, &PhonebookSplit::activate);
    connect(m_list, &QVKPhonebookContactTableViewController::showMoreVisible, &s,
            &PhonebookSplit::loadNextCorporatePage);
    connect(m_list, &QVKPhonebookContactTableViewController::callRequested, this,
            [this](const QModelIndex &index, const QString &number, bool video) {
                // The row's record when there is one; a row without one gives a null pointer, and
                // the call is named without it.
                const QVariant v = index.data(ContactOutlineModel::FirstSourceRole);
                split().callNumber(number, v.value<QVXPhonebookRecordPtr>(), video);
            });

    // The screen starts with the segments, list and buttons of whatever sources the tab holds now.
    rebuildSegments();
    m_list->setModel(s.currentModel());
    updateButtons();
    // The detail pages are made once the turns that make the session's screens are over (or when first needed):
    // made with the tab, their first layout (fonts and glyphs not yet used in the process) made the turn the
    // session makes the tab several milliseconds longer.
    QTimer::singleShot(kDetailPagesDelayMs, this, [this] { makeDetailPages(); });
}

void QVKPhonebookViewController::makeDetailPages()
{
    // The three pages are made together, so one check covers all of them; the blank page is the
    // stack's first.
    if (m_recordDetail)
        return;
    auto *blank = new QLabel(phonebookText("com.corvanta.tarnel.phonebook.noSelection"), m_detailStack);
    blank->setAlignment(Qt::AlignCenter);
    blank->setObjectName(QStringLiteral("QVKPhonebookBlankDetailsViewController"));
    m_blank = blank;
    m_detailStack->addWidget(m_blank);
    m_recordDetail = new QVKContactDetailViewController(m_detailStack);
    m_localDetail = new QVKLocalContactDetailView(m_detailStack);
    m_detailStack->addWidget(m_recordDetail);
    m_detailStack->addWidget(m_localDetail);
    // Tab goes from the list into the record detail.
    setTabOrder(m_list->outlineView(), m_recordDetail);
    connect(m_recordDetail, &QVKContactDetailViewController::closeRequested, this, [this] { split().closeDetail(); });
    connect(m_localDetail, &QVKLocalContactDetailView::closeRequested, this, [this] { split().closeDetail(); });
}

QVKContactDetailViewController *QVKPhonebookViewController::recordDetail()
{
    // Callers reach the record page through here, so it exists even before the timer has fired.
    makeDetailPages();
    return m_recordDetail;
}

QVKPhonebookViewController::~QVKPhonebookViewController()
{
    // The form and the question belong to this screen's logic; they go with it.
    delete m_editForm;
    delete m_deleteSheet;
}

PhonebookSplit::Sources QVKPhonebookViewController::sourcesOf(const SessionServices &services)
{
    PhonebookSplit::Sources sources;
    sources.userProfile = services.userProfile;
    sources.phonebookManager = services.phonebookManager;
    // A contact store of another type gives null here, and the split then has no address book to
    // load.
    sources.contactStoreProvider = dynamic_cast<ContactStoreProvider *>(services.contactStore);
    sources.avatarManager = services.avatarManager;
    const QPointer<CallManager> calls = services.callManager;
    // The call manager is held weakly: once it is gone, or when call() returns null, placing fails
    // and gives false.
    sources.placeCall = [calls](const QString &number, const QString &name, bool video) {
        return calls && calls->call(number, name, false, video) != nullptr;
    };
    return sources;
}

void QVKPhonebookViewController::receiveServices(const SessionServices &services)
{
    const QPointer<ContactNameResolver> resolver = services.contactNameResolver;
    // Resolves a number to a name through the session's resolver; an empty name once the resolver
    // is gone.
    m_resolveName = [resolver](const QString &number) { return resolver ? resolver->resolve(number) : QString(); };
    setSources(sourcesOf(services));
}

void QVKPhonebookViewController::setSources(PhonebookSplit::Sources sources)
{
    // Kept for the record detail's picture; the list's rows get the same manager.
    m_avatars = sources.avatarManager;
    m_list->setAvatarManager(m_avatars);
    m_tab->setSources(std::move(sources));
    // The tab may have switched source while taking the sources, so the list takes the current
    // model again.
    m_list->setModel(split().currentModel());
    updateButtons();
}

void QVKPhonebookViewController::rebuildSegments()
{
    // Signals are blocked while the current tab is set, so rebuilding does not re-select the
    // segment and empty the search.
    fillSegments(m_segments, m_tab->contactTypes());
    const QSignalBlocker block(m_segments);
    m_segments->setCurrentIndex(m_tab->selectedSegment());
}

void QVKPhonebookViewController::updateButtons()
{
    // Both buttons show only while the server phonebook is shown; add also needs the add
    // permission.
    m_add->setVisible(m_tab->showsAddButton());
    m_refresh->setVisible(m_tab->showsRefreshButton());
    // An add waiting for the server: the button says so and takes no second one.
    const bool adding = split().isAddPending();
    m_add->setEnabled(!adding);
    m_add->setText(phonebookText(adding ? "com.corvanta.tarnel.phonebook.adding" : "com.corvanta.tarnel.phonebook.add"));
    m_add->setAccessibleName(QString(m_add->text()).remove(u'&'));
}

void QVKPhonebookViewController::updateLayout()
{
    // The detail stack is shown or hidden even when no layout is valid yet; sizes and columns wait
    // for a positive width.
    const bool showsDetail = split().detail() != PhonebookSplit::Detail::none;
    const PhonebookColumnLayout layout = phonebookColumnLayout(m_splitter->width(), showsDetail);
    m_detailStack->setVisible(showsDetail);
    if (!layout.valid)
        return;
    const int width = m_splitter->width();
    int listWidth = width;
    if (showsDetail) {
        m_list->setMinimumWidth(int(layout.listMinimum));
        // Halves until the user moves the divider; then the user's share of the width.
        const int handle = m_splitter->handleWidth();
        const int panes = std::max(width - handle, 0);
        // Example: width 1000 and handle 5 give panes 995; a half share rounds 497.5 to 498,
        // clamped between min(350, 995) and 995, so sizes are 498 and 497. A width of 300 gives
        // panes 295, so the list takes all 295.
        listWidth = std::clamp(int(std::lround(panes * m_listShare.value_or(0.5))),
                               std::min(int(layout.listMinimum), panes), panes);
        m_splitter->setSizes({listWidth, panes - listWidth});
    } else {
        m_list->setMinimumWidth(0);
    }
    m_columnLayout = layout;
    updateColumns(listWidth, showsDetail);
}

void QVKPhonebookViewController::updateColumns(int listWidth, bool showsDetail)
{
    if (!m_columnLayout.valid)
        return;
    PhonebookColumnLayout rows = m_columnLayout;
    // The list's own width decides where the number column ends; the layout gives each column its width.
    rows.columnWidth = std::min(m_columnLayout.columnWidth, double(listWidth) / (showsDetail ? 2 : 1));
    m_list->setColumnLayout(rows);
}

void QVKPhonebookViewController::updateDetail()
{
    PhonebookSplit &s = split();
    // The pages are made first, since a detail can open before the timer fires.
    makeDetailPages();
    switch (s.detail()) {
    case PhonebookSplit::Detail::none: m_detailStack->setCurrentWidget(m_blank); break;
    case PhonebookSplit::Detail::record: {
        ContactDetail::Sources sources;
        // The record page places calls through the split's sources and names numbers through the
        // session's resolver.
        sources.placeCall = s.sources().placeCall;
        sources.resolveName = m_resolveName;
        m_recordDetail->setRecord(s.detailRecord(), std::move(sources), &s, m_avatars);
        m_detailStack->setCurrentWidget(m_recordDetail);
        break;
    }
    case PhonebookSplit::Detail::localContact:
        m_localDetail->setContact(*s.detailContact());
        m_detailStack->setCurrentWidget(m_localDetail);
        break;
    }
    // A detail that opened or closed changes the pane widths, so the layout and the list's
    // selection follow.
    updateLayout();
    selectShownRow();
}

void QVKPhonebookViewController::selectShownRow()
{
    PhonebookSplit &s = split();
    QModelIndex row;
    // The row of the record or contact shown, or an invalid index when the shown list does not
    // have it.
    if (s.detail() == PhonebookSplit::Detail::record)
        row = s.indexOfRecord(s.detailRecord());
    else if (s.detail() == PhonebookSplit::Detail::localContact)
        row = s.indexOfLocalContact(s.detailContact()->identifier);
    QTreeView *outline = m_list->outlineView();
    // Not listed yet: nothing is selected now; detailRowListed calls here again once a reload
    // lists it.
    if (!row.isValid())
        return;
    // The shown row becomes current and the only selection, then is scrolled into view.
    outline->setCurrentIndex(row);
    outline->selectionModel()->select(row, QItemSelectionModel::ClearAndSelect);
    outline->scrollTo(row);
}

void QVKPhonebookViewController::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Each resize recomputes the pane sizes and the columns for the new width.
    updateLayout();
}

bool QVKPhonebookViewController::eventFilter(QObject *watched, QEvent *event)
{
    // Down from the search field goes into the list, as a search field's results do.
    if (watched == m_search && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Down) {
        enterRowsWhereTheUserLooks(m_list->outlineView());
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Opened from elsewhere (a hit of the main search), the pane takes the keyboard to what it shows: left where
// it was, the focus went on along the window's chain to whatever came next (the side menu's picture).
void QVKPhonebookViewController::showPhonebookRecord(const QVXPhonebookRecordPtr &record)
{
    m_tab->showPhonebookRecord(record);
    // Focus moves only when the detail now shows that very record; an account without the hit's
    // segment leaves the focus where it is.
    if (split().detail() == PhonebookSplit::Detail::record && split().detailRecord() == record)
        recordDetail()->focusDetails();
}

void QVKPhonebookViewController::showLocalContact(const LocalContact &contact)
{
    m_tab->showLocalContact(contact);
    // The local page may not exist yet; the focus then stays where it is.
    if (split().detail() == PhonebookSplit::Detail::localContact && m_localDetail)
        m_localDetail->focusDetails();
}

void QVKPhonebookViewController::openEditForm(const QVXPhonebookRecordPtr &record)
{
    // One form at a time, and never one with the user's typing thrown away: the open form comes forward when it
    // edits the same entry or holds unsaved text (saved or cancelled, the next one opens); an untouched form of
    // another entry gives way.
    if (m_editForm && m_editForm->isVisible()
        && (m_editForm->form().selectedRecord() == record || m_editForm->hasUnsavedText())) {
        bringForward(m_editForm);
        return;
    }
    // An untouched form of another entry is thrown away before the new one is made.
    delete m_editForm;
    m_editForm = new QVKEditContactViewController(this);
    // Closing the form deletes it; a save goes straight to the split's saveContact with the edited
    // copy and its original.
    m_editForm->setAttribute(Qt::WA_DeleteOnClose);
    m_editForm->setSelectedRecord(record);
    connect(m_editForm, &QVKEditContactViewController::saved, &split(), &PhonebookSplit::saveContact);
    openBesideCalls(m_editForm);
}

void QVKPhonebookViewController::askToDelete(const QVXPhonebookRecordPtr &record)
{
    // A question still open is dropped; only the newest one counts.
    delete m_deleteSheet;
    m_pendingDeletion = record;
    auto *box = new QMessageBox(QMessageBox::Warning, phonebookText("com.corvanta.tarnel.phonebook.title"),
                                phonebookText("com.corvanta.tarnel.phonebook.deleteContact.warning"),
                                QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    QPushButton *remove =
        box->addButton(phonebookText("com.corvanta.tarnel.phonebook.deleteContact.delete"), QMessageBox::AcceptRole);
    box->addButton(phonebookText("com.corvanta.tarnel.phonebook.deleteContact.cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(remove);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Only the sheet still current may answer; Delete clicked confirms, and any other close
    // (Cancel, Escape) declines.
    connect(box, &QMessageBox::finished, this, [this, box, remove] {
        if (m_deleteSheet == box)
            answerDeleteQuestion(box->clickedButton() == remove);
    });
    m_deleteSheet = box;
    openBesideCalls(box);
}

void QVKPhonebookViewController::answerDeleteQuestion(bool confirmed)
{
    // The record is taken out, so a second answer finds nothing to delete.
    const QVXPhonebookRecordPtr record = std::exchange(m_pendingDeletion, nullptr);
    if (QWidget *sheet = m_deleteSheet) {
        // Cleared before close, so the finished handler of this sheet sees another sheet current
        // and does not answer again.
        m_deleteSheet = nullptr;
        sheet->close();
    }
    if (confirmed && record) {
        // Its edit form, open beside the list, goes with the entry.
        if (m_editForm && m_editForm->form().selectedRecord() == record)
            m_editForm->close();
        // The split sends the request; with no record taken out, the confirmation does nothing.
        split().deleteContact(record);
    }
}

// ---- QVKSelectContactViewController ----------------------------------------------------------------------

QVKSelectContactViewController::QVKSelectContactViewController(QWidget *parent)
    : QWidget(parent), m_picker(new ContactPicker(this)), m_back(new QPushButton(this)), m_segments(new QTabBar(this)),
      m_search(new QLineEdit(this)), m_list(new QVKPhonebookContactTableViewController(this))
{
    // The picker shows the same sources as the tab and hands back one number, with no detail pane
    // and no edits.
    setAutoFillBackground(true);
    m_back->setText(phonebookText("com.corvanta.tarnel.phonebook.back"));
    m_back->setIcon(Theme::themed(QStringLiteral("go-previous")));
    m_back->setAccessibleName(QString(m_back->text()).remove(u'&'));
    m_segments->setDrawBase(false);
    m_segments->setExpanding(false);
    m_segments->setFocusPolicy(Qt::StrongFocus);
    m_segments->setAccessibleName(phonebookText("com.corvanta.tarnel.phonebook.source"));
    m_search->setPlaceholderText(phonebookText("com.corvanta.tarnel.phonebook.search"));
    m_search->setAccessibleName(m_search->placeholderText());
    enableNamedClearButton(m_search);
    m_search->installEventFilter(this);
    // Picker mode draws names only in the rows.
    m_list->setPickerMode(true);
    // The sources on a row of their own: beside Back, three of them needed more than the meet-me form's
    // picker is wide, and the last was cut.
    auto *top = new QHBoxLayout;
    top->addWidget(m_back);
    top->addStretch(1);
    auto *sources = new QHBoxLayout;
    sources->addWidget(m_segments);
    sources->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(sources);
    layout->addWidget(m_search);
    layout->addWidget(m_list, 1);
    setTabOrder(m_back, m_segments);
    setTabOrder(m_segments, m_search);
    setTabOrder(m_search, m_list->outlineView());

    connect(m_back, &QPushButton::clicked, this, &QVKSelectContactViewController::dismissRequested);
    connect(m_segments, &QTabBar::currentChanged, m_picker, &ContactPicker::selectSegment);
    // textEdited, not textChanged: only the user's typing reaches the picker, so the text the
    // picker sets back does not feed into it again.
    connect(m_search, &QLineEdit::textEdited, m_picker, &ContactPicker::setSearchText);
    connect(m_search, &QLineEdit::returnPressed, m_picker, &ContactPicker::returnPressed);
    connect(m_picker, &ContactPicker::searchTextChanged, this, [this](const QString &text) {
        if (m_search->text() != text)
            m_search->setText(text);
    });
    connect(m_picker, &ContactPicker::sourceChanged, this, [this] {
        // A new source shows its model; the tab is set with signals blocked, so it does not select
        // the segment again.
        m_list->setModel(m_picker->currentModel());
        const QSignalBlocker block(m_segments);
        m_segments->setCurrentIndex(m_picker->selectedSegment());
    });
    connect(m_picker, &ContactPicker::corporateSearchingChanged, m_list,
            &QVKPhonebookContactTableViewController::setSearching);
    // A double click or Enter picks; a single click only moves the selection.
    connect(m_list->outlineView(), &QTreeView::doubleClicked, this, &QVKSelectContactViewController::activate);
    connect(m_list, &QVKPhonebookContactTableViewController::rowActivated, this,
            &QVKSelectContactViewController::activate);
    connect(m_list, &QVKPhonebookContactTableViewController::showMoreVisible, this, [this] {
        QVKCorporateContacts *corporate = m_picker->corporateContacts();
        // The next corporate page is asked for only while the corporate directory is shown, no
        // page is loading, and more results remain.
        if (m_picker->contactType() == QVKPhonebookContactType::corporate && !corporate->isLoading()
            && corporate->hasMoreResults())
            corporate->loadNextPage([] {});
    });
    rebuildSegments();
    m_list->setModel(m_picker->currentModel());
}

void QVKSelectContactViewController::receiveServices(const SessionServices &services)
{
    // The picker needs no call placing or name resolving, only the sources it lists.
    ContactPicker::Sources sources;
    sources.userProfile = services.userProfile;
    sources.phonebookManager = services.phonebookManager;
    sources.contactStoreProvider = dynamic_cast<ContactStoreProvider *>(services.contactStore);
    m_list->setAvatarManager(services.avatarManager);
    setSources(std::move(sources));
}

void QVKSelectContactViewController::setSources(ContactPicker::Sources sources)
{
    m_picker->setSources(std::move(sources));
    rebuildSegments();
    m_list->setModel(m_picker->currentModel());
}

void QVKSelectContactViewController::rebuildSegments()
{
    fillSegments(m_segments, m_picker->requiredContactTypes());
    const QSignalBlocker block(m_segments);
    m_segments->setCurrentIndex(m_picker->selectedSegment());
    // The segments hide when the picker says they are not to be shown.
    m_segments->setVisible(m_picker->showsSegments());
}

void QVKSelectContactViewController::activate(const QModelIndex &index)
{
    // A row the picker yields no number for (nothing to pick) leaves the picker open.
    const std::optional<QString> number = m_picker->pick(index);
    if (!number)
        return;
    // The delegate hears of the number first, then the signal is sent, and only then is the picker
    // dismissed.
    if (m_delegate)
        m_delegate->selectContactViewController(this, *number);
    emit didSelectNumber(*number);
    emit dismissRequested();
}

bool QVKSelectContactViewController::eventFilter(QObject *watched, QEvent *event)
{
    // Down from the search field moves into the list, as it does on the tab.
    if (watched == m_search && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Down) {
        enterRowsWhereTheUserLooks(m_list->outlineView());
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// ---- Registration -----------------------------------------------------------------------------------------

void registerPhonebookScreens(ScreenRegistry &registry)
{
    // The tab, its record detail and its edit form are entered under the tab's board; the picker
    // is entered under the in-call board, and each factory makes its screen under the parent
    // handed in.
    const QString board = QStringLiteral("QVKPhonebookViewController");
    registry.registerScene(board, QStringLiteral("QVKPhonebookViewController"),
                           [](QWidget *parent) { return new QVKPhonebookViewController(parent); });
    registry.registerScene(board, QStringLiteral("QVKContactDetailViewController"),
                           [](QWidget *parent) { return new QVKContactDetailViewController(parent); });
    registry.registerScene(board, QStringLiteral("QVKEditContactViewController"),
                           [](QWidget *parent) { return new QVKEditContactViewController(parent); });
    registry.registerScene(QStringLiteral("QVKInCallStoryboard"), QStringLiteral("QVKSelectContactViewController"),
                           [](QWidget *parent) { return new QVKSelectContactViewController(parent); });
}

} // namespace tarnel
