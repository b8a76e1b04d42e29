// The rules of which SIP message the core may read (the door applies them as the library reads).
#include "calling/SipDatagramGate.h"
#include "calling/SipAddressCost.h"
#include "calling/SipFraming.h"

#include <QHostAddress>
#include <QStringList>

#include <belle-sip/belle-sip.h>

#include <gtest/gtest.h>

using namespace tarnel;

namespace sip_datagram_gate {

const QHostAddress kProxy(QStringLiteral("10.0.0.5"));
const QHostAddress kElsewhere(QStringLiteral("10.0.0.9"));

QByteArray message(const QByteArray &firstLine, const QByteArray &from, const QByteArray &to = "<sip:1001@10.0.0.5>")
{
    return firstLine + "\r\n"
        + "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1;rport\r\n"
          "Via: SIP/2.0/UDP 10.0.0.7:5060;branch=z9hG4bK-0\r\n"
          "From: "
        + from + ";tag=abc\r\nTo: " + to
        + "\r\n"
          "Call-ID: c1@10.0.0.7\r\n"
          "CSeq: 1 "
        + firstLine.left(firstLine.indexOf(' ')) + "\r\nContent-Length: 0\r\n\r\n";
}

// A message with one more header line, before its Content-Length.
QByteArray with(const QByteArray &firstLine, const QByteArray &header)
{
    return message(firstLine, "<sip:1101@10.0.0.5>").replace("Content-Length: 0", header + "\r\nContent-Length: 0");
}

const QByteArray kLongHost(4000, 'h');
// 255 bytes in labels of 63: the longest DNS name.
const QByteArray kLongestName = QByteArray(63, 'a') + '.' + QByteArray(63, 'b') + '.' + QByteArray(63, 'c') + '.'
    + QByteArray(63, 'd');

// That many Record-Route lines, each naming the longest DNS name.
QByteArray recordRoutes(int count)
{
    QByteArrayList lines;
    for (int i = 0; i < count; ++i)
        lines << "Record-Route: <sip:" + kLongestName + ";lr>";
    return lines.join("\r\n");
}

// A list of that many items.
QByteArray list(const QByteArray &item, int count)
{
    QByteArrayList items;
    for (int i = 0; i < count; ++i)
        items << item;
    return items.join(", ");
}

QByteArray named(int letters) { return '"' + QByteArray(letters, 'N') + "\" <sip:1101@10.0.0.5>"; }

// A call of a site whose domain is the longest DNS name, naming it in the Request-URI and in one header of each
// kind that holds addresses; `user` (when given) is every URI's user but From's and To's.
QByteArray everywhere(const QByteArray &user)
{
    const QByteArray u = user.isEmpty() ? QByteArray("1101") : user;
    QByteArray text = "INVITE sip:" + u + "@" + kLongestName + " SIP/2.0\r\n"
        + "Via: SIP/2.0/UDP " + kLongestName + ":5060;branch=z9hG4bK-1;rport\r\n"
        + "From: <sip:1101@" + kLongestName + ">;tag=abc\r\nTo: <sip:1001@" + kLongestName + ">\r\n";
    for (const char *header : {"Contact", "Route", "Record-Route", "Refer-To", "Referred-By", "Reply-To",
                               "P-Asserted-Identity", "P-Preferred-Identity", "Path", "Service-Route", "Diversion",
                               "Remote-Party-ID"})
        text += QByteArray(header) + ": <sip:" + u + "@" + kLongestName + ";lr>\r\n";
    return text + "Call-ID: c1@10.0.0.7\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
}

TEST(SipDatagramGate, LetsTheCoreReadOnlyWhatItCanTakeFromWhomItMayCome)
{
    using V = SipDatagramGate::Verdict;
    const QByteArray invite = "INVITE sip:1001@10.0.0.4:41000 SIP/2.0";
    const QByteArray ack = "ACK sip:1001@10.0.0.4:41000 SIP/2.0";
    const QByteArray ringing = "SIP/2.0 180 Ringing";
    const struct {
        const char *name;
        bool udpAccount;
        QByteArray datagram;
        QHostAddress source;
        quint16 port;
        V verdict;
    } cases[] = {
        {"a call through the proxy", true, message(invite, named(20)), kProxy, 5060, V::Pass},
        {"a call from the proxy's address, another port", true, message(invite, named(20)), kProxy, 5070, V::Drop},
        {"a call from elsewhere", true, message(invite, named(20)), kElsewhere, 5060, V::Drop},
        {"a call from elsewhere to a core without an account", false, message(invite, named(20)), kElsewhere, 5060,
         V::Pass},
        {"an answer from the proxy", true, message(ringing, named(20)), kProxy, 5060, V::Pass},
        {"an answer from elsewhere (the core sent it nothing)", true, message(ringing, named(20)), kElsewhere, 5060,
         V::Drop},
        {"an answer from elsewhere to a core without an account", false, message(ringing, named(20)), kElsewhere,
         5060, V::Pass},
        {"a keep-alive from the proxy", true, "\r\n\r\n", kProxy, 5060, V::Pass},
        {"a keep-alive from elsewhere", true, "\r\n\r\n", kElsewhere, 5060, V::Drop},
        {"a name of 400 letters", true, message(invite, named(400)), kProxy, 5060, V::Pass},
        {"a name of 1,100 letters", true, message(invite, named(1100)), kProxy, 5060, V::Refuse},
        {"a name of 1,100 letters, no account", false, message(invite, named(1100)), kElsewhere, 5060, V::Refuse},
        {"a name of 1,100 letters in To", true, message(invite, named(20), named(1100)), kProxy, 5060, V::Refuse},
        {"a name of 1,100 letters, compact form",
         true,
         message(invite, named(20)).replace("From: ", "f: " + named(1100) + ";tag=x\r\nX-Old: "),
         kProxy,
         5060,
         V::Refuse},
        {"a name folded over two lines",
         true,
         message(invite, '"' + QByteArray(300, 'N') + "\r\n " + QByteArray(300, 'N') + "\" <sip:1101@10.0.0.5>"),
         kProxy,
         5060,
         V::Refuse},
        {"its ACK", true, message(ack, named(1100)), kProxy, 5060, V::Drop},
        {"an answer with such a name", true, message(ringing, named(1100)), kProxy, 5060, V::Drop},
        {"a long URI elsewhere in the request", true,
         message(invite, named(20)).replace("Call-ID: c1", "Call-ID: " + QByteArray(2000, 'c')), kProxy, 5060,
         V::Pass},
        {"a host of 4,000 bytes in a Contact", true, with(invite, "Contact: <sip:1101@" + kLongHost + ">"), kProxy,
         5060, V::Refuse},
        {"... compact, without brackets", true, with(invite, "m: sip:1101@" + kLongHost + ";expires=60"), kProxy, 5060,
         V::Refuse},
        {"... in a Via", true, with(invite, "Via: SIP/2.0/UDP " + kLongHost + ":5060;branch=z9hG4bK-2"), kProxy, 5060,
         V::Refuse},
        {"... in a compact Via, spaced", true, with(invite, "v: SIP / 2.0 / TLS " + kLongHost + ";branch=z9hG4bK-2"),
         kProxy, 5060, V::Refuse},
        // The library's parser recovers from a Via of another form slowly (half a millisecond each).
        {"a Via without its protocol's version", true, with(invite, "Via: SIPDP 10.0.0.8:5060;branch=z9hG4bK-3"), kProxy,
         5060, V::Refuse},
        {"a Via without its transport", true, with(invite, "Via: SIP/2.0/ 10.0.0.8:5060;branch=z9hG4bK-3"), kProxy, 5060,
         V::Refuse},
        {"... in a second Via of the same line", true,
         with(invite, "Via: SIP/2.0/UDP 10.0.0.8;branch=z9hG4bK-3, SIP/2.0/UDP " + kLongHost + ";branch=z9hG4bK-2"),
         kProxy, 5060, V::Refuse},
        {"... in a Record-Route", true, with(invite, "Record-Route: <sip:" + kLongHost + ";lr>"), kProxy, 5060,
         V::Refuse},
        {"... in a Route", true, with(invite, "Route: <sips:" + kLongHost + ";lr>"), kProxy, 5060, V::Refuse},
        {"... in a Refer-To", true, with("REFER sip:1001@10.0.0.4:41000 SIP/2.0", "r: <sip:1102@" + kLongHost + ">"),
         kProxy, 5060, V::Refuse},
        {"... in a Referred-By", true, with(invite, "b: <sip:1102@" + kLongHost + ">"), kProxy, 5060, V::Refuse},
        {"... in a Reply-To", true, with(invite, "Reply-To: <sip:1102@" + kLongHost + ">"), kProxy, 5060, V::Refuse},
        {"... in a P-Asserted-Identity", true, with(invite, "P-Asserted-Identity: <sip:1102@" + kLongHost + ">"),
         kProxy, 5060, V::Refuse},
        {"... in the Request-URI", true, message("INVITE sip:1001@" + kLongHost + " SIP/2.0", named(20)), kProxy, 5060,
         V::Refuse},
        {"a host of 300 in a To (under the To's own bound)", true,
         message(invite, named(20), "t: <sip:1001@" + QByteArray(300, 'h') + ">"), kProxy, 5060, V::Refuse},
        {"... folded onto the next line", true, with(invite, "Contact:\r\n <sip:1101@" + kLongHost + ">"), kProxy,
         5060, V::Refuse},
        {"a tel: number of 4,000", true, with(invite, "Contact: <tel:" + QByteArray(4000, '1') + ">"), kProxy, 5060,
         V::Refuse},
        {"a user part of 4,000", true, with(invite, "Contact: <sip:" + QByteArray(4000, 'u') + "@10.0.0.7>"), kProxy,
         5060, V::Refuse},
        {"a single label of 64", true, with(invite, "Contact: <sip:1101@" + QByteArray(64, 'h') + ".example>"), kProxy,
         5060, V::Refuse},
        {"an ACK with a long Contact host", true, with(ack, "Contact: <sip:1101@" + kLongHost + ">"), kProxy, 5060,
         V::Drop},
        {"an answer with a long Contact host", true, with(ringing, "Contact: <sip:1101@" + kLongHost + ">"), kProxy,
         5060, V::Drop},
        {"a 255-byte host in each place", true,
         message("INVITE sip:1001@" + kLongestName + " SIP/2.0", named(20), "<sip:1001@" + kLongestName + ">")
             .replace("Content-Length: 0", "Via: SIP/2.0/TLS " + kLongestName + ":5061;branch=z9hG4bK-2\r\nContact: <sip:"
                          + QByteArray(256, 'u') + "@" + kLongestName + ">\r\nRecord-Route: <sip:" + kLongestName
                          + ";lr>\r\nContact: <tel:" + QByteArray(255, '1') + ">\r\nContent-Length: 0"),
         kProxy, 5060, V::Pass},
        {"the longest name in the Request-URI and every kind of header with addresses", true,
         everywhere(QByteArray()), kProxy, 5060, V::Pass},
        {"... and a user of 256 in each but From and To", true, everywhere(QByteArray(256, 'u')), kProxy, 5060,
         V::Pass},
        {"29 Record-Routes naming the longest name (some 450 ms together)", true, with(invite, recordRoutes(29)),
         kProxy, 5060, V::Pass},
        {"30 (more than that)", true, with(invite, recordRoutes(30)), kProxy, 5060, V::Refuse},
        {"kamailio's and a registered core's headers", true,
         with(invite, "Record-Route: <sip:10.0.0.5;transport=tls;r2=on;lr=on;ftag=abc;nat=yes>\r\n"
                      "Record-Route: <sip:[2001:db8::5]:5061;transport=tls;r2=on;lr>\r\n"
                      "Via: SIP/2.0/TLS [2001:db8::7]:41000;received=2001:db8::7;rport=41000;branch=z9hG4bK.x;alias\r\n"
                      "Contact: \"1101 a long display name with sip:" + QByteArray(300, 'q') + " in it\" "
                      "<sip:1101@10.0.0.7:41000;transport=tls;gr=urn:uuid:6d2b1c3e-aaaa-bbbb-cccc-0123456789ab>"
                      ";+sip.instance=\"<urn:uuid:6d2b1c3e-aaaa-bbbb-cccc-0123456789ab>\";+org.linphone.specs=\""
                      "lime\";pub-gruu=\"sip:1101@pbx.example.com;gr=urn:uuid:6d2b1c3e-aaaa-bbbb-cccc-0123456789ab\"\r\n"
                      "Proxy-Authorization: Digest realm=\"pbx.example.com\", nonce=\"" + QByteArray(200, 'n')
                      + "\", algorithm=MD5, username=\"1101\", uri=\"sip:1001@pbx.example.com\", response=\"abc\"\r\n"
                      "Call-Info: <http://" + kLongHost + "/>;purpose=icon\r\n"
                      "Subject: hotel:" + kLongHost),
         kProxy, 5060, V::Pass},
        {"a call from the proxy over IPv6-mapped IPv4", true, message(invite, named(20)),
         QHostAddress(QStringLiteral("::ffff:10.0.0.5")), 5060, V::Pass},
        // Beyond what a lawful peer sends: the library's time on it grows faster than its size.
        {"12,000 Accept items (60 KB)", true, with("OPTIONS sip:1001@10.0.0.4 SIP/2.0", "Accept: " + list("a/b", 12000)),
         kProxy, 5060, V::TooLarge},
        {"12,000 Require items (36 KB)", true, with("OPTIONS sip:1001@10.0.0.4 SIP/2.0", "Require: " + list("b", 12000)),
         kProxy, 5060, V::TooLarge},
        {"1,100 Require items in 4 KB", true, with("OPTIONS sip:1001@10.0.0.4 SIP/2.0", "Require: " + list("b", 1100)),
         kProxy, 5060, V::TooLarge},
        {"1,000 (a lawful peer's most, with the rest)", true,
         with("OPTIONS sip:1001@10.0.0.4 SIP/2.0", "Require: " + list("b", 1000)), kProxy, 5060, V::Pass},
        {"1,500 unknown headers", true, with(invite, QByteArray("X-A: b\r\n").repeated(1499) + "X-A: b"), kProxy, 5060,
         V::TooLarge},
        {"a URI parameter of 20 KB", true, with(invite, "Contact: <sip:1101@10.0.0.7;x=" + QByteArray(20000, 'y') + ">"),
         kProxy, 5060, V::TooLarge},
        {"... of 15 KB (within the bound)", true,
         with(invite, "Contact: <sip:1101@10.0.0.7;x=" + QByteArray(15000, 'y') + ">"), kProxy, 5060, V::Pass},
        {"an ACK of 20 KB", true, with(ack, "X-A: " + QByteArray(20000, 'y')), kProxy, 5060, V::Drop},
        {"an answer of 20 KB", true, with(ringing, "X-A: " + QByteArray(20000, 'y')), kProxy, 5060, V::Drop},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SipDatagramGate gate;
        if (c.udpAccount)
            gate.admitOnly(SipDatagramGate::Proxy{{kProxy}, 5060});
        EXPECT_EQ(gate.judge(c.datagram, c.source, c.port), c.verdict);
    }

    // While the proxy's name is looked up no request comes in; answers do.
    SipDatagramGate looking;
    looking.admitOnly(SipDatagramGate::Proxy{{}, 5060});
    EXPECT_EQ(looking.judge(message(invite, named(20)), kProxy, 5060), V::Drop);
    EXPECT_EQ(looking.judge(message("SIP/2.0 200 OK", named(20)), kProxy, 5060), V::Pass);
    EXPECT_EQ(looking.judge(message("SIP/2.0 200 OK", named(20)), kElsewhere, 5060), V::Pass);
}

// The account moves from the site's primary host to its backup and back, as the program moves it (no proxy while
// the transports change, the new host's name looked up, then its addresses): at each step requests pass from the
// proxy alone, answers from it and from the hosts it was at before (the un-REGISTER the core sends the host it
// left is answered from there), never from anyone else.
TEST(SipDatagramGate, AnswersPassOnlyFromTheProxiesTheCoreWasSentTo)
{
    using V = SipDatagramGate::Verdict;
    using P = SipDatagramGate::Proxy;
    const QHostAddress primary(QStringLiteral("10.0.0.5"));
    const QHostAddress backup(QStringLiteral("10.0.1.5"));
    const QByteArray request = message("INVITE sip:1001@10.0.0.4:41000 SIP/2.0", named(20));
    const QByteArray answer = message("SIP/2.0 200 OK", named(20));
    SipDatagramGate gate;
    auto moveTo = [&](const QHostAddress &host) {
        gate.admitOnly(std::nullopt);
        gate.admitOnly(P{{}, 5060});
        gate.admitOnly(P{{host}, 5060});
    };
    const struct {
        const char *name;
        QHostAddress at; // the proxy now
        QByteArray datagram;
        QHostAddress source;
        quint16 port;
        V verdict;
    } cases[] = {
        {"at the primary: its answer", primary, answer, primary, 5060, V::Pass},
        {"at the primary: the backup's answer (never sent to)", primary, answer, backup, 5060, V::Drop},
        {"at the backup: its request", backup, request, backup, 5060, V::Pass},
        {"at the backup: the primary's answer (the un-REGISTER)", backup, answer, primary, 5060, V::Pass},
        {"at the backup: the primary's request", backup, request, primary, 5060, V::Drop},
        {"at the backup: an answer from the primary's address, another port", backup, answer, primary, 5070, V::Drop},
        {"at the backup: a stranger's answer", backup, answer, kElsewhere, 5060, V::Drop},
        {"back at the primary: its request", primary, request, primary, 5060, V::Pass},
        {"back at the primary: the backup's answer", primary, answer, backup, 5060, V::Pass},
        {"back at the primary: the backup's request", primary, request, backup, 5060, V::Drop},
        {"back at the primary: a stranger's answer", primary, answer, kElsewhere, 5060, V::Drop},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!gate.proxy() || gate.proxy()->addresses != QList<QHostAddress>{c.at})
            moveTo(c.at);
        EXPECT_EQ(gate.judge(c.datagram, c.source, c.port), c.verdict);
    }

