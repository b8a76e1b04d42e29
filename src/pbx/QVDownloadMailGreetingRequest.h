#pragma once

#include "account/QVXNetworkTokenRequest.h"

namespace tarnel {

// Fetches one greeting: GET "get/user/mailboxgreeting/<username>/<greetingType>/download", written to
// `writeToURL` (MailGreetingFiles::file) through a temporary file that takes the name only once the whole body
// has arrived. The user name is one encoded segment; a type that is not one of the four fails unsent.
class QVDownloadMailGreetingRequest : public QVXNetworkTokenRequest
{
public:
    QVDownloadMailGreetingRequest(const QString &token, const QString &username, const QString &greetingType,
                                  const QString &writeToURL)
        : QVXNetworkTokenRequest(token), m_username(username), m_greetingType(greetingType), m_writeToURL(writeToURL)
    {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypeGET; }
    int responseType() const override { return QVXResponseTypeFile; }
    QString downloadToURL() const override { return m_writeToURL; }

    const QString &username() const { return m_username; }
    const QString &greetingType() const { return m_greetingType; }
    const QString &writeToURL() const { return m_writeToURL; }

private:
    QString m_username;
    QString m_greetingType;
    QString m_writeToURL;
};

} // namespace tarnel
