#include "foundation/PooledSerialQueue.h"

#include "foundation/HandOver.h"
#include "foundation/Log.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace tarnel {

struct PooledSerialQueue::State {
    QString name;
    // Standard primitives rather than Qt's, so thread sanitizer builds can see the queue's ordering.
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::deque<std::function<void()>> tasks;
    bool draining = false;   // a pool thread owns the queue and runs its tasks
    std::thread::id drainer; // that thread, while it runs a task or lets go of one
};

namespace {

const Logger kPooledSerialQueueLog("PooledSerialQueue");

// Runs the queue's tasks until it is empty. The state is held by shared pointer so a queue destroyed
// while this runs only loses its pending tasks.
void drain(const std::shared_ptr<PooledSerialQueue::State> &s);

} // namespace

PooledSerialQueue::PooledSerialQueue(QString name) : m_state(std::make_shared<State>())
{
    m_state->name = std::move(name);
}

PooledSerialQueue::~PooledSerialQueue()
{
    cancelAll();
    waitForAll();
}

void PooledSerialQueue::async(std::function<void()> task)
{
    if (!task)
        return;
    bool start = false;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->tasks.push_back(std::move(task));
        if (!m_state->draining) {
            m_state->draining = true;
            start = true;
        }
    }
    if (start) {
        std::shared_ptr<State> s = m_state;
        runOnThreadPool([s] { drain(s); });
    }
}

void PooledSerialQueue::cancelAll()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_state->mutex);
        dropped.swap(m_state->tasks);
    }
    // dropped tasks (and what they captured) go away outside the lock
}

void PooledSerialQueue::waitForAll()
{
    std::unique_lock lock(m_state->mutex);
    // Called from one of the queue's own tasks, or from a destructor that the end of a task set off (its
    // captures held the last reference to the queue's owner): the running task is this very call, so
    // waiting for it would wait for ever.
    if (m_state->draining && m_state->drainer == std::this_thread::get_id())
        return;
    m_state->idle.wait(lock, [this] { return !m_state->draining; });
}

int PooledSerialQueue::pendingCount() const
{
    std::lock_guard lock(m_state->mutex);
    return int(m_state->tasks.size());
}

QString PooledSerialQueue::name() const { return m_state->name; }

namespace {

void drain(const std::shared_ptr<PooledSerialQueue::State> &s)
{
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(s->mutex);
            if (s->tasks.empty()) {
                s->draining = false;
                s->drainer = {};
                s->idle.notify_all();
                return;
            }
            task = std::move(s->tasks.front());
            s->tasks.pop_front();
            s->drainer = std::this_thread::get_id();
        }
        try {
            task();
        } catch (const std::exception &e) {
            kPooledSerialQueueLog.error("{}: a task failed: {}", s->name, e.what());
        } catch (...) {
            kPooledSerialQueueLog.error("{}: a task failed", s->name);
        }
        // The task and what it captured go here, still as this queue's running task.
        task = nullptr;
    }
}

} // namespace
} // namespace tarnel
