#include "calling/SipDoor.h"

#include "calling/CoreSocketWatch.h"
#include "calling/SipCostBudget.h"
#include "calling/SipFraming.h"
#include "calling/SipSocketFilter.h"
#include "foundation/Log.h"
#include "foundation/net/SipStackReads.h"

#include <QElapsedTimer>
#include <QHostAddress>

#include <bctoolbox/crypto.h>
#include <linphone++/linphone.hh>

#include <algorithm>
#include <array>
#include <climits>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace tarnel {
namespace {
namespace judging {

const Logger kDoorLog("CallManager");

// What a judged read of a TLS connection takes from bctoolbox at once: a TLS record's most.
constexpr size_t kStreamChunk = 16384;
// bctoolbox's "the socket takes no more now".
constexpr int32_t kWantWrite = BCTBX_ERROR_NET_WANT_WRITE;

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

// The messages let through to the library on this thread whose reading is still under way: from the moment the
// door let them through until the library next reads (or its core's turn ends), the main thread is the
// library's, parsing and handling them. That time is what they cost, charged to their senders' budgets (a read
// of a TLS connection may hand over several, which share it as their estimates do).
struct OpenCharge {
    struct Part {
        QByteArray source;      // empty: the program's own transaction
        qint64 estimate = 0;    // what it was let through at (SipAddressCost::costOf units)
        QByteArray transaction; // a request's (SipFraming::transactionOf)
    };
    SipDoor *door = nullptr;
    std::vector<Part> parts;
    qint64 sinceNs = 0;
};
thread_local OpenCharge tOpenCharge;
// The library's datagram reads on this thread that handed it something: a turn that reads on stops once an
// iteration read nothing (SipDoor::iterate).
thread_local quint64 tDatagramsRead = 0;

// How many Call-IDs of the program's own transactions the door knows at once (the last answered first kept), and
// of calls that ended here.
constexpr size_t kMostOwnCallIds = 256;
constexpr size_t kMostEndedCallIds = 256;

// Keeps a bounded list of Call-IDs, the latest last.
void noteCallId(std::vector<QByteArray> &ids, QByteArrayView callId, size_t most)
{
    if (callId.isEmpty())
        return;
    const auto known = std::find(ids.begin(), ids.end(), callId);
    if (known != ids.end())
        ids.erase(known);
    else if (ids.size() >= most)
        ids.erase(ids.begin());
    ids.push_back(callId.toByteArray());
}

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

} // namespace judging
} // namespace

struct SipDoor::State {
    std::shared_ptr<linphone::Core> core; // main thread only
    SipDatagramGate gate;
    // What costly messages may make the core's parser spend (its monotonic clock started with the door).
    SipCostBudget budget;
    QElapsedTimer clock;
    quint16 port = 0;
    std::vector<int> sockets;
    // A TLS connection the core reads: its text as judged, and the door's answers on it. The library may be in
    // the middle of a record of its own (its last write wanted the socket writable again), and a record is
    // written whole before the next: the door writes only between the library's records, and finishes its own
    // before the library's next one.
    struct Connection {
        SipStreamFilter filter;
        QByteArray ownPending;            // a refusal whose record is partly out
        bool libraryWritePending = false; // the library's last record is partly out
    };
    std::map<void *, Connection> connections;
    Counts counts;
    // Drops not yet said in the log.
    quint64 unloggedDrops = 0;
    quint64 loggedKernelDrops = 0;
    quint64 unloggedRefusals = 0;    // answered 400
    quint64 unloggedUnavailable = 0; // answered 503: costly, over the budget
    quint64 unloggedTooLarge = 0;    // answered 513: beyond what a lawful peer sends
    quint64 unloggedGone = 0;        // answered 481: of a call that has ended
    QString lastDropped;
    QElapsedTimer lastLog;
    // Call-IDs of the program's own transactions (answers to its requests came with them), the latest last.
    std::vector<QByteArray> ownCallIds;

