#include "calling/SipDatagramGate.h"

#include <QRandomGenerator>

#include <algorithm>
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
    // Answers pass from anywhere: the core takes one only for a request of its own (by the branch it chose),
    // such as the un-REGISTER that an earlier proxy answers after the account moved.
    if (m_proxy && request) {
        const bool fromProxy = sourcePort == m_proxy->port
            && std::any_of(m_proxy->addresses.begin(), m_proxy->addresses.end(), [&](const QHostAddress &a) {
                   return a.isEqual(source, QHostAddress::ConvertV4MappedToIPv4);
               });
        if (!fromProxy)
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
