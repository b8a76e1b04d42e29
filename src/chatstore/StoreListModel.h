#pragma once

#include "chatstore/Context.h"
#include "chatstore/FetchRequest.h"

#include <QAbstractListModel>
#include <QList>
#include <QSet>
#include <QVariantList>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace tarnel::chatstore {

// A list model over one fetch of a main context, for the chat screens' lists (conversations, messages).
//
// The rows are the objects the subclass's listRequest() finds, in its order, loaded a page at a time
// (canFetchMore/fetchMore). What a row shows is read from its object once, when the row is loaded and again
// when something changed, and data() answers those values: the view sees exactly what was signalled, and
// painting never touches the store.
//
// The model follows the context's change notifications. It gathers them until the event loop turns (a batch
// pushed from a child and the main context's save of it, or a burst of saves, arrive as several), then runs
// the fetch once over the loaded window and signals exactly the difference: rows removed, moved and inserted where
// objects left, moved in the order or arrived, and dataChanged with the roles whose value differs for rows that stayed.
// It never resets for a change, so a view keeps its selection and scroll position. A change of the list's own table
// re-reads only the rows it names; a change of another table re-reads the rows rowsShowing() names, or every loaded
// row when the subclass cannot tell; a change of an object a row shows beside its own (objectsShownBy()) re-reads
// that row. A new object sorted in among the loaded rows joins the window; one that sorts after it waits for the
// next fetchMore.
//
// When the list's membership and order follow from each object's own values (listFollowsOwnValues()), a change
// is placed among the loaded rows in memory, by the request's in-memory predicate and sort keys, without the
// fetch: its cost is that of the changed rows, not of the loaded window. The fetch stays for what memory cannot
// decide (a partly loaded window whose row moved past its end, where the rows not loaded are unknown).
//
// Main thread only, like the main context it reads.
class StoreListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    static constexpr int kDefaultPageSize = 50;

    explicit StoreListModel(std::shared_ptr<Context> context, QObject *parent = nullptr);
    ~StoreListModel() override;

    int pageSize() const { return m_pageSize; }
    void setPageSize(int rows);

    // A partly loaded list grows by every row that joins among its loaded rows (the default), or keeps its
    // size: the rows pushed past its end go and come back with fetchMore. A list on screen during a catch-up
    // sees every row it shows pushed down by newer ones; kept, it stays as long as the view made it, and the
    // work of each change stays that of those rows instead of the whole list's.
    void setWindowKeepsItsSize(bool keeps) { m_keepsSize = keeps; }
    // The object whose row stays loaded however far down the list it moves (a selected one; none: null).
    void setKeptObject(ObjectId id) { m_kept = id; }

    // True from a change heard until the list has applied it (on a zero timer, see applyPendingChanges()).
    bool hasPendingChanges() const { return m_refreshQueued; }
    // How many times a row's values have been read from its object since the model was made (tests count
    // the work of a change by it).
    qint64 rowsReadCount() const { return m_rowsRead; }
    // How many times the list has been fetched from the store (a page, a window, a change it could not place).
    qint64 listFetchCount() const { return m_fetches; }

    // The object of a row (null outside the list or once it is gone).
    ObjectId objectIdAt(int row) const;
    std::shared_ptr<ManagedObject> objectAt(int row) const;
    // The row of an object among the loaded ones; -1 when it is not loaded.
    int rowOf(ObjectId id) const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

