// The server phonebook at company size (20,000 records):
//   BM_LoadCache            sign-in: read the cache file and build the indexes        goal <= 100 ms
//   BM_LoadCacheFirstInProcess   the same load as sign-in does it (decoded on a worker, taken over on the main
//                           thread), the first in a fresh process: no heap pages and no first-use costs ready
//   BM_LookupPhoneNumber    number-to-record look-up (hits, and misses)               goal <= 5 us
//   BM_LookupRecordId / BM_LookupImUser / BM_LookupSmsUsername   the other look-ups
//   BM_BuildSmsIndex        the first SMS user-name look-up (formats every number once)
//   BM_ParseReply           the server's JSON reply into records
//   BM_MergeAndSave         a refresh: merge 20,000 fetched records (500 changed, 100 new, 100 gone), save
#include "account/QVUtilities.h"
#include "account/QVXUserProfile.h"
#include "directory/QVXGetPhonebookRequest.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/UserDefaults.h"
#include "support/PhonebookFixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QJsonArray>
#include <QJsonDocument>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace tarnel;
using namespace tarnel::test;

namespace {

constexpr int kRecords = 20000;

std::shared_ptr<QVXUserProfile> profile()
{
    static auto p = [] {
        auto x = std::make_shared<QVXUserProfile>();
        x->setServer("bench.example.com");
        x->setExtension("201");
        return x;
    }();
    return p;
}

const QJsonArray &replyJson()
{
    static const QJsonArray json = phonebookRecordsJson(kRecords);
    return json;
}

QList<QVXPhonebookRecordPtr> parsedRecords()
{
    QVXGetPhonebookRequest::Parsed parsed;
    if (!QVXGetPhonebookRequest::parseResponse(replyJson(), &parsed))
        qFatal("the phonebook reply does not parse");
    return parsed.records;
}

// Writes the 20,000-record cache file once.
void ensureCacheFile()
{
    static bool done = false;
    if (done)
        return;
    // A bench locale names no country; SMS user names of the fixtures' numbers need the region a user sets.
    StandardDefaults().setString(QVUtilities::defaultRegionSettingKey(), QStringLiteral("US"));
    QVXPhonebookManager writer(profile());
    QVXGetPhonebookRequest::merge(writer, parsedRecords(), true);
    if (writer.recordCount() != kRecords)
        qFatal("the phonebook cache was not written");
    done = true;
}

// A manager loaded from the cache, kept for the look-up benchmarks.
QVXPhonebookManager &loaded()
{
    static std::unique_ptr<QVXPhonebookManager> m = [] {
        ensureCacheFile();
        auto x = std::make_unique<QVXPhonebookManager>(profile());
        x->loadRecords();
        return x;
    }();
    return *m;
}

void BM_LoadCache(benchmark::State &state)
{
    ensureCacheFile();
    for (auto _ : state) {
        auto m = std::make_unique<QVXPhonebookManager>(profile());
        QElapsedTimer t;
        t.start();
        m->loadRecords();
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        if (m->recordCount() != kRecords)
            state.SkipWithError("records missing");
        benchmark::DoNotOptimize(m.get());
    }
    QVXPhonebookManager probe(profile());
    state.counters["file_MiB"] = double(QFileInfo(probe.path()).size()) / (1024.0 * 1024.0);
    state.counters["records"] = kRecords;
}
BENCHMARK(BM_LoadCache)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The first load in a process is the bench's own program run again with this variable naming the cache file
// to copy in: it then runs only BM_ColdLoadChild, which prints "first_load_ns=<n>".
constexpr char kFirstLoadCacheEnv[] = "TARNEL_BENCH_PHONEBOOK_FIRST_LOAD";

void BM_ColdLoadChild(benchmark::State &state)
{
    const QString source = qEnvironmentVariable(kFirstLoadCacheEnv);
    auto m = std::make_unique<QVXPhonebookManager>(profile());
    // Copied in untimed: the file is in the page cache either way, as at a start after an earlier run.
    for (const QString &suffix : {QString(), QStringLiteral(".hierarchy")}) {
        QFile::remove(m->path() + suffix);
        if (QFile::exists(source + suffix) && !QFile::copy(source + suffix, m->path() + suffix))
            state.SkipWithError("the cache file was not copied");
    }
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        m->loadRecordsInBackground(false);
        m->waitForLoadedRecords();
        const qint64 ns = t.nsecsElapsed();
        state.SetIterationTime(double(ns) / 1e9);
        std::printf("first_load_ns=%lld records=%lld\n", static_cast<long long>(ns),
                    static_cast<long long>(m->recordCount()));
        std::fflush(stdout);
    }
}

[[maybe_unused]] const bool kColdChildRegistered = [] {
    if (std::getenv(kFirstLoadCacheEnv))
        benchmark::RegisterBenchmark("BM_ColdLoadChild", BM_ColdLoadChild)->Iterations(1)->UseManualTime();
    return true;
}();

