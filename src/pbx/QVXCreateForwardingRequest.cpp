#include "pbx/QVXCreateForwardingRequest.h"

#include "pbx/NumberingPlanJson.h"

#include <QJsonObject>

namespace tarnel {

QString QVXCreateForwardingRequest::requestURL() const
{
    return QStringLiteral("post/numberingplan/numbercallforward");
}

QVariantMap QVXCreateForwardingRequest::requestParameters() const
{
    return QVariantMap{
        {QStringLiteral("number_id"), m_fromNumberId},
        {QStringLiteral("call_forward"), m_toNumber},
        {QStringLiteral("overwrite"), QStringLiteral("1")},
    };
}

bool QVXCreateForwardingRequest::isSuccessReply(const QJsonValue &reply)
{
    return reply.isObject() && pbx::jsonTrueOrNonZero(reply.toObject().value(QLatin1String("success")));
}

bool QVXCreateForwardingRequest::validateResponse()
{
    return QVXNumberingPlanRequest::validateResponse() && isSuccessReply(responseJSON());
}

} // namespace tarnel
