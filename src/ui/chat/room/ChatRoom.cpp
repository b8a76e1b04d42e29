#include "ui/chat/room/ChatRoom.h"

#include "chat/ChatRoles.h"
#include "chat/JidHelpers.h"
#include "chat/QVChatStreamManager.h"
#include "chat/QVKChatRoomManager.h"
#include "chat/QVXMessageNetworkFetcher.h"
#include "account/QVXUserProfile.h"
#include "chatstore/PersistentContainer.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "chatstore/StoreEvents.h"
#include "chatstore/StoreQueries.h"
#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/QVXMessageSettings.h"
#include "chatstore/QVAttachment.h"
#include "shell/URLAction.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/common/ConversationRowText.h"
#include "ui/common/ScreenEvents.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <utility>

namespace tarnel {

using namespace chatstore;

const Logger kChatRoomLog("ChatRoom");

ChatRoom::ChatRoom(QObject *parent) : QObject(parent)
{
    m_draftTimer.setSingleShot(true);
    connect(&m_draftTimer, &QTimer::timeout, this, &ChatRoom::storeDraft);
    // The event loop ends before the windows go: what was typed last is stored while the settings still write.
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &ChatRoom::storeDraft);
}

namespace {

// Dotted versions compared part by part as numbers ("5.10" is after "5.9"); a missing part counts as 0.
int compareDottedVersions(const QString &a, const QString &b)
{
    const QStringList left = a.split(u'.');
    const QStringList right = b.split(u'.');
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        const int l = i < left.size() ? left[i].toInt() : 0;
        const int r = i < right.size() ? right[i].toInt() : 0;
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

} // namespace

ChatRoom::~ChatRoom()
{
    storeDraft();
    // What the room showed is read even when it goes before the next pass.
    markDueMessagesRead();
    // Nothing the store announces reaches a room half gone.
    m_contextEvents.reset();
    m_storeEvents.reset();
}

void ChatRoom::setSources(Sources sources)
{
    storeDraft();
    // Marks due for what the room showed go to the store that showed it.
    markDueMessagesRead();
    loadConversation(nullptr);
    m_contextEvents.reset();
    // Held weakly from here on, as the session hands it out: sign-out frees the manager before the screens go.
    m_database = sources.databaseManager;
    sources.databaseManager.reset();
    // A new session's stream has told nothing yet.
    m_told.clear();
    m_sources = std::move(sources);
    if (Context *main = mainContext()) {
        m_contextEvents = std::make_unique<ContextEvents>(*main);
        connect(m_contextEvents.get(), &ContextEvents::objectsDidChange, this, &ChatRoom::objectsDidChange);
    }
    // Transfers of any attachment: only rows of the shown window change.
    if (!m_storeEvents) {
        m_storeEvents = std::make_unique<StoreEvents>();
        connect(m_storeEvents.get(), &StoreEvents::downloadProgressed, this, &ChatRoom::transferProgress);
        connect(m_storeEvents.get(), &StoreEvents::uploadProgressed, this, &ChatRoom::transferProgress);
        connect(m_storeEvents.get(), &StoreEvents::downloadEnded, this, &ChatRoom::transferEnded);
        connect(m_storeEvents.get(), &StoreEvents::uploadEnded, this, &ChatRoom::transferEnded);
    }
}

void ChatRoom::transferProgress(const QString &messageUid, double progress)
{
    if (m_window)
        m_window->setTransferProgress(messageUid, progress);
}

void ChatRoom::transferEnded(const QString &messageUid)
{
    if (m_window)
        m_window->endTransfer(messageUid);
}

Context *ChatRoom::mainContext() const
{
    const auto manager = m_database.lock();
    return manager && manager->persistenceController() ? manager->persistenceController()->mainContext() : nullptr;
}

std::shared_ptr<Context> ChatRoom::sharedMainContext() const
{
    const auto manager = m_database.lock();
    const auto container =
        manager && manager->persistenceController() ? manager->persistenceController()->persistentContainer() : nullptr;
    return container ? container->sharedViewContext() : nullptr;
}

void ChatRoom::loadConversation(const QVConversationPtr &conversation, const QVMessagePtr &targetMessage)
{
    // Before anything goes: the draft of the conversation left (or reloaded, which reads it back below).
    storeDraft();
    m_targetUid.clear();
    m_attachmentURLs.clear();
    m_sender.reset();
    m_fetcher.reset();
    m_loadingOlder = false;
    m_olderPageFailed = false;
    m_replyMessage.reset();
    m_rows.reset();
    m_list.reset();
    m_window.reset();
    m_conversation = conversation;
    m_noMessageInput = false;
    m_text.clear();
    const auto database = m_database.lock();
    if (!conversation || !database) {
        m_conversation.reset();
        m_title.clear();
        m_lastSeen.stop();
        emit conversationChanged();
        emit titleChanged(m_title);
        return;
    }

    // Messages the server counted as unread but the store does not hold yet (the first sign-in takes only each
    // partner's last one): the room asks for them at once, so what the badge promised is what the room shows.
    const bool countedNotStored = conversation->messageInitCount().integerValue() > 0;
    database->readAllMessagesInConversation(conversation.get());
    conversation->setMessageInitCount(NumberValue(0));
    // Behind a catch-up's writes when there are any, never waiting for them.
    if (Context *main = mainContext()) {
        main->saveNowOrBehind();
        // The marks told now, before the window is made: it reads its rows as marked, and a window that heard
        // of thousands of messages marked would look at each of them again on the main thread to place it.
        main->processPendingChanges();
    }

    m_sender = std::make_unique<chat::QVKChatRoomManager>(conversation);
    if (const auto main = sharedMainContext()) {
        m_window = std::make_unique<MessageWindowModel>(main, conversation);
        m_list = std::make_unique<MessageListModel>(m_window.get());
        m_rows = std::make_unique<MessageRowsModel>(m_list.get());
        // Whether the loading row is due changes as pages arrive and as the server answers.
        connect(m_window.get(), &QAbstractItemModel::rowsInserted, this, &ChatRoom::refreshLoadingRow);
        connect(m_window.get(), &QAbstractItemModel::rowsRemoved, this, &ChatRoom::refreshLoadingRow);
        chat::ChatSending *manager = chat::chatSending(m_sources.chatManager);
        if (manager && manager->currentUserProfile() && database->localContact()) {
            const QVMessagePtr oldest = m_window->oldestMessage();
            m_fetcher = std::make_unique<chat::QVXMessageNetworkFetcher>(
                manager->currentUserProfile()->networkToken(), oldest ? oldest->uid() : QString(), conversation,
                chat::jidWithContact(*database->localContact()));
        }
    }

    if (targetMessage && m_window)
        pageToTarget(targetMessage->objectID());

    // The draft is already stored; it only comes back into the composer.
    m_text = conversation->draftText();
    if (m_window)
        m_replyMessage = m_window->messageWith(conversation->draftReplyToMessageUid());

    m_title = titleOf(*conversation);
    followLastSeen();
    if (const auto group = std::dynamic_pointer_cast<QVGroupConversation>(conversation)) {
        const QVContactPtr local = database->localContact();
        m_noMessageInput = !(local && group->hasParticipant(local.get()));
        // A reply kept from before the user left can no longer be sent.
        if (m_noMessageInput)
            m_replyMessage.reset();
    }
    refreshLoadingRow();
    emit conversationChanged();
    emit titleChanged(m_title);
    emit textChanged(m_text);
    emit attachmentsChanged();
    emit replyMessageChanged();
    syncReadStatus();
    if (countedNotStored && m_window && !m_window->hasMoreMessagesInLocalStorageToFetch())
        fetchOlderFromServer();
}

void ChatRoom::pageToTarget(ObjectId target)
{
    // The target may come from another context (a search runs on its own): only its id is read, and the
    // message is taken from the shown conversation's window.
    Context *main = mainContext();
    const auto message = main ? main->existing<QVMessage>(target) : nullptr;
    if (!message || message->inConversationId() != m_conversation->objectID())
        return;
    while (m_window->rowOf(target) < 0 && m_window->hasMoreMessagesInLocalStorageToFetch())
        if (!m_window->loadNextMessages())
            break;
    if (m_window->rowOf(target) >= 0)
        m_targetUid = message->uid();
}

void ChatRoom::followLastSeen()
{
    const QVContactPtr remote = m_conversation ? m_conversation->remoteContact() : nullptr;
    chat::ChatSending *manager = chat::chatSending(m_sources.chatManager);
    if (!remote || std::dynamic_pointer_cast<QVGroupConversation>(m_conversation)) {
        m_lastSeen.stop();
        return;
    }
    m_lastSeen.follow(manager ? manager->streamManager() : nullptr, chat::jidWithContact(*remote), m_sources.isShown);
}

bool ChatRoom::audioCallAvailable() const
{
    if (!m_conversation)
        return false;
    if (const auto group = std::dynamic_pointer_cast<QVGroupConversation>(m_conversation)) {
        if (!group->inServerName().isEmpty())
            return false;
        chat::ChatSending *manager = chat::chatSending(m_sources.chatManager);
        const auto profile = manager ? manager->currentUserProfile() : nullptr;
        // Without a signed-in profile there is nothing to say the server lacks group calls.
        return !profile || profile->hasGroupCall();
    }
    const QVContactPtr remote = m_conversation->remoteContact();
    return remote && remote->inServerName().isEmpty();
}

bool ChatRoom::videoCallAvailable() const
{
    return audioCallAvailable() && !std::dynamic_pointer_cast<QVGroupConversation>(m_conversation);
}

QString ChatRoom::callTarget() const
{
    if (!m_conversation)
        return QString();
    QString wanted;
    if (const auto group = std::dynamic_pointer_cast<QVGroupConversation>(m_conversation)) {
        if (group->groupId().isEmpty())
            return QString();
        wanted = kGroupCallPrefix + group->groupId();
    } else if (const QVContactPtr remote = m_conversation->remoteContact()) {
        wanted = remote->userId();
    }
    // Stored ids come from the server and other users: only a plain number or user part is dialled, and the
    // engine puts it on our own domain. Anything with a host, scheme, parameters or odd characters is not a
    // number this button may call.
    return !wanted.isEmpty() && URLAction::dialableTarget(wanted) == wanted ? wanted : QString();
}

bool ChatRoom::call(bool video)
{
    if (!audioCallAvailable() || !m_sources.placeCall)
        return false;
    const QString target = callTarget();
    if (target.isEmpty()) {
        kChatRoomLog.info("no dialable call target in the conversation");
        return false;
    }
    if (const auto group = std::dynamic_pointer_cast<QVGroupConversation>(m_conversation))
        return m_sources.placeCall(target, group->roomName(), false);
    const QVContactPtr remote = m_conversation->remoteContact();
    return m_sources.placeCall(target, remote ? remote->displayName() : QString(), video);
}

void ChatRoom::sendLocation(double latitude, double longitude)
{
    if (!m_conversation || !m_sender || m_noMessageInput)
        return;
    chat::ChatSending *manager = chat::chatSending(m_sources.chatManager);
    std::optional<QString> text;
    const QString version = manager ? manager->serverVersion() : QString();
    if (!version.isEmpty() && compareDottedVersions(version, QStringLiteral("5.2")) < 0)
        text = QVMessage::locationBodyText();
    const QString replyTo = m_replyMessage ? m_replyMessage->uid() : QString();
    emit ownMessageSent();
    QPointer<ChatRoom> self(this);
    const QVConversationPtr conversation = m_conversation;
    m_sender->createMessage(text, chat::ChatLocation{latitude, longitude}, replyTo, false,
                            [self, conversation](ObjectId id) {
                                // Created on the store's background queue: the sending happens on the main
                                // thread, with the main context's copy of the message.
                                QMetaObject::invokeMethod(qApp, [self, conversation, id] {
                                    if (!self || self->m_conversation != conversation || !self->m_sender || id.isNull())
                                        return;
                                    Context *main = self->mainContext();
                                    const auto message = main ? main->existing<QVMessage>(id) : nullptr;
                                    if (!message)
                                        return;
                                    self->m_sender->sendStoredMessage(message.get());
                                    self->syncReadStatus(message->uid());
                                });
                            });
}

QString ChatRoom::titleOf(const QVConversation &conversation) const
{
    // The list's name for the row; a person's conversation whose contact is not (yet) there keeps the title.
    if (!dynamic_cast<const QVGroupConversation *>(&conversation) && !conversation.remoteContact())
        return m_title;
    return chatlist::rowName(conversation, m_sources.phonebookName);
}

void ChatRoom::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    if (m_conversation) {
        if (!m_draftPending) {
            m_draftPending = true;
            m_draftWaitingSince.start();
        }
        // Each keystroke pushes the store back, but a long run of typing is still stored now and then.
        if (!m_draftTimer.isActive() || m_draftWaitingSince.elapsed() < kDraftLongestWait - kDraftQuietTime)
            m_draftTimer.start(kDraftQuietTime);
    }
    emit textChanged(m_text);
}

