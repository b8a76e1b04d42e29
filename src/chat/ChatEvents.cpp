/*
 * Turns the chat engine's notifications into Qt signals. The constructor binds each signal to one
 * notification name through the NotificationSignals base. Each binding uses a lambda that re-emits
 * the signal, unwrapping the notification's object where the signal carries one.
 */
#include "chat/ChatEvents.h"

#include "chat/QVChatManager.h"
#include "chat/QVChatRoomManager.h"
#include "chat/QVChatStreamManager.h"
#include "chat/QVXParseXmppOperation.h"
#include "chat/xmpp/XmppMuc.h"

namespace tarnel::chat {

ChatEvents::ChatEvents(QObject *parent) : NotificationSignals(parent)
{
    bind(&ChatEvents::connectionDidUpdate, QVChatStreamManager::kConnectionDidUpdateNotification,
         [this](const Notification &) { emit connectionDidUpdate(); });
    bind(&ChatEvents::fetchMessageDidUpdate, QVChatManager::kFetchMessageDidUpdateNotification,
         [this](const Notification &) { emit fetchMessageDidUpdate(); });
    bind(&ChatEvents::messageDidReceive, QVChatManager::kMessageDidReceiveNotification,
         [this](const Notification &) { emit messageDidReceive(); });
    bind(&ChatEvents::messageThroughSocketParsed, QVChatManager::kMessageThroughSocketParsedNotification,
         [this](const Notification &n) {
             // The object is checked before it is unwrapped. A notification that carries no
             // message, or carries something else, still emits, with a null message pointer.
             emit messageThroughSocketParsed(n.object.canConvert<chatstore::QVMessagePtr>()
                                                 ? n.object.value<chatstore::QVMessagePtr>()
                                                 : chatstore::QVMessagePtr());
         });
    bind(&ChatEvents::messageBatchParsed, QVXParseXmppOperation::kMessageBatchParsedNotification,
         [this](const Notification &) { emit messageBatchParsed(); });
    bind(&ChatEvents::roomDidCreate, QVChatRoomManager::kRoomDidCreateNotification, [this](const Notification &n) {
        // qobject_cast gives null when the object is not a room, so the signal then carries a null
        // text.
        const auto *room = qobject_cast<xmpp::XmppRoom *>(n.object.value<QObject *>());
        emit roomDidCreate(room ? room->roomJID().bare() : QString());
    });
}

} // namespace tarnel::chat
