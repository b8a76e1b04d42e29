#pragma once

// What the files of Context (Context.cpp, ContextFetch.cpp, ContextMerge.cpp, ContextSave.cpp) share: its
// two guards and the small helpers more than one of them needs. Only those files include it.

#include "chatstore/Context.h"

#include <QSet>

#include <algorithm>
#include <mutex>
#include <vector>

namespace tarnel::chatstore {

namespace contextparts {

inline quint64 allColumns(Table t)
{
    const int n = schema::columnCount(t);
    return n >= 64 ? ~quint64(0) : ((quint64(1) << n) - 1);
}

inline std::vector<ObjectId> sortedIds(const QSet<ObjectId> &ids)
{
    std::vector<ObjectId> sorted(ids.cbegin(), ids.cend());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

// The text columns of `columns` in table t, as a mask (a bounded fetch's).
quint64 textColumnsMask(Table t, const std::vector<int> &columns);
// The select list of t (id, entity, then every column) with each column of `bounded` as its type only: its value
// is read by readRowValues.
QString selectListBounded(Table t, quint64 bounded);
// A row's values from the current row of st (a select list of selectListBounded), the columns of `bounded`
// read through `reader` up to kBoundedTextBytes; the columns cut short.
quint64 readRowValues(SqliteConnection &connection, const Statement &st, Table t, qint64 rowid, quint64 bounded,
                      TextStartReader *reader, Row *row);

} // namespace contextparts

// Locks the share mutex of a main context once it has a child; every change to what children may read
// (changed objects and their rows, deletions, links, pushed changes) happens under it. The owning thread
// reads its own state without it, as nobody else writes it.
class Context::ShareLock
{
public:
    explicit ShareLock(const Context &c) : m_lock(c.m_shareMutex, std::defer_lock)
    {
        if (c.m_shared)
            m_lock.lock();
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

// Marks a stretch in which the context walks its own bookkeeping and calls out (predicates, sort keys): the
// changes children pushed are not taken in meanwhile, as that would change what is being walked.
class Context::Busy
{
public:
    explicit Busy(Context &c) : m_c(c) { ++m_c.m_busy; }
    ~Busy() { --m_c.m_busy; }

private:
    Context &m_c;
};

} // namespace tarnel::chatstore
