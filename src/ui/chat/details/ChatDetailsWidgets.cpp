/*
 * Builds the three chat sheets and registers each with the screen registry: the group details
 * sheet, the one-to-one details card and the new-group form. The group sheet is a view over a
 * ChatDetails object. Its signals drive refresh and the avatar, every button and menu action calls
 * back into it, and GroupMemberModel shows its participants in a list whose row delegate draws
 * each member's extension. Avatars are drawn as discs, read from the avatar cache on a worker
 * thread and, for the one-to-one card, downloaded when the cache has none. The group sheet's
 * setConversation and showEvent share per-turn flags so that setting and showing the sheet
 * together does not read a large member list twice. The new-group sheet forwards its name,
 * picture, Done and Cancel to a GroupCreationForm and shows the form's warning in a label that
 * screen readers hear as an alert.
 */
#include "ui/chat/details/ChatDetailsWidgets.h"

#include "ui/common/FileDialogFolder.h"
#include "ui/common/PlainText.h"

#include "chatstore/QVChatDatabaseManager.h"
#include "directory/AvatarCache.h"
#include "directory/ContactNameResolver.h"
#include "directory/QVKAvatarManager.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "ui/chat/common/ChatSheets.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/pickers/ChatPickerWidgets.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/common/KeyboardRows.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/SharedViews.h"
#include "ui/common/TableKit.h"
#include "ui/common/Theme.h"
#include "ui/phonebook/PhonebookWidgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QBoxLayout>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QKeyEvent>

#include <utility>

namespace tarnel {

using namespace chatstore;

namespace {

// Log channel used when showContact is asked for a row outside the member list.
const Logger kChatDetailsSheetLog("ChatDetails");

// Escape closes the member's contact window (a key its rows leave unused reaches the window).
class ContactCardCloser : public QObject
{
public:
    // Parented to the card, so the filter is destroyed with it; m_card is the only object it
    // reacts to.
    explicit ContactCardCloser(QWidget *card) : QObject(card), m_card(card) {}
    // Returning true consumes Escape; every other event, and any event from another object, passes
    // on unchanged with false.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_card && event->type() == QEvent::KeyPress
            && static_cast<QKeyEvent *>(event)->matches(QKeySequence::Cancel)) {
            // showContact makes the card with WA_DeleteOnClose, so closing it here also deletes
            // it, and this filter with it.
            m_card->close();
            return true;
        }
        return false;
    }

private:
    QWidget *m_card;
};

// Side of the avatar disc in logical pixels; showDetailsAvatar multiplies it by the pixel ratio,
// so at ratio 2 the pixmap is 144×144 while the label stays 72×72.
constexpr int kDetailsAvatarSide = 72;

// Looks a localised string up by its Latin-1 key through chatText.
QString detailsText(const char *key) { return chatText(QString::fromLatin1(key)); }

