#pragma once

#include "calling/SipAddressCost.h"

#include <QByteArray>
#include <QHash>
#include <QtGlobal>

#include <functional>

namespace tarnel {

// What a stranger can make the SIP core's parser spend, per second of real time: the SIP door reads every message
// before the library does (on the main thread, in the core's turns), and knows what its addresses will cost the
// library's parser on a quiet machine (SipAddressCost). A message within what an ordinary call's messages cost is
// read, always: a colleague's call rings however many costly ones come. A costly one (above kCostlyFrom) is read
// only within a budget of main-thread time per source and per second, and one for all sources together: over
// it, a request is answered "503 Service Unavailable" (its sender tries again later, or gives up, without the
// program reading it), an ACK or an answer dropped. A retransmission of a costly request that was read (the same
// branch, Call-ID and CSeq) is dropped before anything costly: the library answers the request it has, which ends
// the retransmissions.
//
// The budget is spent in measured time, not in the estimate: the door charges what reading a costly message
// really took on the main thread (charge(), from the moment it is let through until the library is done with it),
// so a machine ten times slower than the estimate's (a busy one) reads ten times fewer. The estimate is only the
// cheap check before paying, scaled by how much slower than the estimate this machine has lately been: a message is
// let through while the budget holds its estimate times that ratio, and the budget then owes whatever it really
// cost. The ratio is learned from what the costly messages read really took (a slower one raises it at once, a
// quicker one halves the way down), never below 1, and its excess over 1 halves every kRatioHalfLifeMs: when
// nothing costly is read (every one too costly for the ratio) it comes back to a quiet machine's, so the door
// cannot stay shut. A message whose estimate times the ratio is more than may be spent at once (kMostAtOnceNs) is
// not read at all: on a machine thirty times slower than the estimate's, one at the bound would hold the main
// thread for 14 s, so only those up to a thirtieth of the bound are read there.
//
// The learned ratio knows the machine only from costly messages read, so after the program starts, or once the
// ratio has come back to 1, the first message at the bound would be read at the quiet machine's estimate: on a
// machine busier than its cores (load 60 on 8) that one message held the main thread 4.5 to 7 s. So the check
// also takes the machine's share of a core as a floor of the ratio: the 1-minute load average over the cores
// online (machinePace, read at most once a second), when at least kRatioCountsFrom. A thread that has to share
// its core with that many others runs that many times slower; what the door decides is only whether a message
// is read, never what it is charged.
//
// The budget is set here, and nowhere else: the main thread stalls past 16 ms on one costly message anyway (the
// library parses a message whole, in one go), so what matters is how much of each second it is stuck: a tenth of
// a second per source, a fifth for all together, at most one message at the bound at once. A message at the
// bound (SipAddressCost::kMaxAddressCost, some 450 ms of parse on a quiet machine, seconds on a busy one) is then
// read from a source at most once every ten times what it took, while ordinary messages never wait for more than
// the one costly parse under way.
class SipCostBudget
{
public:
    // An ordinary call's messages cost the parser well below 4 ms (a unit for each byte of a header block of one or
    // two kilobytes, a few hundred for hosts of short labels); a single host with a label of the longest a DNS
    // name may have costs some 4 ms.
    static constexpr qint64 kCostlyFrom = 4000;
    // Main-thread time per second of real time, in milliseconds.
    static constexpr qint64 kPerSourceMsPerSecond = 100;
    static constexpr qint64 kAllSourcesMsPerSecond = 2 * kPerSourceMsPerSecond;
    // What may be spent at once, in nanoseconds: one message at the bound as a quiet machine reads it.
    static constexpr qint64 kMostAtOnceNs = SipAddressCost::kMaxAddressCost * SipAddressCost::kNanosecondsPerUnit;
    // How quickly the learned ratio of real time to estimate forgets: its excess over 1 halves every 20 s, and
    // below kRatioCountsFrom it is taken as 1 (a quiet machine's spread around the estimate), so after a message
    // that took thirty times its estimate one at the bound is read again some two minutes later.
    static constexpr qint64 kRatioHalfLifeMs = 20000;
    static constexpr double kRatioCountsFrom = 1.25;
    // What any message costs the library besides its parse (units), left out of the ratio a message shows.
    static constexpr qint64 kBesidesTheParse = 1000;
    // How long a costly request's retransmissions are known: its transaction's life (64 times the 500 ms T1).
    static constexpr qint64 kRetransmissionsKnownMs = 32000;
    // Sources and transactions remembered at once (the least useful forgotten first).
    static constexpr int kMostSources = 64;
    static constexpr int kMostTransactions = 256;

