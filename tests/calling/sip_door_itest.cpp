// What may reach the engine's SIP core: requests through the account's proxy (kamailio on loopback) that the
// SIP library cannot take, and requests sent straight to the engine's own port from elsewhere. sipp writes
// them; the engine (1001) and two parties (2002, 2003) are registered at kamailio over UDP, as at the demo
// site.
#include "calling/AppCoreDelegate.h"
#include "calling/CallManager.h"
#include "foundation/NotificationCenter.h"
#include "helpers/LoopbackBed.h"
#include "support/Kamailio.h"
#include "support/Sipp.h"
#include "support/TestKit.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <linphone++/linphone.hh>
#include <linphone/core.h>

using namespace tarnel;
using namespace tarnel::test;

// Named: the layer's tests share one program, compiled in batches.
namespace sip_door {

const QString kHost = QStringLiteral("127.0.0.1");

QString sdp()
{
    return QStringLiteral("v=0\n"
                          "o=user1 53655765 2353687637 IN IP4 [local_ip]\n"
                          "s=-\n"
                          "c=IN IP4 [local_ip]\n"
                          "t=0 0\n"
                          "m=audio [media_port] RTP/AVP 0\n"
                          "a=rtpmap:0 PCMU/8000\n");
}

// A request from 1101 to 1001 with the caller's display name, content type and body; `auth` adds the digest
// answer to kamailio's challenge.
QString request(const QString &method, int cseq, const QString &displayName, const QString &contentType,
                const QString &body, bool auth)
{
    QString text = method + QStringLiteral(" sip:1001@[remote_ip]:[remote_port] SIP/2.0\n"
                                           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n");
    text += QStringLiteral("From: %1<sip:1101@127.0.0.1>;tag=[pid]SIPpTag00[call_number]\n")
                .arg(displayName.isEmpty() ? QString() : QLatin1Char('"') + displayName + QStringLiteral("\" "));
    text += QStringLiteral("To: <sip:1001@127.0.0.1>\n"
                           "Call-ID: [call_id]\n"
                           "CSeq: %1 %2\n"
                           "Contact: <sip:1101@[local_ip]:[local_port]>\n"
                           "Max-Forwards: 70\n")
                .arg(cseq)
                .arg(method);
    if (auth)
        text += QStringLiteral("[authentication username=1101 password=[field0]]\n");
    if (!contentType.isEmpty())
        text += QStringLiteral("Content-Type: ") + contentType + QLatin1Char('\n');
    text += QStringLiteral("Content-Length: [len]\n\n") + body;
    return text;
}

QString ack(int cseq)
{
    return QStringLiteral("ACK sip:1001@[remote_ip]:[remote_port] SIP/2.0\n"
                          "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                          "From: <sip:1101@127.0.0.1>;tag=[pid]SIPpTag00[call_number]\n"
                          "To: <sip:1001@127.0.0.1>[peer_tag_param]\n"
                          "Call-ID: [call_id]\n"
                          "CSeq: %1 ACK\n"
                          "Max-Forwards: 70\n"
                          "Content-Length: 0\n\n")
        .arg(cseq);
}

QString send(const QString &message, bool retransmit)
{
    return QStringLiteral("<send%1><![CDATA[\n").arg(retransmit ? QStringLiteral(" retrans=\"500\"") : QString())
        + message + QStringLiteral("\n]]></send>\n");
}

// Every final answer that can come, each ending the scenario (an INVITE's acknowledged).
QString finalAnswers(const QString &method, int cseq)
{
    QString steps = QStringLiteral("<recv response=\"100\" optional=\"true\"/>\n"
                                   "<recv response=\"180\" optional=\"true\"/>\n");
    for (const char *code : {"200", "202", "400", "403", "404", "415", "480", "486", "488", "500", "501", "603"})
        steps += QStringLiteral("<recv response=\"%1\" optional=\"true\" next=\"answered\"/>\n").arg(code);
    steps += QStringLiteral("<recv response=\"999\"/>\n<label id=\"answered\"/>\n");
    if (method == QLatin1String("INVITE"))
        steps += send(ack(cseq), false);
    return steps;
}

// The whole exchange with kamailio: the request, its challenge, the request again with the digest answer.
QString throughTheProxy(const QString &method, const QString &displayName, const QString &contentType,
                        const QString &body, const QString &password)
{
    QString steps = send(request(method, 1, displayName, contentType, body, false), true);
    steps += QStringLiteral("<recv response=\"407\" auth=\"true\"/>\n");
    if (method == QLatin1String("INVITE"))
        steps += send(ack(1), false);
    steps += send(request(method, 2, displayName, contentType, body, true).replace(QStringLiteral("[field0]"), password),
                  true);
    return steps + finalAnswers(method, 2);
}

// The status code of the last answer sipp received; 0 when none came.
int lastAnswer(const QString &messages)
{
    static const QRegularExpression status(QStringLiteral("^SIP/2\\.0 (\\d{3}) "), QRegularExpression::MultilineOption);
    int code = 0;
    for (auto it = status.globalMatch(messages); it.hasNext();)
        code = it.next().captured(1).toInt();
    return code;
}

const QString kInvitation = QStringLiteral("BEGIN:VCALENDAR\n"
                                           "VERSION:2.0\n"
                                           "PRODID:-//Zelvo//Meeting//EN\n"
                                           "METHOD:REQUEST\n"
                                           "BEGIN:VEVENT\n"
                                           "UID:door-1@zelvo.test\n"
                                           "DTSTAMP:20261215T100000Z\n"
                                           "DTSTART:20261216T100000Z\n"
                                           "DTEND:20261216T110000Z\n"
                                           "SUMMARY:Weekly review\n"
                                           "ORGANIZER:sip:1101@127.0.0.1\n"
                                           "END:VEVENT\n"
                                           "END:VCALENDAR\n");

class SipDoor : public RegistrarBedTest
{
protected:
    void SetUp() override
    {
        RegistrarBedTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        TARNEL_REQUIRE_PEER(Sipp::isAvailable(), "sipp (sip-tester)");
        NotificationCenter::defaultCenter().addObserver(
            AppCoreDelegate::kCallStatsUpdate, &m_observer, [this](const Notification &n) {
                const CallStatsUpdateInfo info = CallStatsUpdateInfo::fromUserInfo(n.userInfo);
                if (info.state == linphone::Call::State::IncomingReceived && info.call)
                    incomingCallers << QString::fromStdString(info.call->getRemoteAddress()->getUsername());
            });
    }
    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(&m_observer);
        RegistrarBedTest::TearDown();
    }

    QString proxy() const { return kHost + QLatin1Char(':') + QString::number(bed->registrar()->port()); }
    QString engine() const
    {
        return kHost + QLatin1Char(':') + QString::number(bed->clientCore()->getTransportsUsed()->getUdpPort());
    }

    // The engine is still there and still takes a call through the proxy.
    void expectTheEngineStillRings()
    {
        ASSERT_EQ(bed->clientCore()->getGlobalState(), linphone::GlobalState::On);
        const int before = int(incomingCallers.size());
        PeerCore &caller = bed->peer(kB);
        ASSERT_TRUE(caller.core()->invite("sip:1001@" + proxy().toStdString()));
        EXPECT_EVENTUALLY(incomingCallers.size() > before, true, 20000);
        EXPECT_EQ(incomingCallers.value(before), kB);
        bed->hangUpAll();
    }

    QStringList incomingCallers;

private:
    QObject m_observer;
};

// A SIP MESSAGE (the program chats over XMPP), a meeting invitation as a calendar body, and a caller whose
// display name the SIP library cannot read back: each is declined, the engine keeps running and still rings.
TEST_F(SipDoor, RequestsTheEngineCannotTakeAreDeclinedThroughTheProxy)
{
    const struct {
        const char *name;
        QString method;
        QString displayName;
        QString contentType;
        QString body;
        int answer;
    } cases[] = {
        {"a text message", QStringLiteral("MESSAGE"), QStringLiteral("Nora Quill"), QStringLiteral("text/plain"),
         QStringLiteral("hello"), 501},
        {"a meeting invitation", QStringLiteral("MESSAGE"), QStringLiteral("Nora Quill"),
         QStringLiteral("text/calendar"), kInvitation, 501},
        {"a caller named with 1,100 letters", QStringLiteral("INVITE"), QString(1100, QLatin1Char('N')),
         QStringLiteral("application/sdp"), sdp(), 400},
        {"a caller named with 2,000 letters", QStringLiteral("INVITE"), QString(2000, QLatin1Char('N')),
         QStringLiteral("application/sdp"), sdp(), 400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sipp sipp;
        ASSERT_TRUE(sipp.start(throughTheProxy(c.method, c.displayName, c.contentType, c.body,
                                               bed->registrar()->password()),
                               QStringLiteral("u1"), kHost, proxy()));
        sipp.finish(30000);
        EXPECT_EQ(lastAnswer(sipp.messages()), c.answer) << sipp.messages().right(3000).toStdString();
        EXPECT_EQ(bed->clientCore()->getCallsNb(), 0);
        EXPECT_TRUE(incomingCallers.isEmpty());
        expectTheEngineStillRings();
        incomingCallers.clear();
    }
}

// The engine's UDP port answers only its proxy: a request sent there from anywhere else (here the proxy's own
// address, another port) reaches nothing and gets no answer, whatever it claims to be.
TEST_F(SipDoor, ARequestStraightToTheEnginesPortReachesNothing)
{
    const struct {
        const char *name;
        QString method;
        QString displayName;
        QString contentType;
        QString body;
    } cases[] = {
        {"a colleague's call", QStringLiteral("INVITE"), QStringLiteral("Nora Quill"),
         QStringLiteral("application/sdp"), sdp()},
        {"a text message", QStringLiteral("MESSAGE"), QStringLiteral("Nora Quill"), QStringLiteral("text/plain"),
         QStringLiteral("hello")},
        {"a caller named with 2,000 letters", QStringLiteral("INVITE"), QString(2000, QLatin1Char('N')),
         QStringLiteral("application/sdp"), sdp()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sipp sipp;
        // Sent three times (0.5 and 1 s apart); an answer to any of them would come within the second after.
        const QString steps = send(request(c.method, 1, c.displayName, c.contentType, c.body, false), true)
            + QStringLiteral("<recv response=\"999\" timeout=\"2500\" ontimeout=\"silent\"/>\n<label id=\"silent\"/>\n");
        ASSERT_TRUE(sipp.start(steps, QStringLiteral("u1"), kHost, engine()));
        sipp.finish(30000);
        EXPECT_EQ(lastAnswer(sipp.messages()), 0) << sipp.messages().right(3000).toStdString();
        EXPECT_EQ(bed->clientCore()->getCallsNb(), 0);
        EXPECT_TRUE(incomingCallers.isEmpty());
    }
    expectTheEngineStillRings();
}

} // namespace sip_door

namespace sip_door {

// The core listens only where the account's transport needs it: over TLS nowhere (the connection it opens to
// the proxy carries everything), over UDP on its one port (behind the gate).
TEST(SipDoorTransports, TheCoreListensOnlyWhereTheAccountsTransportNeedsIt)
{
    const struct {
        SipConnectionMode mode;
        const char *name;
        int udp, tcp, tls; // configured: 0 off, -1 a free port, -2 no listening socket
        bool udpBound;
    } cases[] = {
        {SipConnectionMode::Tls, "TLS", 0, 0, LC_SIP_TRANSPORT_DONTBIND, false},
        {SipConnectionMode::Udp, "UDP", LC_SIP_TRANSPORT_RANDOM, 0, 0, true},
    };
    // Each mode after the other, on one core, as a second sign-in on another site would.
    disableSipLogging();
    CallManager manager(QStringLiteral("1001"));
    manager.createAndStart(testCustomizer());
    ASSERT_TRUE(manager.core());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(manager.registerSip(QStringLiteral("1001"), QStringLiteral("pw"), kHost, QStringLiteral("5999"), c.mode));
        const auto transports = manager.core()->getTransports();
        EXPECT_EQ(transports->getUdpPort(), c.udp);
        EXPECT_EQ(transports->getTcpPort(), c.tcp);
        EXPECT_EQ(transports->getTlsPort(), c.tls);
        const auto used = manager.core()->getTransportsUsed();
        EXPECT_EQ(used->getUdpPort() > 0, c.udpBound);
        EXPECT_EQ(used->getTcpPort(), 0);
        EXPECT_LE(used->getTlsPort(), 0) << "a TLS listener on " << used->getTlsPort();
    }
}

} // namespace sip_door
