#include "ui/chat/list/ChatListWidgets.h"
#include "ui/chat/common/ChatSheets.h"
#include "ui/chat/common/ConversationPictures.h"
#include "ui/chat/common/ConversationRowText.h"

#include "account/AccountEvents.h"
#include "account/QVXWebSocketManager.h"
#include "chat/ChatEvents.h"
#include "chat/ChatRoles.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVXPersistenceController.h"
#include "directory/QVKAvatarManager.h"
#include "directory/QVXPhonebookManager.h"
#include "directory/QVXPhonebookRecord.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/details/ChatDetailsWidgets.h"
#include "ui/chat/pickers/ChatPickerWidgets.h"
#include "ui/common/KeyboardRows.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/SharedViews.h"
#include "ui/common/TableKit.h"
#include "ui/common/Theme.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnel {

using namespace chatstore;

namespace {

constexpr int kChatRowHeight = 72;
constexpr int kChatSectionHeight = 34;
constexpr int kChatRowPadding = 10;
constexpr int kChatAvatarSide = 44;
constexpr int kTitleStatusGap = 12;

bool isChatSectionRow(const QModelIndex &index)
{
    const QVariant kind = index.data(ChatSearchResultModel::KindRole);
    return kind.isValid() && kind.toInt() == int(ChatSearchResultModel::RowKind::section);
}

// Draws `text` on one line from `x`, the part `match` (start, length) names in bold in the text colour. A line
// break in it (a message of several lines) shows as a blank: the row has one line for it.
void paintMarkedLine(QPainter *painter, const QRect &line, const QString &shown, QPoint match, const QFont &font,
                     const QColor &plain, const QColor &strong)
{
    if (shown.isEmpty() || line.width() <= 0)
        return;
    const QString text = chatlist::oneLine(shown);
    painter->save();
    painter->setClipRect(line, Qt::IntersectClip);
    if (match.x() < 0) {
        painter->setFont(font);
        painter->setPen(plain);
        painter->drawText(line, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                          QFontMetrics(font).elidedText(text, Qt::ElideRight, line.width()));
        painter->restore();
        return;
    }
    QFont bold = font;
    bold.setBold(true);
    int x = line.left();
    auto run = [&](const QString &piece, const QFont &f, const QColor &color) {
        if (piece.isEmpty() || x >= line.right())
            return;
        painter->setFont(f);
        painter->setPen(color);
        painter->drawText(QRect(x, line.top(), line.right() - x, line.height()),
                          Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, piece);
        x += QFontMetrics(f).horizontalAdvance(piece);
    };
    run(text.left(match.x()), font, plain);
    run(text.mid(match.x(), match.y()), bold, strong);
    run(text.mid(match.x() + match.y()), font, plain);
    painter->restore();
}

// One cell for the list and the search results, painted from the model (no widget per row): the picture,
// the name (bold) with the time and delivery mark at the right, the preview beneath with the unread bubble at
// the right. A section row of the search is its title in bold on the alternate base colour.
class QVKConversationCellView : public QVKTableRowView
{
public:
    using QVKTableRowView::QVKTableRowView;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        if (isChatSectionRow(index)) {
            paintSectionRow(painter, option, index);
            return;
        }
        QVKTableRowView::paint(painter, option, index);
        PictureRowPainter row(painter, option, QMargins(kChatRowPadding, 0, kChatRowPadding, 0));
        const QColor strong = row.strong;
        const QColor grey = row.grey;
        const int lineHeight = row.lineHeight;
        row.paintPicture(index.data(ConversationListModel::AvatarRole).value<QImage>(), kChatAvatarSide,
                         kChatRowPadding);
        const QRect top = row.upperLine(2);
        QRect bottom = row.lowerLine(2);

