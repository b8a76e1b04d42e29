#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/common/PlainText.h"
#include "ui/chat/room/RoomBubbleActions.h"
#include "ui/chat/room/FloatingDayHeader.h"
#include "ui/chat/room/GrooveCachingStyle.h"

#include "chatstore/QVAttachment.h"
#include "directory/AvatarCache.h"
#include "directory/QVKAvatarManager.h"
#include "directory/QVXPhonebookManager.h"
#include "calling/CallListModel.h"
#include "calling/QVKCallCenter.h"
#include "directory/QVXPhonebookRecord.h"
#include "ui/chat/common/ChatSheets.h"
#include "ui/chat/common/ConversationPictures.h"
#include "chatstore/QVGroupConversation.h"
#include "ui/common/FileDialogFolder.h"
#include "ui/common/KeyboardRows.h"
#include "ui/common/SharedViews.h"
#include "calling/MediaDevices.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/UserDefaults.h"
#include "ui/chat/composer/ComposerViews.h"
#include "ui/chat/composer/PastedPictures.h"
#include "ui/chat/composer/PendingAttachments.h"
#include "ui/chat/composer/VoiceClips.h"
#include "ui/chat/bubbles/BubbleDelegate.h"
#include "ui/chat/bubbles/BubbleMedia.h"
#include "ui/chat/gallery/FileCopyProgress.h"
#include "ui/chat/gallery/FileCopyStrip.h"
#include "ui/chat/details/RoomSheets.h"
#include "ui/chat/pickers/ChatPickerWidgets.h"
#include "ui/chat/common/ChatText.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/maps/MapServices.h"
#include "ui/maps/MapSnapshotter.h"
#include "ui/maps/MapWidgets.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/ScreenServices.h"
#include "ui/common/Theme.h"

#include <QAction>
#include <QBasicTimer>
#include <QClipboard>
#include <QGuiApplication>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMetaMethod>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace tarnel {

using namespace chatstore;

namespace {

// The room's list. A room opened at its end is scrolled there by the list's first layout of the new rows, not
// at the opening: the opening's turn reads the rows from the store, and measuring them (their text laid out)
// comes with the first layout, so one turn never holds both.
//
// Nor do two turns in a row hold them: widgets repaint on a posted event, and the loop runs posted events ahead
// of its timers and input, so a first layout at the first repaint after the opening would hold the main thread
// for the read and the layout at once. The first posted event after the opening's turn (a marker of the list's
// own, ahead of the repaint; or the window's repaint itself when it was already waiting in the pass of posted
// events the opening ran in) holds the list's layout and paint; in the pass after that, a zero timer lets them
// go, behind the timers already due. The viewport shows its background meanwhile. A layout forced within the
// opening's own turn is not held.
class MessageOutlineView : public QListView
{
public:
    explicit MessageOutlineView(QWidget *parent) : QListView(parent) {}

    // New rows were given to the list (a room opened): its next layout is their first, at the end when asked.
    void rowsGiven(bool toBottom)
    {
        m_bottomOnLayout = toBottom;
        m_first = FirstLayout::due;
        QCoreApplication::postEvent(this, new QEvent(openingTurnEnded()), Qt::HighEventPriority);
        // An opening handed over through the loop runs inside a pass of posted events, and that pass's later
        // events run before the marker: a repaint of the window already waiting there holds the hold too.
        if (QWidget *top = window(); top != m_watchedWindow) {
            if (m_watchedWindow)
                m_watchedWindow->removeEventFilter(this);
            m_watchedWindow = top;
            top->installEventFilter(this);
        }
    }
    bool firstLayoutHeld() const { return m_first == FirstLayout::held; }
    void doItemsLayout() override
    {
        // Asked for while held (a timer, a scroll, a paint): the layout comes when the hold ends.
        if (m_first == FirstLayout::held)
            return;
        QListView::doItemsLayout();
        m_first = FirstLayout::done;
        if (std::exchange(m_bottomOnLayout, false))
            scrollToBottom();
    }

protected:
    bool event(QEvent *event) override
    {
        if (event->type() != openingTurnEnded())
            return QListView::event(event);
        if (m_first == FirstLayout::due)
            holdFirstLayout();
        return true;
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_watchedWindow && event->type() == QEvent::UpdateRequest && m_first == FirstLayout::due)
            holdFirstLayout();
        return QListView::eventFilter(watched, event);
    }
    void holdFirstLayout()
    {
        m_first = FirstLayout::held;
        // Posted from within a pass of posted events, it runs in the next pass, after this one's timers and
        // input; the timer it starts then runs behind the timers already due.
        QMetaObject::invokeMethod(this, [this] { m_release.start(0, this); }, Qt::QueuedConnection);
    }
    void timerEvent(QTimerEvent *event) override
    {
        if (event->timerId() != m_release.timerId()) {
            QListView::timerEvent(event);
            return;
        }
        m_release.stop();
        if (m_first != FirstLayout::held)
            return;
        m_first = FirstLayout::due;
        doItemsLayout();
        viewport()->update();
    }
    bool viewportEvent(QEvent *event) override
    {
        if (m_first == FirstLayout::held && event->type() == QEvent::Paint)
            return true;
        return QListView::viewportEvent(event);
    }

private:
    enum class FirstLayout { done, due, held };
    static QEvent::Type openingTurnEnded()
    {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }

    bool m_bottomOnLayout = false;
    QPointer<QWidget> m_watchedWindow;
    FirstLayout m_first = FirstLayout::done;
    QBasicTimer m_release;
};

// The title as a screen reader says it: whom the conversation is with, then the last-seen line under it.
void nameTitle(ElidingLabel *title, QLabel *lastSeen)
{
    const QString whole = title->fullText();
    QString name = whole.isEmpty() ? chatText(QStringLiteral("com.corvanta.chat.room.title.accessibleName"))
                                   : chatText(QStringLiteral("com.corvanta.chat.room.title.accessibleNameWith")).arg(whole);
    if (!lastSeen->text().isEmpty())
        name += QStringLiteral(", ") + lastSeen->text();
    title->setAccessibleName(name);
    title->setAccessibleDescription(lastSeen->text());
}

// Main thread only, like the screens.
bool s_firstPaintPrepared = false;

} // namespace

