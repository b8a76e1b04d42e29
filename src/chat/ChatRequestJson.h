#pragma once

#include <QJsonValue>
#include <QString>
#include <QVariantMap>

// How the chat requests read the values of the platform's JSON replies, which write the same field as a
// number in one version and as text in another.
namespace tarnel::chat {

// Texts as they are, numbers in decimal (whole numbers without a fraction); anything else is a null text.
QString jsonText(const QJsonValue &value);
// Numbers without their fraction, texts by their leading integer, booleans as 1/0; anything else 0.
qint64 jsonInteger(const QJsonValue &value);
// true, a non-zero number, or a text whose truth value is true ("1", "true", "YES"); anything else false.
bool jsonTruth(const QJsonValue &value);

// Whether a server version compares, number run by number run, below another ("5.0" < "5.1" < "5.10").
bool isServerVersionBelow(const QString &serverVersion, const QString &version);

} // namespace tarnel::chat
