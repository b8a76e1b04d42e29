// The phonebook tab over a server phonebook of 20,000 records, offscreen, on the main thread:
//   BM_TabFirstShown: the tab made over the session's phonebook (its server list's first load: every record's
//     search text and sort key, the groups) and painted once. Goal: 50 ms or less.
//   BM_ServerListFirstLoad: the part of the first show that is the server list's first load alone.
//   BM_SearchKeystroke: one keystroke in the search field, the list painted after it. Arg 0: the first letter
//     ("g": every record); arg 1: the last letter of a name a few records share ("given12" → "given123": 111
//     records). Goal: 16 ms or less.
//   BM_FirstKeystroke: the first keystroke ("g": every record) on a tab just shown. Arg 0: right after the first
//     paint, before the event loop has turned once, so the search makes every record's search text first (the
//     worst case); arg 1: once the event loop has made them behind the list, a slice per turn (a user typing a
//     moment later; longest_turn_ms: the longest of those turns, turns: how many). Goal: 16 ms or less.
//   BM_ScrollWholeList: the whole list scrolled a page at a time from top to bottom, each page painted; the
//     time is the longest page (the main thread's worst slice; longest_cpu_ms: the longest page's own CPU time,
//     without the waits for a core that a loaded machine adds). Goal: 16 ms or less.
#include "support/PhonebookFixtures.h"

#include "account/QVXUserProfile.h"
#include "directory/ContactNameOrder.h"
#include "directory/ContactOutlineModel.h"
#include "directory/QVCorvantaContacts.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/UserDefaults.h"
#include "ui/phonebook/PhonebookWidgets.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollBar>
#include <QTreeView>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>

using namespace tarnel;