QVKChatRoomViewController::QVKChatRoomViewController(QWidget *parent) : QWidget(parent), m_room(new ChatRoom(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *titleBar = new QHBoxLayout;
    titleBar->setContentsMargins(12, 6, 12, 6);
    auto *bar = new QVBoxLayout;
    bar->setContentsMargins(0, 0, 0, 0);
    // A long name ends in an ellipsis before the Media button; the whole is its tooltip and its spoken name.
    m_title = new ElidingLabel(this);
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred); // only the room the buttons leave
    QFont titleFont = m_title->font();
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_title->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.room.title.accessibleName")));
    auto *titleRow = new QHBoxLayout;
    // Whom the conversation is with: their picture (or the group's) before the name.
    m_avatar = new QVKCircularImageView(this);
    m_avatar->setObjectName(QStringLiteral("chatRoomAvatrView"));
    m_avatar->setFixedSize(kTitlePictureSide, kTitlePictureSide);
    m_avatar->hide();
    titleRow->addWidget(m_avatar);
    titleRow->addWidget(m_title, 1);
    // The conversation's pictures and files, as a sheet below the title bar.
    auto *galleryButton = new QToolButton(this);
    galleryButton->setObjectName(QStringLiteral("showMediaGallery"));
    galleryButton->setText(chatText(QStringLiteral("com.corvanta.chat.room.gallery")));
    galleryButton->setIcon(Theme::themed(QStringLiteral("folder-pictures"), Theme::themed(QStringLiteral("image-x-generic"))));
    galleryButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    galleryButton->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.room.gallery.accessibleName")));
    connect(galleryButton, &QToolButton::clicked, this, [this] { RoomBubbleActions::of(*this).presentGallery(); });
    titleRow->addWidget(galleryButton);
    m_detailsButton = new QToolButton(this);
    m_detailsButton->setText(chatText(QStringLiteral("com.corvanta.chat.room.details")));
    m_detailsButton->setIcon(Theme::themed(QStringLiteral("help-about")));
    m_detailsButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_detailsButton->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.room.details.accessibleName")));
    connect(m_detailsButton, &QToolButton::clicked, this, &QVKChatRoomViewController::presentDetails);
    titleRow->addWidget(m_detailsButton);
    bar->addLayout(titleRow);
    m_lastSeen = new QLabel(this);
    m_lastSeen->setTextFormat(Qt::PlainText);
    m_lastSeen->setForegroundRole(QPalette::PlaceholderText);
    m_lastSeen->setTextFormat(Qt::PlainText);
    m_lastSeen->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.room.lastSeen.accessibleName")));
    m_lastSeen->hide();
    bar->addWidget(m_lastSeen);
    titleBar->addLayout(bar, 1);
    // Calls to the conversation's peer (or the group's conference) from the title bar.
    const auto callButton = [this, titleBar](const QString &icon, const QString &key, bool video) {
        auto *button = new QToolButton(this);
        button->setIcon(Theme::themed(icon));
        button->setAccessibleName(chatText(key));
        button->setToolTip(button->accessibleName());
        button->setAutoRaise(true);
        button->hide();
        connect(button, &QToolButton::clicked, this, [this, video] { m_room->call(video); });
        titleBar->addWidget(button);
        return button;
    };
    m_audioCall = callButton(QStringLiteral("call-start"), QStringLiteral("com.corvanta.chat.room.call.audio"), false);
    m_videoCall = callButton(QStringLiteral("camera-video"), QStringLiteral("com.corvanta.chat.room.call.video"), true);
    layout->addLayout(titleBar);
    connect(&m_room->lastSeen(), &LastSeenTracker::textChanged, this, [this](const QString &text) {
        m_lastSeen->setText(text);
        m_lastSeen->setVisible(!text.isEmpty());
        nameTitle(m_title, m_lastSeen);
    });

    m_list = new MessageOutlineView(this);
    m_list->setObjectName(QStringLiteral("QVKMessageOutlineView"));
    m_bubbles = bubbles::installBubbles(m_list, MessageListModel::DayHeaderRole);
    connect(m_bubbles.toolbar, &bubbles::BubbleToolbar::action, this, &QVKChatRoomViewController::bubbleAction);
    connect(m_bubbles.delegate, &bubbles::QVKMessageBubbleView::action, this,
            &QVKChatRoomViewController::bubbleAction);
    connect(m_bubbles.media, &bubbles::BubbleMedia::ready, this, [this](const QString &uid) {
        if (!m_replyPictureUid.isEmpty() && uid == m_replyPictureUid)
            showReplyPicture();
    });
    m_bubbles.delegate->setRowRoles(MessageRowsModel::LoadingRowRole, MessageWindowModel::TransferProgressRole);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Rows are measured at the viewport's width. A scroll bar that appeared once the first page was laid out
    // narrowed the viewport and had every row of the page measured (text laid out) a second time: the bar
    // keeps its place from the start.
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The bar repaints with every message that joins; its groove is drawn once per look.
    GrooveCachingStyle::install(m_list->verticalScrollBar());
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setUniformItemSizes(false);
    m_list->setWordWrap(true);
    m_list->setResizeMode(QListView::Adjust);
    m_list->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.room.messages.accessibleName")));
    m_list->installEventFilter(this);
    // Qt makes the first row current when the keyboard comes to a list with none: here the oldest message loaded,
    // far above what the user reads, which Reply would then answer; and a message chosen before may have gone out
    // of view since (messages came, the list went to the end). Neither is a choice: the keys start from what is in
    // view, and Ctrl+R never answers a message the user cannot see.
    startKeysWhereTheUserLooks(m_list);
    // Reply: from the row's context menu, or Ctrl+R on the selected message.
    auto *replyAction = new QAction(chatText(QStringLiteral("com.corvanta.chat.room.reply")), m_list);
    replyAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    replyAction->setShortcutContext(Qt::WidgetShortcut);
    connect(replyAction, &QAction::triggered, this, [this] {
        if (m_room->noMessageInput())
            return;
        MessageRowsModel *model = m_room->rows();
        const QModelIndex current = model ? model->mapToList(m_list->currentIndex()) : QModelIndex();
        if (!current.isValid())
            return;
        m_room->setReplyMessage(m_room->window()->messageAt(model->list()->mapToSource(current).row()));
        m_text->setFocus();
    });
    m_list->addAction(replyAction);
    m_replyAction = replyAction;
    auto *forwardAction = new QAction(chatText(QStringLiteral("com.corvanta.chat.room.forward")), m_list);
    connect(forwardAction, &QAction::triggered, this, [this] {
        // The view shows the rows model (the loading row above the messages): its index goes through the list
        // to the window, like the reply's.
        MessageRowsModel *model = m_room->rows();
        const QModelIndex current = model ? model->mapToList(m_list->currentIndex()) : QModelIndex();
        if (current.isValid())
            presentForward(m_room->window()->messageAt(model->list()->mapToSource(current).row()));
    });
    m_list->addAction(forwardAction);
    RoomBubbleActions::of(*this); // its actions join the list's context menu
    // The message's links last in the menu, after what the room does with the message.
    m_list->removeAction(m_bubbles.openLink);
    m_list->addAction(m_bubbles.openLink);
    m_list->setContextMenuPolicy(Qt::ActionsContextMenu);
    layout->addWidget(m_list, 1);
    // Exports of the room's files show their progress, with Cancel, under the list.
    layout->addWidget(new FileCopyStrip(FileWorkProgress::shared(), this));
    connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, this, &QVKChatRoomViewController::scrolled);
    // The day floats over the list while the user scrolls it (wheel, scroll bar, keys), not when the list
    // scrolls itself.
    m_dayHeader = new FloatingDayHeader(this);
    new FloatingDayHeaderView(m_list, m_dayHeader);
    connect(m_list->verticalScrollBar(), &QScrollBar::actionTriggered, this,
            &QVKChatRoomViewController::userScrolling);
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
    // The answered message: its picture (thumbnail or file-type picture), its author and its line.
    m_replyPicture = new QLabel(m_replyPanel);
    m_replyPicture->setFixedSize(kReplyPictureSide, kReplyPictureSide);
    m_replyPicture->setScaledContents(false);
    m_replyPicture->setAlignment(Qt::AlignCenter);
    m_replyPicture->hide();
    reply->addWidget(m_replyPicture);
    m_replyName = new QLabel(m_replyPanel);
    m_replyName->setTextFormat(Qt::PlainText);
    QFont replyNameFont = m_replyName->font();
    replyNameFont.setBold(true);
    m_replyName->setFont(replyNameFont);
    reply->addWidget(m_replyName);
    m_replyText = new QLabel(m_replyPanel);
    m_replyText->setTextFormat(Qt::PlainText);
    m_replyText->setForegroundRole(QPalette::PlaceholderText);
    m_replyText->setMinimumWidth(40);
    m_replyText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    reply->addWidget(m_replyText, 1);
    auto *cancelReply = new QToolButton(m_replyPanel);
    cancelReply->setIcon(Theme::themed(QStringLiteral("window-close")));
    cancelReply->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.room.reply.cancel")));
    cancelReply->setToolTip(cancelReply->accessibleName());
    connect(cancelReply, &QToolButton::clicked, this, [this] { m_room->setReplyMessage(nullptr); });
    reply->addWidget(cancelReply);
    m_replyPanel->hide();
    composer->addWidget(m_replyPanel);
    setUpComposer(m_composer);
    layout->addWidget(m_composer);
    setTabOrder(m_list, m_attachments);
    setTabOrder(m_attachments, m_attach);
    setTabOrder(m_attach, m_attachPicture);
    setTabOrder(m_attachPicture, m_location);
    setTabOrder(m_location, m_text);
    setTabOrder(m_text, m_send);

    connect(m_room, &ChatRoom::conversationChanged, this, &QVKChatRoomViewController::modelChanged);
    connect(m_room, &ChatRoom::titleChanged, m_title, &ElidingLabel::setFullText);
    connect(m_room, &ChatRoom::titleChanged, this, [this] { nameTitle(m_title, m_lastSeen); });
    connect(m_room, &ChatRoom::textChanged, this, [this](const QString &text) {
        // What was just typed is in the composer already: a long text is not read out of it again.
        if (m_typing || m_input->messageText() == text)
            return;
        m_updatingText = true;
        m_input->setMessageText(text);
        // A draft put back goes on where it ended, as it was left.
        m_input->moveCursor(QTextCursor::End);
        m_updatingText = false;
        refreshComposer();
    });
    connect(m_room, &ChatRoom::olderPageArrived, this, [this](bool failed) {
        // A failed page is not asked again at once: the next scroll to the top does.
        if (!failed)
            QTimer::singleShot(0, this, &QVKChatRoomViewController::loadOlderWhileShort);
    });
    connect(m_room, &ChatRoom::conversationClosed, this, &QVKChatRoomViewController::conversationClosed);
    // The user's own message is what they want to see go out: the list goes to its end, where the message joins,
    // and follows it there. A peer's message leaves a reader scrolled up where they were.
    connect(m_room, &ChatRoom::ownMessageSent, this, [this] {
        m_atBottom = true;
        m_list->scrollToBottom();
    });
    connect(m_room, &ChatRoom::attachmentsChanged, this, &QVKChatRoomViewController::refreshComposer);
    connect(m_room, &ChatRoom::replyMessageChanged, this, &QVKChatRoomViewController::refreshComposer);
    connect(m_room, &ChatRoom::notice, this, [this](const QString &text) {
        auto *box = new QMessageBox(QMessageBox::Warning, QString(), text, QMessageBox::Ok, this);
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        openBesideCalls(box);
    });
    fitTextHeight();
    refreshComposer();
    if (!s_firstPaintPrepared)
        QTimer::singleShot(kFirstPaintDelayMs, this, [this] {
            if (std::exchange(s_firstPaintPrepared, true))
                return;
            m_bubbles.delegate->prepareFirstPaint();
            MessageListModel::dayHeaderText(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
        });
}

