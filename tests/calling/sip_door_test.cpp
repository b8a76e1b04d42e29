// The SIP core's door as the SIP library meets it: each datagram and each piece of a TLS connection is judged in
// the read that hands it over, through the same function the library calls.
#include "calling/SipDoor.h"
#include "foundation/net/SipStackReads.h"
#include "helpers/SipMessages.h"
#include "support/TestKit.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <belle-sip/belle-sip.h>
#include <dlfcn.h>

using namespace tarnel;

namespace sip_door_unit {

using test::sipMessage;

using Recvfrom = ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *);

// What the SIP library calls: the first bctbx_recvfrom in the loader's search.
Recvfrom libraryRecvfrom() { return reinterpret_cast<Recvfrom>(dlsym(RTLD_DEFAULT, "bctbx_recvfrom")); }

// At the guarded port, each datagram is judged as it is read: a refused one reaches the library as an empty line
// (answered 400), the proxy's good one whole, and of one with bytes past its body the message alone; one that is
// no whole message (a body shorter than its length, bytes that are no message) never reaches it. Another socket's
// datagrams pass untouched. (A stranger's request
// never reaches the guarded socket's queue: sip_stack_reads_test.)
TEST(SipDoorReads, EachDatagramAtTheGuardedPortIsJudgedInTheReadThatHandsItOver)
{
    const Recvfrom recvfrom = libraryRecvfrom();
    ASSERT_TRUE(recvfrom);
    QUdpSocket core;
    ASSERT_TRUE(core.bind(QHostAddress::LocalHost, 0));
    QUdpSocket other;
    ASSERT_TRUE(other.bind(QHostAddress::LocalHost, 0));
    QUdpSocket proxy;
    ASSERT_TRUE(proxy.bind(QHostAddress::LocalHost, 0));
    QUdpSocket stranger;
    ASSERT_TRUE(stranger.bind(QHostAddress::LocalHost, 0));

    SipDoor door;

    door.setMachinePace([] { return 1.0; }); // weighed as on a machine with a core to spare
    door.guardUdpPort(core.localPort());
    door.admitOnly(SipDatagramGate::Proxy{{QHostAddress::LocalHost}, proxy.localPort()});
    const QByteArray invite = "INVITE sip:1001@127.0.0.1 SIP/2.0";
    const QByteArray good = sipMessage(invite, 21);
    const struct {
        const char *name;
        QUdpSocket *from;
        QUdpSocket *to;
        QByteArray datagram;
        QByteArray read;
    } cases[] = {
        {"the proxy's request with a 1,100-letter name", &proxy, &core, sipMessage(invite, 1100), "\r\n"},
        {"the proxy's request with a 4,000-byte Contact host", &proxy, &core,
         QByteArray(good).replace("Content-Length", "Contact: <sip:1101@" + QByteArray(4000, 'h') + ">\r\nContent-Length"),
         "\r\n"},
        {"the proxy's request", &proxy, &core, good, good},
        {"the proxy's request with a body shorter than its length", &proxy, &core,
         sipMessage(invite, 21, "v=0\r\n").replace("Content-Length: 5", "Content-Length: 99999"), "\r\n"},
        {"the proxy's request with bytes past its body", &proxy, &core, sipMessage(invite, 21, "v=0\r\n") + "INVITE sip:x",
         sipMessage(invite, 21, "v=0\r\n")},
        {"bytes from the proxy's address that are no message", &proxy, &core, QByteArray(300, 'x') + good.left(40),
         "\r\n"},
        {"a stranger's request at another socket", &stranger, &other, sipMessage(invite, 20), sipMessage(invite, 20)},
    };
    const quint64 readsBefore = net::sipStackDatagramReads();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.from->writeDatagram(c.datagram, QHostAddress::LocalHost, c.to->localPort()), 0);
        ASSERT_TRUE(c.to->waitForReadyRead(tarnel::test::kStateWaitMs));
        char buffer[65536];
        sockaddr_storage source{};
        socklen_t sourceLength = sizeof source;
        const ssize_t size = recvfrom(int(c.to->socketDescriptor()), buffer, sizeof buffer, 0,
                                      reinterpret_cast<sockaddr *>(&source), &sourceLength);
        ASSERT_GT(size, 0);
        EXPECT_EQ(QByteArray(buffer, qsizetype(size)), c.read);
    }
    EXPECT_EQ(net::sipStackDatagramReads() - readsBefore, 7u);
    const SipDoor::Counts counts = door.counts();
    EXPECT_EQ(counts.datagramsJudged, 6u);
    EXPECT_EQ(counts.datagramsDropped, 4u);
    EXPECT_EQ(counts.requestsRefused, 3u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(proxy.hasPendingDatagrams() || proxy.waitForReadyRead(tarnel::test::kStateWaitMs));
        EXPECT_TRUE(proxy.receiveDatagram().data().startsWith("SIP/2.0 400 Bad Request\r\n"));
    }
    EXPECT_FALSE(stranger.hasPendingDatagrams());
}