void BM_LoadCacheFirstInProcess(benchmark::State &state)
{
    if (std::getenv(kFirstLoadCacheEnv)) {
        state.SkipWithError("runs in the parent only");
        return;
    }
    ensureCacheFile();
    QVXPhonebookManager source(profile());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kFirstLoadCacheEnv), source.path());
    for (auto _ : state) {
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--benchmark_filter=^BM_ColdLoadChild/")});
        if (!child.waitForFinished(300000) || child.exitCode() != 0) {
            state.SkipWithError("the fresh process did not finish");
            return;
        }
        qint64 ns = -1;
        qint64 records = 0;
        for (const QByteArray &line : child.readAllStandardOutput().split('\n'))
            if (line.startsWith("first_load_ns="))
                for (const QByteArray &field : line.split(' ')) {
                    const QList<QByteArray> kv = field.split('=');
                    if (kv.size() == 2 && kv[0] == "first_load_ns")
                        ns = kv[1].toLongLong();
                    else if (kv.size() == 2 && kv[0] == "records")
                        records = kv[1].toLongLong();
                }
        if (ns < 0 || records != kRecords) {
            state.SkipWithError("the fresh process loaded no phonebook");
            return;
        }
        state.SetIterationTime(double(ns) / 1e9);
    }
    state.counters["records"] = kRecords;
}
BENCHMARK(BM_LoadCacheFirstInProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

template<typename Lookup> void runLookups(benchmark::State &state, const QStringList &keys, Lookup &&lookup)
{
    qsizetype i = 0;
    qint64 found = 0;
    for (auto _ : state) {
        found += lookup(keys.at(i)) != nullptr;
        if (++i == keys.size())
            i = 0;
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
    state.counters["hit_ratio"] = double(found) / double(state.iterations());
}

// Keys spread over the whole phonebook in a scattered order, so the look-ups do not walk memory in order.
QStringList keysOf(const std::function<QString(int)> &key)
{
    QStringList keys;
    for (int n = 0; n < 4096; ++n)
        keys << key(1 + int((quint64(n) * 2654435761u) % kRecords));
    return keys;
}

void BM_LookupPhoneNumber(benchmark::State &state)
{
    QVXPhonebookManager &m = loaded();
    const bool hits = state.range(0) != 0;
    const QStringList keys =
        keysOf([hits](int i) { return hits ? phonebookPhoneNumber(i) : QStringLiteral("x%1").arg(i); });
    runLookups(state, keys, [&m](const QString &k) { return m.recordWithPhoneNumber(k); });
}
BENCHMARK(BM_LookupPhoneNumber)->Arg(1)->Arg(0)->ArgName("hits")->Unit(benchmark::kNanosecond);

void BM_LookupRecordId(benchmark::State &state)
{
    QVXPhonebookManager &m = loaded();
    runLookups(state, keysOf([](int i) { return QString::number(i); }),
               [&m](const QString &k) { return m.recordWithId(k); });
}
BENCHMARK(BM_LookupRecordId)->Unit(benchmark::kNanosecond);

void BM_LookupImUser(benchmark::State &state)
{
    QVXPhonebookManager &m = loaded();
    runLookups(state, keysOf([](int i) { return QStringLiteral("u%1").arg(i); }),
               [&m](const QString &k) { return m.recordWithImUser(k, QString()); });
}
BENCHMARK(BM_LookupImUser)->Unit(benchmark::kNanosecond);

void BM_LookupSmsUsername(benchmark::State &state)
{
    QVXPhonebookManager &m = loaded();
    // Matched by the SMS user name of each record's mobile number (the match rule, index already built).
    const QStringList keys =
        keysOf([](int i) { return QVXPhonebookManager::getUsernameForNumber(phonebookMobileNumber(i)); });
    m.externalRecordWithUsername(keys.first());
    runLookups(state, keys, [&m](const QString &k) { return m.externalRecordWithUsername(k); });
}
BENCHMARK(BM_LookupSmsUsername)->Unit(benchmark::kNanosecond);

void BM_BuildSmsIndex(benchmark::State &state)
{
    ensureCacheFile();
    for (auto _ : state) {
        state.PauseTiming();
        auto m = std::make_unique<QVXPhonebookManager>(profile());
        m->loadRecords();
        state.ResumeTiming();
        benchmark::DoNotOptimize(m->externalRecordWithUsername(QStringLiteral("sms_15552000001")));
        state.PauseTiming();
        m.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BuildSmsIndex)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ParseReply(benchmark::State &state)
{
    const QByteArray body = QJsonDocument(replyJson()).toJson(QJsonDocument::Compact);
    for (auto _ : state) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
        QVXGetPhonebookRequest::Parsed parsed;
        if (!QVXGetPhonebookRequest::parseResponse(doc.array(), &parsed) || parsed.records.size() != kRecords)
            state.SkipWithError("reply did not parse");
    }
    state.counters["reply_MiB"] = double(body.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ParseReply)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_MergeAndSave(benchmark::State &state)
{
    ensureCacheFile();
    for (auto _ : state) {
        state.PauseTiming();
        auto m = std::make_unique<QVXPhonebookManager>(profile());
        m->loadRecords();
        // The next reply: records 101..20100, of which every 40th renamed.
        QJsonArray next = phonebookRecordsJson(kRecords, 101);
        for (int k = 0; k < next.size(); k += 40) {
            QJsonObject o = next.at(k).toObject();
            o.insert(QStringLiteral("firstname"), QStringLiteral("Renamed"));
            next.replace(k, o);
        }
        QVXGetPhonebookRequest::Parsed parsed;
        QVXGetPhonebookRequest::parseResponse(next, &parsed);
        state.ResumeTiming();
        QVXGetPhonebookRequest::merge(*m, parsed.records, true);
        state.PauseTiming();
        if (m->recordCount() != kRecords)
            state.SkipWithError("merge lost records");
        // Put the original cache back for the next round.
        QVXGetPhonebookRequest::merge(*m, parsedRecords(), true);
        m.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MergeAndSave)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
