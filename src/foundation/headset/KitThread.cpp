/*
 * Runs callbacks on one named worker thread, which the first run() from another thread starts.
 * run() queues each task, wakes the loop and blocks until the task has run; a call made on that
 * thread runs at once.
 */
#include "foundation/headset/KitThread.h"

#include <pthread.h>

#include <future>

namespace tarnel::headset {

KitThread::KitThread(std::string name) : m_name(std::move(name)) {}

KitThread::~KitThread()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool KitThread::isCurrent() const
{
    std::lock_guard lock(m_mutex);
    return m_thread.joinable() && std::this_thread::get_id() == m_threadId;
}

void KitThread::run(const std::function<void()> &fn)
{
    if (isCurrent()) {
        fn();
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    {
        std::lock_guard lock(m_mutex);
        if (!m_thread.joinable()) {
            m_thread = std::thread([this] { loop(); });
            m_threadId = m_thread.get_id();
        }
        // Capturing fn and done by reference holds because run() waits on finished below before
        // its frame ends.
        m_queue.push_back([&fn, &done] {
            fn();
            done.set_value();
        });
    }
    m_wake.notify_one();
    finished.wait();
}

void KitThread::loop()
{
    // Linux thread names hold at most 15 characters plus the terminator, hence the cut.
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            // The queue is empty here only when stopping, so tasks queued before the destructor
            // still run.
            if (m_queue.empty())
                return;
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        task();
    }
}

} // namespace tarnel::headset
