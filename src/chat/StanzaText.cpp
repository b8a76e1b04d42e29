/*
 * Reads and writes the text forms of chat stanzas: truth values, numbers, millisecond action
 * times, fractional-second receipt times, scalar values, and element names escaped from free-form
 * keys. All number readers share one scanner, leadingNumber(text, end), which copies the matched
 * characters into an ASCII buffer for std::from_chars and applies the sign itself. leadingDouble
 * and wholeNumber differ only in how they treat its result. encodeName and decodeName are inverses
 * around the "_xHHHH_" escape.
 */
#include "chat/StanzaText.h"

#include "foundation/TextNumbers.h"

#include <QDateTime>

#include <charconv>
#include <cmath>
#include <string>

namespace tarnel::chat {
namespace {

qsizetype skipSpace(QStringView t, qsizetype i = 0)
{
    // QChar::isSpace is Unicode-aware, so non-ASCII white space is skipped too.
    while (i < t.size() && t.at(i).isSpace())
        ++i;
    return i;
}

inline bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

} // namespace

bool textTruth(QStringView text)
{
    qsizetype i = skipSpace(text);
    if (i >= text.size())
        return false;
    const QChar c = text.at(i);
    // Only the first non-space character is examined, so "yes" and "Tomorrow" are both true.
    if (c == QLatin1Char('Y') || c == QLatin1Char('y') || c == QLatin1Char('T') || c == QLatin1Char('t'))
        return true;
    if (c == QLatin1Char('+') || c == QLatin1Char('-'))
        ++i;
    // Leading zeros are skipped, so "000" is false and "007" is true; "-5" is true, and a lone
    // sign is false.
    while (i < text.size() && text.at(i) == QLatin1Char('0'))
        ++i;
    return i < text.size() && text.at(i) >= QLatin1Char('1') && text.at(i) <= QLatin1Char('9');
}

bool attributeTruth(QStringView text)
{
    if (text == QLatin1String("true") || text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("0"))
        return false;
    return textTruth(text);
}

qint64 leadingInteger(QStringView text) { return integerValueOfText(text); }

double leadingDouble(QStringView text) { return leadingNumber(text).value_or(0.0); }

std::optional<double> leadingNumber(QStringView text) { return leadingNumber(text, nullptr); }

std::optional<double> wholeNumber(QStringView text)
{
    qsizetype end = 0;
    const std::optional<double> value = leadingNumber(text, &end);
    // White space after the number is allowed, so "12 " reads 12, while "12abc" gives none.
    if (!value || skipSpace(text, end) != text.size())
        return std::nullopt;
    return value;
}

std::optional<double> leadingNumber(QStringView text, qsizetype *end)
{
    qsizetype i = skipSpace(text);
    // Every character of the number is read: a lawful number of any length (zeros before it, a long
    // fraction) has its value, never that of its first characters.
    std::string buf;
    // Only ASCII digits, '.', 'e', 'E' and an exponent sign ever reach the buffer, so narrowing to
    // char is exact.
    auto put = [&](QChar c) { buf.push_back(char(c.unicode())); };
    bool negative = false;
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-')))
        negative = text.at(i++) == QLatin1Char('-');
    bool digits = false;
    for (; i < text.size() && isAsciiDigit(text.at(i)); ++i, digits = true)
        put(text.at(i));
    // Either part may hold the digits, so "5." and ".5" both read, while "." alone gives none.
    if (i < text.size() && text.at(i) == QLatin1Char('.')) {
        put(text.at(i++));
        for (; i < text.size() && isAsciiDigit(text.at(i)); ++i, digits = true)
            put(text.at(i));
    }
    if (!digits)
        return std::nullopt;
    // The exponent is taken only when a digit follows it: "3e" and "3e+" read 3, with end left
    // before the 'e'.
    if (i < text.size() && (text.at(i) == QLatin1Char('e') || text.at(i) == QLatin1Char('E'))) {
        qsizetype j = i + 1;
        if (j < text.size() && (text.at(j) == QLatin1Char('+') || text.at(j) == QLatin1Char('-')))
            ++j;
        if (j < text.size() && isAsciiDigit(text.at(j))) {
            for (; i < j; ++i)
                put(text.at(i));
            for (; i < text.size() && isAsciiDigit(text.at(i)); ++i)
                put(text.at(i));
        }
    }
    double value = 0.0;
    if (std::from_chars(buf.data(), buf.data() + buf.size(), value).ec != std::errc())
        return std::nullopt; // too large or too small for a double
    if (end)
        *end = i;
    // "-0" gives negative zero.
    return negative ? -value : value;
}

qint64 nowMilliseconds() { return QDateTime::currentMSecsSinceEpoch(); }

QString actionTimeText(qint64 milliseconds) { return QString::number(milliseconds); }

double actionTimeSeconds(const QString &millisecondsText)
{
    if (millisecondsText.isEmpty())
        return nowSeconds();
    return double(leadingInteger(millisecondsText)) / 1000.0;
}

double nowSeconds() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// "%f" writes six fractional digits: 1.5 becomes "1.500000".
QString receiptTimeText(double seconds) { return QString::asprintf("%f", seconds); }

QString decimalText(double value)
{
    // Whole values below 1e15 print as integers (3.0 gives "3") with the qint64 cast exact; other
    // values take the shortest 'g' form (2.5 gives "2.5").
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)
        return QString::number(qint64(value));
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

QString scalarText(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QString: return value.toString();
    case QMetaType::Bool: return boolText(value.toBool());
    case QMetaType::Double:
    case QMetaType::Float: return decimalText(value.toDouble());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong: return value.toString();
    default: return QString();
    }
}

