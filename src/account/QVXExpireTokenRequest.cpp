/*
 * Sends the username and the device identifier to the token-expiry path under the base token
 * request, and treats the sign-out as done only when the reply is a JSON object whose "success" is
 * a boolean true.
 */
#include "account/QVXExpireTokenRequest.h"

#include "account/QVXUUID.h"

#include <QJsonObject>

namespace tarnel {

QVXExpireTokenRequest::QVXExpireTokenRequest(const QString &token, const QString &username)
    : QVXNetworkTokenRequest(token), m_username(username)
{}

QVariantMap QVXExpireTokenRequest::requestParameters() const
{
    return {{QStringLiteral("username"), m_username}, {QStringLiteral("uuid"), QVXUUID::UUID()}};
}

bool QVXExpireTokenRequest::validateResponse()
{
    if (!QVXNetworkTokenRequest::validateResponse() || !responseJSON().isObject())
        return false;
    const QJsonValue success = responseJSON().toObject().value(QLatin1String("success"));
    return success.isBool() && success.toBool();
}

} // namespace tarnel
