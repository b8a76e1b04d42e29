#pragma once

#include "pbx/QVXNumberingPlanRequest.h"

namespace tarnel {

// Clears the forward of all calls: POST "delete/numberingplan/numbercallforward/<forward id>" (the
// override id of today's schedule) without parameters. The id is one percent-encoded path segment; an id
// that cannot be one (empty, "." or "..") fails the request unsent.
//   auto r = QVXNetworkTokenRequest::create<QVXDeleteForwardingRequest>(token, overrideId);
// Succeeds only with a JSON object whose "success" is true or a non-zero number.
class QVXDeleteForwardingRequest : public QVXNumberingPlanRequest
{
public:
    QVXDeleteForwardingRequest(const QString &token, const QString &forwardId)
        : QVXNumberingPlanRequest(token), m_forwardId(forwardId)
    {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    bool validateResponse() override;

    const QString &forwardId() const { return m_forwardId; }

private:
    QString m_forwardId;
};

} // namespace tarnel
