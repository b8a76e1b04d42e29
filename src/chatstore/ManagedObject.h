#pragma once

#include "chatstore/Schema.h"
#include "chatstore/StoreTypes.h"

#include <QDateTime>
#include <QVariant>

#include <memory>
#include <vector>

namespace tarnel::chatstore {

class Context;

// What a context hands to an entity class when it makes an object for a row. Only contexts make objects.
struct ObjectInit {
    Context *context;
    ObjectId id;
    Entity entity;
    Row row;
};

// One object of the chat store as one context sees it. An object belongs to exactly one context and is used
// only on that context's thread; other threads and contexts get its objectID() and look it up themselves.
//
// Every attribute is kept in a Row of column values; entity classes give them typed names. Changes are
// recorded in the context (which columns changed), so a save writes only what changed.
//
// An object outlives the context's interest in it safely: after its row was deleted elsewhere, after a
// reset of its context or after the context went away, its getters answer the last values it had, its
// relationships answer nothing and its setters do nothing. isGone() tells.
class ManagedObject : public std::enable_shared_from_this<ManagedObject>
{
public:
    explicit ManagedObject(ObjectInit &&init);
    virtual ~ManagedObject();
    ManagedObject(const ManagedObject &) = delete;
    ManagedObject &operator=(const ManagedObject &) = delete;

    ObjectId objectID() const { return m_id; }
    Entity entity() const { return m_entity; }
    QString objectEntityName() const { return schema::entityName(m_entity); }
    Table table() const { return m_id.table; }
    Context *managedObjectContext() const { return m_context; }

    bool isInserted() const { return m_flags & Inserted; }
    bool isDeleted() const { return m_flags & Deleted; }
    bool hasChanges() const { return m_flags & (Changed | Inserted | Deleted); }
    // The row is gone (deleted and saved, or removed behind this context's back) or the object no longer
    // belongs to a context.
    bool isGone() const { return (m_flags & Gone) || !m_context; }

    // Attributes by their model names, for the attributes of the older entities that have no class of
    // their own and for generic code. Numbers come back as qint64/double (invalid when unset), dates as
    // QDateTime, references as ObjectId.
    QVariant valueForKey(const QString &key) const;
    bool setValueForKey(const QString &key, const QVariant &value);

    // Raw access for query predicates and sort keys (a column held only in part is read whole first; one whose
    // row is gone, so that only its start is left, reads as no value).
    const Value &value(int column) const
    {
        loadWhole(bitOf(column));
        return (m_partial & bitOf(column)) ? noValue() : m_row[size_t(column)];
    }
    const Row &row() const
    {
        loadWhole(m_partial);
        return m_row;
    }
    // Whether a text column holds only the start of its value: a list's fetch reads long texts bounded
    // (FetchRequest::boundedTextColumns). Any getter of the column reads the rest from the store first. When the
    // row is gone by then (or the object left its context), the start stays a start: the getters read no text,
    // and only loadedTextValue gives the start, saying it is not the whole.
    bool isPartlyLoaded(int column) const { return m_partial & bitOf(column); }
    ObjectId referenceId(int column) const;
    // The object a reference column points at, through this object's context; null when unset, deleted or gone.
    std::shared_ptr<ManagedObject> referenced(int column) const;

protected:
    QString textValue(int column) const;
    // The text as held: the whole, or only its start when the column is held in part (*isWhole false then).
    // Never reads the store: for what shows the start of a text (a list's row).
    QString loadedTextValue(int column, bool *isWhole) const;
    NumberValue numberValue(int column) const;
    QDateTime dateValue(int column) const;
    QByteArray dataValue(int column) const;
    QVariant jsonValue(int column) const;

    void setTextValue(int column, const QString &value);
    void setNumberValue(int column, const NumberValue &value);
    void setDateValue(int column, const QDateTime &value);
    void setDataValue(int column, const QByteArray &value);
    void setJsonValue(int column, const QVariant &value);
    void setReferenced(int column, const ManagedObject *target);