        QFont small = option.font;
        small.setPointSizeF(option.font.pointSizeF() * 0.85);
        const QString time = index.data(ConversationListModel::TimeRole).toString();
        QRect nameLine = top;
        if (!time.isEmpty()) {
            const int width = QFontMetrics(small).horizontalAdvance(time);
            painter->setFont(small);
            painter->setPen(grey);
            painter->drawText(QRect(top.right() + 1 - width, top.top(), width, top.height()),
                              Qt::AlignVCenter | Qt::AlignRight, time);
            nameLine.setRight(top.right() - width - kChatRowPadding);
        }
        const qint64 unread = index.data(ConversationListModel::UnreadCountRole).toLongLong();
        if (unread != 0) {
            const QRect bubble =
                paintUnreadBubble(painter, option, unread, bottom.right(), bottom.top() + lineHeight / 2, lineHeight);
            bottom.setRight(bubble.left() - kChatRowPadding);
        }
        QFont nameFont = option.font;
        nameFont.setBold(true);
        const QVariant nameMatch = index.data(ChatSearchResultModel::NameMatchRole);
        paintMarkedLine(painter, nameLine, index.data().toString(),
                        nameMatch.isValid() ? nameMatch.toPoint() : QPoint(-1, 0), nameFont, strong, strong);
        const QVariant previewMatch = index.data(ChatSearchResultModel::PreviewMatchRole);
        paintMarkedLine(painter, bottom, index.data(ConversationListModel::PreviewRole).toString(),
                        previewMatch.isValid() ? previewMatch.toPoint() : QPoint(-1, 0), option.font, grey, strong);
    }

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        // No width of its own: the list gives every row the viewport's width (a width taken from the option
        // was that of another moment, and made the list wider than its pane).
        return QSize(0, isChatSectionRow(index) ? kChatSectionHeight : kChatRowHeight);
    }

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QVKTableRowView::initStyleOption(option, index);
        if (!isChatSectionRow(index)) {
            // The cell paints its own lines; the style draws only what lies beneath them.
            option->text.clear();
            option->features &= ~QStyleOptionViewItem::HasDisplay;
            option->icon = QIcon();
            option->features &= ~QStyleOptionViewItem::HasDecoration;
        }
    }
};

// A list of rows that opens the current row on Enter or Return as on a click.
class ChatRowsView : public QListView
{
public:
    explicit ChatRowsView(QWidget *parent) : QListView(parent)
    {
        setItemDelegate(new QVKConversationCellView(this));
        setUniformItemSizes(false);
        setSelectionMode(QAbstractItemView::SingleSelection);
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        setFrameShape(QFrame::NoFrame);
        setEditTriggers(QAbstractItemView::NoEditTriggers);
        // The list moves under the keyboard (conversations come to the top as messages arrive, the user scrolls):
        // when the keyboard comes back, a row chosen before and out of view since is no choice.
        startKeysWhereTheUserLooks(this);
    }
    std::function<void(int row)> open;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
            if (open)
                open(currentIndex().row());
            return;
        }
        QListView::keyPressEvent(event);
    }

    // A screen reader's action on a row selects it without moving the current row (a click, the arrows and
    // the list's own selecting all move it too): such a selection opens the row, as a click and Enter do.
    void selectionChanged(const QItemSelection &selected, const QItemSelection &deselected) override
    {
        QListView::selectionChanged(selected, deselected);
        if (selected.indexes().isEmpty())
            return;
        const QPersistentModelIndex index = selected.indexes().front();
        // Looked at once the selecting is over: a click or an arrow sets the current row after selecting.
        QMetaObject::invokeMethod(
            this,
            [this, index] {
                if (!index.isValid() || !selectionModel() || !selectionModel()->isSelected(index)
                    || currentIndex() == index)
                    return;
                selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
                if (open)
                    open(index.row());
            },
            Qt::QueuedConnection);
    }

    // A current row that leaves the list (pushed past the loaded rows by newer conversations, deleted) is no choice
    // either: Qt would make the row that took its place current, and Enter would open a conversation the user never
    // chose. The keyboard starts from what is in view again.
    void rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) override
    {
        forgetCurrentLeaving(this, parent, start, end);
        QListView::rowsAboutToBeRemoved(parent, start, end);
    }
};

QLabel *chatCentredLabel(const QString &key, QWidget *parent, bool title)
{
    auto *label = new QLabel(chatText(key), parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    if (title) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 1.3);
        font.setBold(true);
        label->setFont(font);
    } else {
        label->setForegroundRole(QPalette::PlaceholderText);
    }
    return label;
}

QWidget *chatPlaceholder(const QString &titleKey, const QString &detailKey, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->addStretch();
    layout->addWidget(chatCentredLabel(titleKey, box, true));
    layout->addWidget(chatCentredLabel(detailKey, box, false));
    layout->addStretch();
    box->setAccessibleName(chatText(titleKey));
    return box;
}

