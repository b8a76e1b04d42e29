#pragma once

#include "account/QVXNetworkTokenRequest.h"

namespace tarnel {

// Deletes one greeting: POST "delete/user/mailboxgreeting/<username>/<greetingType>". The user name is one
// encoded segment; a type that is not one of the four fails unsent. A reply whose "success" is there and not
// true (true or a non-zero number) is a refusal and fails the request; one without it counts as the base takes
// it. Given the account's greeting folder (MailGreetingFiles::folder), a success also removes that greeting's
// downloaded file; a refused delete leaves it.
class QVDeleteMailGreetingRequest : public QVXNetworkTokenRequest
{
public:
    QVDeleteMailGreetingRequest(const QString &token, const QString &greetingType, const QString &username,
                                const QString &greetingFolder = QString())
        : QVXNetworkTokenRequest(token), m_greetingType(greetingType), m_username(username),
          m_greetingFolder(greetingFolder)
    {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    bool validateResponse() override;
    void requestSuccessFilter() override;

    const QString &greetingType() const { return m_greetingType; }
    const QString &username() const { return m_username; }
    const QString &greetingFolder() const { return m_greetingFolder; }

private:
    QString m_greetingType;
    QString m_username;
    QString m_greetingFolder;
};

} // namespace tarnel
