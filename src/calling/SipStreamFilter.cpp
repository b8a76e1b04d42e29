#include "calling/SipStreamFilter.h"

#include "calling/SipAddressCost.h"
#include "calling/SipFraming.h"

#include <algorithm>

namespace tarnel {

void SipStreamFilter::close(QString why, QByteArrayView head)
{
    m_closing = why + QStringLiteral(": ") + SipFraming::printableStart(head);
    m_pending.clear();
    m_bodyLeft = 0;
}

void SipStreamFilter::handOver(QByteArrayView text)
{
    m_ready += text;
    m_handedOver += text.size();
}

void SipStreamFilter::feed(QByteArrayView data, int *judged, int *dropped)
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
        if (!m_sawMessage && lineEnd >= 0 && lineEnd + 2 <= kLargestHeaderBlock
            && !SipFraming::isSipStartLine(QByteArrayView(m_pending).first(lineEnd))) {
            // Not SIP (the library's HTTP): nothing here for the door to judge.
            m_passThrough = true;
            continue;
        }
        const qsizetype end = m_pending.indexOf("\r\n\r\n");
        if ((end < 0 && m_pending.size() > kLargestHeaderBlock)
            || (end >= 0 && end + 4 > kLargestHeaderBlock)) {
            // No SIP message the library reads whole: where it would end it is anyone's guess.
            ++judgedHere;
            ++droppedHere;
            close(QStringLiteral("a header block longer than %1 bytes").arg(kLargestHeaderBlock), m_pending);
            break;
        }
        if (end < 0)
            break;
        m_sawMessage = true;
        const QByteArrayView head = QByteArrayView(m_pending).first(end + 4);
        ++judgedHere;
        const SipFraming::Head parsed = SipFraming::readHead(head);
        const bool request = !parsed.firstLine.startsWith("SIP/2.0 ");
        QByteArrayView requestUri;
        if (request) {
            const qsizetype first = parsed.firstLine.indexOf(' ');
            const qsizetype last = parsed.firstLine.lastIndexOf(' ');
            if (first >= 0 && last > first)
                requestUri = parsed.firstLine.sliced(first + 1, last - first - 1);
        }
        // What no lawful peer sends is not estimated: the library's time on it grows faster than its size.
        const bool tooLarge = SipAddressCost::isTooLarge(head.size(), parsed.headers, requestUri);
        bool passes = !tooLarge && !SipAddressCost::isTooCostly(requestUri, parsed.headers);
        const bool gone =
            passes && m_callEnded && SipFraming::isRequestForTheDialogsCall(parsed) && m_callEnded(parsed);
        if (gone)
            passes = false;
        const qint64 cost = passes ? SipAddressCost::costOf(requestUri, parsed.headers) : 0;
        // A costly one is asked about before anything parses it.
        const bool busy =
            passes && m_budget.admit && cost > m_budget.costlyFrom && !m_budget.admit(parsed, 2 * cost);
        if (busy)
            passes = false;
        QString why;
        QByteArray libraryHead;
        const qsizetype length = SipFraming::bodyLengthOf(head, passes, &why, nullptr, &libraryHead);
        if (length < 0) {
            ++droppedHere;
            // An answer copies the request's Via, From, To, Call-ID and CSeq: never lines that are none.
            if (SipFraming::isRequestToAnswer(head) && SipFraming::hasPlainLines(head))
                m_refusals.append(SipFraming::refusal(head));
            close(why, head);
            break;
        }
        m_dropping = !passes;
        if (!m_dropping) {
            if (m_keepCuts)
                m_cuts.push_back({m_handedOver, m_handedOver + libraryHead.size(), m_handedOver + libraryHead.size() + length});
            handOver(libraryHead);
        } else {
            ++droppedHere;
        }
        if (!passes && SipFraming::isRequestToAnswer(head))
            m_refusals.append(busy       ? SipFraming::unavailable(head, m_budget.retryAfterSeconds)
                                  : tooLarge ? SipFraming::tooLarge(head)
                                  : gone     ? SipFraming::callGone(head)
                                             : SipFraming::refusal(head));
        m_bodyLeft = length;
        take(end + 4);
    }
    if (judged)
        *judged = judgedHere;
    if (dropped)
        *dropped = droppedHere;
}

} // namespace tarnel
