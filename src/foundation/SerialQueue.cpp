/*
 * Runs submitted tasks one at a time, in submission order, on Qt's global thread pool. async()
 * appends under the mutex and, when no drain is running, starts one pool task that pops and runs
 * tasks until the deque is empty. The draining flag keeps each queue to one drainer at a time.
 * waitForAll() blocks on the idle condition until that flag clears.
 */
#include "foundation/SerialQueue.h"

#include "foundation/Log.h"

#include <QMutex>
#include <QThreadPool>
#include <QWaitCondition>

#include <deque>
#include <exception>

namespace tarnel {

struct SerialQueue::State {
    QString name;
    mutable QMutex mutex;
    QWaitCondition idle;
    std::deque<std::function<void()>> tasks;
    bool draining = false;  // a pool thread owns the queue and runs its tasks
};

namespace {

const Logger kLog("SerialQueue");

// Runs the queue's tasks until it is empty. The state is held by shared pointer so a queue destroyed
// while this runs only loses its pending tasks.
void drain(const std::shared_ptr<SerialQueue::State> &s);

} // namespace

SerialQueue::SerialQueue(QString name) : m_state(std::make_shared<State>())
{
    m_state->name = std::move(name);
}

SerialQueue::~SerialQueue()
{
    // Pending tasks are dropped first, so destruction waits only for the task already running to
    // return.
    cancelAll();
    waitForAll();
}

void SerialQueue::async(std::function<void()> task)
{
    if (!task)
        return;
    bool start = false;
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->tasks.push_back(std::move(task));
        if (!m_state->draining) {
            m_state->draining = true;
            // The pool task is started after the lock is released. The flag is already set, so a
            // concurrent async() cannot start a second drainer.
            start = true;
        }
    }
    if (start) {
        std::shared_ptr<State> s = m_state;
        QThreadPool::globalInstance()->start([s] { drain(s); });
    }
}

void SerialQueue::cancelAll()
{
    QMutexLocker lock(&m_state->mutex);
    m_state->tasks.clear();
}

void SerialQueue::waitForAll()
{
    QMutexLocker lock(&m_state->mutex);
    while (m_state->draining)
        m_state->idle.wait(&m_state->mutex);
}

int SerialQueue::pendingCount() const
{
    QMutexLocker lock(&m_state->mutex);
    return int(m_state->tasks.size());
}

QString SerialQueue::name() const { return m_state->name; }

namespace {

void drain(const std::shared_ptr<SerialQueue::State> &s)
{
    for (;;) {
        std::function<void()> task;
        {
            QMutexLocker lock(&s->mutex);
            if (s->tasks.empty()) {
                // Draining is cleared under the same lock as the empty check. A task pushed after
                // this point therefore starts a new drainer instead of sitting unrun.
                s->draining = false;
                s->idle.wakeAll();
                return;
            }
            task = std::move(s->tasks.front());
            s->tasks.pop_front();
        }
        // A throwing task is logged and the queue goes on to the next one.
        try {
            task();
        } catch (const std::exception &e) {
            kLog.error("{}: a task failed: {}", s->name, e.what());
        } catch (...) {
            kLog.error("{}: a task failed", s->name);
        }
    }
}

} // namespace
} // namespace tarnel
