#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "chatstore/StoreTypes.h"

#include <memory>

namespace tarnel::chatstore {
class Context;
class QVXPersistenceController;

// Sends the local file of an outgoing attachment to the chat server's file store and records the server's
// file id on the attachment:
//   auto r = QVXNetworkTokenRequest::create<QVXUploadAttachmentRequest>(token, attachment->objectID(), controller);
//
// POST "post/im/attachment/" as multipart/form-data with one file part "attachment": the attachment's
// localFileURL, fileName and mimeType, read when the body is built. A file that cannot be added is logged and
// fails the request locally: nothing is sent. The reply counts only when it is a dictionary whose "success" is
// true and whose "meta.fid" is one safe path segment (not empty, no "/", "\\" or control character, not "."
// or ".."); on a refusal it carries "error.code" and "error.reason".
//
// On success, before the delegate hears of it, "meta.fid", "meta.fileSize", "meta.fileName", "meta.fileType"
// and "meta.thumbnail" of the reply become the attachment's fid, fileSize, serverFileName, mimeType and
// hasThumbnail (a missing value clears the attribute: no text, size 0, no thumbnail; fileName, which names
// the local files, stays) and the main context is
// saved. Both steps run on the controller's main context, waiting for it, so they may run on any thread.
//
// Only the attachment's id crosses into the request. The controller is not owned; the request holds its main
// context weakly, so a store stack closed during the upload makes the steps do nothing instead of crashing.
// In the chat store because the store's attachments start it and the store sits below the chat engine.
class QVXUploadAttachmentRequest : public QVXNetworkTokenRequest
{
public:
    // initWithToken:attachmentObjectID:persistenceController:
    QVXUploadAttachmentRequest(const QString &token, tarnel::chatstore::ObjectId attachmentObjectID,
                               tarnel::chatstore::QVXPersistenceController *persistenceController);
    ~QVXUploadAttachmentRequest() override;

    QString requestURL() const override { return QStringLiteral("post/im/attachment/"); }
    QVXConstructingBlock constructFormDataBlock() const override;
    bool validateResponse() override;
    void requestSuccessFilter() override;

    tarnel::chatstore::ObjectId attachmentObjectID() const { return m_attachmentObjectID; }
    // As given; not owned.
    tarnel::chatstore::QVXPersistenceController *persistenceController() const { return m_persistenceController; }

private:
    tarnel::chatstore::ObjectId m_attachmentObjectID;
    tarnel::chatstore::QVXPersistenceController *m_persistenceController;
    std::weak_ptr<tarnel::chatstore::Context> m_mainContext;
};

} // namespace tarnel::chatstore