protected:
    // The list: entity, predicate and order (limit and offset are the model's).
    virtual FetchRequest listRequest() const = 0;
    // The roles a row answers, and a row's value for one of them.
    virtual QList<int> rowRoles() const = 0;
    virtual QVariant objectData(const ManagedObject &object, int role) const = 0;

    // Runs the fetch again after the subclass changed what listRequest() answers (a search text): the first
    // page of the new list, reached with exact row changes from the current one.
    void requery();
    // Leaves the list empty (rows removed) until the next requery().
    void clear();
    Context &context() const { return *m_context; }
    // The rows that show an object of another table than the list's own (a message's attachment): false when
    // the subclass cannot tell, and then a change of it re-reads every loaded row; true with the ids of the
    // rows added to `rows` (none: no row shows it).
    virtual bool rowsShowing(ObjectId changed, QSet<ObjectId> *rows) const
    {
        Q_UNUSED(changed)
        Q_UNUSED(rows)
        return false;
    }
    // True when whether an object is in the list, and where, depends on its own values alone: listRequest()'s
    // predicate and sort keys read no other row, and its in-memory twins judge as its SQL does.
    virtual bool listFollowsOwnValues() const { return false; }
    // The objects of other rows than its own that a row shows (a quoted message, a sender's name), given the
    // row's values as just read (rowRoles() order): a change of one of them re-reads the row.
    virtual void objectsShownBy(const ManagedObject &object, const QVariantList &values,
                                std::vector<ObjectId> *shown) const
    {
        Q_UNUSED(object)
        Q_UNUSED(values)
        Q_UNUSED(shown)
    }

private:
    struct LoadedRow {
        ObjectId id;
        QVariantList values;        // in rowRoles() order
        std::vector<Value> keys;    // the sort keys' values, when the list follows its own values
        std::vector<ObjectId> shows; // objectsShownBy()
    };

    void contextChanged(const ContextChangesInfo &changes);
    // Runs the fetch once for every change gathered since the last turn of the event loop.
    void applyPendingChanges();
    void dropPendingChanges();
    // A window that keeps its size never lets the kept row go once loaded: `count` (of `ids`, fetched with
    // `limit`) grows to take it in, and when the fetch did not reach it `ids` becomes the whole list.
    void reachKeptRow(std::vector<ObjectId> &ids, size_t &count, size_t limit) const;
    // Fetches `limit` ids of the list from `offset` on (nullopt when the fetch failed; 0: no limit).
    std::optional<std::vector<ObjectId>> fetchIds(int limit, int offset = 0) const;
    // Brings the rows to `target` (the new window, in order) with removals, moves and inserts, then re-reads
    // the kept rows `reread` names (all of them when rereadAll) and signals the roles that differ.
    void applyWindow(const std::vector<ObjectId> &target, const QSet<ObjectId> &reread, bool rereadAll);
    // The new window after the own-table changes `changed`, placed among the loaded rows in memory; nullopt when
    // memory cannot tell (the fetch then decides).
    std::optional<std::vector<ObjectId>> placeInMemory(const QSet<ObjectId> &changed) const;
    // Reads a row's values, sort keys and the objects it shows.
    void readRow(LoadedRow &row) const;

    std::shared_ptr<Context> m_context;
    QList<int> m_roles;
    Table m_ownTable = Table::Conversation; // the table of listRequest()'s entity, as of the last requery()
    // A deque: the rows that join most often, new messages of a newest-first list, join at its front, which a
    // vector would pay for by moving every loaded row.
    std::deque<LoadedRow> m_rows;
    int m_pageSize = kDefaultPageSize;
    bool m_hasMore = false;
    bool m_active = false; // false after clear(), before the first requery()
    bool m_keepsSize = false;
    bool m_followsOwn = false; // listFollowsOwnValues(), as of the last requery()
    ObjectId m_kept;
    std::vector<SortKey> m_sortKeys; // listRequest()'s, when the list follows its own values
    // Whether a row ever showed objects beside its own (objectsShownBy()), and the changed ids to look for.
    mutable bool m_rowsShowOthers = false;
    QSet<ObjectId> m_pendingShown;
    mutable qint64 m_rowsRead = 0;
    // The objects of the last fetch, held until its rows are read.
    mutable std::vector<std::shared_ptr<ManagedObject>> m_fetched;
    mutable qint64 m_fetches = 0;
    // Changes heard but not yet fetched (see applyPendingChanges()).
    QSet<ObjectId> m_pendingReread;
    bool m_pendingRereadAll = false;
    size_t m_pendingChanged = 0;
    bool m_refreshQueued = false;
};

} // namespace tarnel::chatstore
