// What the SIP door lets a stream of costly requests make the main thread spend: OPTIONS at the bound on what a
// message's addresses may cost (29 Record-Routes of the longest DNS name, ~8.4 KB) from the proxy, 5 a second,
// each a new transaction. Each is read as the SIP library reads it (through bctoolbox's read, which the door
// judges), and what the door hands over is parsed by the library's parser, as the library's own read does. The
// counters: the main thread's milliseconds per second of the stream, how many were read and answered 503; and
// the parser's time for one such message, with what one unit of SipAddressCost takes it (ns_per_unit).
// And the same stream as the user meets it: a minute of it through kamailio to the engine (the real door, core and
// main loop), with a colleague calling once a second: how soon each call rang, and how late the main loop ran.
#include "calling/AppCoreDelegate.h"
#include "calling/SipAddressCost.h"
#include "calling/SipCostBudget.h"
#include "calling/SipDoor.h"
#include "calling/SipFraming.h"
#include "foundation/NotificationCenter.h"
#include "helpers/DatagramStream.h"
#include "helpers/LoopbackBed.h"
#include "support/Kamailio.h"
#include "support/TestKit.h"

#include <linphone++/linphone.hh>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <belle-sip/belle-sip.h>

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tarnel;

namespace {

const QByteArray kLongestName = QByteArray(63, 'a') + '.' + QByteArray(63, 'b') + '.' + QByteArray(63, 'c') + '.'
    + QByteArray(63, 'd');

QByteArray costlyOptions(int index)
{
    const QByteArray n = QByteArray::number(index);
    QByteArray text = "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-costly-" + n
        + ";rport\r\nFrom: <sip:1102@127.0.0.1>;tag=costly-" + n + "\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: costly-" + n
        + "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n";
    for (int i = 0; i < 29; ++i)
        text += "Record-Route: <sip:" + kLongestName + ";lr>\r\n";
    return text + "Content-Length: 0\r\n\r\n";
}

// The library's parse of a message, as its read does.
void libraryParse(const QByteArray &text)
{
    size_t parsed = 0;
    belle_sip_message_t *message = belle_sip_message_parse_raw(text.constData(), size_t(text.size()), &parsed);
    if (message) {
        belle_sip_object_ref(message);
        belle_sip_object_unref(message);
    }
}

void quietParser()
{
    static const bool quiet = [] {
        belle_sip_set_log_handler([](const char *, BctbxLogLevel, const char *, va_list) {});
        return true;
    }();
    (void)quiet;
}

void ParseOfAMessageAtTheBound(benchmark::State &state)
{
    quietParser();
    const QByteArray text = costlyOptions(0);
    const qint64 units = SipAddressCost::costOf("sip:1001@127.0.0.1", SipFraming::readHead(text).headers);
    qint64 ns = 0;
    int parses = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        libraryParse(text);
        ns += t.nsecsElapsed();
        ++parses;
    }
    state.counters["units"] = double(units);
    state.counters["ms_per_parse"] = double(ns) / 1e6 / std::max(parses, 1);
    state.counters["ns_per_unit"] = double(ns) / std::max(parses, 1) / double(units);
}
BENCHMARK(ParseOfAMessageAtTheBound)->Unit(benchmark::kMillisecond)->Iterations(5);

using Recvfrom = ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *);