// The picture cut to a disc at the label's pixel ratio, so it stays sharp at any scale.
void showDetailsAvatar(QLabel *label, const QImage &image)
{
    const qreal ratio = label->devicePixelRatioF();
    // Truncated to whole device pixels: at ratio 1.5 the side is 108.
    const int side = int(kDetailsAvatarSide * ratio);
    QPixmap disc(side, side);
    // Transparent first, so the corners outside the clipped circle stay see-through.
    disc.fill(Qt::transparent);
    QPainter p(&disc);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath path;
    path.addEllipse(0, 0, side, side);
    p.setClipPath(path);
    // The picture is scaled once with smooth filtering to cover the square, and the ellipse clip
    // trims it to the disc.
    if (!image.isNull())
        p.drawImage(QRect(0, 0, side, side),
                    image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
    else // no picture (yet): the default figure, never an empty space
        paintAvatarDisc(&p, QRect(0, 0, side, side), QImage(), label->palette());
    // The painter must let go of the pixmap before it is handed to the label.
    p.end();
    // With the ratio set, the larger pixmap is drawn at 72 logical pixels rather than at its full
    // pixel size.
    disc.setDevicePixelRatio(ratio);
    label->setPixmap(disc);
    // A fixed size keeps the surrounding layout from growing or shrinking with the pixmap.
    label->setFixedSize(kDetailsAvatarSide, kDetailsAvatarSide);
}

// The picture the avatar cache holds for a person or group, read and decoded on a worker (null when none).
// The worker opens the cache's files itself, so it needs nothing of the manager, which may go meanwhile.
void readDetailsAvatar(const QPointer<QVKAvatarManager> &avatars, const QString &identifier, bool isGroup,
                      std::function<void(const QImage &)> done)
{
    // A missing manager or an empty identifier gives an empty URL, which ends the read at once
    // below.
    const QUrl url = avatars && !identifier.isEmpty() ? avatars->avatarURL(identifier, isGroup, false) : QUrl();
    if (url.isEmpty()) {
        // In that case done runs at once on the calling thread; otherwise it runs on the worker,
        // so a caller that touches widgets must move back to the main thread itself, as the
        // one-to-one card does.
        done(QImage());
        return;
    }
    // The folder and cache key are taken as plain strings here, while the manager is known to
    // exist on this thread.
    const QString folder = avatars->cache().folder();
    const QString key = QVKAvatarManager::cacheKey(url);
    // done is moved into the worker task, which is its only owner from here on.
    runOnThreadPool([folder, key, done = std::move(done)] {
        const AvatarCache cache(folder);
        done(cache.image(key));
    });
}

// The sheet's header name: a long one ends in an ellipsis within the sheet, whole in its tooltip.
ElidingLabel *boldLabel(QWidget *parent)
{
    auto *label = new ElidingLabel(parent);
    // An ignored horizontal policy lets the layout give the label less than its text's width,
    // which is what makes the ellipsis appear.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont font = label->font();
    font.setBold(true);
    // One fifth larger than the inherited font, so a 10 pt font becomes 12 pt.
    font.setPointSizeF(font.pointSizeF() * 1.2);
    label->setFont(font);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Each caller connects close right after this call, so it relies on sheetTitleBar filling that
// reference with the bar's close button.
QWidget *detailsTitleBar(QWidget *parent, const QString &title, QPushButton *&close)
{
    return sheetTitleBar(parent, title, detailsText("com.corvanta.chat.details.close"), close);
}

// The member list: the context menu (or the Menu key) opens the row's member menu.
class GroupMemberListView : public QListView
{
public:
    using QListView::QListView;
    // The group sheet sets this to its openMemberMenu; left unset, the context menu does nothing.
    std::function<void(int row, const QPoint &global)> openMenu;

protected:
    void contextMenuEvent(QContextMenuEvent *event) override
    {
        // A mouse request takes the row under the pointer; a keyboard request takes the current
        // row, and the menu opens at the event's global position either way.
        const QModelIndex index = event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
        // A click on empty space below the last row gives an invalid index, so no menu opens.
        if (index.isValid() && openMenu)
            openMenu(index.row(), event->globalPos());
    }
};

// A member's row: the name, and the extension (the chat user id) at the trailing end in the secondary colour;
// a long name gives way to the extension.
class GroupMemberRowView : public QVKTableRowView
{
public:
    using QVKTableRowView::QVKTableRowView;
    // Gap kept between the extension and the row's right edge, and reserved again beside the name,
    // so two gaps come off the name's room in total.
    static constexpr int kGap = 12;

    // The base class paints the row with the name already shortened in initStyleOption; the
    // extension is drawn over its right end afterwards.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QVKTableRowView::paint(painter, option, index);
        const QString extension = index.data(GroupMemberModel::UserIdRole).toString();
        // Rows without a user id show only the name, which then has the whole width.
        if (extension.isEmpty())
            return;
        painter->save();
        painter->setFont(option.font);
        // The placeholder colour of the row's own colour group gives the secondary look on
        // selected and unselected rows alike.
        painter->setPen(option.palette.color(rowColorGroup(option), QPalette::PlaceholderText));
        painter->drawText(extensionRect(option, extension), Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
                          extension);
        painter->restore();
    }

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QVKTableRowView::initStyleOption(option, index);
        const QString extension = index.data(GroupMemberModel::UserIdRole).toString();
        // Measuring (no row yet) takes the whole name.
        if (extension.isEmpty() || option->rect.width() <= 0 || !(option->features & QStyleOptionViewItem::HasDisplay))
            return;
        // For a 300-pixel row with an extension measuring 80, the name gets 300 − 80 − 24 = 196
        // pixels before it is elided.
        const int room = option->rect.width() - extensionRect(*option, extension).width() - 2 * kGap;
        // The clamp to zero keeps a row too narrow for both from passing a negative width to
        // elidedText.
        option->text = option->fontMetrics.elidedText(option->text, Qt::ElideRight, std::max(0, room));
    }

private:
    static QRect extensionRect(const QStyleOptionViewItem &option, const QString &extension)
    {
        // The extension never takes more than half the row: in a 100-pixel row an extension
        // measuring 90 is given 50, which leaves the name 26.
        const int width = std::min(option.fontMetrics.horizontalAdvance(extension), option.rect.width() / 2);
        // The rect ends kGap before the row's right edge and spans the row's full height, for
        // vertical centring.
        return QRect(option.rect.right() - kGap - width, option.rect.top(), width, option.rect.height());
    }
};