    bool isOwnCallId(QByteArrayView callId) const
    {
        return !callId.isEmpty() && std::find(ownCallIds.begin(), ownCallIds.end(), callId) != ownCallIds.end();
    }
    void noteOwnCallId(QByteArrayView callId) { judging::noteCallId(ownCallIds, callId, judging::kMostOwnCallIds); }

    // Call-IDs of the core's calls that have ended (or failed), the latest last. The library keeps such a call's
    // dialog until its last transaction is done, and hands a request of it that asks something of the call (a
    // re-INVITE crossing the program's BYE, say) to the call, whose media it has freed: the door answers those
    // itself (SipFraming::isRequestForTheDialogsCall).
    std::vector<QByteArray> endedCallIds;
    std::shared_ptr<linphone::CoreListener> callsListener;

    bool isEndedCall(const SipFraming::Head &head) const
    {
        const QByteArrayView callId = SipFraming::callIdOf(head);
        return !callId.isEmpty() && std::find(endedCallIds.begin(), endedCallIds.end(), callId) != endedCallIds.end();
    }

    // What the kernel dropped at the guarded sockets so far: a stranger's requests its filter kept out, and
    // anything a full queue could not take.
    quint64 kernelDrops() const
    {
        quint64 total = 0;
        for (const int fd : sockets) {
            std::array<quint32, SK_MEMINFO_VARS> info{};
            socklen_t length = sizeof info;
            if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info.data(), &length) == 0
                && length > SK_MEMINFO_DROPS * sizeof(quint32))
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
            const QString unavailable = (unloggedUnavailable == 0
                                             ? QString()
                                             : QStringLiteral(", %1 answered 503 to try again later").arg(unloggedUnavailable))
                + (unloggedTooLarge == 0
                       ? QString()
                       : QStringLiteral(", %1 answered 513 as beyond what a lawful peer sends").arg(unloggedTooLarge))
                + (unloggedGone == 0 ? QString()
                                     : QStringLiteral(", %1 answered 481 as of a call that has ended").arg(unloggedGone));
            judging::kDoorLog.info("the SIP door dropped {} message(s) the SIP core must not read ({} refused with "
                                   "400{}); the last: {}",
                                   unloggedDrops, unloggedRefusals, unavailable, lastDropped);
        }
        if (kernelSince > 0) {
            judging::kDoorLog.info(
                "the kernel dropped {} datagram(s) at the SIP port before they were queued (requests "
                "not from the proxy, answers from none of the proxies, or a full queue)",
                kernelSince);
        }
        unloggedDrops = 0;
        unloggedRefusals = 0;
        unloggedUnavailable = 0;
        unloggedTooLarge = 0;
        unloggedGone = 0;
        loggedKernelDrops = kernel;
        lastLog.start();
    }
    // answered: the status the door answered it with (400, 503 or 513), 0 for none (an ACK or an answer).
    void dropped(QByteArrayView data, const QString &from, int answered)
    {
        ++unloggedDrops;
        if (answered == 400)
            ++unloggedRefusals;
        else if (answered == 513)
            ++unloggedTooLarge;
        else if (answered == 503)
            ++unloggedUnavailable;
        else if (answered == 481)
            ++unloggedGone;
        lastDropped = SipFraming::printableStart(data) + (from.isEmpty() ? QString() : QStringLiteral(" from ") + from);
        maybeLog();
    }
};

namespace {

// Tells the door which of its core's calls have ended, as the core says so (main thread).
class EndedCallsListener final : public linphone::CoreListener
{
public:
    explicit EndedCallsListener(SipDoor::State *state) : m_state(state) {}
    void onCallStateChanged(const std::shared_ptr<linphone::Core> &, const std::shared_ptr<linphone::Call> &call,
                            linphone::Call::State state, const std::string &) override
    {
        if (state != linphone::Call::State::End && state != linphone::Call::State::Error
            && state != linphone::Call::State::Released)
            return;
        const auto log = call ? call->getCallLog() : nullptr;
        if (!log)
            return;
        const QByteArray callId = QByteArray::fromStdString(log->getCallId());
        std::lock_guard lock(judging::registryMutex());
        judging::noteCallId(m_state->endedCallIds, callId, judging::kMostEndedCallIds);
    }

private:
    SipDoor::State *m_state;
};

} // namespace

