#include "calling/SipDatagramGate.h"

#include <QRandomGenerator>

#include <algorithm>
#include <utility>
#include <vector>

namespace tarnel {
namespace {

using Header = SipDatagramGate::Header;

struct Parsed {
    QByteArrayView firstLine;
    std::vector<Header> headers;
};

QByteArrayView trimmed(QByteArrayView v)
{
    while (!v.isEmpty() && (v.front() == ' ' || v.front() == '\t'))
        v = v.sliced(1);
    while (!v.isEmpty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
        v.chop(1);
    return v;
}

// The start line and the headers up to the blank line; a line folded onto the next counts with its header.
Parsed parse(QByteArrayView message)
{
    Parsed parsed;
    bool first = true;
    while (!message.isEmpty()) {
        const qsizetype end = message.indexOf('\n');
        QByteArrayView line = end < 0 ? message : message.first(end);
        message = end < 0 ? QByteArrayView() : message.sliced(end + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        if (first) {
            // Keep-alives (blank lines) before a message are no part of it.
            if (line.isEmpty())
                continue;
            parsed.firstLine = line;
            first = false;
            continue;
        }
        if (line.isEmpty())
            break;
        if ((line.front() == ' ' || line.front() == '\t') && !parsed.headers.empty()) {
            Header &previous = parsed.headers.back();
            previous.line += "\r\n" + line.toByteArray();
            previous.valueBytes += trimmed(line).size();
            ++previous.lines;
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        parsed.headers.push_back({trimmed(line.first(colon)), line.toByteArray(), trimmed(line.sliced(colon + 1)).size(), 1});
    }
    return parsed;
}

bool is(QByteArrayView name, const char *full, const char *compact)
{
    return name.compare(QByteArrayView(full), Qt::CaseInsensitive) == 0
        || (compact && name.compare(QByteArrayView(compact), Qt::CaseInsensitive) == 0);
}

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

} // namespace

SipDatagramGate::Verdict SipDatagramGate::judge(QByteArrayView datagram, const QHostAddress &source,
                                                quint16 sourcePort) const
{
    const Parsed message = parse(datagram);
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
    const bool tooLong = std::any_of(message.headers.begin(), message.headers.end(), [](const Header &h) {
        return (is(h.name, "From", "f") || is(h.name, "To", "t")) && h.valueBytes > kMaxAddressHeaderBytes;
    });
    if (!tooLong)
        return Verdict::Pass;
    if (!request || methodOf(message.firstLine) == "ACK")
        return Verdict::Drop;
    return Verdict::Refuse;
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

std::vector<SipDatagramGate::Header> SipDatagramGate::headers(QByteArrayView message)
{
    return parse(message).headers;
}

QByteArray SipDatagramGate::refusal(QByteArrayView request)
{
    const Parsed message = parse(request);
    QByteArray answer = "SIP/2.0 400 Bad Request\r\n";
    for (const Header &h : message.headers) {
        if (is(h.name, "Via", "v") || is(h.name, "From", "f") || is(h.name, "Call-ID", "i") || is(h.name, "CSeq", nullptr)) {
            answer += h.line + "\r\n";
        } else if (is(h.name, "To", "t")) {
            answer += h.line;
            if (!h.line.toLower().contains(";tag="))
                answer += ";tag=" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
            answer += "\r\n";
        }
    }
    answer += "Content-Length: 0\r\n\r\n";
    return answer;
}

} // namespace tarnel
