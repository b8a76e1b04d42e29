#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <vector>

namespace tarnel::SipFraming {

// Where a SIP message starts and ends, read the way the SIP library reads it (its stream reader, which it uses
// for UDP datagrams and TLS connections alike): the SIP door frames what it hands over with these, so that the
// library never reads a message otherwise than the door judged it.

// A header as the library reads it: a line folded onto the next ones (they start with a space or a tab)
// belongs to it.
struct Header {
    QByteArrayView name; // within `line`'s source text
    QByteArray line;     // the whole header, folded lines joined as they came
    qsizetype valueBytes = 0;
    int lines = 1;
    // The value after the colon, folds and white space at its ends as they came.
    QByteArrayView value() const { return QByteArrayView(line).sliced(line.indexOf(':') + 1); }
};
// The start line of a message (keep-alive line ends before it left out) and its headers up to the blank line.
struct Head {
    QByteArrayView firstLine;
    std::vector<Header> headers;
};
Head readHead(QByteArrayView message);
// Whether a header's name is this one, in its full or compact form (compact may be null).
bool isNamed(QByteArrayView name, const char *full, const char *compact);

// The stateless "400 Bad Request" for a request: its Via, From, To (with a tag of ours when it has none),
// Call-ID and CSeq, no body.
QByteArray refusal(QByteArrayView request);
// The same for a request the program will not read now: "503 Service Unavailable", to be tried again after the
// seconds given.
QByteArray unavailable(QByteArrayView request, int retryAfterSeconds);

// The same for a message beyond what a lawful peer sends (SipAddressCost::isTooLarge): "513 Message Too Large".
QByteArray tooLarge(QByteArrayView request);
// The same for a request of a dialog whose call has ended here: "481 Call/Transaction Does Not Exist".
QByteArray callGone(QByteArrayView request);

// A request within a dialog (its To carries a tag) that the SIP library hands to the dialog's call: any but an
// ACK, which asks nothing, and a BYE, which ends a call the library may have ended already without touching it
// (and a retransmitted one must get its answer again).
bool isRequestForTheDialogsCall(const Head &head);

// Who sent a request that came through a proxy: the Via below the proxy's own (the second), as the proxy marked
// it on receipt: its "received" address, or its host when the proxy added none (then the host was the address it
// came from), and its "rport" when the proxy filled one in (the port it came from). A port the sender only
// writes in its Via names no one: senders at one address that ask for no rport are one sender. Empty when the
// request has one Via (the proxy's own: the proxy sent it) or its second names no host.
QByteArray senderBehindProxy(const Head &head);
// The Call-ID (empty: none).
QByteArrayView callIdOf(const Head &head);

// What names a request's transaction: its top Via's branch, its Call-ID and its CSeq (number and method); empty
// when it has none of them. A retransmission names the same.
QByteArray transactionOf(const Head &head);

// The first line of some text, for the log: at most 80 characters, each outside printable ASCII as '?'.
QString printableStart(QByteArrayView data);

// A SIP start line of any form ("SIP/2.0 …" or "… SIP/2.0").
bool isSipStartLine(QByteArrayView line);

// A start line the library takes where it stands: it looks for a message's start with a scan that also matches
// further on (past a method longer than 16 letters, past a version that is not "SIP/2.0", across spaces of any
// kind), so only a plain request or status line starts a message at the same place for both.
bool isPlainStartLine(QByteArrayView line);

// No NUL (the library reads a header block as a C string), and every line ended by CR LF: a lone CR or LF ends a
// line for one reader and not for another.
bool hasPlainLines(QByteArrayView head);

// A request, not an ACK: what a refusal answers.
bool isRequestToAnswer(QByteArrayView head);

// The header block in the one form the library's parser reads of every lawful one: each header that came in
// another as "name: value" on one line (white space around its colon, of any kind, as a single space after it;
// each fold, with the white space around it, as a single space), the rest byte for byte. Never longer than the
// block that came. The library's parser loses a header with a tab after its colon or a fold it does not read
// (it logs an error, and a request without its Via or From goes unanswered).
QByteArray plainHead(QByteArrayView head);

// The body's length a header block states (the block runs up to and with its blank line; 0 when it states
// none): -1, saying why, when the door could read it otherwise than the library (or the proxy) does. It is read
// from the block's plain form (plainHead), which is what the library is handed (libraryHead, when given).
// With libraryReads the library's own parser reads the plain block too and must find the same length and
// nothing past the block (a full parse: it takes time that grows with the square of some headers' length, a
// Via's host); it is asked only about a message the library will read, since what the door takes out never
// reaches it. stated, when given, says whether the block names a length at all.
qsizetype bodyLengthOf(QByteArrayView head, bool libraryReads, QString *why, bool *stated = nullptr,
                       QByteArray *libraryHead = nullptr);

// Whether the library's stream reader could take some of this text (a body) for the start of a message of its
// own: it holds a version ("SIP/2.0"), without which no start line is one. Should the library's parser not read
// a header block the door passes, it skips the block and reads on in the body.
bool couldHoldAStartLine(QByteArrayView text);

} // namespace tarnel::SipFraming
