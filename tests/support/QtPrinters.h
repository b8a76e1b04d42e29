#pragma once

// How GoogleTest prints our values and Qt's in failure messages: texts as text, bytes as text where they are
// UTF-8, JSON as JSON, XML elements as XML, store objects by table and row, maps with their keys. Every test,
// benchmark and fuzz replay file sees these declarations first (the test kit force-includes this header, see
// tests/CMakeLists.txt), so every program prints a type the same way and no file has to remember an include.
//
// GoogleTest finds PrintTo by argument-dependent look-up, so each lives in its type's namespace: Qt's types
// are in the global one.

#include <QHash>
#include <QMap>
#include <QtCore/qcontainerfwd.h>
#include <QtCore/qstringfwd.h>

#include <gtest/gtest-printers.h>

#include <iosfwd>

class QJsonArray;
class QJsonDocument;
class QJsonObject;
class QJsonValue;
class QVariant;

void PrintTo(const QString &s, std::ostream *os);
void PrintTo(QStringView s, std::ostream *os);
void PrintTo(QChar c, std::ostream *os);
void PrintTo(const QStringList &list, std::ostream *os);
void PrintTo(const QByteArray &bytes, std::ostream *os);
void PrintTo(const QVariant &value, std::ostream *os);
void PrintTo(const QJsonValue &value, std::ostream *os);
void PrintTo(const QJsonObject &object, std::ostream *os);
void PrintTo(const QJsonArray &array, std::ostream *os);
void PrintTo(const QJsonDocument &document, std::ostream *os);

// Qt's maps iterate over their values only; printed with their keys: { "a": 1, "b": 2 }.
template<typename K, typename V> void PrintTo(const QMap<K, V> &map, std::ostream *os)
{
    *os << '{';
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        *os << (it == map.cbegin() ? " " : ", ");
        *os << testing::PrintToString(it.key());
        *os << ": ";
        *os << testing::PrintToString(it.value());
    }
    *os << (map.isEmpty() ? "}" : " }");
}
// In key order, so two equal hashes print alike.
template<typename K, typename V> void PrintTo(const QHash<K, V> &hash, std::ostream *os)
{
    QMap<K, V> sorted;
    for (auto it = hash.cbegin(); it != hash.cend(); ++it)
        sorted.insert(it.key(), it.value());
    PrintTo(sorted, os);
}

// A QString streamed into a failure message with <<: the text itself, without quotes.
std::ostream &operator<<(std::ostream &os, const QString &s);

namespace tarnel {
class XmlElement;
void PrintTo(const XmlElement &element, std::ostream *os);
} // namespace tarnel

namespace tarnel::chatstore {
struct ObjectId;
void PrintTo(const ObjectId &id, std::ostream *os);
} // namespace tarnel::chatstore
