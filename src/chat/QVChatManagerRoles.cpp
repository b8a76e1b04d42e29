/*
 * Gives callers a guarded way into the chat manager's stream, room and database helpers. Each call
 * checks first that its helper exists and returns nothing, null or false when it does not. The
 * free functions hand out the manager as each of its role interfaces.
 */
#include "chat/QVChatManager.h"

#include "chat/xmpp/XmppReconnect.h"

namespace tarnel::chat {

using namespace chatstore;

std::optional<int> QVChatManager::chatStreamState() const
{
    if (!m_streamManager)
        return std::nullopt;
    return m_streamManager->state();
}

void QVChatManager::connectChatStream()
{
    if (m_streamManager)
        m_streamManager->connect();
}

void QVChatManager::reconnectChatStream()
{
    if (!m_streamManager)
        return;
    // The stream is disconnected first, then its reconnect helper, if there is one, is started by
    // hand; without a helper the stream stays disconnected.
    m_streamManager->disconnect();
    if (auto *reconnect = m_streamManager->xmppReconnect())
        reconnect->manualStart();
}

std::shared_ptr<QVXPersistenceController> QVChatManager::sharedPersistenceController() const
{
    return m_databaseManager ? m_databaseManager->persistenceController() : nullptr;
}

std::optional<QString> QVChatManager::chatDomain() const
{
    if (!m_streamManager)
        return std::nullopt;
    return m_streamManager->xmppDomain();
}

bool QVChatManager::createOrJoinRoom(const QString &roomJid)
{
    if (!m_roomManager)
        return false;
    m_roomManager->createOrJoinXmppRoomWithJID(roomJid);
    // True only means the request was handed to the room manager; its outcome is not reported
    // here.
    return true;
}

ChatFetching *chatFetching(QVChatManager *manager) { return manager; }
ChatSending *chatSending(QVChatManager *manager) { return manager; }
ChatAccount *chatAccount(QVChatManager *manager) { return manager; }
RoomAdministering *roomAdministering(QVChatManager *manager) { return manager; }
// A QPointer whose manager has been destroyed yields null here, so callers must check the result.
ChatFetching *chatFetching(const QPointer<QVChatManager> &manager) { return manager.data(); }
ChatSending *chatSending(const QPointer<QVChatManager> &manager) { return manager.data(); }
ChatAccount *chatAccount(const QPointer<QVChatManager> &manager) { return manager.data(); }
RoomAdministering *roomAdministering(const QPointer<QVChatManager> &manager) { return manager.data(); }

} // namespace tarnel::chat
