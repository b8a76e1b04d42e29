#pragma once

#include <QString>
#include <QStringView>
#include <QVariant>

#include <optional>

// The text forms of chat stanzas: how truth values, times and numbers are written and read.
namespace tarnel::chat {

// Written booleans.
inline QString boolText(bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); }

// The text truth value of element text: after leading white space, "Y", "y", "T" or "t", or a number whose
// first significant digit is 1-9 ("1", "007", "+3") is true; anything else, and no text, is false.
bool textTruth(QStringView text);
// Boolean attributes: "true"/"1" and "false"/"0", otherwise the text truth value.
bool attributeTruth(QStringView text);

// The leading integer of a text (white space, sign and digits; 0 when there is none).
qint64 leadingInteger(QStringView text);
// The leading decimal number of a text (white space, sign, digits, fraction, exponent; 0 when none).
double leadingDouble(QStringView text);
// The same leading decimal number, but none when the text has no digits to read ("abc", "NaN") or its value
// is out of a double's range ("1e400"), where leadingDouble() reads 0.
std::optional<double> leadingNumber(QStringView text);
// The same, also saying where the number ended (*end, when there is one).
std::optional<double> leadingNumber(QStringView text, qsizetype *end);
// A text that is one decimal number and nothing else (white space around it allowed): "0x10", "12abc" and
// "1,5" are none, where leadingNumber() reads their start.
std::optional<double> wholeNumber(QStringView text);

// Action times ("time" attributes): milliseconds since 1970 as integer text.
qint64 nowMilliseconds();
QString actionTimeText(qint64 milliseconds);
// The seconds an action time text stands for; the current time when the text is missing or empty.
double actionTimeSeconds(const QString &millisecondsText);

// Receive and read times: seconds since 1970 as decimal text, fraction allowed.
double nowSeconds();
// The form the program writes its own receipt times in ("%f").
QString receiptTimeText(double seconds);
// The shortest decimal text that reads back as the same number (coordinates, JSON numbers).
QString decimalText(double value);
// A JSON-ish scalar as stanza text: strings as they are, whole numbers without a fraction, booleans as
// "1"/"0". Null, lists and maps give a null string.
QString scalarText(const QVariant &value);

// Element names for free-form keys (user ids such as "2001" or "2001@site-b" are not XML names): every
// character that may not stand in a name, and an "_" before "x", is written as "_xHHHH_" (its UTF-16 code
// in hex). decodeName() reverses it exactly.
QString encodeName(const QString &key);
QString decodeName(const QString &name);

} // namespace tarnel::chat
