/*
 * Checks a serial queue whose tasks run on pool threads. Tasks given to async() run one at a time,
 * in the order given, and never on the main thread. cancelAll() drops queued tasks but not the
 * running one, and destroying the queue waits for its running task and drops the rest. Results go
 * back to the main thread through runOnMainThread. A queue destroyed from inside its own task, or
 * waitForAll() called there, must not wait for itself.
 */
#include "foundation/PooledSerialQueue.h"

#include "foundation/NotificationCenter.h"
#include "support/TestKit.h"

#include <QMutex>
#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using tarnel::PooledSerialQueue;

TEST(PooledSerialQueue, RunsTasksOneAtATimeInOrderOffTheMainThread)
{
    PooledSerialQueue q(QStringLiteral("test"));
    // order is a plain vector with no lock, so pushing to it is sound only while the queue never
    // runs two tasks at once, which overlapped checks.
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> onMain{false};
    for (int i = 0; i < 200; ++i) {
        q.async([&, i] {
            // A task that starts while another is still inside its body sees a nonzero count from
            // fetch_add and marks the overlap.
            if (running.fetch_add(1) != 0)
                overlapped = true;
            if (tarnel::isMainThread())
                onMain = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    q.waitForAll();
    ASSERT_EQ(order.size(), 200u);
    // waitForAll() has returned, so all 200 tasks ran, and in order each slot holds its own index,
    // e.g. order[17] == 17.
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[size_t(i)], i);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(onMain);
}

TEST(PooledSerialQueue, CancelDropsWhatHasNotStarted)
{
    PooledSerialQueue q;
    QSemaphore started, release;
    std::atomic<int> ran{0};
    q.async([&] {
        started.release();
        release.acquire();
        ++ran;
    });
    // Waiting for started makes sure the first task is running, so the five that follow are all
    // still pending and none can have been taken yet.
    started.acquire();
    for (int i = 0; i < 5; ++i)
        q.async([&] { ++ran; });
    EXPECT_EQ(q.pendingCount(), 5);
    // The first task is blocked on release while cancelAll() runs, so only the five pending tasks
    // are dropped and ran ends at 1, from the first task alone.
    q.cancelAll();
    release.release();
    q.waitForAll();
    EXPECT_EQ(ran.load(), 1);
}

TEST(PooledSerialQueue, ResultsComeBackOnTheMainThread)
{
    PooledSerialQueue q;
    bool delivered = false;
    q.async([&] {
        int value = 42;
        // value is captured by copy because the task's local is gone by the time the main-thread
        // callback runs.
        tarnel::runOnMainThread([&, value] {
            EXPECT_TRUE(tarnel::isMainThread());
            delivered = value == 42;
        });
    });
    EXPECT_EVENTUALLY(delivered, true, 30000);
}

TEST(PooledSerialQueue, DestroyingTheQueueWaitsForTheRunningTask)
{
    std::atomic<int> ran{0};
    QSemaphore started;
    {
        PooledSerialQueue q;
        q.async([&] {
            started.release();
            QThread::msleep(20);
            ++ran;
        });
        q.async([&] { ran += 10; });
        // Once acquire() returns the first task has begun, so leaving the scope destroys the queue
        // with one task running and one waiting; 1 rather than 11 shows the +10 task never ran.
        started.acquire();
    }
    EXPECT_EQ(ran.load(), 1) << "the running task finished, the waiting one was dropped";
}

// A request that owns its queue and whose task holds the last reference to the request: the request (and its
// queue) is destroyed on the pool thread at the end of that task. That destruction must not wait for the task
// it is part of, nor may waitForAll() called from one of the queue's own tasks.
TEST(PooledSerialQueue, AnOwnerReleasedByItsOwnTaskIsDestroyedWithoutWaitingForItself)
{
    struct Owner {
        PooledSerialQueue queue{QStringLiteral("owner")};
        std::atomic<bool> *destroyed;
        explicit Owner(std::atomic<bool> *flag) : destroyed(flag) {}
        ~Owner() { *destroyed = true; }
    };
    std::atomic<bool> destroyed{false};
    std::atomic<bool> waitedInside{false};
    QSemaphore release;
    {
        auto owner = std::make_shared<Owner>(&destroyed);
        // The first task keeps only a raw pointer, so it holds no reference to the owner; its
        // waitForAll() call from inside the queue must return instead of waiting on itself.
        owner->queue.async([raw = owner.get(), &waitedInside] {
            raw->queue.waitForAll();
            waitedInside = true;
        });
        // After the scope ends, this capture holds the last shared reference; blocking on release
        // keeps the owner alive until the test lets go, and then the owner and its queue are
        // destroyed on the pool thread.
        owner->queue.async([owner, &release] { release.acquire(); });
    }
    EXPECT_EVENTUALLY(waitedInside.load(), true);
    EXPECT_FALSE(destroyed.load()) << "the second task still holds the owner";
    release.release();
    EXPECT_EVENTUALLY(destroyed.load(), true);
}
