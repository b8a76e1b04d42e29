#include "pbx/QVDeleteMailGreetingRequest.h"

#include "account/ReplySuccess.h"
#include "foundation/net/UrlEncoding.h"
#include "pbx/MailGreetingFiles.h"

#include <QJsonObject>

namespace tarnel {

QString QVDeleteMailGreetingRequest::requestURL() const
{
    if (!MailGreetingFiles::isGreetingType(m_greetingType))
        return {};
    return net::formatPath(QStringLiteral("delete/user/mailboxgreeting/%@/%@"), {m_username, m_greetingType});
}

bool QVDeleteMailGreetingRequest::validateResponse()
{
    if (!QVXNetworkTokenRequest::validateResponse())
        return false;
    // A greeting the platform did not delete (none of that type, another mailbox) is answered with "success"
    // false: the greeting is still there, so its downloaded file must stay too.
    const QJsonValue reply = responseJSON();
    return !reply.isObject() || !reply.toObject().contains(QLatin1String("success")) || replySucceeded(reply);
}

void QVDeleteMailGreetingRequest::requestSuccessFilter()
{
    QVXNetworkTokenRequest::requestSuccessFilter();
    if (!m_greetingFolder.isEmpty())
        MailGreetingFiles::removeFile(m_greetingFolder, m_greetingType);
}

} // namespace tarnel
