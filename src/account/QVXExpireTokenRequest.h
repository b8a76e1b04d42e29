#pragma once

#include "account/QVXNetworkTokenRequest.h"

namespace tarnel {

// Ends the network token on the platform at sign-out. Made through
// QVXNetworkTokenRequest::create<QVXExpireTokenRequest>(token, username), which gives none for an empty token.
class QVXExpireTokenRequest : public QVXNetworkTokenRequest
{
public:
    QVXExpireTokenRequest(const QString &token, const QString &username);

    QString username() const { return m_username; }

    QString requestURL() const override { return QStringLiteral("post/app/token/expire"); }
    int requestType() const override { return QVXRequestTypePOST; }
    int responseType() const override { return QVXResponseTypeJSON; }
    // "username" and the device identifier "uuid".
    QVariantMap requestParameters() const override;
    bool validateResponse() override;

private:
    QString m_username;
};

} // namespace tarnel
