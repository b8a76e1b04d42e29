#pragma once

#include "chatstore/FetchRequest.h"
#include "chatstore/ManagedObject.h"
#include "chatstore/DedicatedThreadQueue.h"
#include "chatstore/Sqlite.h"

#include <QHash>
#include <QSet>
#include <QVariant>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnel::chatstore {

class SqliteStore;

// Notifications a context posts through the NotificationCenter. The object is Context::notificationObject();
// the user info holds QVariantLists of ObjectId under the keys below.
inline constexpr const char *kObjectsDidChangeNotification = "tarnel.chatstore.objectsDidChange";
inline constexpr const char *kContextDidSaveNotification = "tarnel.chatstore.contextDidSave";
// Posted by a batch update or delete on the calling thread, object the store's path.
inline constexpr const char *kStoreDidExecuteBatchNotification = "tarnel.chatstore.storeDidExecuteBatch";
inline constexpr const char *kInsertedObjectIdsKey = "inserted";
inline constexpr const char *kUpdatedObjectIdsKey = "updated";
inline constexpr const char *kDeletedObjectIdsKey = "deleted";

// The user info of kObjectsDidChangeNotification and kContextDidSaveNotification, shared by the contexts and
// their observers. A missing key reads as no ids.
struct ContextChangesInfo {
    std::vector<ObjectId> inserted; // kInsertedObjectIdsKey
    std::vector<ObjectId> updated;  // kUpdatedObjectIdsKey
    std::vector<ObjectId> deleted;  // kDeletedObjectIdsKey

    QVariantMap toUserInfo() const;
    static ContextChangesInfo fromUserInfo(const QVariantMap &userInfo);
};

// The user info of kStoreDidExecuteBatchNotification: the rows the batch changed and those it deleted.
struct StoreBatchInfo {
    std::vector<ObjectId> updated; // kUpdatedObjectIdsKey
    std::vector<ObjectId> deleted; // kDeletedObjectIdsKey

    QVariantMap toUserInfo() const;
    static StoreBatchInfo fromUserInfo(const QVariantMap &userInfo);
};

// A scratchpad of objects over one store.
//
// - Main context: lives on the Qt main thread and is used only there. Its save writes to the file.
// - Child context: runs on a private serial queue of its own (perform / performAndWait); its parent is a
//   main context. Its fetches see the file, the parent's unsaved changes and its own. Its save pushes its
//   changes into the parent (never blocking on the main thread); they reach the file with the parent's save.
// - Background context: runs on a private queue of its own and saves straight to the file (counting and
//   other short work off the main thread).
//
// Every context keeps an identity map (one object per row), fetches that include its unsaved inserts, edits
// and deletions, and posts kObjectsDidChangeNotification with the inserted, updated and deleted ids after
// its objects changed (coalesced: at the end of the main thread's current event, of a perform block, or on
// processPendingChanges()) and kContextDidSaveNotification after each save. Writes to the file by other
// contexts and batch operations are merged into the objects it holds, on its own thread; unsaved edits of
// the same attributes win over the merged values.
class Context : public std::enable_shared_from_this<Context>
{
public:
    enum class Kind { Main, Child, Background };

    // Must be called on the Qt main thread.
    static std::shared_ptr<Context> createMain(const std::shared_ptr<SqliteStore> &store, const QString &name);
    static std::shared_ptr<Context> createChild(Context &parent, const QString &name);
    static std::shared_ptr<Context> createBackground(const std::shared_ptr<SqliteStore> &store, const QString &name);
    ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    Kind kind() const { return m_kind; }
    QString name() const { return m_name; }
    Context *parent() const { return m_parent; }
    const std::shared_ptr<SqliteStore> &store() const { return m_store; }
    QVariant notificationObject() const;

    // Runs a block on the context's thread: queued (perform) or waiting for it (performAndWait; at once
    // when already on that thread). A performAndWait on the main context from another thread waits for the
    // main thread, so the main thread must never wait on that thread at the same time.
    void perform(std::function<void()> block);
    void performAndWait(const std::function<void()> &block);
    bool isOnContextThread() const;

