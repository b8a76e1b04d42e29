#include "calling/SipAddressCost.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>

namespace tarnel::SipAddressCost {
namespace {

bool startsWithNoCase(QByteArrayView text, qsizetype at, QByteArrayView prefix)
{
    return text.size() - at >= prefix.size() && text.sliced(at, prefix.size()).compare(prefix, Qt::CaseInsensitive) == 0;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

using Cost = quint64;
// A user part costs the library's parser about a fifth of a host label as long.
constexpr Cost kUserCostShare = 5;

// A host the library reads quickly: a DNS name's length, and labels of a DNS name's length (its time grows with
// the square of a label's); what it costs is added.
bool isQuickHost(QByteArrayView host, Cost *cost)
{
    if (host.size() > kMaxHostBytes)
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
        if (++label > Cost(kMaxHostLabelBytes))
            return false;
    }
    *cost += label * label;
    return true;
}

// What the parameters and headers of a URI without a user part (from its first ';' or '?' on) cost the parser.
Cost parametersCostOf(QByteArrayView rest)
{
    const Cost bytes = Cost(rest.size());
    return bytes * bytes / Cost(kUriParameterBytesSquaredPerUnit);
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
            if (number > kMaxHostBytes)
                return false;
            continue;
        }
        const qsizetype at = uri.indexOf('@');
        QByteArrayView host = uri;
        if (at >= 0) {
            const QByteArrayView userInfo = uri.first(at);
            const qsizetype colon = userInfo.indexOf(':');
            const Cost user = Cost(colon < 0 ? userInfo.size() : colon);
            if (user > Cost(kMaxUserBytes))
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
        if (at < 0) {
            // No user part: the parser reads what follows the scheme as one first, to the URI's end, and its
            // parameters and headers past the host and its port cost it the square of their bytes.
            qsizetype rest = hostEnd;
            if (rest < host.size() && host[rest] == ':') {
                while (rest < host.size() && host[rest] != ';' && host[rest] != '?')
                    ++rest;
            }
            *cost += parametersCostOf(host.sliced(rest));
        }
    }
    return true;
}

// Each sent-by of a Via ("SIP/2.0/UDP host:port;params, SIP/2.0/TLS …"): the host after the protocol's last
// slash and its transport.
bool hasQuickSentBy(QByteArrayView value, Cost *cost)
{
    qsizetype i = 0;
    const auto skipSpace = [&] {
        while (i < value.size() && isSpace(value[i]))
            ++i;
    };
    const auto expect = [&](QByteArrayView word) {
        skipSpace();
        if (!startsWithNoCase(value, i, word))
            return false;
        i += word.size();
        return true;
    };
    skipSpace();
    while (i < value.size()) {
        // "SIP/2.0/transport host": the library's parser recovers from any other Via slowly (half a millisecond
        // each, at -O2), so a message with one is no lawful one and is refused unread.
        if (!expect("SIP") || !expect("/") || !expect("2.0") || !expect("/"))
            return false;
        skipSpace();
        const qsizetype transport = i;
        while (i < value.size() && (std::isalnum(static_cast<unsigned char>(value[i])) || value[i] == '-'))
            ++i;
        if (i == transport || i == value.size() || !isSpace(value[i]))
            return false;
        skipSpace();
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
    return std::any_of(std::begin(kFull), std::end(kFull), [&](const char *n) { return SipFraming::isNamed(name, n, nullptr); })
        || std::any_of(std::begin(kCompact), std::end(kCompact), [&](const char *n) { return SipFraming::isNamed(name, n, nullptr); });
}

bool isDigestHeader(QByteArrayView name)
{
    static const char *const kDigest[] = {"Authorization", "Proxy-Authorization", "WWW-Authenticate",
                                          "Proxy-Authenticate", "Authentication-Info", "Proxy-Authentication-Info"};
    return std::any_of(std::begin(kDigest), std::end(kDigest),
                       [&](const char *n) { return SipFraming::isNamed(name, n, nullptr); });
}

// What `count` parameters and headers of one URI cost the parser as items (each ';', '?' and '&' in it; without
// a user part, the square of their bytes is the URI's address cost too); their count is added to *items.
quint64 uriItemsCostOf(quint64 count, quint64 *items)
{
    *items += count;
    return count * Cost(kUnitsPerListItem);
}

// What a header's text costs the parser besides its addresses (SipAddressCost.h); its items (itself, one more
// for each comma outside quotes and angle brackets, and each parameter and header of a URI in angle brackets) are
// counted into *items.
quint64 textCostOf(const SipFraming::Header &header, quint64 *items)
{
    const QByteArrayView value = header.value();
    const bool digest = isDigestHeader(header.name);
    const bool via = SipFraming::isNamed(header.name, "Via", "v");
    quint64 escapes = 0;
    quint64 parameters = 0;
    quint64 commas = 0;
    quint64 uriItems = 0; // of the URI in angle brackets read now
    quint64 uriCost = 0;
    bool quoted = false;
    int angle = 0;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\' || c == '%')
            ++escapes;
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            ++angle;
        } else if (c == '>' && angle > 0) {
            if (--angle == 0)
                uriCost += uriItemsCostOf(std::exchange(uriItems, 0), items);
        } else if (c == ',' && angle == 0) {
            ++commas;
        } else if (c == '=' && digest) {
            ++parameters;
        } else if (angle > 0 && (c == ';' || c == '?' || c == '&')) {
            ++uriItems;
        }
    }
    uriCost += uriItemsCostOf(uriItems, items);
    *items += 1 + commas;
    return quint64(header.line.size()) + 2 + Cost(kUnitsPerHeader) + commas * Cost(kUnitsPerListItem)
        + (via ? (1 + commas) * Cost(kUnitsPerVia) : 0) + escapes * Cost(kUnitsPerEscape)
        + parameters * Cost(kUnitsPerDigestParameter) + uriCost;
}

