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
#include "foundation/HandOver.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "foundation/QVXMessageSettings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QSaveFile>

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <unistd.h>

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

// A file opened on the main thread for a worker to read; closed with the last holder.
class OpenedFile
{
public:
    // Opened without waiting (a pipe or device would block the opening thread until written to); the reader
    // waits instead.
    explicit OpenedFile(const QString &path)
        : m_fd(path.isEmpty() ? -1 : ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK))
    {}
    ~OpenedFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenedFile(const OpenedFile &) = delete;
    OpenedFile &operator=(const OpenedFile &) = delete;

    bool isOpen() const { return m_fd >= 0; }

    // Reads up to `max` bytes, waiting for them: an empty array at the end, a null one on an error.
    QByteArray read(qint64 max)
    {
        if (!m_blocking) {
            const int flags = ::fcntl(m_fd, F_GETFL);
            if (flags >= 0)
                ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK);
            m_blocking = true;
        }
        QByteArray chunk(max, Qt::Uninitialized);
        ssize_t n;
        do
            n = ::read(m_fd, chunk.data(), size_t(max));
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return QByteArray();
        chunk.truncate(qsizetype(n));
        if (chunk.isNull())
            chunk = QByteArray("");
        return chunk;
    }

private:
    int m_fd;
    bool m_blocking = false;
};

// One attachment on its way, from the main thread to a worker and back.
struct OutgoingAttachment {
    std::shared_ptr<OpenedFile> source;
    std::optional<ImageFileType> imageType; // tried as a picture, by its name
    bool imageOnly = false;                 // nothing goes when it does not decode (a forwarded picture)
    QString fileName;
    bool isForwarded = false;
    QString text;
    QString replyTo;
    QString uid;
    // Where its files go, and the folders to make private down from.
    QString filePath;
    QString thumbnailPath;
    QString attachmentRoot;
    QString thumbnailRoot;
};

// What the worker made of it.
struct PreparedAttachment {
    bool read = false;    // nothing is stored otherwise
    bool written = false; // its local file (and thumbnail) are in place
    bool isImage = false;
    QString mimeType;
    qint64 size = 0;
};

constexpr qint64 kCopyChunkBytes = 1 << 20;

bool makeFolderOf(const QString &filePath, const QString &root)
{
    return Paths::makePrivateFolder(QFileInfo(filePath).path(), QFileInfo(root).path());
}

// The picture's files: re-encoded into the full file and a 200 x 200 thumbnail beside it (no thumbnail when it
// does not encode). Runs on a worker.
void writeImageFiles(const QImage &image, const OutgoingAttachment &file, PreparedAttachment &out)
{
    const std::optional<QByteArray> full = imageData(image, file.imageType);
    if (!full || full->isEmpty())
        return; // not read: nothing is stored
    out.read = true;
    out.isImage = true;
    out.mimeType = QVUtilities::MIMETypeForData(*full);
    out.size = full->size();
    makeFolderOf(file.filePath, file.attachmentRoot);
    if (!writeAttachmentFileAtomically(file.filePath, *full))
        return;
    out.written = true;
    const std::optional<QImage> small = resized(image, QSize(200, 200));
    const std::optional<QByteArray> thumbnail = small ? imageData(*small, file.imageType) : std::nullopt;
    if (thumbnail) {
        makeFolderOf(file.thumbnailPath, file.thumbnailRoot);
        out.written = writeAttachmentFileAtomically(file.thumbnailPath, *thumbnail);
    }
}

// Reads the chosen file and writes the attachment's local files. Runs on a worker.
PreparedAttachment prepareAttachment(const OutgoingAttachment &file)
{
    PreparedAttachment out;
    OpenedFile &source = *file.source;
    if (file.imageType) {
        // A picture is decoded whole: its size was checked when it was chosen.
        QByteArray bytes;
        for (QByteArray chunk = source.read(kCopyChunkBytes); !chunk.isEmpty(); chunk = source.read(kCopyChunkBytes))
            bytes += chunk;
        const QImage image = QImage::fromData(bytes);
        if (!image.isNull()) {
            writeImageFiles(image, file, out);
            return out;
        }
        if (file.imageOnly || bytes.isEmpty())
            return out;
        // Named like a picture but none: sent as the file it is.
        out.read = true;
        out.mimeType = QVUtilities::MIMETypeForData(bytes);
        out.size = bytes.size();
        makeFolderOf(file.filePath, file.attachmentRoot);
        out.written = writeAttachmentFileAtomically(file.filePath, bytes);
        return out;
    }
    // Anything else is copied as it is, a piece at a time, into a file that only appears complete.
    makeFolderOf(file.filePath, file.attachmentRoot);
    QSaveFile target(file.filePath);
    bool writing = target.open(QIODevice::WriteOnly);
    if (!writing)
        kQVKChatRoomManagerLog.warn("save file fail: {}", target.errorString());
    qint64 total = 0;
    for (;;) {
        const QByteArray chunk = source.read(kCopyChunkBytes);
        if (chunk.isNull()) {
            kQVKChatRoomManagerLog.warn("Error when converting file url to data");
            target.cancelWriting();
            return PreparedAttachment();
        }
        if (chunk.isEmpty())
            break;
        if (total == 0)
            out.mimeType = QVUtilities::MIMETypeForData(chunk);
        total += chunk.size();
        if (writing && target.write(chunk) != chunk.size()) {
            kQVKChatRoomManagerLog.warn("save file fail: {}", target.errorString());
            target.cancelWriting();
            writing = false;
        }
    }
    if (total == 0) {
        // An empty file has no data to send.
        target.cancelWriting();
        return out;
    }
    out.read = true;
    out.size = total;
    if (writing && !target.commit()) {
        kQVKChatRoomManagerLog.warn("save file fail: {}", target.errorString());
        writing = false;
    }
    out.written = writing;
    return out;
}