bool QVKChatRoomViewController::firstPaintPrepared() { return s_firstPaintPrepared; }

QWidget *QVKChatRoomViewController::messageListView() const { return m_list; }

QWidget *QVKChatRoomViewController::restingFocus() const
{
    return m_composer->isVisibleTo(this) && m_inputRow->isVisibleTo(this) ? m_text : nullptr;
}

void QVKChatRoomViewController::uncovered()
{
    if (std::exchange(m_composerFocusDue, false) && m_text->isEnabled() && m_text->isVisible())
        m_text->setFocus(Qt::OtherFocusReason);
}

ChatRoom::Sources QVKChatRoomViewController::sourcesOf(const SessionServices &services)
{
    ChatRoom::Sources sources;
    sources.databaseManager = services.databaseManager.lock();
    sources.chatManager = services.chatManager;
    // The calling layer's call path, as the dial pad takes it: the engine builds the address on our domain.
    auto calls = std::make_shared<std::unique_ptr<CallListModel>>(
        services.callCenter ? std::make_unique<CallListModel>(services.callCenter.data()) : nullptr);
    sources.placeCall = [calls](const QString &to, const QString &name, bool video) {
        return *calls && (*calls)->placeCall(to, name, video);
    };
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
    // Location bubbles draw the session's map pictures.
    m_bubbles.media->setSnapshotter(mapServices().snapshotter);
    // Group senders' and quoted authors' pictures: the avatar cache only, never a download from a row. The
    // address is worked out here; the picture is read and decoded off the main thread by a reader of the cache's
    // folder of its own, which outlives the manager (signing out ends it while a picture may be read).
    QPointer<QVKAvatarManager> avatars = services.avatarManager;
    auto reader = std::make_shared<std::shared_ptr<AvatarCache>>();
    m_bubbles.media->setAvatarLookup([avatars, reader](const QString &userId) -> bubbles::BubbleMedia::AvatarLoader {
        if (!avatars)
            return {};
        const QUrl url = avatars->avatarURL(userId, false, false);
        if (url.isEmpty())
            return {};
        const QString folder = avatars->cache().folder();
        if (!*reader || (*reader)->folder() != folder) {
            *reader = std::make_shared<AvatarCache>(folder);
            // The bubbles keep what they drew; the reader need not keep the pictures too.
            (*reader)->setMemoryLimitKiB(1024);
        }
        return [cache = *reader, key = QVKAvatarManager::cacheKey(url)] { return cache->image(key); };
    });
    refreshTitlePicture();
}

