// Settings store setters as the caller's thread pays for them, on stores of 0, 2,000 and 20,000 small keys,
// while the writer thread writes in the background as it does in the program. Goal: 50 µs or less per setter
// at 20,000 keys, whatever the store's size. Beside them a setter followed by flush(): one whole-file write,
// which is what every setter cost its caller before the writes moved to the writer thread.
#include "foundation/Paths.h"
#include "foundation/UserDefaults.h"

#include <benchmark/benchmark.h>

#include <memory>

using tarnel::UserDefaults;

namespace {

std::unique_ptr<UserDefaults> storeOf(int keys)
{
    static int serial = 0;
    const QString path = tarnel::Paths::configDir() + QStringLiteral("/bench-%1.json").arg(++serial);
    auto d = std::make_unique<UserDefaults>(path, false);
    QVariantMap values;
    for (int i = 0; i < keys; ++i)
        values.insert(QStringLiteral("com.corvanta.bench.key.%1").arg(i), QStringLiteral("value %1").arg(i));
    d->setObjects(values);
    d->flush();
    return d;
}

// The connection-alive record: one key changed over and over.
void BM_Setter(benchmark::State &state)
{
    const auto d = storeOf(int(state.range(0)));
    const quint64 before = d->writeCount();
    double now = 1.7e9;
    for (auto _ : state)
        d->setDictionary(QStringLiteral("1001@xmpp.site"), QVariantMap{{QStringLiteral("alive"), now += 1}});
    // The writer's writes during the last run: about one a second, whatever the number of setters.
    state.counters["file writes"] = double(d->writeCount() - before);
}
BENCHMARK(BM_Setter)->Arg(0)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// Drafts, switches and markers: a new key each time, the store growing as it goes.
void BM_SetterOfANewKey(benchmark::State &state)
{
    const auto d = storeOf(int(state.range(0)));
    int i = 0;
    for (auto _ : state)
        d->setString(QStringLiteral("com.corvanta.draft.%1").arg(++i), QStringLiteral("draft text"));
}
BENCHMARK(BM_SetterOfANewKey)->Arg(0)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_SetterThenFlush(benchmark::State &state)
{
    const auto d = storeOf(int(state.range(0)));
    qint64 i = 0;
    for (auto _ : state) {
        d->setInteger(QStringLiteral("counter"), ++i);
        d->flush();
    }
}
BENCHMARK(BM_SetterThenFlush)->Arg(0)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

} // namespace
