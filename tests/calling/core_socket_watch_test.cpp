// Telling the SIP core's sockets from the process's others by where they are bound and whom they talk to, and
// watching them for input once.
#include "calling/CoreSocketWatch.h"
#include "support/TestKit.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

using namespace tarnel;

namespace {

// A socket of this test on loopback, closed at the end.
class Socket
{
public:
    Socket(int type) : fd(socket(AF_INET, type | SOCK_NONBLOCK, 0)) {}
    ~Socket()
    {
        if (fd >= 0)
            close(fd);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // Binds to the port (0: a free one) and answers the port bound.
    quint16 bindTo(quint16 port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return 0;
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        return ntohs(address.sin_port);
    }
    bool connectTo(quint16 port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const int done = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        return done == 0 || errno == EINPROGRESS;
    }

    int fd;
};

// Two sockets of the given types bound to one port number, and that port (0 when none was found). A port free
// in one protocol may be taken in the other by another program (the suite's peers run beside this test), so a
// few ports are tried.
struct SamePort {
    std::unique_ptr<Socket> first, second;
    quint16 port = 0;
};
SamePort samePort(int firstType, int secondType)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        SamePort pair{std::make_unique<Socket>(firstType), std::make_unique<Socket>(secondType)};
        pair.port = pair.first->bindTo(0);
        if (pair.port != 0 && pair.second->bindTo(pair.port) == pair.port)
            return pair;
    }
    return {};
}

TEST(CoreSocketWatch, FindsTheCoresDatagramSocketListenersAndConnectionsToTheServerOnly)
{
    // Another protocol's socket on the same port number is someone else's.
    const SamePort udp = samePort(SOCK_DGRAM, SOCK_STREAM);
    ASSERT_NE(udp.port, 0);
    const Socket &coreUdp = *udp.first;
    const quint16 udpPort = udp.port;
    Socket otherUdp(SOCK_DGRAM);
    ASSERT_NE(otherUdp.bindTo(0), 0);

    // Someone else's datagram socket on the listener's port number.
    const SamePort stream = samePort(SOCK_STREAM, SOCK_DGRAM);
    ASSERT_NE(stream.port, 0);
    const Socket &coreListener = *stream.first;
    const quint16 streamPort = stream.port;
    ASSERT_EQ(listen(coreListener.fd, 4), 0);

    // The "server": the connection to it is the core's, the server's own accepted end is not (its local port
    // is the server's, its peer an ephemeral port).
    Socket server(SOCK_STREAM);
    const quint16 serverPort = server.bindTo(0);
    ASSERT_NE(serverPort, 0);
    ASSERT_EQ(listen(server.fd, 4), 0);
    Socket toServer(SOCK_STREAM);
    ASSERT_TRUE(toServer.connectTo(serverPort));
    int accepted = -1;
    ASSERT_EVENTUALLY((accepted = accept(server.fd, nullptr, nullptr)) >= 0, true);
    // A connection elsewhere.
    Socket toListener(SOCK_STREAM);
    ASSERT_TRUE(toListener.connectTo(streamPort));
    int acceptedByCore = -1;
    ASSERT_EVENTUALLY((acceptedByCore = accept(coreListener.fd, nullptr, nullptr)) >= 0, true);

    CoreSocketSignature signature;
    signature.datagramPorts = {udpPort};
    signature.streamPorts = {streamPort};
    signature.serverStreamPort = serverPort;
    std::vector<int> expected = {coreUdp.fd, coreListener.fd, toServer.fd, acceptedByCore};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(signature.findSockets(), expected);

    // Without a server port, only what is bound to the core's ports.
    signature.serverStreamPort = 0;
    expected = {coreUdp.fd, coreListener.fd, acceptedByCore};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(signature.findSockets(), expected);
    // Nothing asked, nothing found.
    EXPECT_TRUE(CoreSocketSignature().findSockets().empty());
    close(accepted);
    close(acceptedByCore);
}

TEST(CoreSocketWatch, SaysOnceThatInputArrivedUntilWatchedAgain)
{
    Socket watched(SOCK_DGRAM);
    const quint16 port = watched.bindTo(0);
    ASSERT_NE(port, 0);
    Socket sender(SOCK_DGRAM);
    ASSERT_TRUE(sender.connectTo(port));

    CoreSocketWatch watch;
    QSignalSpy arrived(&watch, &CoreSocketWatch::inputArrived);
    watch.watch({watched.fd});
    EXPECT_EQ(watch.watched(), std::vector<int>{watched.fd});
    tarnel::test::nothingHappensFor(50, "Nothing arrives from a socket nobody wrote to",
                                    [&] { return arrived.count() == 0; });
    EXPECT_EQ(arrived.count(), 0);

    ASSERT_EQ(send(sender.fd, "x", 1, 0), 1);
    ASSERT_EVENTUALLY(arrived.count(), 1);
    // The datagram is still there, unread: no second word until the socket is watched again.
    EXPECT_FALSE(watch.isWatching());
    tarnel::test::nothingHappensFor(100, "No second word comes meanwhile", [&] { return arrived.count() == 1; });
    EXPECT_EQ(arrived.count(), 1);
    watch.watch({watched.fd});
    ASSERT_EVENTUALLY(arrived.count(), 2);

    // Watching again what is watched keeps it watched; clearing ends it.
    char byte = 0;
    ASSERT_EQ(recv(watched.fd, &byte, 1, 0), 1);
    watch.watch({watched.fd});
    watch.watch({watched.fd});
    EXPECT_EQ(watch.watched(), std::vector<int>{watched.fd});
    watch.clear();
    ASSERT_EQ(send(sender.fd, "y", 1, 0), 1);
    tarnel::test::nothingHappensFor(100, "Nothing arrives through a cleared watch",
                                    [&] { return arrived.count() == 2; });
    EXPECT_EQ(arrived.count(), 2);
}

} // namespace
