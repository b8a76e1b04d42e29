#include "calling/SipDoor.h"

#include "calling/CoreSocketWatch.h"
#include "foundation/Log.h"
#include "foundation/net/SipStackReads.h"

#include <QElapsedTimer>
#include <QHostAddress>

#include <belle-sip/belle-sip.h>
#include <linphone++/linphone.hh>

#include <algorithm>
#include <array>
#include <climits>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>
#include <utility>

#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tarnel {
namespace {
namespace judging {

const Logger kDoorLog("CallManager");

// What a judged read of a TLS connection takes from bctoolbox at once: a TLS record's most.
constexpr size_t kStreamChunk = 16384;
// bctoolbox's "the socket takes no more now".
constexpr int32_t kWantWrite = -0x70034000;
// A header block longer than this is no SIP message the library reads; it is skipped up to its end.
constexpr qsizetype kLargestHeaderBlock = 65536;

// Every door alive, and whatever the judges touch of them: the judges run on whichever thread reads.
std::mutex &registryMutex()
{
    static std::mutex m;
    return m;
}
std::vector<SipDoor *> &registry()
{
    static std::vector<SipDoor *> doors;
    return doors;
}
thread_local SipDoor *tCurrentDoor = nullptr;
// The door whose core makes its sockets again on this thread (SipDoor::Rebind).
thread_local SipDoor *tRebindingDoor = nullptr;

quint16 boundPort(int fd, int *type = nullptr)
{
    int socketType = 0;
    socklen_t typeLength = sizeof socketType;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &socketType, &typeLength) != 0
        || getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) != 0)
        return 0;
    if (type)
        *type = socketType;
    if (local.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(local).sin_port);
    if (local.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(local).sin6_port);
    return 0;
}

bool isDatagramSocketAt(int fd, quint16 port)
{
    int type = 0;
    return port != 0 && boundPort(fd, &type) == port && type == SOCK_DGRAM;
}

QHostAddress socketAddressOf(const sockaddr *address, quint16 *port)
{
    *port = 0;
    if (!address)
        return QHostAddress();
    if (address->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(address);
        *port = ntohs(in->sin_port);
        return QHostAddress(ntohl(in->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
        *port = ntohs(in6->sin6_port);
        return QHostAddress(in6->sin6_addr.s6_addr);
    }
    return QHostAddress();
}

// The kernel's own judge in front of the socket's queue (a classic socket filter): the gate's rule on who may
// send what, applied before a datagram is queued, so however fast a stranger sends, the queue holds only what the
// door itself might pass. Everything passes from the proxy's addresses and port, answers (the payload starts
// "SIP/2.0 ") from an earlier proxy's, nothing from anyone else; while the proxy's name is looked up, answers
// from anyone. The door still judges all that passes.
// A UDP socket's filter sees the UDP header at offset 0 (the source port first) and the IP header at SKF_NET_OFF.
std::vector<sock_filter> admissionFilter(const SipDatagramGate &gate)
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

void applyFilter(int fd, const SipDatagramGate &gate)
{
    const std::vector<sock_filter> code = gate.proxy() ? admissionFilter(gate) : std::vector<sock_filter>();
    if (code.empty()) {
        // The kernel reads an int's worth of any socket option, even this one's, which needs none.
        const int none = 0;
        setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof none);
        return;
    }
    sock_fprog program{quint16(code.size()), const_cast<sock_filter *>(code.data())};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
        kDoorLog.warn("the SIP door's socket filter was refused ({}): the door alone judges", std::strerror(errno));
}

// The first line of what was dropped, for the log: at most 80 characters, each outside printable ASCII as '?'.
QString printableStart(QByteArrayView data)
{
    qsizetype end = 0;
    while (end < data.size() && end < 80 && data[end] != '\r' && data[end] != '\n')
        ++end;
    QString text;
    text.reserve(end);
    for (qsizetype i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        text += (c >= 0x20 && c < 0x7f) ? QChar(c) : QChar(u'?');
    }
    return text;
}

bool isSipStartLine(QByteArrayView line)
{
    return line.startsWith("SIP/2.0 ") || line.endsWith(" SIP/2.0");
}

bool isTokenChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
        || QByteArrayView("-.!%*_+`'~").contains(c);
}