    template<class T> std::shared_ptr<T> referencedAs(int column) const
    {
        return std::dynamic_pointer_cast<T>(referenced(column));
    }
    // The inverse side of a reference: every object of `table` whose `column` points at this object.
    std::vector<std::shared_ptr<ManagedObject>> referencing(Table table, int column) const;
    template<class T> std::vector<std::shared_ptr<T>> referencingAs(Table table, int column) const
    {
        std::vector<std::shared_ptr<T>> out;
        for (auto &o : referencing(table, column))
            if (auto t = std::dynamic_pointer_cast<T>(o))
                out.push_back(std::move(t));
        return out;
    }
    template<class T> std::shared_ptr<T> referencingOneAs(Table table, int column) const
    {
        auto all = referencingAs<T>(table, column);
        return all.empty() ? nullptr : all.front();
    }

    // Many-to-many memberships (group ↔ contact) through a link table.
    std::vector<std::shared_ptr<ManagedObject>> linkedObjects(Link link) const;
    template<class T> std::vector<std::shared_ptr<T>> linkedAs(Link link) const
    {
        std::vector<std::shared_ptr<T>> out;
        for (auto &o : linkedObjects(link))
            if (auto t = std::dynamic_pointer_cast<T>(o))
                out.push_back(std::move(t));
        return out;
    }
    template<class T> void setLinkedAs(Link link, const std::vector<std::shared_ptr<T>> &objects)
    {
        std::vector<const ManagedObject *> raw;
        for (const auto &o : objects)
            raw.push_back(o.get());
        setLinkedObjects(link, raw);
    }
    void setLinkedObjects(Link link, const std::vector<const ManagedObject *> &objects);
    // One membership, asked or changed by itself: a look-up of the pair, whatever the size of either side's list.
    bool isLinked(Link link, const ManagedObject *other) const;
    void setLinked(Link link, const ManagedObject *other, bool present);
    // Many at once (a group notice names thousands): each named one is looked up by itself, so the cost grows with
    // the set, not with the list it joins or leaves.
    void setLinked(Link link, const std::vector<const ManagedObject *> &others, bool present);
    template<class T> void setLinkedAs(Link link, const std::vector<std::shared_ptr<T>> &others, bool present)
    {
        std::vector<const ManagedObject *> raw;
        raw.reserve(others.size());
        for (const auto &o : others)
            raw.push_back(o.get());
        setLinked(link, raw, present);
    }

    // Called after the given columns changed, whoever changed them (setter, merge, refresh): the place for
    // entity classes to drop values they derived from those columns.
    virtual void columnsDidChange(quint64 columns) { Q_UNUSED(columns) }

    void writeValue(int column, Value value);
    static constexpr quint64 bitOf(int column) { return quint64(1) << column; }

private:
    friend class Context;
    // Reads the columns of `columns` held in part whole from the store (on the context's thread).
    void loadWhole(quint64 columns) const
    {
        if (m_partial & columns)
            loadWholeColumns(m_partial & columns);
    }
    void loadWholeColumns(quint64 columns) const;
    static const Value &noValue();

    // OneToOneTarget: some object of this context has pointed at this one through a one-to-one reference.
    enum Flag : quint8 { Inserted = 1, Deleted = 2, Gone = 4, Changed = 8, OneToOneTarget = 16 };

    Context *m_context;
    const ObjectId m_id;
    const Entity m_entity;
    // Mutable for the columns held in part: a const getter completes them (what the object shows is the same).
    mutable Row m_row;
    mutable quint64 m_partial = 0; // columns holding only the start of their stored value
    quint64 m_dirty = 0;
    // Columns in a write handed to the store's writer thread and not yet done: kept as they are against merges.
    quint64 m_writing = 0;
    // Writes handed to the writer thread that hold this object and are not done yet: the last one done clears
    // m_writing, so a run of writes one behind the other lets go of each object after its own last write.
    quint32 m_writes = 0;
    quint8 m_flags = 0;
};

using ManagedObjectPtr = std::shared_ptr<ManagedObject>;

// Makes the object of the right class for an entity (defined with the entity classes).
std::shared_ptr<ManagedObject> makeObject(ObjectInit &&init);

} // namespace tarnel::chatstore