void QVKChatRoomViewController::presentDetails()
{
    if (m_sheet && m_sheet->isPresenting())
        return;
    roomsheets::DetailsOutcome outcome;
    // What the sheet did is about the conversation it was opened for: the room follows only while it still
    // shows that one.
    const QVConversationPtr shown = m_room->conversation();
    // Loading the group again closes the input of a group the user is no longer in.
    outcome.leftGroup = [this, shown](const QVConversationPtr &group) {
        if (showsConversation(shown))
            loadConversation(group);
    };
    // The user cleared it: the room empties and the empty pane takes its place, without a notice.
    outcome.cleared = [this, shown] {
        if (!showsConversation(shown))
            return;
        loadConversation(nullptr);
        emit conversationClosed(QString());
    };
    m_sheet = roomsheets::presentDetails(this, shown, m_services, outcome);
    m_sheetConversation = m_sheet ? shown : nullptr;
}

bool QVKChatRoomViewController::showsConversation(const QVConversationPtr &conversation) const
{
    const QVConversationPtr shown = m_room->conversation();
    return conversation && shown && shown->objectID() == conversation->objectID();
}

void QVKChatRoomViewController::presentForward(const QVMessagePtr &message)
{
    if (m_sheet && m_sheet->isPresenting())
        return;
    m_sheet = roomsheets::presentForward(this, message, m_services);
    m_sheetConversation = m_sheet ? m_room->conversation() : nullptr;
    // The forward goes to the chosen conversation, and the room goes with it (the picker sends the copy).
    auto *picker = m_sheet ? qobject_cast<QVKForwardMessageChatListViewController *>(m_sheet->sheet()) : nullptr;
    if (picker)
        connect(picker, &QVKForwardMessageChatListViewController::conversationChosen, this,
                [this](const QVConversationPtr &target) {
                    if (!target || target == m_room->conversation())
                        return;
                    if (isSignalConnected(QMetaMethod::fromSignal(&QVKChatRoomViewController::conversationRequested)))
                        emit conversationRequested(target);
                    else
                        loadConversation(target);
                });
}

QWidget *QVKChatRoomViewController::presentedSheet() const { return m_sheet ? m_sheet->sheet() : nullptr; }

void QVKChatRoomViewController::setSources(ChatRoom::Sources sources)
{
    // A minimised window still counts as visible to Qt, though nobody sees what arrives in it: that is read
    // when the window comes back (its children are shown again then).
    if (!sources.isShown)
        sources.isShown = [this] { return isVisible() && !window()->isMinimized(); };
    VoiceClipSession::Sources voice;
    const std::weak_ptr<QVChatDatabaseManager> database = sources.databaseManager;
    voice.makeRecorder = [] {
        return std::make_unique<QtVoiceRecorder>(StandardDefaults().string(MediaSettingsKeys::inputSoundDevice));
    };
    voice.mainContext = [database]() -> Context * {
        const auto manager = database.lock();
        return manager && manager->persistenceController() ? manager->persistenceController()->mainContext() : nullptr;
    };
    voice.localContact = [database] {
        const auto manager = database.lock();
        return manager ? manager->localContact() : nullptr;
    };
    voice.conversation = [this] { return m_room->conversation(); };
    voice.replyMessage = [this] { return m_room->replyMessage(); };
    voice.replySent = [this] { m_room->setReplyMessage(nullptr); };
    m_voice->setSources(std::move(voice));
    m_room->setSources(std::move(sources));
}

void QVKChatRoomViewController::loadConversation(const QVConversationPtr &conversation, const QVMessagePtr &target)
{
    m_room->loadConversation(conversation, target);
    // A message the user asked to see (a search hit, a notification) is not shown under a sheet: whatever
    // covers the room closes, also over the same conversation, and the composer takes the keyboard after.
    if (m_room->targetMessageUid().isEmpty())
        return;
    if (m_sheet)
        m_sheet->dismiss();
    if (m_locationSheet)
        m_locationSheet->dismiss();
    RoomBubbleActions::of(*this).closeOverRoom();
}

void QVKChatRoomViewController::refreshTitlePicture()
{
    const QVConversationPtr conversation = m_room->conversation();
    m_avatar->setVisible(bool(conversation));
    if (!conversation) {
        m_avatar->setImage(QImage());
        return;
    }
    const bool group = std::dynamic_pointer_cast<QVGroupConversation>(conversation) != nullptr;
    ConversationPictures *pictures = ConversationPictures::of(m_services.avatarManager);
    // One read or fetched later shows while the room still shows that conversation.
    QPointer<QVKChatRoomViewController> self(this);
    const QImage known = pictures ? pictures->picture(*conversation, [self, conversation](const QImage &picture) {
        if (self && self->showsConversation(conversation) && !picture.isNull())
            self->m_avatar->setImage(picture);
    })
                                  : QImage();
    m_avatar->setImage(known.isNull() ? QVConversation::defaultAvatarImage(group) : known);
}