namespace {

inline bool isNameStart(char16_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
inline bool isNameChar(char16_t c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    return -1;
}

} // namespace

QString encodeName(const QString &key)
{
    auto allowedAt = [&key](qsizetype i) {
        const char16_t c = key.at(i).unicode();
        // An "_" before "x" is escaped too, so decodeName never mistakes a literal "_x" in a key
        // for an escape.
        const bool underscoreBeforeX = c == '_' && i + 1 < key.size() && key.at(i + 1) == QLatin1Char('x');
        // The first character must be a letter or "_": "2001" becomes "_x0032_001", and
        // "2001@site-b" becomes "_x0032_001_x0040_site-b".
        return !underscoreBeforeX && (i == 0 ? isNameStart(c) : isNameChar(c));
    };
    qsizetype i = 0;
    while (i < key.size() && allowedAt(i))
        ++i;
    // When nothing needs escaping, the key is returned as it is.
    if (i == key.size())
        return key;
    static const char hex[] = "0123456789ABCDEF";
    QString out;
    out.reserve(key.size() + 14);
    out.append(QStringView(key).left(i));
    for (; i < key.size(); ++i) {
        const char16_t c = key.at(i).unicode();
        if (allowedAt(i)) {
            out += QChar(c);
            continue;
        }
        // The four hex digits are one UTF-16 unit; name characters are ASCII only, so any
        // non-ASCII character is escaped, and a surrogate pair gets one escape per unit.
        const QChar escaped[] = {u'_',
                                 u'x',
                                 QLatin1Char(hex[(c >> 12) & 0xF]),
                                 QLatin1Char(hex[(c >> 8) & 0xF]),
                                 QLatin1Char(hex[(c >> 4) & 0xF]),
                                 QLatin1Char(hex[c & 0xF]),
                                 u'_'};
        out.append(escaped, 7);
    }
    return out;
}

QString decodeName(const QString &name)
{
    if (!name.contains(QLatin1String("_x")))
        return name;
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        // An escape needs seven characters, "_", "x", four hex digits and "_", all within the
        // name.
        if (name.at(i) == QLatin1Char('_') && i + 6 < name.size() && name.at(i + 1) == QLatin1Char('x')
            && name.at(i + 6) == QLatin1Char('_')) {
            int code = 0;
            bool ok = true;
            for (int k = 2; k < 6 && ok; ++k) {
                const int h = hexValue(name.at(i + k));
                ok = h >= 0;
                code = code * 16 + h;
            }
            // A malformed escape such as "_xZZZZ_" is copied through character by character.
            if (ok) {
                out += QChar(char16_t(code));
                i += 6;
                continue;
            }
        }
        out += name.at(i);
    }
    return out;
}

} // namespace tarnel::chat
