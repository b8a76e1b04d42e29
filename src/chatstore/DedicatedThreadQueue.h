#pragma once

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnel::chatstore {

// A private serial queue: one thread of its own that runs blocks in the order they were given.
// sync() from the queue's own thread runs the block at once, so a block may call sync() on its own queue.
class DedicatedThreadQueue
{
public:
    explicit DedicatedThreadQueue(QString name);
    // Runs what is already queued, then stops the thread. Safe also from one of the queue's own blocks.
    ~DedicatedThreadQueue();
    DedicatedThreadQueue(const DedicatedThreadQueue &) = delete;
    DedicatedThreadQueue &operator=(const DedicatedThreadQueue &) = delete;

    void async(std::function<void()> block);
    void sync(const std::function<void()> &block);
    bool isCurrent() const { return std::this_thread::get_id() == m_threadId; }

private:
    struct State {
        QString name;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> blocks;
        bool stopping = false;
    };
    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
    std::thread m_thread;
    std::thread::id m_threadId;
};

} // namespace tarnel::chatstore
