#pragma once

#include "account/QVXNetworkTokenRequest.h"

namespace tarnel {

// The base of every numbering-plan and call-forwarding request: a token request (headers, 401 as token
// expiry) and nothing more, so a delegate can tell the plan's requests apart from others by their base.
class QVXNumberingPlanRequest : public QVXNetworkTokenRequest
{
public:
    explicit QVXNumberingPlanRequest(const QString &token) : QVXNetworkTokenRequest(token) {}
};

} // namespace tarnel
