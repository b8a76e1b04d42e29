#include "ui/chat/room/ChatRoomWidgets.h"

#include "chatstore/QVAttachment.h"
#include "directory/QVKAvatarManager.h"
#include "directory/QVXPhonebookManager.h"
#include "directory/QVXPhonebookRecord.h"
#include "ui/chat/bubbles/BubbleDelegate.h"
#include "ui/chat/bubbles/BubbleMedia.h"
#include "ui/chat/list/ChatText.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/ScreenServices.h"
#include "ui/common/Theme.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnel {

using namespace chatstore;

QVKChatRoomViewController::QVKChatRoomViewController(QWidget *parent) : QWidget(parent), m_room(new ChatRoom(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *bar = new QVBoxLayout;
    bar->setContentsMargins(12, 6, 12, 6);
    m_title = new QLabel(this);
    QFont titleFont = m_title->font();
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.room.title.accessibleName")));
    bar->addWidget(m_title);
    m_lastSeen = new QLabel(this);
    m_lastSeen->setForegroundRole(QPalette::PlaceholderText);
    m_lastSeen->hide();
    bar->addWidget(m_lastSeen);
    layout->addLayout(bar);

    m_list = new QListView(this);
    m_bubbles = bubbles::installBubbles(m_list, MessageListModel::DayHeaderRole);
    connect(m_bubbles.toolbar, &bubbles::BubbleToolbar::action, this, &QVKChatRoomViewController::bubbleAction);
    connect(m_bubbles.delegate, &bubbles::MessageBubbleDelegate::action, this,
            &QVKChatRoomViewController::bubbleAction);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setUniformItemSizes(false);
    m_list->setWordWrap(true);
    m_list->setResizeMode(QListView::Adjust);
    m_list->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.room.messages.accessibleName")));
    // Reply: from the row's context menu, or Ctrl+R on the selected message.
    auto *replyAction = new QAction(chatText(QStringLiteral("com.corvanta.chat.room.reply")), m_list);
    replyAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    replyAction->setShortcutContext(Qt::WidgetShortcut);
    connect(replyAction, &QAction::triggered, this, [this] {
        MessageListModel *model = m_room->messages();
        const QModelIndex current = m_list->currentIndex();
        if (!model || !current.isValid())
            return;
        m_room->setReplyMessage(m_room->window()->messageAt(model->mapToSource(current).row()));
        m_text->setFocus();
    });
    m_list->addAction(replyAction);
    m_list->setContextMenuPolicy(Qt::ActionsContextMenu);
    m_loadingRow = new QLabel(chatText(QStringLiteral("com.corvanta.chat.room.loadingOlder")), this);
    m_loadingRow->setAlignment(Qt::AlignCenter);
    m_loadingRow->setForegroundRole(QPalette::PlaceholderText);
    m_loadingRow->hide();
    layout->addWidget(m_loadingRow);
    layout->addWidget(m_list, 1);
    connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, this, &QVKChatRoomViewController::scrolled);
    connect(m_list->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
        if (m_atBottom)
            m_list->scrollToBottom();
    });

    m_composer = new QWidget(this);
    auto *composer = new QVBoxLayout(m_composer);
    composer->setContentsMargins(8, 4, 8, 8);
    m_replyPanel = new QWidget(m_composer);
    auto *reply = new QHBoxLayout(m_replyPanel);
    reply->setContentsMargins(0, 0, 0, 0);
    m_replyText = new QLabel(m_replyPanel);
    m_replyText->setTextFormat(Qt::PlainText);
    m_replyText->setForegroundRole(QPalette::PlaceholderText);
    reply->addWidget(m_replyText, 1);
    auto *cancelReply = new QToolButton(m_replyPanel);
    cancelReply->setIcon(Theme::themed(QStringLiteral("window-close")));
    cancelReply->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.room.reply.cancel")));
    cancelReply->setToolTip(cancelReply->accessibleName());
    connect(cancelReply, &QToolButton::clicked, this, [this] { m_room->setReplyMessage(nullptr); });
    reply->addWidget(cancelReply);
    m_replyPanel->hide();
    composer->addWidget(m_replyPanel);
    m_attachments = new QLabel(m_composer);
    m_attachments->setTextFormat(Qt::PlainText);
    m_attachments->hide();
    composer->addWidget(m_attachments);

    auto *row = new QHBoxLayout;
    m_attach = new QToolButton(m_composer);
    m_attach->setIcon(Theme::themed(QStringLiteral("mail-attachment")));
    m_attach->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.room.attach")));
    m_attach->setToolTip(m_attach->accessibleName());
    m_attach->setText(chatText(QStringLiteral("com.corvanta.chat.room.attach.short")));
    m_attach->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(m_attach, &QToolButton::clicked, this, &QVKChatRoomViewController::chooseFiles);
    row->addWidget(m_attach, 0, Qt::AlignBottom);
    m_text = new QPlainTextEdit(m_composer);
    m_text->setPlaceholderText(chatText(QStringLiteral("com.corvanta.chat.room.input.placeholder")));
    m_text->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.room.input.accessibleName")));
    m_text->setTabChangesFocus(true);
    m_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_text->installEventFilter(this);
    connect(m_text, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_updatingText)
            m_room->setText(m_text->toPlainText());
        fitTextHeight();
        refreshComposer();
    });
    row->addWidget(m_text, 1);
    m_send = new QToolButton(m_composer);
    m_send->setText(chatText(QStringLiteral("com.corvanta.chat.room.send")));
    m_send->setIcon(Theme::themed(QStringLiteral("mail-send")));
    m_send->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_send->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.room.send.accessibleName")));
    connect(m_send, &QToolButton::clicked, this, [this] { m_room->send(); });
    row->addWidget(m_send, 0, Qt::AlignBottom);
    composer->addLayout(row);
    layout->addWidget(m_composer);
    setTabOrder(m_list, m_attach);
    setTabOrder(m_attach, m_text);
    setTabOrder(m_text, m_send);

    connect(m_room, &ChatRoom::conversationChanged, this, &QVKChatRoomViewController::modelChanged);
    connect(m_room, &ChatRoom::titleChanged, m_title, &QLabel::setText);
    connect(m_room, &ChatRoom::textChanged, this, [this](const QString &text) {
        if (m_text->toPlainText() == text)
            return;
        m_updatingText = true;
        m_text->setPlainText(text);
        m_updatingText = false;
        refreshComposer();
    });
    connect(m_room, &ChatRoom::loadingChanged, this, &QVKChatRoomViewController::refreshLoadingRow);
    connect(m_room, &ChatRoom::olderPageArrived, this, [this](bool failed) {
        // A failed page is not asked again at once: the next scroll to the top does.
        if (!failed)
            QTimer::singleShot(0, this, &QVKChatRoomViewController::loadOlderWhileShort);
    });
    connect(m_room, &ChatRoom::attachmentsChanged, this, &QVKChatRoomViewController::refreshComposer);
    connect(m_room, &ChatRoom::replyMessageChanged, this, &QVKChatRoomViewController::refreshComposer);
    connect(m_room, &ChatRoom::notice, this, [this](const QString &text) {
        auto *box = new QMessageBox(QMessageBox::Warning, QString(), text, QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
    fitTextHeight();
    refreshComposer();
}

ChatRoom::Sources QVKChatRoomViewController::sourcesOf(const SessionServices &services)
{
    ChatRoom::Sources sources;
    sources.databaseManager = services.databaseManager.lock();
    sources.chatManager = services.chatManager;
    QPointer<QVXPhonebookManager> phonebook = services.phonebookManager;
    sources.phonebookName = [phonebook](const QString &userId) {
        if (!phonebook || userId.isEmpty())
            return QString();
        const QVXPhonebookRecordPtr record = phonebook->recordWithImUser(userId, QString());
        return record ? record->displayName() : QString();
    };
    return sources;
}

void QVKChatRoomViewController::receiveServices(const SessionServices &services)
{
    setSources(sourcesOf(services));
    // Group senders' pictures: the avatar cache only, never a download from a row.
    QPointer<QVKAvatarManager> avatars = services.avatarManager;
    m_bubbles.media->setAvatarLookup(
        [avatars](const QString &userId) { return avatars ? avatars->cachedAvatar(userId, false, false) : QImage(); });
}

void QVKChatRoomViewController::setSources(ChatRoom::Sources sources)
{
    if (!sources.isShown)
        sources.isShown = [this] { return isVisible(); };
    m_room->setSources(std::move(sources));
}

void QVKChatRoomViewController::loadConversation(const QVConversationPtr &conversation, const QVMessagePtr &target)
{
    m_room->loadConversation(conversation, target);
}

void QVKChatRoomViewController::modelChanged()
{
    m_list->setModel(m_room->messages());
    m_atBottom = true;
    m_list->scrollToBottom();
    m_composer->setVisible(m_room->conversation() && !m_room->noMessageInput());
    if (MessageListModel *model = m_room->messages()) {
        // Rows that join above (older pages, from the store or the server) leave what the user reads where
        // it was; new rows at the bottom follow the end while the user is there.
        connect(model, &QAbstractItemModel::rowsAboutToBeInserted, this, [this](const QModelIndex &, int first, int) {
            QScrollBar *bar = m_list->verticalScrollBar();
            m_keepFromBottom = first == 0 && !m_atBottom ? bar->maximum() - bar->value() : -1;
        });
        connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &, int first, int) {
            if (first == 0 && m_keepFromBottom >= 0) {
                m_list->doItemsLayout();
                QScrollBar *bar = m_list->verticalScrollBar();
                bar->setValue(bar->maximum() - m_keepFromBottom);
                m_keepFromBottom = -1;
            } else if (first > 0 && m_atBottom) {
                QTimer::singleShot(0, m_list, &QListView::scrollToBottom);
            }
            refreshLoadingRow();
        });
    }
    refreshComposer();
    refreshLoadingRow();
    // A list too short to scroll can never be scrolled to its top: it asks for older messages by itself.
    QTimer::singleShot(0, this, &QVKChatRoomViewController::loadOlderWhileShort);
    if (m_room->conversation() && isVisible())
        m_text->setFocus();
}

