/*
 * Request that sets a call forward for all calls, from a plan number id to a destination,
 * replacing any existing forward. It passes only when both the numbering-plan base check and
 * replySucceeded accept the reply.
 */
#include "pbx/QVXCreateForwardingRequest.h"

#include "account/ReplySuccess.h"

namespace tarnel {

QString QVXCreateForwardingRequest::requestURL() const
{
    return QStringLiteral("post/numberingplan/numbercallforward");
}

QVariantMap QVXCreateForwardingRequest::requestParameters() const
{
    // "overwrite" is sent as the text "1", not a number.
    return QVariantMap{
        {QStringLiteral("number_id"), m_fromNumberId},
        {QStringLiteral("call_forward"), m_toNumber},
        {QStringLiteral("overwrite"), QStringLiteral("1")},
    };
}

bool QVXCreateForwardingRequest::validateResponse()
{
    return QVXNumberingPlanRequest::validateResponse() && replySucceeded(responseJSON());
}

} // namespace tarnel
