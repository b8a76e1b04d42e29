#pragma once

#include <QByteArray>

namespace tarnel::test {

// The header block of a message over TLS from the proxy (1101 to 1001) up to its CSeq, whose method is given:
// its start line and a From whose display name has that many letters.
inline QByteArray sipHeadersBeforeLength(const QByteArray &firstLine, int nameLetters, const QByteArray &cseqMethod)
{
    return firstLine + "\r\n"
        + "Via: SIP/2.0/TLS 10.0.0.5:5061;branch=z9hG4bK-1\r\n"
          "From: \""
        + QByteArray(nameLetters, 'N')
        + "\" <sip:1101@10.0.0.5>;tag=abc\r\n"
          "To: <sip:1001@10.0.0.5>\r\n"
          "Call-ID: c1@10.0.0.7\r\n"
          "CSeq: 1 "
        + cseqMethod + "\r\n";
}

// A whole such message: the CSeq names the start line's method, and the body comes with its length.
inline QByteArray sipMessage(const QByteArray &firstLine, int nameLetters, const QByteArray &body = QByteArray())
{
    return sipHeadersBeforeLength(firstLine, nameLetters, firstLine.left(firstLine.indexOf(' ')))
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace tarnel::test