void ChatRoom::storeDraft()
{
    m_draftTimer.stop();
    if (!m_draftPending)
        return;
    m_draftPending = false;
    // A conversation that went from the store keeps no draft: nothing typed here can go anywhere now.
    if (!m_conversation || m_conversation->isDeleted() || m_conversation->isGone())
        return;
    const QString draft = m_text.isEmpty() ? QString() : m_text;
    if (m_conversation->draftText() == draft)
        return;
    m_conversation->setDraftText(draft);
    // The list's row shows the draft, or the last message again once it is gone. The store announces nothing
    // of a draft: a cleared one stayed in the row until the list happened to reload.
    emit ScreenEvents::shared().conversationDraftDidChange();
}

bool ChatRoom::addAttachments(const QList<QUrl> &urls)
{
    QList<QUrl> fresh;
    QString tooLarge;
    // The limit the chat init reply stored; without one the upload's own check decides.
    const bool limitKnown = QVXMessageSettings::sharedUserDefaults().object(kMaxUploadFileSizeKey).isValid();
    for (const QUrl &url : urls) {
        // A file offered twice would go out twice; once is what the user meant.
        if (m_attachmentURLs.contains(url) || fresh.contains(url))
            continue;
        // Its size first (no byte of it read): a file the server would refuse is never read or copied.
        const QFileInfo file(url.toLocalFile());
        if (limitKnown && url.isLocalFile() && file.isFile()
            && QVAttachment::exceedsUploadLimit(file.size(), &tooLarge))
            continue;
        fresh << url;
    }
    if (!tooLarge.isEmpty())
        emit notice(tooLarge);
    if (m_attachmentURLs.size() + fresh.size() > kMaxAttachments) {
        emit notice(chatText(QStringLiteral("com.corvanta.chat.room.tooManyFiles")));
        return false;
    }
    if (fresh.isEmpty())
        return true;
    m_attachmentURLs << fresh;
    emit attachmentsChanged();
    return true;
}

