// From a successful sign-in reply to a working session: the root manager builds every manager of the account
// (initializeAllInstance) and the time runs until the SIP account is registered at kamailio and the chat
// stream is authenticated at prosody, with a 5,000-record phonebook (served by the fake platform server at the
// first sign-in, read from its cache afterwards) and a chat store of 50,000 messages in 100 conversations.
// Between iterations the session is signed out again without the server (its managers stopped and dropped).
// After the timed sign-ins one more session is built and left idle for a few seconds; the process's resident
// set is then read from /proc (the fake platform and panel servers run as threads of this process and are
// counted; prosody and kamailio are processes of their own and are not).
// Counters: signin_ms (the timed sign-ins, per iteration; sip_registered_ms and chat_authenticated_ms say when
// each of the two was reached), idle_rss_mib, and idle_cpu_pct: the process's CPU time (every thread, the fake
// servers' included) over 10 s of that idle session as a share of one core. Goals: idle RSS ≤ 130 MiB, idle
// CPU ≤ 0.3 %.
//
// BM_SipCoreStart: the SIP engine's core made, configured and started as the program's start does after its
// first paint (in the background, /1) and as a sign-in through the form does (on the main thread, /0), with the
// main loop's worst stall meanwhile (MainLoopStallMeter) until the core is there; /2 runs the loop alone for
// 300 ms, the machine's own lateness. Goal: no stall over 16 ms.
#include "support/ChatStoreBenchData.h"
#include "support/MainLoopStallMeter.h"

#include "account/QVXUserProfile.h"
#include "calling/CallManager.h"
#include "calling/SipAccount.h"
#include "chat/QVChatManager.h"
#include "chat/QVChatStreamManager.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/Paths.h"
#include "foundation/Reachability.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "shell/QVKRootManager.h"
#include "support/FakeChatSite.h"
#include "support/FakePanelServer.h"
#include "support/FakePlatformServer.h"
#include "support/FakeSignInSite.h"
#include "support/Kamailio.h"
#include "support/PhonebookFixtures.h"
#include "support/ProsodyServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <linphone++/linphone.hh>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <optional>

using namespace tarnel;
using namespace tarnel::test;

namespace {

constexpr int kPhonebookRecords = 5000;
constexpr int kMessages = 50000;
constexpr int kConversations = 100;
const QString kHost = QStringLiteral("127.0.0.1");
const QString kExtension = QStringLiteral("1001");
const QString kToken = QStringLiteral("bench-token");

struct Site {
    Kamailio registrar;
    ProsodyServer prosody;
    FakePlatformServer platform;
    FakePanelServer panel;
    ManualReachabilitySource unreachable{ReachabilityStatus::NotReachable};
    QString xmppUser;
    bool ok = false;

    Site()
    {
        QString error;
        if (!registrar.start()) {
            std::fprintf(stderr, "kamailio: %s\n", qPrintable(registrar.log()));
            return;
        }
        if (!prosody.start(&error)) {
            std::fprintf(stderr, "prosody: %s\n", qPrintable(error));
            return;
        }
        if (!platform.start() || !panel.start())
            return;
        // The sign-in has pointed the REST layer at the site before its reply arrives.
        platform.useAsSharedAgentSite();
        panel.setExpectedToken(kToken);
        xmppUser = QStringLiteral("bench");
        prosody.addUser(xmppUser, ProsodyServer::passwordOf(xmppUser));
        FakeChatSite chat;
        chat.xmppDomain = prosody.domain();
        chat.xmppUsername = xmppUser;
        chat.xmppPin = ProsodyServer::passwordOf(xmppUser);
        installChatSite(platform, chat);
        FakeSignInAccount signIn;
        signIn.extension = kExtension;
        signIn.token = kToken;
        installSignInSite(platform, signIn);
        platform.rest("GET", "v2/get/app/phonebook/",
                      FakeResponse::json(phonebookV2Json(phonebookRecordsJson(kPhonebookRecords), {})));
        platform.rest("GET", "get/conference/conference/room", FakeResponse::json(QJsonObject{}));

        // The account's chat store: its local contact is the extension.
        benchdata::MessageStoreSpec spec;
        spec.conversations = kConversations;
        spec.messages = kMessages;
        spec.conversationOf = [](qint64 n) { return 1 + int(n % kConversations); };
        spec.isReadOf = [](qint64 n) { return n % 10 != 0; };
        QDir().mkpath(Paths::dataDir());
        benchdata::writeMessageStore(
            Paths::dataDir() + QLatin1Char('/') + chatstore::QVXPersistenceController::storeFileName(kHost), spec);

        SecureSuite().setInteger(CallManager::kLoggingSettingsKey, 1);
        SecureSuite().setString(SipAccount::kServerPortKey, QString::number(registrar.port()));
        ok = true;
    }

    // What the sign-in leaves behind: the saved record with its sealed passwords.
    std::shared_ptr<QVXUserProfile> signedInAccount() const
    {
        auto p = std::make_shared<QVXUserProfile>();
        p->setIsSignedIn(true);
        p->setHasIMModule(true);
        p->setServer(kHost);
        p->setHttpPort(platform.port());
        p->setExtension(kExtension);
        p->setPin(QStringLiteral("pin"));
        p->setNetworkToken(kToken);
        p->setServerVersion(QStringLiteral("5.2"));
        p->setSipUsername(kExtension);
        p->setSipPassword(registrar.password());
        p->setXmppUsername(xmppUser);
        p->setXmppPassword(ProsodyServer::passwordOf(xmppUser));
        p->setXmppDomain(prosody.domain());
        p->saveUserProfile();
        p->savePasswords();
        return p;
    }

