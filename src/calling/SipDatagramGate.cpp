#include "calling/SipDatagramGate.h"

#include "calling/SipFraming.h"

#include <algorithm>
#include <utility>

namespace tarnel {
namespace {

bool isFrom(const SipDatagramGate::Proxy &proxy, const QHostAddress &source, quint16 sourcePort)
{
    return sourcePort == proxy.port && std::any_of(proxy.addresses.begin(), proxy.addresses.end(), [&](const QHostAddress &a) {
               return a.isEqual(source, QHostAddress::ConvertV4MappedToIPv4);
           });
}

bool isResponse(QByteArrayView firstLine) { return firstLine.startsWith("SIP/2.0 "); }

QByteArrayView methodOf(QByteArrayView firstLine)
{
    const qsizetype space = firstLine.indexOf(' ');
    return space < 0 ? QByteArrayView() : firstLine.first(space);
}

QByteArrayView requestUriOf(QByteArrayView firstLine)
{
    const qsizetype first = firstLine.indexOf(' ');
    const qsizetype last = firstLine.lastIndexOf(' ');
    return first < 0 || last <= first ? QByteArrayView() : firstLine.sliced(first + 1, last - first - 1);
}

} // namespace

SipDatagramGate::Verdict SipDatagramGate::judge(QByteArrayView datagram, const QHostAddress &source,
                                                quint16 sourcePort, qint64 *cost) const
{
    const SipFraming::Head message = SipFraming::readHead(datagram);
    const bool request = !message.firstLine.isEmpty() && !isResponse(message.firstLine);
    // The core sends its requests only to its proxies, so an answer from anyone else answers nothing it sent
    // (the core would match it by branch and discard it, but only after it took one of its turns and a place in
    // the socket's queue). An earlier proxy still answers: the un-REGISTER after the account moved goes there.
    if (m_proxy && !isFrom(*m_proxy, source, sourcePort)) {
        if (request)
            return Verdict::Drop;
        const bool fromAnEarlierProxy = std::any_of(m_earlier.begin(), m_earlier.end(),
                                                    [&](const Proxy &p) { return isFrom(p, source, sourcePort); });
        if (!m_proxy->addresses.isEmpty() && !fromAnEarlierProxy)
            return Verdict::Drop;
    }
    const bool answerable = request && methodOf(message.firstLine) != "ACK";
    // What no lawful peer sends is not estimated: the library's time on it grows faster than its size.
    qsizetype start = 0;
    while (start < datagram.size() && (datagram[start] == '\r' || datagram[start] == '\n'))
        ++start;
    const qsizetype blank = datagram.indexOf("\r\n\r\n", start);
    const QByteArrayView requestUri = request ? requestUriOf(message.firstLine) : QByteArrayView();
    if (SipAddressCost::isTooLarge((blank < 0 ? datagram.size() : blank + 4) - start, message.headers, requestUri))
        return answerable ? Verdict::TooLarge : Verdict::Drop;
    if (!SipAddressCost::isTooCostly(requestUri, message.headers)) {
        if (cost)
            *cost = SipAddressCost::costOf(requestUri, message.headers);
        return Verdict::Pass;
    }
    return answerable ? Verdict::Refuse : Verdict::Drop;
}

SipDatagramGate::Whole SipDatagramGate::whole(QByteArrayView datagram, qsizetype room)
{
    Whole result;
    qsizetype start = 0;
    while (start < datagram.size() && (datagram[start] == '\r' || datagram[start] == '\n'))
        ++start;
    if (start == datagram.size()) {
        // A keep-alive: the library skips it and keeps nothing of it.
        result.message = datagram.toByteArray();
        return result;
    }
    const QByteArrayView text = datagram.sliced(start);
    // No message the library could take for a whole one: a request among them is answered when its lines can be
    // copied into an answer (an ACK never is), anything else dropped.
    const auto broken = [&](QString why, QByteArrayView head) {
        const QByteArrayView firstLine = head.first(std::max<qsizetype>(0, head.indexOf("\r\n")));
        const bool answerable = SipFraming::isPlainStartLine(firstLine) && SipFraming::isRequestToAnswer(head)
            && SipFraming::hasPlainLines(head);
        result.verdict = answerable ? Verdict::Refuse : Verdict::Drop;
        result.why = std::move(why);
        return result;
    };
    const qsizetype blank = text.indexOf("\r\n\r\n");
    const QByteArrayView head = blank < 0 ? text : text.first(blank + 4);
    if (datagram.size() >= room)
        return broken(QStringLiteral("a datagram that fills the library's buffer (its end may be lost)"), head);
    if (blank < 0)
        return broken(QStringLiteral("no blank line after its header block"), head);
    QString why;
    bool stated = false;
    QByteArray libraryHead;
    // The library's parser reads the block first only when what follows it could start a message of its own.
    result.parsedTwice = SipFraming::couldHoldAStartLine(text.sliced(head.size()));
    const qsizetype length = SipFraming::bodyLengthOf(head, result.parsedTwice, &why, &stated, &libraryHead);
    if (length < 0)
        return broken(why, head);
    const qsizetype body = text.size() - head.size();
    if (stated) {
        if (length > body)
            return broken(QStringLiteral("a body shorter than its length"), head);
        result.message = libraryHead + text.sliced(head.size(), length).toByteArray();
        return result;
    }
    if (body == 0) {
        result.message = libraryHead;
        return result;
    }
    const QByteArray lengthLine = "Content-Length: " + QByteArray::number(body) + "\r\n";
    if (text.size() + lengthLine.size() >= room)
        return broken(QStringLiteral("a datagram that fills the library's buffer (its end may be lost)"), head);
    libraryHead.insert(libraryHead.size() - 2, lengthLine);
    result.message = libraryHead + text.sliced(head.size()).toByteArray();
    return result;
}

void SipDatagramGate::admitOnly(std::optional<Proxy> proxy)
{
    if (m_proxy && !m_proxy->addresses.isEmpty() && m_proxy != proxy) {
        m_earlier.removeAll(*m_proxy);
        m_earlier.append(*m_proxy);
        while (m_earlier.size() > kMostEarlierProxies)
            m_earlier.removeFirst();
    }
    m_proxy = std::move(proxy);
}

void SipDatagramGate::forgetProxies()
{
    m_proxy.reset();
    m_earlier.clear();
}

QByteArray SipDatagramGate::refusal(QByteArrayView request) { return SipFraming::refusal(request); }

QByteArray SipDatagramGate::answerTo(QByteArrayView request, Verdict verdict)
{
    return verdict == Verdict::TooLarge ? SipFraming::tooLarge(request) : SipFraming::refusal(request);
}

} // namespace tarnel
