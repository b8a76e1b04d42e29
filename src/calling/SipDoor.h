#pragma once

#include "calling/SipCostBudget.h"
#include "calling/SipDatagramGate.h"
#include "calling/SipStreamFilter.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace linphone {
class Core;
}

namespace tarnel {

// The SIP core's door: nothing reaches the SIP library from outside but through it. The library reads each UDP
// datagram and each piece of a TLS connection's plain text through bctoolbox's read functions, which the
// foundation stands in front of (foundation/net/SipStackReads.h); every read of this door's core is judged
// there, in the read that hands it to the library, whatever the rate it comes at:
// - a datagram at the core's UDP port is judged by SipDatagramGate (only the proxy's requests and the proxies'
//   answers, while the account registers over UDP; no From or To the library cannot read back, no URI host or
//   user it reads for seconds), and of one that passes the library is handed its one whole message alone
//   (SipDatagramGate::whole: a body shorter than its length is no message, bytes past it are none of it). One
//   the library must not read comes to it as an empty line, which it skips; a refused request is answered
//   "400 Bad Request", and one beyond what a lawful peer sends "513 Message Too Large". Every message read is
//   charged what the library really spent on it (measured) to its sender: through the proxy, the one the proxy
//   names in the Via below its own; none for the program's own transactions (answers to its requests, requests
//   of dialogs it started), which are always read. A costly message (estimated to cost the library's parser more
//   than an ordinary call's, SipAddressCost::costOf) is read within a budget of main-thread time per sender and
//   per second (SipCostBudget); over it, a request is answered "503 Service Unavailable", and a retransmission
//   of a costly request already read is dropped.
//   The read that drops one reads on until one passes or the socket is empty (at most kMostDatagramsPerRead),
//   and while only the proxy is admitted, a socket filter drops what the gate would before the kernel queues it
//   (requests from anyone but the proxy, answers from anyone but it and the proxies the account was at before),
//   from the moment the library binds the socket (SipSocketFilter): however fast a stranger sends, the proxy's
//   requests find room in the queue.
// - a TLS connection that the core reads during its turns is cut into its SIP messages (SipStreamFilter, one for
//   each connection); a request with such a From, To or URI is taken out of the stream (the messages around it
//   keep their framing) and never reaches the library; it is answered "400 Bad Request" on the connection,
//   between the library's own writes. A costly message over its sender's budget is taken out the same way and
//   answered "503 Service Unavailable". Anything but SIP on a connection (the library's HTTP)
//   passes untouched.
// A request within the dialog of a call that has ended here and that would ask something of the call (a re-INVITE
// crossing the program's BYE, an UPDATE, an INFO...: SipFraming::isRequestForTheDialogsCall) is answered "481
// Call/Transaction Does Not Exist" by the door over UDP and TLS alike: the library would hand it to a call whose
// media it has freed. The door hears of ended calls from the core it guards.
// The door also keeps the core's UDP port its own: once bound, no other socket may bind it too.
// What it drops is counted, and said in the log at most once a second, in printable text.
class SipDoor
{
public:
    SipDoor();
    ~SipDoor();
    SipDoor(const SipDoor &) = delete;
    SipDoor &operator=(const SipDoor &) = delete;

    // The core it guards (null: none). Main thread.
    void guard(std::shared_ptr<linphone::Core> core);
    // Requests at the UDP port only from the proxy; none set: from anyone.
    void admitOnly(std::optional<SipDatagramGate::Proxy> proxy);
    std::optional<SipDatagramGate::Proxy> proxy() const;
    // Looks for the core's UDP socket again when its port or descriptors changed (main thread, before each of
    // the core's turns).
    void refresh();
    // The UDP port whose sockets it guards, as refresh() finds it (tests give it here).
    void guardUdpPort(quint16 port);

    // While alive, the core may make its sockets again on the same port (its transports or its network
    // changed): the library binds the new socket before it closes the old one, so the port is shareable meanwhile,
    // and the core's own again (refresh()) once it ends. A UDP socket the library binds on this thread meanwhile
    // has the door's socket filter before it is bound.
    class Rebind
    {
    public:
        explicit Rebind(SipDoor &door);
        ~Rebind();
        Rebind(const Rebind &) = delete;
        Rebind &operator=(const Rebind &) = delete;

