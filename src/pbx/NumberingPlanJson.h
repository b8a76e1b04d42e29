#pragma once

#include <QJsonValue>
#include <QString>

#include <optional>

// How the numbering-plan models read the PBX's JSON, which writes the same field as a number in one reply
// and as text in another.
namespace tarnel::pbx {

// Texts as they are; numbers in decimal (whole numbers without a fraction); booleans as "1"/"0"; anything
// else (null, missing, lists, objects) is a null text.
QString jsonText(const QJsonValue &value);
// Numbers without their fraction (saturating), texts by their leading integer; anything else 0.
qint64 jsonInteger(const QJsonValue &value);
// Seconds since 1970 from a number or a numeric text; nothing for anything else.
std::optional<double> jsonSeconds(const QJsonValue &value);
// Whether a reply member that should hold a list is usable: missing or null (read as an empty list) or a
// list. Anything else marks the reply as malformed.
bool isListOrAbsent(const QJsonValue &value);

} // namespace tarnel::pbx