// Ten seconds of the stream at 5 a second: the main thread's time in the door's read and the library's parse.
void MainThreadCostOfAStreamAtTheBound(benchmark::State &state)
{
    quietParser();
    const auto read = reinterpret_cast<Recvfrom>(dlsym(RTLD_DEFAULT, "bctbx_recvfrom"));
    constexpr int kPerSecond = 5;
    constexpr int kSeconds = 10;
    double busyMsPerSecond = 0;
    quint64 readCount = 0;
    quint64 unavailable = 0;
    int index = 0;
    for (auto _ : state) {
        QUdpSocket core;
        QUdpSocket proxy;
        core.bind(QHostAddress::LocalHost, 0);
        proxy.bind(QHostAddress::LocalHost, 0);
        SipDoor door;
        door.setMachinePace([] { return 1.0; }); // weighed as on a machine with a core to spare
        door.guardUdpPort(core.localPort());
        door.admitOnly(SipDatagramGate::Proxy{{QHostAddress::LocalHost}, proxy.localPort()});
        QElapsedTimer wall;
        wall.start();
        qint64 busyNs = 0;
        static char buffer[65536];
        for (int i = 0; i < kPerSecond * kSeconds; ++i) {
            while (wall.elapsed() < qint64(i) * 1000 / kPerSecond)
                QThread::msleep(1);
            proxy.writeDatagram(costlyOptions(index++), QHostAddress::LocalHost, core.localPort());
            // own limit: the stream keeps its pace; a datagram the kernel lost is not waited for
            core.waitForReadyRead(1000);
            QElapsedTimer busy;
            busy.start();
            // The core's turn: the door charges what the library took to it once the turn ends.
            SipDoor::Turn turn(door);
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t size = read(int(core.socketDescriptor()), buffer, sizeof buffer, 0,
                                      reinterpret_cast<sockaddr *>(&from), &fromLength);
            if (size > 2) {
                libraryParse(QByteArray(buffer, qsizetype(size)));
                ++readCount;
            }
            busyNs += busy.nsecsElapsed();
        }
        const SipDoor::Counts counts = door.counts();
        unavailable += counts.overBudget;
        busyMsPerSecond = double(busyNs) / 1e6 / kSeconds;
        state.SetIterationTime(double(wall.nsecsElapsed()) / 1e9);
    }
    state.counters["main_thread_ms_per_s"] = busyMsPerSecond;
    state.counters["read"] = double(readCount);
    state.counters["answered_503"] = double(unavailable);
}
BENCHMARK(MainThreadCostOfAStreamAtTheBound)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// A minute of OPTIONS at the bound through the proxy, 5 a second, to the engine registered there over UDP; a
// colleague (2002) calls once a second while it runs, and once right after it. Counters: how soon the calls rang
// (the median and the worst, in ms, and how many did not ring within 5 s), the one right after, the main loop's
// worst lateness and the seconds in which it ran over 100 ms late, and what the door did with the stream.
void ColleaguesCallsDuringAMinuteOfCostlyRequestsThroughTheProxy(benchmark::State &state)
{
    test::disableSipLogging();
    test::LoopbackBed bed({QStringLiteral("2002")}, /*viaRegistrar*/ true);
    if (!bed.started()) {
        state.SkipWithError(qPrintable(QStringLiteral("no bed: ") + bed.failure()));
        return;
    }
    int ringing = 0;
    QObject observer;
    NotificationCenter::defaultCenter().addObserver(AppCoreDelegate::kCallStatsUpdate, &observer,
                                                    [&](const Notification &n) {
                                                        const CallStatsUpdateInfo info =
                                                            CallStatsUpdateInfo::fromUserInfo(n.userInfo);
                                                        if (info.state == linphone::Call::State::IncomingReceived)
                                                            ++ringing;
                                                    });
    // The main loop's lateness: a 10 ms timer's ticks, the worst gap in each second.
    QElapsedTimer wall;
    wall.start();
    std::vector<qint64> worstLateMs(1, 0);
    qint64 lastTick = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = wall.elapsed();
        const qint64 late = std::max<qint64>(now - lastTick - 10, 0);
        lastTick = now;
        const size_t second = size_t(now / 1000);
        if (worstLateMs.size() <= second)
            worstLateMs.resize(second + 1, 0);
        worstLateMs[second] = std::max(worstLateMs[second], late);
    });
    const std::string colleagueCalls = "sip:1001@127.0.0.1:" + std::to_string(bed.registrar()->port());
    // Calls and waits up to 5 s for the ring: the ring's delay in ms, or -1.
    const auto call = [&]() -> qint64 {
        const int before = ringing;
        QElapsedTimer sinceInvite;
        sinceInvite.start();
        if (!bed.peer(QStringLiteral("2002")).core()->invite(colleagueCalls))
            return -1;
        // own limit: a call that has not rung in 5 s counts as not ringing
        const bool rang = test::waitUntil([&] { return ringing > before; }, 5000);
        const qint64 ms = sinceInvite.elapsed();
        bed.hangUpAll();
        return rang ? ms : -1;
    };
    std::vector<qint64> during;
    int unrung = 0;
    qint64 rightAfter = -1;
    const SipDoor::Counts before = bed.client().doorCounts();
    for (auto _ : state) {
        constexpr int kPerSecond = 5;
        constexpr int kSeconds = 60;
        tick.start(10);
        lastTick = wall.elapsed();
        const qint64 startMs = wall.elapsed();
        test::DatagramStream stream(bed.registrar()->port(), kPerSecond * kSeconds, kPerSecond, &test::costlyOptions);
        for (int second = 1; !stream.done(); ++second) {
            // own limit: a call each second of the stream, whatever the last one took
            test::waitUntil([&] { return stream.done() || wall.elapsed() - startMs >= second * 1000; }, 2000000);
            if (stream.done())
                break;
            const qint64 ms = call();
            std::printf("  %3d s: the colleague's call %s %lld ms\n", second, ms >= 0 ? "rang in" : "did not ring in",
                        static_cast<long long>(ms >= 0 ? ms : 5000));
            if (ms >= 0)
                during.push_back(ms);
            else
                ++unrung;
        }
        rightAfter = call();
        state.SetIterationTime(double(wall.elapsed() - startMs) / 1000);
        tick.stop();
    }
    NotificationCenter::defaultCenter().removeObserver(&observer);
    const SipDoor::Counts after = bed.client().doorCounts();
    std::sort(during.begin(), during.end());
    state.counters["ring_ms_median"] = during.empty() ? -1 : double(during[during.size() / 2]);
    state.counters["ring_ms_worst"] = during.empty() ? -1 : double(during.back());
    state.counters["calls_rung"] = double(during.size());
    state.counters["calls_unrung"] = double(unrung);
    state.counters["ring_ms_right_after"] = double(rightAfter);
    state.counters["loop_late_ms_worst"] = double(*std::max_element(worstLateMs.begin(), worstLateMs.end()));
    state.counters["seconds_late_over_100ms"] =
        double(std::count_if(worstLateMs.begin(), worstLateMs.end(), [](qint64 ms) { return ms > 100; }));
    state.counters["costly_read"] = double(after.costlyRead - before.costlyRead);
    state.counters["costly_main_thread_ms"] = double(after.costlySpentNs - before.costlySpentNs) / 1e6;
    state.counters["answered_503"] = double(after.overBudget - before.overBudget);
    state.counters["retransmissions_dropped"] = double(after.retransmissionsDropped - before.retransmissionsDropped);
}
BENCHMARK(ColleaguesCallsDuringAMinuteOfCostlyRequestsThroughTheProxy)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

} // namespace
