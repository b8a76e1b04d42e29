#include "chat/ChatRequestJson.h"

#include "chat/StanzaText.h"
#include "foundation/NumericCompare.h"
#include "foundation/TextNumbers.h"

#include <QJsonObject>

#include <cmath>
#include <limits>

namespace tarnel::chat {

QString jsonText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return decimalText(value.toDouble());
    return QString();
}

qint64 jsonInteger(const QJsonValue &value)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (!std::isfinite(d))
            return 0;
        if (d >= 9.2e18)
            return std::numeric_limits<qint64>::max();
        if (d <= -9.2e18)
            return std::numeric_limits<qint64>::min();
        return qint64(d);
    }
    if (value.isString())
        return integerValueOfText(value.toString());
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    return 0;
}

bool jsonTruth(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool();
    if (value.isDouble())
        return value.toDouble() != 0;
    if (value.isString())
        return textTruth(value.toString());
    return false;
}

QVariantMap jsonObjectMap(const QJsonValue &value, bool *isObject)
{
    if (isObject)
        *isObject = value.isObject();
    return value.isObject() ? value.toObject().toVariantMap() : QVariantMap();
}

bool isServerVersionBelow(const QString &serverVersion, const QString &version)
{
    return compareNumeric(serverVersion, version) < 0;
}

} // namespace tarnel::chat
