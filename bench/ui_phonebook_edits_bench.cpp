// The phonebook tab over 20,000 server records against the fake platform site (offscreen), measured as the
// main thread's longest stall (how late a 2 ms timer fires at worst; MainLoopStallMeter) while the user:
//   BM_Refresh: presses Refresh: the whole phonebook fetched, merged into the manager, the cache written and
//     the list reloaded.
//   BM_Edit: adds a record (arg 0), changes one (arg 1) or deletes one (arg 2) through the tab, from the
//     request to the list showing the change; the cache is written behind it.
//   BM_FirstShow: the first show of a tab the session made and prepared hidden, as the main screen does: shown,
//     laid out and painted.
//   BM_MadeAtSignIn: the tab made and handed its sources, hidden, as the main screen does at sign-in: the
//     server list's first load, until its search texts and its detail pages are made behind it. The first
//     iteration is the first tab of the process (its widgets' first layout and text made cold).
//   BM_FirstKeystrokeWhenShown: shows the tab and, once its search texts are made (on a worker), types the
//     first letter ("g": every record); the stall is the worst of the whole stretch from the show on.
// Goal for each: 16 ms or less. cpu_ms: the main thread's CPU time of the measured stretch as a whole;
// longest_pass_ms: the main thread's CPU time of its longest pass of the event loop within it.
#include "support/FakeDirectorySite.h"
#include "support/FakePlatformServer.h"
#include "support/MainLoopStallMeter.h"
#include "support/PassCpuMeter.h"
#include "support/PhonebookFixtures.h"

#include "account/QVXUserProfile.h"
#include "directory/ContactNameOrder.h"
#include "directory/QVCorvantaContacts.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Localization.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/TlsTrust.h"
#include "ui/phonebook/PhonebookWidgets.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeView>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>

using namespace tarnel;
using namespace tarnel::test;
using tarnel::bench::PassCpuMeter;
using tarnel::bench::threadCpuNs;

