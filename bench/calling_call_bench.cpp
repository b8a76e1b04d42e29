// The calling engine's speed: how long the SIP core takes to start, and how long a call takes from the
// INVITE to streaming media between the engine's core and a second core on loopback, both driven by the
// 20 ms iteration timer as in the program (the timer dominates: the goal is a median of at most 60 ms).
// The SIP library's debug logging is off, as a user who turned logging off has it.
#include "calling/CallManager.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "helpers/CallingTestKit.h"
#include "support/TestKit.h"

#include <QElapsedTimer>

#include <benchmark/benchmark.h>

using namespace tarnel;

namespace {

void CoreStart(benchmark::State &state)
{
    test::disableSipLogging();
    const auto customizer = test::testCustomizer();
    for (auto _ : state) {
        CallManager manager(QStringLiteral("1001"));
        QElapsedTimer t;
        t.start();
        manager.createAndStart(customizer);
        const double seconds = double(t.nsecsElapsed()) / 1e9;
        if (!manager.core()) {
            state.SkipWithError("the core did not start");
            break;
        }
        state.SetIterationTime(seconds);
        manager.stop();
    }
}
BENCHMARK(CoreStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

struct CallBed {
    std::unique_ptr<CallManager> manager;
    std::unique_ptr<test::PeerCore> peer;
    QObject context;
    QElapsedTimer clock;
    qint64 streamsRunningAt = -1;
    std::shared_ptr<linphone::Call> current;

    bool start()
    {
        test::disableSipLogging();
        manager = std::make_unique<CallManager>(QStringLiteral("1001"));
        manager->createAndStart(test::testCustomizer());
        if (!manager->core())
            return false;
        manager->core()->setUseFiles(true);
        test::isolateMediaPorts(manager->core());
        peer = std::make_unique<test::PeerCore>(test::PeerCore::Options{QStringLiteral("bob"), true, true});
        if (!peer->start())
            return false;
        NotificationCenter::defaultCenter().addObserver(
            AppCoreDelegate::kCallStatsUpdate, &context, [this](const Notification &n) {
                if (CallStatsUpdateInfo::fromUserInfo(n.userInfo).state == linphone::Call::State::StreamsRunning
                    && streamsRunningAt < 0)
                    streamsRunningAt = clock.nsecsElapsed();
            });
        clock.start();
        return true;
    }
};

CallBed &bed()
{
    static CallBed b;
    return b;
}

void InviteToStreamsRunning(benchmark::State &state)
{
    CallBed &b = bed();
    if (!b.manager && !b.start()) {
        state.SkipWithError("the cores did not start");
        return;
    }
    for (auto _ : state) {
        b.streamsRunningAt = -1;
        const qint64 sent = b.clock.nsecsElapsed();
        auto call = b.manager->call(b.peer->address());
        if (!call || !test::waitUntil([&] { return b.streamsRunningAt >= 0; })) {
            state.SkipWithError("the call did not reach StreamsRunning");
            break;
        }
        state.SetIterationTime(double(b.streamsRunningAt - sent) / 1e9);
        b.manager->end(call);
        test::waitUntil([&] { return b.manager->core()->getCallsNb() == 0 && b.peer->core()->getCallsNb() == 0; });
    }
}
BENCHMARK(InviteToStreamsRunning)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(30)
    ->ReportAggregatesOnly(true);

} // namespace