bool isDigits(QByteArrayView v)
{
    return !v.isEmpty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A start line the library takes where it stands: it looks for a message's start with a scan that also matches
// further on (past a method longer than 16 letters, past a version that is not "SIP/2.0", across spaces of any
// kind), so only a plain request or status line starts a message at the same place for both.
bool isPlainStartLine(QByteArrayView line)
{
    if (line.startsWith("SIP/2.0 ")) {
        const QByteArrayView rest = line.sliced(8);
        return rest.size() >= 3 && isDigits(rest.first(3)) && (rest.size() == 3 || rest[3] == ' ');
    }
    const qsizetype first = line.indexOf(' ');
    const qsizetype last = line.lastIndexOf(' ');
    if (first <= 0 || last <= first + 1 || line.sliced(last + 1) != "SIP/2.0")
        return false;
    const QByteArrayView method = line.first(first);
    const QByteArrayView uri = line.sliced(first + 1, last - first - 1);
    return method.size() <= 16 && std::all_of(method.begin(), method.end(), isTokenChar)
        && std::all_of(uri.begin(), uri.end(), [](char c) { return c > ' ' && c != 0x7f; });
}

// A request, not an ACK: what a refusal answers.
bool isRequestToAnswer(QByteArrayView head)
{
    return !head.startsWith("SIP/2.0 ") && !head.startsWith("ACK ");
}

bool isLengthName(QByteArrayView name)
{
    return name.compare("Content-Length", Qt::CaseInsensitive) == 0 || name.compare("l", Qt::CaseInsensitive) == 0;
}

// No NUL (the library reads a header block as a C string), and every line ended by CR LF: a lone CR or LF ends a
// line for one reader and not for another.
bool hasPlainLines(QByteArrayView head)
{
    for (qsizetype i = 0; i < head.size(); ++i) {
        const char c = head[i];
        if (c == '\0' || (c == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'))
            || (c == '\n' && (i == 0 || head[i - 1] != '\r')))
            return false;
    }
    return true;
}

// Far above any SIP body, below where the library's own reading of a length wraps.
constexpr qsizetype kLongestLengthDigits = 9;

// The body's length of a header block (up to its blank line) as the library cuts the stream: -1, saying why,
// when the door could read it otherwise than the library (or the proxy) does. The library's own parser is asked
// only about a message it will read: what the door takes out never reaches it, and its parser takes time that
// grows with the square of some headers' length (a Via's host).
qsizetype bodyLengthOf(QByteArrayView head, bool libraryReads, QString *why)
{
    if (!hasPlainLines(head)) {
        *why = QStringLiteral("a NUL, or a CR or LF alone, in its header block");
        return -1;
    }
    if (!isPlainStartLine(head.first(std::max<qsizetype>(0, head.indexOf("\r\n"))))) {
        *why = QStringLiteral("a start line the library could take elsewhere");
        return -1;
    }
    // The length the door reads: one header, on one line, a plain decimal.
    const std::vector<SipDatagramGate::Header> headers = SipDatagramGate::headers(head);
    const SipDatagramGate::Header *lengthHeader = nullptr;
    for (const SipDatagramGate::Header &header : headers) {
        if (!isLengthName(header.name))
            continue;
        if (lengthHeader) {
            *why = QStringLiteral("two lengths");
            return -1;
        }
        lengthHeader = &header;
    }
    qsizetype length = 0;
    if (lengthHeader) {
        if (lengthHeader->lines > 1) {
            *why = QStringLiteral("a length folded onto another line");
            return -1;
        }
        QByteArrayView value = QByteArrayView(lengthHeader->line).sliced(lengthHeader->line.indexOf(':') + 1);
        while (value.startsWith(' '))
            value = value.sliced(1);
        while (value.endsWith(' '))
            value.chop(1);
        if (!isDigits(value) || value.size() > kLongestLengthDigits) {
            *why = QStringLiteral("a length that is not a plain decimal");
            return -1;
        }
        length = value.toLongLong();
    }
    if (!libraryReads)
        return length;
    // The library's own reading, by the parser its stream reader uses: the whole block read as one message, and
    // the same length.
    const QByteArray text = head.toByteArray(); // ends in a NUL, as the library's buffer does
    size_t parsedBytes = 0;
    belle_sip_message_t *message = belle_sip_message_parse_raw(text.constData(), size_t(text.size()), &parsedBytes);
    if (!message) {
        *why = QStringLiteral("a header block the library cannot read");
        return -1;
    }
    belle_sip_object_ref(message);
    const auto *libraryHeader = belle_sip_message_get_header_by_type(message, belle_sip_header_content_length_t);
    const size_t libraryLength = libraryHeader ? belle_sip_header_content_length_get_content_length(libraryHeader) : 0;
    belle_sip_object_unref(message);
    if (parsedBytes != size_t(text.size()) || libraryLength != size_t(length)) {
        *why = QStringLiteral("a header block the library reads otherwise");
        return -1;
    }
    return length;
}

} // namespace judging
} // namespace