void ChatRoom::removeAttachment(int index)
{
    if (index < 0 || index >= m_attachmentURLs.size())
        return;
    m_attachmentURLs.removeAt(index);
    emit attachmentsChanged();
}

void ChatRoom::setReplyMessage(const QVMessagePtr &message)
{
    // Where the user may not write, a reply could be neither seen nor sent: the composer is hidden.
    if (message && (m_noMessageInput || !m_conversation))
        return;
    m_replyMessage = message;
    if (m_conversation)
        m_conversation->setDraftReplyToMessageUid(message ? message->uid() : QString());
    emit replyMessageChanged();
}

ChatRoom::ReplyPanel ChatRoom::replyPanel() const
{
    ReplyPanel panel;
    if (!m_replyMessage)
        return panel;
    const QVContactPtr local = m_conversation ? m_conversation->localContact() : nullptr;
    const bubbles::ReplyPreview preview = bubbles::replyPreviewOf(*m_replyMessage, local ? local->userId() : QString());
    panel.uid = m_replyMessage->uid();
    if (!preview.name.isEmpty() && !preview.text.isEmpty()) {
        panel.name = preview.name + QLatin1Char(':');
        panel.text = preview.text;
    }
    panel.picturePath = preview.picturePath;
    panel.typeImageName = preview.typeImageName;
    return panel;
}

