// A TLS connection's text as the SIP door cuts it, beside the SIP library's own cut of what the door hands it:
// - the library reads from the door's text exactly the messages the door judged and handed over, each from the
//   same start to the same end (its header block and its body), in the same order, and nothing else;
// - whatever pieces the stream comes in, the library is handed the same text and the same requests are answered,
//   as when it comes in one piece (the first byte's low six bits choose the pieces' sizes).
// Or (the first byte's 0x40 bit set) the same text as one UDP datagram, beside the library's reading of what the door hands it of a datagram that
// passes: a keep-alive, of which it keeps nothing, or exactly one complete message with exactly the datagram's
// body (as long as its length says, or to the datagram's end without one), nothing past it, nothing waiting for
// more (or, a header block its parser cannot read, nothing at all): the library reads a datagram as it reads a stream, and keeps what it waits for until the next datagram
// from the same address.
// Every header the library reads of the message it is handed, it reads as it reads the same message with each of
// its headers written plainly here ("Name: value" on one line: folds and white space around the colon each one
// space), when each of the datagram's header lines is one (a name, a colon) or folded onto one.
// The library's cut is the one its stream reader makes: it looks for a start line (past blank lines and
// whatever it cannot take for one), reads the header block up to the first blank line as a C string with its own
// parser, then as many bytes of body as that parser's Content-Length says.
#include "calling/SipAddressCost.h"
#include "calling/SipDatagramGate.h"
#include "calling/SipFraming.h"
#include "calling/SipStreamFilter.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QList>
#include <QRegularExpression>
#include <QString>

#include <belle-sip/belle-sip.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Cut = tarnel::SipStreamFilter::Cut;

struct DoorCut {
    QByteArray read;
    QList<QByteArray> refusals;
    std::vector<Cut> cuts;
    QString closing;
    bool passesEverything = false;
};

DoorCut doorCut(QByteArrayView stream, qsizetype piece)
{
    tarnel::SipStreamFilter filter;
    filter.keepCuts();
    DoorCut result;
    for (qsizetype at = 0; at < stream.size(); at += piece) {
        filter.feed(stream.sliced(at, std::min(piece, stream.size() - at)));
        result.read += std::exchange(filter.ready(), QByteArray());
        result.refusals += std::exchange(filter.refusals(), {});
    }
    result.cuts = filter.cuts();
    result.closing = filter.closing();
    result.passesEverything = filter.passesEverything();
    return result;
}

// The library's test for a message's start at the text's beginning (the text ends in a NUL).
bool libraryStartsHere(const char *text)
{
    int status = 0;
    if (std::sscanf(text, "SIP/2.0 %d ", &status) == 1)
        return true;
    char method[17] = {};
    char version[10] = {};
    if (std::sscanf(text, "%16s %*s %9s\r\n", method, version) != 2 || std::strcmp(version, "SIP/2.0") != 0)
        return false;
    for (const char *c = method; *c; ++c) {
        if (!std::isalnum(static_cast<unsigned char>(*c)) && !std::strchr("-.!%*_+`'~", *c))
            return false;
    }
    return true;
}