void QVKChatRoomViewController::bubbleAction(bubbles::BubbleAction action, const QString &uid)
{
    if (!m_room->window())
        return;
    if (action == bubbles::BubbleAction::reply) {
        m_room->setReplyMessage(m_room->window()->messageWith(uid));
        m_text->setFocus();
    }
}

void QVKChatRoomViewController::scrolled(int value)
{
    QScrollBar *bar = m_list->verticalScrollBar();
    m_atBottom = value >= bar->maximum() - 4;
    loadOlder();
}

bool QVKChatRoomViewController::isNearTop() const { return m_list->verticalScrollBar()->value() < kTopZone; }

void QVKChatRoomViewController::loadOlder()
{
    if (!m_room->window())
        return;
    m_room->loadOlderMessagesIfNeeded(isNearTop());
    refreshLoadingRow();
}

void QVKChatRoomViewController::loadOlderWhileShort()
{
    if (!m_room->window() || !isVisible())
        return;
    m_list->doItemsLayout();
    if (m_list->verticalScrollBar()->maximum() == 0)
        loadOlder();
}

void QVKChatRoomViewController::refreshLoadingRow() { m_loadingRow->setVisible(m_room->showsLoadingRow()); }

void QVKChatRoomViewController::fitTextHeight()
{
    // As tall as its lines, from one line up to 100 points.
    const int lines = std::max(1, int(m_text->document()->size().height()));
    const int frame = 2 * (m_text->frameWidth() + int(m_text->document()->documentMargin()));
    m_text->setFixedHeight(std::clamp(lines * m_text->fontMetrics().lineSpacing() + frame, 24, 100));
}