struct SipDoor::State {
    std::shared_ptr<linphone::Core> core; // main thread only
    SipDatagramGate gate;
    quint16 port = 0;
    std::vector<int> sockets;
    // A TLS connection the core reads: its text as judged, and the door's answers on it. The library may be in
    // the middle of a record of its own (its last write wanted the socket writable again), and a record is
    // written whole before the next: the door writes only between the library's records, and finishes its own
    // before the library's next one.
    struct Connection {
        StreamFilter filter;
        QByteArray ownPending;            // a refusal whose record is partly out
        bool libraryWritePending = false; // the library's last record is partly out
    };
    std::map<void *, Connection> connections;
    Counts counts;
    // Drops not yet said in the log.
    quint64 unloggedDrops = 0;
    quint64 loggedKernelDrops = 0;
    quint64 unloggedRefusals = 0;
    QString lastDropped;
    QElapsedTimer lastLog;

    // What the kernel dropped at the guarded sockets so far: a stranger's requests its filter kept out, and
    // anything a full queue could not take.
    quint64 kernelDrops() const
    {
        quint64 total = 0;
        for (const int fd : sockets) {
            std::array<quint32, SK_MEMINFO_VARS> info{};
            socklen_t length = sizeof info;
            if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info.data(), &length) == 0 && length > SK_MEMINFO_DROPS * sizeof(quint32))
                total += info[SK_MEMINFO_DROPS];
        }
        return total;
    }
    void maybeLog()
    {
        if (lastLog.isValid() && lastLog.elapsed() < 1000)
            return;
        const quint64 kernel = kernelDrops();
        // The sockets may be new since (their count starts again).
        const quint64 kernelSince = kernel >= loggedKernelDrops ? kernel - loggedKernelDrops : kernel;
        if (unloggedDrops == 0 && kernelSince == 0)
            return;
        if (unloggedDrops > 0) {
            judging::kDoorLog.info("the SIP door dropped {} message(s) the SIP core must not read ({} refused as too "
                                   "long); the last: {}",
                                   unloggedDrops, unloggedRefusals, lastDropped);
        }
        if (kernelSince > 0) {
            judging::kDoorLog.info("the kernel dropped {} datagram(s) at the SIP port before they were queued (requests "
                                   "not from the proxy, answers from none of the proxies, or a full queue)",
                                   kernelSince);
        }
        unloggedDrops = 0;
        unloggedRefusals = 0;
        loggedKernelDrops = kernel;
        lastLog.start();
    }
    void dropped(QByteArrayView data, const QString &from, bool refused)
    {
        ++unloggedDrops;
        if (refused)
            ++unloggedRefusals;
        lastDropped = judging::printableStart(data) + (from.isEmpty() ? QString() : QStringLiteral(" from ") + from);
        maybeLog();
    }
};

