#pragma once

#include "chatstore/FetchRequest.h"
#include "chatstore/ManagedObject.h"
#include "foundation/net/QVXNetworkRequest.h"

#include <QStringList>

namespace tarnel {
class XmlElement;
}

namespace tarnel::chatstore {

class QVMessage;
class QVAttachment;

// Notifications about attachment transfers. The object is the attachment (a QVAttachmentPtr); all but the
// attachment selection are posted queued on the main thread.
inline const QString kAttachmentDownloadDidSuccessNotification =
    QStringLiteral("com.corvanta.zelvo-mobile.notification.download.did.success"); // message uid key
inline const QString kAttachmentDownloadDidFailNotification =
    QStringLiteral("com.corvanta.zelvo-mobile.notification.download.did.fail"); // error key
inline const QString kAttachmentDownloadUpdateProgressNotification =
    QStringLiteral("com.corvanta.zelvo-mobile.notification.download.update.progress"); // progress key
inline const QString kAttachmentUploadDidFailNotification =
    QStringLiteral("com.corvanta.zelvo-mobile.notification.upload.did.fail"); // error key
// Posted by the chat manager, which hears how uploads end.
inline const QString kAttachmentUploadDidSuccessNotification =
    QStringLiteral("com.corvanta.zelvo-mobile.notification.upload.did.success");
inline const QString kAttachmentUploadUpdateProgressNotification =
    QStringLiteral("com.corvanta.zelvo-mobile.notification.upload.update.progress");
inline const QString kAttachmentThumbnailDidFetchNotification =
    QStringLiteral("com.corvanta.zelvo-mobile.notification.thumbnail.did.fetch"); // no user info
inline const QString kAttachmentThumbnailDidFailNotification =
    QStringLiteral("com.corvanta.zelvo-mobile.notification.thumbnail.did.fail"); // error key
// Posted synchronously on the calling thread when an upload starts; the object is the message uid (a
// QString) and there is no user info. The background task bookkeeping counts pending work with it.
inline const QString kDidSelectAttachmentNotification =
    QStringLiteral("com.corvanta.did.select.attachment.notification");

// User-info keys of the notifications above.
inline const QString kAttachmentMessageUidKey =
    QStringLiteral("com.corvanta.attachment.status.update.in.message.uid.key");
inline const QString kAttachmentErrorKey =
    QStringLiteral("com.corvanta.zelvo-mobile.notification.key.error"); // tarnel::Error
inline const QString kAttachmentProgressKey =
    QStringLiteral("com.corvanta.zelvo-mobile.notification.key.progress"); // double

// The user info of the notifications above, one type per key, shared by the posters and the observers. A
// missing key reads as an empty value (no uid, the empty error, progress 0).

// kAttachmentDownloadDidSuccessNotification
struct AttachmentDownloadInfo {
    QString messageUid; // kAttachmentMessageUidKey

    QVariantMap toUserInfo() const { return {{kAttachmentMessageUidKey, messageUid}}; }
    static AttachmentDownloadInfo fromUserInfo(const QVariantMap &userInfo)
    {
        return {userInfo.value(kAttachmentMessageUidKey).toString()};
    }
};

// kAttachmentDownloadDidFailNotification, kAttachmentUploadDidFailNotification,
// kAttachmentThumbnailDidFailNotification
struct AttachmentFailureInfo {
    Error error; // kAttachmentErrorKey

    QVariantMap toUserInfo() const { return {{kAttachmentErrorKey, QVariant::fromValue(error)}}; }
    static AttachmentFailureInfo fromUserInfo(const QVariantMap &userInfo)
    {
        return {userInfo.value(kAttachmentErrorKey).value<Error>()};
    }
};

// kAttachmentDownloadUpdateProgressNotification, kAttachmentUploadUpdateProgressNotification
struct AttachmentProgressInfo {
    double progress = 0; // kAttachmentProgressKey: the fraction done; negative without an announced length

