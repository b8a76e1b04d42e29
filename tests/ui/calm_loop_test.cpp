// The calm-loop wait: nothing while the main loop is held turn after turn, the call once it has run on time
// for the calm stretch, and the call at the latest bound when it never calms; nothing when its context goes.
#include "support/TestKit.h"
#include "ui/session/CalmLoop.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

using namespace tarnel;
using namespace std::chrono_literals;

namespace {

// Holds the main loop for `holdMs` at each of its turns for as long as it lives.
class LoopHold
{
public:
    explicit LoopHold(int holdMs)
    {
        QObject::connect(&m_busy, &QTimer::timeout,
                         [holdMs] { std::this_thread::sleep_for(std::chrono::milliseconds(holdMs)); });
        m_busy.start(1);
    }

private:
    QTimer m_busy;
};

} // namespace

TEST(CalmLoop, WaitsWhileTheLoopIsHeldAndCallsOnceItIsCalm)
{
    QObject context;
    int calls = 0;
    whenLoopCalm(&context, 100ms, 60s, [&] { ++calls; });
    {
        const LoopHold hold(20);
        test::nothingHappensFor(600, "a call while the loop is held at every turn", [&] { return calls == 0; });
    }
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
    const LoopHold hold(20);
    EXPECT_EVENTUALLY(calls, 1) << "the latest bound passed while the loop was held";
    test::nothingHappensFor(400, "a call after its context went, or a second call", [&] {
        return lateCalls == 0 && calls == 1;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lateCalls, 0);
}
