/*
 * Builds the widgets of two chat pickers, the contact picker and the forward target picker, with
 * their row and chip delegates, and registers both as scenes. Each controller owns a picker object
 * that keeps the state and a model over it; the widgets only pass text, clicks and keys on to the
 * picker and answer its signals by updating the chips strip or closing. receiveServices turns the
 * session's services into the picker's Sources, holding the avatar manager and phonebook through
 * QPointer so that a deleted service gives a null image or an empty name. The contact controller
 * keeps the top bar and the selected area in step with the mode through updateMode, and the
 * forward controller loads its targets when it receives the services.
 */
#include "ui/chat/pickers/ChatPickerWidgets.h"

#include "account/QVXUserProfile.h"
#include "directory/QVKAvatarManager.h"
#include "ui/chat/common/ConversationPictures.h"
#include "ui/chat/common/ConversationRowText.h"
#include "directory/QVXPhonebookManager.h"
#include "ui/chat/common/ChatSheets.h"
#include "ui/chat/common/ChatText.h"
#include "ui/common/KeyboardRows.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/SharedViews.h"
#include "ui/common/TableKit.h"

#include <QApplication>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>

namespace tarnel {

namespace {

// Sizes in pixels: contact rows and non-section forward rows are all this tall, and every chip is
// kChipWidth wide.
constexpr int kPickerRowHeight = 52;
constexpr int kPickerAvatarSide = 34;
constexpr int kPickerPadding = 10;
constexpr int kChipWidth = 96;

// Looks up the chat text for a key given as a Latin-1 literal.
QString pickerText(const char *key) { return chatText(QString::fromLatin1(key)); }

// A candidate row: picture, name and chat user id, "added" or the tick at the right.
class QVKIMContactTableCellView : public QVKTableRowView
{
public:
    using QVKTableRowView::QVKTableRowView;

    // Lays the row out from the right edge inward: the tick box first (when the row has one), then
    // "added", and the name and id get what is left, so each step has to narrow content before the
    // next one measures against its right edge.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QVKTableRowView::paint(painter, option, index);
        PictureRowPainter row(painter, option, QMargins(kPickerPadding, 0, kPickerPadding, 0));
        // A reference: the setRight calls below change row.content itself, not a copy.
        QRect &content = row.content;
        row.paintPicture(index.data(ChatContactPickerModel::AvatarRole).value<QImage>(), kPickerAvatarSide,
                         kPickerPadding);
        // An invalid variant means the model shows no tick for this row, and no box is drawn.
        const QVariant check = index.data(Qt::CheckStateRole);
        if (check.isValid()) {
            QStyleOptionViewItem box = option;
            const int side = QApplication::style()->pixelMetric(QStyle::PM_IndicatorWidth, &option);
            // A square of the style's indicator width, right-aligned and centred vertically; e.g.
            // content right 399 and side 13 give a box at x 387..399, and content then ends at
            // 377.
            box.rect = QRect(content.right() + 1 - side, content.center().y() - side / 2, side, side);
            // Focus is taken off so the box draws no focus frame of its own; the tick comes only
            // from the check state.
            box.state = (box.state & ~QStyle::State_HasFocus)
                | (check.value<Qt::CheckState>() == Qt::Checked ? QStyle::State_On : QStyle::State_Off);
            QApplication::style()->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &box, painter, option.widget);
            content.setRight(box.rect.left() - kPickerPadding);
        }
        // "added" sits right-aligned in what is left, and content then loses its width plus the
        // padding.
        if (index.data(ChatContactPickerModel::AddedRole).toBool()) {
            const QString added = chatText(QStringLiteral("com.corvanta.chat.picker.added"));
            const int width = QFontMetrics(option.font).horizontalAdvance(added);
            painter->setPen(row.grey);
            painter->drawText(QRect(content.right() + 1 - width, content.top(), width, content.height()),
                              Qt::AlignVCenter | Qt::AlignRight, added);
            content.setRight(content.right() - width - kPickerPadding);
        }
        // The name in bold on the upper line, the chat user id in grey below it.
        QFont bold = option.font;
        bold.setBold(true);
        row.paintLine(row.upperLine(1), index.data().toString(), bold, row.strong);
        row.paintLine(row.lowerLine(1), index.data(ChatContactPickerModel::ImUserRole).toString(), option.font,
                      row.grey);
    }
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        // No width of its own: the list gives every row the viewport's width. A width taken from the option
        // would be whatever the list measured first (before the sheet had its size), kept for every row.
        return QSize(0, kPickerRowHeight);
    }
    bool editorEvent(QEvent *, QAbstractItemModel *, const QStyleOptionViewItem &, const QModelIndex &) override
    {
        return false; // the view's click and keys tick, through the picker
    }

