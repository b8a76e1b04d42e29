// The connection-alive timer's tick on the main thread: it stores the time in the standard defaults, here a
// store of 20,000 small keys (drafts, switches and markers of a long-used account). Goal: under 0.1 ms.
#include "chat/QVConnectionTimer.h"
#include "foundation/UserDefaults.h"

#include <QDateTime>

#include <benchmark/benchmark.h>

using namespace tarnel::chat;
using namespace tarnel;

namespace {

void BM_ConnectionAliveTick(benchmark::State &state)
{
    QVariantMap values;
    for (int i = 0; i < state.range(0); ++i)
        values.insert(QStringLiteral("com.corvanta.bench.key.%1").arg(i), QStringLiteral("value %1").arg(i));
    StandardDefaults().setObjects(values);
    StandardDefaults().flush();
    const QString user = QStringLiteral("1001@xmpp.site");
    for (auto _ : state)
        QVConnectionTimer::saveTimestamp(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0, user);
    StandardDefaults().remove(values.keys());
}
BENCHMARK(BM_ConnectionAliveTick)->Arg(0)->Arg(20000)->Unit(benchmark::kMicrosecond);

} // namespace
