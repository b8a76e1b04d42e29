#pragma once

#include "chatstore/StoreTypes.h"

#include <QSet>

#include <functional>
#include <optional>

#include <vector>

namespace tarnel::chatstore {

class Context;
class ManagedObject;

// A uniqueness rule of the model that the contexts keep while their changes meet: two contexts may each
// insert the same thing before either sees the other's, and the file would refuse the second. Before a save
// writes, and when a main context takes in what a child pushed, the context collects the rows of the
// policy's table that were inserted or changed in an identifying column and lets the policy make each one
// with its duplicates; a duplicate that goes is recorded with the store (SqliteStore::recordMerge), and what
// is later written to it lands in the one that stayed (forwardChange).
//
// The store and its contexts know only this interface; the model's rule is installed on the store by whoever
// opens it for the model (PersistentContainer installs the conversations' rule, ConversationMerge.h). A store
// without a policy merges nothing.
class MergePolicy
{
public:
    virtual ~MergePolicy() = default;

    // The table whose rows the rule keeps unique.
    virtual Table table() const = 0;
    // Whether a change to these columns can make a row the duplicate of another.
    virtual bool changesIdentity(quint64 columns) const = 0;
    // Makes each candidate one with every other row of its identity that the context sees. Rows that just
    // arrived from a child (`newcomers`) give way to those the context knew before.
    virtual void mergeDuplicates(Context &context, const std::vector<ObjectId> &candidates,
                                 const QSet<ObjectId> &newcomers) const = 0;
    // A change made to a row after it was merged away, carried over to the one that stayed.
    virtual void forwardChange(Context &context, ManagedObject &kept, int column, const Value &value) const = 0;

    // A column of a row as the context sees it, the child's push included; none when it is not known.
    using ValueOf = std::function<std::optional<Value>(Table table, qint64 row, int column)>;
    // Whether a main context keeps its own value of a column of the policy's table over the one a child pushed
    // (a child that read the row before the main context changed it may push an older view of it).
    virtual bool keepsOwnValue(int column, const Value &own, const Value &pushed, const ValueOf &valueOf) const
    {
        (void)column;
        (void)own;
        (void)pushed;
        (void)valueOf;
        return false;
    }
};

} // namespace tarnel::chatstore
