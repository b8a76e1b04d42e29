#pragma once

#include "account/QVXNetworkTokenRequest.h"

namespace tarnel {

// Deletes messages: POST "delete/user/mailbox/message/<voicemailId>" without parameters. `voicemailId` is
// one message id or several joined by ","; each id goes encoded with the commas left literal
// (QVVoicemailRecord::messageIdListPath), and ids not in the form of isMessageIdList fail the request unsent.
// A reply whose "success" is there and not true (true or a non-zero number) is a refusal and fails the
// request; one without it counts as the base takes it. Given the account's mailbox folder, a success also
// removes the deleted messages' downloaded files, so nothing of a deleted message stays on disk; a refused
// delete leaves them.
class QVDeleteVoicemailRequest : public QVXNetworkTokenRequest
{
public:
    QVDeleteVoicemailRequest(const QString &token, const QString &voicemailId, const QString &mailboxFolder = QString())
        : QVXNetworkTokenRequest(token), m_voicemailId(voicemailId), m_mailboxFolder(mailboxFolder)
    {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    bool validateResponse() override;
    void requestSuccessFilter() override;

    const QString &voicemailId() const { return m_voicemailId; }
    const QString &mailboxFolder() const { return m_mailboxFolder; }

private:
    QString m_voicemailId;
    QString m_mailboxFolder;
};

} // namespace tarnel