QMenu *newConversationMenu(QWidget *owner, const std::function<void()> &single, const std::function<void()> &group)
{
    auto *menu = new QMenu(owner);
    QObject::connect(menu->addAction(chatText(QStringLiteral("com.corvanta.chat.newChat.single"))), &QAction::triggered,
                     owner, single);
    QObject::connect(menu->addAction(chatText(QStringLiteral("com.corvanta.chat.newChat.group"))), &QAction::triggered,
                     owner, group);
    return menu;
}

} // namespace

// ---- list pane ----------------------------------------------------------------------------------------------

QVKChatListViewController::QVKChatListViewController(QWidget *parent) : QWidget(parent), m_list(new ChatList(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(8, 8, 8, 8);
    m_searchField = new QLineEdit(this);
    enableNamedClearButton(m_searchField);
    m_searchField->setPlaceholderText(chatText(QStringLiteral("com.corvanta.chat.list.search.placeholder")));
    m_searchField->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.list.search.accessibleName")));
    bar->addWidget(m_searchField, 1);
    m_newButton = new QToolButton(this);
    m_newButton->setIcon(Theme::themed(QStringLiteral("document-new")));
    // Without that icon in the desktop's theme the button still says what it does.
    if (m_newButton->icon().isNull())
        m_newButton->setText(chatText(QStringLiteral("com.corvanta.chat.newConversation.short")));
    m_newButton->setToolTip(chatText(QStringLiteral("com.corvanta.chat.newConversation.accessibleName")));
    m_newButton->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.newConversation.accessibleName")));
    dropMenuOnClick(m_newButton);
    m_newButton->setMenu(newConversationMenu(
        this, [this] { emit singleChatRequested(); }, [this] { emit groupChatRequested(); }));
    bar->addWidget(m_newButton);
    layout->addLayout(bar);

    m_views = new QStackedWidget(this);
    auto *listView = new ChatRowsView(m_views);
    listView->open = [this](int row) { m_list->activateConversationRow(row); };
    m_listView = listView;
    auto *searchView = new ChatRowsView(m_views);
    searchView->open = [this](int row) { m_list->activateSearchRow(row); };
    m_searchView = searchView;
    m_listView->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.list.accessibleName")));
    m_searchView->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.list.search.accessibleName")));
    m_searchView->setModel(m_list->searchResults());
    m_views->addWidget(m_listView);
    m_views->addWidget(m_searchView);
    layout->addWidget(m_views, 1);
    connect(m_listView, &QListView::clicked, this,
            [this](const QModelIndex &i) { m_list->activateConversationRow(i.row()); });
    connect(m_searchView, &QListView::clicked, this,
            [this](const QModelIndex &i) { m_list->activateSearchRow(i.row()); });

    connect(m_searchField, &QLineEdit::textChanged, m_list, &ChatList::search);
    connect(m_list, &ChatList::searchingChanged, this,
            [this](bool searching) { m_views->setCurrentWidget(searching ? m_searchView : m_listView); });
    connect(m_list, &ChatList::reloaded, this, &QVKChatListViewController::selectRow);
    // Down goes from the field into what it lists (the results while searching), Return opens the chosen
    // result (else the first).
    downEntersResults(m_searchField, m_searchView);
    downEntersResults(m_searchField, m_listView);
    m_searchField->installEventFilter(this);
    setTabOrder(m_searchField, m_newButton);
    setTabOrder(m_newButton, m_listView);
    setTabOrder(m_listView, m_searchView);
    modelsChanged();
}

void QVKChatListViewController::modelsChanged()
{
    m_listView->setModel(m_list->conversations());
    m_searchField->clear();
}

void QVKChatListViewController::selectRow(int row)
{
    auto *selection = m_listView->selectionModel();
    if (!selection)
        return;
    if (row < 0) {
        // No row is open: none looks it, not even the one that took a deleted row's place as the current.
        selection->clear();
        return;
    }
    const QModelIndex at = m_listView->model()->index(row, 0);
    // While the keyboard is in the list, its row is the user's alone: the one the user moved to (rows follow their
    // conversations as the list re-sorts) is the one Enter opens, not the open one wherever it went; and with none
    // chosen, the keys start from what is in view, not from the open row out of it.
    if (m_listView->hasFocus() && m_listView->currentIndex() != at)
        return;
    // The list shows a conversation newly opened (a notification, a search hit); for a reload of the same one it
    // stays where it is: the user may be reading elsewhere in it.
    const bool newlyOpen = std::exchange(m_selectedOpen, m_list->openConversation()) != m_list->openConversation();
    const bool autoScroll = m_listView->hasAutoScroll();
    m_listView->setAutoScroll(autoScroll && newlyOpen);
    selection->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect);
    m_listView->setAutoScroll(autoScroll);
}

