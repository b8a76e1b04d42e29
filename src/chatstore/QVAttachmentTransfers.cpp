// The transfers of QVAttachment: download, upload checks, thumbnail fetch and the notifications reporting them.
#include "chatstore/QVAttachment.h"

#include "chatstore/EntityEnvironment.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXDownloadAttachmentRequest.h"
#include "chatstore/QVXFetchThumbnailRequest.h"
#include "chatstore/QVXUploadAttachmentRequest.h"
#include "foundation/TextNumbers.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/NotificationCenter.h"
#include "foundation/QVXMessageSettings.h"
#include "foundation/XmppDomainLookup.h"
#include "foundation/net/QVXNetworkAgent.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSaveFile>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/stat.h>

namespace tarnel::chatstore {
namespace {

const Logger kQVAttachmentTransfersLog("QVAttachment");

constexpr qint64 kBytesPerMiB = 1048576;

// The attachments whose download or thumbnail fetch is running, by request: the store's objects are held by
// whoever uses them, and the one that started a transfer must still be there to hear how it ended.
QHash<const QVXNetworkRequest *, std::shared_ptr<QVAttachment>> &transfersInFlight()
{
    static QHash<const QVXNetworkRequest *, std::shared_ptr<QVAttachment>> running;
    return running;
}

// The files being downloaded, by the path they will have: one download per attachment, whoever asks for it
// (the room, the gallery, an export), however often. Main thread only, like the transfers.
QSet<QString> &downloadsRunning()
{
    static QSet<QString> running;
    return running;
}

void postOnMainThread(const QString &name, QVAttachment *attachment, const QVariantMap &userInfo = {})
{
    std::shared_ptr<QVAttachment> object;
    if (attachment)
        object = std::static_pointer_cast<QVAttachment>(attachment->shared_from_this());
    NotificationCenter::defaultCenter().postNotificationNameOnMainThread(name, QVariant::fromValue(object), userInfo);
}

QVariantMap errorInfo(const Error &error) { return AttachmentFailureInfo{error}.toUserInfo(); }

// The XMPP domain a transfer names: that of the sender's linked server; none for the own server.
QString senderDomain(const QVMessage *message)
{
    if (!message)
        return QString();
    const auto sender = message->senderContact();
    if (!sender || sender->inServerName().isEmpty())
        return QString();
    return XmppDomainLookup::current().xmppDomainOfServerName(sender->inServerName());
}

// The error a failed stat() left, as the file system reports it.
Error fileSystemError(int errnum, const QString &path)
{
    return Error(
        kFileSystemErrorDomain, errnum,
        QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), QString::fromLocal8Bit(std::strerror(errnum))));
}

// The limit in MiB as stored: text read as an integer ("25", " 25 MB"); a stored number counts as itself.
// Nothing stored, or text that does not start with digits, is 0.
qint64 storedUploadLimit(QString *text)
{
    const QVariant stored = QVXMessageSettings::sharedUserDefaults().object(kMaxUploadFileSizeKey);
    if (stored.typeId() == QMetaType::QString) {
        *text = stored.toString();
        return integerValueOfText(*text);
    }
    switch (stored.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double: {
        const qint64 limit = stored.toLongLong();
        *text = QString::number(limit);
        return limit;
    }
    default: break;
    }
    *text = QStringLiteral("0");
    return 0;
}

} // namespace

bool QVAttachment::isDownloading() const { return downloadsRunning().contains(localFileURL()); }

void QVAttachment::downloadToDisk()
{
    // Ids only: a file name is the user's content.
    const auto message = inMessage();
    if (isDownloading()) {
        // Its end is announced to everyone who listens, this caller too.
        kQVAttachmentTransfersLog.info("[Chat] Download of the attachment of message {} already runs",
                                       message ? message->uid() : QString());
        return;
    }
    kQVAttachmentTransfersLog.info("[Chat] Download attachment of message {}, fid: {}",
                                   message ? message->uid() : QString(), fid());
    const auto environment = EntityEnvironment::current();
    auto request = QVXNetworkTokenRequest::create<QVXDownloadAttachmentRequest>(
        environment->networkToken(), fid(), sharedFileName(), senderDomain(message.get()), localFileURL(),
        message ? message->uid() : QString());
    if (!request) {
        // Without a token nothing is sent; say so rather than leave the download looking as if it ran.
        kQVAttachmentTransfersLog.error("[Chat] Failed to downloaded file with fid {}: not signed in", fid());
        postOnMainThread(kAttachmentDownloadDidFailNotification, this,
                         errorInfo(tarnel::net::makeNetworkError(QVXNetworkErrorMissingToken)));
        return;
    }
    if (attachmentType().hasValue())
        request->setAttachmentType(attachmentType().intValue());
    request->setLargestDownload(platformFileLimitBytes());
    request->setDelegate(this);
    transfersInFlight().insert(request.get(), std::static_pointer_cast<QVAttachment>(shared_from_this()));
    downloadsRunning().insert(request->writeToURL());
    request->start();
}

