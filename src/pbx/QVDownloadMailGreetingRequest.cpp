/*
 * Builds the greeting download path, refusing any type outside the four, so no other text reaches
 * the URL and an empty URL fails unsent.
 */
#include "pbx/QVDownloadMailGreetingRequest.h"

#include "foundation/net/UrlEncoding.h"
#include "pbx/MailGreetingFiles.h"

namespace tarnel {

QString QVDownloadMailGreetingRequest::requestURL() const
{
    if (!MailGreetingFiles::isGreetingType(m_greetingType))
        return {};
    return net::formatPath(QStringLiteral("get/user/mailboxgreeting/%@/%@/download"), {m_username, m_greetingType});
}

} // namespace tarnel
