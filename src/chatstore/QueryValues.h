#pragma once

#include "chatstore/StoreTypes.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <variant>

// The in-memory side of the fetch requests' conditions: each test reads a stored value the way the matching
// SQL compares the column.
namespace tarnel::chatstore::queries {

inline bool isTrue(const Value &v) { return std::holds_alternative<qint64>(v) && std::get<qint64>(v) == 1; }
inline bool isZero(const Value &v) { return std::holds_alternative<qint64>(v) && std::get<qint64>(v) == 0; }
inline bool refersTo(const Value &v, ObjectId id)
{
    return std::holds_alternative<qint64>(v) && std::get<qint64>(v) == id.row;
}
// "column IS ?" for a text value: null matches null only.
inline Value textArgument(const QString &s) { return s.isNull() ? Value{} : Value(s); }
inline bool textIs(const Value &v, const QString &s)
{
    const auto *t = std::get_if<QString>(&v);
    return s.isNull() ? !t : (t && *t == s);
}

// A JSON array of the values, bound as one argument and read back by json_each(?): no limit on the number of
// values. Made directly, without a JSON document: a catch-up binds hundreds of thousands of ids.
QString jsonList(const QStringList &values);
QString jsonList(const QList<qint64> &values);

} // namespace tarnel::chatstore::queries
