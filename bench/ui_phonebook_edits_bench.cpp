// The phonebook tab over 20,000 server records against the fake platform site (offscreen), measured as the
// main thread's longest stall (how late a 2 ms timer fires at worst; MainLoopStallMeter) while the user:
//   BM_Refresh: presses Refresh: the whole phonebook fetched, merged into the manager, the cache written and
//     the list reloaded.
//   BM_Edit: adds a record (arg 0), changes one (arg 1) or deletes one (arg 2) through the tab, from the
//     request to the list showing the change; the cache is written behind it.
//   BM_FirstKeystrokeWhenShown: shows the tab and, once its search texts are made (on a worker), types the
//     first letter ("g": every record); the stall is the worst of the whole stretch from the show on.
// Goal for each: 16 ms or less. longest_cpu_ms: the main thread's CPU time of the measured stretch as a whole.
#include "support/FakeDirectorySite.h"
#include "support/FakePlatformServer.h"
#include "support/MainLoopStallMeter.h"
#include "support/PhonebookFixtures.h"

#include "account/QVXUserProfile.h"
#include "directory/ContactNameOrder.h"
#include "directory/QVCorvantaContacts.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "ui/phonebook/PhonebookWidgets.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTreeView>

#include <benchmark/benchmark.h>

#include <ctime>

using namespace tarnel;
using namespace tarnel::test;

namespace {

constexpr int kRecords = 20000;

qint64 threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Turns the event loop until `done` holds (at most 60 s).
template<typename Done> bool turnUntil(Done &&done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 60000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct Site {
    FakePlatformServer server;
    std::shared_ptr<FakeDirectorySite> directory = std::make_shared<FakeDirectorySite>();
    std::shared_ptr<QVXUserProfile> profile = std::make_shared<QVXUserProfile>();
    std::unique_ptr<QVXPhonebookManager> manager;

    Site()
    {
        UserDefaults::standard().setString(ContactNameOrder::displayOrderSettingKey(), "givenNameFirst");
        server.start();
        server.useAsSharedAgentSite();
        const QJsonArray records = phonebookRecordsJson(kRecords);
        directory->setRecords(records);
        installDirectorySite(server, directory);
        const std::shared_ptr<FakeDirectorySite> d = directory;
        for (const char *path : {"v2/get/app/phonebook", "v2/get/app/phonebook/", "get/app/phonebook",
                                 "get/app/phonebook/"})
            server.rest("GET", QString::fromLatin1(path), [d](const RecordedRequest &) {
                return FakeResponse::json(phonebookV2Json(d->records(), phonebookHierarchyJson()));
            });
        profile->setServer(QStringLiteral("bench.example.com"));
        profile->setExtension(QStringLiteral("1001"));
        profile->setNetworkToken(QStringLiteral("tok-bench"));
        manager = std::make_unique<QVXPhonebookManager>(profile);
        for (const QJsonValue &json : records)
            manager->addRecord(QVXPhonebookRecord::fromJSON(json.toObject()), false);
        manager->saveRecords();
    }
    PhonebookSplit::Sources sources() const
    {
        PhonebookSplit::Sources s;
        s.userProfile = profile;
        s.phonebookManager = manager.get();
        s.placeCall = [](const QString &, const QString &, bool) { return true; };
        return s;
    }
};

Site &site()
{
    static Site *s = new Site;
    return *s;
}

std::unique_ptr<QVKPhonebookViewController> shownTab(Site &s)
{
    auto tab = std::make_unique<QVKPhonebookViewController>();
    tab->setSources(s.sources());
    tab->resize(1000, 700);
    tab->show();
    turnUntil([&] { return !tab->split().corvantaContacts()->isPreparingSearch(); });
    return tab;
}

void report(benchmark::State &state, double worstStallMs, qint64 cpuNs)
{
    state.SetIterationTime(worstStallMs / 1e3);
    state.counters["longest_cpu_ms"] = benchmark::Counter(double(cpuNs) / 1e6, benchmark::Counter::kAvgIterations);
}

void BM_Refresh(benchmark::State &state)
{
    Site &s = site();
    auto tab = shownTab(s);
    bench::MainLoopStallMeter meter;
    for (auto _ : state) {
        int fetched = 0;
        QObject context;
        NotificationCenter::defaultCenter().addObserver(QVXPhonebookRecordsFetchedNotification, &context,
                                                        [&](const Notification &) { ++fetched; });
        meter.start();
        const qint64 cpu = threadCpuNs();
        tab->tab().refresh();
        turnUntil([&] { return fetched > 0 && QVXNetworkAgent::sharedInstance()->runningRequestCount() == 0; });
        QCoreApplication::processEvents();
        const qint64 used = threadCpuNs() - cpu;
        report(state, meter.stopMs(), used);
        NotificationCenter::defaultCenter().removeObserver(&context);
        s.manager->waitForSavedRecords();
    }
}

void BM_Edit(benchmark::State &state)
{
    Site &s = site();
    auto tab = shownTab(s);
    PhonebookSplit &split = tab->split();
    bench::MainLoopStallMeter meter;
    int serial = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Every tenth fixture record is a personal one (type "User"): the ones the user may change.
        QVXPhonebookRecordPtr target;
        if (state.range(0) != 0) {
            for (const QVXPhonebookRecordPtr &r : s.manager->allLocalRecord()) {
                if (split.canEdit(*r) && split.canDelete(*r)) {
                    target = r;
                    break;
                }
            }
            if (!target) {
                state.SkipWithError("no personal record left");
                break;
            }
        }
        auto edited = QVXPhonebookRecord::create();
        edited->setFirstName(QStringLiteral("Bench%1").arg(++serial));
        edited->setLastName(QStringLiteral("Person"));
        edited->setPhoneNum(QStringLiteral("77%1").arg(serial));
        state.ResumeTiming();
        meter.start();
        const qint64 cpu = threadCpuNs();
        bool sent = false;
        switch (state.range(0)) {
        case 0: sent = split.saveContact(edited, nullptr); break;
        case 1: sent = split.saveContact(edited, target); break;
        default: sent = split.deleteContact(target); break;
        }
        if (!sent) {
            state.SkipWithError("nothing sent");
            break;
        }
        turnUntil([&] { return split.requestsInFlight() == 0; });
        QCoreApplication::processEvents();
        report(state, meter.stopMs(), threadCpuNs() - cpu);
        s.manager->waitForSavedRecords();
    }
    state.SetLabel(state.range(0) == 0 ? "add" : state.range(0) == 1 ? "edit" : "delete");
}

void BM_FirstKeystrokeWhenShown(benchmark::State &state)
{
    Site &s = site();
    bench::MainLoopStallMeter meter;
    for (auto _ : state) {
        meter.start();
        const qint64 cpu = threadCpuNs();
        auto tab = shownTab(s);
        tab->searchField()->setText(QStringLiteral("g"));
        tab->contactTableViewController()->outlineView()->viewport()->repaint();
        QCoreApplication::processEvents();
        report(state, meter.stopMs(), threadCpuNs() - cpu);
        if (tab->split().currentModel()->rowCount() != kRecords)
            state.SkipWithError("not every record found");
        state.PauseTiming();
        tab.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(BM_Refresh)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Edit)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstKeystrokeWhenShown)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
