#include "chat/QVKChatRoomManager.h"

#include "chat/ImageHelpers.h"
#include "chat/JidHelpers.h"
#include "chat/QVChatManager.h"
#include "chatstore/Context.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <QDateTime>
#include <QFile>
#include <QImage>

namespace tarnel::chat {

using namespace tarnel::chatstore;

namespace {

const tarnel::Logger kQVKChatRoomManagerLog("QVKChatRoomManager");

// Runs on the background context's queue: the outgoing row with the values every text or location message
// starts with. Answers its object id, or a null id when nothing was stored.
ObjectId insertOutgoingTextMessage(Context &context, ObjectId localContactId, ObjectId conversationId,
                                   const QString &uid, const std::optional<QString> &text,
                                   const std::optional<ChatLocation> &location, const QString &replyTo,
                                   bool isForwarded)
{
    const auto localContact = context.existing<QVContact>(localContactId);
    const auto conversation = context.existing<QVConversation>(conversationId);
    if (!localContact || !conversation)
        return {};
    const QVMessagePtr message = QVMessage::newMessageWithUid(
        uid, text.value_or(QString()), nullptr, localContact.get(), false, QDateTime::currentDateTimeUtc(), true,
        MessageState::New, replyTo, conversation.get(), &context, isForwarded);
    if (!message)
        return {};
    if (location) {
        message->setLatitude(location->latitude);
        message->setLongitude(location->longitude);
    }
    if (context.hasChanges()) {
        QString error;
        if (!context.save(&error)) {
            kQVKChatRoomManagerLog.error("Save taskContext for new message error: {}", error);
            return {};
        }
    }
    return message->objectID();
}

} // namespace

QVKChatRoomManager::QVKChatRoomManager(QVConversationPtr conversation) : m_conversation(std::move(conversation)) {}

void QVKChatRoomManager::createMessage(const std::optional<QString> &text, const std::optional<ChatLocation> &location,
                                       const QString &replyTo, bool isForwarded, CreateCompletion completion)
{
    QVChatManager &manager = QVChatManager::sharedManager();
    QVXPersistenceController *controller = manager.persistenceController();
    Context *background = controller ? controller->backgroundContext() : nullptr;
    const QVContactPtr localContact = manager.localContact();
    if (!background || !localContact || !m_conversation) {
        if (completion)
            completion({});
        return;
    }
    const ObjectId localContactId = localContact->objectID();
    const ObjectId conversationId = m_conversation->objectID();
    const QString uid = QVMessage::newMessageUID();
    background->perform([background, localContactId, conversationId, uid, text, location, replyTo, isForwarded,
                         completion = std::move(completion)] {
        const ObjectId id = insertOutgoingTextMessage(*background, localContactId, conversationId, uid, text, location,
                                                      replyTo, isForwarded);
        kQVKChatRoomManagerLog.debug("outgoing message {} created: {}", uid, id ? "yes" : "no");
        if (completion)
            completion(id);
    });
}

void QVKChatRoomManager::sendMessage(const std::optional<QString> &text, const std::optional<ChatLocation> &location,
                                     const QString &replyTo, bool isForwarded)
{
    if (!QVChatManager::sharedManager().persistenceController())
        return;
    const ObjectId conversationId = m_conversation ? m_conversation->objectID() : ObjectId();
    createMessage(text, location, replyTo, isForwarded, [conversationId](ObjectId messageId) {
        if (!messageId)
            return;
        // The main context is looked up again once there: the chat manager may have stopped meanwhile, and
        // then nothing is sent. The conversation, too, is taken in the main context, never carried over.
        runOnMainThread([conversationId, messageId] {
            QVXPersistenceController *controller = QVChatManager::sharedManager().persistenceController();
            Context *main = controller ? controller->mainContext() : nullptr;
            if (!main)
                return;
            const auto message = main->existing<QVMessage>(messageId);
            const auto conversation = main->existing<QVConversation>(conversationId);
            if (message && conversation)
                sendStoredMessage(message.get(), *conversation);
        });
    });
}

void QVKChatRoomManager::forwardMessage(const QVMessage *message)
{
    if (!message)
        return;
    const QVAttachmentPtr attachment = message->attachment();
    const int kind = message->dataType();
    if (kind == MessageDataType::Location) {
        if (!message->latitude().hasValue() || !message->longitude().hasValue())
            return;
        const QString text = message->text();
        sendMessage(text.isNull() ? std::nullopt : std::optional<QString>(text),
                    ChatLocation{message->latitude().doubleValue(), message->longitude().doubleValue()}, QString(),
                    true);
        return;
    }
    if (!attachment)
        return;
    const QString path = attachment->localFileURL();
    if (kind == MessageDataType::Image) {
        const QImage image(path);
        if (image.isNull() || !imageFileType(QUrl::fromLocalFile(path))) {
            kQVKChatRoomManagerLog.info("not forwarding message {}: its image is not on this machine", message->uid());
            return;
        }
    } else {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            kQVKChatRoomManagerLog.warn("Error when converting file url to data");
            kQVKChatRoomManagerLog.warn("Fail to get file data");
            return;
        }
    }
    kQVKChatRoomManagerLog.warn("not forwarding message {}: attachments are not sent from the chat room yet",
                                message->uid());
}

void QVKChatRoomManager::sendStoredMessage(const QVMessage *message) const
{
    if (message && m_conversation)
        sendStoredMessage(message, *m_conversation);
}

void QVKChatRoomManager::sendStoredMessage(const QVMessage *message, const QVConversation &conversation)
{
    QString to;
    int type = 0;
    if (const auto *group = dynamic_cast<const QVGroupConversation *>(&conversation)) {
        const Jid room = jidWithGroup(*group);
        to = room.isValid() ? room.bare() : QString();
        type = 1;
    } else if (const QVContactPtr remote = conversation.remoteContact()) {
        const Jid contact = jidWithContact(*remote);
        to = contact.isValid() ? contact.bare() : QString();
    }
    if (to.isEmpty()) {
        kQVKChatRoomManagerLog.warn("no address to send message {} to", message->uid());
        return;
    }
    kQVKChatRoomManagerLog.info("sending message {} as type {}", message->uid(), type);
    QVChatManager::sharedManager().sendMessageWithQVMessage(message, {to}, type);
}

} // namespace tarnel::chat
