#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "pbx/QVVoicemailRecord.h"

#include <QList>

namespace tarnel {

// Fetches the media of one message, or of several ("17,18", which the platform answers with an archive):
// GET "get/user/mailbox/<username>/message/<voicemailId>/download" with "format" "mp4" for video, else "mp3".
// The user name is one encoded path segment, the ids one each joined by a literal "," (messageIdListPath);
// ids that are not in the form of QVVoicemailRecord::isMessageIdList fail the request unsent. The body is written to
// `writeToURL` through a temporary file that takes the name only once the whole body has arrived, so a cut-off or
// refused download never looks downloaded.
class QVDownloadVoicemailRequest : public QVXNetworkTokenRequest
{
public:
    QVDownloadVoicemailRequest(const QString &token, const QString &username, const QString &voicemailId,
                               const QString &writeToURL, bool isVideo)
        : QVXNetworkTokenRequest(token), m_username(username), m_voicemailId(voicemailId), m_writeToURL(writeToURL),
          m_isVideo(isVideo)
    {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypeGET; }
    int responseType() const override { return QVXResponseTypeFile; }
    QVariantMap requestParameters() const override;
    QString downloadToURL() const override { return m_writeToURL; }

    // The format a save of the ticked messages asks for: a single video message stays video; anything else
    // (one audio message, or several in one archive) is audio.
    static bool savesAsVideo(const QList<QVVoicemailRecord> &ticked);

    const QString &username() const { return m_username; }
    const QString &voicemailId() const { return m_voicemailId; }
    const QString &writeToURL() const { return m_writeToURL; }
    bool isVideo() const { return m_isVideo; }

private:
    QString m_username;
    QString m_voicemailId;
    QString m_writeToURL;
    bool m_isVideo = false;
};

} // namespace tarnel
