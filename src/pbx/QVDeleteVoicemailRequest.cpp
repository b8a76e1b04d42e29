#include "pbx/QVDeleteVoicemailRequest.h"

#include "pbx/QVVoicemailRecord.h"

namespace tarnel {

QString QVDeleteVoicemailRequest::requestURL() const
{
    const QString ids = QVVoicemailRecord::messageIdListPath(m_voicemailId);
    if (ids.isNull())
        return {};
    return QStringLiteral("delete/user/mailbox/message/") + ids;
}

void QVDeleteVoicemailRequest::requestSuccessFilter()
{
    QVXNetworkTokenRequest::requestSuccessFilter();
    if (!m_mailboxFolder.isEmpty())
        QVVoicemailRecord::removeMessageFiles(m_mailboxFolder, m_voicemailId);
}

} // namespace tarnel
