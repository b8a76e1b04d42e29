/*
 * Walks each stream of the call, takes its RTP and RTCP meta transports, and clears both address-
 * and port-sharing options on each one's socket, answering how many sockets it reached.
 */
#include "calling/MediaSockets.h"

#include <linphone++/linphone.hh>
#include <linphone/api/c-call.h>
#include <ortp/rtpsession.h>

#include <sys/socket.h>

namespace tarnel::MediaSockets {
namespace {

int ownSocketOf(RtpTransport *transport)
{
    // A transport without a socket getter, or a negative descriptor, counts 0; setsockopt results
    // are not checked, so the count is of sockets reached.
    if (!transport || !transport->t_getsocket)
        return 0;
    const ortp_socket_t fd = transport->t_getsocket(transport);
    if (fd < 0)
        return 0;
    const int off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off);
    return 1;
}

} // namespace

int keepOwn(const std::shared_ptr<linphone::Call> &call)
{
    if (!call)
        return 0;
    LinphoneCall *c = call->cPtr();
    int found = 0;
    // Two transports per stream, so the answer is at most twice the stream count.
    const int streams = linphone_call_get_stream_count(c);
    for (int i = 0; i < streams; ++i) {
        found += ownSocketOf(linphone_call_get_meta_rtp_transport(c, i));
        found += ownSocketOf(linphone_call_get_meta_rtcp_transport(c, i));
    }
    return found;
}

} // namespace tarnel::MediaSockets
