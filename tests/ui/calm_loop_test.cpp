// The calm-loop wait: nothing while the main loop is held turn after turn, the call once it has run on time
// for the calm stretch, and the call at the latest bound when it never calms; nothing when its context goes.
#include "support/TestKit.h"
#include "ui/session/CalmLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

using namespace tarnel;
using namespace std::chrono_literals;

namespace {

// Holds the main loop for `holdMs` at each of its turns for `forMs`.
void holdTheLoop(int holdMs, int forMs)
{
    QElapsedTimer clock;
    clock.start();
    QTimer busy;
    QObject::connect(&busy, &QTimer::timeout, [&] { std::this_thread::sleep_for(std::chrono::milliseconds(holdMs)); });
    busy.start(1);
    while (clock.elapsed() < forMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

} // namespace

TEST(CalmLoop, WaitsWhileTheLoopIsHeldAndCallsOnceItIsCalm)
{
    QObject context;
    int calls = 0;
    whenLoopCalm(&context, 100ms, 60s, [&] { ++calls; });
    holdTheLoop(20, 600);
    EXPECT_EQ(calls, 0) << "the loop was held at every turn";
    ASSERT_EVENTUALLY(calls, 1);
    test::drainEvents();
    EXPECT_EQ(calls, 1) << "once";
}

TEST(CalmLoop, CallsAtTheLatestWhenTheLoopNeverCalmsAndNeverAfterItsContext)
{
    QObject context;
    int calls = 0;
    whenLoopCalm(&context, 60s, 300ms, [&] { ++calls; });
    auto gone = std::make_unique<QObject>();
    int lateCalls = 0;
    whenLoopCalm(gone.get(), 50ms, 300ms, [&] { ++lateCalls; });
    gone.reset();
    holdTheLoop(20, 2000);
    EXPECT_EQ(calls, 1) << "the latest bound passed while the loop was held";
    EXPECT_EQ(lateCalls, 0);
}