    QVKRootManagerOptions options()
    {
        QVKRootManagerOptions o;
        o.webSocket.endpoint = panel.url();
        o.xmppPort = prosody.port();
        o.startHeadsets = false;
        o.serviceMonitor.reachability = &unreachable; // no probes of the platform's fixed ports
        o.customizeSipEngine = [](DefaultCallManagerCustomizer &c) {
            c.addConfigOverride(QStringLiteral("sip"), QStringLiteral("ipv6"), QStringLiteral("0"));
            c.addConfigOverride(QStringLiteral("rtp"), QStringLiteral("bind_address"), QStringLiteral("127.0.0.1"));
            c.addConfigOverride(QStringLiteral("video"), QStringLiteral("display"), QStringLiteral("0"));
            c.addConfigOverride(QStringLiteral("video"), QStringLiteral("capture"), QStringLiteral("0"));
        };
        return o;
    }
};

Site &site()
{
    static Site *s = new Site;
    return *s;
}

bool isRegistered(QVKRootManager &root)
{
    const auto core = root.callManager() ? root.callManager()->core() : nullptr;
    const auto account = core ? core->getDefaultAccount() : nullptr;
    return account && account->getState() == linphone::RegistrationState::Ok;
}

bool isChatAuthenticated(QVKRootManager &root)
{
    const auto stream = root.chatManager() ? root.chatManager()->streamManager() : nullptr;
    return stream && stream->state() == 4;
}

bool runUntil(const std::function<bool()> &done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Wakes the wait below at the deadline when nothing else arrives.
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return 0;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_SignInReplyToRegisteredAndChatAuthenticated(benchmark::State &state)
{
    Site &s = site();
    if (!s.ok) {
        state.SkipWithError("the peers did not start");
        return;
    }
    QVKRootManager &root = QVKRootManager::shared();
    root.setOptions(s.options());
    double totalMs = 0, sipMs = 0, chatMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto account = s.signedInAccount();
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        root.initializeAllInstance(account);
        std::optional<double> sipAt, chatAt;
        const bool done = runUntil(
            [&] {
                if (!sipAt && isRegistered(root))
                    sipAt = double(timer.nsecsElapsed()) / 1e6;
                if (!chatAt && isChatAuthenticated(root))
                    chatAt = double(timer.nsecsElapsed()) / 1e6;
                return sipAt && chatAt;
            },
            60000);
        if (!done) {
            state.SkipWithError("not registered and authenticated within 60 s");
            break;
        }
        totalMs += double(timer.nsecsElapsed()) / 1e6;
        sipMs += *sipAt;
        chatMs += *chatAt;
        state.PauseTiming();
        root.signOutAnyway();
        runUntil([] { return false; }, 200); // let the old connections close
        state.ResumeTiming();
    }
    state.counters["signin_ms"] = benchmark::Counter(totalMs / double(state.iterations()));
    state.counters["sip_registered_ms"] = benchmark::Counter(sipMs / double(state.iterations()));
    state.counters["chat_authenticated_ms"] = benchmark::Counter(chatMs / double(state.iterations()));

    // One more session, left alone for a while: the idle figure.
    root.initializeAllInstance(s.signedInAccount());
    runUntil([&] { return isRegistered(root) && isChatAuthenticated(root); }, 60000);
    runUntil([] { return false; }, 5000);
    state.counters["idle_rss_mib"] = benchmark::Counter(double(residentKiB()) / 1024.0);
    QElapsedTimer idle;
    idle.start();
    const double cpuBefore = cpuSeconds();
    runUntil([] { return false; }, 10000);
    state.counters["idle_cpu_pct"] =
        benchmark::Counter(100.0 * (cpuSeconds() - cpuBefore) / (double(idle.nsecsElapsed()) / 1e9));
    state.counters["phonebook_records"] = benchmark::Counter(double(root.phonebookManager()->recordCount()));
    root.signOutAnyway();
    QVKRootManager::resetSharedForTesting();
}

void BM_SipCoreStart(benchmark::State &state)
{
    const bool background = state.range(0) == 1;
    // /2: no core at all, the main loop alone for as long: the machine's own lateness at the moment.
    const bool none = state.range(0) == 2;
    SecureSuite().setInteger(CallManager::kLoggingSettingsKey, 1);
    double worstMs = 0, totalMs = 0;
    for (auto _ : state) {
        DefaultCallManagerCustomizer customizer(QStringLiteral("bench"), true, true);
        customizer.addConfigOverride(QStringLiteral("sip"), QStringLiteral("ipv6"), QStringLiteral("0"));
        CallManager manager(kExtension);
        bench::MainLoopStallMeter meter;
        QElapsedTimer timer;
        meter.start();
        runUntil([] { return false; }, 50); // the meter's first turns
        timer.start();
        if (none) {
            runUntil([] { return false; }, 300);
            totalMs += double(timer.nsecsElapsed()) / 1e6;
            worstMs = std::max(worstMs, meter.stopMs());
            continue;
        }
        if (background)
            manager.startInBackground(customizer);
        else
            manager.createAndStart(customizer);
        if (!runUntil([&] { return manager.core() != nullptr; }, 30000)) {
            state.SkipWithError("the core did not start");
            break;
        }
        totalMs += double(timer.nsecsElapsed()) / 1e6;
        runUntil([] { return false; }, 100); // what the arrival queued
        worstMs = std::max(worstMs, meter.stopMs());
        manager.stop();
    }
    state.counters["start_ms"] = benchmark::Counter(totalMs / double(std::max<int64_t>(1, state.iterations())));
    state.counters["worst_stall_ms"] = benchmark::Counter(worstMs);
}

} // namespace

BENCHMARK(BM_SipCoreStart)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SignInReplyToRegisteredAndChatAuthenticated)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
