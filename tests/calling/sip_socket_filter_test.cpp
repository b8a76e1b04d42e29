// The kernel's filter in front of the SIP core's UDP socket, as the door keeps it: what reaches the socket's
// queue from whom, over IPv4 and IPv6.
#include "calling/SipDoor.h"
#include "calling/SipSocketFilter.h"

#include <QHostAddress>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <optional>

#include <dlfcn.h>
#include <sys/socket.h>

using namespace tarnel;

namespace sip_socket_filter {

using Recvfrom = ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *);

// While the door admits only its proxy, a stranger's request or answer never reaches the socket's queue (the
// kernel drops it: the door never sees it), on a socket of IPv4 alone and on one of both families; the proxy's
// request does. Without a proxy everything reaches the door again; while the proxy's address is looked up only
// answers do, from anyone.
TEST(SipSocketFilter, AStrangersRequestsNeverQueueWhileTheDoorAdmitsOnlyItsProxy)
{
    const auto recvfrom = reinterpret_cast<Recvfrom>(dlsym(RTLD_DEFAULT, "bctbx_recvfrom"));
    ASSERT_TRUE(recvfrom);
    // Each request a transaction of its own, as a peer's new requests are: one the door let through comes again
    // as a retransmission, which it drops when reading it took long (any read does on a busy machine).
    int transactions = 0;
    auto request = [&] {
        const QByteArray n = QByteArray::number(++transactions);
        return "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-"
            + n + "\r\nFrom: <sip:1101@127.0.0.1>;tag=a\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: c" + n
            + "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    };
    const QByteArray answer = "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    const struct {
        const char *name;
        QHostAddress bound;
    } sockets[] = {{"IPv4", QHostAddress(QHostAddress::LocalHost)}, {"both families", QHostAddress(QHostAddress::Any)}};
    for (const auto &k : sockets) {
        SCOPED_TRACE(k.name);
        QUdpSocket core;
        ASSERT_TRUE(core.bind(k.bound, 0));
        QUdpSocket proxy;
        ASSERT_TRUE(proxy.bind(QHostAddress::LocalHost, 0));
        QUdpSocket stranger;
        ASSERT_TRUE(stranger.bind(QHostAddress::LocalHost, 0));
        SipDoor door;
        door.setMachinePace([] { return 1.0; }); // weighed as on a machine with a core to spare
        door.guardUdpPort(core.localPort());
        const int fd = int(core.socketDescriptor());
        const struct {
            const char *name;
            std::optional<SipDatagramGate::Proxy> proxy;
            QList<QByteArray> reads; // what came, of the stranger's request and answer and the proxy's request
            quint64 judged;
        } cases[] = {
            {"the proxy admitted", SipDatagramGate::Proxy{{QHostAddress::LocalHost}, proxy.localPort()},
             {"the proxy's request", "(nothing)", "(nothing)"}, 1},
            {"the proxy's IPv6 address admitted besides", SipDatagramGate::Proxy{{QHostAddress(QStringLiteral("2001:db8::5")), QHostAddress(QStringLiteral("::ffff:127.0.0.1"))}, proxy.localPort()},
             {"the proxy's request", "(nothing)", "(nothing)"}, 1},
            {"no proxy", std::nullopt, {"the stranger's request", "the stranger's answer", "the proxy's request"}, 3},
            {"the proxy's address looked up", SipDatagramGate::Proxy{{}, proxy.localPort()},
             {"the stranger's answer", "(nothing)", "(nothing)"}, 1},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            door.admitOnly(c.proxy);
            const quint64 judgedBefore = door.counts().datagramsJudged;
            const QByteArray strangersRequest = request();
            const QByteArray proxysRequest = request();
            ASSERT_EQ(stranger.writeDatagram(strangersRequest, QHostAddress::LocalHost, core.localPort()),
                      strangersRequest.size());
            ASSERT_EQ(stranger.writeDatagram(answer, QHostAddress::LocalHost, core.localPort()), answer.size());
            ASSERT_EQ(proxy.writeDatagram(proxysRequest, QHostAddress::LocalHost, core.localPort()), proxysRequest.size());
            auto read = [&]() -> QByteArray {
                char buffer[4096];
                const ssize_t size = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, nullptr, nullptr);
                if (size < 0)
                    return "(nothing)";
                const QByteArray datagram(buffer, qsizetype(size));
                return datagram == strangersRequest ? "the stranger's request"
                    : datagram == answer            ? "the stranger's answer"
                    : datagram == proxysRequest     ? "the proxy's request"
                                                    : datagram;
            };
            QList<QByteArray> reads;
            for (int i = 0; i < 3; ++i)
                reads << read();
            EXPECT_EQ(reads, c.reads);
            EXPECT_EQ(door.counts().datagramsJudged - judgedBefore, c.judged);
        }
    }
}

