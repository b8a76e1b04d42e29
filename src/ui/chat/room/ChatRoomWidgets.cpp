#include "ui/chat/room/ChatRoomWidgets.h"

#include "chatstore/QVAttachment.h"
#include "directory/QVXPhonebookManager.h"
#include "directory/QVXPhonebookRecord.h"
#include "ui/chat/details/RoomSheets.h"
#include "ui/chat/list/ChatSheets.h"
#include "ui/chat/list/ChatText.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/ScreenServices.h"
#include "ui/common/Theme.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnel {

using namespace chatstore;

namespace {

// One message as plain text: the day header above the first message of a day, then the text on the
// sender's side (incoming at the left, own at the right) with its time below. Text is drawn as plain text,
// never interpreted as markup. Heights are kept per message and width, so a scroll lays out nothing again.
class MessageRowDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static constexpr int kMargin = 8;
    static constexpr int kPadding = 6;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const int width = option.rect.width() > 0 ? option.rect.width() : 400;
        const QString key = index.data(MessageWindowModel::UidRole).toString() + QLatin1Char('|')
            + QString::number(width) + QLatin1Char('|') + index.data(MessageListModel::DayHeaderRole).toString()
            + QLatin1Char('|') + QString::number(qHash(index.data(Qt::DisplayRole).toString()));
        if (auto it = m_heights.constFind(key); it != m_heights.constEnd())
            return {width, *it};
        const Layout l = layout(option, index, QRect(0, 0, width, 0));
        const int height = l.bubble.bottom() + kMargin;
        if (m_heights.size() > 20000)
            m_heights.clear();
        m_heights.insert(key, height);
        return {width, height};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const Layout l = layout(option, index, option.rect);
        painter->save();
        const QPalette &palette = option.palette;
        if (!l.header.isEmpty()) {
            painter->setPen(palette.color(QPalette::PlaceholderText));
            painter->drawText(l.headerRect, Qt::AlignCenter, l.header);
        }
        const bool incoming = index.data(MessageWindowModel::IsIncomingRole).toBool();
        QColor fill = incoming ? palette.color(QPalette::AlternateBase) : palette.color(QPalette::Highlight);
        if (!incoming)
            fill.setAlphaF(0.25);
        painter->setRenderHint(QPainter::Antialiasing);
        if (option.state & QStyle::State_Selected)
            painter->setPen(QPen(palette.color(QPalette::Highlight), 2));
        else
            painter->setPen(Qt::NoPen);
        painter->setBrush(fill);
        painter->drawRoundedRect(l.bubble, 8, 8);
        painter->setPen(palette.color(QPalette::Text));
        painter->setFont(option.font);
        painter->drawText(l.text, Qt::TextWordWrap, l.body);
        painter->setPen(palette.color(QPalette::PlaceholderText));
        painter->setFont(smallFont(option.font));
        painter->drawText(l.time, Qt::AlignRight, l.timeText);
        painter->restore();
    }

private:
    struct Layout {
        QString header, body, timeText;
        QRect headerRect, bubble, text, time;
    };

    static QFont smallFont(QFont f)
    {
        f.setPointSizeF(f.pointSizeF() * 0.85);
        return f;
    }

    static Layout layout(const QStyleOptionViewItem &option, const QModelIndex &index, const QRect &rect)
    {
        Layout l;
        l.header = index.data(MessageListModel::DayHeaderRole).toString();
        l.body = index.data(Qt::DisplayRole).toString();
        const QDateTime time = index.data(MessageWindowModel::TimeRole).toDateTime().toLocalTime();
        l.timeText = QLocale().toString(time.time(), QStringLiteral("HH:mm"));
        const bool incoming = index.data(MessageWindowModel::IsIncomingRole).toBool();
        const QFontMetrics fm(option.font);
        const QFontMetrics small(smallFont(option.font));
        int y = rect.top() + kMargin / 2;
        if (!l.header.isEmpty()) {
            l.headerRect = QRect(rect.left(), y, rect.width(), fm.height() + kMargin);
            y = l.headerRect.bottom() + 1;
        }
        const int maxText = std::max(rect.width() * 3 / 4 - 2 * kPadding, 40);
        QRect textRect = fm.boundingRect(QRect(0, 0, maxText, 100000), Qt::TextWordWrap,
                                         l.body.isEmpty() ? QStringLiteral(" ") : l.body);
        const int innerWidth = std::max(textRect.width(), small.horizontalAdvance(l.timeText));
        const int bubbleWidth = innerWidth + 2 * kPadding;
        const int bubbleHeight = textRect.height() + small.height() + 2 * kPadding;
        const int x = incoming ? rect.left() + kMargin : rect.right() - kMargin - bubbleWidth;
        l.bubble = QRect(x, y, bubbleWidth, bubbleHeight);
        l.text = QRect(x + kPadding, y + kPadding, innerWidth, textRect.height());
        l.time = QRect(x + kPadding, l.text.bottom() + 1, innerWidth, small.height());
        return l;
    }

    mutable QHash<QString, int> m_heights;
};

} // namespace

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
    auto *titleRow = new QHBoxLayout;
    titleRow->addWidget(m_title, 1);
    m_detailsButton = new QToolButton(this);
    m_detailsButton->setText(chatText(QStringLiteral("com.corvanta.chat.room.details")));
    m_detailsButton->setIcon(Theme::themed(QStringLiteral("help-about")));
    m_detailsButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_detailsButton->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.room.details.accessibleName")));
    connect(m_detailsButton, &QToolButton::clicked, this, &QVKChatRoomViewController::presentDetails);
    titleRow->addWidget(m_detailsButton);
    bar->addLayout(titleRow);
    m_lastSeen = new QLabel(this);
    m_lastSeen->setForegroundRole(QPalette::PlaceholderText);
    m_lastSeen->hide();
    bar->addWidget(m_lastSeen);
    layout->addLayout(bar);

    m_list = new QListView(this);
    m_list->setItemDelegate(new MessageRowDelegate(m_list));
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
    auto *forwardAction = new QAction(chatText(QStringLiteral("com.corvanta.chat.room.forward")), m_list);
    connect(forwardAction, &QAction::triggered, this, [this] {
        MessageListModel *model = m_room->messages();
        const QModelIndex current = m_list->currentIndex();
        if (model && current.isValid())
            presentForward(m_room->window()->messageAt(model->mapToSource(current).row()));
    });
    m_list->addAction(forwardAction);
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
    m_services = services;
    setSources(sourcesOf(services));
}

void QVKChatRoomViewController::presentDetails()
{
    if (m_sheet && m_sheet->isPresenting())
        return;
    roomsheets::DetailsOutcome outcome;
    // Loading the group again closes the input of a group the user is no longer in.
    outcome.leftGroup = [this](const QVConversationPtr &group) { loadConversation(group); };
    outcome.cleared = [this] { loadConversation(nullptr); };
    m_sheet = roomsheets::presentDetails(this, m_room->conversation(), m_services, outcome);
}

void QVKChatRoomViewController::presentForward(const QVMessagePtr &message)
{
    if (m_sheet && m_sheet->isPresenting())
        return;
    m_sheet = roomsheets::presentForward(this, message, m_services);
}

QWidget *QVKChatRoomViewController::presentedSheet() const { return m_sheet ? m_sheet->sheet() : nullptr; }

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