// The judges the foundation's stand-ins call: the registry's lock is held while a door is looked at.
struct SipDoorJudges {
    static SipDoor *doorOfSocket(int fd)
    {
        bool anyPort = false;
        for (SipDoor *door : judging::registry()) {
            const auto &sockets = door->m_state->sockets;
            if (std::find(sockets.begin(), sockets.end(), fd) != sockets.end())
                return door;
            anyPort = anyPort || door->m_state->port != 0;
        }
        if (!anyPort)
            return nullptr;
        // A socket the core made since the door last looked: known by its port.
        const quint16 port = judging::boundPort(fd);
        for (SipDoor *door : judging::registry()) {
            if (door->m_state->port != 0 && door->m_state->port == port) {
                door->m_state->sockets.push_back(fd);
                judging::applyFilter(fd, door->m_state->gate);
                return door;
            }
        }
        return nullptr;
    }

    // A UDP socket the library binds at the guarded port, or while its core rebinds on this thread, is the core's
    // new one: it has the filter before it is bound, so no stranger's datagram is ever queued at it (the refresh
    // that would otherwise find it comes only at the end of the rebinding, or before the core's next turn).
    static int bind(net::SocketBind bind, int fd, const sockaddr *address, socklen_t length)
    {
        int type = 0;
        socklen_t typeLength = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM)
            return bind(fd, address, length);
        quint16 port = 0;
        const bool whole = address
            && ((address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in)))
                || (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))));
        judging::socketAddressOf(whole ? address : nullptr, &port);
        SipDoor *door = nullptr;
        {
            std::lock_guard lock(judging::registryMutex());
            for (SipDoor *d : judging::registry()) {
                if (d == judging::tRebindingDoor || (port != 0 && d->m_state->port == port)) {
                    door = d;
                    judging::applyFilter(fd, d->m_state->gate);
                    break;
                }
            }
        }
        const int result = bind(fd, address, length);
        if (result != 0 || !door)
            return result;
        const int savedErrno = errno;
        std::lock_guard lock(judging::registryMutex());
        const auto &doors = judging::registry();
        if (std::find(doors.begin(), doors.end(), door) != doors.end()) {
            auto &sockets = door->m_state->sockets;
            if (std::find(sockets.begin(), sockets.end(), fd) == sockets.end())
                sockets.push_back(fd);
        }
        errno = savedErrno;
        return result;
    }

    // One read of the library's: datagrams are read and judged until one passes, the socket has no more, or
    // kMostDatagramsPerRead were dropped. The core reads once per turn, so a read that gave up after one dropped
    // datagram would leave the rest of a stranger's stream queued, and the proxy's requests behind it dropped by
    // the kernel once the queue is full.
    static ssize_t datagram(net::DatagramRead read, int fd, void *buffer, size_t length, int flags, sockaddr *from,
                            socklen_t *fromLength)
    {
        sockaddr_storage own{};
        socklen_t ownLength = sizeof own;
        if (!from || !fromLength) {
            from = reinterpret_cast<sockaddr *>(&own);
            fromLength = &ownLength;
        }
        const socklen_t fromCapacity = *fromLength;
        ssize_t size = read(fd, buffer, length, flags, from, fromLength);
        if (size < 0 || (flags & MSG_PEEK))
            return size;
        for (int dropped = 0;;) {
            {
                std::lock_guard lock(judging::registryMutex());
                SipDoor *door = doorOfSocket(fd);
                if (!door)
                    return size;
                if (judgeOne(*door->m_state, fd, QByteArrayView(static_cast<const char *>(buffer), qsizetype(size)),
                             from, *fromLength))
                    return size;
            }
            if (++dropped == SipDoor::kMostDatagramsPerRead)
                break;
            // Whatever waits behind it, read now, without waiting for more.
            const int savedErrno = errno;
            *fromLength = fromCapacity;
            size = read(fd, buffer, length, flags | MSG_DONTWAIT, from, fromLength);
            if (size < 0) {
                errno = savedErrno;
                break;
            }
        }
        // The library reads on as for a keep-alive: an empty line, which it skips.
        if (length < 2)
            return 0;
        std::memcpy(buffer, "\r\n", 2);
        return 2;
    }

    // Whether the library may read the datagram; one it may not is counted, said, and refused when it asks for
    // an answer. The registry's lock is held.
    static bool judgeOne(SipDoor::State &state, int fd, QByteArrayView datagram, const sockaddr *from,
                         socklen_t fromLength)
    {
        ++state.counts.datagramsJudged;
        quint16 port = 0;
        const QHostAddress source = judging::socketAddressOf(from, &port);
        // An empty datagram is nothing for the library, and a stream of them would queue like any other.
        const SipDatagramGate::Verdict verdict =
            datagram.isEmpty() ? SipDatagramGate::Verdict::Drop : state.gate.judge(datagram, source, port);
        if (verdict == SipDatagramGate::Verdict::Pass)
            return true;
        ++state.counts.datagramsDropped;
        const bool refused = verdict == SipDatagramGate::Verdict::Refuse;
        if (refused) {
            ++state.counts.requestsRefused;
            const QByteArray answer = SipDatagramGate::refusal(datagram);
            ::sendto(fd, answer.constData(), size_t(answer.size()), MSG_DONTWAIT, from, fromLength);
        }
        state.dropped(datagram, source.toString() + QLatin1Char(':') + QString::number(port), refused);
        return false;
    }

    // Sends the door's answers waiting on the connection, as far as the socket takes them.
    static void flushRefusals(void *context, SipDoor::State::Connection &connection)
    {
        const net::StreamWrite write = net::sipStackSslWrite();
        QList<QByteArray> &queued = connection.filter.refusals();
        while (write && !connection.libraryWritePending && (!connection.ownPending.isEmpty() || !queued.isEmpty())) {
            if (connection.ownPending.isEmpty())
                connection.ownPending = queued.takeFirst();
            const QByteArray &answer = connection.ownPending;
            const int32_t written =
                write(context, reinterpret_cast<const unsigned char *>(answer.constData()), size_t(answer.size()));
            if (written == judging::kWantWrite)
                return;
            if (written < 0) {
                // The connection failed; the library finds out by itself.
                connection.ownPending.clear();
                queued.clear();
                return;
            }
            connection.ownPending.clear();
        }
    }

    static SipDoor::State::Connection *connectionOf(void *context, SipDoor::State **state)
    {
        for (SipDoor *door : judging::registry()) {
            auto it = door->m_state->connections.find(context);
            if (it != door->m_state->connections.end()) {
                *state = door->m_state.get();
                return &it->second;
            }
        }
        return nullptr;
    }

    static int32_t stream(net::StreamRead read, void *context, unsigned char *buffer, size_t length)
    {
        std::lock_guard lock(judging::registryMutex());
        SipDoor::State *state = nullptr;
        SipDoor::State::Connection *connection = connectionOf(context, &state);
        if (!connection) {
            SipDoor *current = judging::tCurrentDoor;
            const auto &doors = judging::registry();
            if (!current || std::find(doors.begin(), doors.end(), current) == doors.end())
                return read(context, buffer, length);
            state = current->m_state.get();
            connection = &state->connections[context];
        }
        SipDoor::StreamFilter &filter = connection->filter;
        std::array<unsigned char, judging::kStreamChunk> chunk;
        while (filter.ready().isEmpty()) {
            if (!filter.closing().isEmpty()) {
                // What the library reads past here could be framed otherwise than the door framed it: the
                // connection ends for the library as if the proxy had closed it, and it connects again.
                flushRefusals(context, *connection);
                return 0;
            }
            const int32_t size = read(context, chunk.data(), chunk.size());
            if (size <= 0) {
                flushRefusals(context, *connection);
                return size;
            }
            int judged = 0;
            int dropped = 0;
            const qsizetype refusalsBefore = filter.refusals().size();
            filter.feed(QByteArrayView(reinterpret_cast<const char *>(chunk.data()), size), &judged, &dropped);
            qsizetype refused = filter.refusals().size() - refusalsBefore;
            state->counts.streamMessagesJudged += quint64(judged);
            state->counts.streamMessagesDropped += quint64(dropped);
            const bool closedHere = !filter.closing().isEmpty();
            if (closedHere) {
                ++state->counts.streamsClosed;
                judging::kDoorLog.warn("the SIP door closes a TLS connection at a message the SIP library could cut "
                                       "elsewhere ({})",
                                       filter.closing());
            }
            if (closedHere) {
                // Said above, with its refusal when it has one (the last queued).
                --dropped;
                refused = std::min<qsizetype>(refused, dropped);
            }
            // Each one counted; refused as too long when answered (an ACK or an answer goes unanswered).
            for (int i = 0; i < dropped; ++i)
                state->dropped("a message over TLS with a From, To or URI over the bound", QString(), i < refused);
        }
        flushRefusals(context, *connection);
        QByteArray &ready = filter.ready();
        const qsizetype given = std::min<qsizetype>(ready.size(), qsizetype(std::min<size_t>(length, INT32_MAX)));
        std::memcpy(buffer, ready.constData(), size_t(given));
        ready.remove(0, given);
        return int32_t(given);
    }

    static int32_t write(net::StreamWrite write, void *context, const unsigned char *buffer, size_t length)
    {
        std::lock_guard lock(judging::registryMutex());
        SipDoor::State *state = nullptr;
        SipDoor::State::Connection *connection = connectionOf(context, &state);
        if (!connection)
            return write(context, buffer, length);
        if (!connection->ownPending.isEmpty()) {
            // The door's record goes out whole first; the library tries again when the socket takes more.
            const QByteArray &answer = connection->ownPending;
            const int32_t written =
                write(context, reinterpret_cast<const unsigned char *>(answer.constData()), size_t(answer.size()));
            if (written == judging::kWantWrite)
                return written;
            connection->ownPending.clear();
        }
        const int32_t written = write(context, buffer, length);
        connection->libraryWritePending = written == judging::kWantWrite;
        flushRefusals(context, *connection);
        return written;
    }

    static void forget(void *context)
    {
        std::lock_guard lock(judging::registryMutex());
        for (SipDoor *door : judging::registry())
            door->m_state->connections.erase(context);
    }
};