// The files written for a message that is not stored after all.
void removeAttachmentFiles(const OutgoingAttachment &file)
{
    runOnThreadPool([paths = QStringList{file.filePath, file.thumbnailPath}] {
        for (const QString &path : paths) {
            QFile::remove(path);
            QDir().rmdir(QFileInfo(path).path());
        }
    });
}

// The sends of each conversation in the order they were made, on the main thread: a step starts when the one
// before it has handed its message to the background context (whose queue keeps that order from there on).
class SendOrder
{
public:
    // A step gets the function to call (on the main thread, once) when the next may start.
    using Step = std::function<void(std::function<void()> next)>;

    static void add(ObjectId conversation, Step step)
    {
        std::deque<Step> &steps = queues()[conversation];
        steps.push_back(std::move(step));
        if (steps.size() == 1)
            runFront(conversation);
    }

private:
    static QHash<ObjectId, std::deque<Step>> &queues()
    {
        static QHash<ObjectId, std::deque<Step>> waiting;
        return waiting;
    }

    static void runFront(ObjectId conversation)
    {
        // Taken out of its place (which stays, empty, until it is done): the step may end, and the queue move
        // on, while it is still running.
        const Step step = std::move(queues()[conversation].front());
        step([conversation] {
            auto it = queues().find(conversation);
            if (it == queues().end())
                return;
            it->pop_front();
            if (it->empty())
                queues().erase(it);
            else
                runFront(conversation);
        });
    }
};

