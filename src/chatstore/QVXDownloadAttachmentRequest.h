#pragma once

#include "account/QVXNetworkTokenRequest.h"

#include <optional>

namespace tarnel::chatstore {

// Fetches an attachment's file from the chat server's file store into a local file:
//   auto r = QVXNetworkTokenRequest::create<QVXDownloadAttachmentRequest>(token, fid, name, domain, path, uid);
//
// GET "get/im/attachment/<fid>" (the fid one encoded path segment) with "filename", "attachmentType" (decimal,
// only when set) and "domain" (the XMPP domain of the sender's linked server, only when it has characters).
// The body goes to writeToURL through the framework's file download, which makes the file appear only once
// the whole body has arrived: a failed or cut-off download leaves whatever was there before.
//
// It lives in the chat store, not beside the chat engine's other requests, because the store's attachments
// start it (QVAttachment::downloadToDisk) and the store sits below the engine.
class QVXDownloadAttachmentRequest : public QVXNetworkTokenRequest
{
public:
    // initWithToken:fileId:fileName:xmppDomain:writeToURL:inMessageUid:
    QVXDownloadAttachmentRequest(const QString &token, const QString &fileId, const QString &fileName,
                                 const QString &xmppDomain, const QString &writeToURL, const QString &inMessageUid);

    QString requestURL() const override;
    int responseType() const override { return QVXResponseTypeFile; }
    QVariantMap requestParameters() const override;
    QString downloadToURL() const override { return m_writeToURL; }

    QString fileId() const { return m_fileId; }
    QString fileName() const { return m_fileName; }
    QString xmppDomain() const { return m_xmppDomain; }
    QString writeToURL() const { return m_writeToURL; }
    QString inMessageUid() const { return m_inMessageUid; }
    std::optional<int> attachmentType() const { return m_attachmentType; }
    void setAttachmentType(std::optional<int> type) { m_attachmentType = type; }
    // Set by the stanza parser for downloads of history messages; the chat manager then announces nothing new.
    bool isOldMessage() const { return m_isOldMessage; }
    void setIsOldMessage(bool old) { m_isOldMessage = old; }

private:
    QString m_fileId;
    QString m_fileName;
    QString m_xmppDomain;
    QString m_writeToURL;
    QString m_inMessageUid;
    std::optional<int> m_attachmentType;
    bool m_isOldMessage = false;
};

} // namespace tarnel::chatstore