protected:
    // Takes the display text, icon and check indicator out of the option the base delegate builds,
    // leaving the text, picture and tick to paint().
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QVKTableRowView::initStyleOption(option, index);
        option->text.clear();
        option->features &= ~(QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration
                              | QStyleOptionViewItem::HasCheckIndicator);
        option->icon = QIcon();
    }
};

// A chip: picture, name, chat user id; the remove button (a drawn cross) while the pointer is over it.
class QVKSelectedContactCollectionViewItem : public QStyledItemDelegate
{
public:
    // The picker is not owned here; a click on a chip's cross asks it to remove that chip.
    QVKSelectedContactCollectionViewItem(ChatContactPicker *picker, QObject *parent) : QStyledItemDelegate(parent), m_picker(picker) {}

    // A 16-pixel square 2 pixels in from the top-right corner; e.g. a chip rect spanning x 0..95
    // from top 0 gives a cross at x 77..92, y 2..17. paint and editorEvent both pass option.rect,
    // so the hit area is where the cross is drawn.
    static QRect removeRect(const QRect &chip)
    {
        const int side = 16;
        return QRect(chip.right() - side - 2, chip.top() + 2, side, side);
    }
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        painter->save();
        const QPalette::ColorGroup group = rowColorGroup(option);
        // Inset 2 pixels on each side so neighbouring chips keep a gap; a selected chip is filled
        // with the highlight colour.
        const QRect chip = option.rect.adjusted(2, 2, -2, -2);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(option.palette.color(group, QPalette::Mid));
        painter->setBrush(option.palette.color(
            group, (option.state & QStyle::State_Selected) ? QPalette::Highlight : QPalette::AlternateBase));
        painter->drawRoundedRect(chip, 6, 6);
        const int lineHeight = QFontMetrics(option.font).height();
        // A 32-pixel picture centred at the top, then the name 3 pixels below it and the id right
        // under the name, both elided to the chip's width minus 8.
        const QRect avatar(chip.center().x() - 16, chip.top() + 6, 32, 32);
        paintAvatarDisc(painter, avatar, index.data(ChatContactPickerModel::AvatarRole).value<QImage>(),
                        option.palette);
        const QColor text = option.palette.color(
            group, (option.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text);
        painter->setPen(text);
        const QRect name(chip.left() + 4, avatar.bottom() + 3, chip.width() - 8, lineHeight);
        painter->drawText(name, Qt::AlignCenter,
                          QFontMetrics(option.font).elidedText(index.data().toString(), Qt::ElideRight, name.width()));
        painter->setPen(option.palette.color(group, QPalette::PlaceholderText));
        const QRect id(name.left(), name.bottom() + 1, name.width(), lineHeight);
        painter->drawText(
            id, Qt::AlignCenter,
            QFontMetrics(option.font)
                .elidedText(index.data(ChatContactPickerModel::ImUserRole).toString(), Qt::ElideRight, id.width()));
        // The cross only appears on hover, which the collection view's mouse tracking makes
        // possible; the click in editorEvent does not check hover.
        if (option.state & QStyle::State_MouseOver) {
            const QRect cross = removeRect(option.rect);
            painter->setPen(QPen(text, 1.5));
            painter->setBrush(option.palette.color(group, QPalette::Base));
            painter->drawEllipse(cross);
            // Inset 5 on each side, the 16-pixel circle holds a cross about 6 pixels across.
            const QRect x = cross.adjusted(5, 5, -5, -5);
            painter->drawLine(x.topLeft(), x.bottomRight());
            painter->drawLine(x.topRight(), x.bottomLeft());
        }
        painter->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        // 82 pixels tall, leaving room in the 90-pixel strip.
        return QSize(kChipWidth, ChatContactPicker::kStripHeight - 8 + 0 * option.rect.height());
    }
    bool editorEvent(QEvent *event, QAbstractItemModel *, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override
    {
        // Only a release inside the cross removes the chip; returning true keeps the view from
        // also handling it. A release elsewhere on the chip returns false and is handled as usual.
        if (event->type() == QEvent::MouseButtonRelease
            && removeRect(option.rect).contains(static_cast<QMouseEvent *>(event)->position().toPoint())) {
            m_picker->removeChip(index.row());
            return true;
        }
        return false;
    }

private:
    ChatContactPicker *m_picker;
};

// Forward rows: section titles, conversations (picture, name and time, preview) and records (picture, name).
class ForwardRowDelegate : public QVKTableRowView
{
public:
    using QVKTableRowView::QVKTableRowView;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // Section titles are drawn by paintSectionRow and skip the picture and text below.
        if (index.data(ForwardTargetModel::SectionRole).toBool()) {
            paintSectionRow(painter, option, index);
            return;
        }
        QVKTableRowView::paint(painter, option, index);
        PictureRowPainter row(painter, option, QMargins(kPickerPadding, 0, kPickerPadding, 0));
        row.paintPicture(index.data(ForwardTargetModel::AvatarRole).value<QImage>(), kPickerAvatarSide,
                         kPickerPadding);
        // Rows without a preview (phonebook records) get one line, the name, over the whole
        // content area.
        const QVariant preview = index.data(ForwardTargetModel::PreviewRole);
        if (!preview.isValid()) {
            row.paintLine(row.content, index.data().toString(), option.font, row.strong);
            return;
        }
        QRect top = row.upperLine(1);
        // The time, when there is one, goes right-aligned on the upper line and the name gets the
        // rest of it.
        const QString time = index.data(ForwardTargetModel::TimeRole).toString();
        if (!time.isEmpty()) {
            const int width = QFontMetrics(option.font).horizontalAdvance(time);
            painter->setFont(option.font);
            painter->setPen(row.grey);
            painter->drawText(QRect(top.right() + 1 - width, top.top(), width, top.height()),
                              Qt::AlignVCenter | Qt::AlignRight, time);
            top.setRight(top.right() - width - kPickerPadding);
        }
        QFont bold = option.font;
        bold.setBold(true);
        row.paintLine(top, index.data().toString(), bold, row.strong);
        row.paintLine(row.lowerLine(1), chatlist::oneLine(preview.toString()), option.font, row.grey);
    }
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        // Section rows are 28 pixels against 52 for the rest, which is why the forward list turns
        // uniform item sizes off.
        return QSize(0, index.data(ForwardTargetModel::SectionRole).toBool() ? 28 : kPickerRowHeight);
    }

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QVKTableRowView::initStyleOption(option, index);
        // Only non-section rows lose their option text and icon, since paint() draws those rows
        // itself; section rows keep the option as built.
        if (!index.data(ForwardTargetModel::SectionRole).toBool()) {
            option->text.clear();
            option->features &= ~(QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration);
            option->icon = QIcon();
        }
    }
};

