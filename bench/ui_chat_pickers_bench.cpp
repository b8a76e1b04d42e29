// The chat contact picker over 20,000 phonebook chat users, offscreen, on the main thread:
//   BM_PickerKeystroke: one keystroke in the picker's search field, the list painted after it. Arg 0: the first
//     letter ("" → "e": most records); arg 1: a longer word few records share ("given12" → "given123").
//     Goal: 16 ms or less of main-thread time.
//   BM_PickerOpening: the sheet made, handed the 20,000 records, shown and painted, then the search's
//     preparation running on the following turns of the event loop until done. Counters: the opening's own
//     main-thread time and the longest turn after it. Goal: no stretch over 16 ms of main-thread time.
//   BM_PickerConfigure: the picker handed the 20,000 records and its whole search preparation run at once
//     (each record's sixteen fields folded once, the sort order), as a search typed right away makes it.
#include "directory/QVXPhonebookManager.h"
#include "directory/QVXPhonebookRecord.h"
#include "ui/chat/pickers/ChatPickerWidgets.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QListView>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>

using namespace tarnel;

namespace {

constexpr int kPickerRecords = 20000;

qint64 pickerThreadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

const QList<QVXPhonebookRecordPtr> &pickerRecords()
{
    static const QList<QVXPhonebookRecordPtr> records = [] {
        QList<QVXPhonebookRecordPtr> out;
        for (int i = 0; i < kPickerRecords; ++i) {
            auto r = QVXPhonebookRecord::create();
            r->setRecordId(QString::number(100000 + i));
            r->setFirstName(QStringLiteral("Given%1").arg(i));
            r->setLastName(i % 7 == 0 ? QStringLiteral("Müller") : QStringLiteral("Family%1").arg(i % 500));
            r->setCompany(QStringLiteral("Société %1").arg(i % 40));
            r->setDepartment(QStringLiteral("Department %1").arg(i % 25));
            r->setEmail(QStringLiteral("given%1@example.com").arg(i));
            r->setPhoneNum(QString::number(5550000 + i));
            r->setImUser(QString::number(100000 + i));
            out.append(r);
        }
        // In the phonebook's order, as the screens hand them over.
        QVXPhonebookManager::sortRecords(out);
        return out;
    }();
    return records;
}

void BM_PickerKeystroke(benchmark::State &state)
{
    QVKIMContactSelectionViewController sheet;
    sheet.resize(400, 700);
    sheet.setCanSelectMultipleContact(true);
    sheet.configure(pickerRecords(), {}, nullptr);
    sheet.show();
    while (!sheet.picker().isFilled())
        QCoreApplication::processEvents();
    const QString before = state.range(0) == 0 ? QString() : QStringLiteral("given12");
    const QString after = state.range(0) == 0 ? QStringLiteral("e") : QStringLiteral("given123");
    double cpuMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sheet.searchField()->setText(before);
        QCoreApplication::processEvents();
        state.ResumeTiming();
        const qint64 start = pickerThreadCpuNs();
        sheet.searchField()->setText(after);
        sheet.tableView()->viewport()->repaint();
        cpuMs = std::max(cpuMs, double(pickerThreadCpuNs() - start) / 1e6);
    }
    state.counters["rows"] = double(sheet.picker().currentRecords().size());
    state.counters["longest_cpu_ms"] = cpuMs;
}
BENCHMARK(BM_PickerKeystroke)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PickerOpening(benchmark::State &state)
{
    pickerRecords();
    double openingMs = 0;
    double longestTurnMs = 0;
    int turns = 0;
    for (auto _ : state) {
        const qint64 start = pickerThreadCpuNs();
        QVKIMContactSelectionViewController sheet;
        sheet.resize(400, 700);
        sheet.configure(pickerRecords(), {}, nullptr);
        sheet.show();
        sheet.repaint();
        openingMs = std::max(openingMs, double(pickerThreadCpuNs() - start) / 1e6);
        turns = 0;
        while (!sheet.picker().isFilled()) {
            const qint64 turnStart = pickerThreadCpuNs();
            QCoreApplication::processEvents();
            longestTurnMs = std::max(longestTurnMs, double(pickerThreadCpuNs() - turnStart) / 1e6);
            ++turns;
        }
    }
    state.counters["opening_cpu_ms"] = openingMs;
    state.counters["longest_turn_cpu_ms"] = longestTurnMs;
    state.counters["turns"] = turns;
}
BENCHMARK(BM_PickerOpening)->Unit(benchmark::kMillisecond);

void BM_PickerConfigure(benchmark::State &state)
{
    ChatContactPicker picker;
    for (auto _ : state) {
        picker.configure(pickerRecords(), {}, nullptr);
        picker.finishFill();
    }
    state.counters["records"] = double(picker.allRecords().size());
}
BENCHMARK(BM_PickerConfigure)->Unit(benchmark::kMillisecond);

} // namespace
