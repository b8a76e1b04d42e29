#include "support/TestKit.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QTcpServer>
#include <QThread>

#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel::test {
namespace {

// The stack a new thread has already used when its function starts: glibc keeps the thread's static TLS at
// the top of its stack, and in a ThreadSanitizer build that holds the tool's state for the thread (about
// 770 KiB, more than the small stacks tests ask for), besides QThread's own start frames. Measured once, on
// a thread of the default size.
size_t stackTakenByThreadStart()
{
    static const size_t taken = [] {
        size_t used = 0;
        std::unique_ptr<QThread> probe(QThread::create([&used] {
            pthread_attr_t attributes;
            if (pthread_getattr_np(pthread_self(), &attributes) != 0)
                return;
            void *base = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
                const char here = 0;
                used = size_t(static_cast<const char *>(base) + size - &here);
            }
            pthread_attr_destroy(&attributes);
        }));
        probe->start();
        probe->wait();
        return used;
    }();
    return taken;
}

} // namespace

bool waitUntil(const std::function<bool()> &cond, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!cond()) {
        if (deadline.hasExpired())
            return cond();
        waitStep();
    }
    return true;
}

static void runDeferredDeletes()
{
    // The program's main loop deletes what deleteLater() handed it once the event that asked has returned;
    // processEvents() alone never does, so without this a screen the program dropped would live on in a test
    // (and go on answering the calls' events) where it is long gone for the user.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void waitStep()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents();
    runDeferredDeletes();
    QThread::usleep(500);
}

void pauseStep()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    runDeferredDeletes();
    QThread::usleep(500);
}

void processEventsFor(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        pauseStep();
}

void runOnSmallStack(const std::function<void()> &fn, unsigned stackBytes)
{
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer puts red zones around the locals of every frame, which makes a deep walk several times
    // deeper in bytes: the budget grows with it, and the walk is still checked for what it reads and writes.
    stackBytes *= 4;
#endif
    std::unique_ptr<QThread> thread(QThread::create(fn));
    // The function gets stackBytes of its own, whatever the thread's start took before it.
    thread->setStackSize(uint(stackBytes + stackTakenByThreadStart()));
    thread->start();
    thread->wait();
}

void drainEvents()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        runDeferredDeletes();
    }
}

QString home() { return qEnvironmentVariable("TARNEL_HOME"); }

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool peersRequired() { return qEnvironmentVariable("TARNEL_REQUIRE_PEERS") == QLatin1String("1"); }

quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

int portBlock()
{
    static const int block = [] {
        // Blocks between 20000 and the ephemeral range (32768 on), then above it (61000 on), then inside it.
        std::vector<int> bases;
        for (int base = 20000; base + kPortBlockSize <= 32768; base += kPortBlockSize)
            bases.push_back(base);
        for (int base = 61000; base + kPortBlockSize <= 65536; base += kPortBlockSize)
            bases.push_back(base);
        for (int base = 32768; base + kPortBlockSize <= 61000; base += kPortBlockSize)
            bases.push_back(base);
        const char *folder = "/tmp/tarnel-test-ports";
        ::mkdir(folder, 01777);
        ::chmod(folder, 01777); // every user's test programs share the blocks
        for (const int base : bases) {
            const QByteArray path = QByteArray(folder) + '/' + QByteArray::number(base);
            // Read-only is enough for a lock, and lets another user's program open a file this one made.
            const int fd = ::open(path.constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                continue;
            (void)::fchmod(fd, 0644); // whatever the umask was
            // Held until the program ends: the kernel releases the lock with the last descriptor, however the
            // program ends. The descriptor is never closed.
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
                return base;
            ::close(fd);
        }
        ADD_FAILURE() << "every block of test ports is taken (" << bases.size() << " blocks in " << folder << ")";
        return bases.front();
    }();
    return block;
}

namespace {

// Whether a socket of this type could bind the port on every address without address reuse: then no socket
// of any program holds it, with reuse or without.
bool portFree(int type, int port)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(quint16(port));
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

} // namespace

int nextSipPort()
{
    // Turns go on past the port last handed out, so a core made but not yet started (its port not bound yet)
    // keeps it until every other port of the block has gone.
    static int next = 0;
    for (int tried = 0; tried < kSipPortCount; ++tried) {
        const int port = portBlock() + kSipPortOffset + next;
        next = (next + 1) % kSipPortCount;
        if (portFree(SOCK_DGRAM, port) && portFree(SOCK_STREAM, port))
            return port;
    }
    ADD_FAILURE() << "every SIP port of this program's block is held (" << kSipPortCount << " from "
                  << portBlock() + kSipPortOffset << ")";
    return -1;
}

} // namespace tarnel::test
