#include "calling/SipFraming.h"

#include "calling/SipDatagramGate.h"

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
    // The length the door reads: one header, on one line, a decimal (between spaces or tabs, as the grammar's
    // white space allows, and with leading zeros, which change nothing).
    const std::vector<SipDatagramGate::Header> headers = SipDatagramGate::headers(head);
    const SipDatagramGate::Header *lengthHeader = nullptr;
    for (const SipDatagramGate::Header &header : headers) {
        if (!isLengthName(header.name))
            continue;
        if (lengthHeader) {
            *why = QStringLiteral("two lengths");
            return -1;
        }
        lengthHeader = &header;
    }
    qsizetype length = 0;
    QByteArray plainLine;
    if (lengthHeader) {
        if (lengthHeader->lines > 1) {
            *why = QStringLiteral("a length folded onto another line");
            return -1;
        }
        const QByteArrayView line = lengthHeader->line;
        QByteArrayView value = line.sliced(line.indexOf(':') + 1);
        const bool spaced = value.startsWith(' ') || value.startsWith('\t');
        while (value.startsWith(' ') || value.startsWith('\t'))
            value = value.sliced(1);
        while (value.endsWith(' ') || value.endsWith('\t'))
            value.chop(1);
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
        // Some lawful forms the library's parser reads as no length at all (a tab after the colon, white space
        // before it): should it, the block it is handed says the same length in the plain form, never longer
        // than the line that came.
        plainLine = lengthHeader->name.toByteArray() + (spaced ? ": " : ":") + value.toByteArray();
    }
    if (!libraryReads)
        return length;
    // The library's own reading, by the parser its stream reader uses: the whole block read as one message, and
    // the same length.
    QString libraryWhy;
    if (librarysLength(head.toByteArray(), length, bool(lengthHeader), &libraryWhy))
        return length;
    if (libraryHead) {
        // The plain form of the same block: a line folded with a tab (which the library's parser does not
        // read) folded with a space instead, and the length's line as above.
        QByteArray plain = head.toByteArray().replace("\r\n\t", "\r\n ");
        const QByteArrayView line = lengthHeader ? QByteArrayView(lengthHeader->line) : QByteArrayView();
        if (lengthHeader && plainLine != line) {
            const qsizetype at = plain.indexOf("\r\n" + line.toByteArray() + "\r\n");
            if (at >= 0)
                plain.replace(at + 2, line.size(), plainLine);
        }
        if (plain != head && librarysLength(plain, length, bool(lengthHeader), &libraryWhy)) {
            *libraryHead = plain;
            return length;
        }
    }
    *why = libraryWhy;
    return -1;
}

} // namespace tarnel::SipFraming
