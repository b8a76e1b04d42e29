#pragma once

#include "pbx/QVXNumberingPlanRequest.h"

namespace tarnel {

// Forwards all of the user's calls: POST "post/numberingplan/numbercallforward" with "number_id" (the
// plan's owner id of the user's number), "call_forward" (the destination as the user typed it) and
// "overwrite" = "1", which replaces any forward already set. On the PBX the forward is an override of the
// numbering plan; it shows in today's schedule afterwards.
//   auto r = QVXNetworkTokenRequest::create<QVXCreateForwardingRequest>(token, ownerId, number);
// Succeeds only with a JSON object whose "success" is true or a non-zero number.
class QVXCreateForwardingRequest : public QVXNumberingPlanRequest
{
public:
    QVXCreateForwardingRequest(const QString &token, const QString &fromNumberId, const QString &toNumber)
        : QVXNumberingPlanRequest(token), m_fromNumberId(fromNumberId), m_toNumber(toNumber)
    {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    QVariantMap requestParameters() const override;
    bool validateResponse() override;

    const QString &fromNumberId() const { return m_fromNumberId; }
    const QString &toNumber() const { return m_toNumber; }

private:
    QString m_fromNumberId;
    QString m_toNumber;
};

} // namespace tarnel
