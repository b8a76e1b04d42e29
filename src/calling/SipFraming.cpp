#include "calling/SipFraming.h"

#include <QRandomGenerator>

#include <belle-sip/belle-sip.h>

#include <algorithm>
#include <vector>

namespace tarnel::SipFraming {
namespace {

bool isTokenChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
        || QByteArrayView("-.!%*_+`'~").contains(c);
}

bool isWhite(char c) { return c == ' ' || c == '\t'; }

QByteArrayView trimmed(QByteArrayView v)
{
    while (!v.isEmpty() && isWhite(v.front()))
        v = v.sliced(1);
    while (!v.isEmpty() && (isWhite(v.back()) || v.back() == '\r'))
        v.chop(1);
    return v;
}

bool isDigits(QByteArrayView v)
{
    return !v.isEmpty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isLengthName(QByteArrayView name)
{
    return name.compare("Content-Length", Qt::CaseInsensitive) == 0 || name.compare("l", Qt::CaseInsensitive) == 0;
}

// Whether the library's parser reads the header block as one message, all of it, stating (or not) this length.
bool librarysLength(const QByteArray &text, qsizetype length, bool stated, QString *why)
{
    size_t parsedBytes = 0;
    // The text ends in a NUL, as the library's buffer does.
    belle_sip_message_t *message = belle_sip_message_parse_raw(text.constData(), size_t(text.size()), &parsedBytes);
    if (!message) {
        *why = QStringLiteral("a header block the library cannot read");
        return false;
    }
    belle_sip_object_ref(message);
    const auto *header = belle_sip_message_get_header_by_type(message, belle_sip_header_content_length_t);
    const size_t libraryLength = header ? belle_sip_header_content_length_get_content_length(header) : 0;
    const bool libraryStates = header != nullptr;
    belle_sip_object_unref(message);
    if (parsedBytes != size_t(text.size()) || libraryLength != size_t(length) || libraryStates != stated) {
        *why = QStringLiteral("a header block the library reads otherwise");
        return false;
    }
    return true;
}

// Whether every header line of a plain block (plainHead) names its header with a token before its colon. The
// library's parser reads past bytes a name cannot hold ("Content-Length\xB7: 1" is a length to it) where the door
// would read another header: such a block is no message either reads the same.
bool hasTokenNames(QByteArrayView plain)
{
    qsizetype at = plain.indexOf("\r\n");
    while (at >= 0 && at + 2 < plain.size()) {
        at += 2;
        const qsizetype end = plain.indexOf("\r\n", at);
        const QByteArrayView line = plain.sliced(at, (end < 0 ? plain.size() : end) - at);
        if (line.isEmpty())
            return true;
        // A fold the plain form kept as it came (no header before it) is the library's to judge.
        if (!isWhite(line.front())) {
            const qsizetype colon = line.indexOf(':');
            const QByteArrayView name = colon <= 0 ? QByteArrayView() : trimmed(line.first(colon));
            if (name.isEmpty() || !std::all_of(name.begin(), name.end(), isTokenChar))
                return false;
        }
        at = end;
    }
    return true;
}

// Far above any SIP body, below where the library's own reading of a length wraps (leading zeros aside).
constexpr qsizetype kLongestLengthDigits = 9;

} // namespace

QString printableStart(QByteArrayView data)
{
    qsizetype end = 0;
    while (end < data.size() && end < 80 && data[end] != '\r' && data[end] != '\n')
        ++end;
    QString text;
    text.reserve(end);
    for (qsizetype i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        text += (c >= 0x20 && c < 0x7f) ? QChar(c) : QChar(u'?');
    }
    return text;
}

bool isSipStartLine(QByteArrayView line)
{
    return line.startsWith("SIP/2.0 ") || line.endsWith(" SIP/2.0");
}

bool isPlainStartLine(QByteArrayView line)
{
    if (line.startsWith("SIP/2.0 ")) {
        const QByteArrayView rest = line.sliced(8);
        return rest.size() >= 3 && isDigits(rest.first(3)) && (rest.size() == 3 || rest[3] == ' ');
    }
    const qsizetype first = line.indexOf(' ');
    const qsizetype last = line.lastIndexOf(' ');
    if (first <= 0 || last <= first + 1 || line.sliced(last + 1) != "SIP/2.0")
        return false;
    const QByteArrayView method = line.first(first);
    const QByteArrayView uri = line.sliced(first + 1, last - first - 1);
    return method.size() <= 16 && std::all_of(method.begin(), method.end(), isTokenChar)
        && std::all_of(uri.begin(), uri.end(), [](char c) { return c > ' ' && c != 0x7f; });
}

bool isRequestToAnswer(QByteArrayView head)
{
    return !head.startsWith("SIP/2.0 ") && !head.startsWith("ACK ");
}

bool hasPlainLines(QByteArrayView head)
{
    for (qsizetype i = 0; i < head.size(); ++i) {
        const char c = head[i];
        if (c == '\0' || (c == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'))
            || (c == '\n' && (i == 0 || head[i - 1] != '\r')))
            return false;
    }
    return true;
}

Head readHead(QByteArrayView message)
{
    Head parsed;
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
        if (isWhite(line.front()) && !parsed.headers.empty()) {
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

bool isNamed(QByteArrayView name, const char *full, const char *compact)
{
    return name.compare(QByteArrayView(full), Qt::CaseInsensitive) == 0
        || (compact && name.compare(QByteArrayView(compact), Qt::CaseInsensitive) == 0);
}

namespace {

QByteArray answer(QByteArrayView request, QByteArrayView statusLine, QByteArrayView extra)
{
    const Head message = readHead(request);
    QByteArray text = statusLine.toByteArray() + "\r\n";
    for (const Header &h : message.headers) {
        if (isNamed(h.name, "Via", "v") || isNamed(h.name, "From", "f") || isNamed(h.name, "Call-ID", "i")
            || isNamed(h.name, "CSeq", nullptr)) {
            text += h.line + "\r\n";
        } else if (isNamed(h.name, "To", "t")) {
            text += h.line;
            if (!h.line.toLower().contains(";tag="))
                text += ";tag=" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
            text += "\r\n";
        }
    }
    text += extra;
    text += "Content-Length: 0\r\n\r\n";
    return text;
}

} // namespace

QByteArray refusal(QByteArrayView request) { return answer(request, "SIP/2.0 400 Bad Request", {}); }

QByteArray unavailable(QByteArrayView request, int retryAfterSeconds)
{
    return answer(request, "SIP/2.0 503 Service Unavailable",
                  "Retry-After: " + QByteArray::number(retryAfterSeconds) + "\r\n");
}

QByteArray tooLarge(QByteArrayView request) { return answer(request, "SIP/2.0 513 Message Too Large", {}); }

QByteArray callGone(QByteArrayView request)
{
    return answer(request, "SIP/2.0 481 Call/Transaction Does Not Exist", {});
}

bool isRequestForTheDialogsCall(const Head &head)
{
    const QByteArrayView line = head.firstLine;
    if (line.startsWith("SIP/2.0 ") || line.startsWith("ACK ") || line.startsWith("BYE "))
        return false;
    for (const Header &h : head.headers) {
        if (!isNamed(h.name, "To", "t"))
            continue;
        // The tag is a parameter of the header, past the address (whose URI may hold parameters of its own).
        QByteArrayView value = h.value();
        const qsizetype closing = value.lastIndexOf('>');
        if (closing >= 0)
            value = value.sliced(closing + 1);
        // White space may stand around the semicolon and the equals sign.
        QByteArray plain;
        for (const char c : value) {
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                plain += char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        }
        return plain.contains(";tag=");
    }
    return false;
}

namespace {

// The Vias of a message in order, each one's text from its protocol to its last parameter.
std::vector<QByteArrayView> viasOf(const Head &head, size_t most)
{
    std::vector<QByteArrayView> vias;
    for (const Header &h : head.headers) {
        if (!isNamed(h.name, "Via", "v"))
            continue;
        const QByteArrayView value = h.value();
        bool quoted = false;
        qsizetype from = 0;
        for (qsizetype i = 0; i <= value.size() && vias.size() < most; ++i) {
            if (i < value.size() && value[i] == '"')
                quoted = !quoted;
            if (i == value.size() || (value[i] == ',' && !quoted)) {
                vias.push_back(trimmed(value.sliced(from, i - from)));
                from = i + 1;
            }
        }
        if (vias.size() >= most)
            break;
    }
    return vias;
}

} // namespace

QByteArray senderBehindProxy(const Head &head)
{
    const std::vector<QByteArrayView> vias = viasOf(head, 2);
    if (vias.size() < 2)
        return {};
    QByteArrayView via = vias[1];
    // Past "SIP/2.0/UDP" (spaces may stand around its slashes) to the sent-by.
    int slashes = 0;
    qsizetype i = 0;
    while (i < via.size() && slashes < 2) {
        if (via[i++] == '/')
            ++slashes;
    }
    const auto skipWhite = [&] {
        while (i < via.size() && (isWhite(via[i]) || via[i] == '\r' || via[i] == '\n'))
            ++i;
    };
    skipWhite();
    while (i < via.size() && !isWhite(via[i]) && via[i] != '\r' && via[i] != '\n')
        ++i;
    skipWhite();
    const qsizetype paramsAt = via.indexOf(';', i);
    const QByteArrayView sentBy = trimmed(via.sliced(i, (paramsAt < 0 ? via.size() : paramsAt) - i));
    QByteArrayView host = sentBy;
    if (host.startsWith('[')) {
        const qsizetype close = host.indexOf(']');
        host = close < 0 ? host : host.first(close + 1);
    } else if (const qsizetype colon = host.indexOf(':'); colon >= 0) {
        host = host.first(colon);
    }
    QByteArrayView received;
    QByteArrayView rport;
    for (qsizetype at = paramsAt; at >= 0 && at < via.size();) {
        const qsizetype next = via.indexOf(';', at + 1);
        const QByteArrayView param = trimmed(via.sliced(at + 1, (next < 0 ? via.size() : next) - at - 1));
        const qsizetype equals = param.indexOf('=');
        const QByteArrayView name = trimmed(equals < 0 ? param : param.first(equals));
        const QByteArrayView value = equals < 0 ? QByteArrayView() : trimmed(param.sliced(equals + 1));
        if (name.compare("received", Qt::CaseInsensitive) == 0)
            received = value;
        else if (name.compare("rport", Qt::CaseInsensitive) == 0)
            rport = value;
        at = next;
    }
    const QByteArrayView address = received.isEmpty() ? host : received;
    if (address.isEmpty())
        return {};
    QByteArray sender = address.toByteArray().toLower();
    if (isDigits(rport))
        sender += ':' + rport.toByteArray();
    return sender;
}

QByteArrayView callIdOf(const Head &head)
{
    for (const Header &h : head.headers) {
        if (isNamed(h.name, "Call-ID", "i"))
            return trimmed(h.value());
    }
    return {};
}

QByteArray transactionOf(const Head &head)
{
    QByteArrayView branch;
    QByteArrayView callId;
    QByteArrayView cseq;
    for (const Header &h : head.headers) {
        if (branch.isEmpty() && isNamed(h.name, "Via", "v")) {
            // The top Via's: the first one of the first Via header.
            QByteArrayView via = h.value();
            const qsizetype comma = via.indexOf(',');
            if (comma >= 0)
                via = via.first(comma);
            const qsizetype at = QByteArray(via.toByteArray()).toLower().indexOf(";branch=");
            if (at < 0)
                return {};
            branch = via.sliced(at + 8);
            qsizetype end = 0;
            while (end < branch.size() && branch[end] != ';' && !isWhite(branch[end]) && branch[end] != '\r')
                ++end;
            branch = branch.first(end);
        } else if (callId.isEmpty() && isNamed(h.name, "Call-ID", "i")) {
            callId = trimmed(h.value());
        } else if (cseq.isEmpty() && isNamed(h.name, "CSeq", nullptr)) {
            cseq = trimmed(h.value());
        }
    }
    if (branch.isEmpty() || callId.isEmpty() || cseq.isEmpty())
        return {};
    return branch.toByteArray() + '\n' + callId.toByteArray() + '\n' + cseq.toByteArray();
}

QByteArray plainHead(QByteArrayView head)
{
    QByteArray plain;
    plain.reserve(head.size());
    // The start line as it came; then each header, with the lines folded onto it.
    qsizetype at = head.indexOf("\r\n");
    if (at < 0)
        return head.toByteArray();
    plain += head.first(at + 2);
    at += 2;
    while (at < head.size()) {
        qsizetype end = head.indexOf("\r\n", at);
        if (end < 0)
            end = head.size();
        if (end == at) {
            // The blank line, and whatever follows it.
            plain += head.sliced(at);
            break;
        }
        // The header's lines: this one and the folded ones after it.
        qsizetype last = end;
        int lines = 1;
        while (last + 2 < head.size() && isWhite(head[last + 2])) {
            const qsizetype next = head.indexOf("\r\n", last + 2);
            last = next < 0 ? head.size() : next;
            ++lines;
        }
        const QByteArrayView header = head.sliced(at, last - at);
        const qsizetype colon = header.indexOf(':');
        const QByteArrayView name = colon < 0 ? QByteArrayView() : header.first(colon);
        const QByteArrayView afterColon = colon < 0 ? QByteArrayView() : header.sliced(colon + 1);
        // As the library reads it: one line, the name right before the colon, after it at most one space, and no
        // white space at the value's end.
        const QByteArrayView value = afterColon.startsWith(' ') ? afterColon.sliced(1) : afterColon;
        const bool plainAlready = colon <= 0 || isWhite(header.front())
            || (lines == 1 && !isWhite(name.back()) && trimmed(value) == value
                && !(afterColon.size() == 1 && afterColon.front() == ' '));
        if (plainAlready) {
            // No header (no colon, or a fold without a header before it): as it came, for the library to judge.
            plain += header;
        } else {
            plain += trimmed(name);
            plain += ':';
            for (qsizetype from = colon + 1; from <= header.size();) {
                qsizetype to = header.indexOf("\r\n", from);
                if (to < 0)
                    to = header.size();
                const QByteArrayView part = trimmed(header.sliced(from, to - from));
                if (!part.isEmpty()) {
                    // After the colon, and in place of each fold: one space.
                    plain += ' ';
                    plain += part;
                }
                from = to + 2;
            }
        }
        plain += "\r\n";
        at = last + 2;
    }
    return plain;
}

bool couldHoldAStartLine(QByteArrayView text) { return text.contains("SIP/2.0"); }

qsizetype bodyLengthOf(QByteArrayView head, bool libraryReads, QString *why, bool *stated, QByteArray *libraryHead)
{
    if (stated)
        *stated = false;
    if (libraryHead)
        *libraryHead = head.toByteArray();
    if (!hasPlainLines(head)) {
        *why = QStringLiteral("a NUL, or a CR or LF alone, in its header block");
        return -1;
    }
    if (!isPlainStartLine(head.first(std::max<qsizetype>(0, head.indexOf("\r\n"))))) {
        *why = QStringLiteral("a start line the library could take elsewhere");
        return -1;
    }
    // What the library is handed, and what the door reads the length from: the block's plain form, in which a
    // folded length is on one line. The length: one header, a decimal (leading zeros change nothing).
    const QByteArray plain = plainHead(head);
    if (!hasTokenNames(plain)) {
        *why = QStringLiteral("a header line whose name holds a byte no name may hold");
        return -1;
    }
    const Head parsed = readHead(plain);
    const Header *lengthHeader = nullptr;
    for (const Header &header : parsed.headers) {
        if (!isLengthName(header.name))
            continue;
        if (lengthHeader) {
            *why = QStringLiteral("two lengths");
            return -1;
        }
        lengthHeader = &header;
    }
    qsizetype length = 0;
    if (lengthHeader) {
        const QByteArrayView value = trimmed(lengthHeader->value());
        QByteArrayView significant = value;
        while (significant.size() > 1 && significant.front() == '0')
            significant = significant.sliced(1);
        if (!isDigits(value) || significant.size() > kLongestLengthDigits) {
            *why = QStringLiteral("a length that is not a plain decimal");
            return -1;
        }
        length = significant.toLongLong();
        if (stated)
            *stated = true;
    }
    if (libraryReads && !librarysLength(plain, length, bool(lengthHeader), why))
        return -1;
    if (libraryHead)
        *libraryHead = plain;
    return length;
}

} // namespace tarnel::SipFraming