QModelIndex QVKChatListViewController::firstResult(int from) const
{
    const QAbstractItemModel *model = m_searchView->model();
    for (int row = std::max(from, 0); model && row < model->rowCount(); ++row)
        if (model->index(row, 0).flags() & Qt::ItemIsSelectable)
            return model->index(row, 0);
    return {};
}

bool QVKChatListViewController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_searchField || event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent *>(event)->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && m_list->isSearching()) {
        const QModelIndex current = m_searchView->currentIndex();
        const QModelIndex chosen =
            current.isValid() && (current.flags() & Qt::ItemIsSelectable) ? current : firstResult();
        if (chosen.isValid())
            m_list->activateSearchRow(chosen.row());
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void QVKChatListViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_list->reloadConversations();
}

// ---- empty room ---------------------------------------------------------------------------------------------

QVKEmptyChatRoomViewController::QVKEmptyChatRoomViewController(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    m_notice = new QLabel(this);
    m_notice->setAlignment(Qt::AlignCenter);
    m_notice->setWordWrap(true);
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->hide();
    layout->addWidget(m_notice);
    layout->addWidget(chatPlaceholder(QStringLiteral("com.corvanta.chat.emptyRoom.title"),
                                      QStringLiteral("com.corvanta.chat.emptyRoom.detail"), this));
}

void QVKEmptyChatRoomViewController::setNotice(const QString &text)
{
    m_notice->setText(text);
    m_notice->setAccessibleName(text);
    m_notice->setVisible(!text.isEmpty());
}

QString QVKEmptyChatRoomViewController::notice() const { return m_notice->text(); }

// ---- split view ---------------------------------------------------------------------------------------------

QVKChatSplitViewController::QVKChatSplitViewController(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_listVC = new QVKChatListViewController(m_splitter);
    m_listVC->setMinimumWidth(300);
    m_listVC->setMaximumWidth(400);
    m_room = new QStackedWidget(m_splitter);
    m_emptyRoom = new QVKEmptyChatRoomViewController(m_room);
    m_roomVC = new QVKChatRoomViewController(m_room);
    m_room->addWidget(m_emptyRoom);
    m_room->addWidget(m_roomVC);
    m_splitter->addWidget(m_listVC);
    m_splitter->addWidget(m_room);
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setChildrenCollapsible(false);
    layout->addWidget(m_splitter);
    connect(m_room, &QStackedWidget::currentChanged, this, &QVKChatSplitViewController::roomPaneChanged);
    // The open conversation was deleted: the empty pane takes the room's place and says why.
    connect(m_roomVC, &QVKChatRoomViewController::conversationClosed, this, [this](const QString &why) {
        m_emptyRoom->setNotice(why);
        m_room->setCurrentWidget(m_emptyRoom);
    });
}

QWidget *QVKChatSplitViewController::roomPane() const { return m_room->currentWidget(); }

void QVKChatSplitViewController::loadConversation(const QVConversationPtr &conversation,
                                                  const QVMessagePtr &targetMessage)
{
    m_emptyRoom->setNotice(QString());
    m_roomVC->loadConversation(conversation, targetMessage);
    m_room->setCurrentWidget(m_roomVC->room().conversation() ? static_cast<QWidget *>(m_roomVC) : m_emptyRoom);
}

// ---- root ---------------------------------------------------------------------------------------------------

