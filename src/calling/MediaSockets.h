#pragma once

#include <memory>

namespace linphone {
class Call;
}

namespace tarnel {

// The media library binds a call's RTP and RTCP sockets (audio and video; ICE checks and RTCP go through the
// same ones) shareable, with SO_REUSEADDR and SO_REUSEPORT: another program of the machine could bind the
// same ports on any address and take what is meant for the call. Once bound, they are the call's alone: the
// sharing is turned off, which keeps every later bind of those ports out while the call holds them.
namespace MediaSockets {

// Turns the sharing off on every media socket the call has now (any thread that may touch the call; cheap
// enough to run at each of its state changes, as its streams are made or made again). Answers how many sockets
// it found.
int keepOwn(const std::shared_ptr<linphone::Call> &call);

} // namespace MediaSockets
} // namespace tarnel