void QVKChatRoomViewController::refreshTitleBar()
{
    m_audioCall->setVisible(m_room->audioCallAvailable());
    m_videoCall->setVisible(m_room->videoCallAvailable());
    const QString text = m_room->lastSeen().text();
    m_lastSeen->setText(text);
    m_lastSeen->setVisible(!text.isEmpty());
    nameTitle(m_title, m_lastSeen);
}

maps::MapServices QVKChatRoomViewController::mapServices() const
{
    return m_services.mapServices ? m_services.mapServices() : maps::MapServices{};
}

void QVKChatRoomViewController::presentLocationPicker()
{
    if (m_locationSheet || !m_room->conversation() || m_room->noMessageInput())
        return;
    auto *picker = new maps::QVKSendLocationViewController(mapServices(), this);
    m_locationSheet = new QVKChatRoomPresentAnimator(this);
    m_locationSheet->fixedWidth = 480;
    m_locationSheet->widthShare = 0.5;
    m_locationSheet->topOffSet = 60;
    // The conversation the picker was opened for: a choice made after another one was opened goes nowhere.
    const QPointer<ChatRoom> room = m_room;
    const chatstore::QVConversationPtr conversation = m_room->conversation();
    connect(&picker->picker(), &maps::LocationPicker::locationChosen, this,
            [room, conversation](double lat, double lon) {
                if (room && room->conversation() == conversation)
                    room->sendLocation(lat, lon);
            });
    connect(picker, &maps::QVKSendLocationViewController::dismissRequested, m_locationSheet,
            &QVKChatRoomPresentAnimator::dismiss);
    connect(m_locationSheet, &QVKChatRoomPresentAnimator::dismissed, this, [this] {
        if (m_locationSheet)
            m_locationSheet->deleteLater();
        m_locationSheet = nullptr;
    });
    m_locationSheet->present(picker, this);
}

void QVKChatRoomViewController::modelChanged()
{
    m_dayHeader->hide();
    if (m_locationSheet)
        m_locationSheet->dismiss();
    // A sheet opened for one conversation never stays over another: what it would do is about the first.
    if (m_sheet && !showsConversation(m_sheetConversation))
        m_sheet->dismiss();
    // Nor does a message's whole text stay over another conversation, or after its own was cleared.
    const chatstore::ObjectId listed =
        m_room->conversation() ? m_room->conversation()->objectID() : chatstore::ObjectId();
    if (listed != m_listedConversation)
        if (bubbles::WholeTextViewer *viewer = m_bubbles.delegate->wholeTextViewer())
            viewer->close();
    m_listedConversation = listed;
    RoomBubbleActions::of(*this).conversationChanged();
    // A clip being recorded belongs to the conversation it was started in.
    m_voice->cancel();
    refreshTitleBar();
    refreshTitlePicture();
    // The delegate follows the rows before the view and the listeners below do, so every layout finds the
    // measured heights already moved with their rows and measures only the new ones.
    m_bubbles.delegate->followModel(m_room->rows());
    m_list->setModel(m_room->rows());
    // A target message is what the user came to read: the list does not follow its end until the user is there.
    m_atBottom = m_room->targetMessageUid().isEmpty();
    if (m_room->rows())
        static_cast<MessageOutlineView *>(m_list)->rowsGiven(m_atBottom);
    m_composer->setVisible(m_room->conversation() && !m_room->noMessageInput());
    // Reply is offered only where the answer can be typed and sent.
    m_replyAction->setVisible(!m_room->noMessageInput());
    m_replyAction->setEnabled(!m_room->noMessageInput());
    m_bubbles.toolbar->setReplyOffered(!m_room->noMessageInput());
    if (MessageRowsModel *model = m_room->rows()) {
        // Rows that join above the end (older pages, the loading row) leave what the user reads where it
        // was; new rows at the bottom follow the end while the user is there.
        connect(model, &QAbstractItemModel::rowsAboutToBeInserted, this,
                [this, model](const QModelIndex &, int first, int) {
                    QScrollBar *bar = m_list->verticalScrollBar();
                    m_keepFromBottom = first < model->rowCount() && !m_atBottom ? bar->maximum() - bar->value() : -1;
                });
        connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &, int, int) {
            if (m_keepFromBottom >= 0) {
                m_list->doItemsLayout();
                QScrollBar *bar = m_list->verticalScrollBar();
                bar->setValue(bar->maximum() - m_keepFromBottom);
                m_keepFromBottom = -1;
            } else if (m_atBottom) {
                // Still at the end when the turn comes: a user who scrolled up meanwhile keeps their place.
                QTimer::singleShot(0, m_list, [this] {
                    if (m_atBottom)
                        m_list->scrollToBottom();
                });
            }
        });
    }
    refreshComposer();
    if (!m_atBottom)
        QTimer::singleShot(0, this, &QVKChatRoomViewController::showTarget);
    // A list too short to scroll can never be scrolled to its top: it asks for older messages by itself.
    QTimer::singleShot(0, this, &QVKChatRoomViewController::loadOlderWhileShort);
    // What the user opened is where they type: now, or once the room shows and no sheet covers it.
    m_composerFocusDue = false;
    if (m_room->conversation() && !m_room->noMessageInput()) {
        if (isVisible() && QVKChatRoomPresentAnimator::sheetsOver(this) == 0)
            m_text->setFocus();
        else
            m_composerFocusDue = true;
    }
}

void QVKChatRoomViewController::bubbleAction(bubbles::BubbleAction action, const QString &uid)
{
    if (!m_room->window())
        return;
    if (action == bubbles::BubbleAction::reply) {
        if (m_room->noMessageInput())
            return;
        m_room->setReplyMessage(m_room->window()->messageWith(uid));
        m_text->setFocus();
    } else if (action == bubbles::BubbleAction::forward) {
        if (const QVMessagePtr message = m_room->window()->messageWith(uid))
            presentForward(message);
    } else {
        RoomBubbleActions::of(*this).handle(action, uid);
    }
}

