/*
 * Request that sets a conference room's four PINs on the token-authenticated API. Before sending,
 * the base checks run first, then every PIN field is tested for digits only. After the reply
 * arrives, the base validation runs first, then the JSON must carry a boolean true success flag.
 */
#include "pbx/QVXConferencePasswordChangeRequest.h"

#include "foundation/net/QVXNetworkError.h"
#include "foundation/net/UrlEncoding.h"

#include <QJsonObject>

namespace tarnel {

QString QVXConferencePasswordChangeRequest::requestURL() const
{
    return net::formatPath(QStringLiteral("put/conference/conference/room/%@/password"), {m_conferenceNumber});
}

QVariantMap QVXConferencePasswordChangeRequest::requestParameters() const
{
    return {{QStringLiteral("pin"), m_pin},
            {QStringLiteral("pin_verify"), m_pinVerify},
            {QStringLiteral("adminpin"), m_adminPin},
            {QStringLiteral("adminpin_verify"), m_adminPinVerify}};
}

bool QVXConferencePasswordChangeRequest::isPinText(const QString &pin)
{
    // all_of on an empty string is true, so an empty PIN passes; only U+0030 to U+0039 count, so
    // other scripts' digits fail.
    return std::all_of(pin.begin(), pin.end(), [](QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; });
}

tarnel::Error QVXConferencePasswordChangeRequest::checkBeforeSending() const
{
    // The base class's error, such as a token problem, takes precedence over the PIN check.
    if (tarnel::Error error = QVXNetworkTokenRequest::checkBeforeSending(); error)
        return error;
    for (const QString *pin : {&m_pin, &m_pinVerify, &m_adminPin, &m_adminPinVerify}) {
        // Fails at the first bad field, before anything is sent.
        if (!isPinText(*pin)) // the message never quotes the PIN
            return net::makeNetworkError(QVXNetworkErrorResponseRejected, 0,
                                         QStringLiteral("a room PIN may hold only the digits 0 to 9"));
    }
    return {};
}

bool QVXConferencePasswordChangeRequest::validateResponse()
{
    if (!QVXNetworkTokenRequest::validateResponse() || !responseJSON().isObject())
        return false;
    const QJsonValue success = responseJSON().toObject().value(QLatin1String("success"));
    // Only a JSON boolean true is accepted; 1 or "true" fail.
    return success.isBool() && success.toBool();
}

} // namespace tarnel