    enum class Decision { Read, Retransmission, OverBudget };

    // Whether a message from `source` whose reading would cost `estimate` units (SipAddressCost::costOf) is read,
    // at `nowNs` on a monotonic clock. A retransmission of a request remembered (below) is not. A costly one is
    // read while both budgets hold what the estimate would take at the learned ratio (ratioAt) and that is at most
    // kMostAtOnceNs; `transaction` (SipFraming::transactionOf; empty for an answer or an ACK) is remembered for a
    // costly request that is read. A message not costly is always read, and so is one of the program's own
    // transactions (`source` empty: an answer to a request of its own, a request of a dialog it started), whatever
    // it costs: the program asked for it. What any message spends is charged once it is known (charge()).
    Decision admit(const QByteArray &source, const QByteArray &transaction, qint64 estimate, qint64 nowNs);
    // What reading a message from `source` (empty: the program's own) that was admitted with `estimate` really
    // took on the main thread, known at `nowNs`: charged to its source's budget (none for the program's own) and,
    // for a costly one, to the one for all and learned into the ratio. A request the estimate calls cheap is read
    // again when retransmitted, however long it took (its answer was lost, and the library sends it again);
    // `transaction` is not remembered for it.
    void charge(const QByteArray &source, qint64 estimate, qint64 spentNs, qint64 nowNs,
                const QByteArray &transaction = {});
    // How many times its estimate a costly message is taken to cost at `nowNs`: 1, or the learned ratio when that
    // is at least kRatioCountsFrom.
    double ratioAt(qint64 nowNs) const;
    // How many times slower than a quiet one this machine runs a thread now (the load over the cores; at least 1).
    // Asked at most once a second. By default the kernel's 1-minute load average over the cores online.
    using PaceSource = std::function<double()>;
    void setMachinePace(PaceSource pace)
    {
        m_pace = std::move(pace);
        m_paceReadOnce = false;
    }
    static double loadOverCores();

    // Whole seconds until a message at the bound could be read from a source again, for a Retry-After.
    static int retryAfterSeconds();

    // Whether, at `nowNs`, every budget is whole again (the one for all sources and each source's) and the ratio
    // is 1: any costly message up to the bound would be read from any source. Changes nothing.
    bool isWhole(qint64 nowNs) const;

private:
    struct Bucket {
        qint64 levelNs = kMostAtOnceNs; // below 0: owing
        qint64 atNs = 0;
        void refill(qint64 nowNs, qint64 msPerSecond);
        qint64 levelAt(qint64 nowNs, qint64 msPerSecond) const;
    };
    Bucket &sourceBucket(const QByteArray &source, qint64 nowNs);
    void forgetOldTransactions(qint64 nowNs);
    void remember(const QByteArray &transaction, qint64 nowNs);
    double learnedRatioAt(qint64 nowNs) const;
    double paceAt(qint64 nowNs);
    void start(qint64 nowNs);

    Bucket m_all;
    bool m_started = false;
    double m_ratio = 1; // as learned at m_ratioAtNs
    qint64 m_ratioAtNs = 0;
    QHash<QByteArray, Bucket> m_sources;
    QHash<QByteArray, qint64> m_transactions; // until when each is known (ns)
    PaceSource m_pace = &SipCostBudget::loadOverCores;
    double m_paceRead = 1;
    qint64 m_paceReadAtNs = 0;
    bool m_paceReadOnce = false;
};

} // namespace tarnel