    QVariantMap toUserInfo() const { return {{kAttachmentProgressKey, progress}}; }
    static AttachmentProgressInfo fromUserInfo(const QVariantMap &userInfo)
    {
        return {userInfo.value(kAttachmentProgressKey).toDouble()};
    }
};

// The uid of the message a transfer notification above is about: its user info's, else that of the message of
// the attachment it was posted with ("" when neither names one).
QString transferredMessageUid(const QVariant &object, const QVariantMap &userInfo);

// The upload size limit in MiB, as text in QVXMessageSettings (the chat init reply writes it).
inline const QString kMaxUploadFileSizeKey = QStringLiteral("com.corvanta.zelvo.key.max-upload-file-size");

// The domain of errors about local files (code: the errno value; text: the system's description).
inline const QString kFileSystemErrorDomain = QStringLiteral("tarnel.filesystem");

// Codes of QVXNetworkRequestErrorDomain the upload checks use.
inline constexpr int kAttachmentUnsupportedFileTypeError = 1100;
inline constexpr int kAttachmentFileTooLargeError = 1012;

// Values of QVAttachment.attachmentType.
namespace AttachmentType {
enum : int { File = 0, AudioClip = 1 };
}

// The most a voice clip can be, and so the most an attachment marked as one is downloaded without the user
// asking: an hour of voice at 32 kbit/s (ours are 16 kbit/s). The sender states the type and the size; the
// download itself is cut off beyond this.
inline constexpr qint64 kLargestVoiceClipBytes = 16 * 1024 * 1024;

// The file of a message; its bytes live outside the store. It is also the delegate of the downloads and
// thumbnail fetches it starts, and turns their reports into the notifications above.
class QVAttachment : public ManagedObject, public QVXNetworkRequestDelegate
{
public:
    static constexpr Entity kEntity = Entity::Attachment;
    static QString entityName() { return schema::entityName(kEntity); }
    static FetchRequest fetchRequest() { return FetchRequest(kEntity); }
    explicit QVAttachment(ObjectInit &&init) : ManagedObject(std::move(init)) {}

    QString fid() const { return textValue(AttachmentCol::fid); }
    void setFid(const QString &v) { setTextValue(AttachmentCol::fid, v); }
    QString fileName() const { return textValue(AttachmentCol::fileName); }
    void setFileName(const QString &v) { setTextValue(AttachmentCol::fileName, v); }
    QString mimeType() const { return textValue(AttachmentCol::mimeType); }
    void setMimeType(const QString &v) { setTextValue(AttachmentCol::mimeType, v); }
    // The name the chat server stored an upload under (none before the upload's reply). The local files keep
    // fileName, so the sent file stays reachable whatever the server calls it.
    QString serverFileName() const { return textValue(AttachmentCol::serverFileName); }
    void setServerFileName(const QString &v) { setTextValue(AttachmentCol::serverFileName, v); }
    // The name other clients know the file by: the server's when it gave one, else fileName.
    QString sharedFileName() const
    {
        const QString server = serverFileName();
        return server.isEmpty() ? fileName() : server;
    }
    NumberValue fileSize() const { return numberValue(AttachmentCol::fileSize); }
    void setFileSize(const NumberValue &v) { setNumberValue(AttachmentCol::fileSize, v); }
    NumberValue hasThumbnail() const { return numberValue(AttachmentCol::hasThumbnail); }
    void setHasThumbnail(const NumberValue &v) { setNumberValue(AttachmentCol::hasThumbnail, v); }
    NumberValue attachmentType() const { return numberValue(AttachmentCol::attachmentType); }
    void setAttachmentType(const NumberValue &v) { setNumberValue(AttachmentCol::attachmentType, v); }
    // A voice clip's length in milliseconds, read from its file once the file is on disk (none before, and
    // for every other attachment). Peers do not send it: each side measures its own copy.
    NumberValue duration() const { return numberValue(AttachmentCol::duration); }
    void setDuration(const NumberValue &v) { setNumberValue(AttachmentCol::duration, v); }

    std::shared_ptr<QVMessage> inMessage() const;
    void setInMessage(QVMessage *message);

    // ---- Making attachments.
    // An outgoing file: inserts an attachment with fileName, mimeType and attachmentType set and nothing else
    // (fid stays unset until the upload's reply fills it). Null without a context.
    static std::shared_ptr<QVAttachment> attachmentWithFileName(const QString &fileName, const QString &mimeType,
                                                                int attachmentType, Context *context);
    // An incoming "attachment" element: inserts a new attachment from the texts of its children "fid",
    // "fileName", "fileType" (mimeType), and the integer values of "fileSize", "thumbnail" (hasThumbnail) and
    // "attachmentType" (0 when missing or not a number; a missing text child leaves its attribute unset). A
    // "fileSize" written with a fraction or an exponent is read whole, never cut to its first digits; one that is
    // then no whole count of bytes ("2.5", "1e30") is -1.
    // Never looks for an existing one. Null for a null element or context.
    static std::shared_ptr<QVAttachment> attachmentWithXML(const tarnel::XmlElement &element, Context *context);