    // Only the latest earlier proxies still answer; once the core is gone, none.
    for (int i = 1; i <= SipDatagramGate::kMostEarlierProxies + 2; ++i)
        moveTo(QHostAddress(QStringLiteral("10.0.2.%1").arg(i)));
    EXPECT_EQ(gate.judge(answer, QHostAddress(QStringLiteral("10.0.2.1")), 5060), V::Drop);
    EXPECT_EQ(gate.judge(answer, QHostAddress(QStringLiteral("10.0.2.2")), 5060), V::Pass);
    EXPECT_EQ(gate.judge(answer, QHostAddress(QStringLiteral("10.0.2.5")), 5060), V::Pass);
    gate.forgetProxies();
    gate.admitOnly(P{{primary}, 5060});
    EXPECT_EQ(gate.judge(answer, QHostAddress(QStringLiteral("10.0.2.5")), 5060), V::Drop);
}

// An INVITE from the proxy whose header block ends in the given length lines (none: no length), then the body.
QByteArray inviteWith(const QByteArray &lengthLines, const QByteArray &body,
                      const QByteArray &firstLine = "INVITE sip:1001@10.0.0.4:41000 SIP/2.0")
{
    return firstLine + "\r\n"
        + "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1;rport\r\n"
          "From: \"Nora Quill\" <sip:1101@10.0.0.5>;tag=abc\r\n"
          "To: <sip:1001@10.0.0.5>\r\n"
          "Call-ID: c1@10.0.0.7\r\n"
          "CSeq: 1 "
        + firstLine.left(firstLine.indexOf(' ')) + "\r\n" + lengthLines + "\r\n" + body;
}