// The list setup both pickers share; the forward picker overrides the uniform sizes afterwards.
QListView *pickerListView(QWidget *parent, const QString &accessibleName)
{
    auto *view = new QListView(parent);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setFrameShape(QFrame::NoFrame);
    // One row's size is measured for all, which holds in the contact list, where every row is 52
    // pixels.
    view->setUniformItemSizes(true);
    // Rows are as wide as the sheet and elide what does not fit: there is never anything to scroll sideways.
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The rows are laid out again when the view resizes, so rows whose size hint has no width
    // follow the viewport.
    view->setResizeMode(QListView::Adjust);
    view->setAccessibleName(accessibleName);
    // Enter picks the current row, and the rows change as the user types or the list fills: when the keyboard
    // comes back, a row scrolled out of view is no choice.
    startKeysWhereTheUserLooks(view);
    return view;
}

// The title bar with a cancel button; `close` receives that button for the caller to connect.
QWidget *pickerTitleBar(QWidget *parent, const QString &title, QPushButton *&close)
{
    return sheetTitleBar(parent, title, chatText(QStringLiteral("com.corvanta.chat.newChat.cancel")), close);
}

} // namespace

// ---- contact picker -----------------------------------------------------------------------------------------

QVKIMContactSelectionViewController::QVKIMContactSelectionViewController(QWidget *parent)
    : QWidget(parent), m_picker(new ChatContactPicker(this)), m_model(new ChatContactPickerModel(m_picker, this)),
      m_chips(new SelectedContactsModel(m_picker, this))
{
    // The accessible name is the same text as the title.
    setAccessibleName(pickerText("com.corvanta.chat.picker.title"));
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    // Set by pickerTitleBar and connected to dismiss below.
    QPushButton *topClose = nullptr;
    m_topBarBox = pickerTitleBar(this, pickerText("com.corvanta.chat.picker.title"), topClose);
    layout->addWidget(m_topBarBox);
    m_searchField = new QLineEdit(this);
    enableNamedClearButton(m_searchField);
    m_searchField->setPlaceholderText(pickerText("com.corvanta.chat.picker.search"));
    m_searchField->setAccessibleName(pickerText("com.corvanta.chat.picker.search"));
    layout->addWidget(m_searchField);
    m_tableView = pickerListView(this, pickerText("com.corvanta.chat.newChat.people"));
    // Parented to the view, so the delegate goes with it.
    m_tableView->setItemDelegate(new QVKIMContactTableCellView(m_tableView));
    m_tableView->setModel(m_model);
    // The filter gives Enter and Space on the current row to the picker (see eventFilter).
    m_tableView->installEventFilter(this);
    layout->addWidget(m_tableView, 1);

    m_selectedContactBox = new QWidget(this);
    auto *selected = new QVBoxLayout(m_selectedContactBox);
    selected->setContentsMargins(0, 0, 0, 0);
    m_selectedNumLabel = new QLabel(m_selectedContactBox);
    m_selectedNumLabel->setTextFormat(Qt::PlainText);
    selected->addWidget(m_selectedNumLabel);
    m_collectionView = new QListView(m_selectedContactBox);
    m_collectionView->setFlow(QListView::LeftToRight);
    m_collectionView->setWrapping(false);
    m_collectionView->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_collectionView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tracking lets hover state reach the chip delegate, so the cross shows without a button held
    // down.
    m_collectionView->setMouseTracking(true);
    m_collectionView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_collectionView->setFrameShape(QFrame::NoFrame);
    m_collectionView->setItemDelegate(new QVKSelectedContactCollectionViewItem(m_picker, m_collectionView));
    m_collectionView->setModel(m_chips);
    m_collectionView->setAccessibleName(pickerText("com.corvanta.chat.picker.chips"));
    // The filter turns Delete and Backspace on the current chip into removeChip.
    m_collectionView->installEventFilter(this);
    selected->addWidget(m_collectionView);
    layout->addWidget(m_selectedContactBox);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    m_dismissButton = new QPushButton(chatText(QStringLiteral("com.corvanta.chat.newChat.cancel")), this);
    m_doneButton = new QPushButton(pickerText("com.corvanta.chat.picker.done"), this);
    m_doneButton->setDefault(true);
    buttons->addWidget(m_dismissButton);
    buttons->addWidget(m_doneButton);
    layout->addLayout(buttons);

    connect(m_searchField, &QLineEdit::textChanged, m_picker, &ChatContactPicker::setSearchText);
    downEntersResults(m_searchField, m_tableView);
    // Single clicks go to clickRow and double clicks to chooseRow; the picker decides from its
    // mode whether either does anything.
    connect(m_tableView, &QListView::clicked, this,
            [this](const QModelIndex &index) { m_picker->clickRow(index.row()); });
    connect(m_tableView, &QListView::doubleClicked, this,
            [this](const QModelIndex &index) { m_picker->chooseRow(index.row()); });
    connect(m_picker, &ChatContactPicker::selectionChanged, this,
            &QVKIMContactSelectionViewController::updateSelectedSummary);
    connect(m_picker, &ChatContactPicker::didSelect, this, &QVKIMContactSelectionViewController::didSelect);
    // The completion, when set, runs before the close is asked for.
    connect(m_picker, &ChatContactPicker::dismissRequested, this, [this] {
        if (dismissCompletion)
            dismissCompletion();
        emit closeRequested();
    });
    // Done, Cancel and the top bar's close all go through the picker, which answers with didSelect
    // or dismissRequested.
    connect(m_doneButton, &QPushButton::clicked, m_picker, &ChatContactPicker::done);
    connect(m_dismissButton, &QPushButton::clicked, m_picker, &ChatContactPicker::dismiss);
    connect(topClose, &QPushButton::clicked, m_picker, &ChatContactPicker::dismiss);
    setTabOrder(m_searchField, m_tableView);
    setTabOrder(m_tableView, m_collectionView);
    setTabOrder(m_collectionView, m_dismissButton);
    setTabOrder(m_dismissButton, m_doneButton);
    // Sets the first visibility of the top bar, the selected area and the summary from the
    // picker's default mode.
    updateMode();
}