bool ChatRoom::send()
{
    // A conversation that went from the store takes nothing more (the room closes as it hears of it).
    if (!m_conversation || m_conversation->isDeleted() || m_conversation->isGone())
        return false;
    const bool something = !m_text.isEmpty() || !m_attachmentURLs.isEmpty();
    const bool sent = something && m_sender && !m_noMessageInput;
    if (sent)
        m_sender->sendMessage(m_text, m_attachmentURLs, m_replyMessage.get());
    // Even an empty send drops the reply target and the drafts.
    m_draftTimer.stop();
    m_draftPending = false;
    const bool hadDraft = !m_conversation->draftText().isEmpty();
    m_conversation->setDraftText(QString());
    if (hadDraft)
        emit ScreenEvents::shared().conversationDraftDidChange();
    m_conversation->setDraftReplyToMessageUid(QString());
    m_replyMessage.reset();
    m_text.clear();
    m_attachmentURLs.clear();
    emit textChanged(m_text);
    emit attachmentsChanged();
    emit replyMessageChanged();
    if (sent)
        emit ownMessageSent();
    return sent;
}

QVMessagePtr ChatRoom::loadOlderStoredMessages()
{
    if (!m_window || m_loadingOlder)
        return nullptr;
    return m_window->loadNextMessages();
}

bool ChatRoom::hasMoreMessagesOnServer() const
{
    // Not asked yet reads as "maybe": the first scroll to the top asks.
    return m_conversation
        && (!m_conversation->hasMoreMessagesOnRemote().hasValue()
            || m_conversation->hasMoreMessagesOnRemote().boolValue());
}

