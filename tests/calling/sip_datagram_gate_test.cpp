// The rules of which SIP message the core may read (the door applies them as the library reads).
#include "calling/SipDatagramGate.h"

#include <QHostAddress>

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

QByteArray named(int letters) { return '"' + QByteArray(letters, 'N') + "\" <sip:1101@10.0.0.5>"; }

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
        {"an answer from elsewhere (a request of the core's own)", true, message(ringing, named(20)), kElsewhere,
         5060, V::Pass},
        {"a keep-alive from the proxy", true, "\r\n\r\n", kProxy, 5060, V::Pass},
        {"a keep-alive from elsewhere", true, "\r\n\r\n", kElsewhere, 5060, V::Pass},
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
        {"a call from the proxy over IPv6-mapped IPv4", true, message(invite, named(20)),
         QHostAddress(QStringLiteral("::ffff:10.0.0.5")), 5060, V::Pass},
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
