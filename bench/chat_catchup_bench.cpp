// Catch-up after a long absence: 100,000 unread messages (50 partners) served by the fake platform server in
// the two unread replies (one-to-one and group request, 50,000 each), from the presence that starts the fetch
// to the last batch parsed and saved: REST over TLS, JSON to stanza, the duplicate look-up, the parser in
// batches of 256 in the child context, each batch saved on the main thread and checked there. Goal: under 2 s,
// with the main thread never held more than 16 ms — measured by a 2 ms timer on the main loop that records
// how late it fires at worst (counter worst_main_stall_ms).
#include "account/QVXUserProfile.h"
#include "chat/QVChatManager.h"
#include "chat/QVConnectionTimer.h"
#include "chat/QVXXmppDomainManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/TlsTrust.h"
#include "support/FakeChatSite.h"
#include "support/FakePlatformServer.h"
#include "support/MainLoopStallMeter.h"
#include "support/PassCpuMeter.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <map>
#include <unistd.h>
#include <cstdlib>
#include <ctime>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

constexpr int kMessages = 100000;
constexpr int kPartners = 50;
const QString kMe = QStringLiteral("1001@xmpp.local");

// With TARNEL_BENCH_MARKS set, each catch-up's start and end on CLOCK_MONOTONIC (seconds) go to stderr: the
// window to cut a profile taken with `perf record -k CLOCK_MONOTONIC` to.
void mark(const char *what)
{
    static const bool wanted = std::getenv("TARNEL_BENCH_MARKS") != nullptr;
    if (!wanted)
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "mark %s %ld.%09ld\n", what, long(now.tv_sec), now.tv_nsec);
}

// CPU time on each of the process's threads (nanoseconds, from /proc), summed by the stage a thread serves:
// the main thread, the child context that parses, the store's writer, Qt's pool (JSON and stanza conversion),
// and the rest (the fake site, the network). Load moves the wall time; these show where the work is.
std::map<QString, double> cpuByStage()
{
    std::map<QString, double> out;
    const QString self = QString::number(getpid());
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid + QStringLiteral("/schedstat")));
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
            continue;
        const double ns = stat.readAll().split(' ').value(0).toDouble();
        const QString name = QString::fromUtf8(comm.readAll()).trimmed();
        QString stage = QStringLiteral("other");
        if (tid == self)
            stage = QStringLiteral("main");
        else if (name.contains(QLatin1String("child")))
            stage = QStringLiteral("child");
        else if (name.startsWith(QLatin1String("chatstore-w")))
            stage = QStringLiteral("writer");
        else if (name.contains(QLatin1String("pooled")))
            stage = QStringLiteral("pool");
        out[stage] += ns;
    }
    return out;
}

QJsonArray unreadHalf(int first, int count)
{
    QJsonArray out;
    for (int n = first; n < first + count; ++n) {
        const double time = 1700000000.0 + n / 1000.0;
        const QString id = QStringLiteral("catchup-kqzmwxyt-%1").arg(qint64(time * 1000));
        out.append(historyChatMessageJson(id, QStringLiteral("%1@xmpp.local").arg(2000 + n % kPartners), kMe,
                                          QStringLiteral("Message number %1 with a little text in it").arg(n), time));
    }
    return out;
}

