#include "pbx/QVXDeleteForwardingRequest.h"

#include "foundation/net/UrlEncoding.h"
#include "pbx/QVXCreateForwardingRequest.h"

namespace tarnel {

QString QVXDeleteForwardingRequest::requestURL() const
{
    return net::formatPath(QStringLiteral("delete/numberingplan/numbercallforward/%@"), {m_forwardId});
}

bool QVXDeleteForwardingRequest::validateResponse()
{
    return QVXNumberingPlanRequest::validateResponse() && QVXCreateForwardingRequest::isSuccessReply(responseJSON());
}

} // namespace tarnel