// ---- StreamFilter

void SipDoor::StreamFilter::close(QString why, QByteArrayView head)
{
    m_closing = why + QStringLiteral(": ") + judging::printableStart(head);
    m_pending.clear();
    m_bodyLeft = 0;
}

void SipDoor::StreamFilter::handOver(QByteArrayView text)
{
    m_ready += text;
    m_handedOver += text.size();
}

void SipDoor::StreamFilter::feed(QByteArrayView data, int *judged, int *dropped)
{
    int judgedHere = 0;
    int droppedHere = 0;
    if (m_closing.isEmpty())
        m_pending.append(data);
    const auto take = [this](qsizetype size) { m_pending.remove(0, size); };
    while (!m_pending.isEmpty()) {
        if (m_passThrough) {
            handOver(m_pending);
            take(m_pending.size());
            break;
        }
        if (m_bodyLeft > 0) {
            const qsizetype part = std::min(m_bodyLeft, m_pending.size());
            if (!m_dropping)
                handOver(QByteArrayView(m_pending).first(part));
            take(part);
            m_bodyLeft -= part;
            continue;
        }
        // Keep-alives between messages (blank lines) go to the library as they came; it looks past them too.
        qsizetype blank = 0;
        while (blank < m_pending.size() && (m_pending[blank] == '\r' || m_pending[blank] == '\n'))
            ++blank;
        if (blank > 0) {
            handOver(QByteArrayView(m_pending).first(blank));
            take(blank);
            continue;
        }
        // Whatever pieces the stream comes in, the same text is judged the same way: a line or header block is
        // taken whole only within the bound that a piece-by-piece read would also wait for.
        const qsizetype lineEnd = m_pending.indexOf("\r\n");
        if (!m_sawMessage && lineEnd >= 0 && lineEnd + 2 <= judging::kLargestHeaderBlock
            && !judging::isSipStartLine(QByteArrayView(m_pending).first(lineEnd))) {
            // Not SIP (the library's HTTP): nothing here for the door to judge.
            m_passThrough = true;
            continue;
        }
        const qsizetype end = m_pending.indexOf("\r\n\r\n");
        if ((end < 0 && m_pending.size() > judging::kLargestHeaderBlock)
            || (end >= 0 && end + 4 > judging::kLargestHeaderBlock)) {
            // No SIP message the library reads whole: where it would end it is anyone's guess.
            ++judgedHere;
            ++droppedHere;
            close(QStringLiteral("a header block longer than %1 bytes").arg(judging::kLargestHeaderBlock), m_pending);
            break;
        }
        if (end < 0)
            break;
        m_sawMessage = true;
        const QByteArrayView head = QByteArrayView(m_pending).first(end + 4);
        ++judgedHere;
        const SipDatagramGate::Verdict verdict = SipDatagramGate().judge(head, QHostAddress(), 0);
        QString why;
        const qsizetype length = judging::bodyLengthOf(head, verdict == SipDatagramGate::Verdict::Pass, &why);
        if (length < 0) {
            ++droppedHere;
            // An answer copies the request's Via, From, To, Call-ID and CSeq: never lines that are none.
            if (judging::isRequestToAnswer(head) && judging::hasPlainLines(head))
                m_refusals.append(SipDatagramGate::refusal(head));
            close(why, head);
            break;
        }
        m_dropping = verdict != SipDatagramGate::Verdict::Pass;
        if (!m_dropping) {
            if (m_keepCuts)
                m_cuts.push_back({m_handedOver, m_handedOver + end + 4, m_handedOver + end + 4 + length});
            handOver(head);
        } else {
            ++droppedHere;
        }
        if (verdict == SipDatagramGate::Verdict::Refuse)
            m_refusals.append(SipDatagramGate::refusal(head));
        m_bodyLeft = length;
        take(end + 4);
    }
    if (judged)
        *judged = judgedHere;
    if (dropped)
        *dropped = droppedHere;
}