// A validation text: in the desktop's error colour (kept when the palette changes) and, each time it is shown,
// announced to screen readers as an alert.
class DetailsValidationLabel : public QLabel
{
public:
    // Plain text, so a warning is shown exactly as written; bold, and coloured once at creation.
    explicit DetailsValidationLabel(QWidget *parent) : QLabel(parent)
    {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        QFont warningFont = font();
        warningFont.setBold(true);
        setFont(warningFont);
        recolour();
    }
    // The same text is used as the accessible name, so a screen reader reads what is shown.
    void showText(const QString &text)
    {
        setText(text);
        setAccessibleName(text);
        setVisible(!text.isEmpty());
        // Empty text hides the label and raises no alert; any non-empty text posts an alert on
        // every call, even when it repeats the previous one.
        if (text.isEmpty())
            return;
        QAccessibleEvent alert(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }

protected:
    void changeEvent(QEvent *event) override
    {
        QLabel::changeEvent(event);
        // setPalette inside recolour sends a palette change of its own; the flag stops that one
        // from starting recolour again.
        if (event->type() == QEvent::PaletteChange && !m_recolouring)
            recolour();
    }

private:
    void recolour()
    {
        // The sheet's own background decides: the colour is worked out against the palette it inherits.
        // Only the text colour is the label's own; everything else still follows the sheet.
        m_recolouring = true;
        QPalette own;
        own.setColor(QPalette::WindowText,
                     Theme::errorText(parentWidget() ? parentWidget()->palette() : palette()));
        setPalette(own);
        m_recolouring = false;
    }
    bool m_recolouring = false;
};

// Screen readers meet the validation text as an alert: they speak it as it appears, with its text as name.
class DetailsValidationAccessible : public QAccessibleWidget
{
public:
    // The widget is reported with the AlertMessage role, not as an ordinary label.
    explicit DetailsValidationAccessible(QWidget *label) : QAccessibleWidget(label, QAccessible::AlertMessage) {}
    QString text(QAccessible::Text t) const override
    {
        // The name is read live from the label's current text each time it is asked for.
        if (t == QAccessible::Name)
            return static_cast<QLabel *>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

// Installed once by the group creation sheet; the class name is ignored, and any object other than
// a DetailsValidationLabel gets nullptr so Qt's other factories handle it.
QAccessibleInterface *detailsValidationAccessible(const QString &, QObject *object)
{
    auto *label = dynamic_cast<DetailsValidationLabel *>(object);
    return label ? new DetailsValidationAccessible(label) : nullptr;
}

} // namespace

// ---- members ------------------------------------------------------------------------------------------------

GroupMemberModel::GroupMemberModel(ChatDetails *details, QObject *parent)
    : QAbstractListModel(parent), m_details(details), m_rows(int(details->participants().size()))
{
    // A change in membership resets the whole model; the cached count changes only between begin
    // and end, so views never see a count that disagrees with what they were told.
    connect(details, &ChatDetails::membersChanged, this, [this] {
        beginResetModel();
        m_rows = int(m_details->participants().size());
        endResetModel();
    });
}

// A flat list: rows have no children.
int GroupMemberModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : m_rows; }

QVariant GroupMemberModel::data(const QModelIndex &index, int role) const
{
    // The check rejects indexes from other models and rows outside the count the model last
    // announced.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    // Safe to index because m_rows follows the participants' size at every reset.
    const ChatDetails::Member &member = m_details->participants()[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole: return m_details->memberName(member);
    // A member with extension 1043 reads as the name, a comma and 1043; without an extension only
    // the name is read.
    case Qt::AccessibleTextRole:
        // The name and, as the row shows it beside, the extension.
        return member.userId.isEmpty() ? m_details->memberName(member)
                                       : m_details->memberName(member) + QStringLiteral(", ") + member.userId;
    // The tooltip shows the user id through PlainText::toolTip.
    case Qt::ToolTipRole: return PlainText::toolTip(member.userId);
    // A null id comes back as an empty but non-null string; the row delegate tests isEmpty either
    // way.
    case UserIdRole: return member.userId.isNull() ? QString(QLatin1String("")) : member.userId;
    // Whether this member's menu has any entry, as ChatDetails::menuFor decides.
    case MenuShownRole: return m_details->menuFor(member).shown();
    }
    return {};
}

// ---- group details ------------------------------------------------------------------------------------------

QVKChatDetailsViewController::QVKChatDetailsViewController(QWidget *parent)
    : QWidget(parent), m_details(new ChatDetails(this)), m_members(new GroupMemberModel(m_details, this)),
      m_pictureLoader(new GroupPictureLoader(this))
{
    // The screen reader name and the title bar use the same text.
    setAccessibleName(detailsText("com.corvanta.chat.details.title"));
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    QPushButton *close = nullptr;
    layout->addWidget(detailsTitleBar(this, detailsText("com.corvanta.chat.details.title"), close));

    auto *head = new QHBoxLayout;
    m_avatarView = new QLabel(this);
    m_avatarView->setTextFormat(Qt::PlainText);
    m_avatarView->setAccessibleName(detailsText("com.corvanta.chat.details.picture"));
    head->addWidget(m_avatarView);
    auto *nameColumn = new QVBoxLayout;
    auto *nameRow = new QHBoxLayout;
    m_usernameLabel = boldLabel(this);
    m_editGroupNameButton = new QPushButton(detailsText("com.corvanta.chat.details.rename"), this);
    nameRow->addWidget(m_usernameLabel, 1);
    nameRow->addWidget(m_editGroupNameButton);
    nameColumn->addLayout(nameRow);
    // The rename editor is a row of field, Save and Cancel, hidden until Rename is clicked, when
    // it takes the name label's place.
    m_editGroupNameStack = new QWidget(this);
    auto *editRow = new QHBoxLayout(m_editGroupNameStack);
    editRow->setContentsMargins(0, 0, 0, 0);
    m_groupNameEditTextField = new QLineEdit(m_editGroupNameStack);
    m_groupNameEditTextField->setAccessibleName(detailsText("com.corvanta.chat.details.name"));
    auto *confirm = new QPushButton(detailsText("com.corvanta.chat.details.rename.save"), m_editGroupNameStack);
    auto *cancel = new QPushButton(chatText(QStringLiteral("com.corvanta.chat.newChat.cancel")), m_editGroupNameStack);
    editRow->addWidget(m_groupNameEditTextField, 1);
    editRow->addWidget(confirm);
    editRow->addWidget(cancel);
    m_editGroupNameStack->hide();
    nameColumn->addWidget(m_editGroupNameStack);
    m_editButton = new QPushButton(detailsText("com.corvanta.chat.details.changePicture"), this);
    nameColumn->addWidget(m_editButton, 0, Qt::AlignLeft);
    head->addLayout(nameColumn, 1);
    layout->addLayout(head);

    // The checkbox's state comes from refresh; its toggles go back to ChatDetails.
    m_notificationButton = new QCheckBox(detailsText("com.corvanta.chat.details.notifications"), this);
    layout->addWidget(m_notificationButton);

    auto *membersRow = new QHBoxLayout;
    auto *membersTitle = new QLabel(detailsText("com.corvanta.chat.details.participants"), this);
    membersTitle->setTextFormat(Qt::PlainText);
    QFont bold = membersTitle->font();
    bold.setBold(true);
    membersTitle->setFont(bold);
    membersRow->addWidget(membersTitle);
    // While the members are read (off the main thread: a big group takes a moment), the sheet says so.
    m_membersLoadingLabel = new QLabel(detailsText("com.corvanta.chat.details.loadingMembers"), this);
    m_membersLoadingLabel->setTextFormat(Qt::PlainText);
    m_membersLoadingLabel->setAccessibleName(m_membersLoadingLabel->text());
    m_membersLoadingLabel->setForegroundRole(QPalette::PlaceholderText);
    m_membersLoadingLabel->hide();
    membersRow->addWidget(m_membersLoadingLabel);
    membersRow->addStretch(1);
    m_memberMenuButton = new QPushButton(detailsText("com.corvanta.chat.details.memberMenu"), this);
    m_addButton = new QPushButton(detailsText("com.corvanta.chat.details.addMember"), this);
    membersRow->addWidget(m_memberMenuButton);
    membersRow->addWidget(m_addButton);
    layout->addLayout(membersRow);
    // The member list uses the group model and the row delegate defined above.
    auto *list = new GroupMemberListView(this);
    m_outlineView = list;
    list->setModel(m_members);
    // The delegate is parented to the list, so it goes with it.
    list->setItemDelegate(new GroupMemberRowView(list));
    // Every row is one line of the same font: measured once, not a row at a time for the whole group.
    list->setUniformItemSizes(true);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setAccessibleName(detailsText("com.corvanta.chat.details.participants"));
    // The member menu acts on the chosen member: one scrolled out of view is no choice when the keyboard comes back.
    startKeysWhereTheUserLooks(list);
    // The title's mnemonic moves focus to the list.
    membersTitle->setBuddy(list);
    layout->addWidget(list, 1);

    // Clear and Leave sit at opposite ends of the bottom row.
    auto *bottom = new QHBoxLayout;
    m_clearButton = new QPushButton(detailsText("com.corvanta.chat.details.clear"), this);
    m_exitGroupButton = new QPushButton(detailsText("com.corvanta.chat.details.leave"), this);
    bottom->addWidget(m_clearButton);
    bottom->addStretch();
    bottom->addWidget(m_exitGroupButton);
    layout->addLayout(bottom);

    connect(close, &QPushButton::clicked, this, &QVKChatDetailsViewController::closeRequested);
    // Any change in ChatDetails re-derives names, buttons and the loading state in refresh.
    connect(m_details, &ChatDetails::changed, this, &QVKChatDetailsViewController::refresh);
    connect(m_details, &ChatDetails::pictureChanged, this,
            [this](const QImage &image) { showDetailsAvatar(m_avatarView, image); });
    connect(m_details, &ChatDetails::dismissRequested, this, &QVKChatDetailsViewController::closeRequested);
    // Leaving and clearing are passed on to whoever shows the sheet.
    connect(m_details, &ChatDetails::leftGroup, this, &QVKChatDetailsViewController::leftGroup);
    connect(m_details, &ChatDetails::conversationCleared, this, &QVKChatDetailsViewController::conversationCleared);
    // On toggled, not clicked: a screen reader's Toggle checks a box without a click.
    connect(m_notificationButton, &QCheckBox::toggled, this, [this](bool on) { m_details->setNotificationsOn(on); });
    connect(m_editGroupNameButton, &QPushButton::clicked, this, [this] {
        // Editing starts from the full name, not the elided one the label shows.
        m_groupNameEditTextField->setText(m_usernameLabel->fullText());
        m_editGroupNameStack->show();
        m_editGroupNameButton->hide();
        m_usernameLabel->hide();
        m_groupNameEditTextField->setFocus();
    });
    // Closing the editor brings back the label, clears the field and shows Rename again only where
    // the group's info may be changed.
    auto closeEditor = [this] {
        m_editGroupNameStack->hide();
        m_usernameLabel->show();
        m_editGroupNameButton->setVisible(m_details->allowModifyGroupInfo());
        m_groupNameEditTextField->clear();
    };
    connect(cancel, &QPushButton::clicked, this, closeEditor);
    // The text is read before closeEditor clears the field; in the other order every rename would
    // send an empty name.
    auto finish = [this, closeEditor] {
        const QString name = m_groupNameEditTextField->text();
        closeEditor();
        m_details->rename(name);
    };
    connect(confirm, &QPushButton::clicked, this, finish);
    // Return in the field saves just as Save does.
    connect(m_groupNameEditTextField, &QLineEdit::returnPressed, this, finish);
    connect(m_editButton, &QPushButton::clicked, this, &QVKChatDetailsViewController::choosePicture);
    // A loaded picture is sent through changePicture; the image is kept only when that call
    // reports the change as started.
    connect(m_pictureLoader, &GroupPictureLoader::loaded, this, [this](const QImage &image, const QByteArray &data) {
        if (m_details->changePicture(data))
            m_sentPicture = image;
    });
    // The new picture is shown only once ChatDetails confirms it, so a refused change leaves the
    // old one on screen.
    connect(m_details, &ChatDetails::pictureAccepted, this, [this] {
        if (!m_sentPicture.isNull())
            showDetailsAvatar(m_avatarView, m_sentPicture);
    });
    connect(m_addButton, &QPushButton::clicked, this, &QVKChatDetailsViewController::presentMemberPicker);
    // Right-click and the Menu key in the list open the same menu as the button.
    list->openMenu = [this](int row, const QPoint &at) { openMemberMenu(row, at); };
    // The button needs a current row, and clicking it without one does nothing; the menu opens at
    // the button's bottom-left corner.
    connect(m_memberMenuButton, &QPushButton::clicked, this, [this] {
        if (m_outlineView->currentIndex().isValid())
            openMemberMenu(m_outlineView->currentIndex().row(),
                           m_memberMenuButton->mapToGlobal(m_memberMenuButton->rect().bottomLeft()));
    });
    connect(m_exitGroupButton, &QPushButton::clicked, this, &QVKChatDetailsViewController::askLeave);
    // Clearing goes straight to ChatDetails; this sheet asks no question first.
    connect(m_clearButton, &QPushButton::clicked, m_details, &ChatDetails::clearConversation);
    // An explicit tab order through the sheet, from the rename button down to Leave.
    setTabOrder(m_editGroupNameButton, m_editButton);
    setTabOrder(m_editButton, m_notificationButton);
    setTabOrder(m_notificationButton, m_memberMenuButton);
    setTabOrder(m_memberMenuButton, m_addButton);
    setTabOrder(m_addButton, m_outlineView);
    setTabOrder(m_outlineView, m_clearButton);
    setTabOrder(m_clearButton, m_exitGroupButton);
    // One refresh at build time, so the buttons match an empty ChatDetails before any conversation
    // or services arrive.
    refresh();
}

void QVKChatDetailsViewController::receiveServices(const SessionServices &services)
{
    // Kept for the contact card and the member picker, which take their services from here.
    m_services = services;
    ChatDetails::Sources sources;
    sources.databaseManager = services.databaseManager;
    sources.chatManager = services.chatManager;
    sources.phonebookManager = services.phonebookManager;
    // A guarded pointer: the avatar lambdas stored in the sources do nothing once the manager is
    // gone.
    QPointer<QVKAvatarManager> avatars = services.avatarManager;
    sources.downloadGroupAvatar = [avatars](const QString &groupId, std::function<void(const QImage &)> done) {
        if (avatars)
            avatars->downloadAvatar(groupId, true, false, std::move(done));
    };
    // Reading the cache goes through readDetailsAvatar, so it runs on a worker as well.
    sources.readGroupAvatar = [avatars](const QString &groupId, std::function<void(const QImage &)> done) {
        readDetailsAvatar(avatars, groupId, true, std::move(done));
    };
    m_details->setSources(std::move(sources));
    // Reloaded only after the sources are set, so the read uses the new managers.
    m_details->reload();
}

void QVKChatDetailsViewController::setConversation(const QVConversationPtr &conversation)
{
    m_details->setConversation(conversation);
    // The flag is set for the rest of this event-loop turn and cleared by a queued call at the
    // next; exchange queues only one such call however often this runs within a turn.
    if (!std::exchange(m_readThisTurn, true))
        QMetaObject::invokeMethod(this, [this] { m_readThisTurn = false; }, Qt::QueuedConnection);
    // The default picture until the group's own is read (off the main thread) or downloaded.
    showDetailsAvatar(m_avatarView, QImage());
    // The picture is read or downloaded through the avatar sources given in receiveServices.
    m_details->loadPicture();
}

void QVKChatDetailsViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Each showing reads the members anew, but a group of 40,000 is not read twice when the sheet is set and
    // shown at once.
    const bool stopped = std::exchange(m_readStopped, false);
    // Shown in a later turn than setConversation: members and picture are read again. Set and
    // shown in the same turn: nothing more is read, unless a hide in between stopped the read.
    if (!m_readThisTurn) {
        m_details->reload();
        m_details->loadPicture();
    } else if (stopped) {
        m_details->reload(); // hidden and shown again in one turn: the read stopped at hiding starts again
    }
}

