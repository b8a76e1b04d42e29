/*
 * Reads loosely typed JSON reply values as text, as an integer or as a truth value, and compares
 * server versions. The conversions lean on the shared text and number helpers.
 */
#include "chat/ChatRequestJson.h"

#include "chat/StanzaText.h"
#include "foundation/NumericCompare.h"
#include "foundation/TextNumbers.h"

#include <QJsonObject>

#include <cmath>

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
        // NaN and infinities give 0 rather than going through the integer conversion.
        return std::isfinite(d) ? integerValueOfDouble(d) : 0;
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

bool isServerVersionBelow(const QString &serverVersion, const QString &version)
{
    // "5.0" against "5.1" compares below, so the result is true; equal versions give false.
    return compareNumeric(serverVersion, version) < 0;
}

} // namespace tarnel::chat
