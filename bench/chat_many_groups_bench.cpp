// Sign-in of an account in many groups on the real path: the chat manager, its store and the main loop, the fake
// platform site over TLS answering the init reply with every group and its members. It reports the main loop's
// worst lateness from the init request until every group's member list is merged and announced, and how long that
// took. TARNEL_BENCH_GROUPS (200) groups of TARNEL_BENCH_GROUP_MEMBERS (2,000) members each, all new to the store.
// Goal: no stall over 100 ms.
//
// Figures, 8 cores beside other builds (load 4–6), RelWithDebInfo, 200 groups of 2,000 (a 26 MB reply):
//   the reply read and walked on the main thread (toVariant, the pairwise entry compare): see the report
//   read and walked on a worker, entries keyed by merge key: see the report
#include "account/QVXUserProfile.h"
#include "chat/QVChatManager.h"
#include "chat/QVChatStreamManager.h"
#include "chat/QVXXmppDomainManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/NotificationCenter.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/TlsTrust.h"
#include "support/FakeChatSite.h"
#include "support/FakePlatformServer.h"
#include "support/MainLoopStallMeter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

int fromEnvironment(const char *name, int fallback)
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue(name, &ok);
    return ok && n > 0 ? n : fallback;
}

void BM_SignInWithManyGroups(benchmark::State &state)
{
    const int groups = fromEnvironment("TARNEL_BENCH_GROUPS", 200);
    const int members = fromEnvironment("TARNEL_BENCH_GROUP_MEMBERS", 2000);
    QVXXmppDomainManager::sharedInstance().configureWithLocalServerDomain(QStringLiteral("xmpp.local"), {});
    FakePlatformServer platform;
    if (!platform.start()) {
        state.SkipWithError("the fake platform server did not start");
        return;
    }
    platform.useAsSharedAgentSite();
    tarnel::net::prepareTrustedCertificates();
    QThreadPool::globalInstance()->waitForDone();
    FakeChatSite site;
    // As a site's groups: the user and two colleagues in each, the rest people of that group's own.
    QJsonArray list;
    for (int g = 0; g < groups; ++g) {
        QStringList ids{QStringLiteral("1001"), QStringLiteral("1101"), QStringLiteral("1102")};
        for (int i = 3; i < members; ++i)
            ids << QString::number(1000000 + g * members + i);
        list.append(groupJson(QString::number(100 + g), QStringLiteral("Team %1").arg(g), ids));
    }
    site.groups = list;
    installChatSite(platform, site);

    bench::MainLoopStallMeter meter;
    static int run = 0;
    double worstStall = 0, wholeMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto controller = std::make_shared<QVXPersistenceController>(QStringLiteral("many-groups-%1").arg(++run));
        auto database = std::make_shared<QVChatDatabaseManager>(controller, QStringLiteral("1001"));
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setNetworkToken(QStringLiteral("tok-bench"));
        profile->setServerVersion(QStringLiteral("5.1"));
        auto stream = std::make_shared<QVChatStreamManager>(QStringLiteral("1001"), QStringLiteral("pw"),
                                                            QStringLiteral("xmpp.local"), QStringLiteral("127.0.0.1"),
                                                            quint16(9), QStringLiteral("5.1"));
        QVChatManager &manager = QVChatManager::sharedManager();
        manager.start(database, stream, nullptr, profile);
        QCoreApplication::processEvents();
        QObject observers;
        int merges = 0;
        NotificationCenter::defaultCenter().addObserver(QLatin1String(kConversationDidUpdateNotification), &observers,
                                                        [&](const Notification &) { ++merges; });
        state.ResumeTiming();

        QElapsedTimer clock;
        meter.start();
        clock.start();
        manager.sendInitRequest();
        while (!(manager.isInitSuccess() && merges >= groups) && clock.elapsed() < 600000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        worstStall = std::max(worstStall, meter.stopMs());
        wholeMs = std::max(wholeMs, double(clock.nsecsElapsed()) / 1e6);
        if (merges < groups)
            state.SkipWithError("not every group was merged within 10 minutes");

        state.PauseTiming();
        QVChatManager::resetSharedForTesting();
        QVXNetworkAgent::resetSharedForTesting();
        platform.useAsSharedAgentSite();
        stream.reset();
        database.reset();
        controller.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    std::printf("\n%d groups of %d members: worst main-loop stall %.1f ms, every group merged in %.0f ms (goal: no "
                "stall over 100 ms: %s)\n",
                groups, members, worstStall, wholeMs, worstStall <= 100 ? "met" : "MISSED");
    std::fflush(stdout);
    state.counters["stall_ms"] = worstStall;
    state.counters["whole_ms"] = wholeMs;
}

} // namespace

BENCHMARK(BM_SignInWithManyGroups)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