// ---- SipDoor

SipDoor::SipDoor() : m_state(std::make_unique<State>())
{
    std::lock_guard lock(judging::registryMutex());
    judging::registry().push_back(this);
    static const bool installed = [] {
        net::setSipStackJudges(
            {&SipDoorJudges::datagram, &SipDoorJudges::stream, &SipDoorJudges::forget, &SipDoorJudges::write,
             &SipDoorJudges::bind});
        return true;
    }();
    Q_UNUSED(installed);
}

SipDoor::~SipDoor()
{
    std::lock_guard lock(judging::registryMutex());
    auto &doors = judging::registry();
    doors.erase(std::remove(doors.begin(), doors.end(), this), doors.end());
}

SipDoor::Turn::Turn(SipDoor &door) : m_previous(std::exchange(judging::tCurrentDoor, &door)) {}

SipDoor::Turn::~Turn() { judging::tCurrentDoor = m_previous; }

SipDoor::Rebind::Rebind(SipDoor &door) : m_door(door), m_previous(std::exchange(judging::tRebindingDoor, &door))
{
    std::lock_guard lock(judging::registryMutex());
    const int on = 1;
    for (const int fd : m_door.m_state->sockets)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Found again (and made the core's alone) by the refresh that ends the rebinding.
    m_door.m_state->sockets.clear();
}

SipDoor::Rebind::~Rebind()
{
    judging::tRebindingDoor = m_previous;
    std::vector<int> boundMeanwhile;
    {
        std::lock_guard lock(judging::registryMutex());
        boundMeanwhile = std::exchange(m_door.m_state->sockets, {});
    }
    m_door.refresh();
    // A socket bound meanwhile that is not at the core's port was no SIP socket of its core (the library probes
    // the network with one now and then): it goes without the filter.
    std::lock_guard lock(judging::registryMutex());
    const auto &found = m_door.m_state->sockets;
    for (const int fd : boundMeanwhile) {
        if (std::find(found.begin(), found.end(), fd) == found.end()
            && !judging::isDatagramSocketAt(fd, m_door.m_state->port)) {
            const int none = 0;
            setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof none);
        }
    }
}

