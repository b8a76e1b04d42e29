#include "ui/chat/room/ChatRoom.h"

#include "chat/JidHelpers.h"
#include "chat/QVChatManager.h"
#include "chat/QVChatStreamManager.h"
#include "chat/QVKChatRoomManager.h"
#include "chat/QVXMessageNetworkFetcher.h"
#include "account/QVXUserProfile.h"
#include "chatstore/PersistentContainer.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "chatstore/StoreQueries.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "ui/chat/list/ChatText.h"

#include <QSet>

namespace tarnel {

using namespace chatstore;

const Logger kChatRoomLog("ChatRoom");

ChatRoom::ChatRoom(QObject *parent) : QObject(parent) {}

ChatRoom::~ChatRoom() { NotificationCenter::defaultCenter().removeObserver(this); }

void ChatRoom::setSources(Sources sources)
{
    loadConversation(nullptr);
    NotificationCenter::defaultCenter().removeObserver(this);
    // Held weakly from here on, as the session hands it out: sign-out frees the manager before the screens go.
    m_database = sources.databaseManager;
    sources.databaseManager.reset();
    m_sources = std::move(sources);
    if (Context *main = mainContext())
        NotificationCenter::defaultCenter().addObserver(
            QLatin1String(kContextDidSaveNotification), this,
            [this](const Notification &n) { contextDidSave(n.userInfo); }, main->notificationObject());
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
    Q_UNUSED(targetMessage)
    m_attachmentURLs.clear();
    m_sender.reset();
    m_fetcher.reset();
    m_loadingOlder = false;
    m_replyMessage.reset();
    m_list.reset();
    m_window.reset();
    m_conversation = conversation;
    m_noMessageInput = false;
    m_text.clear();
    const auto database = m_database.lock();
    if (!conversation || !database) {
        m_conversation.reset();
        m_title.clear();
        emit conversationChanged();
        emit titleChanged(m_title);
        return;
    }

    database->readAllMessagesInConversation(conversation.get());
    conversation->setMessageInitCount(NumberValue(0));
    if (Context *main = mainContext())
        main->save();

    m_sender = std::make_unique<chat::QVKChatRoomManager>(conversation);
    if (const auto main = sharedMainContext()) {
        m_window = std::make_unique<MessageWindowModel>(main, conversation);
        m_list = std::make_unique<MessageListModel>(m_window.get());
        chat::QVChatManager *manager = m_sources.chatManager;
        if (manager && manager->currentUserProfile() && database->localContact()) {
            const QVMessagePtr oldest = m_window->oldestMessage();
            m_fetcher = std::make_unique<chat::QVXMessageNetworkFetcher>(
                manager->currentUserProfile()->networkToken(), oldest ? oldest->uid() : QString(), conversation,
                chat::jidWithContact(*database->localContact()));
        }
    }

    // The draft is already stored; it only comes back into the composer.
    m_text = conversation->draftText();
    if (m_window)
        m_replyMessage = m_window->messageWith(conversation->draftReplyToMessageUid());

    m_title = titleOf(*conversation);
    if (const auto group = std::dynamic_pointer_cast<QVGroupConversation>(conversation)) {
        const QVContactPtr local = database->localContact();
        bool member = false;
        for (const QVContactPtr &p : group->participants())
            member = member || (local && p && p->objectID() == local->objectID());
        m_noMessageInput = !member;
    }
    emit conversationChanged();
    emit titleChanged(m_title);
    emit textChanged(m_text);
    emit attachmentsChanged();
    emit replyMessageChanged();
    syncReadStatus();
}

QString ChatRoom::titleOf(const QVConversation &conversation) const
{
    if (const auto *group = dynamic_cast<const QVGroupConversation *>(&conversation))
        return group->roomName().isEmpty() ? group->groupId() : group->roomName();
    const QVContactPtr remote = conversation.remoteContact();
    if (!remote)
        return m_title;
    if (m_sources.phonebookName && !remote->userId().isEmpty()) {
        const QString name = m_sources.phonebookName(remote->userId());
        if (!name.isEmpty())
            return name;
    }
    if (!remote->nickname().isNull())
        return remote->nickname();
    if (!remote->userId().isEmpty())
        return remote->userId();
    return chatText(QStringLiteral("com.corvanta.chat.list.noName"));
}

void ChatRoom::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    if (m_conversation)
        m_conversation->setDraftText(text.isEmpty() ? QString() : text);
    emit textChanged(m_text);
}