QVKChatRootViewController::QVKChatRootViewController(QWidget *parent)
    : QWidget(parent), m_state(new ChatRootState(this)), m_groupFlow(new GroupCreationFlow(this))
{
    setWindowTitle(chatText(QStringLiteral("com.corvanta.chat.title")));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(12, 6, 8, 6);
    // A layout inside another takes its spacing, and the tab's is none: the title and the connection state
    // ran together ("ChatDisconnected").
    bar->setSpacing(kTitleStatusGap);
    auto *title = new QLabel(chatText(QStringLiteral("com.corvanta.chat.title")), this);
    title->setTextFormat(Qt::PlainText);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    title->setFont(titleFont);
    bar->addWidget(title);
    m_titleLabel = title;
    m_statusLabel = new QLabel(this);
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_statusLabel->setForegroundRole(QPalette::PlaceholderText);
    m_statusLabel->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.status.accessibleName")));
    bar->addWidget(m_statusLabel, 1);
    m_newButton = new QToolButton(this);
    m_newButton->setText(chatText(QStringLiteral("com.corvanta.chat.newConversation")));
    m_newButton->setIcon(Theme::themed(QStringLiteral("document-new")));
    m_newButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_newButton->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.newConversation.accessibleName")));
    dropMenuOnClick(m_newButton);
    m_newButton->setMenu(newConversationMenu(
        this, [this] { presentNewChatSheet(NewChatKind::single); },
        [this] { presentNewChatSheet(NewChatKind::group); }));
    bar->addWidget(m_newButton);
    layout->addLayout(bar);

    m_body = new QStackedWidget(this);
    m_split = new QVKChatSplitViewController(m_body);
    m_noChatLayer = chatPlaceholder(QStringLiteral("com.corvanta.chat.noChat.title"),
                                    QStringLiteral("com.corvanta.chat.noChat.detail"), m_body);
    m_body->addWidget(m_split);
    m_body->addWidget(m_noChatLayer);
    layout->addWidget(m_body, 1);

    auto *list = m_split->chatListVC();
    connect(list, &QVKChatListViewController::singleChatRequested, this,
            [this] { presentNewChatSheet(NewChatKind::single); });
    connect(list, &QVKChatListViewController::groupChatRequested, this,
            [this] { presentNewChatSheet(NewChatKind::group); });
    connect(&list->chatList(), &ChatList::conversationActivated, this,
            [this](const QVConversationPtr &c, const QVMessagePtr &m) { showConversation(c, m); });
    connect(m_state, &ChatRootState::titleChanged, this, [this](const QString &text) { m_statusLabel->setText(text); });
    connect(m_state, &ChatRootState::noChatLayerChanged, this,
            [this](bool shown) { m_body->setCurrentWidget(shown ? m_noChatLayer : static_cast<QWidget *>(m_split)); });
    connect(m_groupFlow, &GroupCreationFlow::groupReady, this,
            [this](const QVGroupConversationPtr &group) { showConversation(group); });
    // After a forward the room shows the conversation the message went to, selected in the list.
    connect(m_split->chatRoomVC(), &QVKChatRoomViewController::conversationRequested, this,
            [this](const QVConversationPtr &c) { showConversation(c); });
    // The open conversation went (deleted, cleared): nothing is open, so no row stays selected.
    connect(m_split->chatRoomVC(), &QVKChatRoomViewController::conversationClosed, this, [this] {
        m_shown.reset();
        m_target.reset();
        auto &list = m_split->chatListVC()->chatList();
        list.setOpenConversation(nullptr);
        list.reloadConversations();
    });
    // A reload may bring the first conversation (or take the last one away).
    connect(&list->chatList(), &ChatList::reloaded, m_state, &ChatRootState::updateNoChatLayer);
    connect(m_split, &QVKChatSplitViewController::roomPaneChanged, this, &QVKChatRootViewController::followPaneChange);
    connect(m_body, &QStackedWidget::currentChanged, this, &QVKChatRootViewController::followPaneChange);
    observe();
}

QVKChatRootViewController::~QVKChatRootViewController() = default;

void QVKChatRootViewController::observe()
{
    auto *chatEvents = new chat::ChatEvents(this);
    connect(chatEvents, &chat::ChatEvents::connectionDidUpdate, this, [this] { m_state->updateTitle(); });
    connect(chatEvents, &chat::ChatEvents::fetchMessageDidUpdate, this, [this] { m_state->updateTitle(); });
    connect(new AccountEvents(this), &AccountEvents::webSocketDidFail, this, [this] { m_state->webSocketDidFail(); });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            m_state->applicationDidBecomeActive();
    });
}

ChatList::Sources QVKChatRootViewController::listSourcesOf(const SessionServices &services)
{
    ChatList::Sources sources;
    sources.databaseManager = services.databaseManager.lock();
    QPointer<QVXPhonebookManager> phonebook = services.phonebookManager;
    sources.phonebookName = [phonebook](const QString &userId) {
        if (!phonebook || userId.isEmpty())
            return QString();
        const QVXPhonebookRecordPtr record = phonebook->recordWithImUser(userId, QString());
        return record ? record->displayName() : QString();
    };
    // Pictures read off the main thread, fetched when the cache has none.
    if (services.avatarManager)
        sources.avatar = ConversationPictures::rowLookup(services.avatarManager);
    return sources;
}

