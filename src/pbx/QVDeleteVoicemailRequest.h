#pragma once

#include "account/QVXNetworkTokenRequest.h"

namespace tarnel {

// Deletes messages: POST "delete/user/mailbox/message/<voicemailId>" without parameters. `voicemailId` is
// one message id or several joined by ","; each id goes encoded with the commas left literal
// (QVVoicemailRecord::messageIdListPath), and ids not in the form of isMessageIdList fail the request unsent.
// Given the account's mailbox folder, a success also removes the deleted messages' downloaded files, so
// nothing of a deleted message stays on disk.
class QVDeleteVoicemailRequest : public QVXNetworkTokenRequest
{
public:
    QVDeleteVoicemailRequest(const QString &token, const QString &voicemailId, const QString &mailboxFolder = QString())
        : QVXNetworkTokenRequest(token), m_voicemailId(voicemailId), m_mailboxFolder(mailboxFolder)
    {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    void requestSuccessFilter() override;

    const QString &voicemailId() const { return m_voicemailId; }
    const QString &mailboxFolder() const { return m_mailboxFolder; }

private:
    QString m_voicemailId;
    QString m_mailboxFolder;
};

} // namespace tarnel
