#pragma once

#include "calling/SipDatagramGate.h"

#include <linux/filter.h>

#include <vector>

namespace tarnel::SipSocketFilter {

// The kernel's own judge in front of the SIP core's UDP socket (a classic socket filter): the datagram gate's rule
// on who may send what, applied before a datagram is queued, so however fast a stranger sends, the queue holds
// only what the door itself might pass. Everything passes from the proxy's addresses and port, answers (the
// payload starts "SIP/2.0 ") from an earlier proxy's, nothing from anyone else; while the proxy's name is looked
// up, answers from anyone. The door still judges all that passes.
// The program for the gate as it is now: empty when the gate admits anyone (no proxy), or when the proxies have
// more addresses than a classic filter's forward jumps reach (the door alone judges then).
std::vector<sock_filter> program(const SipDatagramGate &gate);

// Attaches the gate's program to the socket, or takes any program off it when there is none.
void apply(int fd, const SipDatagramGate &gate);

} // namespace tarnel::SipSocketFilter
