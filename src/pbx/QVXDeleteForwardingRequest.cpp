/*
 * Request that deletes a call forward by its id, encoded into the path, judged by the same success
 * rule as creating one.
 */
#include "pbx/QVXDeleteForwardingRequest.h"

#include "account/ReplySuccess.h"
#include "foundation/net/UrlEncoding.h"

namespace tarnel {

QString QVXDeleteForwardingRequest::requestURL() const
{
    // formatPath puts the id into %@ as one encoded segment.
    return net::formatPath(QStringLiteral("delete/numberingplan/numbercallforward/%@"), {m_forwardId});
}

bool QVXDeleteForwardingRequest::validateResponse()
{
    return QVXNumberingPlanRequest::validateResponse() && replySucceeded(responseJSON());
}

} // namespace tarnel