bool ChatRoom::showsLoadingRow() const
{
    // The store's count last: it runs at every row a burst of messages adds, and the server's flag is at hand.
    return m_window && m_fetcher && !m_olderPageFailed && hasMoreMessagesOnServer()
        && !m_window->hasMoreMessagesInLocalStorageToFetch();
}

void ChatRoom::refreshLoadingRow()
{
    if (m_rows)
        m_rows->setLoadingRowShown(showsLoadingRow());
}

QVMessagePtr ChatRoom::loadOlderMessagesIfNeeded(bool nearTop)
{
    if (!m_window || m_loadingOlder || !nearTop)
        return nullptr;
    // The store's count runs ahead of the window while messages just stored wait to join it at the end: only a
    // window that can read further back has older stored messages to show.
    if (m_window->hasMoreMessagesInLocalStorageToFetch() && m_window->canFetchMore(QModelIndex()))
        return m_window->loadNextMessages();
    if (!m_fetcher || !hasMoreMessagesOnServer())
        return nullptr;
    fetchOlderFromServer();
    return nullptr;
}

void ChatRoom::fetchOlderFromServer()
{
    if (!m_window || !m_fetcher || m_loadingOlder)
        return;
    const QVMessagePtr oldest = m_window->oldestMessage();
    m_fetcher->setOldestMessageId(oldest ? oldest->uid() : QString());
    m_loadingOlder = true;
    m_olderPageFailed = false;
    refreshLoadingRow();
    emit loadingChanged();
    QPointer<ChatRoom> self(this);
    chat::QVXMessageNetworkFetcher *fetcher = m_fetcher.get();
    // Every page ends here, failed or not, so the loading state always ends and paging can go on.
    fetcher->fetchMessageWithCompletion([self, fetcher](bool failed) {
        if (!self || self->m_fetcher.get() != fetcher)
            return;
        self->m_loadingOlder = false;
        self->m_olderPageFailed = failed;
        self->refreshLoadingRow();
        emit self->loadingChanged();
        emit self->olderPageArrived(failed);
    });
}

namespace {

// Later in the conversation: by time, and among messages of one millisecond (a burst's) the one stored last.
bool laterInConversation(const QVMessage &a, const QVMessage &b)
{
    return a.time() != b.time() ? a.time() > b.time() : a.objectID().row > b.objectID().row;
}

} // namespace

QVMessagePtr ChatRoom::markReadIn(Context &main, ObjectId conversation)
{
    QVMessagePtr newest;
    for (const auto &message : main.fetchAs<QVMessage>(queries::unreadMessagesInConversation(conversation))) {
        message->setIsRead(NumberValue(true));
        if (!newest || laterInConversation(*message, *newest))
            newest = message;
    }
    return newest;
}

QVMessagePtr ChatRoom::newestListed() const
{
    // The window orders by time alone: of the messages sharing the newest one's millisecond, the last stored.
    QVMessagePtr newest = m_window ? m_window->newestMessage() : nullptr;
    for (int row = 1; newest && row < m_window->rowCount(); ++row) {
        const QVMessagePtr m = m_window->messageAt(row);
        if (!m || m->time() != newest->time())
            break;
        if (laterInConversation(*m, *newest))
            newest = m;
    }
    return newest;
}

void ChatRoom::noteArrivedMessages(const ContextChangesInfo &changes)
{
    if (m_sources.isShown && !m_sources.isShown())
        return;
    if (std::find(m_readDue.begin(), m_readDue.end(), m_conversation) != m_readDue.end())
        return;
    Context *main = mainContext();
    if (!main)
        return;
    bool messages = false;
    for (const auto *ids : {&changes.inserted, &changes.updated})
        for (auto id = ids->begin(); id != ids->end() && !messages; ++id)
            messages = id->table == Table::Message;
    if (!messages)
        return;
    // One question to the store, not one message per changed id: marking a room read (or a catch-up's batch)
    // changes thousands of messages at once, and loading each to look at it held the main thread for tens of
    // milliseconds. The shown conversation's unread messages are the ones the marks below make read anyway.
    FetchRequest unread = queries::unreadMessagesInConversation(m_conversation->objectID());
    unread.fetchLimit = 1;
    if (main->count(unread) <= 0)
        return;
    // Marked as the list shows them, not when the file has them: a catch-up's batch is written on the store's
    // writer thread, seconds later at times, and a room closed meanwhile would leave what it showed unread.
    // The conversation is kept, so a room closed before the marks are made still makes them. The marks are
    // written by a save of their own in the next pass (this change may be announced from inside a save); that
    // save queues after the batch's write, so the file never has the marks without the messages.
    const bool queue = m_readDue.empty();
    m_readDue.push_back(m_conversation);
    if (queue)
        runInThreadOf(this, [this] { markDueMessagesRead(); });
}

