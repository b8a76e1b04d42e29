#pragma once

// The fetch pipeline of a context. Only the files of Context include it.

#include "chatstore/ContextParts.h"

#include <memory>
#include <vector>

namespace tarnel::chatstore {

// Answers a context's fetches, counts and fetches of ids: the stored rows the SQL finds (leaving out those
// the context or its parent changed when there are any), the changed ones judged in memory, and then, with
// changes, the whole list sorted and cut to the request's window; afterwards the rows the request's
// references lead to are read ahead into the context's row cache. Owned by its context and run on the
// context's thread, after the context has taken in what its children pushed.
class Context::FetchPipeline
{
public:
    explicit FetchPipeline(Context &context) : m_c(context) {}
    FetchPipeline(const FetchPipeline &) = delete;
    FetchPipeline &operator=(const FetchPipeline &) = delete;

    std::vector<std::shared_ptr<ManagedObject>> fetch(const FetchRequest &request, QString *error);
    std::vector<ObjectId> fetchObjectIds(const FetchRequest &request, QString *error);
    qint64 count(const FetchRequest &request, QString *error);

private:
    friend class Context;
    using Objects = std::vector<std::shared_ptr<ManagedObject>>;

    bool collect(const FetchRequest &request, Objects *out, QString *error);
    bool collectStored(const FetchRequest &request, const std::shared_ptr<const PendingSnapshot> &snap, int changed,
                       Objects *out, QString *error);
    void collectPending(const FetchRequest &request, const std::shared_ptr<const PendingSnapshot> &snap,
                        Objects *out);
    void prefetch(const Objects &objects, const std::vector<int> &columns);

    Context &m_c;

    // The read transaction the context reads in (see Context::beginRead).
    bool m_inRead = false;
    bool m_endReadScheduled = false;
    quint64 m_readGeneration = 0;

    // Rows as the file holds them: read, prefetched or just saved by this context. Valid while nobody else
    // has written to the file, so following a reference to an object that nobody holds any more does not
    // need a query.
    static constexpr int kRowCacheLimit = 8192;
    QHash<ObjectId, SnapshotRow> m_rowCache;
    quint64 m_rowCacheGeneration = 0;
};

} // namespace tarnel::chatstore
