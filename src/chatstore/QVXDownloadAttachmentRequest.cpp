/*
 * Builds the download request's GET path and query parameters from the values given at
 * construction. The token goes to the base request, and the other fields are only stored for the
 * getters and the download target.
 */
#include "chatstore/QVXDownloadAttachmentRequest.h"

#include "foundation/net/UrlEncoding.h"

namespace tarnel::chatstore {

QVXDownloadAttachmentRequest::QVXDownloadAttachmentRequest(const QString &token, const QString &fileId,
                                                           const QString &fileName, const QString &xmppDomain,
                                                           const QString &writeToURL, const QString &inMessageUid)
    : QVXNetworkTokenRequest(token), m_fileId(fileId), m_fileName(fileName), m_xmppDomain(xmppDomain),
      m_writeToURL(writeToURL), m_inMessageUid(inMessageUid)
{}

QString QVXDownloadAttachmentRequest::requestURL() const
{
    // formatPath fills %@ with the file id: a fid of abc gives get/im/attachment/abc.
    return tarnel::net::formatPath(QStringLiteral("get/im/attachment/%@"), {m_fileId});
}

QVariantMap QVXDownloadAttachmentRequest::requestParameters() const
{
    // The server wants the name even when the attachment has none; it then gets the empty text.
    QVariantMap parameters{{QStringLiteral("filename"), m_fileName.isNull() ? QStringLiteral("") : m_fileName}};
    // The attachment type is sent only when set, in decimal: a type of 3 gives "3".
    if (m_attachmentType)
        parameters.insert(QStringLiteral("attachmentType"), QString::number(*m_attachmentType));
    // A null or empty domain leaves the key out entirely, rather than sending an empty value.
    if (!m_xmppDomain.isEmpty())
        parameters.insert(QStringLiteral("domain"), m_xmppDomain);
    return parameters;
}

} // namespace tarnel::chatstore