bool ChatRoom::markDueMessagesRead()
{
    const std::vector<QVConversationPtr> due = std::exchange(m_readDue, {});
    Context *main = mainContext();
    if (!main)
        return false;
    bool changed = false;
    QVMessagePtr newestShown;
    for (const QVConversationPtr &conversation : due) {
        if (conversation->isDeleted() || conversation->isGone())
            continue;
        const QVMessagePtr newest = markReadIn(*main, conversation->objectID());
        changed = changed || newest;
        if (conversation == m_conversation)
            newestShown = newest;
    }
    if (!changed)
        return false;
    // Messages arrive in batches the store's writer thread is writing: the marks go behind them, never waiting.
    // Every badge counts what the file holds: they recount once the marks are there, not before, and not only
    // when the next message happens to come.
    main->saveNowOrBehind([](bool written, double) {
        if (written)
            NotificationCenter::defaultCenter().post(QLatin1String(kReadStatusDidUpdateNotification));
    });
    // The read position: the newest message the window lists, or a marked one newer still that it does not list
    // yet. Only the shown conversation has a window.
    if (!newestShown || !m_window)
        return true;
    const QVMessagePtr listed = newestListed();
    syncReadStatus(listed && !laterInConversation(*newestShown, *listed) ? QString() : newestShown->uid());
    return true;
}

void ChatRoom::shown()
{
    // A show the window system tells late, once the window went away again (minimised at once), shows nothing.
    if (m_sources.isShown && !m_sources.isShown())
        return;
    // While hidden, arrivals were left unread (the user saw none of them); now the list shows them.
    if (m_conversation && std::find(m_readDue.begin(), m_readDue.end(), m_conversation) == m_readDue.end())
        m_readDue.push_back(m_conversation);
    if (!markDueMessagesRead())
        syncReadStatus();
}

void ChatRoom::objectsDidChange(const ContextChangesInfo &changes)
{
    if (!m_conversation)
        return;
    const ObjectId shown = m_conversation->objectID();
    const bool gone = std::find(changes.deleted.begin(), changes.deleted.end(), shown) != changes.deleted.end()
        || m_conversation->isDeleted() || m_conversation->isGone();
    if (!gone) {
        // A rename (here, in the details, or by another member) reaches the title bar.
        if (std::find(changes.updated.begin(), changes.updated.end(), shown) != changes.updated.end())
            if (const QString title = titleOf(*m_conversation); title != m_title) {
                m_title = title;
                emit titleChanged(m_title);
            }
        noteArrivedMessages(changes);
        return;
    }
    // Nothing typed here can go anywhere now: the composer, the draft and the list go with the conversation.
    kChatRoomLog.info("the shown conversation was deleted; the room closes");
    loadConversation(nullptr);
    emit conversationClosed(chatText(QStringLiteral("com.corvanta.chat.room.deleted")));
}

bool ChatRoom::syncReadStatus(const QString &newestUid)
{
    if (!m_conversation || !m_window)
        return false;
    const QVMessagePtr listed = newestListed();
    const QString lastUid = newestUid.isEmpty() && listed ? listed->uid() : newestUid;
    if (lastUid.isEmpty()) {
        kChatRoomLog.debug("no last message id when syncing read status");
        return false;
    }
    chat::ChatSending *manager = chat::chatSending(m_sources.chatManager);
    const auto stream = manager ? manager->streamManager() : nullptr;
    if (!stream)
        return false;
    Jid target;
    const auto group = std::dynamic_pointer_cast<QVGroupConversation>(m_conversation);
    if (group) {
        target = chat::jidWithGroup(*group);
    } else {
        const QVContactPtr remote = m_conversation->remoteContact();
        if (!remote)
            return false;
        target = chat::jidWithContact(*remote);
    }
    if (!target.isValid())
        return false;
    QString &told = m_told[m_conversation->objectID()];
    if (told == lastUid)
        return true;
    told = lastUid;
    stream->syncReadStatusForTargetJid(target, bool(group), lastUid, QVMessage::newMessageUID());
    return true;
}

} // namespace tarnel
