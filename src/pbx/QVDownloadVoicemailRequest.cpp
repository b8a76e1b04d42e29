#include "pbx/QVDownloadVoicemailRequest.h"

#include "foundation/net/UrlEncoding.h"

namespace tarnel {

QString QVDownloadVoicemailRequest::requestURL() const
{
    if (!QVVoicemailRecord::isMessageIdList(m_voicemailId))
        return {};
    return net::formatPath(QStringLiteral("get/user/mailbox/%@/message/%@/download"), {m_username, m_voicemailId});
}

QVariantMap QVDownloadVoicemailRequest::requestParameters() const
{
    return {{QStringLiteral("format"), m_isVideo ? QStringLiteral("mp4") : QStringLiteral("mp3")}};
}

bool QVDownloadVoicemailRequest::savesAsVideo(const QList<QVVoicemailRecord> &ticked)
{
    return ticked.size() == 1 && ticked.first().isVideo();
}

} // namespace tarnel