void QVKChatRoomViewController::userScrolling()
{
    // Heard before the list moves: the day is read once it has.
    const int before = m_list->verticalScrollBar()->value();
    QTimer::singleShot(0, this, [this, before] {
        if (m_list->verticalScrollBar()->value() != before)
            m_dayHeader->scrolled(topDayText());
    });
}

QString QVKChatRoomViewController::topDayText() const
{
    const QAbstractItemModel *model = m_list->model();
    if (!model)
        return QString();
    const QWidget *viewport = m_list->viewport();
    QModelIndex index;
    for (int y = 1; y < viewport->height() && !index.isValid(); y += 8)
        index = m_list->indexAt(QPoint(viewport->width() / 2, y));
    // The loading row has no day: the oldest message's below it has.
    for (int row = index.isValid() ? index.row() : 0; row < model->rowCount() && row < index.row() + 2; ++row) {
        const QString day = model->index(row, 0).data(MessageWindowModel::DayRole).toString();
        if (!day.isEmpty())
            return MessageListModel::dayHeaderText(day);
    }
    return QString();
}

void QVKChatRoomViewController::scrolled(int value)
{
    QScrollBar *bar = m_list->verticalScrollBar();
    m_atBottom = value >= bar->maximum() - 4;
    if (!m_placingTarget)
        loadOlder();
}

bool QVKChatRoomViewController::isNearTop() const { return m_list->verticalScrollBar()->value() < kTopZone; }

void QVKChatRoomViewController::loadOlder()
{
    if (!m_room->window())
        return;
    m_room->loadOlderMessagesIfNeeded(isNearTop());
}

bool QVKChatRoomViewController::waitsForFirstLayout(void (QVKChatRoomViewController::*step)())
{
    if (!static_cast<MessageOutlineView *>(m_list)->firstLayoutHeld())
        return false;
    QTimer::singleShot(0, this, step);
    return true;
}

void QVKChatRoomViewController::loadOlderWhileShort()
{
    if (!m_room->window())
        return;
    m_shortCheckDue = !isVisible();
    if (m_shortCheckDue || waitsForFirstLayout(&QVKChatRoomViewController::loadOlderWhileShort))
        return;
    m_list->doItemsLayout();
    if (m_list->verticalScrollBar()->maximum() == 0)
        loadOlder();
}

bool QVKChatRoomViewController::loadingRowShown() const { return m_room->rows() && m_room->rows()->loadingRowShown(); }

void QVKChatRoomViewController::showTarget()
{
    MessageRowsModel *model = m_room->rows();
    const int row = model ? model->rowOfUid(m_room->targetMessageUid()) : -1;
    // Hidden, the list has no size to centre anything in: the room shows the target when it comes into view.
    if (row < 0 || !isVisible() || waitsForFirstLayout(&QVKChatRoomViewController::showTarget))
        return;
    // The target stays where the user can read it: not at the end, and marked as the current message.
    m_atBottom = false;
    const QModelIndex index = model->index(row, 0);
    {
        // The list passes the top zone on its way: an older page joining above in the middle of the scroll moved
        // the rows under it, and the scroll ended where the target had been (at the top, the target out of view).
        const QScopedValueRollback<bool> placing(m_placingTarget, true);
        m_list->doItemsLayout();
        m_list->setCurrentIndex(index);
        m_list->scrollTo(index, QAbstractItemView::PositionAtCenter);
    }
    m_atBottom = m_list->verticalScrollBar()->value() >= m_list->verticalScrollBar()->maximum() - 4;
    // Visited: a later return keeps the reader's place (or the end), never this hit again.
    m_room->targetShown();
    // Placed near the top, older messages join above it as for any scroll there, keeping it in place.
    loadOlder();
}

void QVKChatRoomViewController::fitTextHeight()
{
    // As tall as its lines, from one line up to 100 points.
    m_text->setFixedHeight(std::clamp(m_input->contentHeight(100), 24, 100));
}

void QVKChatRoomViewController::refreshComposer()
{
    refreshReplyPanel();
    const int files = m_room->attachmentURLs().size();
    m_attachments->pendingModel()->setURLs(m_room->attachmentURLs());
    m_attachments->setVisible(files > 0);
    // Pasted pictures no longer waiting (sent, removed, another conversation) are deleted.
    m_pasted->release(m_room->attachmentURLs());
    refreshSendButton();
}

void QVKChatRoomViewController::refreshSendButton()
{
    // With nothing to send, the send button records a voice clip.
    const bool record = m_room->text().isEmpty() && m_room->attachmentURLs().isEmpty();
    m_send->setText(chatText(record ? QStringLiteral("com.corvanta.chat.composer.record")
                                    : QStringLiteral("com.corvanta.chat.room.send")));
    m_send->setIcon(Theme::themed(record ? QStringLiteral("audio-input-microphone") : QStringLiteral("mail-send")));
    m_send->setAccessibleName(chatText(record ? QStringLiteral("com.corvanta.chat.composer.record.accessibleName")
                                              : QStringLiteral("com.corvanta.chat.room.send.accessibleName")));
    m_send->setEnabled(true);
}

void QVKChatRoomViewController::refreshReplyPanel()
{
    const ChatRoom::ReplyPanel panel = m_room->replyPanel();
    const bool shown = bool(m_room->replyMessage());
    m_replyPanel->setVisible(shown);
    m_replyName->setText(panel.name);
    // One line in the panel: the whole goes to the tooltip and to screen readers.
    QString line = panel.text.left(500);
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    m_replyText->setText(line);
    m_replyText->setToolTip(PlainText::toolTip(panel.text.left(500)));
    m_replyPanel->setAccessibleName(
        shown ? chatText(QStringLiteral("com.corvanta.chat.room.reply.panel.accessibleName"))
                    .arg(panel.name.isEmpty() ? QString() : panel.name + QLatin1Char(' '), panel.text.left(200))
              : QString());
    m_replyPictureUid = panel.uid;
    m_replyPicturePath = panel.picturePath;
    if (!panel.picturePath.isEmpty()) {
        // Decoded off the main thread, as the bubbles' pictures are; shown when it comes.
        showReplyPicture();
    } else if (!panel.typeImageName.isEmpty()) {
        m_replyPicture->setPixmap(
            bubbles::fileTypeIcon(panel.typeImageName).pixmap(QSize(kReplyPictureSide, kReplyPictureSide)));
        m_replyPicture->show();
    } else {
        m_replyPicture->clear();
        m_replyPicture->hide();
    }
}

