#pragma once

#include "account/QVXNetworkTokenRequest.h"

namespace tarnel {

// Lists the greetings a mailbox holds: GET "get/user/mailboxgreeting/<username>", the user name one encoded
// path segment. The reply's "data" lists objects whose "filename" is a greeting type; the caller reads it.
class QVGetMailBoxGreetingRequest : public QVXNetworkTokenRequest
{
public:
    QVGetMailBoxGreetingRequest(const QString &token, const QString &username)
        : QVXNetworkTokenRequest(token), m_username(username)
    {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypeGET; }

    const QString &username() const { return m_username; }

private:
    QString m_username;
};

} // namespace tarnel