// What the library is handed of a datagram is one whole message: its body as long as its length says, nothing
// past it; a datagram whose body is shorter than its length, or that the library could read as the start of a
// longer message, is none (a request among them refused, anything else dropped). Without a length the body runs
// to the datagram's end, and its length is written in. Every lawful form of the length frames the same body.
TEST(SipDatagramGate, HandsTheLibraryOneWholeMessageOfADatagram)
{
    using V = SipDatagramGate::Verdict;
    const QByteArray sdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.7\r\ns=-\r\nc=IN IP4 10.0.0.7\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
    ASSERT_EQ(sdp.size(), 85);
    const QByteArray good = inviteWith("Content-Length: 85\r\n", sdp);
    const QByteArray ack = "ACK sip:1001@10.0.0.4:41000 SIP/2.0";
    const QByteArray answer = "SIP/2.0 200 OK";
    constexpr qsizetype kRoom = 65535;
    const struct {
        const char *name;
        QByteArray datagram;
        V verdict;
        QByteArray message; // what the library reads, when it passes
        qsizetype room = kRoom;
    } cases[] = {
        {"a call with its body", good, V::Pass, good},
        {"a call without a body", inviteWith("Content-Length: 0\r\n", ""), V::Pass, inviteWith("Content-Length: 0\r\n", "")},
        {"a keep-alive", "\r\n\r\n", V::Pass, "\r\n\r\n"},
        {"line ends before the message", "\r\n\r\n" + good, V::Pass, good},
        {"a body shorter than its length", inviteWith("Content-Length: 99999\r\n", sdp), V::Refuse, {}},
        {"... by one byte", inviteWith("Content-Length: 86\r\n", sdp), V::Refuse, {}},
        {"... an ACK's", inviteWith("Content-Length: 99999\r\n", sdp, ack), V::Drop, {}},
        {"... an answer's", inviteWith("Content-Length: 99999\r\n", sdp, answer), V::Drop, {}},
        {"bytes past the body", good + "INVITE sip:1001@10.0.0.4 SIP/2.0\r\nVia: x\r\n", V::Pass, good},
        {"two messages", good + good, V::Pass, good},
        {"a length shorter than the body", inviteWith("Content-Length: 10\r\n", sdp), V::Pass,
         inviteWith("Content-Length: 10\r\n", sdp.left(10))},
        {"no length, a body", inviteWith("", sdp), V::Pass, inviteWith("Content-Length: 85\r\n", sdp)},
        {"no length, no body", inviteWith("", ""), V::Pass, inviteWith("", "")},
        {"no blank line after the headers", good.left(good.indexOf("\r\n\r\n") + 2), V::Refuse, {}},
        {"only a start line", "INVITE sip:1001@10.0.0.4 SIP/2.0\r\n", V::Refuse, {}},
        {"an answer without its blank line", inviteWith("Content-Length: 0\r\n", "", answer).chopped(2), V::Drop, {}},
        {"bytes before a start line (a method the library's scan reads past)", QByteArray(20, 'x') + good, V::Drop, {}},
        {"bytes without a start line", QByteArray(300, 'x') + "\r\n\r\n", V::Drop, {}},
        {"a length folded after its first digit", inviteWith("Content-Length: 8\r\n 5\r\n", sdp), V::Refuse, {}},
        {"two lengths", inviteWith("Content-Length: 85\r\nl: 0\r\n", sdp), V::Refuse, {}},
        {"+85", inviteWith("Content-Length: +85\r\n", sdp), V::Refuse, {}},
        // The library reads past a byte no header name holds: this is a length of 1 to it, and it would wait for
        // the rest of the body in the next datagram from the same source.
        {"a length whose name ends in a byte no name holds, a length of 0 after it",
         inviteWith("Content-Length\xB7: 1\r\nContent-Length: 0\r\n", ""), V::Refuse, {}},
        {"... its ACK", inviteWith("Content-Length\xB7: 1\r\nContent-Length: 0\r\n", "", ack), V::Drop, {}},
        {"a space inside a header's name", inviteWith("Content Length: 1\r\nContent-Length: 85\r\n", sdp), V::Refuse, {}},
        {"a header line without a colon", inviteWith("Content-Length 1\r\nContent-Length: 85\r\n", sdp), V::Refuse,
         {}},
        {"a lone LF", inviteWith("X-A: a\nContent-Length: 85\r\n", sdp), V::Drop, {}},
        {"a datagram filling the library's buffer", good, V::Refuse, {}, good.size()},
        {"no length, filled by the length written in", inviteWith("", sdp), V::Refuse, {},
         inviteWith("Content-Length: 85\r\n", sdp).size()},
        // The lawful forms of a length.
        // The library's parser reads these two as no length at all: it is handed the plain form.
        {"a tab before the length", inviteWith("Content-Length:\t85\r\n", sdp), V::Pass,
         inviteWith("Content-Length: 85\r\n", sdp)},
        {"white space around the colon", inviteWith("Content-Length \t: \t85\r\n", sdp), V::Pass,
         inviteWith("Content-Length: 85\r\n", sdp)},
        {"no space after the colon", inviteWith("l:85\r\n", sdp), V::Pass, inviteWith("l:85\r\n", sdp)},
        {"a tab after the length", inviteWith("Content-Length: 85\t\r\n", sdp), V::Pass,
         inviteWith("Content-Length: 85\r\n", sdp)},
        {"a folded length", inviteWith("Content-Length:\r\n 85\r\n", sdp), V::Pass,
         inviteWith("Content-Length: 85\r\n", sdp)},
        {"a length folded with a tab", inviteWith("Content-Length:\r\n\t85\r\n", sdp), V::Pass,
         inviteWith("Content-Length: 85\r\n", sdp)},
        {"compact l", inviteWith("l: 85\r\n", sdp), V::Pass, inviteWith("l: 85\r\n", sdp)},
        {"any case", inviteWith("cOnTeNt-lEnGtH: 85\r\n", sdp), V::Pass, inviteWith("cOnTeNt-lEnGtH: 85\r\n", sdp)},
        {"leading zeros", inviteWith("Content-Length: 0000000000085\r\n", sdp), V::Pass,
         inviteWith("Content-Length: 0000000000085\r\n", sdp)},
        {"a folded header that is not the length", inviteWith("Subject: a\r\n Content-Length: 9\r\nl: 85\r\n", sdp),
         V::Pass, inviteWith("Subject: a Content-Length: 9\r\nl: 85\r\n", sdp)},
        // The library's parser does not read a line folded with a tab, nor a tab after a colon: it is handed
        // each header on one line, a space after its colon.
        {"a header folded with a tab", inviteWith("Subject: a\r\n\tb\r\nl:\t85\r\n", sdp), V::Pass,
         inviteWith("Subject: a b\r\nl: 85\r\n", sdp)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const SipDatagramGate::Whole whole = SipDatagramGate::whole(c.datagram, c.room);
        EXPECT_EQ(whole.verdict, c.verdict) << whole.why.toStdString();
        EXPECT_EQ(whole.message, c.message);
        EXPECT_EQ(whole.why.isEmpty(), c.verdict == V::Pass) << whole.why.toStdString();
    }
}

TEST(SipDatagramGate, RefusesWithTheRequestsTransactionAndATagOfItsOwn)
{
    const QByteArray request = message("INVITE sip:1001@10.0.0.4:41000 SIP/2.0", named(1100));
    const QByteArray answer = SipDatagramGate::refusal(request);
    EXPECT_TRUE(answer.startsWith("SIP/2.0 400 Bad Request\r\n"));
    EXPECT_TRUE(answer.contains("\r\nVia: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1;rport\r\n"
                                "Via: SIP/2.0/UDP 10.0.0.7:5060;branch=z9hG4bK-0\r\n"));
    EXPECT_TRUE(answer.contains("\r\nFrom: " + named(1100) + ";tag=abc\r\n"));
    EXPECT_TRUE(answer.contains("\r\nTo: <sip:1001@10.0.0.5>;tag="));
    EXPECT_TRUE(answer.contains("\r\nCall-ID: c1@10.0.0.7\r\n"));
    EXPECT_TRUE(answer.contains("\r\nCSeq: 1 INVITE\r\n"));
    EXPECT_TRUE(answer.endsWith("\r\nContent-Length: 0\r\n\r\n"));
    // A To that has its tag keeps it alone.
    const QByteArray tagged = SipDatagramGate::refusal(
        message("BYE sip:1001@10.0.0.4:41000 SIP/2.0", named(1100), "<sip:1001@10.0.0.5>;tag=ours"));
    EXPECT_TRUE(tagged.contains("\r\nTo: <sip:1001@10.0.0.5>;tag=ours\r\n"));
}

} // namespace sip_datagram_gate

