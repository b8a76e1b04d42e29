#include "account/ReplySuccess.h"

#include <QJsonObject>

namespace tarnel {

namespace {

QJsonValue successOf(const QJsonValue &reply)
{
    return reply.isObject() ? reply.toObject().value(QLatin1String("success")) : QJsonValue(QJsonValue::Undefined);
}

} // namespace

bool replySucceeded(const QJsonValue &reply)
{
    const QJsonValue success = successOf(reply);
    if (success.isBool())
        return success.toBool();
    // NaN compares unequal to everything, so it would pass a plain "!= 0": refuse it explicitly.
    return success.isDouble() && success.toDouble() == success.toDouble() && success.toDouble() != 0.0;
}

bool replySucceededStrictly(const QJsonValue &reply)
{
    const QJsonValue success = successOf(reply);
    if (success.isBool())
        return success.toBool();
    return success.isDouble() && success.toDouble() == 1.0;
}

} // namespace tarnel