// On the main thread, once the worker is done: the attachment's message stored on the background context and,
// back here, uploaded (or marked failed when its file could not be written). `next` lets the conversation's
// following send go once the message is on the background queue.
void storeAttachmentMessage(ObjectId conversationId, const OutgoingAttachment &file, const PreparedAttachment &prepared,
                            const std::function<void()> &next)
{
    if (!prepared.read) {
        if (file.imageOnly)
            kQVKChatRoomManagerLog.info("not forwarding: the picture does not load");
        else
            kQVKChatRoomManagerLog.warn("Fail to get file data");
        next();
        return;
    }
    QVChatManager &manager = QVChatManager::sharedManager();
    QVXPersistenceController *controller = manager.persistenceController();
    Context *background = controller ? controller->backgroundContext() : nullptr;
    const QVContactPtr localContact = manager.localContact();
    if (!background || !controller->mainContext() || !localContact || !conversationId) {
        kQVKChatRoomManagerLog.info("message {} not stored: the chat manager stopped", file.uid);
        removeAttachmentFiles(file);
        next();
        return;
    }
    const ObjectId localContactId = localContact->objectID();
    background->perform([background, localContactId, conversationId, file, prepared] {
        const ObjectId messageId = insertOutgoingAttachmentMessage(
            *background, localContactId, conversationId, file.uid, file.fileName, prepared.mimeType,
            prepared.isImage, prepared.size, file.text, file.replyTo, file.isForwarded);
        if (!messageId) {
            removeAttachmentFiles(file);
            return;
        }
        runOnMainThread([messageId, file, prepared] {
            QVChatManager &manager = QVChatManager::sharedManager();
            QVXPersistenceController *controller = manager.persistenceController();
            Context *main = controller ? controller->mainContext() : nullptr;
            const auto message = main ? main->existing<QVMessage>(messageId) : nullptr;
            const QVAttachmentPtr attachment = message ? message->attachment() : nullptr;
            if (!attachment)
                return;
            manager.setImageUploadProgress(0.0, file.uid);
            if (!prepared.written) {
                // Nothing can be uploaded: the message shows as failed now, so the user can retry it, rather
                // than waiting as "sending" until the chat manager next starts.
                kQVKChatRoomManagerLog.warn("message {} not uploaded: its file was not written", file.uid);
                message->markAsFailInManagedObjectContext(main);
                QString error;
                if (main->hasChanges() && !main->save(&error))
                    kQVKChatRoomManagerLog.error("saving failed message {}: {}", file.uid, error);
                return;
            }
            kQVKChatRoomManagerLog.info("uploading the attachment of message {}", file.uid);
            attachment->uploadToServer();
        });
    });
    next();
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
    if (!QVChatManager::sharedManager().persistenceController() || !m_conversation)
        return;
    const ObjectId conversationId = m_conversation->objectID();
    // After whatever this conversation still has on its way (a file being read); the room may be gone by then.
    SendOrder::add(conversationId, [conversationId, text, location, replyTo, isForwarded](std::function<void()> next) {
        QVChatManager &manager = QVChatManager::sharedManager();
        Context *main = manager.persistenceController() ? manager.persistenceController()->mainContext() : nullptr;
        const auto conversation = main ? main->existing<QVConversation>(conversationId) : nullptr;
        if (conversation) {
            QVKChatRoomManager(conversation)
                .createMessage(text, location, replyTo, isForwarded, [conversationId](ObjectId messageId) {
                    if (!messageId)
                        return;
                    // The main context is looked up again once there: the chat manager may have stopped
                    // meanwhile, and then nothing is sent. The conversation, too, is taken in the main
                    // context, never carried over.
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
        next();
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
    for (const QUrl &url : attachmentURLs)
        sendAttachment(url.toLocalFile(), imageFileType(url), false, url.fileName(), false, messageText, replyUid);
}

void QVKChatRoomManager::sendAttachment(const QString &path, std::optional<ImageFileType> imageType, bool imageOnly,
                                        const QString &fileName, bool isForwarded, const QString &text,
                                        const QString &replyTo)
{
    if (!QVChatManager::sharedManager().persistenceController() || !m_conversation)
        return;
    OutgoingAttachment file;
    file.source = std::make_shared<OpenedFile>(path);
    if (!file.source->isOpen()) {
        if (imageOnly) {
            kQVKChatRoomManagerLog.info("not forwarding: its picture is not on this machine");
        } else {
            kQVKChatRoomManagerLog.warn("Error when converting file url to data");
            kQVKChatRoomManagerLog.warn("Fail to get file data");
        }
        return;
    }
    file.imageType = imageType;
    file.imageOnly = imageOnly;
    file.fileName = fileName;
    file.isForwarded = isForwarded;
    file.text = text;
    file.replyTo = replyTo;
    file.uid = QVMessage::newMessageUID();
    // Where the attachment keeps its files, known before it is stored: the same folders its row names.
    file.filePath = QVAttachment::attachmentFilePath(file.uid, fileName);
    file.thumbnailPath = QVAttachment::thumbnailFilePath(file.uid, fileName);
    file.attachmentRoot = QVAttachment::attachmentRootDirectory();
    file.thumbnailRoot = QVAttachment::thumbnailRootDirectory();
    const ObjectId conversationId = m_conversation->objectID();
    SendOrder::add(conversationId, [conversationId, file](std::function<void()> next) {
        runOnThreadPool([conversationId, file, next = std::move(next)] {
            const PreparedAttachment prepared = prepareAttachment(file);
            runOnMainThread([conversationId, file, prepared, next] {
                storeAttachmentMessage(conversationId, file, prepared, next);
            });
        });
    });
}

bool QVKChatRoomManager::forwardMessage(const QVMessage *message, QString *refusal)
{
    if (!message)
        return false;
    const QVAttachmentPtr attachment = message->attachment();
    const int kind = message->dataType();
    if (kind == MessageDataType::Location) {
        if (!message->latitude().hasValue() || !message->longitude().hasValue())
            return false;
        const QString text = message->text();
        sendMessage(text.isNull() ? std::nullopt : std::optional<QString>(text),
                    ChatLocation{message->latitude().doubleValue(), message->longitude().doubleValue()}, QString(),
                    true);
        return true;
    }
    if (!attachment)
        return false;
    const QString path = attachment->localFileURL();
    const QFileInfo file(path);
    // Only what is on this machine can be sent on: a file never downloaded (or removed since) is refused with the
    // reason, never an empty send.
    if (!file.isFile()) {
        kQVKChatRoomManagerLog.info("not forwarding message {}: its file is not on this machine", message->uid());
        if (refusal)
            *refusal = QVXLocalizationDefs::LocalizedStringInMessage(
                QStringLiteral("com.corvanta.error.forward.notDownloaded"));
        return false;
    }
    // Its size first, as the composer does: a copy the server would refuse is neither stored nor sent as a
    // failed message without a reason.
    QString tooLarge;
    if (QVXMessageSettings::sharedUserDefaults().object(kMaxUploadFileSizeKey).isValid() && file.isFile()
        && QVAttachment::exceedsUploadLimit(file.size(), &tooLarge)) {
        kQVKChatRoomManagerLog.info("not forwarding message {}: its file is over the upload limit", message->uid());
        if (refusal)
            *refusal = tooLarge;
        return false;
    }
    const QString text = message->text().isNull() ? QStringLiteral("") : message->text();
    if (kind == MessageDataType::Image) {
        const std::optional<ImageFileType> type = imageFileType(QUrl::fromLocalFile(path));
        if (!type) {
            kQVKChatRoomManagerLog.info("not forwarding message {}: its picture is no JPEG or PNG", message->uid());
            return false;
        }
        // Decoded off the main thread; a picture that does not load sends nothing.
        sendAttachment(path, type, true, attachment->fileName(), true, text, QString());
        return true;
    }
    sendAttachment(path, std::nullopt, false, attachment->fileName(), true, text, QString());
    return true;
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
