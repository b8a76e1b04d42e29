#pragma once

#include "foundation/HandOver.h"
#include "support/TestKit.h"

#include <QThreadPool>

#include <atomic>
#include <future>
#include <memory>

namespace tarnel::test {

// Keeps every thread of Qt's global pool busy until released: work handed to the pool meanwhile waits for a
// thread. What a call leaves done when it returns under a held pool is what it did on the calling thread;
// what it handed to the pool happens only after release().
class HeldThreadPool
{
public:
    HeldThreadPool() : m_threads(QThreadPool::globalInstance()->maxThreadCount())
    {
        std::shared_future<void> gate = m_gate.get_future().share();
        for (int i = 0; i < m_threads; ++i)
            // Through the hand-over, so a ThreadSanitizer build sees the pool thread take what this one made.
            runOnThreadPool([gate, started = m_started] {
                started->fetch_add(1);
                gate.wait();
            });
    }
    ~HeldThreadPool() { release(); }
    HeldThreadPool(const HeldThreadPool &) = delete;
    HeldThreadPool &operator=(const HeldThreadPool &) = delete;

    // Whether every thread of the pool is held (waits for them to start).
    testing::AssertionResult holding() const
    {
        return waitFor(
            "the pool's held threads", [this] { return m_started->load(); }, m_threads);
    }
    void release()
    {
        if (m_released)
            return;
        m_released = true;
        m_gate.set_value();
    }

private:
    const int m_threads;
    std::promise<void> m_gate;
    std::shared_ptr<std::atomic<int>> m_started = std::make_shared<std::atomic<int>>(0);
    bool m_released = false;
};

} // namespace tarnel::test