namespace sip_datagram_gate {

// Every header of these names the SIP library's parser reads of a message, as it writes each out again.
QStringList libraryHeaders(const QByteArray &message, const QByteArrayList &names)
{
    QStringList headers;
    size_t parsed = 0;
    belle_sip_message_t *read = belle_sip_message_parse_raw(message.constData(), size_t(message.size()), &parsed);
    if (!read)
        return {QStringLiteral("(no message)")};
    belle_sip_object_ref(read);
    for (const QByteArray &name : names) {
        for (const belle_sip_list_t *it = belle_sip_message_get_headers(read, name.constData()); it; it = it->next) {
            char text[4096];
            size_t written = 0;
            belle_sip_object_marshal(static_cast<belle_sip_object_t *>(it->data), text, sizeof text - 1, &written);
            headers << QString::fromLatin1(text, qsizetype(written));
        }
    }
    belle_sip_object_unref(read);
    return headers;
}

// A call with a header of each kind an ordinary one has, in the plain form: "Name: value" on one line.
const QByteArrayList kPlainHeaders = {
    "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1;rport",
    "Via: SIP/2.0/UDP 10.0.0.7:5060;branch=z9hG4bK-0",
    "Record-Route: <sip:10.0.0.5;lr>",
    "From: \"Nora Quill\" <sip:1101@10.0.0.5>;tag=abc",
    "To: <sip:1001@10.0.0.5>",
    "Call-ID: c1@10.0.0.7",
    "CSeq: 1 INVITE",
    "Contact: <sip:1101@10.0.0.7:5060>;expires=3600",
    "Max-Forwards: 69",
    "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS",
    "Supported: replaces, timer",
    "Session-Expires: 1800;refresher=uac",
    "P-Asserted-Identity: \"Nora Quill\" <sip:1101@10.0.0.5>",
    "Subject: the weekly review",
    "User-Agent: desk phone 4.2",
    "Content-Type: application/sdp",
    "Content-Length: 85",
};

// Each name once, in the order they first come.
QByteArrayList headerNames()
{
    QByteArrayList names;
    for (const QByteArray &line : kPlainHeaders) {
        const QByteArray name = line.left(line.indexOf(':'));
        if (!names.contains(name))
            names << name;
    }
    return names;
}

QByteArray callWith(const QByteArrayList &headers)
{
    const QByteArray sdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.7\r\ns=-\r\nc=IN IP4 10.0.0.7\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
    return "INVITE sip:1001@10.0.0.4:41000 SIP/2.0\r\n" + headers.join("\r\n") + "\r\n\r\n" + sdp;
}

// Every header in a lawful form the library's parser does not read as it reads the plain one (a tab after the
// colon; white space before it; a fold, with a tab or a space, after the colon or inside the value): what the
// library is handed of the datagram it reads header for header as it reads the plain call, the length too, and
// the call passes whole. (The library alone loses the header: its parser logs an error for each.)
TEST(SipDatagramGate, HandsTheLibraryEveryLawfulHeaderFormAsThePlainOne)
{
    using V = SipDatagramGate::Verdict;
    const QByteArray plain = callWith(kPlainHeaders);
    const QStringList expected = libraryHeaders(plain, headerNames());
    ASSERT_EQ(expected.size(), kPlainHeaders.size());
    const auto each = [](QByteArray (*form)(const QByteArray &name, const QByteArray &value)) {
        QByteArrayList headers;
        for (const QByteArray &line : kPlainHeaders) {
            const qsizetype colon = line.indexOf(':');
            headers << form(line.left(colon), line.mid(colon + 2));
        }
        return headers;
    };
    const struct {
        const char *name;
        QByteArray (*form)(const QByteArray &name, const QByteArray &value);
    } forms[] = {
        {"a tab after the colon", [](const QByteArray &n, const QByteArray &v) { return n + ":\t" + v; }},
        {"a tab and spaces around the colon", [](const QByteArray &n, const QByteArray &v) { return n + " \t:\t " + v; }},
        {"no space after the colon", [](const QByteArray &n, const QByteArray &v) { return n + ":" + v; }},
        {"folded after the colon", [](const QByteArray &n, const QByteArray &v) { return n + ":\r\n " + v; }},
        {"folded with a tab after the colon", [](const QByteArray &n, const QByteArray &v) { return n + ":\r\n\t" + v; }},
        {"folded inside the value",
         [](const QByteArray &n, const QByteArray &v) {
             const qsizetype space = v.indexOf(' ');
             return space < 0 ? n + ":\r\n " + v : n + ": " + v.left(space) + "\r\n\t " + v.mid(space + 1);
         }},
        {"folded twice, white space at the ends",
         [](const QByteArray &n, const QByteArray &v) { return n + ": \r\n \r\n\t" + v + " \t"; }},
    };
    for (const auto &f : forms) {
        SCOPED_TRACE(f.name);
        const QByteArray datagram = callWith(each(f.form));
        EXPECT_EQ(SipDatagramGate().judge(datagram, kProxy, 5060), V::Pass);
        const SipDatagramGate::Whole whole = SipDatagramGate::whole(datagram, 65535);
        ASSERT_EQ(whole.verdict, V::Pass) << whole.why.toStdString();
        EXPECT_LE(whole.message.size(), datagram.size());
        EXPECT_EQ(libraryHeaders(whole.message, headerNames()), expected);
        EXPECT_TRUE(whole.message.endsWith("\r\n\r\nv=0\r\no=- 1 1 IN IP4 10.0.0.7\r\ns=-\r\nc=IN IP4 10.0.0.7\r\nt=0 0\r\n"
                                           "m=audio 4000 RTP/AVP 0\r\n"));
    }
    // The form the library loses headers of, handed to it as it came: it would not read the call as the plain one.
    EXPECT_NE(libraryHeaders(callWith(each([](const QByteArray &n, const QByteArray &v) { return n + ":\t" + v; })),
                             headerNames()),
              expected);
}

// What the door estimates the library's parser spends on a header block, before it pays (a unit is about a
// microsecond): a unit a byte, 48 for each header, 32 more for each Via, 4 for each further list item, 2 for each
// escape, 48 for each parameter of a digest header, 4 for each parameter and header of a URI, the square of the
// headers and items over 256, and its addresses (the parameters and headers of a URI without a user part: the
// square of their bytes over 16). Each case is the ordinary request plus one header; the ordinary request's own
// estimate is taken off.
TEST(SipAddressCost, EstimatesEveryConstructTheParserReadsSlowly)
{
    const QByteArray options = "OPTIONS sip:1001@10.0.0.4 SIP/2.0";
    const auto estimate = [&](const QByteArray &header) {
        const QByteArray text = header.isEmpty() ? message(options, "<sip:1101@10.0.0.5>") : with(options, header);
        const SipFraming::Head head = SipFraming::readHead(text);
        return SipAddressCost::costOf("sip:1001@10.0.0.4", head.headers);
    };
    // 7 headers: two Vias, From, To, Call-ID, CSeq, Content-Length.
    const qint64 plain = estimate({});
    ASSERT_GT(plain, 0);
    const struct {
        const char *name;
        QByteArray header;
        qint64 more; // than the plain request
    } cases[] = {
        // Its line with its end (4,007), a header.
        {"a token of 4,000", "X-A: " + QByteArray(4000, 't'), 4007 + 48},
        // Its line (5,008), a header, 999 more items; 1,007 items in all, squared over 256: 3,961 (7: none).
        {"Accept, 1,000 items", "Accept: " + list("a/b", 1000), 5008 + 48 + 999 * 4 + 3961},
        {"Require, 1,000 items", "Require: " + list("b", 1000), 3009 + 48 + 999 * 4 + 3961},
        {"a quoted string of 4,000 with 100 escapes",
         "Subject: \"" + QByteArray("\\q").repeated(100) + QByteArray(3800, 'q') + "\"", 4013 + 48 + 100 * 2},
        // Its address: a user of 4 (16 / 5) and labels of 2, 1, 1, 1; one URI parameter (with a user part: a unit a
        // byte).
        {"a URI parameter of 1,333 escapes", "Contact: <sip:1101@10.0.0.7;x=" + QByteArray("%41").repeated(1333) + ">",
         4032 + 48 + 1333 * 2 + 3 + 7 + 4},
        // Its line (419), a header, 100 URI parameters (400), 108 items in all squared over 256 (45), a host of 2,
        // and, without a user part, the parameters' 400 bytes squared over 16 (10,000).
        {"a Contact of 100 URI parameters, no user part", "Contact: <sip:ab" + QByteArray(";x=y").repeated(100) + ">",
         419 + 48 + 400 + 45 + 4 + 10000},
        {"... with a user part", "Contact: <sip:u@ab" + QByteArray(";x=y").repeated(100) + ">",
         421 + 48 + 400 + 45 + 4 + 0},
        {"a Contact of 100 URI headers, no user part", "Contact: <sip:ab?x=y" + QByteArray("&x=y").repeated(99) + ">",
         419 + 48 + 400 + 45 + 4 + 10000},
        // One long value costs as many short ones as long: its 403 bytes squared over 16 (10,150), one parameter.
        {"a Contact of one URI parameter of 400 letters, no user part", "Contact: <sip:ab;x=" + QByteArray(400, 'v') + ">",
         422 + 48 + 4 + 4 + 10150},
        // After the address they are the header's own parameters: a unit a byte.
        {"a Contact of 100 parameters after its address", "Contact: <sip:ab>" + QByteArray(";x=y").repeated(100),
         419 + 48 + 4},
        // 10 parameters, 9 more items; 17 items in all, squared over 256: 1.
        {"a digest of 10 parameters", "Authorization: Digest " + QByteArray("a=\"b\", ").repeated(9) + "c=d",
         90 + 48 + 9 * 4 + 10 * 48 + 1},
        // Three Vias, two more items; their hosts' labels 7, 7 and 10.
        {"a Via of 3", "Via: SIP/2.0/UDP 10.0.0.8;branch=z9hG4bK-3, SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK-4, SIP/2.0/UDP "
                       "10.0.0.10;branch=z9hG4bK-5",
         123 + 48 + 2 * 4 + 3 * 32 + 7 + 7 + 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(estimate(c.header) - plain, c.more);
    }
    // The Request-URI's parameters as a Contact's: its 400 bytes, 400, and 107 items (44); it has a user part.
    const SipFraming::Head head = SipFraming::readHead(message(options, "<sip:1101@10.0.0.5>"));
    EXPECT_EQ(SipAddressCost::costOf("sip:1001@10.0.0.4" + QByteArray(";x=y").repeated(100), head.headers)
                  - SipAddressCost::costOf("sip:1001@10.0.0.4", head.headers),
              400 + 400 + 44);
    // The parameters of a URI without a user part past some 2,700 bytes are beyond the address bound: refused as an
    // address over it is. With a user part they are not.
    EXPECT_FALSE(SipAddressCost::isTooCostly("sip:10.0.0.4;x=" + QByteArray(2600, 'v'), head.headers));
    EXPECT_TRUE(SipAddressCost::isTooCostly("sip:10.0.0.4;x=" + QByteArray(2800, 'v'), head.headers));
    EXPECT_FALSE(SipAddressCost::isTooCostly("sip:1001@10.0.0.4;x=" + QByteArray(2800, 'v'), head.headers));
    EXPECT_TRUE(SipAddressCost::isTooCostly(
        "sip:1001@10.0.0.4",
        SipFraming::readHead(with(options, "Contact: <sip:ab" + QByteArray(";x=y").repeated(1000) + ">")).headers));
    // More URI parameters than a message may have items, in a Contact or the Request-URI: beyond what a lawful peer
    // sends.
    const SipFraming::Head many = SipFraming::readHead(with(options, "Contact: <sip:ab" + QByteArray(";x").repeated(1100) + ">"));
    EXPECT_TRUE(SipAddressCost::isTooLarge(4000, many.headers));
    EXPECT_TRUE(SipAddressCost::isTooLarge(4000, head.headers, "sip:1001@10.0.0.4" + QByteArray(";x").repeated(1100)));
    EXPECT_FALSE(SipAddressCost::isTooLarge(4000, head.headers, "sip:1001@10.0.0.4" + QByteArray(";x").repeated(100)));
}

// Who sent a request that came through the proxy: the Via below the proxy's own, as the proxy marked it.
TEST(SipFraming, NamesTheSenderBehindTheProxyAsTheProxyMarkedIt)
{
    const auto sender = [](const QByteArray &vias) {
        const QByteArray text = "OPTIONS sip:1001@10.0.0.4 SIP/2.0\r\n" + vias
            + "From: <sip:1101@10.0.0.5>;tag=a\r\nTo: <sip:1001@10.0.0.5>\r\nCall-ID: c\r\nCSeq: 1 OPTIONS\r\n\r\n";
        return SipFraming::senderBehindProxy(SipFraming::readHead(text));
    };
    const QByteArray proxy = "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-p\r\n";
    const struct {
        const char *name;
        QByteArray vias;
        QByteArray sender;
    } cases[] = {
        {"the proxy's own request (one Via)", proxy, ""},
        {"its received address and rport", proxy + "Via: SIP/2.0/UDP 192.168.1.9:5060;received=10.0.0.66;rport=5062;branch=z9hG4bK-s\r\n",
         "10.0.0.66:5062"},
        {"its host when the proxy added no received (it was the source), its rport",
         proxy + "Via: SIP/2.0/UDP 10.0.0.66:5062;rport=5062;branch=z9hG4bK-s\r\n", "10.0.0.66:5062"},
        {"a port only written in the Via names no one: the address alone",
         proxy + "Via: SIP/2.0/UDP 10.0.0.66:5999;branch=z9hG4bK-s\r\n", "10.0.0.66"},
        {"an rport asked for and not filled in: the address alone",
         proxy + "Via: SIP/2.0/UDP 10.0.0.66:5999;rport;branch=z9hG4bK-s\r\n", "10.0.0.66"},
        {"the second of one Via line, compact, spaced, any case",
         "v: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK-p , SIP / 2.0 / TLS Host.Example:5061 ; RECEIVED = 10.0.0.67 ; Rport = 41000\r\n",
         "10.0.0.67:41000"},
        {"an IPv6 sender", proxy + "Via: SIP/2.0/TLS [2001:DB8::7]:41000;rport=41000;branch=z9hG4bK-s\r\n",
         "[2001:db8::7]:41000"},
        {"the second Via, not the third", proxy + "Via: SIP/2.0/UDP 10.0.0.70;received=10.0.0.71\r\nVia: SIP/2.0/UDP 10.0.0.72\r\n",
         "10.0.0.71"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sender(c.vias), c.sender);
    }
}

} // namespace sip_datagram_gate
