#pragma once

#include "calling/SipFraming.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <vector>

namespace tarnel {

// How a TLS connection's plain text is cut into SIP messages and judged (the SIP door keeps one for each
// connection its core reads): what comes in is added; what the library may read is taken off. A message is cut
// where the library cuts it (its header block read by the library's own parser, its body as long as the one
// length both read; a lawful length the library's parser would not read is handed over in the form it reads),
// or the connection is closed at it: two lengths, a length that is not a decimal or that is
// folded, a start line, a line end or a byte the two could read differently. Past such a message no framing can
// be trusted; it is answered "400 Bad Request" (a request but an ACK), and nothing after it reaches the library.
// A message whose addresses the library cannot take (SipAddressCost: a From, To or URI it cannot read back or
// would read for too long) is taken out
// of the stream, its body with it, and answered the same way; the messages around it keep their framing. So is a
// costly one over its budget (setBudget), answered "503 Service Unavailable", and one beyond what a lawful peer
// sends (SipAddressCost::isTooLarge), answered "513 Message Too Large".
// Anything but SIP on a connection (the library's HTTP) passes untouched.
class SipStreamFilter
{
public:
    // A header block longer than this is no SIP message the library reads: the connection is closed at it.
    static constexpr qsizetype kLargestHeaderBlock = 65536;

    // Whether the library may parse a message (its header block as read) estimated to cost it this much
    // (SipAddressCost::costOf's units, twice a message's own: the cutter's check and the library's parse), asked
    // of each above `costlyFrom` (below 0: of every message handed over) before anything parses it; one it may
    // not is taken out as a refused one is, and answered "503 Service Unavailable" with that Retry-After. None
    // set: every message is read.
    struct Budget {
        qint64 costlyFrom = 0;
        int retryAfterSeconds = 0;
        std::function<bool(const SipFraming::Head &head, qint64 cost)> admit;
    };
    void setBudget(Budget budget) { m_budget = std::move(budget); }
    // Whether a request of a dialog (SipFraming::isRequestForTheDialogsCall) belongs to a call that has ended
    // here: one that does is taken out as a refused one is, before any budget is asked, and answered "481
    // Call/Transaction Does Not Exist". None set: none has.
    void setCallEnded(std::function<bool(const SipFraming::Head &head)> ended) { m_callEnded = std::move(ended); }

    // Appends the data; answers how many messages were judged and dropped on the way.
    void feed(QByteArrayView data, int *judged = nullptr, int *dropped = nullptr);
    // The judged text waiting for the library.
    QByteArray &ready() { return m_ready; }
    // The answers to the requests taken out ("400 Bad Request"; none for an ACK or an answer), to be sent.
    QList<QByteArray> &refusals() { return m_refusals; }
    bool passesEverything() const { return m_passThrough; }
    // Why the connection is to be closed (empty: it is not): once the library has read what is ready, it
    // reads the connection's end.
    const QString &closing() const { return m_closing; }

    // Where a message handed to the library was cut, in bytes from the start of the text handed over.
    struct Cut {
        qsizetype start = 0; // its start line
        qsizetype body = 0;  // past its blank line
        qsizetype end = 0;   // past its body
        friend bool operator==(const Cut &, const Cut &) = default;
    };
    // Keeps each cut from now on (tests: the filter's cuts beside the library's cuts of the same text).
    void keepCuts() { m_keepCuts = true; }
    const std::vector<Cut> &cuts() const { return m_cuts; }

private:
    void close(QString why, QByteArrayView head);
    void handOver(QByteArrayView text);

    QByteArray m_pending;
    QByteArray m_ready;
    qsizetype m_handedOver = 0; // all the text ever made ready
    QList<QByteArray> m_refusals;
    qsizetype m_bodyLeft = 0; // of the message judged last
    bool m_dropping = false;  // its body goes with it
    bool m_passThrough = false;
    bool m_sawMessage = false;
    QString m_closing;
    Budget m_budget;
    std::function<bool(const SipFraming::Head &head)> m_callEnded;
    bool m_keepCuts = false;
    std::vector<Cut> m_cuts;
};

} // namespace tarnel
