#include "calling/SipSocketFilter.h"

#include "foundation/Log.h"

#include <QHostAddress>

#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>

#include <sys/socket.h>

namespace tarnel::SipSocketFilter {
namespace {

const Logger kSocketFilterLog("CallManager");

} // namespace

// A UDP socket's filter sees the UDP header at offset 0 (the source port first) and the IP header at SKF_NET_OFF.
std::vector<sock_filter> program(const SipDatagramGate &gate)
{
    std::vector<sock_filter> code;
    auto op = [&](quint16 c, quint32 k, quint8 jt = 0, quint8 jf = 0) {
        code.push_back(sock_filter{c, jt, jf, k});
        return code.size() - 1;
    };
    // Where a jump leads, filled in once every target is placed (classic jumps go forward only).
    enum Label { kAccept, kAnswerCheck, kNoneMatched, kV4, kV6, kLabels };
    std::array<size_t, kLabels> at{};
    enum Field { kTrue, kFalse, kAlways };
    std::vector<std::tuple<size_t, Field, Label>> jumps;
    struct Source {
        bool v4 = false;
        std::array<quint32, 4> words{}; // an IPv4 address in the first
        quint16 port = 0;
        Label then = kAccept;
    };
    std::vector<Source> sources;
    auto add = [&](const SipDatagramGate::Proxy &proxy, Label then) {
        for (const QHostAddress &a : proxy.addresses) {
            Source source;
            source.port = proxy.port;
            source.then = then;
            const quint32 four = a.toIPv4Address(&source.v4);
            if (source.v4) {
                source.words[0] = four;
            } else if (a.protocol() == QAbstractSocket::IPv6Protocol) {
                const Q_IPV6ADDR b = a.toIPv6Address();
                for (size_t w = 0; w < 4; ++w)
                    source.words[w] = quint32(b[4 * w]) << 24 | quint32(b[4 * w + 1]) << 16 | quint32(b[4 * w + 2]) << 8 | b[4 * w + 3];
            } else {
                continue;
            }
            sources.push_back(source);
        }
    };
    if (!gate.proxy())
        return {};
    const SipDatagramGate::Proxy &proxy = *gate.proxy();
    add(proxy, kAccept); // first: a host that is the proxy again is admitted as the proxy
    for (const SipDatagramGate::Proxy &earlier : gate.earlierProxies())
        add(earlier, kAnswerCheck);

    op(BPF_LD | BPF_H | BPF_ABS, quint32(SKF_AD_OFF + SKF_AD_PROTOCOL));
    jumps.push_back({op(BPF_JMP | BPF_JEQ | BPF_K, 0x0800), kTrue, kV4});
    jumps.push_back({op(BPF_JMP | BPF_JEQ | BPF_K, 0x86dd), kTrue, kV6});
    jumps.push_back({op(BPF_JMP | BPF_JA, 0), kAlways, kNoneMatched});
    for (const bool v4 : {true, false}) {
        at[v4 ? kV4 : kV6] = code.size();
        for (const Source &source : sources) {
            if (source.v4 != v4)
                continue;
            // Each word of the address, then the port; any miss goes on to the next source.
            std::vector<size_t> misses;
            for (size_t w = 0; w < (v4 ? 1u : 4u); ++w) {
                op(BPF_LD | BPF_W | BPF_ABS, quint32(SKF_NET_OFF + (v4 ? 12 : 8 + 4 * int(w))));
                misses.push_back(op(BPF_JMP | BPF_JEQ | BPF_K, source.words[w]));
            }
            op(BPF_LD | BPF_H | BPF_ABS, 0);
            const size_t port = op(BPF_JMP | BPF_JEQ | BPF_K, source.port);
            jumps.push_back({port, kTrue, source.then});
            for (const size_t m : misses)
                code[m].jf = quint8(code.size() - m - 1);
        }
        jumps.push_back({op(BPF_JMP | BPF_JA, 0), kAlways, kNoneMatched});
    }
    at[kNoneMatched] = code.size();
    // While the proxy's name is looked up its addresses are unknown, yet the core is already sending it the
    // account's REGISTER (the library looks the name up for itself): its answer may come before the look-up ends,
    // and dropping it would hold the registration back a retransmission or more. So an answer passes from anyone
    // meanwhile; a stranger's matches no transaction of the core's (their branches are its own, at random) and the
    // library discards it after the door judged it. A request waits for nothing: no call is routed to the account
    // before its registration, which the proxy's answer makes.
    if (!proxy.addresses.isEmpty())
        op(BPF_RET | BPF_K, 0);
    // The answer check: the payload (after the 8-byte UDP header) starts "SIP/2.0 ".
    at[kAnswerCheck] = code.size();
    op(BPF_LD | BPF_W | BPF_ABS, 8);
    op(BPF_JMP | BPF_JEQ | BPF_K, 0x5349502f, 0, 2); // "SIP/"
    op(BPF_LD | BPF_W | BPF_ABS, 12);
    op(BPF_JMP | BPF_JEQ | BPF_K, 0x322e3020, 1, 0); // "2.0 "
    op(BPF_RET | BPF_K, 0);
    at[kAccept] = op(BPF_RET | BPF_K, 0xffffffffu);
    for (const auto &[from, field, label] : jumps) {
        const size_t distance = at[label] - from - 1;
        if (field == kAlways)
            code[from].k = quint32(distance);
        else if (distance > 255)
            return {}; // more addresses than a classic filter's jumps reach: the door alone judges
        else if (field == kTrue)
            code[from].jt = quint8(distance);
        else
            code[from].jf = quint8(distance);
    }
    return code;
}

void apply(int fd, const SipDatagramGate &gate)
{
    const std::vector<sock_filter> code = program(gate);
    if (code.empty()) {
        // The kernel reads an int's worth of any socket option, even this one's, which needs none.
        const int none = 0;
        setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof none);
        return;
    }
    sock_fprog program{quint16(code.size()), const_cast<sock_filter *>(code.data())};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
        kSocketFilterLog.warn("the SIP door's socket filter was refused ({}): the door alone judges", std::strerror(errno));
}

} // namespace tarnel::SipSocketFilter