void QVKChatRoomViewController::showReplyPicture()
{
    if (m_replyPicturePath.isEmpty())
        return;
    const qreal ratio = devicePixelRatioF();
    QImage picture = m_bubbles.media->picture(m_replyPictureUid, m_replyPicturePath,
                                              QSize(kReplyPictureSide, kReplyPictureSide) * ratio);
    if (picture.isNull()) {
        m_replyPicture->clear();
        m_replyPicture->hide();
        return;
    }
    picture.setDevicePixelRatio(ratio);
    m_replyPicture->setPixmap(QPixmap::fromImage(picture));
    m_replyPicture->show();
}

QStringList QVKChatRoomViewController::pictureFileTypes()
{
    return {QStringLiteral("png"), QStringLiteral("tiff"), QStringLiteral("jpg"), QStringLiteral("gif"),
            QStringLiteral("jpeg")};
}

void QVKChatRoomViewController::chooseFiles(bool picturesOnly)
{
    // One chooser: asked for again it comes forward, or gives way to the other kind (pictures, any file).
    if (auto *open = findChild<QFileDialog *>(QStringLiteral("attachChooser"), Qt::FindDirectChildrenOnly)) {
        if (open->property("picturesOnly").toBool() == picturesOnly && bringForward(open))
            return;
        open->setObjectName(QString());
        open->reject();
    }
    auto *dialog = new QFileDialog(this);
    dialog->setObjectName(QStringLiteral("attachChooser"));
    dialog->setProperty("picturesOnly", picturesOnly);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    useFileDialogFolder(dialog);
    QStringList patterns;
    for (const QString &type : pictureFileTypes())
        patterns << QStringLiteral("*.") + type << QStringLiteral("*.") + type.toUpper();
    if (picturesOnly)
        dialog->setNameFilter(chatText(QStringLiteral("com.corvanta.chat.room.attach.pictures.filter"))
                                  + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')'));
    // The choice is read when the dialog is accepted: Qt's own dialog, the desktop portal and GTK's each
    // announce it with other signals (Qt's own never says urlsSelected), but all of them leave it in
    // selectedUrls().
    connect(dialog, &QFileDialog::accepted, this, [this, dialog, picturesOnly] {
        QList<QUrl> urls = dialog->selectedUrls();
        // A name typed into the dialog passes its filter: the picture chooser still takes pictures only.
        if (picturesOnly)
            urls.removeIf([](const QUrl &url) {
                return !pictureFileTypes().contains(QFileInfo(url.path()).suffix().toLower());
            });
        if (!urls.isEmpty())
            m_room->addAttachments(urls);
    });
    // The files are chosen for the conversation on show now: the chooser goes when another one is shown.
    const QVConversationPtr shown = m_room->conversation();
    const ObjectId chosenFor = shown ? shown->objectID() : ObjectId();
    connect(m_room, &ChatRoom::conversationChanged, dialog, [this, dialog, chosenFor] {
        const QVConversationPtr now = m_room->conversation();
        if (!now || now->objectID() != chosenFor)
            dialog->reject();
    });
    openBesideCalls(dialog);
}

void QVKChatRoomViewController::setUpComposer(QWidget *composerWidget)
{
    auto *composer = static_cast<QVBoxLayout *>(composerWidget->layout());
    m_attachments = new PendingAttachmentStrip(composerWidget);
    m_attachments->hide();
    connect(m_attachments, &PendingAttachmentStrip::removeRequested, m_room, &ChatRoom::removeAttachment);
    connect(m_attachments, &PendingAttachmentStrip::addRequested, this, [this] { chooseFiles(false); });
    composer->addWidget(m_attachments);

    m_voice = new VoiceClipSession(this);
    m_pasted = new PastedPictures(QString(), this);
    connect(m_pasted, &PastedPictures::written, this, [this](const QList<QUrl> &urls) {
        m_room->addAttachments(urls);
        m_pasted->release(m_room->attachmentURLs());
    });

    // The recording bar takes the input row's place while a clip records.
    m_recordingView = new QWidget(composerWidget);
    auto *recording = new QHBoxLayout(m_recordingView);
    recording->setContentsMargins(0, 0, 0, 0);
    auto *cancelRecording = new QToolButton(m_recordingView);
    cancelRecording->setText(chatText(QStringLiteral("com.corvanta.chat.composer.recording.cancel")));
    cancelRecording->setIcon(Theme::themed(QStringLiteral("edit-delete")));
    cancelRecording->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    cancelRecording->setAccessibleName(
        chatText(QStringLiteral("com.corvanta.chat.composer.recording.cancel.accessibleName")));
    connect(cancelRecording, &QToolButton::clicked, m_voice, &VoiceClipSession::cancel);
    recording->addWidget(cancelRecording);
    m_recordingDuration = new QLabel(VoiceClipSession::durationText(0), m_recordingView);
    m_recordingDuration->setTextFormat(Qt::PlainText);
    m_recordingDuration->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.composer.recording.duration")));
    recording->addWidget(m_recordingDuration, 1, Qt::AlignCenter);
    auto *sendRecording = new QToolButton(m_recordingView);
    sendRecording->setText(chatText(QStringLiteral("com.corvanta.chat.room.send")));
    sendRecording->setIcon(Theme::themed(QStringLiteral("mail-send")));
    sendRecording->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    sendRecording->setAccessibleName(
        chatText(QStringLiteral("com.corvanta.chat.composer.recording.send.accessibleName")));
    connect(sendRecording, &QToolButton::clicked, m_voice, &VoiceClipSession::send);
    recording->addWidget(sendRecording);
    m_recordingView->hide();
    composer->addWidget(m_recordingView);
    connect(m_voice, &VoiceClipSession::durationChanged, m_recordingDuration, &QLabel::setText);
    connect(m_voice, &VoiceClipSession::recordingChanged, this, [this, sendRecording](bool on) {
        m_recordingView->setVisible(on);
        m_inputRow->setVisible(!on);
        if (on)
            sendRecording->setFocus();
        else
            m_text->setFocus();
    });

    m_inputRow = new QWidget(composerWidget);
    auto *row = new QHBoxLayout(m_inputRow);
    row->setContentsMargins(0, 0, 0, 0);
    m_attach = new QToolButton(m_inputRow);
    m_attach->setIcon(Theme::themed(QStringLiteral("mail-attachment")));
    m_attach->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.room.attach")));
    m_attach->setToolTip(m_attach->accessibleName());
    m_attach->setText(chatText(QStringLiteral("com.corvanta.chat.room.attach.short")));
    m_attach->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(m_attach, &QToolButton::clicked, this, [this] { chooseFiles(false); });
    row->addWidget(m_attach, 0, Qt::AlignBottom);
    m_attachPicture = new QToolButton(m_inputRow);
    m_attachPicture->setIcon(Theme::themed(QStringLiteral("image-x-generic")));
    m_attachPicture->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.room.attach.pictures")));
    m_attachPicture->setToolTip(m_attachPicture->accessibleName());
    connect(m_attachPicture, &QToolButton::clicked, this, [this] { chooseFiles(true); });
    row->addWidget(m_attachPicture, 0, Qt::AlignBottom);
    m_location = new QToolButton(m_inputRow);
    m_location->setIcon(Theme::themed(QStringLiteral("mark-location")));
    m_location->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.room.location.send")));
    m_location->setToolTip(m_location->accessibleName());
    connect(m_location, &QToolButton::clicked, this, &QVKChatRoomViewController::presentLocationPicker);
    row->addWidget(m_location, 0, Qt::AlignBottom);
    m_input = new QVKMessageInputTextView(m_inputRow);
    m_text = m_input;
    m_text->setPlaceholderText(chatText(QStringLiteral("com.corvanta.chat.room.input.placeholder")));
    m_text->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.room.input.accessibleName")));
    m_text->setTabChangesFocus(true);
    m_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_text->installEventFilter(this);
    // The room hears of the text typed only, never of the cuts of a long paragraph moving: the whole text read
    // out again at each slice of their reflow grew with how busy the machine was.
    connect(m_input, &QVKMessageInputTextView::typedTextChanged, this, [this] {
        if (!m_updatingText) {
            m_typing = true;
            m_room->setText(m_input->messageText());
            m_typing = false;
        }
    });
    connect(m_text, &QPlainTextEdit::textChanged, this, [this] {
        fitTextHeight();
        // A keystroke changes only whether there is text to send; the files and the reply stay as they were.
        refreshSendButton();
    });
    // A draft put back while the room was hidden was measured at the width the view had then (a room never
    // shown yet is narrow): the height follows the width the view gets.
    connect(m_input, &QVKMessageInputTextView::widthChanged, this, &QVKChatRoomViewController::fitTextHeight);
    connect(m_input, &QVKMessageInputTextView::didPasteFileURLs, m_room, &ChatRoom::addAttachments);
    connect(m_input, &QVKMessageInputTextView::didPasteImages, m_pasted, &PastedPictures::add);
    row->addWidget(m_text, 1);
    m_send = new QToolButton(m_inputRow);
    m_send->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(m_send, &QToolButton::clicked, this, &QVKChatRoomViewController::sendOrRecord);
    row->addWidget(m_send, 0, Qt::AlignBottom);
    composer->addWidget(m_inputRow);

    // Files dragged anywhere over the room join the pending ones.
    m_dropView = new QVKDropView(this);
    connect(m_dropView, &QVKDropView::didDropFiles, this, [this](const QStringList &paths) {
        QList<QUrl> urls;
        for (const QString &path : paths)
            urls << QUrl::fromLocalFile(path);
        m_room->addAttachments(urls);
    });
}

