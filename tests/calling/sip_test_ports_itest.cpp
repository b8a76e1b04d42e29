// The SIP ports of the test bed's cores. The SIP library binds a core's UDP port with address reuse, and the
// kernel gives a socket that asks for any port with reuse one that another such socket holds: cores of test
// programs running side by side, left to choose, could share a port and take each other's requests. Each
// core gets a port of its program's own block instead, one no socket holds.
#include "calling/CallManager.h"
#include "helpers/CallingTestKit.h"
#include "support/TestKit.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tarnel;

namespace {

// A UDP socket on 127.0.0.1 bound as the SIP library binds its own (with address reuse); port 0: the kernel's
// choice. Closed with the object.
class SipPortHolder
{
public:
    explicit SipPortHolder(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(quint16(port));
        m_bound = ::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }
    ~SipPortHolder() { ::close(m_fd); }
    SipPortHolder(const SipPortHolder &) = delete;
    SipPortHolder &operator=(const SipPortHolder &) = delete;
    bool bound() const { return m_bound; }

private:
    int m_fd = -1;
    bool m_bound = false;
};

int firstTestSipPort() { return test::portBlock() + test::kSipPortOffset; }

bool inTestSipPorts(int port) { return port >= firstTestSipPort() && port < firstTestSipPort() + test::kSipPortCount; }

} // namespace

// Cores as the tests make them: the other parties (PeerCore) and the product's engine with the tests'
// customizer. Their UDP ports are the program's own, one each.
TEST(SipTestPortsItest, EveryTestCoreListensOnAPortOfItsOwnInTheProgramsBlock)
{
    test::disableSipLogging();
    std::vector<std::unique_ptr<test::PeerCore>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<test::PeerCore>());
        ASSERT_TRUE(peers.back()->start());
    }
    CallManager manager(QStringLiteral("1001"));
    manager.createAndStart(test::testCustomizer(/*tls=*/false));
    ASSERT_TRUE(manager.core());
    test::isolateMediaPorts(manager.core());

    std::set<int> ports;
    for (const auto &peer : peers)
        ports.insert(peer->sipPort());
    ports.insert(manager.core()->getTransportsUsed()->getUdpPort());
    EXPECT_EQ(ports.size(), 4u);
    for (const int port : ports)
        EXPECT_TRUE(inTestSipPorts(port)) << port << " is not among " << firstTestSipPort() << " and the "
                                      << test::kSipPortCount - 1 << " after it";
    for (auto &peer : peers)
        peer->stop();
}

// A port some socket holds with address reuse (a core of this program, or whatever else) is passed over: the
// core given it would share it.
TEST(SipTestPortsItest, APortASocketHoldsIsNeverHandedOut)
{
    const int left = firstTestSipPort() + 5;
    std::vector<std::unique_ptr<SipPortHolder>> held;
    for (int port = firstTestSipPort(); port < firstTestSipPort() + test::kSipPortCount; ++port) {
        if (port == left)
            continue;
        held.push_back(std::make_unique<SipPortHolder>(port));
        ASSERT_TRUE(held.back()->bound()) << port;
    }
    for (int turn = 0; turn < 2 * test::kSipPortCount; ++turn)
        EXPECT_EQ(test::nextSipPort(), left) << "turn " << turn;
}