// After the account moved from one proxy to another (as the program moves it: no proxy while the transports
// change, the new one's address looked up, then known), the kernel queues the new proxy's requests and answers
// and the earlier proxy's answers (to the un-REGISTER the core sends it), and neither the earlier proxy's requests
// nor a stranger's answers; once the account moves back, the other way round.
TEST(SipSocketFilter, OnlyTheProxiesTheCoreWasSentToAnswerIntoTheQueue)
{
    const QByteArray request = "INVITE sip:1001@127.0.0.1 SIP/2.0\r\n\r\n";
    const QByteArray answer = "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    QUdpSocket core;
    ASSERT_TRUE(core.bind(QHostAddress::LocalHost, 0));
    QUdpSocket primary;
    ASSERT_TRUE(primary.bind(QHostAddress::LocalHost, 0));
    QUdpSocket backup;
    ASSERT_TRUE(backup.bind(QHostAddress::LocalHost, 0));
    QUdpSocket stranger;
    ASSERT_TRUE(stranger.bind(QHostAddress::LocalHost, 0));
    SipDoor door;
    door.setMachinePace([] { return 1.0; }); // weighed as on a machine with a core to spare
    door.guardUdpPort(core.localPort());
    auto moveTo = [&](const QUdpSocket &proxy) {
        door.admitOnly(std::nullopt);
        door.admitOnly(SipDatagramGate::Proxy{{}, proxy.localPort()});
        door.admitOnly(SipDatagramGate::Proxy{{QHostAddress::LocalHost}, proxy.localPort()});
    };
    auto queued = [&](QUdpSocket &from, const QByteArray &datagram) {
        EXPECT_EQ(from.writeDatagram(datagram, QHostAddress::LocalHost, core.localPort()), datagram.size());
        // The socket's own read, past the door: what the kernel queued.
        char buffer[4096];
        const ssize_t size = ::recvfrom(int(core.socketDescriptor()), buffer, sizeof buffer, MSG_DONTWAIT, nullptr, nullptr);
        return size > 0 && QByteArray(buffer, qsizetype(size)) == datagram;
    };
    const struct {
        const char *name;
        QUdpSocket *at; // the proxy now
        QUdpSocket *from;
        QByteArray datagram;
        bool queued;
    } cases[] = {
        {"at the primary: its request", &primary, &primary, request, true},
        {"at the primary: the backup's answer (never sent to)", &primary, &backup, answer, false},
        {"at the backup: its request", &backup, &backup, request, true},
        {"at the backup: its answer", &backup, &backup, answer, true},
        {"at the backup: the primary's answer", &backup, &primary, answer, true},
        {"at the backup: the primary's request", &backup, &primary, request, false},
        {"at the backup: a stranger's answer", &backup, &stranger, answer, false},
        {"back at the primary: its request", &primary, &primary, request, true},
        {"back at the primary: the backup's answer", &primary, &backup, answer, true},
        {"back at the primary: the backup's request", &primary, &backup, request, false},
        {"back at the primary: a stranger's answer", &primary, &stranger, answer, false},
    };
    moveTo(primary);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (door.proxy()->port != c.at->localPort())
            moveTo(*c.at);
        EXPECT_EQ(queued(*c.from, c.datagram), c.queued);
    }
}