ChatRootState::Sources QVKChatRootViewController::rootSourcesOf(const SessionServices &services)
{
    ChatRootState::Sources sources;
    QPointer<chat::QVChatManager> chat = services.chatManager;
    // Each asks the manager of now: it may have gone (sign-out) since the tab was given it.
    sources.streamState = [chat]() -> std::optional<int> {
        const chat::ChatFetching *fetching = chat::chatFetching(chat);
        return fetching ? fetching->chatStreamState() : std::nullopt;
    };
    sources.fetchState = [chat] {
        const chat::ChatFetching *fetching = chat::chatFetching(chat);
        return fetching ? int(fetching->fetchMessageState()) : 0;
    };
    sources.isInitSuccess = [chat] {
        const chat::ChatFetching *fetching = chat::chatFetching(chat);
        return fetching && fetching->isInitSuccess();
    };
    sources.connect = [chat] {
        if (chat::ChatFetching *fetching = chat::chatFetching(chat))
            fetching->connectChatStream();
    };
    sources.startFailed = [chat] {
        const chat::ChatFetching *fetching = chat::chatFetching(chat);
        return fetching && fetching->startFailed();
    };
    sources.sendInitRequest = [chat] {
        if (chat::ChatFetching *fetching = chat::chatFetching(chat))
            fetching->sendInitRequest();
    };
    sources.reconnect = [chat] {
        if (chat::ChatFetching *fetching = chat::chatFetching(chat))
            fetching->reconnectChatStream();
    };
    // hasConversations: the tab's own list (see setSources).
    return sources;
}

void QVKChatRootViewController::receiveServices(const SessionServices &services)
{
    m_services = services;
    m_split->chatRoomVC()->receiveServices(services);
    setSources(listSourcesOf(services), rootSourcesOf(services), {services.chatManager, services.phonebookManager});
}

void QVKChatRootViewController::setSources(ChatList::Sources list, ChatRootState::Sources root,
                                           GroupCreationFlow::Sources group)
{
    m_session = group;
    m_database = list.databaseManager;
    // The sheets get the session's services; tests hand over only these.
    m_services.chatManager = group.chatManager;
    m_services.phonebookManager = group.phonebookManager;
    m_services.databaseManager = list.databaseManager;
    m_split->loadConversation(nullptr, nullptr);
    m_groupFlow->setSources(std::move(group));
    m_shown.reset();
    m_target.reset();
    m_split->chatListVC()->chatList().setSources(std::move(list));
    m_split->chatListVC()->modelsChanged();
    if (!root.hasConversations)
        // The list on show already holds the answer; asking the store again would repeat its fetch.
        root.hasConversations = [this]() -> std::optional<bool> {
            const ConversationListModel *model = m_split->chatListVC()->chatList().conversations();
            if (!model)
                return std::nullopt;
            return model->rowCount() > 0;
        };
    m_state->setSources(std::move(root));
    if (isVisible()) {
        m_split->chatListVC()->chatList().reloadConversations();
        m_state->willAppear();
        m_state->didAppear();
    }
}

void QVKChatRootViewController::showConversation(const QVConversationPtr &conversation)
{
    showConversation(conversation, nullptr);
}

void QVKChatRootViewController::showConversation(const QVConversationPtr &conversation,
                                                 const QVMessagePtr &targetMessage)
{
    if (!conversation)
        return;
    m_shown = conversation;
    m_target = targetMessage;
    m_split->loadConversation(conversation, targetMessage);
    auto &list = m_split->chatListVC()->chatList();
    list.setOpenConversation(conversation);
    // The list may not have loaded that far yet: the row is selected once a reload finds it.
    list.reloadConversations();
}

