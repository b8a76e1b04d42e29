#pragma once

#include "account/QVXNetworkTokenRequest.h"

#include <QByteArray>

namespace tarnel {

// Replaces one greeting: POST "post/user/mailboxgreeting/<username>" as a multipart form: a file part named by
// the greeting type with `filename` and the type "audio/mp4" (whatever the bytes are), then the four texts
// "greet_add_method_busy", "greet_add_method_greet", "greet_add_method_unavail" and "greet_add_method_temp",
// each "upload". The user name is one encoded segment; a type that is not one of the four fails unsent.
class QVUploadMailGreetingRequest : public QVXNetworkTokenRequest
{
public:
    QVUploadMailGreetingRequest(const QString &token, const QString &username, const QByteArray &data,
                                const QString &greetingType, const QString &filename)
        : QVXNetworkTokenRequest(token), m_username(username), m_data(data), m_greetingType(greetingType),
          m_filename(filename)
    {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    QVXConstructingBlock constructFormDataBlock() const override;

    const QString &username() const { return m_username; }
    const QByteArray &data() const { return m_data; }
    const QString &greetingType() const { return m_greetingType; }
    const QString &filename() const { return m_filename; }

private:
    QString m_username;
    QByteArray m_data;
    QString m_greetingType;
    QString m_filename;
};

} // namespace tarnel
