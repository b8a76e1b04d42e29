#pragma once

#include "chatstore/StoreTypes.h"

#include <QString>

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

} // namespace tarnel::chatstore::queries