// An OPTIONS from the proxy with that many Record-Routes of the longest DNS name, its transaction by index.
QByteArray costlyOptions(int index, int recordRoutes = 29)
{
    const QByteArray longest = QByteArray(63, 'a') + '.' + QByteArray(63, 'b') + '.' + QByteArray(63, 'c') + '.'
        + QByteArray(63, 'd');
    const QByteArray n = QByteArray::number(index);
    QByteArray text = "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-costly-" + n
        + ";rport\r\nFrom: <sip:1102@127.0.0.1>;tag=costly-" + n + "\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: costly-" + n
        + "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n";
    for (int i = 0; i < recordRoutes; ++i)
        text += "Record-Route: <sip:" + longest + ";lr>\r\n";
    return text + "Content-Length: 0\r\n\r\n";
}

// Costly messages from the proxy, read through the library's own read: the first at the bound is handed over
// and parsed as the library parses it (the time until the library reads again is charged to the proxy), its
// retransmission is not handed over (the library has it), the next one is answered 503 (over the budget the
// parse spent), and an ordinary call right after is handed over whole, as is a cheap retransmission.
TEST(SipDoorReads, ReadsCostlyMessagesWithinTheBudgetAndTheirRetransmissionsNever)
{
    QUdpSocket core;
    ASSERT_TRUE(core.bind(QHostAddress::LocalHost, 0));
    QUdpSocket proxy;
    ASSERT_TRUE(proxy.bind(QHostAddress::LocalHost, 0));
    SipDoor door;
    door.setMachinePace([] { return 1.0; }); // weighed as on a machine with a core to spare
    door.guardUdpPort(core.localPort());
    door.admitOnly(SipDatagramGate::Proxy{{QHostAddress::LocalHost}, proxy.localPort()});
    const QByteArray ordinary = sipMessage("INVITE sip:1001@127.0.0.1 SIP/2.0", 21);
    const QByteArray bye = sipMessage("BYE sip:1001@127.0.0.1 SIP/2.0", 21);
    // What keeps the library busy well past what a costly message's estimate allows (4 ms): a parse of 4,000
    // Accept items, some tens of milliseconds on a quiet machine.
    QByteArrayList accept;
    for (int i = 0; i < 4000; ++i)
        accept << "a/b";
    const QByteArray longHandling = QByteArray(ordinary).replace("\r\n\r\n", "\r\nAccept: " + accept.join(", ") + "\r\n\r\n");
    const struct {
        const char *name;
        QByteArray datagram;
        QByteArray read;
        QByteArray answer; // the start of the door's answer (none: no answer)
        bool libraryParses = false;
        bool handlingTakesLong = false; // the library then works on it longer than a costly one's estimate
    } cases[] = {
        {"a costly OPTIONS", costlyOptions(1), costlyOptions(1), {}, true},
        {"its retransmission", costlyOptions(1), "\r\n", {}},
        {"another costly OPTIONS, over the budget", costlyOptions(2), "\r\n", "SIP/2.0 503 Service Unavailable\r\n"},
        {"an ordinary call", ordinary, ordinary, {}},
        {"its retransmission", ordinary, ordinary, {}},
        {"a cheap OPTIONS", costlyOptions(3, 0), costlyOptions(3, 0), {}},
        {"a BYE whose handling took long (a busy machine)", bye, bye, {}, false, true},
        {"its retransmission (the 200 was lost): read again, for the library to answer it again", bye, bye, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(proxy.writeDatagram(c.datagram, QHostAddress::LocalHost, core.localPort()), 0);
        ASSERT_TRUE(core.waitForReadyRead(tarnel::test::kStateWaitMs));
        static char buffer[65536];
        ssize_t size = 0;
        const quint64 spentBefore = door.counts().spentNs;
        {
            // As in the core's turn: what the library spends until the turn ends is the message's.
            SipDoor::Turn turn(door);
            sockaddr_storage source{};
            socklen_t sourceLength = sizeof source;
            size = libraryRecvfrom()(int(core.socketDescriptor()), buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr *>(&source), &sourceLength);
            if (c.libraryParses && size > 0) {
                // The library's buffer ends in a NUL.
                const QByteArray read(buffer, qsizetype(size));
                size_t parsed = 0;
                belle_sip_message_t *message =
                    belle_sip_message_parse_raw(read.constData(), size_t(read.size()), &parsed);
                ASSERT_NE(message, nullptr);
                belle_sip_object_ref(message);
                belle_sip_object_unref(message);
            }
            if (c.handlingTakesLong) {
                size_t parsed = 0;
                belle_sip_message_t *work =
                    belle_sip_message_parse_raw(longHandling.constData(), size_t(longHandling.size()), &parsed);
                ASSERT_NE(work, nullptr);
                belle_sip_object_ref(work);
                belle_sip_object_unref(work);
            }
        }
        ASSERT_GT(size, 0);
        EXPECT_EQ(QByteArray(buffer, qsizetype(size)), c.read);
        if (c.handlingTakesLong) {
            ASSERT_GT(door.counts().spentNs - spentBefore,
                      quint64(SipCostBudget::kCostlyFrom * SipAddressCost::kNanosecondsPerUnit));
        }
        if (!c.answer.isEmpty()) {
            ASSERT_TRUE(proxy.hasPendingDatagrams() || proxy.waitForReadyRead(tarnel::test::kStateWaitMs));
            const QByteArray answer = proxy.receiveDatagram().data();
            EXPECT_TRUE(answer.startsWith(c.answer)) << answer.toStdString();
            EXPECT_TRUE(answer.contains("\r\nCall-ID: costly-2@127.0.0.1\r\n")) << answer.toStdString();
            EXPECT_TRUE(answer.contains("\r\nRetry-After: 5\r\n")) << answer.toStdString();
        }
    }
    EXPECT_FALSE(proxy.hasPendingDatagrams());
    const SipDoor::Counts counts = door.counts();
    EXPECT_EQ(counts.costlyRead, 1u);
    // The parse was charged: it is what kept the next one out.
    EXPECT_GT(counts.costlySpentNs, 0u);
    EXPECT_EQ(counts.mostSpentAtOnceNs, counts.costlySpentNs);
    EXPECT_EQ(counts.retransmissionsDropped, 1u);
    EXPECT_EQ(counts.overBudget, 1u);
    EXPECT_EQ(counts.requestsRefused, 0u);
    EXPECT_EQ(counts.datagramsDropped, 2u);
}

const QByteArray kLongestName = QByteArray(63, 'a') + '.' + QByteArray(63, 'b') + '.' + QByteArray(63, 'c') + '.'
    + QByteArray(63, 'd');

// A request through the proxy from the sender its second Via names, `lines` headers of the longest name's addresses.
QByteArray throughProxy(const QByteArray &method, const QByteArray &senderVia, const QByteArray &callId, int lines,
                        const QByteArray &header = "Record-Route")
{
    QByteArray text = method + " sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-p-" + callId
        + "\r\nVia: " + senderVia + ";branch=z9hG4bK-s-" + callId + "\r\nFrom: <sip:1102@127.0.0.1>;tag=" + callId
        + "\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: " + callId + "\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\n";
    for (int i = 0; i < lines; ++i)
        text += header + ": <sip:1102@" + kLongestName + ";lr>\r\n";
    return text + "Content-Length: 0\r\n\r\n";
}

// The proxy's answer to a request of the core's, with that many P-Asserted-Identity headers of the longest name.
QByteArray answerToOurs(const QByteArray &callId, int identities)
{
    QByteArray text = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:41000;branch=z9hG4bK.ours;rport=41000\r\n"
                      "From: <sip:1001@127.0.0.1>;tag=ours\r\nTo: <sip:1102@127.0.0.1>;tag=theirs\r\nCall-ID: "
        + callId + "\r\nCSeq: 20 INVITE\r\n";
    for (int i = 0; i < identities; ++i)
        text += "P-Asserted-Identity: <sip:1102@" + kLongestName + ">\r\n";
    return text + "Content-Length: 0\r\n\r\n";
}

// Every message through the proxy is charged to the one who sent it, as the proxy names it; the program's own
// transactions (answers to its requests, requests of a dialog it started) are read whatever any budget holds;
// what no lawful peer sends is refused before anything parses it; a header block whose names the library reads
// past is refused, and the call after it is read whole. Each read as the library reads, inside a core's turn.
TEST(SipDoorReads, ChargesEachSenderBehindTheProxyAndReadsWhatTheProgramAskedFor)
{
    QUdpSocket core;
    ASSERT_TRUE(core.bind(QHostAddress::LocalHost, 0));
    QUdpSocket proxy;
    ASSERT_TRUE(proxy.bind(QHostAddress::LocalHost, 0));
    SipDoor door;
    door.setMachinePace([] { return 1.0; }); // weighed as on a machine with a core to spare
    door.guardUdpPort(core.localPort());
    door.admitOnly(SipDatagramGate::Proxy{{QHostAddress::LocalHost}, proxy.localPort()});
    const QByteArray stranger = "SIP/2.0/UDP 192.168.7.7:5060;received=10.0.0.66;rport=5062";
    const QByteArray colleague = "SIP/2.0/UDP 10.0.0.77:5070;rport=5070";
    const QByteArray ordinary = throughProxy("INVITE", colleague, "call-1", 0);
    const QByteArray framedOtherwise = QByteArray(ordinary).replace("Content-Length: 0",
                                                                    "Content-Length\xB7: 1\r\nContent-Length: 0");
    QByteArrayList accept;
    for (int i = 0; i < 12000; ++i)
        accept << "a/b";
    const QByteArray acceptList =
        QByteArray(ordinary).replace("Content-Length: 0", "Accept: " + accept.join(", ") + "\r\nContent-Length: 0");
    const struct {
        const char *name;
        QByteArray datagram;
        bool read;
        QByteArray answer;       // the start of the door's answer (none: no answer)
        bool parse = false;      // the library's parse, timed as the library's
    } cases[] = {
        {"a stranger's costly OPTIONS at the bound", throughProxy("OPTIONS", stranger, "s-1", 29), true, {}, true},
        {"its next one: over the stranger's budget", throughProxy("OPTIONS", stranger, "s-2", 29), false,
         "SIP/2.0 503 Service Unavailable\r\n"},
        {"an answer to a request of the core's at the bound, with every budget spent", answerToOurs("ours-1", 29), true,
         {}},
        {"a request of the dialog it started, at the bound", throughProxy("BYE", colleague, "ours-1", 29), true, {}},
        {"a colleague's ordinary call", ordinary, true, {}},
        {"12,000 Accept items", acceptList, false, "SIP/2.0 513 Message Too Large\r\n"},
        {"a length whose name ends in a byte no name holds, a length of 0 after it", framedOtherwise, false,
         "SIP/2.0 400 Bad Request\r\n"},
        {"the colleague's call after it", throughProxy("INVITE", colleague, "call-2", 0), true, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(proxy.writeDatagram(c.datagram, QHostAddress::LocalHost, core.localPort()), 0);
        ASSERT_TRUE(core.waitForReadyRead(tarnel::test::kStateWaitMs));
        static char buffer[65536];
        ssize_t size = 0;
        {
            SipDoor::Turn turn(door);
            sockaddr_storage source{};
            socklen_t sourceLength = sizeof source;
            size = libraryRecvfrom()(int(core.socketDescriptor()), buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr *>(&source), &sourceLength);
            if (c.parse) {
                size_t parsed = 0;
                belle_sip_message_t *message = belle_sip_message_parse_raw(buffer, size_t(size), &parsed);
                ASSERT_NE(message, nullptr);
                belle_sip_object_ref(message);
                belle_sip_object_unref(message);
            }
        }
        ASSERT_GT(size, 0);
        EXPECT_EQ(QByteArray(buffer, qsizetype(size)), c.read ? c.datagram : QByteArray("\r\n"));
        if (!c.answer.isEmpty()) {
            ASSERT_TRUE(proxy.hasPendingDatagrams() || proxy.waitForReadyRead(tarnel::test::kStateWaitMs));
            const QByteArray answer = proxy.receiveDatagram().data();
            EXPECT_TRUE(answer.startsWith(c.answer)) << answer.left(200).toStdString();
        }
    }
    EXPECT_FALSE(proxy.hasPendingDatagrams());
    const SipDoor::Counts counts = door.counts();
    EXPECT_EQ(counts.costlyRead, 3u);
    EXPECT_EQ(counts.overBudget, 1u);
    EXPECT_EQ(counts.ownRead, 2u);
    EXPECT_EQ(counts.tooLarge, 1u);
    EXPECT_EQ(counts.requestsRefused, 2u);
    // Every message read was charged, the program's own among them.
    EXPECT_GT(counts.spentNs, counts.costlySpentNs);
    EXPECT_GT(counts.ownSpentNs, 0u);
}

// A turn of the core's reads on while datagrams wait (the library reads one an iteration), and stops once the
// socket is empty.
TEST(SipDoorReads, ATurnReadsOnWhileDatagramsWait)
{
    QUdpSocket core;
    ASSERT_TRUE(core.bind(QHostAddress::LocalHost, 0));
    QUdpSocket proxy;
    ASSERT_TRUE(proxy.bind(QHostAddress::LocalHost, 0));
    SipDoor door;
    door.guardUdpPort(core.localPort());
    door.admitOnly(SipDatagramGate::Proxy{{QHostAddress::LocalHost}, proxy.localPort()});
    constexpr int kSent = 5;
    for (int i = 0; i < kSent; ++i)
        ASSERT_GT(proxy.writeDatagram(sipMessage("OPTIONS sip:1001@127.0.0.1 SIP/2.0", 21), QHostAddress::LocalHost,
                                      core.localPort()),
                  0);
    ASSERT_EVENTUALLY(door.datagramsWaiting(), true);
    int iterations = 0;
    int read = 0;
    door.iterate([&] {
        ++iterations;
        static char buffer[65536];
        if (libraryRecvfrom()(int(core.socketDescriptor()), buffer, sizeof buffer, MSG_DONTWAIT, nullptr, nullptr) > 2)
            ++read;
    });
    // Each read takes microseconds: the turn's 8 ms hold far more than two.
    EXPECT_GE(read, 2);
    EXPECT_EQ(iterations, read);
    for (int turns = 0; turns < kSent && door.datagramsWaiting(); ++turns) {
        door.iterate([&] {
            static char buffer[65536];
            if (libraryRecvfrom()(int(core.socketDescriptor()), buffer, sizeof buffer, MSG_DONTWAIT, nullptr, nullptr) > 2)
                ++read;
        });
    }
    EXPECT_EQ(read, kSent);
    EXPECT_FALSE(door.datagramsWaiting());

    // An iteration that leaves what waits unread (the library reads only when its own poll says so) ends the
    // turn: it does not spin until the turn's time is up.
    ASSERT_GT(proxy.writeDatagram(sipMessage("OPTIONS sip:1001@127.0.0.1 SIP/2.0", 21), QHostAddress::LocalHost,
                                  core.localPort()),
              0);
    ASSERT_EVENTUALLY(door.datagramsWaiting(), true);
    int idle = 0;
    door.iterate([&] { ++idle; });
    EXPECT_EQ(idle, 2) << "the turn iterated on while nothing was read";
    EXPECT_TRUE(door.datagramsWaiting());
}

// Once guarded, the port is the core's alone: a second socket asking to share it is refused.
TEST(SipDoorReads, NoOtherSocketBindsTheGuardedPort)
{
    QUdpSocket core;
    ASSERT_TRUE(core.bind(QHostAddress::AnyIPv4, 0, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
    {
        // Without the door the library's port (bound to be shared) could be bound again.
        QUdpSocket second;
        EXPECT_TRUE(second.bind(QHostAddress::AnyIPv4, core.localPort(),
                                QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
    }
    SipDoor door;
    door.setMachinePace([] { return 1.0; }); // weighed as on a machine with a core to spare
    door.guardUdpPort(core.localPort());
    for (const QHostAddress &address : {QHostAddress(QHostAddress::AnyIPv4), QHostAddress(QHostAddress::LocalHost)}) {
        SCOPED_TRACE(address.toString().toStdString());
        QUdpSocket second;
        EXPECT_FALSE(second.bind(address, core.localPort(), QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
    }
}

} // namespace sip_door_unit