// Over IPv6 the filter reads the source's address word by word (four of them) and its port: a request queues
// only from the proxy's own address and port, not from an address that differs from it in any one word, nor from
// its address at another port; the proxy's answers and an earlier proxy's queue, a stranger's answer does not. On
// a socket of IPv6 alone and on one of both families.
TEST(SipSocketFilter, OverIpv6OnlyTheProxysAddressAndPortQueueARequest)
{
    const QByteArray request = "INVITE sip:1001@[::1] SIP/2.0\r\n\r\n";
    const QByteArray answer = "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    const QHostAddress loopback(QHostAddress::LocalHostIPv6);
    for (const QHostAddress &bound : {loopback, QHostAddress(QHostAddress::Any)}) {
        SCOPED_TRACE(bound.toString().toStdString());
        QUdpSocket core;
        ASSERT_TRUE(core.bind(bound, 0));
        QUdpSocket proxy;
        ASSERT_TRUE(proxy.bind(loopback, 0));
        QUdpSocket other;
        ASSERT_TRUE(other.bind(loopback, 0));
        SipDoor door;
        door.setMachinePace([] { return 1.0; }); // weighed as on a machine with a core to spare
        door.guardUdpPort(core.localPort());
        auto queued = [&](QUdpSocket &from, const QByteArray &datagram) {
            EXPECT_EQ(from.writeDatagram(datagram, loopback, core.localPort()), datagram.size());
            // The socket's own read, past the door: what the kernel queued.
            char buffer[4096];
            const ssize_t size = ::recv(int(core.socketDescriptor()), buffer, sizeof buffer, MSG_DONTWAIT);
            return size > 0 && QByteArray(buffer, qsizetype(size)) == datagram;
        };
        const struct {
            const char *name;
            QString admitted; // the proxy's address, at the proxy socket's port
            QUdpSocket *from;
            QByteArray datagram;
            bool queued;
        } cases[] = {
            {"the proxy's request", QStringLiteral("::1"), &proxy, request, true},
            {"the proxy's answer", QStringLiteral("::1"), &proxy, answer, true},
            {"a request from its address at another port", QStringLiteral("::1"), &other, request, false},
            {"an answer from its address at another port", QStringLiteral("::1"), &other, answer, false},
            {"a proxy differing in the first word", QStringLiteral("1::1"), &proxy, request, false},
            {"... in the second", QStringLiteral("0:0:1::1"), &proxy, request, false},
            {"... in the third", QStringLiteral("0:0:0:0:1::1"), &proxy, request, false},
            {"... in the last", QStringLiteral("::2"), &proxy, request, false},
            {"an IPv4 proxy", QStringLiteral("127.0.0.1"), &proxy, request, false},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            door.admitOnly(std::nullopt);
            door.admitOnly(SipDatagramGate::Proxy{{QHostAddress(c.admitted)}, proxy.localPort()});
            EXPECT_EQ(queued(*c.from, c.datagram), c.queued);
        }

        // After a move from the proxy at ::1 to one elsewhere: its answers still queue, its requests no more.
        door.admitOnly(SipDatagramGate::Proxy{{loopback}, proxy.localPort()});
        door.admitOnly(SipDatagramGate::Proxy{{QHostAddress(QStringLiteral("2001:db8::5"))}, 5060});
        EXPECT_TRUE(queued(proxy, answer));
        EXPECT_FALSE(queued(proxy, request));
        EXPECT_FALSE(queued(other, answer));
    }
    // Anyone admitted: no program at all.
    EXPECT_TRUE(SipSocketFilter::program(SipDatagramGate()).empty());
}

} // namespace sip_socket_filter
