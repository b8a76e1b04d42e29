#include "chat/QVKChatRoomManager.h"

#include "account/QVUtilities.h"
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
#include <QSaveFile>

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

// Runs on the background context's queue: the attachment row and its outgoing message, saved (which hands
// them to the main context). Answers the message's object id, or a null id when nothing was stored.
ObjectId insertOutgoingAttachmentMessage(Context &context, ObjectId localContactId, ObjectId conversationId,
                                         const QString &uid, const QString &fileName, const QString &mimeType,
                                         bool isImage, qint64 fileSize, const QString &text, const QString &replyTo,
                                         bool isForwarded)
{
    const auto localContact = context.existing<QVContact>(localContactId);
    const auto conversation = context.existing<QVConversation>(conversationId);
    if (!localContact || !conversation)
        return {};
    const QVAttachmentPtr attachment =
        QVAttachment::attachmentWithFileName(fileName, mimeType, AttachmentType::File, &context);
    if (!attachment)
        return {};
    attachment->setHasThumbnail(isImage);
    attachment->setFileSize(fileSize);
    const QVMessagePtr message = QVMessage::newMessageWithUid(uid, text, attachment.get(), localContact.get(), false,
                                                              QDateTime::currentDateTimeUtc(), true, MessageState::New,
                                                              replyTo, conversation.get(), &context, isForwarded);
    if (!message)
        return {};
    QString error;
    if (context.hasChanges() && !context.save(&error)) {
        kQVKChatRoomManagerLog.error("taskcontext save fail: {}", error);
        return {};
    }
    return message->objectID();
}

// Replaces the file at path with the bytes, or leaves what was there: a cut-off write never stays behind.
bool writeAttachmentFileAtomically(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        kQVKChatRoomManagerLog.warn("save file fail: {}", file.errorString());
        return false;
    }
    return true;
}

// The attachment's files: an image re-encoded into the full file and a 200 x 200 thumbnail beside it (no
// thumbnail when it does not encode), or else the data as it is.
bool saveAttachmentFiles(const QImage &image, std::optional<ImageFileType> imageType, const QByteArray &data,
                         const QString &filePath, const QString &thumbnailPath)
{
    if (!image.isNull() && !filePath.isEmpty() && !thumbnailPath.isEmpty()) {
        const std::optional<QByteArray> full = imageData(image, imageType);
        if (full && !writeAttachmentFileAtomically(filePath, *full))
            return false;
        const std::optional<QImage> small = resized(image, QSize(200, 200));
        const std::optional<QByteArray> thumbnail = small ? imageData(*small, imageType) : std::nullopt;
        if (!thumbnail)
            return true;
        return writeAttachmentFileAtomically(thumbnailPath, *thumbnail);
    }
    if (data.isEmpty() || filePath.isEmpty())
        return false;
    return writeAttachmentFileAtomically(filePath, data);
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

void QVKChatRoomManager::sendMessage(const QString &text, const QList<QUrl> &attachmentURLs, const QVMessage *replyTo)
{
    const QString replyUid = replyTo ? replyTo->uid() : QString();
    if (attachmentURLs.isEmpty()) {
        if (!text.isEmpty())
            sendMessage(std::optional<QString>(text), std::nullopt, replyUid, false);
        return;
    }
    // An attachment message always has a text, the empty one when none was typed.
    const QString messageText = text.isNull() ? QStringLiteral("") : text;
    for (const QUrl &url : attachmentURLs) {
        const QString path = url.toLocalFile();
        const QString fileName = url.fileName();
        const std::optional<ImageFileType> type = imageFileType(url);
        const QImage image = type ? QImage(path) : QImage();
        if (!image.isNull())
            sendAttachment(image, type, QString(), fileName, false, messageText, replyUid);
        else
            sendAttachment(QImage(), std::nullopt, path, fileName, false, messageText, replyUid);
    }
}

void QVKChatRoomManager::sendAttachment(const QImage &image, std::optional<ImageFileType> imageType,
                                        const QString &filePath, const QString &fileName, bool isForwarded,
                                        const QString &text, const QString &replyTo)
{
    QByteArray data;
    if (!image.isNull()) {
        data = imageData(image, imageType).value_or(QByteArray());
    } else if (!filePath.isEmpty()) {
        QFile file(filePath);
        if (file.open(QIODevice::ReadOnly))
            data = file.readAll();
        else
            kQVKChatRoomManagerLog.warn("Error when converting file url to data");
    }
    if (data.isNull()) {
        kQVKChatRoomManagerLog.warn("Fail to get file data");
        return;
    }
    const QString uid = QVMessage::newMessageUID();
    const QString mimeType = QVUtilities::MIMETypeForData(data);
    const bool isImage = !image.isNull();

    QVChatManager &manager = QVChatManager::sharedManager();
    QVXPersistenceController *controller = manager.persistenceController();
    Context *background = controller ? controller->backgroundContext() : nullptr;
    Context *main = controller ? controller->mainContext() : nullptr;
    const QVContactPtr localContact = manager.localContact();
    if (!background || !main || !localContact || !m_conversation)
        return;
    const ObjectId localContactId = localContact->objectID();
    const ObjectId conversationId = m_conversation->objectID();
    ObjectId messageId;
    // The main thread waits: the child's save never waits for it.
    background->performAndWait([&] {
        messageId = insertOutgoingAttachmentMessage(*background, localContactId, conversationId, uid, fileName,
                                                    mimeType, isImage, data.size(), text, replyTo, isForwarded);
    });
    const auto message = messageId ? main->existing<QVMessage>(messageId) : nullptr;
    const QVAttachmentPtr attachment = message ? message->attachment() : nullptr;
    if (!attachment)
        return;
    const bool written =
        saveAttachmentFiles(image, imageType, data, attachment->localFileURL(), attachment->thumbnailFileURL());
    manager.setImageUploadProgress(0.0, uid);
    if (!written) {
        // Nothing can be uploaded: the message shows as failed now, so the user can retry it, rather than
        // waiting as "sending" until the chat manager next starts.
        kQVKChatRoomManagerLog.warn("message {} not uploaded: its file was not written", uid);
        message->markAsFailInManagedObjectContext(main);
        QString error;
        if (main->hasChanges() && !main->save(&error))
            kQVKChatRoomManagerLog.error("saving failed message {}: {}", uid, error);
        return;
    }
    kQVKChatRoomManagerLog.info("uploading the attachment of message {}", uid);
    attachment->uploadToServer();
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
    const QString text = message->text().isNull() ? QStringLiteral("") : message->text();
    if (kind == MessageDataType::Image) {
        const std::optional<ImageFileType> type = imageFileType(QUrl::fromLocalFile(path));
        const QImage image = type ? QImage(path) : QImage();
        if (image.isNull()) {
            kQVKChatRoomManagerLog.info("not forwarding message {}: its image is not on this machine", message->uid());
            return;
        }
        sendAttachment(image, type, QString(), attachment->fileName(), true, text, QString());
        return;
    }
    // A file that was never downloaded fails to read in sendAttachment, which says so and sends nothing.
    sendAttachment(QImage(), std::nullopt, path, attachment->fileName(), true, text, QString());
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