    // ---- objects
    std::shared_ptr<ManagedObject> insertObject(Entity entity);
    template<class T> std::shared_ptr<T> insert() { return std::static_pointer_cast<T>(insertObject(T::kEntity)); }
    // Deletes the object and what the model's rules delete with it (a conversation's messages, a message's
    // attachment); references to it read as nothing from then on.
    void deleteObject(ManagedObject *object);
    void deleteObject(const std::shared_ptr<ManagedObject> &object) { deleteObject(object.get()); }
    // The object with this id as this context sees it; nullptr when there is no such row (or it is deleted).
    std::shared_ptr<ManagedObject> existingObject(ObjectId id);
    template<class T> std::shared_ptr<T> existing(ObjectId id)
    {
        return std::dynamic_pointer_cast<T>(existingObject(id));
    }

    // ---- fetching (nullopt/-1 only when SQLite fails; the error is logged)
    std::vector<std::shared_ptr<ManagedObject>> fetch(const FetchRequest &request, QString *error = nullptr);
    template<class T> std::vector<std::shared_ptr<T>> fetchAs(const FetchRequest &request, QString *error = nullptr)
    {
        std::vector<std::shared_ptr<T>> out;
        for (auto &o : fetch(request, error))
            if (auto t = std::dynamic_pointer_cast<T>(o))
                out.push_back(std::move(t));
        return out;
    }
    std::vector<ObjectId> fetchObjectIds(const FetchRequest &request, QString *error = nullptr);
    // The number of matching objects (at most fetchLimit when set); -1 when the count fails.
    qint64 count(const FetchRequest &request, QString *error = nullptr);

    // ---- store-level batch operations, executed on the file at once (not part of this context's unsaved
    // changes). The result is merged into every context of the store, this one before the call returns.
    BatchResult execute(const BatchUpdateRequest &request);
    BatchResult execute(const BatchDeleteRequest &request);

    // ---- changes
    bool hasChanges();
    // Saves the changes: to the file (main, background) or into the parent (child), before it returns; true
    // means they are there. A main context first waits for the writes it handed to the store's writer thread
    // (saveBehind), which the file takes first; one of them that failed is tried again with this save. Nothing
    // is touched when there are no changes. On failure the changes stay in the context.
    bool save(QString *error = nullptr);
    // How a saveBehind went when the call returned.
    enum class BehindSave {
        Failed,  // nothing written; the changes stay (as after a failed save())
        Written, // in the file (or in the parent) already, or nothing to write
        Handed,  // handed to the store's writer thread: not in the file yet; `written` tells how it went
    };
    // Saves as save() does, except that a main context hands what it writes to the store's writer thread
    // whatever its size (a save that deletes rows or changes memberships is written at once, after what was
    // handed over before), so that a long run of saves (a catch-up's batches) never holds the main thread.
    // `written` runs later on the context's thread (never inside this call) once the file has every change
    // saved so far, with false when a write failed (its changes are then changes again, marked unsaved, for
    // the next save, which the owner makes), and the milliseconds the context's thread spent taking the write
    // back and announcing the save (its observers' share). Child and background contexts save as save() does,
    // then queue `written`.
    using SavedBehind = std::function<void(bool written, double announceMs)>;
    BehindSave saveBehind(SavedBehind written, QString *error = nullptr);
    // Saves as save() does while this (main) context has no write in the store's writer thread's hands, and as
    // saveBehind does while it has, so that the main thread never waits for them (a screen's save during a
    // catch-up or a burst). The result says which; `written`, when given, hears how it went either way.
    BehindSave saveNowOrBehind(SavedBehind written = {}, QString *error = nullptr);
    // Forgets every object and unsaved change. Objects handed out before become detached (isGone()).
    void reset();
    // Posts kObjectsDidChangeNotification for the changes recorded since the last one.
    void processPendingChanges();
    // Tells this context's observers that what an object shows changed outside the store (its file arrived on
    // disk): the id joins the next kObjectsDidChangeNotification as updated. Nothing in the store changes.
    void announceChanged(ObjectId id);
    // Brings objects this context holds up to date with changes written by someone else (ids of rows that
    // were inserted, updated or deleted). Runs on the context's thread.
    void mergeChanges(const StoreChanges &changes);

