#include "pbx/QVDeleteVoicemailRequest.h"

#include "foundation/net/UrlEncoding.h"
#include "pbx/QVVoicemailRecord.h"

namespace tarnel {

QString QVDeleteVoicemailRequest::requestURL() const
{
    if (!QVVoicemailRecord::isMessageIdList(m_voicemailId))
        return {};
    return net::formatPath(QStringLiteral("delete/user/mailbox/message/%@"), {m_voicemailId});
}

void QVDeleteVoicemailRequest::requestSuccessFilter()
{
    QVXNetworkTokenRequest::requestSuccessFilter();
    if (!m_mailboxFolder.isEmpty())
        QVVoicemailRecord::removeMessageFiles(m_mailboxFolder, m_voicemailId);
}

} // namespace tarnel
