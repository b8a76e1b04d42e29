#include "chatstore/DedicatedThreadQueue.h"

#include <pthread.h>

namespace tarnel::chatstore {

DedicatedThreadQueue::DedicatedThreadQueue(QString name) : m_state(std::make_shared<State>())
{
    m_state->name = std::move(name);
    m_thread = std::thread(&DedicatedThreadQueue::run, m_state);
    m_threadId = m_thread.get_id();
}

DedicatedThreadQueue::~DedicatedThreadQueue()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    if (isCurrent())
        m_thread.detach(); // the loop owns its state and ends after the current block
    else
        m_thread.join();
}

void DedicatedThreadQueue::async(std::function<void()> block)
{
    // Once the block is queued it may run and end the queue's owner, and with it this object, before we
    // get to wake the thread: only the shared state is touched after that.
    const std::shared_ptr<State> state = m_state;
    {
        std::lock_guard lock(state->mutex);
        state->blocks.push_back(std::move(block));
    }
    state->wake.notify_one();
}

void DedicatedThreadQueue::sync(const std::function<void()> &block)
{
    if (isCurrent()) {
        block();
        return;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable wake;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    async([&block, done] {
        block();
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->wake.notify_one();
    });
    std::unique_lock lock(done->mutex);
    done->wake.wait(lock, [&] { return done->done; });
}

void DedicatedThreadQueue::run(std::shared_ptr<State> state)
{
    const QByteArray threadName = state->name.left(15).toUtf8();
    pthread_setname_np(pthread_self(), threadName.constData());
    for (;;) {
        std::function<void()> block;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->blocks.empty(); });
            if (state->blocks.empty())
                return; // stopping and nothing left
            block = std::move(state->blocks.front());
            state->blocks.pop_front();
        }
        block();
    }
}

} // namespace tarnel::chatstore