bool QVKChatDetailsViewController::hasUnsavedText() const
{
    // isVisibleTo counts the editor as open even while the whole sheet is hidden; text equal to
    // the current name counts as saved.
    return m_editGroupNameStack->isVisibleTo(this) && m_groupNameEditTextField->text() != m_usernameLabel->fullText();
}

QString QVKChatDetailsViewController::unsavedTextName() const
{
    // The group's full name fills the placeholder of the localised question.
    return chatText(QStringLiteral("com.corvanta.tarnel.chat.unsaved.rename")).arg(m_usernameLabel->fullText());
}

QWidget *QVKChatDetailsViewController::unsavedTextField() const { return m_groupNameEditTextField; }

void QVKChatDetailsViewController::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A closed sheet shows nothing a read still under way answers; showing it again reads anew.
    if (m_details->membersLoading()) {
        m_readStopped = true;
        m_details->stopReadingMembers();
    }
}

void QVKChatDetailsViewController::refresh()
{
    // Without a group, every group-only button stays hidden.
    const bool group = m_details->group() != nullptr;
    m_usernameLabel->setFullText(m_details->groupName());
    const bool editing = m_editGroupNameStack->isVisibleTo(this);
    // The Rename button stays hidden while the editor is open, even when permissions change during
    // editing.
    m_editGroupNameButton->setVisible(group && m_details->allowModifyGroupInfo() && !editing);
    m_editButton->setVisible(group && m_details->allowModifyGroupInfo());
    m_exitGroupButton->setVisible(group && m_details->allowLeave());
    m_addButton->setVisible(group && m_details->allowInvite());
    m_memberMenuButton->setVisible(m_details->anyMemberMenu());
    const bool loading = m_details->membersLoading();
    // Changed only when the loading state flips, so the list's description is not rewritten on
    // every refresh.
    if (m_membersLoadingLabel->isVisibleTo(this) != loading) {
        m_membersLoadingLabel->setVisible(loading);
        // The list says so too, as a screen reader meets it.
        m_outlineView->setAccessibleDescription(loading ? m_membersLoadingLabel->text() : QString());
    }
    // The blocker keeps this display update from firing toggled and writing the same value back
    // through setNotificationsOn.
    const QSignalBlocker shownOnly(m_notificationButton);
    m_notificationButton->setChecked(m_details->notificationsOn());
}

