#pragma once

#include "account/QVXNetworkTokenRequest.h"

namespace tarnel {

// Marks messages as read: POST "v1/put/user/mailbox/message/<voicemailId>" as a multipart form with the one
// part "read" holding "true". `voicemailId` is one message id or several joined by ","; each id goes encoded
// with the commas left literal (QVVoicemailRecord::messageIdListPath), and ids not in the form of
// isMessageIdList fail the request unsent.
class QVViewVoicemailRequest : public QVXNetworkTokenRequest
{
public:
    QVViewVoicemailRequest(const QString &token, const QString &voicemailId)
        : QVXNetworkTokenRequest(token), m_voicemailId(voicemailId)
    {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    QVXConstructingBlock constructFormDataBlock() const override;

    const QString &voicemailId() const { return m_voicemailId; }

private:
    QString m_voicemailId;
};

} // namespace tarnel
