/*
 * Builds the path for listing greetings, with the user name filled in as one encoded segment.
 */
#include "pbx/QVGetMailBoxGreetingRequest.h"

#include "foundation/net/UrlEncoding.h"

namespace tarnel {

QString QVGetMailBoxGreetingRequest::requestURL() const
{
    return net::formatPath(QStringLiteral("get/user/mailboxgreeting/%@"), {m_username});
}

} // namespace tarnel