void BM_CatchUpOf100000UnreadMessages(benchmark::State &state)
{
    QVXXmppDomainManager::sharedInstance().configureWithLocalServerDomain(QStringLiteral("xmpp.local"), {});
    FakePlatformServer platform;
    if (!platform.start()) {
        state.SkipWithError("the fake platform server did not start");
        return;
    }
    platform.setRecording(false);
    platform.useAsSharedAgentSite();
    // As the program does at its start, long before a catch-up: the trusted CAs are read on a worker, not by
    // the first request on the main thread.
    tarnel::net::prepareTrustedCertificates();
    QThreadPool::globalInstance()->waitForDone();
    // The replies are written once: the server's own cost of making them is not the client's.
    const QByteArray oneToOne =
        QJsonDocument(QJsonObject{{"success", true}, {"messages", unreadHalf(0, kMessages / 2)}})
            .toJson(QJsonDocument::Compact);
    const QByteArray group =
        QJsonDocument(QJsonObject{{"success", true}, {"messages", unreadHalf(kMessages / 2, kMessages / 2)}})
            .toJson(QJsonDocument::Compact);
    platform.rest("GET", "v2/get/im/user/*/unread", [oneToOne, group](const RecordedRequest &r) {
        return FakeResponse::jsonText(r.parameter(QStringLiteral("groupchat")) == QLatin1String("1") ? group
                                                                                                     : oneToOne);
    });

    static int run = 0;
    double worstStallMs = 0;
    double viewCopies = 0;
    std::map<QString, double> cpuMs;
    bench::MainLoopStallMeter meter;
    // The longest pass in the main thread's own CPU: what the stall is without the waits for a core.
    bench::PassCpuMeter passCpu;
    double longestPassCpuMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto controller = std::make_shared<QVXPersistenceController>(QStringLiteral("catchup-%1").arg(++run));
        auto database = std::make_shared<QVChatDatabaseManager>(controller, QStringLiteral("1001"));
        Context *main = controller->mainContext();
        // Synchronised once before: a stored message and a connection-alive time, so the unread path runs.
        auto peer = QVContact::contactWithUserId(QStringLiteral("2000"), QString(), main, true);
        auto conversation = QVConversation::conversationWith(database->localContact().get(), peer.get(), main, true);
        QVMessage::newMessageWithUid(QStringLiteral("before"), QStringLiteral("x"), nullptr, peer.get(), true,
                                     QDateTime::fromSecsSinceEpoch(1690000000), true, MessageState::New, QString(),
                                     conversation.get(), main, false);
        controller->save();
        QVConnectionTimer::saveTimestamp(1690000000.5, QStringLiteral("1001"));
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setNetworkToken(QStringLiteral("tok-bench"));
        profile->setServerVersion(QStringLiteral("5.1"));
        QVChatManager &manager = QVChatManager::sharedManager();
        manager.start(database,
                      std::make_shared<QVChatStreamManager>(QStringLiteral("1001"), QStringLiteral("pw"),
                                                            QStringLiteral("xmpp.local"), QStringLiteral("127.0.0.1"),
                                                            quint16(9), QStringLiteral("5.1")),
                      nullptr, profile);
        QCoreApplication::processEvents();
        state.ResumeTiming();

        // Read before the meters start: the bench's own walk over /proc is no pass of the program's.
        const std::map<QString, double> cpuBefore = cpuByStage();
        const quint64 copiesBefore = controller->backgroundContext()->parentViewCopies();
        meter.start();
        passCpu.start();
        mark("start");
        manager.synchronizer()->onlinePresenceDidSend();
        while (manager.fetchMessageState() != 4)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        mark("end");
        worstStallMs = std::max(worstStallMs, meter.stopMs());
        longestPassCpuMs = std::max(longestPassCpuMs, passCpu.stopMs());
        viewCopies += double(controller->backgroundContext()->parentViewCopies() - copiesBefore);
        for (const auto &[stage, ns] : cpuByStage())
            cpuMs[stage] += (ns - (cpuBefore.count(stage) ? cpuBefore.at(stage) : 0.0)) / 1e6;

        state.PauseTiming();
        if (main->count(QVMessage::fetchRequest()) != kMessages + 1)
            state.SkipWithError("not every message reached the store");
        QVChatManager::resetSharedForTesting();
        QVXNetworkAgent::resetSharedForTesting();
        platform.useAsSharedAgentSite();
        conversation.reset();
        peer.reset();
        database.reset();
        controller.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kMessages);
    state.counters["worst_main_stall_ms"] = worstStallMs;
    state.counters["longest_pass_cpu_ms"] = longestPassCpuMs;
    // How often per catch-up the parsing child copied the main context's unsaved state.
    state.counters["child_view_copies"] = viewCopies / double(state.iterations());
    for (const char *stage : {"main", "child", "writer", "pool", "other"})
        state.counters[std::string(stage) + "_cpu_ms"] =
            cpuMs.count(QLatin1String(stage)) ? cpuMs.at(QLatin1String(stage)) / double(state.iterations()) : 0.0;
}

} // namespace

BENCHMARK(BM_CatchUpOf100000UnreadMessages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