void QVKIMContactSelectionViewController::receiveServices(const SessionServices &services)
{
    ChatContactPicker::Sources sources;
    // Without a profile allowPhonebook stays empty, which the picker reads as allowed.
    if (const auto profile = services.userProfile)
        sources.allowPhonebook = [profile] { return profile->allowPhonebook(); };
    // A QPointer, so a deleted avatar manager gives a null image instead of a call through a
    // dangling pointer.
    QPointer<QVKAvatarManager> avatars = services.avatarManager;
    sources.cachedAvatar = [avatars](const QString &imUser) {
        return avatars ? avatars->cachedAvatar(imUser, false, false) : QImage();
    };
    m_picker->setSources(std::move(sources));
}

void QVKIMContactSelectionViewController::configure(const QList<QVXPhonebookRecordPtr> &records,
                                                    const QList<QVXPhonebookRecordPtr> &excluded,
                                                    const QVXPhonebookRecordPtr &localRecord)
{
    m_picker->configure(records, excluded, localRecord);
}

void QVKIMContactSelectionViewController::setCanSelectMultipleContact(bool multiple)
{
    m_picker->setMultipleSelection(multiple);
    updateMode();
}

void QVKIMContactSelectionViewController::setButtonsShown(bool shown)
{
    // The top bar follows the buttons, but only in a mode that shows it.
    m_doneButton->setVisible(shown);
    m_dismissButton->setVisible(shown);
    m_topBarBox->setVisible(shown && m_picker->showsTopBar());
}

