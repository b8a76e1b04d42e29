/*
 * Reads PBX fields that may arrive as number or text into text, integer or seconds, each with a
 * fixed fallback for other JSON kinds.
 */
#include "pbx/NumberingPlanJson.h"

#include "foundation/TextNumbers.h"

#include <QLocale>

#include <cmath>

namespace tarnel::pbx {

QString jsonText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String: return value.toString();
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // The 9e15 bound keeps the cast inside the range where doubles hold every integer exactly
        // and the qint64 conversion is defined; 1e20 takes the shortest form instead.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
            return QString::number(qint64(d));
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Bool: return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    default: return QString();
    }
}

qint64 jsonInteger(const QJsonValue &value)
{
    if (value.isDouble())
        return integerValueOfDouble(value.toDouble());
    if (value.isString())
        return integerValueOfText(value.toString());
    return 0;
}

std::optional<double> jsonSeconds(const QJsonValue &value)
{
    if (value.isDouble())
        return value.toDouble();
    if (value.isString()) {
        bool ok = false;
        const double d = value.toString().trimmed().toDouble(&ok);
        // A parse that fails or gives a non-finite value yields nothing.
        if (ok && std::isfinite(d))
            return d;
    }
    return std::nullopt;
}

bool isListOrAbsent(const QJsonValue &value) { return value.isUndefined() || value.isNull() || value.isArray(); }

} // namespace tarnel::pbx