QList<QAction *> QVKChatDetailsViewController::memberActions(int row)
{
    QList<QAction *> actions;
    // A row outside the member list gives no actions, and openMemberMenu then shows no menu.
    if (row < 0 || row >= int(m_details->participants().size()))
        return actions;
    // The member is copied, so each action keeps its own copy even if the list resets before it is
    // triggered.
    const ChatDetails::Member member = m_details->participants()[size_t(row)];
    const ChatDetails::MemberMenu menu = m_details->menuFor(member);
    if (menu.makeAdmin) {
        // The actions are parented to the sheet; openMemberMenu deletes them once its menu closes.
        auto *a = new QAction(detailsText("com.corvanta.chat.details.makeAdmin"), this);
        connect(a, &QAction::triggered, this, [this, member] { m_details->makeAdmin(member); });
        actions << a;
    }
    if (menu.remove) {
        auto *a = new QAction(detailsText("com.corvanta.chat.details.remove"), this);
        connect(a, &QAction::triggered, this, [this, member] { m_details->removeMember(member); });
        actions << a;
    }
    if (menu.showContact()) {
        auto *a = new QAction(detailsText("com.corvanta.chat.details.showContact"), this);
        // Show Contact captures the row, which showContact checks again against the list when
        // triggered.
        connect(a, &QAction::triggered, this, [this, row] { showContact(row); });
        actions << a;
    }
    return actions;
}

