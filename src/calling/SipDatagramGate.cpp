#include "calling/SipDatagramGate.h"

#include "calling/SipFraming.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cctype>
#include <iterator>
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

QByteArrayView requestUriOf(QByteArrayView firstLine)
{
    const qsizetype first = firstLine.indexOf(' ');
    const qsizetype last = firstLine.lastIndexOf(' ');
    return first < 0 || last <= first ? QByteArrayView() : firstLine.sliced(first + 1, last - first - 1);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool startsWithNoCase(QByteArrayView text, qsizetype at, QByteArrayView prefix)
{
    return text.size() - at >= prefix.size() && text.sliced(at, prefix.size()).compare(prefix, Qt::CaseInsensitive) == 0;
}

// What the library's parser spends on a message's addresses, in the square of each host label's and each user
// part's length (a user part costs about a fifth of a host label as long): about 0.75 µs a unit.
using Cost = quint64;
constexpr Cost kUserCostShare = 5;

// A host the library reads quickly: a DNS name's length, and labels of a DNS name's length (its time grows with
// the square of a label's); what it costs is added.
bool isQuickHost(QByteArrayView host, Cost *cost)
{
    if (host.size() > SipDatagramGate::kMaxHostBytes)
        return false;
    if (host.startsWith('['))
        return true;
    Cost label = 0;
    for (const char c : host) {
        if (c == '.') {
            *cost += label * label;
            label = 0;
            continue;
        }
        if (++label > Cost(SipDatagramGate::kMaxHostLabelBytes))
            return false;
    }
    *cost += label * label;
    return true;
}

// Every sip:, sips: and tel: URI in the text (quoted strings, a display name or a parameter's value, are no
// addresses the library reads), each with its user and host within the bounds; what they cost is added.
bool hasQuickUris(QByteArrayView text, Cost *cost)
{
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
            continue;
        }
        if (i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '+' || text[i - 1] == '-'
                      || text[i - 1] == '.'))
            continue;
        qsizetype start = -1;
        bool tel = false;
        if (startsWithNoCase(text, i, "sips:"))
            start = i + 5;
        else if (startsWithNoCase(text, i, "sip:"))
            start = i + 4;
        else if (startsWithNoCase(text, i, "tel:")) {
            start = i + 4;
            tel = true;
        }
        if (start < 0)
            continue;
        qsizetype end = start;
        while (end < text.size() && !isSpace(text[end]) && text[end] != '>' && text[end] != ',' && text[end] != '"')
            ++end;
        const QByteArrayView uri = text.sliced(start, end - start);
        i = end - 1;
        if (tel) {
            // The library reads a telephone number as it reads a host.
            qsizetype number = 0;
            while (number < uri.size() && uri[number] != ';')
                ++number;
            if (number > SipDatagramGate::kMaxHostBytes)
                return false;
            continue;
        }
        const qsizetype at = uri.indexOf('@');
        QByteArrayView host = uri;
        if (at >= 0) {
            const QByteArrayView userInfo = uri.first(at);
            const qsizetype colon = userInfo.indexOf(':');
            const Cost user = Cost(colon < 0 ? userInfo.size() : colon);
            if (user > Cost(SipDatagramGate::kMaxUserBytes))
                return false;
            *cost += user * user / kUserCostShare;
            host = uri.sliced(at + 1);
        }
        qsizetype hostEnd = 0;
        if (host.startsWith('[')) {
            hostEnd = host.indexOf(']');
            hostEnd = hostEnd < 0 ? host.size() : hostEnd + 1;
        } else {
            while (hostEnd < host.size() && host[hostEnd] != ':' && host[hostEnd] != ';' && host[hostEnd] != '?')
                ++hostEnd;
        }
        if (!isQuickHost(host.first(hostEnd), cost))
            return false;
    }
    return true;
}

// Each sent-by of a Via ("SIP/2.0/UDP host:port;params, SIP/2.0/TLS …"): the host after the protocol's last
// slash and its transport.
bool hasQuickSentBy(QByteArrayView value, Cost *cost)
{
    qsizetype i = 0;
    while (i < value.size()) {
        int slashes = 0;
        while (i < value.size() && slashes < 2) {
            if (value[i++] == '/')
                ++slashes;
        }
        if (slashes < 2)
            return true;
        while (i < value.size() && isSpace(value[i]))
            ++i;
        while (i < value.size() && !isSpace(value[i]))
            ++i;
        while (i < value.size() && isSpace(value[i]))
            ++i;
        qsizetype end = i;
        if (end < value.size() && value[end] == '[') {
            while (end < value.size() && value[end] != ']')
                ++end;
            end = std::min(end + 1, value.size());
        } else {
            while (end < value.size() && !isSpace(value[end]) && value[end] != ':' && value[end] != ';'
                   && value[end] != ',')
                ++end;
        }
        if (!isQuickHost(value.sliced(i, end - i), cost))
            return false;
        // The next Via of the same line, past this one's parameters.
        bool quoted = false;
        while (end < value.size() && (quoted || value[end] != ',')) {
            if (value[end] == '"')
                quoted = !quoted;
            ++end;
        }
        i = end + 1;
    }
    return true;
}

bool holdsAddresses(QByteArrayView name)
{
    static const char *const kFull[] = {"From", "To", "Contact", "Route", "Record-Route", "Refer-To", "Referred-By",
                                        "Reply-To", "P-Asserted-Identity", "P-Preferred-Identity", "Path",
                                        "Service-Route", "Diversion", "Remote-Party-ID"};
    static const char *const kCompact[] = {"f", "t", "m", "r", "b"};
    return std::any_of(std::begin(kFull), std::end(kFull), [&](const char *n) { return is(name, n, nullptr); })
        || std::any_of(std::begin(kCompact), std::end(kCompact), [&](const char *n) { return is(name, n, nullptr); });
}

} // namespace

bool SipDatagramGate::hasSlowAddress(QByteArrayView requestUri, const std::vector<Header> &headers)
{
    Cost cost = 0;
    if (!hasQuickUris(requestUri, &cost))
        return true;
    const bool slowOne = std::any_of(headers.begin(), headers.end(), [&cost](const Header &h) {
        const QByteArrayView value = QByteArrayView(h.line).sliced(h.line.indexOf(':') + 1);
        if (is(h.name, "Via", "v"))
            return !hasQuickSentBy(value, &cost);
        return holdsAddresses(h.name) && !hasQuickUris(value, &cost);
    });
    // Many addresses each within the bounds cost as much together as one beyond them.
    return slowOne || cost > Cost(kMaxAddressCost);
}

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
    if (!tooLong && !hasSlowAddress(request ? requestUriOf(message.firstLine) : QByteArrayView(), message.headers))
        return Verdict::Pass;
    if (!request || methodOf(message.firstLine) == "ACK")
        return Verdict::Drop;
    return Verdict::Refuse;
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
    const qsizetype length = SipFraming::bodyLengthOf(head, true, &why, &stated, &libraryHead);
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