// The judges the foundation's stand-ins call: the registry's lock is held while a door is looked at.
struct SipDoorJudges {
    // Charges what the costly message let through last on this thread took, up to now. The registry's lock is
    // held.
    static void closeOpenCharge()
    {
        judging::OpenCharge &open = judging::tOpenCharge;
        SipDoor *door = std::exchange(open.door, nullptr);
        std::vector<judging::OpenCharge::Part> parts = std::exchange(open.parts, {});
        const auto &doors = judging::registry();
        if (!door || parts.empty() || std::find(doors.begin(), doors.end(), door) == doors.end())
            return;
        SipDoor::State &state = *door->m_state;
        const qint64 nowNs = state.clock.nsecsElapsed();
        const qint64 spentNs = std::max<qint64>(nowNs - open.sinceNs, 0);
        double weights = 0;
        for (const auto &part : parts)
            weights += double(part.estimate + SipCostBudget::kBesidesTheParse);
        for (const auto &part : parts) {
            const qint64 share =
                qint64(double(spentNs) * double(part.estimate + SipCostBudget::kBesidesTheParse) / weights);
            state.budget.charge(part.source, part.estimate, share, nowNs, part.transaction);
            state.counts.spentNs += quint64(share);
            if (part.source.isEmpty())
                state.counts.ownSpentNs += quint64(share);
            if (part.estimate > SipCostBudget::kCostlyFrom) {
                state.counts.costlySpentNs += quint64(share);
                state.counts.mostSpentAtOnceNs = std::max(state.counts.mostSpentAtOnceNs, quint64(share));
            }
        }
    }

    // From now on the main thread spends its time on a message from `source` (empty: the program's own), along
    // with the others the same read of the library's hands over (what came before is charged to the read before).
    // The registry's lock is held.
    static void openCharge(SipDoor *door, const QByteArray &source, qint64 estimate, const QByteArray &transaction)
    {
        judging::OpenCharge &open = judging::tOpenCharge;
        if (open.door != door) {
            closeOpenCharge();
            open.door = door;
            open.sinceNs = door->m_state->clock.nsecsElapsed();
        }
        open.parts.push_back({source, estimate, transaction});
    }