// The same for the Request-URI: each of its parameters and headers.
quint64 requestUriCostOf(QByteArrayView requestUri, quint64 *items)
{
    const quint64 count = quint64(std::count_if(requestUri.begin(), requestUri.end(),
                                                [](char c) { return c == ';' || c == '?' || c == '&'; }));
    return quint64(requestUri.size()) + uriItemsCostOf(count, items);
}

quint64 itemsOf(QByteArrayView requestUri, const std::vector<SipFraming::Header> &headers)
{
    quint64 items = 0;
    requestUriCostOf(requestUri, &items);
    for (const SipFraming::Header &h : headers)
        textCostOf(h, &items);
    return items;
}

} // namespace

qint64 costOf(QByteArrayView requestUri, const std::vector<SipFraming::Header> &headers)
{
    const qint64 addresses = addressCostOf(requestUri, headers);
    if (addresses < 0)
        return -1;
    quint64 items = 0;
    quint64 text = requestUriCostOf(requestUri, &items);
    for (const SipFraming::Header &h : headers)
        text += textCostOf(h, &items);
    // Past the bounds the sum stays far from overflowing: a header block is at most a datagram or 64 KiB.
    const quint64 total = quint64(addresses) + text + items * items / quint64(kItemsSquaredPerUnit);
    return qint64(std::min<quint64>(total, quint64(INT64_MAX)));
}

bool isTooLarge(qsizetype blockBytes, const std::vector<SipFraming::Header> &headers, QByteArrayView requestUri)
{
    return blockBytes > kMaxHeaderBlockBytes || itemsOf(requestUri, headers) > quint64(kMostItems);
}

qint64 addressCostOf(QByteArrayView requestUri, const std::vector<SipFraming::Header> &headers)
{
    Cost cost = 0;
    if (!hasQuickUris(requestUri, &cost))
        return -1;
    const bool slowOne = std::any_of(headers.begin(), headers.end(), [&cost](const SipFraming::Header &h) {
        if ((SipFraming::isNamed(h.name, "From", "f") || SipFraming::isNamed(h.name, "To", "t"))
            && h.valueBytes > kMaxAddressHeaderBytes)
            return true;
        const QByteArrayView value = h.value();
        if (SipFraming::isNamed(h.name, "Via", "v"))
            return !hasQuickSentBy(value, &cost);
        return holdsAddresses(h.name) && !hasQuickUris(value, &cost);
    });
    return slowOne ? -1 : qint64(std::min<Cost>(cost, Cost(INT64_MAX)));
}

bool isTooCostly(QByteArrayView requestUri, const std::vector<SipFraming::Header> &headers)
{
    // Many addresses each within the bounds cost as much together as one beyond them.
    const qint64 cost = addressCostOf(requestUri, headers);
    return cost < 0 || cost > kMaxAddressCost;
}

} // namespace tarnel::SipAddressCost
