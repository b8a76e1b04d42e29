/*
 * Picks out the SIP core's sockets among all of the process's descriptors and watches them for
 * input from the main loop. findSockets asks each open descriptor for its family, type, bound port
 * and, for stream sockets, its peer's port, then matches these against the signature's ports.
 * watch swaps in a new set of read notifiers and reuses the ones for descriptors already watched.
 * The first activation disposes of every notifier and emits inputArrived once, so the owner has to
 * call watch again after reading. Notifiers are disabled at once but deleted only later from the
 * event loop.
 */
#include "calling/CoreSocketWatch.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cstdlib>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tarnel {
namespace {

// The port of an IPv4 or IPv6 socket address; 0 for anything else.
quint16 portOf(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    return 0;
}

bool contains(const std::vector<quint16> &ports, quint16 port)
{
    // Port 0 never fits, so a socket of another family, or one with no port, is never counted even
    // if a list holds 0.
    return port != 0 && std::find(ports.begin(), ports.end(), port) != ports.end();
}

} // namespace

std::vector<int> CoreSocketSignature::findSockets() const
{
    std::vector<int> found;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return found;
    // The directory's own descriptor shows up in its listing and is skipped.
    const int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Names that are not whole numbers, such as "." and "..", fail the parse here.
        if (end == entry->d_name || *end != '\0' || fd == own)
            continue;
        // Other threads open and close descriptors meanwhile: a question that fails skips the descriptor.
        int domain = 0;
        int type = 0;
        socklen_t length = sizeof domain;
        if (getsockopt(int(fd), SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || (domain != AF_INET && domain != AF_INET6))
            continue;
        length = sizeof type;
        if (getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0)
            continue;
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        if (getsockname(int(fd), reinterpret_cast<sockaddr *>(&local), &localLength) != 0)
            continue;
        const quint16 localPort = portOf(local);
        bool fits = false;
        if (type == SOCK_DGRAM) {
            fits = contains(datagramPorts, localPort);
        } else if (type == SOCK_STREAM) {
            fits = contains(streamPorts, localPort);
            // A connection whose local port is ephemeral still fits when its peer is the server's
            // port, for example an outgoing connection to server port 5061.
            if (!fits && serverStreamPort != 0) {
                sockaddr_storage peer{};
                socklen_t peerLength = sizeof peer;
                fits = getpeername(int(fd), reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0
                    && portOf(peer) == serverStreamPort;
            }
        }
        if (fits)
            found.push_back(int(fd));
    }
    closedir(dir);
    // Sorting keeps the result ascending, so two findings of the same set compare equal.
    std::sort(found.begin(), found.end());
    return found;
}

CoreSocketWatch::CoreSocketWatch(QObject *parent) : QObject(parent) {}

CoreSocketWatch::~CoreSocketWatch() = default;

void CoreSocketWatch::watch(const std::vector<int> &descriptors)
{
    std::vector<std::unique_ptr<QSocketNotifier>> kept;
    for (const int fd : descriptors) {
        auto same = std::find_if(m_notifiers.begin(), m_notifiers.end(),
                                 [fd](const auto &notifier) { return notifier && notifier->socket() == fd; });
        if (same != m_notifiers.end()) {
            (*same)->setEnabled(true);
            kept.push_back(std::move(*same));
            continue;
        }
        auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(notifier.get(), &QSocketNotifier::activated, this, &CoreSocketWatch::onInput);
        kept.push_back(std::move(notifier));
    }
    // After the swap, `kept` holds the old notifiers that were not reused, and they are disposed.
    std::swap(m_notifiers, kept);
    dispose(kept);
}

void CoreSocketWatch::clear() { dispose(m_notifiers); }

void CoreSocketWatch::dispose(std::vector<std::unique_ptr<QSocketNotifier>> &notifiers)
{
    // A notifier may be the one whose signal is running: it goes once the loop is back.
    for (auto &notifier : notifiers) {
        if (!notifier)
            continue; // moved on to the new watch
        notifier->setEnabled(false);
        // release() gives up ownership, so the event loop's deferred deletion is the only one.
        notifier.release()->deleteLater();
    }
    notifiers.clear();
}

std::vector<int> CoreSocketWatch::watched() const
{
    std::vector<int> fds;
    for (const auto &notifier : m_notifiers)
        fds.push_back(int(notifier->socket()));
    return fds;
}

void CoreSocketWatch::onInput()
{
    // Clearing before emitting means a socket left unread cannot fire again, and a handler that
    // calls watch gets fresh notifiers.
    clear();
    emit inputArrived();
}

} // namespace tarnel
