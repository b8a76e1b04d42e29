/*
 * Builds the voicemail download path from the mailbox and the encoded id list, plus its format
 * parameter.
 */
#include "pbx/QVDownloadVoicemailRequest.h"

#include "foundation/net/UrlEncoding.h"

namespace tarnel {

QString QVDownloadVoicemailRequest::requestURL() const
{
    const QString ids = QVVoicemailRecord::messageIdListPath(m_voicemailId);
    const QString mailbox = net::formatPath(QStringLiteral("get/user/mailbox/%@/message/"), {m_username});
    // Either part being null gives an empty URL rather than a partial path.
    if (ids.isNull() || mailbox.isNull())
        return {};
    return mailbox + ids + QStringLiteral("/download");
}

QVariantMap QVDownloadVoicemailRequest::requestParameters() const
{
    return {{QStringLiteral("format"), m_isVideo ? QStringLiteral("mp4") : QStringLiteral("mp3")}};
}

// Video only for exactly one ticked video message; several messages, or none, download as audio.
bool QVDownloadVoicemailRequest::savesAsVideo(const QList<QVVoicemailRecord> &ticked)
{
    return ticked.size() == 1 && ticked.first().isVideo();
}

} // namespace tarnel
