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
};

using QVAttachmentPtr = std::shared_ptr<QVAttachment>;

} // namespace tarnel::chatstore
