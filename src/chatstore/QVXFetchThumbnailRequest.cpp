/*
 * Builds the thumbnail request's GET path and its optional query parameters. The token goes to the
 * base request, and the other constructor values are kept for the getters and for whoever writes
 * the image out.
 */
#include "chatstore/QVXFetchThumbnailRequest.h"

#include "foundation/net/UrlEncoding.h"

namespace tarnel::chatstore {

QVXFetchThumbnailRequest::QVXFetchThumbnailRequest(const QString &token, const QString &fileId,
                                                   const QString &xmppDomain, const QString &writeToURL,
                                                   const QString &inMessageUid)
    : QVXNetworkTokenRequest(token), m_fileId(fileId), m_xmppDomain(xmppDomain), m_writeToURL(writeToURL),
      m_inMessageUid(inMessageUid)
{}

QString QVXFetchThumbnailRequest::requestURL() const
{
    // A fid of abc gives get/im/attachment/abc/thumbnail.
    return tarnel::net::formatPath(QStringLiteral("get/im/attachment/%@/thumbnail"), {m_fileId});
}

QVariantMap QVXFetchThumbnailRequest::requestParameters() const
{
    QVariantMap parameters;
    // A single size is dropped: a set maxWidth without a maxHeight sends neither.
    if (m_maxWidth && m_maxHeight) {
        parameters.insert(QStringLiteral("maxWidth"), QString::number(*m_maxWidth));
        parameters.insert(QStringLiteral("maxHeight"), QString::number(*m_maxHeight));
    }
    // An empty domain is left out, so the server sees no domain key.
    if (!m_xmppDomain.isEmpty())
        parameters.insert(QStringLiteral("domain"), m_xmppDomain);
    return parameters;
}

} // namespace tarnel::chatstore