    // Whose budget a message the door lets through is charged to, and whether it is the program's own: an answer
    // that came through a proxy of the core's answers a request of its own, and a request whose Call-ID such an
    // answer carried belongs to a dialog it started. A request through the proxy is its sender's, as the proxy
    // names it (SipFraming::senderBehindProxy); one the proxy sent itself, the proxy's; without a proxy, the
    // address and port it came from. The registry's lock is held.
    static QByteArray senderOf(SipDoor::State &state, const SipFraming::Head &head, bool throughProxy,
                               const QByteArray &fromAddress)
    {
        const bool answer = head.firstLine.startsWith("SIP/2.0 ");
        const QByteArrayView callId = SipFraming::callIdOf(head);
        if (throughProxy && answer) {
            state.noteOwnCallId(callId);
            return {};
        }
        if (!answer && state.isOwnCallId(callId))
            return {};
        if (!throughProxy)
            return fromAddress;
        const QByteArray sender = SipFraming::senderBehindProxy(head);
        return sender.isEmpty() ? QByteArray("proxy") : "via:" + sender;
    }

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
                SipSocketFilter::apply(fd, door->m_state->gate);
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
                    SipSocketFilter::apply(fd, d->m_state->gate);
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
        if (judging::tOpenCharge.door) {
            // The library is done with the costly message it read last: it reads again.
            std::lock_guard lock(judging::registryMutex());
            closeOpenCharge();
        }
        ssize_t size = read(fd, buffer, length, flags, from, fromLength);
        if (size < 0 || (flags & MSG_PEEK))
            return size;
        ++judging::tDatagramsRead;
        for (int dropped = 0;;) {
            {
                std::lock_guard lock(judging::registryMutex());
                SipDoor *door = doorOfSocket(fd);
                if (!door)
                    return size;
                QByteArray message;
                if (judgeOne(door, fd, QByteArrayView(static_cast<const char *>(buffer), qsizetype(size)),
                             qsizetype(std::min<size_t>(length, size_t(INT32_MAX))), from, *fromLength, &message)) {
                    // The message alone, never longer than the datagram but for a length written in, within the
                    // room the gate was given.
                    std::memcpy(buffer, message.constData(), size_t(message.size()));
                    return ssize_t(message.size());
                }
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

    // Whether the library may read the datagram, and what of it (*message: one whole message, see
    // SipDatagramGate::whole); one it may not is counted, said, and refused when it asks for an answer. The
    // registry's lock is held.
    static bool judgeOne(SipDoor *door, int fd, QByteArrayView datagram, qsizetype room, const sockaddr *from,
                         socklen_t fromLength, QByteArray *message)
    {
        SipDoor::State &state = *door->m_state;
        ++state.counts.datagramsJudged;
        quint16 port = 0;
        const QHostAddress source = judging::socketAddressOf(from, &port);
        // An empty datagram is nothing for the library, and a stream of them would queue like any other.
        qint64 cost = 0;
        SipDatagramGate::Verdict verdict =
            datagram.isEmpty() ? SipDatagramGate::Verdict::Drop : state.gate.judge(datagram, source, port, &cost);
        QString why;
        bool busy = false;
        bool gone = false;
        std::optional<judging::OpenCharge::Part> charge;
        const bool keepAlive = std::all_of(datagram.begin(), datagram.end(), [](char c) { return c == '\r' || c == '\n'; });
        const SipFraming::Head head =
            verdict == SipDatagramGate::Verdict::Pass && !keepAlive ? SipFraming::readHead(datagram) : SipFraming::Head();
        if (verdict == SipDatagramGate::Verdict::Pass && !keepAlive && SipFraming::isRequestForTheDialogsCall(head)
            && state.isEndedCall(head)) {
            // Asked of a call that has ended here: answered here, never the library's to act on.
            ++state.counts.callGone;
            gone = true;
            verdict = SipDatagramGate::Verdict::Drop;
            why = QStringLiteral("a request of a call that has ended");
        }
        if (verdict == SipDatagramGate::Verdict::Pass && !keepAlive) {
            // Every message is charged to its sender what the library really spends on it; a costly one is asked
            // about first, and a retransmission of what the library has is known, before the library (or the gate,
            // for a body that could start a message) parses anything. The estimate only decides whether to pay.
            const bool request = !head.firstLine.startsWith("SIP/2.0 ") && !head.firstLine.startsWith("ACK ");
            const qsizetype blank = datagram.indexOf("\r\n\r\n");
            const bool twice = blank >= 0 && SipFraming::couldHoldAStartLine(datagram.sliced(blank + 4));
            // Through a proxy: the gate admits requests only from the proxy, answers only from the proxies.
            const bool throughProxy = state.gate.proxy().has_value();
            const QByteArray sender =
                senderOf(state, head, throughProxy, source.toString().toLatin1() + ':' + QByteArray::number(port));
            const qint64 estimate = twice ? 2 * cost : cost;
            const QByteArray transaction = request ? SipFraming::transactionOf(head) : QByteArray();
            switch (state.budget.admit(sender, transaction, estimate, state.clock.nsecsElapsed())) {
            case SipCostBudget::Decision::Read:
                if (estimate > SipCostBudget::kCostlyFrom)
                    ++state.counts.costlyRead;
                if (sender.isEmpty())
                    ++state.counts.ownRead;
                charge = judging::OpenCharge::Part{sender, estimate, transaction};
                break;
            case SipCostBudget::Decision::Retransmission:
                ++state.counts.retransmissionsDropped;
                verdict = SipDatagramGate::Verdict::Drop;
                why = QStringLiteral("a retransmission of a costly request the SIP core has");
                break;
            case SipCostBudget::Decision::OverBudget:
                ++state.counts.overBudget;
                busy = request;
                verdict = SipDatagramGate::Verdict::Drop;
                why = QStringLiteral("a costly message over its sender's budget (") + QString::fromLatin1(sender)
                    + QLatin1Char(')');
                break;
            }
        }
        if (verdict == SipDatagramGate::Verdict::Pass) {
            SipDatagramGate::Whole whole = SipDatagramGate::whole(datagram, room);
            verdict = whole.verdict;
            why = std::move(whole.why);
            if (verdict == SipDatagramGate::Verdict::Pass) {
                if (charge)
                    openCharge(door, charge->source, charge->estimate, charge->transaction);
                *message = std::move(whole.message);
                return true;
            }
        }
        ++state.counts.datagramsDropped;
        const bool tooLarge = verdict == SipDatagramGate::Verdict::TooLarge;
        const bool refused = verdict == SipDatagramGate::Verdict::Refuse || tooLarge;
        if (refused || busy || gone) {
            if (refused)
                ++state.counts.requestsRefused;
            if (tooLarge) {
                ++state.counts.tooLarge;
                why = QStringLiteral("a header block beyond what a lawful peer sends");
            }
            const QByteArray answer = refused ? SipDatagramGate::answerTo(datagram, verdict)
                : gone                        ? SipFraming::callGone(datagram)
                                              : SipFraming::unavailable(datagram, SipCostBudget::retryAfterSeconds());
            ::sendto(fd, answer.constData(), size_t(answer.size()), MSG_DONTWAIT, from, fromLength);
        }
        state.dropped(datagram,
                      source.toString() + QLatin1Char(':') + QString::number(port)
                          + (why.isEmpty() ? QString() : QStringLiteral(" (") + why + QLatin1Char(')')),
                      tooLarge      ? 513
                          : refused ? 400
                          : busy    ? 503
                          : gone    ? 481
                                    : 0);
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
        // The library is done with the costly message it read last: it reads again.
        closeOpenCharge();
        SipDoor::State *state = nullptr;
        SipDoor::State::Connection *connection = connectionOf(context, &state);
        if (!connection) {
            SipDoor *current = judging::tCurrentDoor;
            const auto &doors = judging::registry();
            if (!current || std::find(doors.begin(), doors.end(), current) == doors.end())
                return read(context, buffer, length);
            state = current->m_state.get();
            connection = &state->connections[context];
            // Every message the cutter would hand over is asked about (a costly one's budget is its sender's, as
            // the proxy at the connection's other end names it), and charged what it really costs, measured from
            // here: the cutter's check and the library's parse.
            connection->filter.setBudget(
                {-1, SipCostBudget::retryAfterSeconds(), [current, state](const SipFraming::Head &head, qint64 cost) {
                     const QByteArray sender = senderOf(*state, head, true, QByteArray());
                     const bool read = state->budget.admit(sender, {}, cost, state->clock.nsecsElapsed())
                         == SipCostBudget::Decision::Read;
                     if (read) {
                         if (cost > SipCostBudget::kCostlyFrom)
                             ++state->counts.costlyRead;
                         if (sender.isEmpty())
                             ++state->counts.ownRead;
                         openCharge(current, sender, cost, {});
                     } else {
                         ++state->counts.overBudget;
                     }
                     return read;
                 }});
            connection->filter.setCallEnded([state](const SipFraming::Head &head) { return state->isEndedCall(head); });
        }
        SipStreamFilter &filter = connection->filter;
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
            // Each one counted, and said as it was answered: 400 for addresses over the bound, 503 for a costly
            // one over the budget, 513 for one beyond what a lawful peer sends, nothing for an ACK or an answer.
            for (int i = 0; i < dropped; ++i) {
                const QByteArray *answer = i < refused ? &filter.refusals().at(refusalsBefore + i) : nullptr;
                const bool unavailable = answer && answer->startsWith("SIP/2.0 503");
                const bool tooLarge = answer && answer->startsWith("SIP/2.0 513");
                const bool gone = answer && answer->startsWith("SIP/2.0 481");
                if (tooLarge)
                    ++state->counts.tooLarge;
                if (gone)
                    ++state->counts.callGone;
                state->dropped(unavailable ? "a costly message over TLS over the budget"
                                   : tooLarge
                                   ? "a message over TLS beyond what a lawful peer sends"
                                   : gone ? "a request over TLS of a call that has ended"
                                   : "a message over TLS with a From, To or URI over the bound",
                               QString(),
                               !answer           ? 0
                                   : unavailable ? 503
                                   : tooLarge    ? 513
                                   : gone        ? 481
                                                 : 400);
            }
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

// ---- SipDoor

SipDoor::SipDoor() : m_state(std::make_unique<State>())
{
    m_state->clock.start();
    std::lock_guard lock(judging::registryMutex());
    judging::registry().push_back(this);
    static const bool installed = [] {
        net::setSipStackJudges({&SipDoorJudges::datagram, &SipDoorJudges::stream, &SipDoorJudges::forget,
                                &SipDoorJudges::write, &SipDoorJudges::bind});
        return true;
    }();
    Q_UNUSED(installed);
}

SipDoor::~SipDoor()
{
    if (m_state->core && m_state->callsListener)
        m_state->core->removeListener(m_state->callsListener);
    std::lock_guard lock(judging::registryMutex());
    auto &doors = judging::registry();
    doors.erase(std::remove(doors.begin(), doors.end(), this), doors.end());
}

SipDoor::Turn::Turn(SipDoor &door) : m_previous(std::exchange(judging::tCurrentDoor, &door)) {}

SipDoor::Turn::~Turn()
{
    judging::tCurrentDoor = m_previous;
    // Whatever the core did since it let a costly message through, it did for that message.
    if (judging::tOpenCharge.door) {
        std::lock_guard lock(judging::registryMutex());
        SipDoorJudges::closeOpenCharge();
    }
}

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
    if (m_state->core && m_state->callsListener)
        m_state->core->removeListener(m_state->callsListener);
    m_state->core = std::move(core);
    if (m_state->core) {
        if (!m_state->callsListener)
            m_state->callsListener = std::make_shared<EndedCallsListener>(m_state.get());
        m_state->core->addListener(m_state->callsListener);
    }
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
        SipSocketFilter::apply(fd, m_state->gate);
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
        SipSocketFilter::apply(fd, state.gate);
    }
}

void SipDoor::iterate(const std::function<void()> &iterateOnce)
{
    QElapsedTimer turn;
    turn.start();
    {
        Turn inside(*this);
        iterateOnce();
    }
    // The core's owner may stop it (and drop this door) inside an iteration: the door reads on only while alive.
    const auto alive = [this] {
        std::lock_guard lock(judging::registryMutex());
        const auto &doors = judging::registry();
        return std::find(doors.begin(), doors.end(), this) != doors.end();
    };
    while (turn.elapsed() < kReadOnForMs && alive() && datagramsWaiting()) {
        const quint64 readBefore = judging::tDatagramsRead;
        {
            Turn inside(*this);
            iterateOnce();
        }
        // The library left what waits unread (it reads a socket only when its own poll says so): iterating on
        // would only spin until the turn's time is up.
        if (judging::tDatagramsRead == readBefore)
            break;
    }
}

bool SipDoor::datagramsWaiting() const
{
    std::vector<pollfd> polled;
    {
        std::lock_guard lock(judging::registryMutex());
        for (const int fd : m_state->sockets)
            polled.push_back({fd, POLLIN, 0});
    }
    return !polled.empty() && ::poll(polled.data(), nfds_t(polled.size()), 0) > 0
        && std::any_of(polled.begin(), polled.end(), [](const pollfd &p) { return (p.revents & POLLIN) != 0; });
}

SipDoor::Counts SipDoor::counts() const
{
    std::lock_guard lock(judging::registryMutex());
    Counts counts = m_state->counts;
    counts.kernelDrops = m_state->kernelDrops();
    return counts;
}

void SipDoor::setMachinePace(SipCostBudget::PaceSource pace)
{
    std::lock_guard lock(judging::registryMutex());
    m_state->budget.setMachinePace(std::move(pace));
}

bool SipDoor::costlyBudgetIsWhole() const
{
    std::lock_guard lock(judging::registryMutex());
    return m_state->budget.isWhole(m_state->clock.nsecsElapsed());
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
