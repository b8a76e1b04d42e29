// The call history's main-thread work, offscreen, over the engine's own call-log database filled with 10,000
// logs of the user (the SIP library's own log objects, made by its core as a call's end makes them).
//   BM_HistoryFirstShown: the page made, handed the session's engine (which reads every log) and painted.
//     Goal: 50 ms or less.
//   BM_NewLogInserted: one new log announced by the engine ("LinphoneCallLogDidUpdate") while the page shows,
//     until the list has it on top and is painted again. Goal: 2 ms or less of main-thread time.
#include "calling/AppCoreDelegate.h"
#include "calling/CallLogModel.h"
#include "calling/CallManager.h"
#include "foundation/NotificationCenter.h"
#include "helpers/CallingTestKit.h"
#include "ui/calls/CallHistoryWidgets.h"

#include <QCoreApplication>
#include <QListView>
#include <QPixmap>

#include <benchmark/benchmark.h>
#include <linphone++/linphone.hh>

#include <ctime>

using namespace tarnel;

namespace {

constexpr int kLogCount = 10000;

qint64 historyThreadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct HistoryWorld {
    std::unique_ptr<CallManager> manager;
    QString failure;
    time_t nextStart = 0;

    std::shared_ptr<linphone::CallLog> makeLog(int i)
    {
        const auto core = manager->core();
        const auto local = core->createAddress("sip:1001@127.0.0.1");
        const auto remote = core->createAddress(QStringLiteral("sip:%1@127.0.0.1").arg(2000 + i % 500).toStdString());
        const bool incoming = i % 3 != 0;
        const auto status = i % 7 == 0 ? linphone::Call::Status::Missed : linphone::Call::Status::Success;
        const auto log = core->createCallLog(incoming ? remote : local, incoming ? local : remote,
                                             incoming ? linphone::Call::Dir::Incoming : linphone::Call::Dir::Outgoing,
                                             60 + i % 600, nextStart, nextStart, status, i % 5 == 0, 4.0f);
        ++nextStart;
        return log;
    }
};

HistoryWorld &historyWorld()
{
    static HistoryWorld w = [] {
        HistoryWorld world;
        test::disableSipLogging();
        world.manager = std::make_unique<CallManager>(QStringLiteral("1001"));
        world.manager->createAndStart(test::testCustomizer());
        if (!world.manager->core()) {
            world.failure = QStringLiteral("no SIP core");
            return world;
        }
        world.nextStart = time(nullptr) - 2 * kLogCount;
        for (int i = 0; i < kLogCount; ++i)
            world.makeLog(i);
        // The key the shell gives a call's log while the call runs.
        for (const auto &log : world.manager->core()->getCallLogs())
            log->setRefKey("1001");
        if (world.manager->callLogs().size() != size_t(kLogCount))
            world.failure = QStringLiteral("the engine holds %1 logs of the user, not %2")
                                .arg(world.manager->callLogs().size())
                                .arg(kLogCount);
        return world;
    }();
    return w;
}

SessionServices historyServices(HistoryWorld &w)
{
    SessionServices services;
    services.callManager = w.manager.get();
    return services;
}

void BM_HistoryFirstShown(benchmark::State &state)
{
    HistoryWorld &w = historyWorld();
    if (!w.failure.isEmpty()) {
        state.SkipWithError(qPrintable(w.failure));
        return;
    }
    qint64 cpu = 0;
    int rows = 0;
    for (auto _ : state) {
        const qint64 cpuBefore = historyThreadCpuNs();
        auto page = std::make_unique<QVKCallHistoryViewController>();
        page->resize(800, 600);
        page->receiveServices(historyServices(w));
        page->show();
        const QPixmap shown = page->grab();
        benchmark::DoNotOptimize(shown.cacheKey());
        cpu += historyThreadCpuNs() - cpuBefore;
        rows = page->model()->rowCount();
        state.PauseTiming();
        page.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    if (rows != kLogCount)
        state.SkipWithError("the page does not list every log");
    state.counters["cpu_ms"] = double(cpu) / double(std::max<benchmark::IterationCount>(state.iterations(), 1)) / 1e6;
    state.counters["rows"] = rows;
}

void BM_NewLogInserted(benchmark::State &state)
{
    HistoryWorld &w = historyWorld();
    if (!w.failure.isEmpty()) {
        state.SkipWithError(qPrintable(w.failure));
        return;
    }
    QVKCallHistoryViewController page;
    page.resize(800, 600);
    page.receiveServices(historyServices(w));
    page.show();
    QCoreApplication::processEvents();
    qint64 cpu = 0;
    int i = kLogCount;
    w.nextStart = std::max<time_t>(w.nextStart, time(nullptr));
    for (auto _ : state) {
        state.PauseTiming();
        const auto log = w.makeLog(i++);
        const int before = page.model()->rowCount();
        state.ResumeTiming();
        const qint64 cpuBefore = historyThreadCpuNs();
        NotificationCenter::defaultCenter().post(AppCoreDelegate::kCallLogDidUpdate,
                                                 QVariant::fromValue(w.manager->coreDelegate()),
                                                 CallLogDidUpdateInfo{log}.toUserInfo());
        page.tableView()->viewport()->repaint();
        cpu += historyThreadCpuNs() - cpuBefore;
        state.PauseTiming();
        if (page.model()->rowCount() != before + 1
            || page.model()->entryAt(0).callId != QString::fromStdString(log->getCallId()))
            state.SkipWithError("the new log is not on top");
        state.ResumeTiming();
    }
    state.counters["cpu_ms"] = double(cpu) / double(std::max<benchmark::IterationCount>(state.iterations(), 1)) / 1e6;
    state.counters["rows"] = page.model()->rowCount();
}

} // namespace

BENCHMARK(BM_HistoryFirstShown)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_NewLogInserted)->Unit(benchmark::kMillisecond)->Iterations(200);
