#pragma once

#include "chatstore/Schema.h"
#include "chatstore/StoreTypes.h"

#include <QSet>
#include <QString>

#include <functional>
#include <vector>

namespace tarnel::chatstore {

class ManagedObject;

// One sort key of a fetch, given twice: as SQL over the fetched table (alias t) for rows on disk, and as a
// function over an object for rows that only exist in memory (unsaved inserts and edits). Both must order
// the same way; values compare as SQLite compares them (NULL first when ascending).
struct SortKey {
    QString sql;
    std::function<Value(const ManagedObject &)> key;
    bool ascending = true;

    static SortKey column(Table table, int column, bool ascending = true);
    // A column of the object a reference column points at ("lastMessage.time").
    static SortKey referencedColumn(Table table, int referenceColumn, int column, bool ascending = true);
};

// A query shape. There is deliberately no predicate language: each shape the chat code needs is written
// out once as SQL (alias t, values only as ? arguments) together with the same test as a C++ function,
// which the context applies to the objects it holds unsaved changes for. Fetches therefore see the
// context's own inserts, edits and deletions (and, in a child context, those of its parent).
//
// As with the platform this replaces, a stored row is judged by SQL against the stored state of the rows it
// refers to; only rows of the fetched table that have unsaved changes are judged in memory.
// How much of a long text a bounded fetch reads: more than the longest start a list shows (2,000 characters
// of UTF-16, at most three bytes of UTF-8 each), a couple of pages of the file.
inline constexpr int kBoundedTextBytes = 8192;

struct FetchRequest {
    explicit FetchRequest(Entity entity = Entity::None) : entity(entity) {}

    Entity entity;
    bool includesSubentities = true;
    QString predicateSql;                                 // empty: every row of the entity
    std::vector<Value> arguments;                         // bound to the ?s of predicateSql, in order
    std::function<bool(const ManagedObject &)> predicate; // required with predicateSql
    std::vector<SortKey> sortKeys;                        // ties are broken by object id
    int fetchLimit = 0;                                   // 0: no limit
    int fetchOffset = 0;
    std::vector<int> prefetchReferences; // reference columns whose objects come along
    // Optional, with a predicate that reads nothing but the row itself: the same test over a row's number and
    // values. A child context holding a parent's unsaved rows judges them by it before making objects of
    // them, so a fetch that wants a few of many such rows does not make an object of each.
    std::function<bool(qint64 row, const Row &values)> rowTest;
    // Optional, with a predicate that matches only rows whose text column `keyColumn` holds one of `keyTexts`
    // (a look-up by ids): a child context finds the parent's unsaved rows with those texts through an index of
    // its view of the parent, made once per view, instead of judging every such row at every fetch. The rows
    // found are judged as before (rowTest, then the predicate).
    int keyColumn = -1;
    QSet<QString> keyTexts;
    // Text columns read only up to kBoundedTextBytes of the stored UTF-8 (a list that shows the start of each
    // message): the objects made hold the start of a longer value, and read the rest when a getter asks for it
    // (ManagedObject::isPartlyLoaded). SQLite then reads the start of a long value, not its every page.
    std::vector<int> boundedTextColumns;

    FetchRequest &where(QString sql, std::vector<Value> args, std::function<bool(const ManagedObject &)> test)
    {
        predicateSql = std::move(sql);
        arguments = std::move(args);
        predicate = std::move(test);
        return *this;
    }
    template<class T>
    FetchRequest &whereTyped(QString sql, std::vector<Value> args, std::function<bool(const T &)> test)
    {
        return where(std::move(sql), std::move(args),
                     [test = std::move(test)](const ManagedObject &o) { return test(static_cast<const T &>(o)); });
    }
    FetchRequest &sortedBy(SortKey key)
    {
        sortKeys.push_back(std::move(key));
        return *this;
    }
    FetchRequest &limit(int n, int offset = 0)
    {
        fetchLimit = n;
        fetchOffset = offset;
        return *this;
    }
};

// What changed in a store, by object id.
struct StoreChanges {
    std::vector<ObjectId> inserted;
    std::vector<ObjectId> updated;
    std::vector<ObjectId> deleted;
    bool isEmpty() const { return inserted.empty() && updated.empty() && deleted.empty(); }
};

// Store-level changes that bypass the contexts: one SQL statement over the matching rows (predicate over
// alias t, values only as arguments).
struct BatchRequest {
    explicit BatchRequest(Entity entity = Entity::None) : entity(entity) {}
    Entity entity;
    bool includesSubentities = true;
    QString predicateSql;
    std::vector<Value> arguments;
};

struct BatchUpdateRequest : BatchRequest {
    using BatchRequest::BatchRequest;
    std::vector<std::pair<int, Value>> propertiesToUpdate; // column, new value
};

struct BatchDeleteRequest : BatchRequest {
    using BatchRequest::BatchRequest;
};

struct BatchResult {
    bool ok = false;
    QString error;
    // The rows the request matched (updated, or deleted); `changes` also lists what the delete rules did to
    // other rows (cascaded deletes, cleared references).
    std::vector<ObjectId> objectIds;
    StoreChanges changes;
};

} // namespace tarnel::chatstore
