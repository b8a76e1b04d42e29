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
    const struct {
        const char *name;
        QByteArray datagram;
        QByteArray read;
        QByteArray answer; // the start of the door's answer (none: no answer)
        bool libraryParses = false;
    } cases[] = {
        {"a costly OPTIONS", costlyOptions(1), costlyOptions(1), {}, true},
        {"its retransmission", costlyOptions(1), "\r\n", {}},
        {"another costly OPTIONS, over the budget", costlyOptions(2), "\r\n", "SIP/2.0 503 Service Unavailable\r\n"},
        {"an ordinary call", ordinary, ordinary, {}},
        {"its retransmission", ordinary, ordinary, {}},
        {"a cheap OPTIONS", costlyOptions(3, 0), costlyOptions(3, 0), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(proxy.writeDatagram(c.datagram, QHostAddress::LocalHost, core.localPort()), 0);
        ASSERT_TRUE(core.waitForReadyRead(tarnel::test::kStateWaitMs));
        static char buffer[65536];
        sockaddr_storage source{};
        socklen_t sourceLength = sizeof source;
        const ssize_t size = libraryRecvfrom()(int(core.socketDescriptor()), buffer, sizeof buffer, 0,
                                               reinterpret_cast<sockaddr *>(&source), &sourceLength);
        ASSERT_GT(size, 0);
        EXPECT_EQ(QByteArray(buffer, qsizetype(size)), c.read);
        if (c.libraryParses) {
            // The library's buffer ends in a NUL.
            const QByteArray read(buffer, qsizetype(size));
            size_t parsed = 0;
            belle_sip_message_t *message = belle_sip_message_parse_raw(read.constData(), size_t(read.size()), &parsed);
            ASSERT_NE(message, nullptr);
            belle_sip_object_ref(message);
            belle_sip_object_unref(message);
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
