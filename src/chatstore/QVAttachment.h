#pragma once

#include "chatstore/FetchRequest.h"
#include "chatstore/ManagedObject.h"

namespace tarnel::chatstore {

class QVMessage;

// Values of QVAttachment.attachmentType.
namespace AttachmentType {
enum : int { File = 0, AudioClip = 1 };
}

// The file of a message; its bytes live outside the store.
class QVAttachment : public ManagedObject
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
    NumberValue fileSize() const { return numberValue(AttachmentCol::fileSize); }
    void setFileSize(const NumberValue &v) { setNumberValue(AttachmentCol::fileSize, v); }
    NumberValue hasThumbnail() const { return numberValue(AttachmentCol::hasThumbnail); }
    void setHasThumbnail(const NumberValue &v) { setNumberValue(AttachmentCol::hasThumbnail, v); }
    NumberValue attachmentType() const { return numberValue(AttachmentCol::attachmentType); }
    void setAttachmentType(const NumberValue &v) { setNumberValue(AttachmentCol::attachmentType, v); }

    std::shared_ptr<QVMessage> inMessage() const;
    void setInMessage(QVMessage *message);

    // ---- Files on disk, below the documents folder: "media/attachment/<uid>/<name>" and
    // "media/thumbnail/<uid>/<name>", one pair of folders per message. The uid and the file name come from
    // other users' messages, so both are reduced to one safe path segment (mediaFolderName, mediaFileName)
    // and no path ever leaves its folder. The directory getters (and so the file getters) create the
    // message's folder when it is missing; a failure shows up at the later file operation.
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
};

using QVAttachmentPtr = std::shared_ptr<QVAttachment>;

} // namespace tarnel::chatstore
