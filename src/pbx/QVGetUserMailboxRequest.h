#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "pbx/QVVoicemailRecord.h"

#include <QList>

namespace tarnel {

// Lists the user's voice-mail box: GET "get/user/mailbox/<username>/message/view/list" with "foreignMails"
// "1", "mailbox" the user name, "page" 1, "start" 0 and "limit" 100. The user name is one encoded path
// segment. Accepted only when the reply is an object whose "success" is true or the number 1.
//   auto r = QVXNetworkTokenRequest::create<QVGetUserMailboxRequest>(token, profile.extension());
class QVGetUserMailboxRequest : public QVXNetworkTokenRequest
{
public:
    QVGetUserMailboxRequest(const QString &token, const QString &username)
        : QVXNetworkTokenRequest(token), m_username(username)
    {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypeGET; }
    QVariantMap requestParameters() const override;
    bool validateResponse() override;

    // The reply's "list" as records, in its order, their files inside `mailboxFolder`
    // (QVVoicemailRecord::mailboxFolder). Empty when the reply has no "list" or it holds anything but objects.
    // The five texts are read as texts or numbers; a missing one is empty.
    QList<QVVoicemailRecord> voicemailRecords(const QString &mailboxFolder) const;
    static QList<QVVoicemailRecord> voicemailRecordsFromReply(const QJsonValue &reply, const QString &mailboxFolder);

    const QString &username() const { return m_username; }

private:
    QString m_username;
};

} // namespace tarnel
