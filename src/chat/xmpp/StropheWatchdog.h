#pragma once

#include <QDeadlineTimer>

namespace tarnel::xmpp {

// libstrophe runs the TLS handshake (and the TLS close) as a blocking loop on the calling thread, with no end
// of its own: a server that accepts the connection and then says nothing would hold the main thread for good.
// The watchdog, on a thread of its own, shuts a socket down once its deadline passes, which makes the
// handshake fail at once. It keeps a duplicate of the descriptor, so the number it acts on can never have
// been reused for another socket in between.
namespace StropheWatchdog {

// Watches fd until disarm(); answers a token for disarm(), 0 when nothing could be armed.
quint64 arm(int fd, QDeadlineTimer deadline);
void disarm(quint64 token);
// Whether the watchdog cut this socket (until disarm()).
bool hasFired(quint64 token);
// How many sockets the watchdog shut down so far (for tests).
int firedCount();

} // namespace StropheWatchdog
} // namespace tarnel::xmpp
