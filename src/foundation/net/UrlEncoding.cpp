/*
 * Builds REST paths and form-encoded parameter strings from outside values. formatPath walks its
 * format once and encodes each value through encodePathSegment; encodeParameters percent-encodes
 * the pairs flattenParameters produces, and flattenParameters recurses through flatten for nested
 * maps and lists down to valueText for each leaf.
 */
#include "foundation/net/UrlEncoding.h"

#include "foundation/Log.h"

#include <QLocale>
#include <QUrl>

#include <cmath>

namespace tarnel::net {
namespace {

const Logger kUrlEncodingLog("QVXNetworkRequest");

QString valueText(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = v.toDouble();
        // A whole number under 9e15 in magnitude, where every integer is exact in a double, goes
        // through qint64 so it prints without an exponent: 1e15 gives "1000000000000000" where 'g'
        // would give "1e+15". NaN, infinities and fractions take the shortest form below.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
            return QString::number(qint64(d));
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    case QMetaType::QByteArray: return QString::fromUtf8(v.toByteArray());
    // A null or invalid variant becomes the empty text, so its pair still goes out as "name=".
    case QMetaType::Nullptr:
    case QMetaType::UnknownType: return QString();
    default: return v.toString();
    }
}

// Recurses depth-first and appends one pair per leaf: {"a": {"b": "c"}} gives a[b]=c, and a list
// under "ids" gives one "ids[]" pair per item in list order. An empty map or list yields no pair
// at all.
void flatten(const QString &name, const QVariant &v, QList<QPair<QString, QString>> *out)
{
    switch (v.typeId()) {
    case QMetaType::QVariantMap: {
        const QVariantMap m = v.toMap();
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            flatten(name + QLatin1Char('[') + it.key() + QLatin1Char(']'), it.value(), out);
        break;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        const QVariantList l = v.toList();
        for (const QVariant &item : l)
            flatten(name + QStringLiteral("[]"), item, out);
        break;
    }
    default: out->append({name, valueText(v)});
    }
}

} // namespace

QString encodePathSegment(const QString &value)
{
    // Rejected values answer a null string, not merely an empty one, and formatPath tells them
    // apart with isNull.
    if (value.isEmpty() || value == QLatin1String(".") || value == QLatin1String(".."))
        return QString();
    // toPercentEncoding leaves exactly the unreserved set alone.
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

QString formatPath(const QString &format, const QStringList &values)
{
    QString out;
    out.reserve(format.size() + 32);
    qsizetype next = 0;
    qsizetype from = 0;
    for (;;) {
        // The search runs over the format alone, so nothing a value brings in is ever taken as a
        // placeholder.
        const qsizetype at = format.indexOf(QLatin1String("%@"), from);
        if (at < 0)
            break;
        // Running out of values before the placeholders end fails the whole path.
        if (next >= values.size()) {
            kUrlEncodingLog.error("path format {} has more placeholders than the {} values given", format,
                                  values.size());
            return QString();
        }
        out += QStringView(format).mid(from, at - from);
        const QString segment = encodePathSegment(values.at(next++));
        if (segment.isNull()) {
            // next has already been advanced here, so the log names the value by its 1-based
            // position.
            kUrlEncodingLog.error("path format {}: value {} is empty or a dot segment and cannot stand in a path",
                                  format, next);
            return QString();
        }
        out += segment;
        from = at + 2;
    }
    // Leftover values are an error too; only when the counts match is the tail after the last
    // placeholder appended.
    if (next != values.size()) {
        kUrlEncodingLog.error("path format {} has fewer placeholders than the {} values given", format, values.size());
        return QString();
    }
    out += QStringView(format).mid(from);
    return out;
}

QString formatPath(const QString &format, std::initializer_list<QString> values)
{
    return formatPath(format, QStringList(values));
}

QList<QPair<QString, QString>> flattenParameters(const QVariantMap &parameters)
{
    QList<QPair<QString, QString>> out;
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        flatten(it.key(), it.value(), &out);
    return out;
}

QByteArray encodeParameters(const QVariantMap &parameters)
{
    QByteArray out;
    // Pairs join with '&' in the map's key order; an empty map gives an empty array.
    for (const auto &[name, value] : flattenParameters(parameters)) {
        if (!out.isEmpty())
            out += '&';
        out += QUrl::toPercentEncoding(name);
        out += '=';
        out += QUrl::toPercentEncoding(value);
    }
    return out;
}

} // namespace tarnel::net