    // ---- used by the objects
    void writeValue(ManagedObject *object, int column, Value value);
    void setReference(ManagedObject *object, int column, const ManagedObject *target);
    std::shared_ptr<ManagedObject> resolve(ObjectId id);
    // resolve() of each id, in their order, without those that have no row: the rows this context does not hold
    // yet are read with one statement per table (a group's 40,000 members), not one each.
    std::vector<std::shared_ptr<ManagedObject>> resolveAll(const std::vector<ObjectId> &ids);
    std::vector<ObjectId> idsReferencing(Table table, int column, ObjectId target);
    std::vector<ObjectId> linkedIds(Link link, ObjectId object);
    // Whether one membership holds as this context sees it (its own and its parent's unsaved changes over the
    // file): the same answer as finding one side in linkedIds() of the other, at the cost of one look-up.
    bool isLinked(Link link, ObjectId group, ObjectId contact);
    void setLinked(Link link, ObjectId group, ObjectId contact, bool present);
    // Reads the columns an object holds only in part (a bounded fetch's) whole from the store.
    void loadWholeValues(ManagedObject *object, quint64 columns);

    // A child: how many times it copied its parent's unsaved state (its view of the parent) so far. A copy is
    // made when the parent changed what its children see; tests and benchmarks count them.
    quint64 parentViewCopies() const { return m_snapshotCopies.load(std::memory_order_relaxed); }
    // How many fetches and counts this context ran so far: each reads its unsaved changes too, so work that
    // asks once per item of a list it made costs the list's square. Tests count them.
    quint64 fetchesMade() const { return m_fetches.load(std::memory_order_relaxed); }
    // How many statements this context ran to look rows up by key: one per row read alone (an object resolved
    // that it did not hold, a merge) or membership asked of the file, one per table of a resolveAll. A list
    // read or judged one row at a time shows here, not among the fetches. Tests count them.
    quint64 lookUpsMade() const { return m_lookUps.load(std::memory_order_relaxed); }
    // How many objects this context made from stored rows so far: a list read whole in a context shows here,
    // one per row, however few statements read it. Tests count them.
    quint64 objectsMade() const { return m_objectsMade.load(std::memory_order_relaxed); }

private:
    using LinkDelta = QHash<QPair<qint64, qint64>, bool>; // (group, contact) → member or not
    struct SnapshotRow {
        Entity entity;
        Row row;
        bool inserted;
        quint64 partial = 0; // columns holding only the start of their stored value
    };
    // A parent's unsaved state as one of its children sees it.
    struct PendingSnapshot {
        std::array<QHash<qint64, SnapshotRow>, kTableCount> rows;
        std::array<QSet<qint64>, kTableCount> deleted;
        std::array<LinkDelta, kLinkCount> links;
        int changedCount(Table t) const { return int(rows[int(t)].size() + deleted[int(t)].size()); }
        // Rows by the text of one column (table and column), made when a keyed fetch first asks. A snapshot is
        // its child's alone and used on that child's thread only.
        mutable QHash<int, QMultiHash<QString, qint64>> keyIndexes;
        const QMultiHash<QString, qint64> &keyIndex(Table t, int column) const;
    };
    struct IncomingRow {
        Entity entity;
        Row row;
        quint64 mask;
        bool inserted;
        quint64 partial = 0; // columns holding only the start of their stored value (never within mask)
    };
    // Changes pushed by a child and not yet taken in by this (main) context.
    struct Incoming {
        std::array<QHash<qint64, IncomingRow>, kTableCount> rows;
        std::array<QSet<qint64>, kTableCount> deleted;
        std::array<LinkDelta, kLinkCount> links;
    };
    struct NotifyIds {
        QSet<ObjectId> inserted, updated, deleted;
        bool isEmpty() const { return inserted.isEmpty() && updated.isEmpty() && deleted.isEmpty(); }
    };
    class ShareLock;
    class Busy;

    Context(Kind kind, std::shared_ptr<SqliteStore> store, Context *parent, QString name);
    void checkThread(const char *operation) const;
    void beginRead();
    void endRead();
    // The one place a context waits for the writes main contexts handed to the store's writer thread: before a
    // context of its own reads the file, before a main context writes what must follow them (a save on its
    // thread, a batch operation), and before it goes. A main context then takes its writes back (takeBack:
    // announces them, or makes a failed one's changes changes again).
    void awaitWritesBehind(bool takeBack = true);

