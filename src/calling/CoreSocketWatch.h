#pragma once

#include <QObject>
#include <QtGlobal>

#include <memory>
#include <vector>

class QSocketNotifier;

namespace tarnel {

// What tells the SIP core's sockets apart from the rest of the process's: the core's datagram socket (bound to
// its UDP transport's port), its stream listeners (its TCP and TLS ports) with the connections they accepted,
// and its stream connections to the SIP server's port. The library gives no access to its descriptors, but
// every socket answers where it is bound and whom it is connected to.
struct CoreSocketSignature {
    std::vector<quint16> datagramPorts;
    std::vector<quint16> streamPorts;
    quint16 serverStreamPort = 0; // 0: none

    // The descriptors of this process's IPv4 and IPv6 sockets that fit, ascending. Linux: reads /proc/self/fd.
    std::vector<int> findSockets() const;
};

// Watches sockets for input from the main loop and says so once: the first input clears the watch, so a socket
// nobody reads cannot keep waking the loop; the owner watches again after it has read.
class CoreSocketWatch : public QObject
{
    Q_OBJECT
public:
    explicit CoreSocketWatch(QObject *parent = nullptr);
    ~CoreSocketWatch() override;

    // Watches these descriptors in place of the ones watched before (a descriptor watched already keeps its
    // notifier).
    void watch(const std::vector<int> &descriptors);
    void clear();
    bool isWatching() const { return !m_notifiers.empty(); }
    std::vector<int> watched() const;

signals:
    void inputArrived();

private:
    void onInput();
    static void dispose(std::vector<std::unique_ptr<QSocketNotifier>> &notifiers);

    std::vector<std::unique_ptr<QSocketNotifier>> m_notifiers;
};

} // namespace tarnel
