#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

namespace tarnel::SipFraming {

// Where a SIP message starts and ends, read the way the SIP library reads it (its stream reader, which it uses
// for UDP datagrams and TLS connections alike): the SIP door frames what it hands over with these, so that the
// library never reads a message otherwise than the door judged it.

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

// The body's length a header block states (the block runs up to and with its blank line; 0 when it states
// none): -1, saying why, when the door could read it otherwise than the library (or the proxy) does. With
// libraryReads the library's own parser reads the block too and must find the same length and nothing past the
// block; it is asked only about a message the library will read, since what the door takes out never reaches
// it, and its parser takes time that grows with the square of some headers' length (a Via's host).
// stated, when given, says whether the block names a length at all. libraryHead, when given, is the block as the
// library is to be handed it: as it came, or, where the library's parser reads a lawful form otherwise, in the
// plain form it reads, never longer than the block that came: the length's line as "name: digits" (for a tab
// after the colon, white space before it), a line folded with a tab folded with a space.
qsizetype bodyLengthOf(QByteArrayView head, bool libraryReads, QString *why, bool *stated = nullptr,
                       QByteArray *libraryHead = nullptr);

} // namespace tarnel::SipFraming
