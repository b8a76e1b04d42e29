#pragma once

// The save pipeline of a context. Only the files of Context include it.

#include "chatstore/ContextParts.h"

#include <QSet>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace tarnel::chatstore {

class SqliteConnection;
struct ColumnDef;

// Saves a context's changes, in its steps: prepare() settles merges and deletions; a child then hands its
// changes to its parent (toParent), the others gather them (collectWrites), write them in one transaction
// (writeSet), forget them as changes (forgetSavedChanges) and announce the save. Also finishes the batch
// operations, which write the file at once. Owned by its context and run on the context's thread, after the
// context has taken in what its children pushed.
//
// A main context's saveBehind (a catch-up's batches, live messages of any size) is written on the store's
// writer thread instead (toStoreBehind): the objects stay among the context's changed ones (its fetches and its
// children see them as before) while the write runs, and once it is done the save is announced as any other,
// on the main thread, and its owner is told. A save on the context's thread, one that deletes rows or changes
// memberships, and a batch operation first wait for the writes handed over, so the file takes them in order.
// A write that failed leaves its changes changes again, to be written by the next save.
class Context::SavePipeline
{
public:
    explicit SavePipeline(Context &context) : m_c(context) {}
    SavePipeline(const SavePipeline &) = delete;
    SavePipeline &operator=(const SavePipeline &) = delete;

    // With `behind` (a main context), the write goes to the writer thread (see Context::saveBehind); `written`
    // runs once the file has it. Without, it is written here, after the writes handed over before.
    BehindSave save(QString *error, bool behind = false, SavedBehind written = {});
    bool hasChanges() const;
    // Takes in what a batch operation changed and tells the store's other observers.
    BatchResult finishBatch(BatchResult result);
    bool writesBehind() const { return !m_behind.empty(); }

private:
    friend class Context;
    struct Outcome;
    // One row to write: all columns of a new row, the columns of `mask` of a stored one.
    struct RowWrite {
        ObjectId id;
        Entity entity;
        bool insert = false;
        quint64 mask = 0;
        Row values; // as stored: references to rows deleted in the same save already none
    };
    // Everything one save writes, copied from the objects so another thread can write it.
    struct WriteSet {
        std::array<std::vector<RowWrite>, kTableCount> rows;
        std::array<LinkDelta, kLinkCount> links;
        std::array<std::vector<qint64>, kTableCount> deleted;
        qint64 bytes = 0; // of the text and data values written
        bool deletesOrLinks() const;
    };
    struct Behind;

    void prepare();
    void toParent();
    WriteSet collectWrites() const;
    bool toStore(WriteSet &&writes, QString *error);
    void toStoreBehind(WriteSet &&writes, SavedBehind written = {});
    // Queues `written` on the context's thread: after the last write handed over when there is one (with how
    // it went), else at once with `ok`.
    void whenWritten(SavedBehind written, bool ok, double announceMs);
    // Finishes, in order, the writes handed over that are done.
    void finishWritesBehind();
    struct Handed;
    void tellWritten(const Handed &handed, bool ok, double announceMs);
    static bool writeSet(SqliteConnection &c, const WriteSet &writes, QString *error, Outcome *outcome);
    static bool writeTableRows(SqliteConnection &c, const WriteSet &writes, int table, QString *error,
                               Outcome *outcome);
    static bool writeLinks(SqliteConnection &c, const WriteSet &writes, QString *error);
    static bool writeDeletions(SqliteConnection &c, const WriteSet &writes, QString *error, Outcome *outcome);
    Value storedValue(const Value &value, const ColumnDef &column) const;
    void forgetSavedChanges(const Outcome &outcome, bool wasCurrent, quint64 generation);
    // Lets go of the objects of the save before (m_lastSaved), keeping those someone still holds findable.
    void releaseLastSaved();
    // So many objects let go of at once are freed on a pool thread; fewer here.
    static constexpr size_t kReleasedOnPool = 64;
    void announceSave(Outcome &outcome, const StoreChanges &logged);

    // A write handed over, with the objects whose columns it holds (only ever touched on the context's thread).
    struct Handed {
        std::shared_ptr<Behind> write;
        struct Held {
            std::shared_ptr<ManagedObject> object;
            quint64 columns;
            bool insert;
        };
        std::vector<Held> objects;
        // Told how the write went, after its save was announced (Context::saveBehind).
        std::vector<SavedBehind> written;
    };

    Context &m_c;
    // The objects of the last save, kept until the next (see forgetSavedChanges).
    QHash<ObjectId, std::shared_ptr<ManagedObject>> m_lastSaved;
    // The writes handed to the writer thread, oldest first (main context).
    std::deque<Handed> m_behind;
};

} // namespace tarnel::chatstore
