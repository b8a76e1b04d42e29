// Where the SIP library's reads go: one read of the library's passes over every datagram the door drops up to the
// next it may read, and the loader's bindings say whether the library's reads reach the door at all.
#include "calling/SipDoor.h"
#include "foundation/net/SipStackReads.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace tarnel;

namespace sip_stack_reads {

using Recvfrom = ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *);

const QByteArray kProxysRequest = "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\n"
                                  "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-1\r\n"
                                  "From: <sip:1101@127.0.0.1>;tag=a\r\nTo: <sip:1001@127.0.0.1>\r\n"
                                  "Call-ID: c1@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";

// Datagrams the door drops (answers from the proxy with a From the library cannot read back: they pass the
// kernel's filter, as the proxy's answers do) queued ahead of the proxy's request (or of nothing): each read of the library's gives
// the proxy's request once no more than the bound were dropped before it, and an empty line otherwise; nothing
// is left queued behind a read that ended on an empty socket.
TEST(SipDoorReads, OneReadPassesOverTheDroppedDatagramsAheadOfTheNextOne)
{
    const auto recvfrom = reinterpret_cast<Recvfrom>(dlsym(RTLD_DEFAULT, "bctbx_recvfrom"));
    ASSERT_TRUE(recvfrom);
    const int bound = SipDoor::kMostDatagramsPerRead;
    const QByteArray dropped = "SIP/2.0 200 OK\r\nFrom: <sip:" + QByteArray(SipDatagramGate::kMaxAddressHeaderBytes, 'n')
        + "@127.0.0.1>\r\nContent-Length: 0\r\n\r\n";
    const struct {
        const char *name;
        int ahead;
        bool proxy;
        QList<QByteArray> reads; // one read of the library's each
    } cases[] = {
        {"five, then the proxy's", 5, true, {kProxysRequest}},
        {"five, then nothing", 5, false, {"\r\n"}},
        {"the bound and two more, then the proxy's", bound + 2, true, {"\r\n", kProxysRequest}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QUdpSocket core;
        ASSERT_TRUE(core.bind(QHostAddress::LocalHost, 0));
        // Room for the whole queue: the test is of the door, not of the kernel's limit.
        const int room = 1 << 20;
        ::setsockopt(int(core.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        QUdpSocket proxy;
        ASSERT_TRUE(proxy.bind(QHostAddress::LocalHost, 0));
        SipDoor door;
        door.setMachinePace([] { return 1.0; }); // weighed as on a machine with a core to spare
        door.guardUdpPort(core.localPort());
        door.admitOnly(SipDatagramGate::Proxy{{QHostAddress::LocalHost}, proxy.localPort()});

        for (int i = 0; i < c.ahead; ++i) {
            ASSERT_EQ(proxy.writeDatagram(dropped, QHostAddress::LocalHost, core.localPort()), dropped.size());
        }
        if (c.proxy) {
            ASSERT_EQ(proxy.writeDatagram(kProxysRequest, QHostAddress::LocalHost, core.localPort()), kProxysRequest.size());
        }
        for (const QByteArray &expected : c.reads) {
            char buffer[65536];
            sockaddr_storage source{};
            socklen_t sourceLength = sizeof source;
            const ssize_t size = recvfrom(int(core.socketDescriptor()), buffer, sizeof buffer, MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr *>(&source), &sourceLength);
            ASSERT_GE(size, 0) << "errno " << errno;
            EXPECT_EQ(QByteArray(buffer, qsizetype(size)), expected);
        }
        EXPECT_EQ(door.counts().datagramsDropped, quint64(c.ahead));
        char rest[16];
        EXPECT_LT(::recv(int(core.socketDescriptor()), rest, sizeof rest, MSG_DONTWAIT), 0) << "a datagram left queued";
    }
}

// A UDP socket the library binds (through bctbx_bind, as its UDP transport does) again at the guarded port, or at
// any port while its core rebinds, has the door's filter from its first datagram: a stranger's request sent the
// moment it is bound is never queued, the proxy's is. Any other socket is left alone.
TEST(SipDoorReads, ASocketTheLibraryMakesAgainHasTheFilterFromItsFirstDatagram)
{
    using Bind = int (*)(int, const sockaddr *, socklen_t);
    const auto libraryBind = reinterpret_cast<Bind>(dlsym(RTLD_DEFAULT, "bctbx_bind"));
    ASSERT_TRUE(libraryBind);
    const QByteArray request = "INVITE sip:1001@127.0.0.1 SIP/2.0\r\n\r\n";
    QUdpSocket proxy;
    ASSERT_TRUE(proxy.bind(QHostAddress::LocalHost, 0));
    QUdpSocket stranger;
    ASSERT_TRUE(stranger.bind(QHostAddress::LocalHost, 0));
    enum class Where { GuardedPort, RebindingAnyPort, AnyPort };
    const struct {
        const char *name;
        Where where;
        bool strangerQueued;
    } cases[] = {
        {"again at the guarded port", Where::GuardedPort, false},
        {"at a port of the kernel's choice while the core rebinds", Where::RebindingAnyPort, false},
        {"at a port of the kernel's choice otherwise", Where::AnyPort, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SipDoor door;
        door.setMachinePace([] { return 1.0; }); // weighed as on a machine with a core to spare
        quint16 port = 0;
        {
            QUdpSocket before;
            ASSERT_TRUE(before.bind(QHostAddress::LocalHost, 0));
            port = before.localPort();
            door.guardUdpPort(port);
            door.admitOnly(SipDatagramGate::Proxy{{QHostAddress::LocalHost}, proxy.localPort()});
        }
        std::optional<SipDoor::Rebind> rebind;
        if (c.where == Where::RebindingAnyPort)
            rebind.emplace(door);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local.sin_port = htons(c.where == Where::GuardedPort ? port : 0);
        ASSERT_EQ(libraryBind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local), 0) << "errno " << errno;
        socklen_t length = sizeof local;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length), 0);
        auto queued = [&](QUdpSocket &from) {
            EXPECT_EQ(from.writeDatagram(request, QHostAddress::LocalHost, ntohs(local.sin_port)), request.size());
            // The socket's own read, past the door: what the kernel queued.
            char buffer[4096];
            return ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == request.size();
        };
        EXPECT_EQ(queued(stranger), c.strangerQueued);
        EXPECT_TRUE(queued(proxy));
        rebind.reset();
        ::close(fd);
    }
}

// The loader's answer for the SIP library of this program (linked as usual) is the door; for a library that binds
// its own first (opened with RTLD_DEEPBIND) bctoolbox itself, each function named; and a library not loaded says
// so.
TEST(SipStackReads, TheLoadersBindingsSayWhetherTheLibrarysReadsReachTheDoor)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtimes refuse RTLD_DEEPBIND";
#else
    void *probe = dlopen(TARNEL_SIP_READS_PROBE, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    ASSERT_TRUE(probe) << dlerror();
    const QString bctoolbox = [] {
        Dl_info info{};
        void *library = dlopen("libbctoolbox.so.1", RTLD_LAZY | RTLD_NOLOAD);
        void *symbol = library ? dlsym(library, "bctbx_recvfrom") : nullptr;
        return symbol && dladdr(symbol, &info) ? QString::fromLocal8Bit(info.dli_fname) : QString();
    }();
    ASSERT_FALSE(bctoolbox.isEmpty());
    const struct {
        const char *name;
        const char *library;
        std::optional<QString> why;
    } cases[] = {
        {"the SIP library", "libbellesip.so", std::nullopt},
        {"a library binding its own first", "libtarnel_sip_reads_probe.so",
         QStringLiteral("the SIP library's reads do not pass through the door (%1: its bctbx_recvfrom goes to %2; its "
                        "bctbx_ssl_read goes to %2; its bctbx_ssl_write goes to %2; its bctbx_ssl_set_hostname goes "
                        "to %2; its bctbx_ssl_handshake goes to %2; its bctbx_ssl_context_free goes to %2)")
             .arg(QStringLiteral(TARNEL_SIP_READS_PROBE), bctoolbox)},
        {"a library not loaded", "libnot-loaded-here.so",
         QStringLiteral("the SIP library (libnot-loaded-here.so) is not loaded")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(net::sipStackReadsBypassed(c.library), c.why);
    }
    dlclose(probe);
#endif
}

} // namespace sip_stack_reads
