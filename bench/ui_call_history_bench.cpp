// The call history's main-thread work, offscreen, over the engine's own call-log database filled with 10,000
// logs of the user (the SIP library's own log objects, made by its core as a call's end makes them).
//   BM_HistoryFirstShown: the page made, handed the session's engine (which reads every log) and painted.
//     Goal: 50 ms or less.
//   BM_NewLogInserted: one new log announced by the engine ("LinphoneCallLogDidUpdate") while the page shows,
//     until the list has it on top and is painted again. Goal: 2 ms or less of main-thread time.
//   BM_ClearAll/<shared>: Clear All confirmed over 1,000 logs of the user (the library's history size) shown on
//     the page, until the engine holds none of them; /0 the database holds the user's logs alone (one pass),
//     /1 another user's log too (the user's go a slice per turn). worst_turn_ms: the longest turn of the event
//     loop from the confirmation on (the list emptied and painted, each slice, the turn after). Goal: 16 ms or
//     less.
#include "calling/AppCoreDelegate.h"
#include "calling/CallLogModel.h"
#include "calling/CallManager.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "helpers/CallingTestKit.h"
#include "ui/calls/CallHistoryWidgets.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QPixmap>

#include <benchmark/benchmark.h>
#include <linphone++/linphone.hh>
#include <sqlite3.h>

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

HistoryWorld *g_madeWorld = nullptr;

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
    g_madeWorld = &w;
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

constexpr int kClearAllLogs = 1000;

// The call-log database of a stopped engine holding, in one transaction, kClearAllLogs logs of the user (newest
// last) and, when shared, one older log of another user; false when it cannot be written.
bool writeClearAllLogs(bool shared)
{
    const QByteArray path = (Paths::documentsDir() + QLatin1Char('/') + CallManager::kCallLogDatabaseName).toUtf8();
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(path.constData(), &db) == SQLITE_OK
        && sqlite3_exec(db, "BEGIN; DELETE FROM call_history;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt *insert = nullptr;
    ok = ok
        && sqlite3_prepare_v2(db,
                              "INSERT INTO call_history (caller, callee, direction, duration, start_time, "
                              "connected_time, status, videoEnabled, quality, call_id, refkey) "
                              "VALUES (?1, 'sip:1001@127.0.0.1', 1, 60, ?2, ?2, 0, 0, 4.0, ?3, ?4)",
                              -1, &insert, nullptr)
            == SQLITE_OK;
    const qint64 first = time(nullptr) - 20 * 60 * (kClearAllLogs + 1);
    for (int i = shared ? -1 : 0; ok && i < kClearAllLogs; ++i) {
        const QByteArray caller = QStringLiteral("sip:%1@127.0.0.1").arg(2000 + (i + 500) % 500).toUtf8();
        const QByteArray callId = QByteArray("clear-all-") + QByteArray::number(i);
        const char *owner = i < 0 ? "2002" : "1001";
        ok = sqlite3_bind_text(insert, 1, caller.constData(), -1, SQLITE_TRANSIENT) == SQLITE_OK
            && sqlite3_bind_int64(insert, 2, first + 20 * 60 * (i + 1)) == SQLITE_OK
            && sqlite3_bind_text(insert, 3, callId.constData(), -1, SQLITE_TRANSIENT) == SQLITE_OK
            && sqlite3_bind_text(insert, 4, owner, -1, SQLITE_STATIC) == SQLITE_OK
            && sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    }
    sqlite3_finalize(insert);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

void BM_ClearAll(benchmark::State &state)
{
    const bool shared = state.range(0) != 0;
    // The other cases' engine uses the same database.
    if (g_madeWorld && g_madeWorld->manager)
        g_madeWorld->manager->stop();
    test::disableSipLogging();
    std::unique_ptr<CallManager> manager;
    double worstMs = 0;
    double totalMs = 0;
    qint64 turns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The engine reads the database as it starts, at most its history size.
        if (manager)
            manager->stop();
        manager = std::make_unique<CallManager>(QStringLiteral("1001"));
        manager->createAndStart(test::testCustomizer());
        if (!manager->core())
            return state.SkipWithError("no SIP core");
        manager->stop();
        if (!writeClearAllLogs(shared))
            return state.SkipWithError("cannot write the call logs");
        manager = std::make_unique<CallManager>(QStringLiteral("1001"));
        manager->createAndStart(test::testCustomizer());
        if (!manager->core())
            return state.SkipWithError("no SIP core");
        QVKCallHistoryViewController page;
        page.resize(800, 600);
        SessionServices services;
        services.callManager = manager.get();
        page.receiveServices(services);
        page.show();
        QCoreApplication::processEvents();
        if (page.model()->rowCount() != kClearAllLogs)
            return state.SkipWithError("the page does not list every log");
        state.ResumeTiming();

        QElapsedTimer all;
        all.start();
        QElapsedTimer turn;
        turn.start();
        page.logic()->clearAll(true);
        page.tableView()->viewport()->repaint();
        worstMs = std::max(worstMs, turn.nsecsElapsed() / 1e6);
        ++turns;
        // Each slice, and the turn after the last (what was left for it, such as freeing the logs).
        bool last = false;
        while (!last) {
            last = !page.model()->removingLogs();
            turn.restart();
            QCoreApplication::processEvents();
            worstMs = std::max(worstMs, turn.nsecsElapsed() / 1e6);
            ++turns;
        }
        totalMs += all.nsecsElapsed() / 1e6;

        state.PauseTiming();
        if (page.model()->rowCount() != 0 || !manager->callLogs().empty())
            state.SkipWithError("the user's logs are not all gone");
        state.ResumeTiming();
    }
    if (manager)
        manager->stop();
    const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["worst_turn_ms"] = worstMs;
    state.counters["turns"] = double(turns) / n;
    state.counters["total_ms"] = totalMs / n;
}

} // namespace

BENCHMARK(BM_HistoryFirstShown)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_NewLogInserted)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ClearAll)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