void QVKIMContactSelectionViewController::updateMode()
{
    m_selectedContactBox->setVisible(m_picker->showsSelectedArea());
    // isVisibleTo reads whether setButtonsShown hid the buttons, so a mode change cannot bring
    // back a top bar that was hidden with them.
    m_topBarBox->setVisible(m_picker->showsTopBar() && m_doneButton->isVisibleTo(this));
    updateSelectedSummary();
}

void QVKIMContactSelectionViewController::updateSelectedSummary()
{
    m_selectedNumLabel->setText(m_picker->selectedSummary());
    // With no chips the strip's height is 0 and it takes no room.
    m_collectionView->setFixedHeight(m_picker->stripHeight());
}

bool QVKIMContactSelectionViewController::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Keys act only when the list has a current row: Enter or Return chooses it in single
        // mode, Space flips its tick in multiple mode. Returning true keeps the view from handling
        // the key too; any other key goes on to the view.
        if (watched == m_tableView && m_tableView->currentIndex().isValid()) {
            const int row = m_tableView->currentIndex().row();
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !m_picker->multipleSelection()) {
                m_picker->chooseRow(row);
                return true;
            }
            if (key->key() == Qt::Key_Space && m_picker->multipleSelection()) {
                m_picker->clickRow(row);
                return true;
            }
        }
        // Delete or Backspace on a current chip removes it, as its cross does.
        if (watched == m_collectionView && (key->key() == Qt::Key_Delete || key->key() == Qt::Key_Backspace)
            && m_collectionView->currentIndex().isValid()) {
            m_picker->removeChip(m_collectionView->currentIndex().row());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- forward target picker ----------------------------------------------------------------------------------

QVKForwardMessageChatListViewController::QVKForwardMessageChatListViewController(QWidget *parent)
    : QWidget(parent), m_picker(new ForwardTargetPicker(this)), m_model(new ForwardTargetModel(m_picker, this))
{
    setAccessibleName(pickerText("com.corvanta.chat.forward.title"));
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    // m_dismissButton receives the title bar's cancel button.
    layout->addWidget(pickerTitleBar(this, pickerText("com.corvanta.chat.forward.title"), m_dismissButton));
    m_searchField = new QLineEdit(this);
    enableNamedClearButton(m_searchField);
    m_searchField->setPlaceholderText(pickerText("com.corvanta.chat.forward.search"));
    m_searchField->setAccessibleName(pickerText("com.corvanta.chat.forward.search"));
    layout->addWidget(m_searchField);
    m_outlineView = pickerListView(this, pickerText("com.corvanta.chat.forward.title"));
    // Section rows are shorter than the rest, so each row's height has to be measured.
    m_outlineView->setUniformItemSizes(false);
    m_outlineView->setItemDelegate(new ForwardRowDelegate(m_outlineView));
    m_outlineView->setModel(m_model);
    layout->addWidget(m_outlineView, 1);

    connect(m_searchField, &QLineEdit::textChanged, m_picker, &ForwardTargetPicker::setSearchText);
    downEntersResults(m_searchField, m_outlineView);
    // Double click, Enter or Return.
    connect(m_outlineView, &QListView::activated, this,
            [this](const QModelIndex &index) { m_picker->chooseRow(index.row()); });
    connect(m_picker, &ForwardTargetPicker::conversationChosen, this,
            &QVKForwardMessageChatListViewController::conversationChosen);
    connect(m_picker, &ForwardTargetPicker::dismissRequested, this,
            &QVKForwardMessageChatListViewController::closeRequested);
    connect(m_dismissButton, &QPushButton::clicked, m_picker, &ForwardTargetPicker::dismiss);
    setTabOrder(m_searchField, m_outlineView);
}

void QVKForwardMessageChatListViewController::receiveServices(const SessionServices &services)
{
    ForwardTargetPicker::Sources sources;
    QPointer<QVXPhonebookManager> phonebook = services.phonebookManager;
    // No phonebook or an empty id gives an empty name; otherwise the display name of the record
    // with that chat user id, or empty when there is none.
    sources.phonebookName = [phonebook](const QString &userId) {
        if (!phonebook || userId.isEmpty())
            return QString();
        const QVXPhonebookRecordPtr record = phonebook->recordWithImUser(userId, QString());
        return record ? record->displayName() : QString();
    };
    QPointer<QVKAvatarManager> avatars = services.avatarManager;
    sources.cachedAvatar = [avatars](const QString &imUser) {
        return avatars ? avatars->cachedAvatar(imUser, false, false) : QImage();
    };
    // The conversations' pictures as the chat list shows them, read off the main thread.
    sources.conversationPicture = [avatars](const chatstore::QVConversation &conversation,
                                            std::function<void(const QImage &)> done) {
        // No pictures object for the avatar manager gives a null image; otherwise `done` goes
        // along with the request.
        ConversationPictures *pictures = ConversationPictures::of(avatars);
        return pictures ? pictures->picture(conversation, std::move(done)) : QImage();
    };
    m_picker->setSources(std::move(sources));
    std::vector<chatstore::QVConversationPtr> conversations;
    QList<QVXPhonebookRecordPtr> records;
    // The database is held weakly; once it is gone both lists stay empty and the picker is still
    // given them.
    if (const auto database = services.databaseManager.lock())
        ForwardTargetPicker::targetsOf(*database, phonebook, conversations, records);
    m_picker->setTargets(std::move(conversations), std::move(records));
}

// Both controllers register under one storyboard name, each factory making its controller as a
// child of the given parent.
void registerChatPickerScreens(ScreenRegistry &registry)
{
    const QString storyboard = QStringLiteral("QVKChatStoryboard");
    registry.registerScene(storyboard, QStringLiteral("QVKIMContactSelectionViewController"),
                           [](QWidget *parent) { return new QVKIMContactSelectionViewController(parent); });
    registry.registerScene(storyboard, QStringLiteral("QVKForwardMessageChatListViewController"),
                           [](QWidget *parent) { return new QVKForwardMessageChatListViewController(parent); });
}

} // namespace tarnel
