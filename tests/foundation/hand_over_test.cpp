// Work handed between threads through Qt's queues: it runs where it should, in order, and in a ThreadSanitizer
// build the hand-over orders what the posting thread did before it, and only that. Under `make tsan` the
// first cases would stop the program if the hand-over were invisible; the probes show that a real race after
// a hand-over is still caught (each in a child that the race report ends).
#include "foundation/HandOver.h"
#include "foundation/NotificationCenter.h"
#include "foundation/PooledSerialQueue.h"
#include "support/TestKit.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define TARNEL_HAND_OVER_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARNEL_HAND_OVER_TEST_TSAN 1
#endif
#endif

namespace {

using namespace tarnel;

// Made and filled by the posting thread with plain writes, read by the work with plain reads.
struct Parcel {
    std::string text;
    int numbers[64] = {};
};

std::unique_ptr<Parcel> filledParcel()
{
    auto p = std::make_unique<Parcel>();
    p->text = std::string(100, 'x');
    for (int i = 0; i < 64; ++i)
        p->numbers[i] = i;
    return p;
}

bool parcelIsWhole(const Parcel &p)
{
    int sum = 0;
    for (int n : p.numbers)
        sum += n;
    return p.text == std::string(100, 'x') && sum == 2016;
}

TEST(HandOver, WorkPostedFromAThreadRunsOnTheMainThreadWithWhatWasMadeBefore)
{
    std::atomic<int> whole{0};
    std::atomic<int> onMain{0};
    std::thread poster([&] {
        for (int i = 0; i < 50; ++i) {
            std::shared_ptr<Parcel> parcel = filledParcel();
            runOnMainThread([parcel, &whole, &onMain] {
                whole += parcelIsWhole(*parcel) ? 1 : 0;
                onMain += isMainThread() ? 1 : 0;
            });
        }
    });
    poster.join();
    EXPECT_EVENTUALLY(whole.load(), 50);
    EXPECT_EQ(onMain.load(), 50);
}

TEST(HandOver, WorkOnThePoolAndBackSeesWhatEachSideMade)
{
    std::atomic<int> whole{0};
    for (int i = 0; i < 50; ++i) {
        std::shared_ptr<Parcel> parcel = filledParcel();
        runOnThreadPool([parcel, &whole] {
            if (!parcelIsWhole(*parcel) || isMainThread())
                return;
            std::shared_ptr<Parcel> answer = filledParcel();
            parcel->numbers[0] = 0; // the worker's own write, handed back with the answer
            runOnMainThread(
                [parcel, answer, &whole] { whole += parcelIsWhole(*answer) && parcelIsWhole(*parcel) ? 1 : 0; });
        });
    }
    EXPECT_EVENTUALLY(whole.load(), 50);
}

TEST(HandOver, WorkQueuedForAnObjectRunsInItsThreadUnlessItIsGone)
{
    QThread thread;
    thread.start();
    auto *target = new QObject;
    target->moveToThread(&thread);
    std::atomic<int> inThread{0};
    std::shared_ptr<Parcel> parcel = filledParcel();
    runInThreadOf(target, [parcel, &inThread, &thread] {
        inThread += QThread::currentThread() == &thread && parcelIsWhole(*parcel) ? 1 : 0;
    });
    EXPECT_EVENTUALLY(inThread.load(), 1);

    auto *gone = new QObject;
    std::atomic<int> ran{0};
    runInThreadOf(gone, [&ran] { ++ran; });
    delete gone;
    runInThreadOf(target, [&ran] { ran += 10; });
    EXPECT_EVENTUALLY(ran.load(), 10);
    QMetaObject::invokeMethod(target, &QObject::deleteLater);
    thread.quit();
    thread.wait();
}

TEST(HandOver, SerialQueueTasksSeeWhatWasMadeBeforeThem)
{
    PooledSerialQueue queue(QStringLiteral("hand over"));
    std::atomic<int> whole{0};
    for (int i = 0; i < 20; ++i) {
        std::shared_ptr<Parcel> parcel = filledParcel();
        queue.async([parcel, &whole] { whole += parcelIsWhole(*parcel) ? 1 : 0; });
    }
    queue.waitForAll();
    EXPECT_EQ(whole.load(), 20);
}

#ifdef TARNEL_HAND_OVER_TEST_TSAN

// Written by one side after the hand-over, read by the other: a race the tool must report. The work reads only
// once the write is done (seen through a relaxed flag, which orders nothing for the tool), so the posting thread
// has long dropped its share of the box by then and never drops it last: nothing it does after the hand-over
// is ordered with the work, however the threads are scheduled.
int gProbe = 0;
int gProbeSeen = 0;

void waitRelaxed(const std::atomic<bool> &flag)
{
    while (!flag.load(std::memory_order_relaxed))
        QThread::yieldCurrentThread();
}

[[noreturn]] void racePostingToTheMainThread()
{
    std::atomic<bool> ran{false};
    std::atomic<bool> wrote{false};
    std::thread poster([&] {
        runOnMainThread([&ran, &wrote] {
            waitRelaxed(wrote);
            gProbeSeen = gProbe;
            ran.store(true, std::memory_order_relaxed);
        });
        gProbe = 1; // after the hand-over, unsynchronised with the work
        wrote.store(true, std::memory_order_relaxed);
    });
    while (!ran.load(std::memory_order_relaxed))
        QCoreApplication::processEvents();
    poster.join();
    ::_exit(0); // the tool's exit: its code says whether it reported
}

[[noreturn]] void racePostingToThePool()
{
    std::atomic<bool> ran{false};
    std::atomic<bool> wrote{false};
    runOnThreadPool([&ran, &wrote] {
        waitRelaxed(wrote);
        gProbeSeen = gProbe;
        ran.store(true, std::memory_order_relaxed);
    });
    gProbe = 2; // after the hand-over, unsynchronised with the work
    wrote.store(true, std::memory_order_relaxed);
    waitRelaxed(ran);
    ::_exit(0); // the tool's exit: its code says whether it reported
}

TEST(HandOverDeathTest, ARaceAfterPostingToTheMainThreadIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(racePostingToTheMainThread(), testing::ExitedWithCode(66), "data race");
}

TEST(HandOverDeathTest, ARaceAfterPostingToThePoolIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(racePostingToThePool(), testing::ExitedWithCode(66), "data race");
}

#endif

} // namespace
