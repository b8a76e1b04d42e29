#pragma once

#include "calling/SipAddressCost.h"

#include <QByteArray>
#include <QHash>
#include <QtGlobal>

namespace tarnel {

// What a stranger can make the SIP core's parser spend, per second: the SIP door reads every message before the
// library does (on the main thread, in the core's turns), and knows what its addresses will cost the library's
// parser (SipAddressCost). A message within what an ordinary call's messages cost is read, always: a colleague's
// call rings however many costly ones come. A costly one (above kCostlyFrom) is read only within a budget of
// parse time per source and per second, and one for all sources together: over it, a request is answered
// "503 Service Unavailable" (its sender tries again later, or gives up, without the program reading it), an ACK or
// an answer dropped. A retransmission of a costly request that was read (the same branch, Call-ID and CSeq) is
// dropped before anything costly: the library answers the request it has, which ends the retransmissions.
//
// The budget is set here, and nowhere else: the main thread stalls past 16 ms on one costly message anyway (the
// library parses a message whole, in one go), so what matters is how much of each second it is stuck: a tenth of
// a second per source, a fifth for all together, at most one message at the bound at once. A message at the
// bound (SipAddressCost::kMaxAddressCost, some 350 ms of parse) is then read at most once every 3.5 s from a
// source, while ordinary messages never wait for more than the one costly parse under way.
class SipCostBudget
{
public:
    // An ordinary call's messages cost the parser well below 1 ms (a few hundred units: hosts of short labels); a
    // single host with a label of the longest a DNS name may have costs some 4 ms.
    static constexpr qint64 kCostlyFrom = 4000;
    // Parse time per second, in SipAddressCost's units.
    static constexpr qint64 kPerSourcePerSecond = 100'000'000 / SipAddressCost::kNanosecondsPerUnit;
    static constexpr qint64 kAllSourcesPerSecond = 2 * kPerSourcePerSecond;
    // What may be spent at once: one message at the bound (one the parser reads twice, the TLS cutter's check and
    // the library's own, is charged twice: it waits for the whole of this, and the buckets owe the rest).
    static constexpr qint64 kMostAtOnce = SipAddressCost::kMaxAddressCost;
    // How long a costly request's retransmissions are known: its transaction's life (64 times the 500 ms T1).
    static constexpr qint64 kRetransmissionsKnownMs = 32000;
    // Sources and transactions remembered at once (the least useful forgotten first).
    static constexpr int kMostSources = 64;
    static constexpr int kMostTransactions = 256;

    enum class Decision { Read, Retransmission, OverBudget };

    // Whether a message from `source` whose reading costs `cost` units is read (and what it spends), at `nowMs`
    // on a monotonic clock. `transaction` (SipFraming::transactionOf; empty for an answer or an ACK) is
    // remembered for a costly request that is read. A message not costly is always read and spends nothing.
    Decision admit(const QByteArray &source, const QByteArray &transaction, qint64 cost, qint64 nowMs);

    // Whole seconds until a message at the bound could be read from a source again, for a Retry-After.
    static int retryAfterSeconds();

    // Whether, at `nowMs`, every budget is whole again (the one for all sources and each source's): any costly
    // message up to the bound would be read from any source. Changes nothing.
    bool isWhole(qint64 nowMs) const;

private:
    struct Bucket {
        qint64 level = kMostAtOnce;
        qint64 atMs = 0;
        void refill(qint64 nowMs, qint64 perSecond);
        qint64 levelAt(qint64 nowMs, qint64 perSecond) const;
    };
    Bucket &sourceBucket(const QByteArray &source, qint64 nowMs);
    void forgetOldTransactions(qint64 nowMs);

    Bucket m_all;
    bool m_started = false;
    QHash<QByteArray, Bucket> m_sources;
    QHash<QByteArray, qint64> m_transactions; // until when each is known
};

} // namespace tarnel