// The messages the library reads from the text, each where it starts, where its body starts and where it ends
// (the last one's body may be still to come), as many as wanted and one more; a header block it cannot parse it
// skips.
std::vector<Cut> libraryCuts(const QByteArray &stream, size_t wanted)
{
    std::vector<Cut> cuts;
    const char *text = stream.constData(); // ends in a NUL, as the library's buffer does
    const qsizetype size = stream.size();
    qsizetype at = 0;
    while (at < size && cuts.size() <= wanted) {
        // A start line is looked for once a line has ended somewhere in what is there.
        if (QByteArrayView(stream).sliced(at).indexOf("\r\n") < 0)
            break;
        qsizetype start = -1;
        for (qsizetype i = at; i < size - 12; ++i) {
            if (text[i] == '\r' || text[i] == '\n')
                continue;
            if (libraryStartsHere(text + i)) {
                start = i;
                break;
            }
        }
        if (start < 0)
            break;
        const char *blank = std::strstr(text + start, "\r\n\r\n");
        if (!blank)
            break;
        const qsizetype headEnd = (blank - text) + 4;
        const QByteArray head = stream.mid(start, headEnd - start);
        size_t parsed = 0;
        belle_sip_message_t *message = belle_sip_message_parse_raw(head.constData(), size_t(head.size()), &parsed);
        if (!message || parsed == 0) {
            if (message) {
                belle_sip_object_ref(message);
                belle_sip_object_unref(message);
            }
            at = headEnd;
            continue;
        }
        belle_sip_object_ref(message);
        const auto *length = belle_sip_message_get_header_by_type(message, belle_sip_header_content_length_t);
        const size_t bodySize = length ? belle_sip_header_content_length_get_content_length(length) : 0;
        belle_sip_object_unref(message);
        const qsizetype body = start + qsizetype(parsed);
        cuts.push_back({start, body, qsizetype(std::min<size_t>(size_t(body) + bodySize, size_t(LLONG_MAX)))});
        if (bodySize > size_t(size - body))
            break; // the body is still to come
        at = body + qsizetype(bodySize);
    }
    return cuts;
}

// Whether the library's parser reads the message's header block as a message.
bool libraryHeadParses(const QByteArray &message)
{
    const QByteArray head = message.left(message.indexOf("\r\n\r\n") + 4);
    size_t parsed = 0;
    belle_sip_message_t *read = belle_sip_message_parse_raw(head.constData(), size_t(head.size()), &parsed);
    if (!read)
        return false;
    belle_sip_object_ref(read);
    belle_sip_object_unref(read);
    return parsed > 0;
}

// An answer's To tag is drawn at random for each answer.
QList<QByteArray> untagged(QList<QByteArray> answers)
{
    static const QRegularExpression tag(QStringLiteral(";tag=[0-9a-f]+\r\n"));
    for (QByteArray &answer : answers)
        answer = QString::fromLatin1(answer).replace(tag, QStringLiteral("\r\n")).toLatin1();
    return answers;
}

// Every header the library's parser reads of a message's header block, as it writes each out again (one that is
// no message: none). Its header block alone, as its reader parses it: a block without a length, parsed with its
// body behind it, reads the body as more of the block.
std::vector<std::string> libraryHeaders(const QByteArray &message)
{
    std::vector<std::string> headers;
    const QByteArray head = message.left(message.indexOf("\r\n\r\n") + 4);
    size_t parsed = 0;
    belle_sip_message_t *read = belle_sip_message_parse_raw(head.constData(), size_t(head.size()), &parsed);
    if (!read)
        return {"(no message)"};
    belle_sip_object_ref(read);
    std::vector<std::string> names;
    for (const tarnel::SipFraming::Header &h : tarnel::SipFraming::readHead(message).headers)
        names.push_back(h.name.toByteArray().toStdString());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string &name : names) {
        // The length is held apart: the library's cut of the body holds it (and the door writes in one that is
        // missing).
        if (QByteArray::fromStdString(name).compare("Content-Length", Qt::CaseInsensitive) == 0
            || QByteArray::fromStdString(name).compare("l", Qt::CaseInsensitive) == 0)
            continue;
        for (const belle_sip_list_t *it = belle_sip_message_get_headers(read, name.c_str()); it; it = it->next) {
            static char text[65536];
            size_t written = 0;
            belle_sip_object_marshal(static_cast<belle_sip_object_t *>(it->data), text, sizeof text - 1, &written);
            headers.emplace_back(text, written);
        }
    }
    belle_sip_object_unref(read);
    return headers;
}