    private:
        SipDoor &m_door;
        SipDoor *m_previous;
    };

    // While alive, the TLS connections that this thread reads for the first time are this door's core's: the
    // core reads them only inside its turns (and while it stops).
    class Turn
    {
    public:
        explicit Turn(SipDoor &door);
        ~Turn();
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;

    private:
        SipDoor *m_previous;
    };

    // Runs one of the core's iterations inside a Turn, and more while datagrams wait at the guarded UDP port, the
    // turn has run less than kReadOnForMs and the iteration before read one: the library reads one datagram an
    // iteration, so at the pacer's 20 ms it took about 50 a second, and a colleague's INVITE waited behind
    // whatever a faster stream queued (the socket's queue holds about 160 small datagrams: some 3 s; past that
    // the kernel dropped the INVITE). Each message read is still judged and charged on its own (a costly one read
    // only within its sender's budget); a turn runs past kReadOnForMs by at most the iteration under way. Main
    // thread.
    void iterate(const std::function<void()> &iterateOnce);
    static constexpr int kReadOnForMs = 8;
    // Whether a datagram waits at one of the guarded UDP sockets.
    bool datagramsWaiting() const;

    // How many dropped datagrams one read of the library's may pass over: far more than a turn's worth of any
    // stream the socket's queue holds, few enough that a turn stays short (each is judged in microseconds).
    static constexpr int kMostDatagramsPerRead = 256;

    struct Counts {
        quint64 datagramsJudged = 0;
        quint64 datagramsDropped = 0; // refused ones among them
        quint64 requestsRefused = 0;
        // What the kernel dropped at the UDP port's sockets as they are now (its filter's, a full queue's).
        quint64 kernelDrops = 0;
        quint64 streamMessagesJudged = 0;
        quint64 streamMessagesDropped = 0;
        quint64 streamsClosed = 0; // at a message the library could cut elsewhere
        // Costly messages (SipCostBudget): read, with the main thread's time they took together (measured from
        // when the door let each through until the library read again or its core's turn ended) and the most one
        // took; over the budget (dropped, a request answered "503 Service Unavailable"); retransmissions of one
        // read, dropped. Each of the last two is among the datagrams dropped.
        quint64 costlyRead = 0;
        quint64 costlySpentNs = 0;
        quint64 mostSpentAtOnceNs = 0;
        quint64 overBudget = 0;
        quint64 retransmissionsDropped = 0;
        // Every message read is measured the same way and charged to its sender: the time of all of them, and of
        // those of the program's own transactions (answers to its requests, requests of its dialogs), which no
        // budget refuses.
        quint64 spentNs = 0;
        quint64 ownRead = 0;
        quint64 ownSpentNs = 0;
        // Requests beyond what a lawful peer sends, answered "513 Message Too Large" (among those refused).
        quint64 tooLarge = 0;
        // Requests of a dialog whose call has ended here that would ask something of the call (a re-INVITE, an
        // UPDATE, an INFO...), answered "481 Call/Transaction Does Not Exist" (among those dropped, not those
        // refused).
        quint64 callGone = 0;
    };
    Counts counts() const;
    // Whether the budget for costly messages is whole again (SipCostBudget::isWhole): the next costly message
    // within the bound is read, whichever source it comes from.
    bool costlyBudgetIsWhole() const;
    // How slow the machine is taken to be when a costly message is weighed (SipCostBudget::setMachinePace; by
    // default its load over its cores).
    void setMachinePace(SipCostBudget::PaceSource pace);
    // The core's UDP port as the door guards it (0: none).
    quint16 udpPort() const;
    // Says what was dropped since the last line, when a second has passed since it (main thread).
    void logDrops();

    struct State;

private:
    friend struct SipDoorJudges;
    std::unique_ptr<State> m_state;
};

} // namespace tarnel
