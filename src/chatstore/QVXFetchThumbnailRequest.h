#pragma once

#include "account/QVXNetworkTokenRequest.h"

#include <optional>

namespace tarnel::chatstore {

// Fetches the server's thumbnail of an attachment:
//   auto r = QVXNetworkTokenRequest::create<QVXFetchThumbnailRequest>(token, fid, domain, path, uid);
//
// GET "get/im/attachment/<fid>/thumbnail" with "maxWidth" and "maxHeight" (only when both are set) and
// "domain" (only when it has characters). The image arrives as bytes in responseData(); whoever hears of the
// success writes it to writeToURL.
//
// In the chat store beside the download request for the same reason: the attachments start it.
class QVXFetchThumbnailRequest : public QVXNetworkTokenRequest
{
public:
    // initWithToken:fileId:xmppDomain:writeToURL:inMessageUid:
    QVXFetchThumbnailRequest(const QString &token, const QString &fileId, const QString &xmppDomain,
                             const QString &writeToURL, const QString &inMessageUid);

    QString requestURL() const override;
    int responseType() const override { return QVXResponseTypeFile; }
    QVariantMap requestParameters() const override;

    QString fileId() const { return m_fileId; }
    QString xmppDomain() const { return m_xmppDomain; }
    QString writeToURL() const { return m_writeToURL; }
    QString inMessageUid() const { return m_inMessageUid; }
    std::optional<qint64> maxWidth() const { return m_maxWidth; }
    void setMaxWidth(std::optional<qint64> width) { m_maxWidth = width; }
    std::optional<qint64> maxHeight() const { return m_maxHeight; }
    void setMaxHeight(std::optional<qint64> height) { m_maxHeight = height; }

private:
    QString m_fileId;
    QString m_xmppDomain;
    QString m_writeToURL;
    QString m_inMessageUid;
    std::optional<qint64> m_maxWidth;
    std::optional<qint64> m_maxHeight;
};

} // namespace tarnel::chatstore