void QVKChatDetailsViewController::askLeave()
{
    // An open question is brought forward instead of a second one being made.
    if (bringForward(m_leaveQuestion))
        return;
    auto *box = new QMessageBox(QMessageBox::Warning, detailsText("com.corvanta.chat.details.title"),
                                chatText(QStringLiteral("com.corvanta.tarnel.group.detail.exit.group.warning")),
                                QMessageBox::Yes | QMessageBox::Cancel, this);
    box->setObjectName(QStringLiteral("leaveGroupQuestion"));
    box->setTextFormat(Qt::PlainText);
    // Cancel is the default, so a stray Return does not leave the group.
    box->setDefaultButton(QMessageBox::Cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Only Yes leaves; Cancel, Escape and closing the box do nothing.
    connect(box, &QMessageBox::finished, this, [this, box] {
        if (box->clickedButton() == box->button(QMessageBox::Yes))
            m_details->leave();
    });
    // Kept so a second request reaches this box and leaveQuestion can return it.
    m_leaveQuestion = box;
    openBesideCalls(box);
}

QMessageBox *QVKChatDetailsViewController::leaveQuestion() const { return m_leaveQuestion; }

void QVKChatDetailsViewController::showContact(int row)
{
    // Logged and ignored: the list may have changed since the row was chosen.
    if (row < 0 || row >= int(m_details->participants().size())) {
        kChatDetailsSheetLog.info("cannot find contact");
        return;
    }
    const ChatDetails::Member member = m_details->participants()[size_t(row)];
    // One contact window at a time: the previous one is closed before the next opens.
    if (m_contactWindow)
        m_contactWindow->close();
    auto *card = new QVKContactDetailViewController(this);
    // The Window flag makes the card its own top-level window while the sheet still owns it.
    card->setWindowFlag(Qt::Window);
    card->setAttribute(Qt::WA_DeleteOnClose);
    ContactDetail::Sources sources;
    // Calls are placed through the same source the phonebook screens use.
    sources.placeCall = QVKPhonebookViewController::sourcesOf(m_services).placeCall;
    const QPointer<ContactNameResolver> resolver = m_services.contactNameResolver;
    // The resolver is guarded; once it is gone every number resolves to an empty name.
    sources.resolveName = [resolver](const QString &number) {
        return resolver ? resolver->resolve(number) : QString();
    };
    card->setRecord(m_details->memberRecord(member), std::move(sources), nullptr, m_services.avatarManager);
    const QString cardName = card->detail()->displayName().trimmed();
    // The member's name from the chat stands in when the card's display name is blank.
    card->setWindowTitle(cardName.isEmpty() ? member.name : cardName);
    card->installEventFilter(new ContactCardCloser(card));
    // Opened at 420×480.
    card->resize(420, 480);
    m_contactWindow = card;
    card->show();
    // Raised and activated so the card comes in front of the sheet that opened it.
    card->raise();
    card->activateWindow();
}

QVKContactDetailViewController *QVKChatDetailsViewController::contactWindow() const
{
    // Null when no card is open, including after the last one closed and deleted itself.
    return qobject_cast<QVKContactDetailViewController *>(m_contactWindow.data());
}

void QVKChatDetailsViewController::openMemberMenu(int row, const QPoint &at)
{
    const QList<QAction *> actions = memberActions(row);
    if (actions.isEmpty())
        return;
    // exec blocks until the menu closes, so a triggered action runs its handler before the actions
    // are deleted below.
    QMenu menu(this);
    menu.addActions(actions);
    menu.exec(at);
    qDeleteAll(actions);
}

void QVKChatDetailsViewController::choosePicture()
{
    auto *dialog = new QFileDialog(this, detailsText("com.corvanta.chat.details.changePicture"));
    // One existing file only; the loader's loaded signal, handled in the constructor, takes it
    // from there.
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setLabelText(QFileDialog::Accept, detailsText("com.corvanta.chat.picture.select"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog starts in the folder useFileDialogFolder gives it.
    useFileDialogFolder(dialog);
    connect(dialog, &QFileDialog::fileSelected, m_pictureLoader, &GroupPictureLoader::load);
    openBesideCalls(dialog);
}

void QVKChatDetailsViewController::presentMemberPicker()
{
    // A picker already presented blocks a second one.
    if (m_pickerAnimator)
        return;
    QList<QVXPhonebookRecordPtr> records, excluded;
    QVXPhonebookRecordPtr own;
    // Fills the candidates, the members to exclude and the user's own record through the
    // out-parameters.
    m_details->addMemberCandidates(records, excluded, own);
    auto *picker = new QVKIMContactSelectionViewController;
    picker->receiveServices(m_services);
    picker->configure(records, excluded, own);
    m_pickerAnimator = new QVKChatRoomPresentAnimator(this);
    // Each selection is handed straight to ChatDetails to add.
    connect(picker, &QVKIMContactSelectionViewController::didSelect, m_details, &ChatDetails::addMember);
    connect(picker, &QVKIMContactSelectionViewController::closeRequested, m_pickerAnimator,
            &QVKChatRoomPresentAnimator::dismiss);
    // The animator deletes itself once the picker has been dismissed.
    connect(m_pickerAnimator, &QVKChatRoomPresentAnimator::dismissed, m_pickerAnimator, &QObject::deleteLater);
    m_pickerAnimator->present(picker, this);
    // Focus lands in the search field so typing filters right away.
    picker->searchField()->setFocus();
}

// ---- one-to-one details -------------------------------------------------------------------------------------

QVKOneToOneChatDetailsViewController::QVKOneToOneChatDetailsViewController(QWidget *parent) : QWidget(parent)
{
    setAccessibleName(detailsText("com.corvanta.chat.details.title"));
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    QPushButton *close = nullptr;
    layout->addWidget(detailsTitleBar(this, detailsText("com.corvanta.chat.details.title"), close));
    // A short card (the sheet is 162 high): the picture beside the person's lines and the switch.
    layout->setSpacing(4);
    auto *card = new QHBoxLayout;
    m_avatarView = new QLabel(this);
    m_avatarView->setTextFormat(Qt::PlainText);
    m_avatarView->setAccessibleName(detailsText("com.corvanta.chat.details.picture"));
    card->addWidget(m_avatarView, 0, Qt::AlignTop);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(2);
    m_usernameLabel = boldLabel(this);
    m_extensionLabel = new QLabel(this);
    m_extensionLabel->setTextFormat(Qt::PlainText);
    m_emailLabel = new QLabel(this);
    m_emailLabel->setTextFormat(Qt::PlainText);
    // All three lines can be selected with the mouse and are stacked in the same column.
    for (QLabel *label : {static_cast<QLabel *>(m_usernameLabel), m_extensionLabel, m_emailLabel}) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        lines->addWidget(label);
    }
    m_notificationCheckButton = new QCheckBox(detailsText("com.corvanta.chat.details.notifications"), this);
    // On by default until a conversation with a stored setting says otherwise.
    m_notificationCheckButton->setChecked(true);
    lines->addWidget(m_notificationCheckButton);
    lines->addStretch();
    card->addLayout(lines, 1);
    layout->addLayout(card, 1);
    connect(close, &QPushButton::clicked, this, &QVKOneToOneChatDetailsViewController::closeRequested);
    // Unchecking turns notifications off for the conversation; with no conversation set, a toggle
    // changes nothing stored.
    connect(m_notificationCheckButton, &QCheckBox::toggled, this, [this](bool on) {
        if (m_conversation)
            m_conversation->setNotificationOff(!on);
    });
}

void QVKOneToOneChatDetailsViewController::receiveServices(const SessionServices &services)
{
    m_services = services;
    // Runs setConversation again so the details are looked up with the phonebook now available.
    if (m_conversation)
        setConversation(m_conversation);
}

void QVKOneToOneChatDetailsViewController::setConversation(const QVConversationPtr &conversation)
{
    m_conversation = conversation;
    // No conversation gives empty details, so all three lines are hidden below.
    const OneToOneDetails d =
        conversation ? OneToOneDetails::of(*conversation, m_services.phonebookManager) : OneToOneDetails{};
    const std::pair<QLabel *, QString> fields[] = {
        {m_usernameLabel, d.name}, {m_extensionLabel, d.userId}, {m_emailLabel, d.email}};
    for (const auto &[label, text] : fields) {
        // The name goes through the eliding label's full text; the other two are plain labels.
        if (label == m_usernameLabel)
            m_usernameLabel->setFullText(text);
        else
            label->setText(text);
        // Empty lines are hidden rather than left as blank space.
        label->setVisible(!text.isEmpty());
    }
    showDetailsAvatar(m_avatarView, QImage());
    // The person's picture: read off the main thread, else downloaded; shown while the sheet still shows them.
    const QVContactPtr remote = conversation ? conversation->remoteContact() : nullptr;
    const QString userId = remote ? remote->userId() : QString();
    QPointer<QVKAvatarManager> avatars = m_services.avatarManager;
    QPointer<QVKOneToOneChatDetailsViewController> self(this);
    // Every result comes back on the main thread and is shown only while the sheet exists and
    // still shows the same conversation; a picture for an earlier conversation is dropped.
    auto show = [self, conversation](const QImage &image) {
        runOnMainThread([self, conversation, image] {
            if (self && self->m_conversation == conversation && !image.isNull())
                showDetailsAvatar(self->m_avatarView, image);
        });
    };
    // The cache is tried first; a null result there starts a download from the main thread, which
    // reports through the same show.
    readDetailsAvatar(avatars, userId, false, [avatars, userId, show](const QImage &image) {
        if (!image.isNull()) {
            show(image);
            return;
        }
        runOnMainThread([avatars, userId, show] {
            if (avatars && !userId.isEmpty())
                avatars->downloadAvatar(userId, false, false, show);
        });
    });
    // With no stored notification key the checkbox keeps its current state; the blocker stops the
    // update from writing the value back.
    if (conversation && !conversation->notificationOffKey().isNull()) {
        const QSignalBlocker shownOnly(m_notificationCheckButton);
        m_notificationCheckButton->setChecked(!conversation->isNotificationOff());
    }
}

// ---- group creation -----------------------------------------------------------------------------------------

QVKGroupCreationViewController::QVKGroupCreationViewController(QWidget *parent)
    : QWidget(parent), m_picker(new QVKIMContactSelectionViewController(this)),
      m_form(new GroupCreationForm(&m_picker->picker(), this)), m_pictureLoader(new GroupPictureLoader(this))
{
    setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.newChat.group")));
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    QPushButton *close = nullptr;
    layout->addWidget(detailsTitleBar(this, chatText(QStringLiteral("com.corvanta.chat.newChat.group")), close));
    auto *head = new QHBoxLayout;
    m_avatarView = new QLabel(this);
    m_avatarView->setTextFormat(Qt::PlainText);
    m_avatarView->setAccessibleName(detailsText("com.corvanta.chat.details.picture"));
    // The default group picture shows until the form has a chosen one.
    showDetailsAvatar(m_avatarView, QVConversation::defaultAvatarImage(true));
    head->addWidget(m_avatarView);
    auto *nameColumn = new QVBoxLayout;
    auto *nameLabel = new QLabel(chatText(QStringLiteral("com.corvanta.chat.newGroup.name")), this);
    nameLabel->setTextFormat(Qt::PlainText);
    m_groupNameTextField = new QLineEdit(this);
    m_groupNameTextField->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.newGroup.name.accessibleName")));
    nameLabel->setBuddy(m_groupNameTextField);
    m_chooseAvatarButton = new QPushButton(detailsText("com.corvanta.chat.newGroup.picture"), this);
    nameColumn->addWidget(nameLabel);
    nameColumn->addWidget(m_groupNameTextField);
    nameColumn->addWidget(m_chooseAvatarButton, 0, Qt::AlignLeft);
    head->addLayout(nameColumn, 1);
    layout->addLayout(head);
    // A function-local static: the factory is installed once, at the first construction, however
    // many sheets are built.
    static const bool validationAccessible = [] {
        QAccessible::installFactory(detailsValidationAccessible);
        return true;
    }();
    Q_UNUSED(validationAccessible)
    m_warningLabel = new DetailsValidationLabel(this);
    m_warningLabel->hide();
    layout->addWidget(m_warningLabel);
    // Several contacts can be picked, and the picker's own buttons give way to this sheet's Cancel
    // and Create.
    m_picker->setCanSelectMultipleContact(true);
    m_picker->setButtonsShown(false);
    layout->addWidget(m_picker, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *cancel = new QPushButton(chatText(QStringLiteral("com.corvanta.chat.newChat.cancel")), this);
    m_doneButton = new QPushButton(chatText(QStringLiteral("com.corvanta.chat.newGroup.create")), this);
    m_doneButton->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(m_doneButton);
    layout->addLayout(buttons);

    // Every edit of the name reaches the form, which recomputes its warning.
    connect(m_groupNameTextField, &QLineEdit::textChanged, m_form, &GroupCreationForm::setGroupName);
    connect(m_form, &GroupCreationForm::warningChanged, this, [this] {
        static_cast<DetailsValidationLabel *>(m_warningLabel)->showText(m_form->warning());
        // The field at fault also carries the text, for a reader that lands on it.
        m_groupNameTextField->setAccessibleDescription(m_form->warning());
    });
    connect(m_form, &GroupCreationForm::pictureChanged, this,
            [this] { showDetailsAvatar(m_avatarView, m_form->avatarImage()); });
    // A loaded picture goes to the form, and its pictureChanged shows it through avatarImage.
    connect(m_pictureLoader, &GroupPictureLoader::loaded, m_form, &GroupCreationForm::setPicture);
    connect(m_form, &GroupCreationForm::groupCreated, this, &QVKGroupCreationViewController::groupCreated);
    connect(m_form, &GroupCreationForm::dismissRequested, this, [this] {
        // Set before anything else, so hasUnsavedText reports nothing while the sheet is being
        // dismissed; dismissCompletion then runs before closeRequested is emitted.
        m_closing = true;
        if (dismissCompletion)
            dismissCompletion();
        emit closeRequested();
    });
    // Create, Cancel and the title bar's close all go through the form, which decides when to
    // dismiss.
    connect(m_doneButton, &QPushButton::clicked, m_form, &GroupCreationForm::done);
    connect(cancel, &QPushButton::clicked, m_form, &GroupCreationForm::dismiss);
    connect(close, &QPushButton::clicked, m_form, &GroupCreationForm::dismiss);
    connect(m_chooseAvatarButton, &QPushButton::clicked, this, [this] {
        auto *dialog = new QFileDialog(this, detailsText("com.corvanta.chat.newGroup.picture"));
        dialog->setFileMode(QFileDialog::ExistingFile);
        // The filter lists only JPEG and PNG files.
        dialog->setNameFilter(detailsText("com.corvanta.chat.picture.filter")
                              + QStringLiteral(" (*.jpeg *.png *.jpg)"));
        dialog->setLabelText(QFileDialog::Accept, detailsText("com.corvanta.chat.picture.select"));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        connect(dialog, &QFileDialog::fileSelected, this, &QVKGroupCreationViewController::choosePictureFile);
        openBesideCalls(dialog);
    });
    // From the name field, Tab goes to the picture button and then into the picker's search.
    setTabOrder(m_groupNameTextField, m_chooseAvatarButton);
    setTabOrder(m_chooseAvatarButton, m_picker->searchField());
}

void QVKGroupCreationViewController::receiveServices(const SessionServices &services)
{
    m_picker->receiveServices(services);
    QList<QVXPhonebookRecordPtr> records;
    QVXPhonebookRecordPtr own;
    // Without a phonebook the picker gets no records and no own record.
    if (QVXPhonebookManager *phonebook = services.phonebookManager) {
        records = phonebook->localImRecords();
        QVXPhonebookManager::sortRecords(records);
        // The database manager is held weakly; the user's own record is looked up only while it
        // and its local contact exist.
        if (const auto database = services.databaseManager.lock(); database && database->localContact())
            own = phonebook->recordWithImUser(database->localContact()->userId(), QString());
    }
    // Nobody is excluded: any local chat contact may be chosen.
    m_picker->configure(records, {}, own);
}

// Called from the file dialog; the loader's loaded signal forwards the result to the form.
void QVKGroupCreationViewController::choosePictureFile(const QString &filePath) { m_pictureLoader->load(filePath); }

bool QVKGroupCreationViewController::hasUnsavedText() const
{
    // A name of blanks is a name too.
    return !m_closing && !m_groupNameTextField->text().isEmpty();
}

QString QVKGroupCreationViewController::unsavedTextName() const
{
    // A fixed question naming the new group form, with no name filled in.
    return chatText(QStringLiteral("com.corvanta.tarnel.chat.unsaved.newGroup"));
}

QWidget *QVKGroupCreationViewController::unsavedTextField() const { return m_groupNameTextField; }

void registerChatDetailsScreens(ScreenRegistry &registry)
{
    // All three sheets share one storyboard name and are told apart by scene name; each factory
    // builds its sheet under the given parent.
    const QString storyboard = QStringLiteral("QVKChatStoryboard");
    registry.registerScene(storyboard, QStringLiteral("QVKChatDetailsViewController"),
                           [](QWidget *parent) { return new QVKChatDetailsViewController(parent); });
    registry.registerScene(storyboard, QStringLiteral("QVKOneToOneChatDetailsViewController"),
                           [](QWidget *parent) { return new QVKOneToOneChatDetailsViewController(parent); });
    registry.registerScene(storyboard, QStringLiteral("QVKGroupCreationViewController"),
                           [](QWidget *parent) { return new QVKGroupCreationViewController(parent); });
}

} // namespace tarnel