namespace {

constexpr int kPhonebookRecords = 20000;

// The main thread's own CPU time: under load a wall-clock slice also holds the time the thread waited for a core.
qint64 threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct PhonebookWorld {
    std::shared_ptr<QVXUserProfile> profile;
    std::unique_ptr<QVXPhonebookManager> manager;

    PhonebookSplit::Sources sources() const
    {
        PhonebookSplit::Sources s;
        s.userProfile = profile;
        s.phonebookManager = manager.get();
        s.placeCall = [](const QString &, const QString &, bool) { return true; };
        return s;
    }
};

PhonebookWorld &phonebookWorld()
{
    static PhonebookWorld *w = [] {
        auto *made = new PhonebookWorld;
        UserDefaults::standard().setString(ContactNameOrder::displayOrderSettingKey(), "givenNameFirst");
        made->profile = std::make_shared<QVXUserProfile>();
        made->profile->setServer(QStringLiteral("bench.example.com"));
        made->profile->setExtension(QStringLiteral("1001"));
        made->manager = std::make_unique<QVXPhonebookManager>(made->profile);
        for (const QJsonValue &json : test::phonebookRecordsJson(kPhonebookRecords))
            made->manager->addRecord(QVXPhonebookRecord::fromJSON(json.toObject()), false);
        return made;
    }();
    return *w;
}

std::unique_ptr<QVKPhonebookViewController> shownTab(const PhonebookWorld &w)
{
    auto tab = std::make_unique<QVKPhonebookViewController>();
    tab->setSources(w.sources());
    tab->resize(1000, 700);
    tab->show();
    QCoreApplication::processEvents();
    return tab;
}

void BM_TabFirstShown(benchmark::State &state)
{
    PhonebookWorld &w = phonebookWorld();
    // Where the time goes: the widgets made, the sources handed over (the lists loaded), the first paint.
    qint64 made = 0;
    qint64 loaded = 0;
    qint64 painted = 0;
    QElapsedTimer clock;
    for (auto _ : state) {
        clock.start();
        auto tab = std::make_unique<QVKPhonebookViewController>();
        made += clock.nsecsElapsed();
        clock.start();
        tab->setSources(w.sources());
        tab->resize(1000, 700);
        loaded += clock.nsecsElapsed();
        clock.start();
        const QPixmap shown = tab->grab();
        benchmark::DoNotOptimize(shown.cacheKey());
        painted += clock.nsecsElapsed();
        state.PauseTiming();
        if (tab->split().currentModel()->rowCount() == 0)
            state.SkipWithError("the list is empty");
        tab.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["made_ms"] = double(made) / 1e6 / n;
    state.counters["loaded_ms"] = double(loaded) / 1e6 / n;
    state.counters["painted_ms"] = double(painted) / 1e6 / n;
}

void BM_ServerListFirstLoad(benchmark::State &state)
{
    PhonebookWorld &w = phonebookWorld();
    for (auto _ : state) {
        auto list = std::make_unique<QVCorvantaContacts>();
        list->setPhonebookManager(w.manager.get());
        list->reloadPhonebookRecords();
        state.PauseTiming();
        if (list->rowCount() == 0)
            state.SkipWithError("the list is empty");
        list.reset();
        state.ResumeTiming();
    }
}

void BM_SearchKeystroke(benchmark::State &state)
{
    PhonebookWorld &w = phonebookWorld();
    auto tab = shownTab(w);
    struct Keystroke {
        const char *before;
        const char *after;
    };
    const Keystroke keystrokes[] = {{"", "g"}, {"given12", "given123"}};
    const Keystroke &k = keystrokes[state.range(0)];
    QLineEdit *field = tab->searchField();
    QWidget *list = tab->contactTableViewController()->outlineView()->viewport();
    for (auto _ : state) {
        state.PauseTiming();
        field->setText(QString::fromUtf8(k.before));
        list->repaint();
        QCoreApplication::processEvents();
        state.ResumeTiming();
        field->setText(QString::fromUtf8(k.after));
        list->repaint();
    }
    state.SetLabel(std::string(k.before) + " -> " + k.after);
}

void BM_FirstKeystroke(benchmark::State &state)
{
    PhonebookWorld &w = phonebookWorld();
    qint64 longestTurn = 0;
    int turns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto tab = std::make_unique<QVKPhonebookViewController>();
        tab->setSources(w.sources());
        tab->resize(1000, 700);
        const QPixmap shown = tab->grab();
        benchmark::DoNotOptimize(shown.cacheKey());
        QWidget *list = tab->contactTableViewController()->outlineView()->viewport();
        if (state.range(0) == 1) {
            turns = 0;
            while (tab->split().corvantaContacts()->isPreparingSearch()) {
                const qint64 cpuBefore = threadCpuNs();
                QCoreApplication::processEvents();
                longestTurn = std::max(longestTurn, threadCpuNs() - cpuBefore);
                ++turns;
            }
        }
        state.ResumeTiming();
        tab->searchField()->setText(QStringLiteral("g"));
        list->repaint();
        state.PauseTiming();
        if (tab->split().currentModel()->rowCount() != kPhonebookRecords)
            state.SkipWithError("not every record found");
        tab.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    if (state.range(0) == 1) {
        state.counters["longest_turn_ms"] = double(longestTurn) / 1e6;
        state.counters["turns"] = turns;
    }
    state.SetLabel(state.range(0) == 0 ? "right after the first paint" : "search texts made behind the list");
}

void BM_ScrollWholeList(benchmark::State &state)
{
    PhonebookWorld &w = phonebookWorld();
    auto tab = shownTab(w);
    QTreeView *outline = tab->contactTableViewController()->outlineView();
    QScrollBar *bar = outline->verticalScrollBar();
    qint64 longestOverall = 0;
    qint64 longestCpu = 0;
    int pages = 0;
    QElapsedTimer slice;
    for (auto _ : state) {
        bar->setValue(0);
        QCoreApplication::processEvents();
        qint64 longest = 0;
        pages = 0;
        while (bar->value() < bar->maximum()) {
            slice.start();
            const qint64 cpuBefore = threadCpuNs();
            bar->setValue(bar->value() + bar->pageStep());
            outline->viewport()->repaint();
            QCoreApplication::processEvents();
            longest = std::max(longest, slice.nsecsElapsed());
            longestCpu = std::max(longestCpu, threadCpuNs() - cpuBefore);
            ++pages;
        }
        longestOverall = std::max(longestOverall, longest);
        state.SetIterationTime(double(longest) / 1e9);
    }
    state.counters["pages"] = pages;
    state.counters["longest_ms"] = double(longestOverall) / 1e6;
    state.counters["longest_cpu_ms"] = double(longestCpu) / 1e6;
}

} // namespace

BENCHMARK(BM_TabFirstShown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerListFirstLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchKeystroke)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstKeystroke)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollWholeList)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