void QVKChatRoomViewController::sendOrRecord()
{
    if (m_room->text().isEmpty() && m_room->attachmentURLs().isEmpty()) {
        if (m_room->conversation() && !m_room->noMessageInput())
            m_voice->start();
        return;
    }
    m_room->send();
}

bool QVKChatRoomViewController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        if (static_cast<QKeyEvent *>(event)->matches(QKeySequence::Copy)) {
            copyCurrentMessage();
            return true;
        }
        // With no message chosen, the list's keys start from what is in view (startKeysWhereTheUserLooks).
        switch (static_cast<QKeyEvent *>(event)->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        case Qt::Key_Home:
        case Qt::Key_End: userScrolling(); break;
        default: break;
        }
    }
    if (watched == m_text && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
            m_room->send();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void QVKChatRoomViewController::copyCurrentMessage()
{
    const QModelIndex index = m_list->currentIndex();
    if (!index.isValid())
        return;
    const quint64 copy = ++m_copies;
    // What the list shows of the row (an attachment's name before its text), as the view's own copy takes it.
    const QString shown = index.data(Qt::DisplayRole).toString();
    const auto content = index.data(MessageWindowModel::BubbleRole).value<bubbles::BubbleContent>();
    if (!content.wholeText || !shown.endsWith(content.text)) {
        QGuiApplication::clipboard()->setText(shown);
        return;
    }
    // The row holds only the start of a very long text: the whole is read off the main thread, then copied
    // (unless another copy was asked for meanwhile). A text that can no longer be read copies nothing rather
    // than its start as if it were all.
    const QString before = shown.left(shown.size() - content.text.size());
    bubbles::readWholeText(*content.wholeText, this, [this, copy, before](const QString &whole) {
        if (copy == m_copies && !whole.isEmpty())
            QGuiApplication::clipboard()->setText(before + whole);
    });
}

void QVKChatRoomViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (QVKChatRoomPresentAnimator::sheetsOver(this) == 0)
        uncovered();
    // Back on screen: the last-seen line may be old news.
    m_room->lastSeen().query();
    // What came while the room was hidden is on screen now: read, and the read position synced.
    m_room->shown();
    // A target not shown yet (the room was hidden when it was opened at it) is what the user came to read.
    // Otherwise the reader's place stays as they left it, and the end while they were at the end: nothing is
    // scrolled later, so a user who scrolls at once is never thrown back.
    if (!m_room->targetMessageUid().isEmpty())
        showTarget();
    else if (m_atBottom && !static_cast<MessageOutlineView *>(m_list)->firstLayoutHeld())
        m_list->scrollToBottom();
    // A list too short to scroll asks for older messages by itself: out of view it could not tell it was.
    if (m_shortCheckDue)
        QTimer::singleShot(0, this, &QVKChatRoomViewController::loadOlderWhileShort);
}

void registerChatRoomScreens(ScreenRegistry &registry)
{
    registry.registerScene(QStringLiteral("QVKChatStoryboard"), QStringLiteral("QVKChatRoomViewController"),
                           [](QWidget *parent) { return new QVKChatRoomViewController(parent); });
}

} // namespace tarnel
