#pragma once

#include <QByteArray>
#include <QHashFunctions>
#include <QMetaType>
#include <QString>

#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

namespace tarnel::chatstore {

// The six tables of the chat store. Every entity lives in the table of its root entity, with an "entity"
// column telling which one a row is (single-table inheritance), so a fetch of a parent entity sees its
// sub-entities for free.
enum class Table : quint8 { Contact, ExternalNumber, Conversation, Message, Attachment, BlockItem, Count };
constexpr int kTableCount = int(Table::Count);

// Entity codes are stored in the "entity" column of every row: part of the file format, never renumber.
enum class Entity : quint8 {
    None = 0,
    Contact = 1,
    ExternalNumber = 2,
    Conversation = 3,
    GroupConversation = 4,
    SpecialConversation = 5,
    HotlineAgentConversation = 6,
    HotlineStudentConversation = 7,
    Message = 8,
    SystemMessage = 9,
    Attachment = 10,
    BlockItem = 11,
    BlockAllItem = 12,
};
using EntityMask = quint32;
constexpr EntityMask entityBit(Entity e) { return EntityMask(1) << quint32(e); }

// The identity of one object of one store: permanent from the moment the object is inserted (the row number
// is handed out at insert, not at save), a plain value that may cross threads and contexts freely.
struct ObjectId {
    Table table = Table::Count;
    qint64 row = 0;

    constexpr ObjectId() = default;
    constexpr ObjectId(Table t, qint64 r) : table(t), row(r) {}
    bool isNull() const { return row == 0; }
    explicit operator bool() const { return row != 0; }
    // "x-tarnel-chatstore://QVMessage/42": for logs and for keys that must survive as text.
    QString uriRepresentation() const;
    static ObjectId fromUriRepresentation(const QString &uri);

    friend bool operator==(const ObjectId &a, const ObjectId &b) { return a.table == b.table && a.row == b.row; }
    friend bool operator!=(const ObjectId &a, const ObjectId &b) { return !(a == b); }
    friend bool operator<(const ObjectId &a, const ObjectId &b)
    {
        return a.table != b.table ? a.table < b.table : a.row < b.row;
    }
};

inline size_t qHash(const ObjectId &id, size_t seed = 0) noexcept
{
    return ::qHash(quint64(id.row) * 8u + quint64(id.table), seed);
}

// One stored value: NULL, an integer (also booleans, dates as milliseconds since 1970 and references as row
// numbers), a double, text (also dictionaries as JSON) or bytes.
using Value = std::variant<std::monostate, qint64, double, QString, QByteArray>;
using Row = std::vector<Value>;

inline bool isNull(const Value &v) { return std::holds_alternative<std::monostate>(v); }
// SQLite's ordering: NULL < numbers < text < bytes; numbers by value, text by UTF-8 bytes (BINARY).
int compareValues(const Value &a, const Value &b);
bool valuesEqual(const Value &a, const Value &b);

// A number attribute as the model keeps it: either no value at all or a value, so "unset" stays apart
// from 0 and NO. Reads as a number object does: an unset number is NO / 0 / 0.0.
class NumberValue
{
public:
    NumberValue() = default;
    NumberValue(bool b) : m_v(qint64(b ? 1 : 0)) {}
    NumberValue(int i) : m_v(qint64(i)) {}
    NumberValue(qint64 i) : m_v(i) {}
    NumberValue(double d) : m_v(d) {}
    static NumberValue none() { return {}; }
    static NumberValue fromValue(const Value &v);
    Value toValue() const;

    bool hasValue() const { return !std::holds_alternative<std::monostate>(m_v); }
    bool boolValue() const;
    qint64 integerValue() const;
    int intValue() const { return int(integerValue()); }
    double doubleValue() const;

    friend bool operator==(const NumberValue &a, const NumberValue &b);
    friend bool operator!=(const NumberValue &a, const NumberValue &b) { return !(a == b); }

private:
    std::variant<std::monostate, qint64, double> m_v;
};

} // namespace tarnel::chatstore

template<> struct std::hash<tarnel::chatstore::ObjectId> {
    size_t operator()(const tarnel::chatstore::ObjectId &id) const noexcept { return qHash(id); }
};

Q_DECLARE_METATYPE(tarnel::chatstore::ObjectId)
