#include "pbx/QVDeleteVoicemailRequest.h"

#include "account/ReplySuccess.h"
#include "pbx/QVVoicemailRecord.h"

#include <QJsonObject>

namespace tarnel {

QString QVDeleteVoicemailRequest::requestURL() const
{
    const QString ids = QVVoicemailRecord::messageIdListPath(m_voicemailId);
    if (ids.isNull())
        return {};
    return QStringLiteral("delete/user/mailbox/message/") + ids;
}

bool QVDeleteVoicemailRequest::validateResponse()
{
    if (!QVXNetworkTokenRequest::validateResponse())
        return false;
    // The platform answers a delete it did not carry out (an id it does not know, a message of another
    // mailbox) with "success" false: the messages are still there, so their files must stay too.
    const QJsonValue reply = responseJSON();
    return !reply.isObject() || !reply.toObject().contains(QLatin1String("success")) || replySucceeded(reply);
}

void QVDeleteVoicemailRequest::requestSuccessFilter()
{
    QVXNetworkTokenRequest::requestSuccessFilter();
    if (!m_mailboxFolder.isEmpty())
        QVVoicemailRecord::removeMessageFiles(m_mailboxFolder, m_voicemailId);
}

} // namespace tarnel
