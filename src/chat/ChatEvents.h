#pragma once

#include "chat/QVChatManager.h"
#include "chat/QVChatRoomManager.h"
#include "chat/QVChatStreamManager.h"
#include "chat/QVXParseXmppOperation.h"
#include "chat/xmpp/XmppMuc.h"
#include "chatstore/QVMessage.h"
#include "foundation/NotificationSignals.h"

namespace tarnel::chat {

// The chat engine's announcements as signals, for the screens: each observed while connected (see
// NotificationSignals). The parse and fetch announcements may come from the engine's threads.
class ChatEvents : public NotificationSignals
{
    Q_OBJECT
public:
    explicit ChatEvents(QObject *parent = nullptr) : NotificationSignals(parent)
    {
        bind(&ChatEvents::connectionDidUpdate, QVChatStreamManager::kConnectionDidUpdateNotification,
             [this](const Notification &) { emit connectionDidUpdate(); });
        bind(&ChatEvents::fetchMessageDidUpdate, QVChatManager::kFetchMessageDidUpdateNotification,
             [this](const Notification &) { emit fetchMessageDidUpdate(); });
        bind(&ChatEvents::messageDidReceive, QVChatManager::kMessageDidReceiveNotification,
             [this](const Notification &) { emit messageDidReceive(); });
        bind(&ChatEvents::messageThroughSocketParsed, QVChatManager::kMessageThroughSocketParsedNotification,
             [this](const Notification &n) {
                 emit messageThroughSocketParsed(n.object.canConvert<chatstore::QVMessagePtr>()
                                                     ? n.object.value<chatstore::QVMessagePtr>()
                                                     : chatstore::QVMessagePtr());
             });
        bind(&ChatEvents::messageBatchParsed, QVXParseXmppOperation::kMessageBatchParsedNotification,
             [this](const Notification &) { emit messageBatchParsed(); });
        bind(&ChatEvents::roomDidCreate, QVChatRoomManager::kRoomDidCreateNotification, [this](const Notification &n) {
            const auto *room = qobject_cast<xmpp::XmppRoom *>(n.object.value<QObject *>());
            emit roomDidCreate(room ? room->roomJID().bare() : QString());
        });
    }

signals:
    // The chat stream's connection state changed.
    void connectionDidUpdate();
    // The fetch of stored messages started, went on or ended.
    void fetchMessageDidUpdate();
    void messageDidReceive();
    // A message that came in over the socket was parsed and stored (null when the announcement named none).
    void messageThroughSocketParsed(const tarnel::chatstore::QVMessagePtr &message);
    // A batch of received stanzas was parsed and stored.
    void messageBatchParsed();
    // A room the user's join created has been configured: its bare address ("" when the announcement named no
    // room).
    void roomDidCreate(const QString &roomJid);
};

} // namespace tarnel::chat
