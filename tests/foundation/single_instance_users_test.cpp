// The single-instance socket between two users of one machine: neither side talks to a process of another
// user, even one that reaches the socket. Playing the other user needs root: a forked process drops to
// "nobody" and then makes only system calls.
#include "foundation/SingleInstance.h"
#include "support/TestKit.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

using namespace tarnel;

namespace {

constexpr uid_t kOtherUser = 65534; // nobody

bool becomeOtherUser()
{
    return ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 && ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
}

sockaddr_un socketAddress(const QString &path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    std::strncpy(address.sun_path, bytes.constData(), sizeof address.sun_path - 1);
    return address;
}

// The exit code of a forked process once it ended, while this process's event loop runs; -1 when it did not.
int waitForForked(pid_t pid)
{
    int status = 0;
    if (!test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SingleInstanceUsersTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "playing another user needs root";
        ASSERT_TRUE(m_runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
    }
    void TearDown() override { qunsetenv("XDG_RUNTIME_DIR"); }

    QTemporaryDir m_runtime;
};

TEST_F(SingleInstanceUsersTest, TheFirstInstanceHearsNoOtherUserEvenOneReachingTheSocket)
{
    SingleInstance first;
    ASSERT_TRUE(first.listen());
    QSignalSpy urls(&first, &SingleInstance::messageReceived);
    const QString path = SingleInstance::socketPath();
    // As if the folder and the socket had been opened up to everybody.
    const QByteArray folder = QFile::encodeName(m_runtime.path());
    ASSERT_EQ(::chmod(folder.constData(), 0711), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0777), 0);

    // Another user's program: connects and writes a URL line. Exit code 0: it connected. The program may
    // refuse the connection before the line is written (then the write fails, without a SIGPIPE ending the
    // process): either way the line must not be heard.
    const sockaddr_un address = socketAddress(path);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        static const char line[] = "url tarnel://spoof@evil.example/login\n";
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool connected =
            becomeOtherUser() && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        if (connected)
            (void)!::send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
        ::close(fd);
        ::_exit(connected ? 0 : 1);
    }
    EXPECT_EQ(waitForForked(pid), 0) << "the other user reached the socket";
    tarnel::test::nothingHappensFor(500, "Nothing of the other user's start reaches us",
                                    [&] { return urls.size() == 0; });
    EXPECT_EQ(urls.size(), 0);

    // The user's own later start is still heard.
    ASSERT_EQ(::chmod(folder.constData(), 0700), 0);
    ASSERT_TRUE(SingleInstance::sendToRunning({"tarnel://me@pbx.example/login"}));
    ASSERT_EVENTUALLY(urls.size(), 1);
    EXPECT_EQ(urls.at(0).at(0).toString(), "tarnel://me@pbx.example/login");
}

TEST_F(SingleInstanceUsersTest, ALaterStartHandsNothingToAnotherUsersProgram)
{
    const QString path = SingleInstance::socketPath();
    ASSERT_FALSE(path.isEmpty());

    // A listener of another user behind a socket file of ours: bound as root, listening as "nobody" (a client
    // is told the listener's credentials as they were at listen()). It passes on what reached it.
    int ready[2], received[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(received), 0);
    const sockaddr_un address = socketAddress(path);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || !becomeOtherUser()
            || ::listen(fd, 4) != 0)
            ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) > 0) {
            const int client = ::accept(fd, nullptr, nullptr);
            char buffer[256];
            pollfd c = {client, POLLIN, 0};
            ssize_t n;
            while (::poll(&c, 1, 2000) > 0 && (n = ::read(client, buffer, sizeof buffer)) > 0)
                (void)!::write(received[1], buffer, size_t(n));
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(received[1]);
    char byte = 0;
    pollfd readyPoll = {ready[0], POLLIN, 0};
    ASSERT_GT(::poll(&readyPoll, 1, 20000), 0);
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's listener did not start";
    EXPECT_FALSE(SingleInstance::sendToRunning({"tarnel://me@pbx.example/login?token=secret"}));
    EXPECT_EQ(waitForForked(pid), 0);
    QByteArray got;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(received[0], buffer, sizeof buffer)) > 0)
        got.append(buffer, n);
    ::close(ready[0]);
    ::close(received[0]);
    EXPECT_EQ(got, QByteArray()) << "nothing reached it";

    // A socket file of another user, whoever listens behind it.
    SingleInstance first;
    ASSERT_TRUE(first.listen());
    QSignalSpy urls(&first, &SingleInstance::messageReceived);
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), kOtherUser, kOtherUser), 0);
    EXPECT_FALSE(SingleInstance::sendToRunning({"tarnel://me@pbx.example/login"}));
    tarnel::test::nothingHappensFor(300, "Nothing reaches us from a socket another user owns",
                                    [&] { return urls.size() == 0; });
    EXPECT_EQ(urls.size(), 0);
}

} // namespace