void QVKChatRootViewController::presentNewChatSheet(NewChatKind kind)
{
    // One on show stays; one fading out gives way.
    if (m_sheetAnimator && m_sheetAnimator->isPresenting())
        return;
    QWidget *sheet = nullptr;
    auto *animator = new QVKChatRoomPresentAnimator(this);
    m_sheetAnimator = animator;
    animator->fixedWidth = 400;
    if (kind == NewChatKind::single) {
        QList<QVXPhonebookRecordPtr> records;
        QVXPhonebookRecordPtr own;
        if (QVXPhonebookManager *phonebook = m_session.phonebookManager) {
            records = phonebook->localImRecords();
            QVXPhonebookManager::sortRecords(records);
            if (const auto manager = m_database.lock(); manager && manager->localContact())
                own = phonebook->recordWithImUser(manager->localContact()->userId(), QString());
        }
        auto *picker = new QVKIMContactSelectionViewController;
        picker->receiveServices(m_services);
        picker->configure(records, {}, own);
        connect(picker, &QVKIMContactSelectionViewController::didSelect, this,
                [this](const QList<QVXPhonebookRecordPtr> &chosen) {
                    if (!chosen.isEmpty())
                        openSingleChat(chosen.front());
                });
        connect(picker, &QVKIMContactSelectionViewController::closeRequested, animator,
                &QVKChatRoomPresentAnimator::dismiss);
        sheet = picker;
    } else {
        auto *creation = new QVKGroupCreationViewController;
        creation->receiveServices(m_services);
        connect(creation, &QVKGroupCreationViewController::groupCreated, this,
                [this](const QString &name, const QByteArray &avatar, const QList<QVXPhonebookRecordPtr> &members) {
                    m_groupFlow->createGroup(name, avatar, {members.begin(), members.end()});
                });
        connect(creation, &QVKGroupCreationViewController::closeRequested, animator,
                &QVKChatRoomPresentAnimator::dismiss);
        sheet = creation;
    }
    // The sheet needs the room pane: the "no conversations" layer makes way for it.
    m_body->setCurrentWidget(m_split);
    connect(animator, &QVKChatRoomPresentAnimator::dismissed, this, [this, animator] {
        animator->deleteLater();
        // A newer sheet on show keeps the pane it needs.
        if (m_sheetAnimator != animator)
            return;
        m_sheetAnimator = nullptr;
        refreshAfterSheetDismissal();
    });
    m_sheetPane = m_split->roomPane();
    animator->present(sheet, m_sheetPane);
}

void QVKChatRootViewController::followPaneChange()
{
    if (!m_sheetAnimator || !m_sheetAnimator->isPresenting())
        return;
    if (m_body->currentWidget() != m_split || m_split->roomPane() != m_sheetPane)
        m_sheetAnimator->dismiss();
}

QWidget *QVKChatRootViewController::presentedSheet() const
{
    return m_sheetAnimator ? m_sheetAnimator->sheet() : nullptr;
}

void QVKChatRootViewController::refreshAfterSheetDismissal()
{
    m_state->updateNoChatLayer();
    m_body->setCurrentWidget(m_state->showsNoChatLayer() ? m_noChatLayer : static_cast<QWidget *>(m_split));
    m_split->chatListVC()->chatList().reloadConversations();
}

void QVKChatRootViewController::openSingleChat(const QVXPhonebookRecordPtr &record)
{
    const auto manager = m_database.lock();
    if (!record || !manager || !manager->localContact() || !manager->persistenceController())
        return;
    Context *main = manager->persistenceController()->mainContext();
    const QVContactPtr contact = QVContact::contactWithUserId(record->imUser(), record->inServerName(), main, true);
    const QVConversationPtr conversation =
        contact ? QVConversation::conversationWith(manager->localContact().get(), contact.get(), main, true) : nullptr;
    if (conversation)
        showConversation(conversation);
}

void QVKChatRootViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_state->willAppear();
    m_state->didAppear();
}

void registerChatScreens(ScreenRegistry &registry)
{
    const QString storyboard = QStringLiteral("QVKChatStoryboard");
    registry.registerScene(storyboard, QStringLiteral("QVKChatRootViewController"),
                           [](QWidget *parent) { return new QVKChatRootViewController(parent); });
    registry.registerScene(storyboard, QStringLiteral("QVKChatSplitViewController"),
                           [](QWidget *parent) { return new QVKChatSplitViewController(parent); });
    registry.registerScene(storyboard, QStringLiteral("QVKChatListViewController"),
                           [](QWidget *parent) { return new QVKChatListViewController(parent); });
    registry.registerScene(storyboard, QStringLiteral("QVKEmptyChatRoomViewController"),
                           [](QWidget *parent) { return new QVKEmptyChatRoomViewController(parent); });
    registerChatRoomScreens(registry);
}

} // namespace tarnel