qint64 QVAttachment::platformFileLimitBytes()
{
    if (!QVXMessageSettings::sharedUserDefaults().object(kMaxUploadFileSizeKey).isValid())
        return -1;
    QString text;
    const qint64 limit = storedUploadLimit(&text);
    if (limit <= 0 || limit > std::numeric_limits<qint64>::max() / kBytesPerMiB)
        return -1;
    return limit * kBytesPerMiB;
}

bool QVAttachment::exceedsUploadLimit(qint64 bytes, QString *tooLargeText)
{
    QString limitText;
    const qint64 limit = storedUploadLimit(&limitText);
    const bool tooLarge =
        limit < 0 || (limit <= std::numeric_limits<qint64>::max() / kBytesPerMiB && bytes > limit * kBytesPerMiB);
    if (tooLarge && tooLargeText) {
        const QString text =
            QVXLocalizationDefs::LocalizedStringInMessage(QStringLiteral("com.corvanta.error.file.too.large"));
        *tooLargeText = text.contains(QLatin1String("%1")) ? text.arg(limitText) : text;
    }
    return tooLarge;
}

void QVAttachment::uploadToServer()
{
    const QString path = localFileURL();
    if (isExtensionBlocked(QFileInfo(path).suffix())) {
        postOnMainThread(kAttachmentUploadDidFailNotification, this,
                         errorInfo(Error(QVXNetworkRequestErrorDomain, kAttachmentUnsupportedFileTypeError,
                                         QStringLiteral("Unsupported file type"))));
        return;
    }

    struct stat attributes {};
    if (::stat(QFile::encodeName(path).constData(), &attributes) != 0) {
        const int errnum = errno;
        postOnMainThread(kAttachmentUploadDidFailNotification, this, errorInfo(fileSystemError(errnum, path)));
        return;
    }

    QString tooLargeText;
    if (exceedsUploadLimit(qint64(attributes.st_size), &tooLargeText)) {
        postOnMainThread(kAttachmentUploadDidFailNotification, this,
                         errorInfo(Error(QVXNetworkRequestErrorDomain, kAttachmentFileTooLargeError, tooLargeText)));
        return;
    }

    const auto environment = EntityEnvironment::current();
    auto request = QVXNetworkTokenRequest::create<QVXUploadAttachmentRequest>(environment->networkToken(), objectID(),
                                                                              environment->persistenceController());
    if (!request) {
        // Without a token nothing is sent; the message must not wait for an upload that never runs.
        kQVAttachmentTransfersLog.error("the attachment of message {} is not uploaded: not signed in",
                                        inMessage() ? inMessage()->uid() : QString());
        postOnMainThread(kAttachmentUploadDidFailNotification, this,
                         errorInfo(tarnel::net::makeNetworkError(QVXNetworkErrorMissingToken)));
        return;
    }

    const auto message = inMessage();
    NotificationCenter::defaultCenter().post(kDidSelectAttachmentNotification, message ? message->uid() : QString());
    request->setNumberOfAttemptsLeft(1);
    request->setDelegate(environment->attachmentUploadDelegate());
    request->start();
}

void QVAttachment::fetchThumbnail()
{
    const QString fileId = fid();
    if (fileId.isEmpty())
        return;
    const auto message = inMessage();
    const auto environment = EntityEnvironment::current();
    auto request = QVXNetworkTokenRequest::create<QVXFetchThumbnailRequest>(
        environment->networkToken(), fileId, senderDomain(message.get()), thumbnailFileURL(),
        message ? message->uid() : QString());
    if (!request) {
        kQVAttachmentTransfersLog.error("the thumbnail of {} is not fetched: not signed in", fileId);
        postOnMainThread(kAttachmentThumbnailDidFailNotification, this,
                         errorInfo(tarnel::net::makeNetworkError(QVXNetworkErrorMissingToken)));
        return;
    }
    request->setDelegate(this);
    transfersInFlight().insert(request.get(), std::static_pointer_cast<QVAttachment>(shared_from_this()));
    request->start();
    environment->addFileIdOfFetchingThumbnail(fileId);
}