    // ---- Kinds of file. Uploads with these extensions are refused, in any letter case.
    static const QStringList &blockedExtensions();
    static bool isExtensionBlocked(const QString &extension);
    // What the system's MIME database knows; empty when it knows nothing. MIMETypeFromUTI knows the common
    // uniform type identifiers other clients of the platform send.
    static QString extensionFromMIMEType(const QString &mimeType);
    static QString MIMETypeFromExtension(const QString &extension);
    static QString MIMETypeFromUTI(const QString &uti);

    // ---- Files on disk, below the documents folder: "media/attachment/<uid>/<name>" and
    // "media/thumbnail/<uid>/<name>", one pair of folders per message. The uid and the file name come from
    // other users' messages, so both are reduced to one safe path segment (mediaFolderName, mediaFileName)
    // and no path ever leaves its folder. The directory getters (and so the file getters) create the
    // message's folder when it is missing; a failure shows up at the later file operation.
    // Chat content is the user's alone: "media" and every folder below it are 0700, the files 0600.
    QString qv_attachmentDirectoryURL() const;
    QString qv_thumbnailDirectoryURL() const;
    QString localFileURL() const;
    QString thumbnailFileURL() const;
    bool hasLocalFile() const;

    // The folder name of a message uid: the uid with every character outside [A-Za-z0-9._~-] percent-encoded
    // (so different uids never share a folder), and "." / ".." / "" spelled out so they cannot mean a parent.
    static QString mediaFolderName(const QString &uid);
    // The file name of an attachment: the part after the last separator, without control characters;
    // "Unknown" when nothing usable is left (also for no name).
    static QString mediaFileName(const QString &fileName);
    // "<documents>/media/attachment" and "<documents>/media/thumbnail".
    static QString attachmentRootDirectory();
    static QString thumbnailRootDirectory();
    // Where the attachment and thumbnail files of a message with this uid and file name are, built without
    // creating any folder (for code that only looks or removes, such as the wipe).
    static QString attachmentFilePath(const QString &uid, const QString &fileName);
    static QString thumbnailFilePath(const QString &uid, const QString &fileName);
    // Makes the media folders and files an earlier version left readable by others the user's alone (a walk
    // only while "media" itself is not yet private).
    static void makeMediaPrivate();

    // ---- Transfers, on the main thread with an attachment of the main context. What they need of the chat
    // engine (token, upload delegate, store stack, thumbnail bookkeeping) comes from EntityEnvironment; the
    // XMPP domain of a linked server's sender from XmppDomainLookup. An attachment keeps itself alive while
    // a download or thumbnail fetch it started runs, so its notifications arrive even when the caller let go.
    //
    // Downloads the content into localFileURL, reporting progress, success and failure by notification. The
    // file appears only once complete: a cut-off or failed download leaves no part of it there. A file larger
    // than the platform's own limit is refused, and its failure says so.
    void downloadToDisk();
    // The platform's own bound on a file in bytes: the upload limit the chat init reply stored (no attachment
    // can be larger); -1 while none is stored.
    static qint64 platformFileLimitBytes();
    // A download of this attachment runs (asked for here or by anyone else): a second one is not started.
    bool isDownloading() const;
    // Checks the local file and uploads it: a refused extension (1100), unreadable file attributes (the file
    // system's error) or a file above the size limit (1012) post the upload-failure notification and send
    // nothing; otherwise the attachment-selection notification goes out and the upload starts with one
    // attempt, reporting to the chat manager.
    void uploadToServer();
    // Whether a file of this many bytes is above the upload size limit the chat init reply stored (the check
    // uploadToServer makes), and the text the user is told then (the limit in it). Reads no file.
    static bool exceedsUploadLimit(qint64 bytes, QString *tooLargeText = nullptr);
    // Fetches the server's thumbnail into thumbnailFileURL (when the attachment has a fid).
    void fetchThumbnail();
    // Removes the message's attachment and thumbnail folders with everything in them.
    void deleteAllAssociatedFiles();
    // "<agent base URL>/download.php?fid=…&filename=…" with both values percent-encoded as query values.
    QString remoteFileURL() const;

    // The delegate side of the downloads and thumbnail fetches this attachment starts; reports of other
    // requests are ignored.
    void qvxRequestDidSuccess(QVXNetworkRequest *request) override;
    void qvxRequestDidFail(QVXNetworkRequest *request) override;
    void qvxRequestDidWriteBytes(QVXNetworkRequest *request, qint64 bytesWritten, qint64 totalBytesWritten,
                                 qint64 totalBytesExpectedToWrite) override;
};

using QVAttachmentPtr = std::shared_ptr<QVAttachment>;

} // namespace tarnel::chatstore

Q_DECLARE_METATYPE(tarnel::chatstore::QVAttachmentPtr)
