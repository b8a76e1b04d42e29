#include "pbx/QVDeleteMailGreetingRequest.h"

#include "foundation/net/UrlEncoding.h"
#include "pbx/MailGreetingFiles.h"

namespace tarnel {

QString QVDeleteMailGreetingRequest::requestURL() const
{
    if (!MailGreetingFiles::isGreetingType(m_greetingType))
        return {};
    return net::formatPath(QStringLiteral("delete/user/mailboxgreeting/%@/%@"), {m_username, m_greetingType});
}

void QVDeleteMailGreetingRequest::requestSuccessFilter()
{
    QVXNetworkTokenRequest::requestSuccessFilter();
    if (!m_greetingFolder.isEmpty())
        MailGreetingFiles::removeFile(m_greetingFolder, m_greetingType);
}

} // namespace tarnel