void QVKChatRoomViewController::refreshComposer()
{
    const QVMessagePtr reply = m_room->replyMessage();
    m_replyPanel->setVisible(bool(reply));
    m_replyText->setText(reply ? chatText(QStringLiteral("com.corvanta.chat.room.reply.to")).arg(reply->text())
                               : QString());
    const int files = m_room->attachmentURLs().size();
    m_attachments->setVisible(files > 0);
    QStringList names;
    for (const QUrl &url : m_room->attachmentURLs())
        names << url.fileName();
    m_attachments->setText(names.join(QStringLiteral(", ")));
    m_send->setEnabled(!m_room->text().isEmpty() || files > 0);
}

void QVKChatRoomViewController::chooseFiles()
{
    auto *dialog = new QFileDialog(this);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::urlsSelected, this,
            [this](const QList<QUrl> &urls) { m_room->addAttachments(urls); });
    dialog->open();
}

bool QVKChatRoomViewController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_text && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
            m_room->send();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void QVKChatRoomViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_room->syncReadStatus();
    QTimer::singleShot(10, m_list, &QListView::scrollToBottom);
}

void registerChatRoomScreens(ScreenRegistry &registry)
{
    registry.registerScene(QStringLiteral("QVKChatStoryboard"), QStringLiteral("QVKChatRoomViewController"),
                           [](QWidget *parent) { return new QVKChatRoomViewController(parent); });
}

} // namespace tarnel
