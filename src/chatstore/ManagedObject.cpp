/*
 * Implements the per-row object of the chat store. It holds one row's values and converts them on
 * request, and it hands every write, reference and link to its context, which keeps the unsaved
 * state. Without a context its look-ups answer nothing and its writes are dropped. Links join a
 * group conversation and a contact, and the context is always given them as (group, contact),
 * whichever side asks. The key-value methods map a property name to a schema column and convert by
 * the column's type.
 */
#include "chatstore/ManagedObject.h"

#include "chatstore/Context.h"
#include "foundation/Log.h"
#include "foundation/TextNumbers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QTimeZone>

#include <cmath>

namespace tarnel::chatstore {

namespace {
const Logger kManagedObjectLog("ChatStore");
}

ManagedObject::ManagedObject(ObjectInit &&init)
    : m_context(init.context), m_id(init.id), m_entity(init.entity), m_row(std::move(init.row))
{}

ManagedObject::~ManagedObject() = default;

ObjectId ManagedObject::referenceId(int column) const
{
    // Only an integer counts as a reference; NULL or any other value gives a null id. The target
    // table comes from the schema, so the row number alone names the object.
    const Value &v = m_row[size_t(column)];
    if (!std::holds_alternative<qint64>(v))
        return {};
    return ObjectId(schema::column(table(), column).target, std::get<qint64>(v));
}

std::shared_ptr<ManagedObject> ManagedObject::referenced(int column) const
{
    // A deleted object can still follow its references; a detached or Gone one cannot.
    if (!m_context || (m_flags & Gone))
        return nullptr;
    const ObjectId id = referenceId(column);
    return id.isNull() ? nullptr : m_context->resolve(id);
}

std::vector<std::shared_ptr<ManagedObject>> ManagedObject::referencing(Table table, int column) const
{
    std::vector<std::shared_ptr<ManagedObject>> out;
    if (!m_context || (m_flags & (Deleted | Gone)))
        return out;
    // Ids the context cannot resolve are skipped, so the list may be shorter than the ids found.
    for (const ObjectId &id : m_context->idsReferencing(table, column, m_id))
        if (auto o = m_context->resolve(id))
            out.push_back(std::move(o));
    return out;
}

std::vector<std::shared_ptr<ManagedObject>> ManagedObject::linkedObjects(Link link) const
{
    if (!m_context || (m_flags & (Deleted | Gone)))
        return {};
    // One read for all the members not held yet: a group's list is tens of thousands.
    return m_context->resolveAll(m_context->linkedIds(link, m_id));
}

void ManagedObject::setLinked(Link link, const ManagedObject *other, bool present)
{
    setLinked(link, std::vector<const ManagedObject *>{other}, present);
}

bool ManagedObject::isLinked(Link link, const ManagedObject *other) const
{
    // Asked by id: the other side may be another context's copy of the same row (a screen's local contact).
    if (!m_context || (m_flags & (Deleted | Gone)) || !other)
        return false;
    // The other side must be of the opposite table, and the context is asked with the
    // conversation's id first whichever side this is.
    const bool fromGroup = table() == Table::Conversation;
    if (other->table() != (fromGroup ? Table::Contact : Table::Conversation))
        return false;
    return m_context->isLinked(link, fromGroup ? m_id : other->m_id, fromGroup ? other->m_id : m_id);
}

void ManagedObject::setLinked(Link link, const std::vector<const ManagedObject *> &others, bool present)
{
    if (!m_context)
        return;
    const bool fromGroup = table() == Table::Conversation;
    const Table otherTable = fromGroup ? Table::Contact : Table::Conversation;
    // Each one once, however often the set names it, and each asked on its own: a notice naming one member of a
    // large group costs one look-up, never the group's whole list.
    QSet<ObjectId> done;
    for (const ManagedObject *other : others) {
        // Null objects, objects of another context and objects of the wrong table are skipped
        // silently.
        if (!other || other->m_context != m_context || other->table() != otherTable)
            continue;
        const ObjectId id = other->m_id;
        if (done.contains(id))
            continue;
        done.insert(id);
        const ObjectId group = fromGroup ? m_id : id;
        const ObjectId contact = fromGroup ? id : m_id;
        // The context is called only when the link's state would change.
        if (m_context->isLinked(link, group, contact) != present)
            m_context->setLinked(link, group, contact, present);
    }
}

void ManagedObject::setLinkedObjects(Link link, const std::vector<const ManagedObject *> &objects)
{
    if (!m_context)
        return;
    const bool fromGroup = table() == Table::Conversation;
    QSet<ObjectId> wanted;
    for (const ManagedObject *o : objects)
        if (o && o->m_context == m_context)
            wanted.insert(o->m_id);
    // Each existing link that is wanted is kept and taken out of the set; the others are removed,
    // and what is left in the set is added afterwards.
    for (const ObjectId &id : m_context->linkedIds(link, m_id)) {
        if (wanted.remove(id))
            continue;
        m_context->setLinked(link, fromGroup ? m_id : id, fromGroup ? id : m_id, false);
    }
    std::vector<ObjectId> added(wanted.cbegin(), wanted.cend());
    // Sorted so the additions reach the context in the same order every time; a QSet's iteration
    // order is not fixed.
    std::sort(added.begin(), added.end());
    for (const ObjectId &id : added)
        m_context->setLinked(link, fromGroup ? m_id : id, fromGroup ? id : m_id, true);
}

void ManagedObject::writeValue(int column, Value value)
{
    if (!m_context) {
        // A detached object has no store to write to: the change is logged and dropped.
        kManagedObjectLog.debug("change to a detached {} ignored", objectEntityName());
        return;
    }
    m_context->writeValue(this, column, std::move(value));
}

void ManagedObject::loadWholeColumns(quint64 columns) const
{
    // Nothing left to read it from otherwise: what is held stays the start it is, never taken for the whole.
    if (m_context && !(m_flags & Gone))
        m_context->loadWholeValues(const_cast<ManagedObject *>(this), columns);
}

const Value &ManagedObject::noValue()
{
    static const Value none;
    return none;
}

QString ManagedObject::loadedTextValue(int column, bool *isWhole) const
{
    // The column's bit in the partial mask tells whether the held text is the whole value or only
    // a bounded start; the text is returned as held, never loaded further.
    if (isWhole)
        *isWhole = !(m_partial & bitOf(column));
    if (const auto *s = std::get_if<QString>(&m_row[size_t(column)]))
        return *s;
    return {};
}

QString ManagedObject::textValue(int column) const
{
    // Reads through value(), unlike the number, date and data getters here, which read the held
    // row directly.
    const Value &v = value(column);
    if (const auto *s = std::get_if<QString>(&v))
        return *s;
    return {};
}

NumberValue ManagedObject::numberValue(int column) const { return NumberValue::fromValue(m_row[size_t(column)]); }

QDateTime ManagedObject::dateValue(int column) const
{
    const Value &v = m_row[size_t(column)];
    // An integer is milliseconds since the epoch, read in UTC. A double is first turned into an
    // integer, and NaN or infinity gives an invalid date.
    if (const auto *ms = std::get_if<qint64>(&v))
        return QDateTime::fromMSecsSinceEpoch(*ms, QTimeZone::utc());
    if (const auto *d = std::get_if<double>(&v))
        return std::isfinite(*d) ? QDateTime::fromMSecsSinceEpoch(integerValueOfDouble(*d), QTimeZone::utc())
                                 : QDateTime();
    return {};
}

QByteArray ManagedObject::dataValue(int column) const
{
    const Value &v = m_row[size_t(column)];
    if (const auto *b = std::get_if<QByteArray>(&v))
        return *b;
    return {};
}

QVariant ManagedObject::jsonValue(int column) const
{
    const Value &v = value(column);
    const auto *s = std::get_if<QString>(&v);
    if (!s)
        return {};
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(s->toUtf8(), &err);
    // Text that is not valid JSON reads as an invalid QVariant. An object gives a map; otherwise
    // the document's array is returned as a list.
    if (err.error != QJsonParseError::NoError)
        return {};
    if (doc.isObject())
        return doc.object().toVariantMap();
    return doc.array().toVariantList();
}

void ManagedObject::setTextValue(int column, const QString &value)
{
    writeValue(column, value.isNull() ? Value{} : Value(value));
}

void ManagedObject::setNumberValue(int column, const NumberValue &value)
{
    if (!value.hasValue()) {
        writeValue(column, Value{});
        return;
    }
    switch (schema::column(table(), column).type) {
    // Stored in the column's own type: a bool as 0 or 1, a real as a double, any other type as an
    // integer.
    case ColumnType::Bool: writeValue(column, qint64(value.boolValue() ? 1 : 0)); break;
    case ColumnType::Real: writeValue(column, value.doubleValue()); break;
    default: writeValue(column, value.integerValue()); break;
    }
}

void ManagedObject::setDateValue(int column, const QDateTime &value)
{
    // An invalid date clears the column; a valid one is stored as milliseconds since the epoch.
    writeValue(column, value.isValid() ? Value(value.toMSecsSinceEpoch()) : Value{});
}

void ManagedObject::setDataValue(int column, const QByteArray &value)
{
    writeValue(column, value.isNull() ? Value{} : Value(value));
}

void ManagedObject::setJsonValue(int column, const QVariant &value)
{
    if (!value.isValid() || value.isNull()) {
        writeValue(column, Value{});
        return;
    }
    const QJsonValue json = QJsonValue::fromVariant(value);
    QJsonDocument doc;
    if (json.isObject())
        doc = QJsonDocument(json.toObject());
    else if (json.isArray())
        doc = QJsonDocument(json.toArray());
    else
        doc = QJsonDocument(QJsonArray{json});
    writeValue(column, QString::fromUtf8(doc.toJson(QJsonDocument::Compact)));
}

void ManagedObject::setReferenced(int column, const ManagedObject *target)
{
    if (!m_context)
        return;
    m_context->setReference(this, column, target);
}

QVariant ManagedObject::valueForKey(const QString &key) const
{
    const int column = schema::columnIndex(table(), key);
    // A key the table lacks, or a column this object's entity does not have, reads as an invalid
    // QVariant.
    if (column < 0 || !(schema::column(table(), column).entities & entityBit(m_entity)))
        return {};
    switch (schema::column(table(), column).type) {
    case ColumnType::Bool:
    case ColumnType::Integer: {
        // Bool columns are returned as integers.
        const NumberValue n = numberValue(column);
        return n.hasValue() ? QVariant(n.integerValue()) : QVariant();
    }
    case ColumnType::Real: {
        const NumberValue n = numberValue(column);
        return n.hasValue() ? QVariant(n.doubleValue()) : QVariant();
    }
    case ColumnType::Text: {
        const QString s = textValue(column);
        return s.isNull() ? QVariant() : QVariant(s);
    }
    case ColumnType::Blob: {
        const QByteArray b = dataValue(column);
        return b.isNull() ? QVariant() : QVariant(b);
    }
    case ColumnType::Date: {
        const QDateTime d = dateValue(column);
        return d.isValid() ? QVariant(d) : QVariant();
    }
    case ColumnType::Json: return jsonValue(column);
    case ColumnType::Ref: {
        const ObjectId id = referenceId(column);
        // A reference is returned as the ObjectId it holds, not as the object.
        return id.isNull() ? QVariant() : QVariant::fromValue(id);
    }
    }
    return {};
}

bool ManagedObject::setValueForKey(const QString &key, const QVariant &value)
{
    const int column = schema::columnIndex(table(), key);
    // Fails and writes nothing for an unknown key, for a column this entity lacks, or on a
    // detached object.
    if (column < 0 || !(schema::column(table(), column).entities & entityBit(m_entity)) || !m_context)
        return false;
    // An invalid or null QVariant clears the column, whatever its type.
    const bool unset = !value.isValid() || value.isNull();
    switch (schema::column(table(), column).type) {
    case ColumnType::Bool: setNumberValue(column, unset ? NumberValue() : NumberValue(value.toBool())); return true;
    case ColumnType::Integer:
        setNumberValue(column, unset ? NumberValue() : NumberValue(value.toLongLong()));
        return true;
    case ColumnType::Real: setNumberValue(column, unset ? NumberValue() : NumberValue(value.toDouble())); return true;
    case ColumnType::Text: setTextValue(column, unset ? QString() : value.toString()); return true;
    case ColumnType::Blob: setDataValue(column, unset ? QByteArray() : value.toByteArray()); return true;
    case ColumnType::Date: setDateValue(column, unset ? QDateTime() : value.toDateTime()); return true;
    case ColumnType::Json: setJsonValue(column, value); return true;
    case ColumnType::Ref: {
        if (unset) {
            setReferenced(column, nullptr);
            return true;
        }
        const ObjectId id = value.value<ObjectId>();
        // The id must resolve in this object's context; if it does not, nothing is written and
        // false is returned.
        auto target = m_context->resolve(id);
        if (!target)
            return false;
        setReferenced(column, target.get());
        return true;
    }
    }
    return false;
}

} // namespace tarnel::chatstore