    // object bookkeeping
    std::shared_ptr<ManagedObject> registered(ObjectId id) const;
    std::shared_ptr<ManagedObject> materialize(ObjectId id, Entity entity, Row &&row, quint64 partial = 0);
    // An object for a row new in this context: held by the changed objects, and found through them (as one
    // inserted here), so not registered.
    std::shared_ptr<ManagedObject> materializeInserted(ObjectId id, Entity entity, Row &&row, quint64 partial);
    std::shared_ptr<ManagedObject> loadFromStore(ObjectId id);
    bool rowCacheValid();
    void cacheRow(ObjectId id, Entity entity, const Row &row);
    // The stored row; the text columns of `bounded` only up to kBoundedTextBytes (those cut short: *partial).
    bool readRow(ObjectId id, Entity *entity, Row *row, quint64 bounded = 0, quint64 *partial = nullptr);
    void markChanged(ManagedObject *object, quint64 columns);
    void bumpVersion();
    void markDeleted(ObjectId id, ManagedObject *object);
    void deleteCascade(ObjectId id);
    bool isDeletedInView(ObjectId id);
    ObjectId effectiveReference(ObjectId id, int column);
    void propagateDeletes();
    void detachAll();
    void recordChange(int kind, ObjectId id);
    void scheduleNotification();
    int changedCount(Table t);

    // parent view (child contexts)
    std::shared_ptr<const PendingSnapshot> parentSnapshot();
    std::shared_ptr<const PendingSnapshot> buildSnapshotLocked() const;
    void pushToParent();
    // main contexts: take in what children pushed
    void drainIncoming();
    void drainIncomingLocked(NotifyIds *notify);
    // One row per identity under the store's merge policy (MergePolicy.h): what two contexts each created
    // becomes one.
    // Runs the merges and carried-over changes collected so far, once, never inside itself.
    void settleMerges();
    std::shared_ptr<ManagedObject> viaMerge(ObjectId id);

    // Takes in rows others wrote to the file, keeping this context's unsaved edits.
    void applyLoggedChanges(const StoreChanges &logged);

    // The fetch and save pipelines (ContextFetch.h, ContextSave.h): they work on this context's objects and
    // unsaved changes, on its thread, and keep their own state (the read transaction and the row cache; the
    // objects of the last save and the writes handed to the writer thread).
    class FetchPipeline;
    class SavePipeline;

    const Kind m_kind;
    const std::shared_ptr<SqliteStore> m_store;
    Context *const m_parent;
    const QString m_name;
    std::unique_ptr<DedicatedThreadQueue> m_queue; // child and background contexts
    std::unique_ptr<FetchPipeline> m_fetch;
    std::unique_ptr<SavePipeline> m_save;
    std::thread::id m_ownerThread;                 // main context: the Qt main thread
    std::unique_ptr<SqliteConnection> m_connection;

    // identity map; changed and deleted objects are also held strongly below
    QHash<ObjectId, std::weak_ptr<ManagedObject>> m_registered;
    int m_sweepAt = 1024;
    std::array<QHash<qint64, std::shared_ptr<ManagedObject>>, kTableCount> m_changed;
    std::array<QSet<qint64>, kTableCount> m_deleted;
    QHash<ObjectId, std::shared_ptr<ManagedObject>> m_deletedObjects;
    std::array<LinkDelta, kLinkCount> m_links;

    // what children see of a main context, under m_shareMutex once the first child exists
    mutable std::mutex m_shareMutex;
    bool m_shared = false;
    std::atomic<quint64> m_version{0};
    Incoming m_incoming;
    std::atomic<bool> m_hasIncoming{false};
    bool m_draining = false;
    int m_busy = 0;

    // Merges to look at (conversations that arrived from children or are about to be saved), the ones that
    // just arrived, and changes children made to conversations already merged away: (kept, row, columns).
    struct Forwarded {
        ObjectId kept;
        Row row;
        quint64 mask;
    };
    std::vector<ObjectId> m_mergeCandidates;
    QSet<ObjectId> m_newcomers;
    std::vector<Forwarded> m_forwarded;
    bool m_merging = false;

    // child contexts: the parent's state as last seen
    std::shared_ptr<const PendingSnapshot> m_snapshot;
    quint64 m_snapshotVersion = ~quint64(0);
    std::atomic<quint64> m_snapshotCopies{0};
    std::atomic<quint64> m_fetches{0};
    std::atomic<quint64> m_lookUps{0};
    std::atomic<quint64> m_objectsMade{0};

    NotifyIds m_notify;
    bool m_notifyScheduled = false;
    bool m_notifyEvaluated = false;
    bool m_notifyWanted = false;
};

} // namespace tarnel::chatstore

Q_DECLARE_METATYPE(tarnel::chatstore::Context *)
