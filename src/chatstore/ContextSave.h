#pragma once

// The save pipeline of a context. Only the files of Context include it.

#include "chatstore/ContextParts.h"

#include <QSet>

#include <vector>

namespace tarnel::chatstore {

class SqliteConnection;
struct ColumnDef;

// Saves a context's changes, in its steps: prepare() settles merges and deletions; a child then hands its
// changes to its parent (toParent), the others write them (toStore: writeChanges in one transaction,
// forgetSavedChanges, announceSave). Also finishes the batch operations, which write the file at once.
// Owned by its context and run on the context's thread, after the context has taken in what its children
// pushed.
class Context::SavePipeline
{
public:
    explicit SavePipeline(Context &context) : m_c(context) {}
    SavePipeline(const SavePipeline &) = delete;
    SavePipeline &operator=(const SavePipeline &) = delete;

    bool save(QString *error);
    // Takes in what a batch operation changed and tells the store's other observers.
    BatchResult finishBatch(BatchResult result);

private:
    struct Outcome;

    void prepare();
    void toParent();
    bool toStore(QString *error);
    bool writeChanges(SqliteConnection &c, QString *error, Outcome *outcome);
    bool writeTableRows(SqliteConnection &c, QString *error, int table, Outcome *outcome);
    bool writeLinks(SqliteConnection &c, QString *error);
    bool writeDeletions(SqliteConnection &c, QString *error, Outcome *outcome);
    Value storedValue(const Value &value, const ColumnDef &column) const;
    void forgetSavedChanges(const Outcome &outcome, bool wasCurrent, quint64 generation);
    void announceSave(Outcome &outcome, const StoreChanges &logged);

    Context &m_c;
};

} // namespace tarnel::chatstore