namespace {

constexpr int kRecords = 20000;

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
        // What the program has done before the phonebook is made or refreshed: the trusted certificates loaded
        // (at start, on a worker: without this the first fetch loads the system store on the main thread, 120-290
        // ms), and the fonts, the strings table, the line edits' clear icon and text in the window's font loaded
        // for the sign-in window.
        net::trustedSslConfiguration();
        {
            QLineEdit warm;
            warm.setClearButtonEnabled(true);
            warm.setPlaceholderText(localizedString(QStringLiteral("com.corvanta.tarnel.login.server.placeholder")));
            warm.resize(200, 30);
            (void)warm.grab();
        }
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

// The tab's work behind its making is done: its search texts made (on a worker) and its detail pages made.
bool settled(QVKPhonebookViewController &tab)
{
    return !tab.split().corvantaContacts()->isPreparingSearch() && tab.detailPane()->count() == 3;
}

std::unique_ptr<QVKPhonebookViewController> shownTab(Site &s)
{
    auto tab = std::make_unique<QVKPhonebookViewController>();
    tab->setSources(s.sources());
    tab->resize(1000, 700);
    tab->show();
    turnUntil([&] { return settled(*tab); });
    return tab;
}

// The worst stall is the iteration's time; cpu_ms the main thread's CPU over the whole stretch (the mean of the
// iterations), longest_pass_ms the CPU of its longest pass of the event loop (the longest of all iterations; the
// goal's measure when the machine is loaded). Both gathered over the iterations: a counter set afresh in each
// iteration with kAvgIterations showed the last iteration's value divided by their number.
void report(benchmark::State &state, double worstStallMs, qint64 cpuNs, PassCpuMeter &passes)
{
    state.SetIterationTime(worstStallMs / 1e3);
    auto &cpu = state.counters["cpu_ms"];
    cpu = benchmark::Counter(cpu.value + double(cpuNs) / 1e6, benchmark::Counter::kAvgIterations);
    auto &longest = state.counters["longest_pass_ms"];
    longest = benchmark::Counter(std::max(longest.value, passes.stopMs()));
}

void BM_Refresh(benchmark::State &state)
{
    Site &s = site();
    auto tab = shownTab(s);
    bench::MainLoopStallMeter meter;
    PassCpuMeter passes;
    for (auto _ : state) {
        int fetched = 0;
        QObject context;
        NotificationCenter::defaultCenter().addObserver(QVXPhonebookRecordsFetchedNotification, &context,
                                                        [&](const Notification &) { ++fetched; });
        meter.start();
        passes.start();
        const qint64 cpu = threadCpuNs();
        tab->tab().refresh();
        // Until the list shows the fetch and the cache's copy is taken: both go on over several turns.
        turnUntil([&] {
            return fetched > 0 && QVXNetworkAgent::sharedInstance()->runningRequestCount() == 0
                && !tab->split().corvantaContacts()->isReloading() && !s.manager->isCopyingForSave();
        });
        QCoreApplication::processEvents();
        const qint64 used = threadCpuNs() - cpu;
        report(state, meter.stopMs(), used, passes);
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
    PassCpuMeter passes;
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
        passes.start();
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
        turnUntil([&] {
            return split.requestsInFlight() == 0 && !split.corvantaContacts()->isReloading()
                && !s.manager->isCopyingForSave();
        });
        QCoreApplication::processEvents();
        report(state, meter.stopMs(), threadCpuNs() - cpu, passes);
        s.manager->waitForSavedRecords();
    }
    state.SetLabel(state.range(0) == 0 ? "add" : state.range(0) == 1 ? "edit" : "delete");
}

void BM_FirstKeystrokeWhenShown(benchmark::State &state)
{
    Site &s = site();
    bench::MainLoopStallMeter meter;
    PassCpuMeter passes;
    for (auto _ : state) {
        meter.start();
        passes.start();
        const qint64 cpu = threadCpuNs();
        auto tab = shownTab(s);
        tab->searchField()->setText(QStringLiteral("g"));
        tab->contactTableViewController()->outlineView()->viewport()->repaint();
        QCoreApplication::processEvents();
        report(state, meter.stopMs(), threadCpuNs() - cpu, passes);
        // Every record has a "g" but those BM_Edit added or renamed ("BenchN Person").
        int expected = 0;
        for (const QVXPhonebookRecordPtr &r : s.manager->allLocalRecord())
            expected += r->firstName().startsWith(QLatin1String("Bench")) ? 0 : 1;
        if (tab->split().currentModel()->rowCount() != expected) {
            state.SkipWithError("not every record found");
            break;
        }
        state.PauseTiming();
        tab.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}

// The tab's first show as the program has it: the main screen makes every pane with the session (the tab made,
// handed its sources, its search texts and detail pages made behind it, hidden); the user's first click on the
// side menu's Phonebook shows it, laid out and painted with 20,000 records.
void BM_FirstShow(benchmark::State &state)
{
    Site &s = site();
    bench::MainLoopStallMeter meter;
    PassCpuMeter passes;
    for (auto _ : state) {
        state.PauseTiming();
        auto tab = std::make_unique<QVKPhonebookViewController>();
        tab->setSources(s.sources());
        tab->resize(1000, 700);
        turnUntil([&] { return settled(*tab); });
        state.ResumeTiming();
        meter.start();
        passes.start();
        const qint64 cpu = threadCpuNs();
        tab->show();
        QWidget *list = tab->contactTableViewController()->outlineView()->viewport();
        bool painted = false;
        struct PaintSeen : QObject {
            bool *seen;
            explicit PaintSeen(bool *s) : seen(s) {}
            bool eventFilter(QObject *, QEvent *e) override
            {
                if (e->type() == QEvent::Paint)
                    *seen = true;
                return false;
            }
        } seen(&painted);
        list->installEventFilter(&seen);
        turnUntil([&] { return painted; });
        QCoreApplication::processEvents();
        report(state, meter.stopMs(), threadCpuNs() - cpu, passes);
        list->removeEventFilter(&seen);
        state.PauseTiming();
        tab.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}

// The tab as the main screen makes it with the session: made, handed its sources (the phonebook's 20,000 records
// loaded into the list), hidden, until the search texts and the detail pages are made behind it.
void BM_MadeAtSignIn(benchmark::State &state)
{
    Site &s = site();
    bench::MainLoopStallMeter meter;
    PassCpuMeter passes;
    for (auto _ : state) {
        meter.start();
        passes.start();
        const qint64 cpu = threadCpuNs();
        auto tab = std::make_unique<QVKPhonebookViewController>();
        tab->setSources(s.sources());
        tab->resize(1000, 700);
        turnUntil([&] { return settled(*tab); });
        QCoreApplication::processEvents();
        report(state, meter.stopMs(), threadCpuNs() - cpu, passes);
        if (tab->split().corvantaContacts()->contacts().size() != s.manager->allLocalRecord().size()) {
            state.SkipWithError("not every record loaded");
            break;
        }
        state.PauseTiming();
        tab.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(BM_MadeAtSignIn)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstShow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refresh)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Edit)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstKeystrokeWhenShown)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