bool ChatRoom::addAttachments(const QList<QUrl> &urls)
{
    QList<QUrl> fresh;
    for (const QUrl &url : urls)
        // A file offered twice would go out twice; once is what the user meant.
        if (!m_attachmentURLs.contains(url) && !fresh.contains(url))
            fresh << url;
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
    m_replyMessage = message;
    if (m_conversation)
        m_conversation->setDraftReplyToMessageUid(message ? message->uid() : QString());
    emit replyMessageChanged();
}

bool ChatRoom::send()
{
    if (!m_conversation)
        return false;
    const bool something = !m_text.isEmpty() || !m_attachmentURLs.isEmpty();
    if (something && m_sender && !m_noMessageInput)
        m_sender->sendMessage(m_text, m_attachmentURLs, m_replyMessage.get());
    // Even an empty send drops the reply target and the drafts.
    m_conversation->setDraftText(QString());
    m_conversation->setDraftReplyToMessageUid(QString());
    m_replyMessage.reset();
    m_text.clear();
    m_attachmentURLs.clear();
    emit textChanged(m_text);
    emit attachmentsChanged();
    emit replyMessageChanged();
    return something;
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
    return m_window && m_fetcher && !m_window->hasMoreMessagesInLocalStorageToFetch() && hasMoreMessagesOnServer();
}

QVMessagePtr ChatRoom::loadOlderMessagesIfNeeded(bool nearTop)
{
    if (!m_window || m_loadingOlder || !nearTop)
        return nullptr;
    if (m_window->hasMoreMessagesInLocalStorageToFetch())
        return m_window->loadNextMessages();
    if (!m_fetcher || !hasMoreMessagesOnServer())
        return nullptr;
    const QVMessagePtr oldest = m_window->oldestMessage();
    m_fetcher->setOldestMessageId(oldest ? oldest->uid() : QString());
    m_loadingOlder = true;
    emit loadingChanged();
    QPointer<ChatRoom> self(this);
    chat::QVXMessageNetworkFetcher *fetcher = m_fetcher.get();
    // Every page ends here, failed or not, so the loading state always ends and paging can go on.
    fetcher->fetchMessageWithCompletion([self, fetcher](bool failed) {
        if (!self || self->m_fetcher.get() != fetcher)
            return;
        self->m_loadingOlder = false;
        emit self->loadingChanged();
        emit self->olderPageArrived(failed);
    });
    return nullptr;
}

bool ChatRoom::markShownMessagesRead()
{
    Context *main = mainContext();
    if (!m_conversation || !main)
        return false;
    bool changed = false;
    for (const auto &message :
         main->fetchAs<QVMessage>(queries::unreadMessagesInConversation(m_conversation->objectID()))) {
        message->setIsRead(NumberValue(true));
        changed = true;
    }
    return changed;
}

void ChatRoom::contextDidSave(const QVariantMap &userInfo)
{
    if (!m_conversation || m_readPending)
        return;
    if (m_sources.isShown && !m_sources.isShown())
        return;
    const ContextChangesInfo changes = ContextChangesInfo::fromUserInfo(userInfo);
    Context *main = mainContext();
    if (!main)
        return;
    bool ours = false;
    const ObjectId shown = m_conversation->objectID();
    for (const auto *ids : {&changes.inserted, &changes.updated})
        for (const ObjectId &id : *ids)
            if (id.table == Table::Message)
                if (const auto message = main->existing<QVMessage>(id))
                    ours = ours || (message->inConversationId() == shown && !message->isRead().boolValue());
    if (!ours)
        return;
    // The marks are written by a save of their own, after the save that is being announced has finished.
    m_readPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_readPending = false;
            if (!markShownMessagesRead())
                return;
            if (Context *main = mainContext())
                main->save();
            syncReadStatus();
        },
        Qt::QueuedConnection);
}

bool ChatRoom::syncReadStatus()
{
    if (!m_conversation || !m_window)
        return false;
    const QVMessagePtr newest = m_window->newestMessage();
    if (!newest || newest->uid().isEmpty()) {
        kChatRoomLog.debug("no last message id when syncing read status");
        return false;
    }
    chat::QVChatManager *manager = m_sources.chatManager;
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
    stream->syncReadStatusForTargetJid(target, bool(group), newest->uid(), QVMessage::newMessageUID());
    return true;
}

} // namespace tarnel