void SipDoor::guard(std::shared_ptr<linphone::Core> core)
{
    m_state->core = std::move(core);
    if (!m_state->core) {
        std::lock_guard lock(judging::registryMutex());
        m_state->gate.forgetProxies();
        m_state->port = 0;
        m_state->sockets.clear();
        m_state->connections.clear();
        return;
    }
    refresh();
}

void SipDoor::admitOnly(std::optional<SipDatagramGate::Proxy> proxy)
{
    std::lock_guard lock(judging::registryMutex());
    m_state->gate.admitOnly(std::move(proxy));
    for (const int fd : m_state->sockets)
        judging::applyFilter(fd, m_state->gate);
}

std::optional<SipDatagramGate::Proxy> SipDoor::proxy() const
{
    std::lock_guard lock(judging::registryMutex());
    return m_state->gate.proxy();
}

void SipDoor::refresh()
{
    const auto used = m_state->core ? m_state->core->getTransportsUsed() : nullptr;
    guardUdpPort(quint16(std::max(used ? used->getUdpPort() : 0, 0)));
}

void SipDoor::guardUdpPort(quint16 port)
{
    std::lock_guard lock(judging::registryMutex());
    SipDoor::State &state = *m_state;
    if (port == 0) {
        state.port = 0;
        state.sockets.clear();
        return;
    }
    const bool same = port == state.port && !state.sockets.empty()
        && std::all_of(state.sockets.begin(), state.sockets.end(),
                       [port](int fd) { return judging::isDatagramSocketAt(fd, port); });
    if (same)
        return;
    // The library makes its sockets again when its transports or the network change; they are looked for
    // (through /proc, a few hundred microseconds) only then.
    CoreSocketSignature signature;
    signature.datagramPorts = {port};
    state.sockets = signature.findSockets();
    state.port = port;
    state.loggedKernelDrops = state.kernelDrops();
    // The library lets its port be shared: another program of the machine could bind it too and take the
    // requests meant for this one. Once bound, it is this socket's alone.
    const int off = 0;
    for (const int fd : state.sockets) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off);
        judging::applyFilter(fd, state.gate);
    }
}

SipDoor::Counts SipDoor::counts() const
{
    std::lock_guard lock(judging::registryMutex());
    Counts counts = m_state->counts;
    counts.kernelDrops = m_state->kernelDrops();
    return counts;
}

quint16 SipDoor::udpPort() const
{
    std::lock_guard lock(judging::registryMutex());
    return m_state->port;
}

void SipDoor::logDrops()
{
    std::lock_guard lock(judging::registryMutex());
    m_state->maybeLog();
}

} // namespace tarnel