void QVAttachment::deleteAllAssociatedFiles()
{
    const QString uid = inMessage() ? inMessage()->uid() : QString();
    for (const QString &file : {attachmentFilePath(uid, fileName()), thumbnailFilePath(uid, fileName())}) {
        QDir dir(QFileInfo(file).path());
        if (dir.exists() && !dir.removeRecursively())
            kQVAttachmentTransfersLog.error("{} error: {}", "deleteAllAssociatedFiles",
                                            QStringLiteral("cannot remove %1").arg(dir.path()));
    }
}

QString QVAttachment::remoteFileURL() const
{
    QString base = QVXNetworkAgent::sharedInstance()->currentConfig().baseURL().toString(QUrl::FullyEncoded);
    if (!base.isEmpty() && !base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return base
        + QStringLiteral("download.php?fid=%1&filename=%2")
              .arg(QString::fromLatin1(QUrl::toPercentEncoding(fid())),
                   QString::fromLatin1(QUrl::toPercentEncoding(sharedFileName())));
}

void QVAttachment::qvxRequestDidWriteBytes(QVXNetworkRequest *request, qint64 /*bytesWritten*/,
                                           qint64 totalBytesWritten, qint64 totalBytesExpectedToWrite)
{
    const auto *download = dynamic_cast<QVXDownloadAttachmentRequest *>(request);
    if (!download)
        return;
    // Without an announced total the fraction is whatever the division gives (negative here).
    const double progress = double(totalBytesWritten) / double(totalBytesExpectedToWrite);
    kQVAttachmentTransfersLog.debug("Progress for message {}: {:f}", download->inMessageUid(), progress);
    postOnMainThread(kAttachmentDownloadUpdateProgressNotification, this,
                     AttachmentProgressInfo{progress}.toUserInfo());
}

void QVAttachment::qvxRequestDidSuccess(QVXNetworkRequest *request)
{
    // Holds this attachment until the end of the call even when the map held the last reference.
    const std::shared_ptr<QVAttachment> self = transfersInFlight().take(request);
    if (auto *download = dynamic_cast<QVXDownloadAttachmentRequest *>(request)) {
        downloadsRunning().remove(download->writeToURL());
        kQVAttachmentTransfersLog.info("[Chat] Successfully downloaded file of message {} with fid {}",
                                       download->inMessageUid(), fid());
        Paths::makePrivateFile(download->writeToURL());
        postOnMainThread(kAttachmentDownloadDidSuccessNotification, this,
                         AttachmentDownloadInfo{download->inMessageUid()}.toUserInfo());
    } else if (auto *thumbnail = dynamic_cast<QVXFetchThumbnailRequest *>(request)) {
        EntityEnvironment::current()->removeFileIdOfFetchingThumbnail(thumbnail->fileId());
        // Where the request was made for: the store may have closed meanwhile, and this object with it no
        // longer knows its message.
        const QString path = thumbnail->writeToURL();
        QSaveFile file(path);
        const QByteArray data = request->responseData();
        if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
            || file.write(data) != data.size() || !file.commit()) {
            kQVAttachmentTransfersLog.error("cannot write the thumbnail of message {}: {}", thumbnail->inMessageUid(),
                                            file.errorString());
            postOnMainThread(
                kAttachmentThumbnailDidFailNotification, this,
                errorInfo(tarnel::net::makeNetworkError(QVXNetworkErrorCannotWriteToFile, 0, file.errorString())));
            return;
        }
        postOnMainThread(kAttachmentThumbnailDidFetchNotification, this);
    }
}

void QVAttachment::qvxRequestDidFail(QVXNetworkRequest *request)
{
    const std::shared_ptr<QVAttachment> self = transfersInFlight().take(request);
    if (auto *download = dynamic_cast<QVXDownloadAttachmentRequest *>(request)) {
        downloadsRunning().remove(download->writeToURL());
        kQVAttachmentTransfersLog.error("[Chat] Failed to downloaded file with fid {}", fid());
        postOnMainThread(kAttachmentDownloadDidFailNotification, this, errorInfo(request->responseError()));
    } else if (auto *thumbnail = dynamic_cast<QVXFetchThumbnailRequest *>(request)) {
        EntityEnvironment::current()->removeFileIdOfFetchingThumbnail(thumbnail->fileId());
        postOnMainThread(kAttachmentThumbnailDidFailNotification, this, errorInfo(request->responseError()));
    }
}

} // namespace tarnel::chatstore
