#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace tarnel {

// A serial work queue: tasks run one at a time, in the order they were added, on threads of Qt's global
// thread pool (no thread is kept while the queue is idle). The stand-in for a serial operation queue.
// Results go back to the main thread with runOnMainThread().
//
// Destroying the queue drops the tasks that have not started and waits for the running one, unless the
// running task is what destroys it (directly, or by releasing the last reference to the queue's owner):
// then it only drops the rest, as waitForAll() returns at once when called from the queue's own task.
class PooledSerialQueue
{
public:
    explicit PooledSerialQueue(QString name = QString());
    ~PooledSerialQueue();
    PooledSerialQueue(const PooledSerialQueue &) = delete;
    PooledSerialQueue &operator=(const PooledSerialQueue &) = delete;

    void async(std::function<void()> task);
    // Drops the tasks that have not started yet.
    void cancelAll();
    // Blocks until every task added so far has run (or was cancelled).
    void waitForAll();
    int pendingCount() const;
    QString name() const;

    struct State; // shared with the pool thread that drains the queue

private:
    std::shared_ptr<State> m_state;
};

} // namespace tarnel