bool isHeaderNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-.!%*_+`'~", c);
}

QByteArray spaceTrimmed(QByteArray text)
{
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove(0, 1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

// The message's header block written plainly, here, apart from the door's own way: every header on one line as
// "Name: value", the parts of a folded value joined by one space; empty when one of its lines is neither a header
// (a name, white space, a colon) nor folded onto one.
QByteArray writtenPlainly(const QByteArray &message)
{
    const qsizetype blank = message.indexOf("\r\n\r\n");
    const qsizetype firstEnd = message.indexOf("\r\n");
    if (blank <= firstEnd)
        return message;
    const QList<QByteArray> lines = message.mid(firstEnd + 2, blank - firstEnd - 2).split('\n');
    QList<QByteArray> names;
    QList<QByteArrayList> values;
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.isEmpty() && (line[0] == ' ' || line[0] == '\t')) {
            if (names.isEmpty())
                return {};
            values.last() << spaceTrimmed(line);
            continue;
        }
        qsizetype name = 0;
        while (name < line.size() && isHeaderNameChar(line[name]))
            ++name;
        qsizetype colon = name;
        while (colon < line.size() && (line[colon] == ' ' || line[colon] == '\t'))
            ++colon;
        if (name == 0 || colon == line.size() || line[colon] != ':')
            return {};
        names << line.left(name);
        values << QByteArrayList{spaceTrimmed(line.mid(colon + 1))};
    }
    QByteArray plain = message.left(firstEnd + 2);
    for (qsizetype i = 0; i < names.size(); ++i) {
        values[i].removeAll(QByteArray());
        plain += names[i] + ':' + (values[i].isEmpty() ? QByteArray() : ' ' + values[i].join(' ')) + "\r\n";
    }
    return plain + message.mid(blank + 2);
}

// The datagram's property (see the top).
void checkDatagram(const QByteArray &datagram)
{
    using tarnel::SipDatagramGate;
    // As the door judges a datagram: who sent it and its addresses first (the library's parser is asked about
    // no message the gate refuses for its addresses), then whether it is one whole message.
    if (SipDatagramGate().judge(datagram, QHostAddress(), 0) != SipDatagramGate::Verdict::Pass)
        return;
    // The library's buffer for a datagram is far larger than these.
    const SipDatagramGate::Whole whole = SipDatagramGate::whole(datagram, 65535);
    if (whole.verdict != SipDatagramGate::Verdict::Pass)
        return;
    const QByteArray &message = whole.message;
    if (message.size() > datagram.size() + 32)
        std::abort();
    const bool keepAlive = std::all_of(message.begin(), message.end(), [](char c) { return c == '\r' || c == '\n'; });
    const std::vector<Cut> cuts = libraryCuts(message, 1);
    if (keepAlive) {
        if (!cuts.empty() || message != datagram)
            std::abort();
        return;
    }
    // The library's parser is not asked about the block first: one it cannot parse (no lawful message) it skips,
    // and reads nothing past it (the door hands over no body that could start a message of its own).
    if (cuts.empty() && !libraryHeadParses(message))
        return;
    if (cuts.size() != 1 || cuts[0].start != 0 || cuts[0].end != message.size())
        std::abort();
    // Exactly the datagram's body: what follows its header block, as long as the library read it.
    const QByteArray body = message.sliced(cuts[0].body);
    qsizetype start = 0;
    while (datagram[start] == '\r' || datagram[start] == '\n')
        ++start;
    const qsizetype datagramBody = datagram.indexOf("\r\n\r\n", start) + 4;
    if (datagram.mid(datagramBody, body.size()) != body)
        std::abort();
    // Header for header as written plainly here.
    const QByteArray own = datagram.mid(start, datagramBody - start) + body;
    // Only where the door wrote a header otherwise than it came (elsewhere the two are the same text, or differ
    // only in a length the door wrote in).
    const QByteArray plain = writtenPlainly(own);
    const bool rewritten = message.left(cuts[0].body) != own.left(datagramBody - start);
    // A block of no header but the start line has nothing to compare (the door wrote a length in, without which
    // the library's parser takes no message).
    const bool anyHeader = plain.indexOf("\r\n") < plain.indexOf("\r\n\r\n");
    if (rewritten && !plain.isEmpty() && anyHeader && libraryHeaders(message) != libraryHeaders(plain))
        std::abort();
}

// What the library's parser would spend on the addresses of every message in the text, in SipAddressCost's units:
// each header block (after a blank line) read as a message's.
qint64 addressCost(const QByteArray &text)
{
    qint64 cost = 0;
    for (qsizetype at = 0; at >= 0 && at < text.size();) {
        const tarnel::SipFraming::Head head = tarnel::SipFraming::readHead(QByteArrayView(text).sliced(at));
        const qsizetype first = head.firstLine.indexOf(' ');
        const qsizetype last = head.firstLine.lastIndexOf(' ');
        const QByteArrayView uri =
            first >= 0 && last > first ? head.firstLine.sliced(first + 1, last - first - 1) : QByteArrayView();
        cost += std::max<qint64>(0, tarnel::SipAddressCost::addressCostOf(uri, head.headers));
        const qsizetype blank = text.indexOf("\r\n\r\n", at);
        at = blank < 0 ? -1 : blank + 4;
    }
    return cost;
}

// Inputs whose addresses would cost the library's parser more than this (some 5 ms) are left to the unit tests
// (the datagram gate's messages at the bound): each is parsed several times here, and a few would hold the
// fuzzer at one input a second.
constexpr qint64 kMostCostPerInput = 5000;

} // namespace

// The library's parser leaks the request it was building when it gives up on some header blocks (as it does in
// the program, where its stream reader parses the same block). Its frames are not traced (it keeps no frame
// pointers, and a full trace of each allocation makes a run four times slower), so what bctoolbox allocates for
// it is not held as a leak of the door's.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:bctbx_malloc0\nleak:bctbx_strdup\n";
}
// The parser makes many small allocations for a long header block: a freed one is held back from reuse only
// briefly, or the memory limit is met on the first long block; and no allocation's stack is kept nor its memory
// filled (most of the target's time went to them: a report still has the faulting access's stack).
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=16:malloc_context_size=0:max_malloc_fill_size=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The library's parser takes time that grows with the square of a URI's host (4,000 bytes: seconds), in the
    // door's reading as in its own: longer streams only slow the search (the door's 64 KiB bound on a header
    // block is held by its unit test).
    if (size < 1 || size > 4097)
        return 0;
    // The library says in its log each header it cannot parse.
    static const bool quiet = [] {
        belle_sip_set_log_handler([](const char *, BctbxLogLevel, const char *, va_list) {});
        return true;
    }();
    (void)quiet;
    const qsizetype piece = qsizetype(data[0] % 64) + 1;
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    if (addressCost(stream) > kMostCostPerInput)
        return 0;
    // Each input is read one way, a stream or a datagram: the library's parser makes a lexer of its own for
    // every header it reads (each a large allocation, which the address checker maps and unmaps), so every
    // parse saved is a faster search, and either way of reading is found by flipping one bit.
    if (data[0] & 0x40) {
        checkDatagram(stream);
        return 0;
    }
    const DoorCut whole = doorCut(stream, stream.size() + 1);
    const DoorCut pieces = doorCut(stream, piece);
    if (whole.read != pieces.read || untagged(whole.refusals) != untagged(pieces.refusals)
        || whole.closing != pieces.closing || whole.cuts != pieces.cuts)
        std::abort();
    // The door never adds to what came: the library reads a part of the stream, never more than it.
    if (whole.read.size() > stream.size())
        std::abort();
    // What the library reads of the text handed to it is what the door cut there (a connection the door passes
    // untouched, not being SIP, it cuts nothing).
    if (!whole.passesEverything) {
        const std::vector<Cut> library = libraryCuts(whole.read, whole.cuts.size());
        if (library != whole.cuts)
            std::abort();
    }
    return 0;
}
