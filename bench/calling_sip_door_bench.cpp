// What the SIP door lets a stream of costly requests make the main thread spend: OPTIONS at the bound on what a
// message's addresses may cost (29 Record-Routes of the longest DNS name, ~8.4 KB) from the proxy, 5 a second,
// each a new transaction. Each is read as the SIP library reads it (through bctoolbox's read, which the door
// judges), and what the door hands over is parsed by the library's parser, as the library's own read does. The
// counters: the main thread's milliseconds per second of the stream, how many were read and answered 503; and
// the parser's time for one such message, with what one unit of SipAddressCost takes it (ns_per_unit).
#include "calling/SipAddressCost.h"
#include "calling/SipDoor.h"
#include "calling/SipFraming.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QThread>
#include <QUdpSocket>

#include <belle-sip/belle-sip.h>

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>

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

} // namespace
