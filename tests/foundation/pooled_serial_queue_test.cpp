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
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> onMain{false};
    for (int i = 0; i < 200; ++i) {
        q.async([&, i] {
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
    started.acquire();
    for (int i = 0; i < 5; ++i)
        q.async([&] { ++ran; });
    EXPECT_EQ(q.pendingCount(), 5);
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
        const int value = 42;
        tarnel::runOnMainThread([&, value] {
            EXPECT_TRUE(tarnel::isMainThread());
            delivered = value == 42;
        });
    });
    EXPECT_TRUE(tarnel::test::waitUntil([&] { return delivered; }, 30000));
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
        started.acquire();
    }
    EXPECT_EQ(ran.load(), 1) << "the running task finished, the waiting one was dropped";
}
