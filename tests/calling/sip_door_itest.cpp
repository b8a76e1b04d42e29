// What may reach the engine's SIP core: requests through the account's proxy (kamailio on loopback) that the
// SIP library cannot take, and requests sent straight to the engine's own port from elsewhere. sipp writes
// them; the engine (1001) and two parties (2002, 2003) are registered at kamailio over UDP, as at the demo
// site.
// Each case is a CTest entry of its own.
#include "calling/AppCoreDelegate.h"
#include "calling/CallManager.h"
#include "calling/SipCostBudget.h"
#include "foundation/NotificationCenter.h"
#include "foundation/net/SipStackReads.h"
#include "helpers/DatagramStream.h"
#include "helpers/LoopbackBed.h"
#include "support/Kamailio.h"
#include "support/LogCapture.h"
#include "support/Sipp.h"
#include "support/TestCertificates.h"
#include "support/TestKit.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <linphone++/linphone.hh>
#include <linphone/api/c-call.h>
#include <linphone/core.h>
#include <ortp/rtpsession.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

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
    QString text = method
        + QStringLiteral(" sip:1001@[remote_ip]:[remote_port] SIP/2.0\n"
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
    steps += send(
        request(method, 2, displayName, contentType, body, true).replace(QStringLiteral("[field0]"), password), true);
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
        // The door weighs costly messages as on a machine with a core to spare, however busy this one is: what
        // these tests show is what it reads and answers then (one test below sets a busy machine's pace).
        bed->client().setDoorMachinePace([] { return 1.0; });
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
        EXPECT_EVENTUALLY(incomingCallers.size() > before, true);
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
        ASSERT_TRUE(
            sipp.start(throughTheProxy(c.method, c.displayName, c.contentType, c.body, bed->registrar()->password()),
                       QStringLiteral("u1"), kHost, proxy()));
        sipp.finish(12000);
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
        const QString steps =
            send(request(c.method, 1, c.displayName, c.contentType, c.body, false), true)
            + QStringLiteral(
                "<recv response=\"999\" timeout=\"2500\" ontimeout=\"silent\"/>\n<label id=\"silent\"/>\n");
        ASSERT_TRUE(sipp.start(steps, QStringLiteral("u1"), kHost, engine()));
        sipp.finish(12000);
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
        ASSERT_TRUE(
            manager.registerSip(QStringLiteral("1001"), QStringLiteral("pw"), kHost, QStringLiteral("5999"), c.mode));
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

namespace sip_door {

// What the kernel dropped for the sockets bound to this UDP port (their queue was full), from /proc.
quint64 kernelDrops(quint16 port)
{
    quint64 drops = 0;
    for (const char *table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray &line : lines.mid(1)) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 13)
                continue;
            bool ok = false;
            if (fields[1].split(':').value(1).toUInt(&ok, 16) == port && ok)
                drops += fields.last().toULongLong();
        }
    }
    return drops;
}

// A request of a stream, claiming to come from "Nora Quill" (a colleague, 1101); with `long_` every odd one
// has a 2,000-letter name instead.
QByteArray streamedInvite(int index, quint16 to, quint16 from, bool long_ = true)
{
    const QByteArray body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    const QByteArray name = !long_ || index % 2 == 0 ? QByteArray("Nora Quill") : QByteArray(2000, 'N');
    const QByteArray n = QByteArray::number(index);
    return "INVITE sip:1001@127.0.0.1:" + QByteArray::number(to) + " SIP/2.0\r\n"
        + "Via: SIP/2.0/UDP 127.0.0.1:" + QByteArray::number(from) + ";branch=z9hG4bK-stream-" + n + "\r\n" + "From: \""
        + name + "\" <sip:1101@127.0.0.1>;tag=stream-" + n + "\r\n" + "To: <sip:1001@127.0.0.1>\r\nCall-ID: stream-" + n
        + "@127.0.0.1\r\nCSeq: 1 INVITE\r\n" + "Contact: <sip:1101@127.0.0.1:" + QByteArray::number(from)
        + ">\r\nMax-Forwards: 70\r\n"
        + "Content-Type: application/sdp\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// An answer of a stream, as if to a request of the engine's (a REGISTER, which it sends to the proxy): the
// engine sent the stranger nothing, so it answers nothing the engine waits for.
QByteArray streamedAnswer(int index, quint16 to, quint16 from)
{
    const QByteArray n = QByteArray::number(index);
    return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:" + QByteArray::number(to) + ";branch=z9hG4bK-answer-" + n
        + ";rport=" + QByteArray::number(from) + "\r\nFrom: <sip:1001@127.0.0.1>;tag=answer-" + n
        + "\r\nTo: <sip:1001@127.0.0.1>;tag=stranger\r\nCall-ID: answer-" + n
        + "@127.0.0.1\r\nCSeq: 2 REGISTER\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
}

// One call of a stream through the proxy with a 2,000-letter name: the request, its challenge, the request with
// the digest answer, and its final answer (acknowledged). Nothing is sent twice and nothing waited for long: in a
// stream what is lost stays lost.
QString streamedThroughTheProxy(const QString &password)
{
    const QString name(2000, QLatin1Char('N'));
    QString steps =
        send(request(QStringLiteral("INVITE"), 1, name, QStringLiteral("application/sdp"), sdp(), false), false);
    steps += QStringLiteral("<recv response=\"407\" auth=\"true\" timeout=\"4000\" ontimeout=\"end\"/>\n");
    steps += send(ack(1), false);
    steps += send(request(QStringLiteral("INVITE"), 2, name, QStringLiteral("application/sdp"), sdp(), true)
                      .replace(QStringLiteral("[field0]"), password),
                  false);
    steps += QStringLiteral("<recv response=\"100\" optional=\"true\"/>\n");
    for (const char *code : {"400", "408", "480", "500", "503"})
        steps += QStringLiteral("<recv response=\"%1\" optional=\"true\" next=\"answered\"/>\n").arg(code);
    steps += QStringLiteral("<recv response=\"999\" timeout=\"4000\" ontimeout=\"end\"/>\n<label id=\"answered\"/>\n");
    steps += send(ack(2), false);
    return steps + QStringLiteral("<label id=\"end\"/>\n");
}

// Sends a stream (see DatagramStream) and waits until it is out; answers how many went out.
int streamTo(quint16 port, int count, int perSecond, bool long_ = true)
{
    DatagramStream stream(
        port, count, perSecond,
        long_
            ? DatagramStream::Make([](int i, quint16 to, quint16 from) { return streamedInvite(i, to, from, true); })
            : DatagramStream::Make([](int i, quint16 to, quint16 from) { return streamedInvite(i, to, from, false); }));
    waitUntil([&] { return stream.done(); }, 120000);
    return stream.sent();
}

// A stream of requests straight at the engine's port, thousands a second (a colleague's name, and 2,000
// letters): every one is dropped, by the kernel's filter before it is queued or by the door in the read that
// finds it, nothing rings, and the engine still takes a call.
TEST_F(SipDoor, AStreamOfRequestsStraightToThePortRingsNothing)
{
    const quint16 port = bed->clientCore()->getTransportsUsed()->getUdpPort();
    ASSERT_GT(port, 0);
    EXPECT_EQ(bed->client().doorUdpPort(), port);
    const tarnel::SipDoor::Counts before = bed->client().doorCounts();
    const quint64 dropsBefore = kernelDrops(port);
    const quint64 readsBefore = net::sipStackDatagramReads();
    constexpr int kRequests = 10000; // 2,500 a second for 4 s
    ASSERT_EQ(streamTo(port, kRequests, 2500), kRequests);
    auto judgedOrDropped = [&] {
        return bed->client().doorCounts().datagramsDropped - before.datagramsDropped + kernelDrops(port) - dropsBefore;
    };
    EXPECT_EVENTUALLY(judgedOrDropped(), quint64(kRequests), 30000);
    const tarnel::SipDoor::Counts after = bed->client().doorCounts();
    // What the kernel's filter let through the library read through the door's read, which passes over up to
    // kMostDatagramsPerRead at once.
    EXPECT_GE((net::sipStackDatagramReads() - readsBefore) * tarnel::SipDoor::kMostDatagramsPerRead,
              after.datagramsDropped - before.datagramsDropped);
    tarnel::test::nothingHappensFor(1000, "No call comes in later from the flood",
                                    [&] { return bed->clientCore()->getCallsNb() == 0 && incomingCallers.isEmpty(); });
    EXPECT_EQ(bed->clientCore()->getCallsNb(), 0);
    EXPECT_TRUE(incomingCallers.isEmpty()) << incomingCallers.join(QLatin1Char(',')).toStdString();
    expectTheEngineStillRings();
}

// A stream of small datagrams straight at the engine's port, 2,000 a second for 10 s, and a colleague's real call
// through the proxy 2 s into it: the real call rings while the stream still runs (the stranger's datagrams never
// fill the queue the proxy's requests wait in), and nothing of the stream rings. The stream is of calls (a
// colleague's, spoofed), or of answers as if to the engine's own requests.
TEST_F(SipDoor, AColleaguesCallRingsDuringAStreamStraightToThePort)
{
    const struct {
        const char *name;
        DatagramStream::Make make;
    } streams[] = {
        {"requests", [](int i, quint16 to, quint16 from) { return streamedInvite(i, to, from, false); }},
        {"answers", &streamedAnswer},
    };
    for (const auto &c : streams) {
        SCOPED_TRACE(c.name);
        incomingCallers.clear();
        const quint16 port = bed->clientCore()->getTransportsUsed()->getUdpPort();
        ASSERT_GT(port, 0);
        const tarnel::SipDoor::Counts before = bed->client().doorCounts();
        const quint64 kernelDropsBefore = kernelDrops(port);
        constexpr int kDatagrams = 20000; // 2,000 a second for 10 s
        DatagramStream stream(port, kDatagrams, 2000, c.make);
        tarnel::test::nothingHappensFor(2000, "The flood runs a while before the call; it is not over yet",
                                        [&] { return !stream.done(); });
        ASSERT_FALSE(stream.done());
        QElapsedTimer sinceInvite;
        sinceInvite.start();
        ASSERT_TRUE(bed->peer(kB).core()->invite("sip:1001@" + proxy().toStdString()));
        const bool rang = waitUntil([&] { return !incomingCallers.isEmpty() || stream.done(); }, 120000)
            && !incomingCallers.isEmpty();
        const qint64 ringMs = sinceInvite.elapsed();
        const bool duringTheStream = !stream.done();
        waitUntil([&] { return stream.done(); }, 120000);
        const tarnel::SipDoor::Counts after = bed->client().doorCounts();
        const quint64 kernelDropped = kernelDrops(port) - kernelDropsBefore;
        // The door says what the kernel dropped at its port, as /proc does.
        EXPECT_EQ(after.kernelDrops - before.kernelDrops, kernelDropped);
        RecordProperty(std::string("ring_ms_") + c.name, int(ringMs));
        RecordProperty(std::string("door_dropped_") + c.name, int(after.datagramsDropped - before.datagramsDropped));
        RecordProperty(std::string("kernel_dropped_") + c.name, int(kernelDropped));
        std::printf("a stream of %s: %s %lld ms after the invitation; the stream sent %d, the door dropped %llu, the "
                    "kernel %llu\n",
                    c.name, rang ? "rang" : "had not rung", static_cast<long long>(ringMs), stream.sent(),
                    static_cast<unsigned long long>(after.datagramsDropped - before.datagramsDropped),
                    static_cast<unsigned long long>(kernelDropped));
        EXPECT_TRUE(rang && duringTheStream) << "the colleague's call did not ring while the stream ran";
        EXPECT_EQ(incomingCallers, QStringList{kB});
        EXPECT_EQ(stream.sent(), kDatagrams);
        bed->hangUpAll();
        tarnel::test::nothingHappensFor(500, "No call comes in after the hang-up", [&] {
            return incomingCallers == QStringList{kB} && bed->clientCore()->getCallsNb() == 0
                && bed->clientCore()->getGlobalState() == linphone::GlobalState::On;
        });
        EXPECT_EQ(incomingCallers, QStringList{kB});
        EXPECT_EQ(bed->clientCore()->getCallsNb(), 0);
        EXPECT_EQ(bed->clientCore()->getGlobalState(), linphone::GlobalState::On);
    }
}

// Thousands of calls a second through the proxy, each with a 2,000-letter name: every one the engine reads is
// refused with 400, nothing rings, and the engine still takes a call.
TEST_F(SipDoor, AStreamOfLongNamesThroughTheProxyIsRefusedEveryTime)
{
    const tarnel::SipDoor::Counts before = bed->client().doorCounts();
    constexpr int kCalls = 3000; // 1,000 a second for 3 s
    Sipp sipp;
    sipp.setLoad(kCalls, 1000);
    ASSERT_TRUE(
        sipp.start(streamedThroughTheProxy(bed->registrar()->password()), QStringLiteral("u1"), kHost, proxy(), 15));
    sipp.finish(12000);
    // The engine reads far fewer datagrams a second than come: the rest wait in its socket's queue, or the
    // kernel drops them and the proxy sends them again. Each it reads is refused. How many it has read when the
    // stream ends depends on how busy the machine is; the proxy's retransmissions go on for another 32 s.
    const auto refused = [&] { return bed->client().doorCounts().requestsRefused - before.requestsRefused; };
    EXPECT_EVENTUALLY(refused() >= 300u, true, kSuiteBoundWaitMs)
        << refused() << " refused; " << sipp.output().right(4000).toStdString();
    EXPECT_EQ(bed->clientCore()->getCallsNb(), 0);
    EXPECT_TRUE(incomingCallers.isEmpty());
    expectTheEngineStillRings();
}

// A stream of OPTIONS at the bound on what a message's addresses may cost (costlyOptions) through the proxy, 5 a
// second for up to a minute: once the door has judged more of it than the first (read, at whatever it cost the
// machine), a colleague's call rings while the stream still runs, and another right after it rings too. What the
// costly messages made the main thread spend, as measured, stays within their budget (SipCostBudget): the rest
// were answered 503, and retransmissions of those read were dropped unread. (Without the budget the core parsed
// each of them twice, ~0.45 s each at load 5, so its work outgrew each second and the colleague's call waited
// behind it; with a budget charged in estimated units, at load 60 each took longer than the estimate took to come
// back, so none was refused.)
TEST_F(SipDoor, AColleaguesCallRingsDuringAndAfterAStreamOfCostlyRequestsThroughTheProxy)
{
    const quint16 proxyPort = bed->registrar()->port();
    ASSERT_LT(costlyOptions(0, proxyPort, 5060).size(), 8600);
    ASSERT_GT(costlyOptions(0, proxyPort, 5060).size(), 8200);
    const tarnel::SipDoor::Counts before = bed->client().doorCounts();
    QElapsedTimer streaming;
    streaming.start();
    constexpr int kRequests = 300; // 5 a second for a minute, unless stopped sooner
    DatagramStream stream(proxyPort, kRequests, 5, &costlyOptions);
    // The first costly one is read whatever the machine's pace, and stalls the main thread as long as it takes.
    ASSERT_TRUE(waitFor(
        "the door judging a second costly message of the stream",
        [&] {
            const tarnel::SipDoor::Counts now = bed->client().doorCounts();
            return now.overBudget > before.overBudget || now.costlyRead >= before.costlyRead + 2;
        },
        true, kSuiteBoundWaitMs));
    ASSERT_FALSE(stream.done());
    QElapsedTimer sinceInvite;
    sinceInvite.start();
    ASSERT_TRUE(bed->peer(kB).core()->invite("sip:1001@" + proxy().toStdString()));
    const bool rang = waitUntil([&] { return !incomingCallers.isEmpty() || stream.done(); }, kSuiteBoundWaitMs)
        && !incomingCallers.isEmpty();
    const qint64 ringMs = sinceInvite.elapsed();
    const bool duringTheStream = !stream.done();
    bed->hangUpAll();
    stream.stopSending();
    waitUntil([&] { return stream.done(); }, kSuiteBoundWaitMs);
    const qint64 streamedMs = streaming.elapsed();
    std::printf("a stream of costly OPTIONS: the colleague's call %s %lld ms after the invitation\n",
                rang ? "rang" : "had not rung", static_cast<long long>(ringMs));
    RecordProperty("ring_ms_during", int(ringMs));
    EXPECT_TRUE(rang && duringTheStream) << "the colleague's call did not ring while the stream ran";
    EXPECT_EQ(incomingCallers, QStringList{kB});

    // Right after the stream: the proxy still sends its retransmissions of what went unanswered.
    incomingCallers.clear();
    sinceInvite.restart();
    ASSERT_TRUE(bed->peer(kB).core()->invite("sip:1001@" + proxy().toStdString()));
    EXPECT_EVENTUALLY(incomingCallers.size(), 1);
    std::printf("right after it, %lld ms after the invitation\n", static_cast<long long>(sinceInvite.elapsed()));
    bed->hangUpAll();

    const tarnel::SipDoor::Counts after = bed->client().doorCounts();
    const quint64 spentNs = after.costlySpentNs - before.costlySpentNs;
    // All that the budget lets through from the proxy (one source) in the time the stream and its
    // retransmissions had, with a second to spare, and what the last one let through took beyond what the budget
    // held then: measured time on the main thread, however busy the machine is.
    const qint64 seconds = streaming.elapsed() / 1000 + 1;
    std::printf("the door read %llu costly messages (%llu ms of the main thread, the most at once %llu ms), "
                "answered %llu over the budget, dropped %llu retransmissions; the stream ran %lld ms\n",
                static_cast<unsigned long long>(after.costlyRead - before.costlyRead),
                static_cast<unsigned long long>(spentNs / 1000000),
                static_cast<unsigned long long>(after.mostSpentAtOnceNs / 1000000),
                static_cast<unsigned long long>(after.overBudget - before.overBudget),
                static_cast<unsigned long long>(after.retransmissionsDropped - before.retransmissionsDropped),
                static_cast<long long>(streamedMs));
    EXPECT_LE(spentNs,
              quint64(SipCostBudget::kMostAtOnceNs + SipCostBudget::kPerSourceMsPerSecond * 1000000 * seconds)
                  + after.mostSpentAtOnceNs);
    EXPECT_GT(after.overBudget, before.overBudget);
    EXPECT_GE(after.costlyRead, before.costlyRead + 1);
    EXPECT_EQ(bed->clientCore()->getGlobalState(), linphone::GlobalState::On);
    // The proxy sends nothing more of the stream once each request has its final answer (the engine's, the
    // door's 503 as the proxy's 500, or the proxy's own 408 when its retransmissions went unread): the tests
    // after this one, on the same door, see no costly message of it.
    EXPECT_EVENTUALLY(stream.finallyAnswered(), stream.sent(), kSuiteBoundWaitMs);
}

// An OPTIONS through the proxy with 12,000 Accept items (60 KB): beyond what a lawful peer sends, and a list the
// library's parser reads in time that grows with the square of its items (up to 1.9 s).
QByteArray acceptListOptions(int index, quint16 to, quint16 from)
{
    QByteArray items;
    for (int i = 0; i < 12000; ++i)
        items += i == 0 ? "a/b" : ", a/b";
    return costlyOptions(index, to, from).replace("Call-ID: costly-", "Call-ID: accept-").replace(
        "Max-Forwards: 70\r\n", "Max-Forwards: 70\r\nAccept: " + items + "\r\n").replace(
        QByteArray("Record-Route: <sip:" + kLongestName + ";lr>\r\n").repeated(29), QByteArray());
}

// An OPTIONS through the proxy with one Record-Route of a label of 63 letters: just over what the door counts
// costly (some 5 ms of parse), far within the bound.
QByteArray slightlyCostlyOptions(int index, quint16 to, quint16 from)
{
    return costlyOptions(index, to, from)
        .replace("Call-ID: costly-", "Call-ID: slightly-")
        .replace(QByteArray("Record-Route: <sip:" + kLongestName + ";lr>\r\n").repeated(29),
                 "Record-Route: <sip:" + QByteArray(63, 'a') + ".example;lr>\r\n");
}

// On a machine busier than its cores (here taken as ten times slower than a quiet one, as at load 80 on 8), a
// message at the bound is answered 503 from the first one on, before any costly message read could teach the door
// the machine's pace: nothing of it is read (it would hold the main thread for some 4.6 s), and a colleague's call
// rings. The same message is read once the machine has a core to spare again.
TEST_F(SipDoor, OnAMachineBusierThanItsCoresTheFirstMessageAtTheBoundIsNotRead)
{
    const quint16 proxyPort = bed->registrar()->port();
    ASSERT_TRUE(waitFor(
        "the door's budget for costly messages whole", [&] { return bed->client().doorCostlyBudgetIsWhole(); }, true,
        kSuiteBoundWaitMs));
    bed->client().setDoorMachinePace([] { return 10.0; });
    const tarnel::SipDoor::Counts before = bed->client().doorCounts();
    {
        // Requests of their own: the proxy takes one with a Call-ID and branch the tests before used (their
        // streams number theirs from 0) for a retransmission, and the door never sees it.
        DatagramStream stream(proxyPort, 3, 5, [](int index, quint16 to, quint16 from) {
            return costlyOptions(index + 700000, to, from);
        });
        ASSERT_TRUE(waitFor(
            "the door judging the stream's three requests",
            [&] {
                const tarnel::SipDoor::Counts now = bed->client().doorCounts();
                return now.overBudget - before.overBudget + now.costlyRead - before.costlyRead >= 3;
            },
            true, kSuiteBoundWaitMs));
        ASSERT_TRUE(bed->peer(kB).core()->invite("sip:1001@" + proxy().toStdString()));
        EXPECT_EVENTUALLY(incomingCallers, QStringList{kB});
        bed->hangUpAll();
    }
    const tarnel::SipDoor::Counts busy = bed->client().doorCounts();
    EXPECT_EQ(busy.costlyRead, before.costlyRead) << "a message at the bound was read on the busy machine";
    EXPECT_EQ(busy.costlySpentNs, before.costlySpentNs);

    bed->client().setDoorMachinePace([] { return 1.0; });
    ASSERT_TRUE(waitFor(
        "the door's budget for costly messages whole", [&] { return bed->client().doorCostlyBudgetIsWhole(); }, true,
        kSuiteBoundWaitMs));
    DatagramStream again(proxyPort, 1, 5,
                         [](int index, quint16 to, quint16 from) { return costlyOptions(index + 800000, to, from); });
    EXPECT_EVENTUALLY(bed->client().doorCounts().costlyRead > busy.costlyRead, true, kSuiteBoundWaitMs);
}

// The engine registered over TLS at kamailio.
class SipDoorTls : public testing::Test
{
protected:
    void SetUp() override
    {
        TARNEL_REQUIRE_PEER(Kamailio::isAvailable(true), "kamailio's TLS module (kamailio-tls-modules)");
        TARNEL_REQUIRE_PEER(Sipp::isAvailable(), "sipp (sip-tester)");
        Kamailio::Options options;
        options.tls = true;
        options.sharedMemoryMb = 256;
        ASSERT_TRUE(proxy.start(options)) << proxy.log().toStdString();
        disableSipLogging();
        TestCertificateAuthority::shared().trust();
        NotificationCenter::defaultCenter().addObserver(
            AppCoreDelegate::kCallStatsUpdate, &m_observer, [this](const Notification &n) {
                const CallStatsUpdateInfo info = CallStatsUpdateInfo::fromUserInfo(n.userInfo);
                if (info.state == linphone::Call::State::IncomingReceived && info.call)
                    incomingCallers << QString::fromStdString(info.call->getRemoteAddress()->getUsername());
            });
    }
    void TearDown() override { NotificationCenter::defaultCenter().removeObserver(&m_observer); }

    // Registers the engine over TLS at this host of kamailio's; false when it does not register.
    testing::AssertionResult registerEngine(const QString &host)
    {
        manager = std::make_unique<CallManager>(QStringLiteral("1001"));
        manager->createAndStart(testCustomizer());
        if (!manager->core())
            return testing::AssertionFailure() << "the engine did not start";
        // As for the door over UDP: weighed as on a machine with a core to spare.
        manager->setDoorMachinePace([] { return 1.0; });
        isolateMediaPorts(manager->core());
        if (!manager->registerSip(SipAccount{QStringLiteral("1001"), proxy.password(), host,
                                             QString::number(proxy.tlsPort()), SipConnectionMode::Tls}))
            return testing::AssertionFailure() << "the engine refused the account at " << host.toStdString();
        return waitFor(
            "the default account's registration state",
            [&] {
                const auto account = manager->core()->getDefaultAccount();
                return account ? account->getState() : linphone::RegistrationState::None;
            },
            linphone::RegistrationState::Ok);
    }

    Kamailio proxy;
    std::unique_ptr<CallManager> manager;
    QStringList incomingCallers;

private:
    QObject m_observer;
};

// The same stream of costly OPTIONS through the proxy to the engine registered over TLS, 5 a second for up to a
// minute: once the door has judged more of it than the first, a colleague's call rings while it runs; the
// costly ones over the budget are taken out of the connection and answered 503, which stays open.
TEST_F(SipDoorTls, AColleaguesCallRingsDuringAStreamOfCostlyRequestsThroughTheProxy)
{
    ASSERT_TRUE(registerEngine(QStringLiteral("localhost"))) << proxy.log().toStdString();
    PeerCore colleague(PeerCore::Options{QStringLiteral("2002"), false, false});
    ASSERT_TRUE(colleague.start());
    ASSERT_TRUE(colleague.registerAt(kHost, proxy.port(), proxy.password()));
    ASSERT_EVENTUALLY(colleague.registrationState(), linphone::RegistrationState::Ok);
    LogCapture log;
    const tarnel::SipDoor::Counts before = manager->doorCounts();
    QElapsedTimer streaming;
    streaming.start();
    constexpr int kRequests = 300; // 5 a second for a minute, unless stopped sooner
    DatagramStream stream(proxy.port(), kRequests, 5, &costlyOptions);
    ASSERT_TRUE(waitFor(
        "the door judging a second costly message of the stream",
        [&] {
            const tarnel::SipDoor::Counts now = manager->doorCounts();
            return now.overBudget > before.overBudget || now.costlyRead >= before.costlyRead + 2;
        },
        true, kSuiteBoundWaitMs));
    ASSERT_FALSE(stream.done());
    QElapsedTimer sinceInvite;
    sinceInvite.start();
    ASSERT_TRUE(colleague.core()->invite("sip:1001@" + kHost.toStdString()));
    const bool rang = waitUntil([&] { return !incomingCallers.isEmpty() || stream.done(); }, kSuiteBoundWaitMs)
        && !incomingCallers.isEmpty();
    const qint64 ringMs = sinceInvite.elapsed();
    const bool duringTheStream = !stream.done();
    manager->core()->terminateAllCalls();
    stream.stopSending();
    waitUntil([&] { return stream.done(); }, kSuiteBoundWaitMs);
    const tarnel::SipDoor::Counts after = manager->doorCounts();
    const quint64 spentNs = after.costlySpentNs - before.costlySpentNs;
    std::printf("over TLS, the colleague's call %s %lld ms after the invitation; the door read %llu costly messages "
                "(%llu ms of the main thread, the most at once %llu ms), answered %llu over the budget\n",
                rang ? "rang" : "had not rung", static_cast<long long>(ringMs),
                static_cast<unsigned long long>(after.costlyRead - before.costlyRead),
                static_cast<unsigned long long>(spentNs / 1000000),
                static_cast<unsigned long long>(after.mostSpentAtOnceNs / 1000000),
                static_cast<unsigned long long>(after.overBudget - before.overBudget));
    EXPECT_TRUE(rang && duringTheStream) << "the colleague's call did not ring while the stream ran";
    EXPECT_EQ(incomingCallers, QStringList{QStringLiteral("2002")});
    const qint64 seconds = streaming.elapsed() / 1000 + 1;
    // Measured from the cutter's check to the library's parse done; the last one let through may leave the
    // budget owing what it took.
    EXPECT_LE(spentNs,
              quint64(SipCostBudget::kMostAtOnceNs + SipCostBudget::kPerSourceMsPerSecond * 1000000 * seconds)
                  + after.mostSpentAtOnceNs);
    EXPECT_GT(after.overBudget, before.overBudget);
    EXPECT_EQ(after.streamsClosed, before.streamsClosed);
    // The log says what the door answered: each one over the budget 503, none of these lawful ones 400.
    EXPECT_EVENTUALLY(log.contains(QStringLiteral("answered 503 to try again later); the last: a costly message over "
                                                  "TLS over the budget")),
                      true);
    static const QRegularExpression refusedWith400(QStringLiteral("\\((\\d+) refused with 400"));
    for (const QString &line : log.lines()) {
        const QRegularExpressionMatch said = refusedWith400.match(line);
        EXPECT_FALSE(said.hasMatch() && said.captured(1) != QStringLiteral("0")) << line.toStdString();
    }
    EXPECT_EVENTUALLY(colleague.core()->getCallsNb(), 0);
    colleague.stop();
    manager->stop();
}

// Thousands of calls a second through the proxy over TLS, each with a 2,000-letter name: each is taken out of the
// connection before the library reads it (and refused with 400); nothing rings, the connection carries on, and
// a colleague's call still rings.
TEST_F(SipDoorTls, AStreamOfLongNamesOverTlsIsRefusedEveryTime)
{
    ASSERT_TRUE(registerEngine(QStringLiteral("localhost"))) << proxy.log().toStdString();
    const tarnel::SipDoor::Counts before = manager->doorCounts();
    constexpr int kCalls = 3000; // 1,000 a second for 3 s
    Sipp sipp;
    sipp.setLoad(kCalls, 1000);
    ASSERT_TRUE(sipp.start(streamedThroughTheProxy(proxy.password()), QStringLiteral("u1"), kHost,
                           kHost + QLatin1Char(':') + QString::number(proxy.port()), 15));
    sipp.finish(12000);
    // What the proxy could not queue on the connection meanwhile it dropped; each such request the engine read
    // was taken out. The engine reads the connection slower than the stream comes: how much of it it has read
    // when the stream ends depends on how busy the machine is, and it reads on after.
    const auto dropped = [&] { return manager->doorCounts().streamMessagesDropped - before.streamMessagesDropped; };
    EXPECT_EVENTUALLY(dropped() >= 300u, true, kSuiteBoundWaitMs)
        << dropped() << " taken out; " << sipp.output().right(4000).toStdString();
    EXPECT_EQ(manager->core()->getCallsNb(), 0);
    EXPECT_TRUE(incomingCallers.isEmpty());

    PeerCore colleague(PeerCore::Options{QStringLiteral("2002"), false, false});
    ASSERT_TRUE(colleague.start());
    ASSERT_TRUE(colleague.registerAt(kHost, proxy.port(), proxy.password()));
    ASSERT_EVENTUALLY(colleague.registrationState(), linphone::RegistrationState::Ok);
    ASSERT_TRUE(colleague.core()->invite("sip:1001@" + kHost.toStdString()));
    EXPECT_EVENTUALLY(incomingCallers.size(), 1) << proxy.log().toStdString();
    EXPECT_EQ(incomingCallers.value(0), QStringLiteral("2002"));
    manager->core()->terminateAllCalls();
    EXPECT_EVENTUALLY(colleague.core()->getCallsNb(), 0);
    colleague.stop();
    manager->stop();
}

// A quoted parameter of a digest challenge ("realm", "nonce").
QByteArray challengeParameter(const QByteArray &answer, const QByteArray &name)
{
    const qsizetype at = answer.indexOf(name + "=\"");
    if (at < 0)
        return QByteArray();
    const qsizetype start = at + name.size() + 2;
    return answer.mid(start, answer.indexOf('"', start) - start);
}

QByteArray md5Hex(const QByteArray &text) { return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex(); }

// 1101 calling 1001 through the proxy over UDP from a socket of its own, each INVITE written here byte for byte
// (sipp straightens a line folded onto the one before): the request, the proxy's challenge, the request again
// with the digest answer; then whatever answers come.
class RawCaller
{
public:
    RawCaller(quint16 proxyPort, QString password) : m_proxyPort(proxyPort), m_password(std::move(password))
    {
        m_socket.bind(QHostAddress::LocalHost, 0);
    }

    // Sends the call with these header lines (CRLF after each) before its Content-Type, its body's length
    // after lengthName; a failure naming the answers that came when the proxy does not challenge it.
    testing::AssertionResult call(const QByteArray &headerLines, const QByteArray &lengthName = "Content-Length: ")
    {
        m_lengthName = lengthName;
        ++m_calls;
        m_answers.clear();
        const QByteArray first = invite(1, headerLines, QByteArray());
        send(first);
        if (testing::AssertionResult challenged = waitForAnswer(407); !challenged)
            return challenged << " (the proxy's challenge to the first INVITE)";
        const QByteArray challenge = m_answers.last();
        send(ackFor(challenge, 1));
        const QByteArray realm = challengeParameter(challenge, "realm");
        const QByteArray nonce = challengeParameter(challenge, "nonce");
        const QByteArray uri = "sip:1001@127.0.0.1";
        const QByteArray ha1 = md5Hex("1101:" + realm + ":" + m_password.toUtf8());
        const QByteArray ha2 = md5Hex("INVITE:" + uri);
        const QByteArray response = md5Hex(ha1 + ":" + nonce + ":" + ha2);
        send(invite(2, headerLines,
                    "Proxy-Authorization: Digest username=\"1101\", realm=\"" + realm + "\", nonce=\"" + nonce
                        + "\", uri=\"" + uri + "\", response=\"" + response + "\", algorithm=MD5\r\n"));
        return testing::AssertionSuccess();
    }

    // The host the calls' Contact names (the caller's own address unless set).
    void setContactHost(const QByteArray &host) { m_contactHost = host; }
    // Parameters of the Contact's URI (inside its brackets) and of the Contact itself (after them).
    void setContactParameters(const QByteArray &uri, const QByteArray &contact)
    {
        m_contactUriParameters = uri;
        m_contactParameters = contact;
    }
    // Each header line of the calls' INVITEs (the length's too) as this makes it of "Name: value" (none: as it is).
    using HeaderForm = QByteArray (*)(const QByteArray &line);
    void setHeaderForm(HeaderForm form) { m_headerForm = form; }
    // The length the calls state (their body's own unless set), and what follows it on its line.
    void setStatedLength(std::optional<qsizetype> length, const QByteArray &after = QByteArray())
    {
        m_statedLength = length;
        m_afterLength = after;
    }
    // The calls offer SRTP (SDES) for PCMU, as a phone of the site does, instead of plain RTP.
    void offerSrtp() { m_offer = srtpOffer(); }

    // The dialog the engine's 200 to the current call opened, acknowledged through the proxy along its route.
    testing::AssertionResult acknowledgeTheAnswer()
    {
        if (testing::AssertionResult answered = waitForAnswer(200); !answered)
            return answered;
        const auto ok = std::find_if(m_answers.cbegin(), m_answers.cend(), [](const QByteArray &a) {
            return a.startsWith("SIP/2.0 200 ") && a.contains(" INVITE\r\n");
        });
        if (ok == m_answers.cend())
            return testing::AssertionFailure() << "no 200 to the INVITE";
        m_dialogTo = headerLine(*ok, "To");
        m_dialogTarget = headerLine(*ok, "Contact");
        m_dialogTarget = m_dialogTarget.mid(m_dialogTarget.indexOf('<') + 1);
        m_dialogTarget = m_dialogTarget.left(m_dialogTarget.indexOf('>'));
        // The route set: the Record-Routes the other way round.
        QByteArrayList routes;
        for (const QByteArray &line : ok->split('\n')) {
            if (line.toLower().startsWith("record-route:")) {
                for (const QByteArray &entry : line.mid(13).trimmed().split(','))
                    routes.prepend(entry.trimmed());
            }
        }
        m_dialogRoute = routes.isEmpty() ? QByteArray() : "Route: " + routes.join(", ") + "\r\n";
        m_dialogCSeq = 2;
        send(inDialog("ACK", 2, QByteArray(), QByteArray()));
        return testing::AssertionSuccess();
    }
    // A request of that dialog from the caller, with the next CSeq: its header lines (CRLF after each) and body.
    // The answers heard before it are forgotten.
    void sendInDialog(const QByteArray &method, const QByteArray &lines, const QByteArray &body)
    {
        m_answers.clear();
        send(inDialog(method, ++m_dialogCSeq, lines, body));
    }
    // The ACK of a final answer other than 200 to the INVITE of the dialog sent last: its branch, CSeq number and
    // target.
    void acknowledgeTheRefusal()
    {
        send(inDialog("ACK", m_dialogCSeq, QByteArray(), QByteArray(), false));
    }
    // Waits for a request of the engine's with this method and hands it over (the first not handed over yet).
    testing::AssertionResult waitForRequest(const QByteArray &method, QByteArray *request)
    {
        const testing::AssertionResult came = test::waitFor(
            "a request " + method.toStdString() + " from the engine",
            [&] {
                hear();
                return std::any_of(m_requests.cbegin(), m_requests.cend(),
                                   [&](const QByteArray &r) { return r.startsWith(method + ' '); });
            },
            true);
        if (came) {
            const auto it = std::find_if(m_requests.begin(), m_requests.end(),
                                         [&](const QByteArray &r) { return r.startsWith(method + ' '); });
            *request = *it;
            m_requests.erase(it);
        }
        return came;
    }
    // Answers a request of the engine's (a BYE: "200 OK"), with a body of SDP when given.
    void answerRequest(const QByteArray &request, const QByteArray &status, const QByteArray &sdp = QByteArray())
    {
        QByteArray copied;
        for (const QByteArray &line : request.left(request.indexOf("\r\n\r\n")).split('\n').mid(1)) {
            const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
            if (name == "via" || name == "from" || name == "to" || name == "call-id" || name == "cseq")
                copied += line.trimmed() + "\r\n";
        }
        const QByteArray port = QByteArray::number(m_socket.localPort());
        send("SIP/2.0 " + status + "\r\n" + copied + "Contact: <sip:1101@127.0.0.1:" + port + ">\r\n"
             + (sdp.isEmpty() ? QByteArray() : QByteArray("Content-Type: application/sdp\r\n")) + "Content-Length: "
             + QByteArray::number(sdp.size()) + "\r\n\r\n" + sdp);
    }

    // Waits for an answer with this status code (any of the current call's); on time-out the failure lists the
    // first lines of the answers that did come.
    testing::AssertionResult waitForAnswer(int code, int timeoutMs = kStateWaitMs)
    {
        return waitForAnswer(std::vector<int>{code}, timeoutMs);
    }
    // Waits for an answer with any of these status codes.
    testing::AssertionResult waitForAnswer(const std::vector<int> &codes, int timeoutMs = kStateWaitMs)
    {
        std::vector<testing::Matcher<std::string>> starts;
        std::string wanted;
        for (const int code : codes) {
            const std::string start = "SIP/2.0 " + std::to_string(code) + " ";
            starts.push_back(testing::StartsWith(start));
            wanted += (wanted.empty() ? "\"" : " or \"") + start + "\"";
        }
        return test::waitFor(
            "an answer starting " + wanted + " among the answers' first lines",
            [&] {
                hear();
                std::vector<std::string> firstLines;
                for (const QByteArray &answer : std::as_const(m_answers))
                    firstLines.push_back(answer.left(answer.indexOf('\r')).toStdString());
                return firstLines;
            },
            testing::Contains(testing::AnyOfArray(starts)), timeoutMs);
    }

    static QByteArray srtpOffer()
    {
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/SAVP 0\r\n"
               "a=rtpmap:0 PCMU/8000\r\n"
               "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
    }

private:
    // Takes what came: answers, and the engine's requests.
    void hear()
    {
        while (m_socket.hasPendingDatagrams()) {
            const QByteArray datagram = m_socket.receiveDatagram().data();
            (datagram.startsWith("SIP/2.0 ") ? m_answers : m_requests) << datagram;
        }
    }
    static QByteArray headerLine(const QByteArray &message, const QByteArray &name)
    {
        for (const QByteArray &line : message.left(message.indexOf("\r\n\r\n")).split('\n')) {
            if (line.toLower().startsWith(name.toLower() + ':'))
                return line.mid(name.size() + 1).trimmed();
        }
        return QByteArray();
    }
    // A request of the dialog the current call opened: a new branch unless it acknowledges a refusal.
    QByteArray inDialog(const QByteArray &method, int cseq, const QByteArray &lines, const QByteArray &body,
                        bool newBranch = true) const
    {
        const QByteArray port = QByteArray::number(m_socket.localPort());
        const QByteArray n = QByteArray::number(m_socket.localPort()) + "-" + QByteArray::number(m_calls);
        const QByteArray branch = "z9hG4bK-dlg-" + n + "-" + QByteArray::number(cseq)
            + (newBranch || method != "ACK" ? "-" + method : QByteArray("-INVITE"));
        return method + " " + m_dialogTarget + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=" + branch
            + ";rport\r\n" + m_dialogRoute + "From: \"Nora Quill\" <sip:1101@127.0.0.1>;tag=raw-" + n
            + "\r\nTo: " + m_dialogTo + "\r\nCall-ID: raw-" + n + "@127.0.0.1\r\nCSeq: " + QByteArray::number(cseq) + " "
            + method + "\r\nContact: <sip:1101@127.0.0.1:" + port + ">\r\nMax-Forwards: 70\r\n" + lines
            + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    QByteArray invite(int cseq, const QByteArray &headerLines, const QByteArray &authorization) const
    {
        const QByteArray &sdp = m_offer;
        const QByteArray port = QByteArray::number(m_socket.localPort());
        // Unique across callers: a call of another caller is never taken for this one's.
        const QByteArray n = QByteArray::number(m_socket.localPort()) + "-" + QByteArray::number(m_calls);
        QByteArray headers = "Via: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK-raw-" + n + "-"
            + QByteArray::number(cseq) + ";rport\r\n" + "From: \"Nora Quill\" <sip:1101@127.0.0.1>;tag=raw-" + n
            + "\r\n" + "To: <sip:1001@127.0.0.1>\r\nCall-ID: raw-" + n
            + "@127.0.0.1\r\nCSeq: " + QByteArray::number(cseq) + " INVITE\r\nContact: <sip:1101@" + m_contactHost + ":"
            + port + m_contactUriParameters + ">" + m_contactParameters + "\r\nMax-Forwards: 70\r\n" + authorization
            + headerLines + "Content-Type: application/sdp\r\n" + m_lengthName
            + QByteArray::number(m_statedLength.value_or(sdp.size())) + m_afterLength + "\r\n";
        if (m_headerForm) {
            QByteArray formed;
            for (const QByteArray &line : headers.split('\n')) {
                if (!line.isEmpty())
                    formed += m_headerForm(line.chopped(1)) + "\r\n";
            }
            headers = formed;
        }
        return "INVITE sip:1001@127.0.0.1 SIP/2.0\r\n" + headers + "\r\n" + sdp;
    }
    QByteArray ackFor(const QByteArray &answer, int cseq) const
    {
        QByteArray to;
        for (const QByteArray &line : answer.split('\n')) {
            if (line.startsWith("To:"))
                to = line.trimmed();
        }
        const QByteArray port = QByteArray::number(m_socket.localPort());
        // Unique across callers: a call of another caller is never taken for this one's.
        const QByteArray n = QByteArray::number(m_socket.localPort()) + "-" + QByteArray::number(m_calls);
        return "ACK sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK-raw-" + n + "-"
            + QByteArray::number(cseq) + ";rport\r\nFrom: \"Nora Quill\" <sip:1101@127.0.0.1>;tag=raw-" + n + "\r\n"
            + to + "\r\nCall-ID: raw-" + n + "@127.0.0.1\r\nCSeq: " + QByteArray::number(cseq)
            + " ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    }
    void send(const QByteArray &datagram) { m_socket.writeDatagram(datagram, QHostAddress::LocalHost, m_proxyPort); }

    QUdpSocket m_socket;
    quint16 m_proxyPort;
    QString m_password;
    int m_calls = 0;
    QByteArray m_lengthName;
    QByteArray m_contactHost = "127.0.0.1";
    QByteArray m_contactUriParameters;
    QByteArray m_contactParameters;
    std::optional<qsizetype> m_statedLength;
    QByteArray m_afterLength;
    HeaderForm m_headerForm = nullptr;
    QByteArray m_offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                         "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    QList<QByteArray> m_answers;
    QList<QByteArray> m_requests;
    // The dialog of the current call, once its 200 was acknowledged.
    QByteArray m_dialogTo;
    QByteArray m_dialogTarget;
    QByteArray m_dialogRoute;
    int m_dialogCSeq = 0;
};

// A request of a call's dialog that reaches the engine after the engine ended the call: sent by the caller once the
// engine's BYE has come, before the caller answers it (crossing it, as a desk phone that puts the call on hold while
// the hang-up is on its way) or after. The answer expected: the door's 481 for whatever asks something of the call
// (handed to the call, the library read a re-INVITE into media it had freed, and the program crashed); the library's
// own for a BYE, which ends it there too.
struct AskedOfAnEndedCall {
    const char *name;
    QByteArray method;
    QByteArray lines;
    QByteArray body;
    bool hangUpAnsweredFirst;
    int answer;
    bool heldFirst = false; // the engine puts the call on hold before it hangs up
};

std::vector<AskedOfAnEndedCall> askedOfEndedCalls()
{
    const QByteArray hold = RawCaller::srtpOffer().replace("a=rtpmap:0 PCMU/8000\r\n", "a=rtpmap:0 PCMU/8000\r\na=sendonly\r\n");
    const QByteArray sdpLine = "Content-Type: application/sdp\r\n";
    return {
        {"a re-INVITE putting it on hold", "INVITE", sdpLine, hold, false, 481},
        {"an UPDATE", "UPDATE", sdpLine, hold, false, 481},
        {"a key as INFO", "INFO", "Content-Type: application/dtmf-relay\r\n", "Signal=5\r\nDuration=160\r\n", false,
         481},
        {"a transfer (REFER)", "REFER", "Refer-To: <sip:2002@127.0.0.1>\r\n", QByteArray(), false, 481},
        {"a transfer's progress (NOTIFY)", "NOTIFY",
         "Event: refer\r\nSubscription-State: active;expires=60\r\nContent-Type: message/sipfrag\r\n",
         "SIP/2.0 180 Ringing\r\n", false, 481},
        {"a text in the call (MESSAGE)", "MESSAGE", "Content-Type: text/plain\r\n", "hello", false, 481},
        {"an OPTIONS", "OPTIONS", QByteArray(), QByteArray(), false, 481},
        {"the caller's own BYE", "BYE", QByteArray(), QByteArray(), false, 200},
        {"a re-INVITE after the hang-up was answered", "INVITE", sdpLine, hold, true, 481},
        {"an UPDATE after the hang-up was answered", "UPDATE", sdpLine, hold, true, 481},
        {"a re-INVITE of a call the engine held", "INVITE", sdpLine, hold, false, 481, true},
    };
}

// Each request above, on a call of its own from a caller through the proxy that the engine answers and then ends;
// the engine's count of requests it answered as of an ended call, as it goes.
void askEndedCalls(const std::shared_ptr<linphone::Core> &engine, quint16 proxyPort, const QString &password,
                   const std::function<quint64()> &callsGoneAnswered)
{
    for (const AskedOfAnEndedCall &c : askedOfEndedCalls()) {
        SCOPED_TRACE(c.name);
        const quint64 goneBefore = callsGoneAnswered();
        RawCaller caller(proxyPort, password);
        caller.offerSrtp();
        ASSERT_TRUE(caller.call(QByteArray()));
        std::shared_ptr<linphone::Call> call;
        ASSERT_TRUE(waitFor(
            "the engine's incoming call",
            [&] {
                for (const auto &c : engine->getCalls()) {
                    if (c->getState() == linphone::Call::State::IncomingReceived)
                        call = c;
                }
                return call != nullptr;
            },
            true));
        ASSERT_EQ(call->accept(), 0);
        ASSERT_TRUE(caller.acknowledgeTheAnswer());
        ASSERT_TRUE(waitForState(call, linphone::Call::State::StreamsRunning));
        if (c.heldFirst) {
            ASSERT_EQ(call->pause(), 0);
            QByteArray reinvite;
            ASSERT_TRUE(caller.waitForRequest("INVITE", &reinvite));
            caller.answerRequest(reinvite, "200 OK",
                                 RawCaller::srtpOffer().replace("a=rtpmap:0 PCMU/8000\r\n",
                                                                "a=rtpmap:0 PCMU/8000\r\na=recvonly\r\n"));
            ASSERT_TRUE(waitForState(call, linphone::Call::State::Paused));
        }
        ASSERT_EQ(call->terminate(), 0);
        QByteArray bye;
        ASSERT_TRUE(caller.waitForRequest("BYE", &bye));
        if (c.hangUpAnsweredFirst) {
            caller.answerRequest(bye, "200 OK");
        }
        caller.sendInDialog(c.method, c.lines, c.body);
        EXPECT_TRUE(caller.waitForAnswer(c.answer));
        if (c.method == "INVITE")
            caller.acknowledgeTheRefusal();
        if (!c.hangUpAnsweredFirst)
            caller.answerRequest(bye, "200 OK");
        EXPECT_EVENTUALLY(engine->getCallsNb(), 0);
        EXPECT_EQ(engine->getGlobalState(), linphone::GlobalState::On);
        EXPECT_EQ(callsGoneAnswered() - goneBefore, c.method == "BYE" ? 0u : 1u);
    }
}

// A caller's request asking something of a call the engine has just ended (a re-INVITE crossing the engine's BYE,
// and the rest of its kind) is answered 481 before the library reads it, and the engine rings for the next call.
TEST_F(SipDoor, ARequestOfACallTheEngineEndedIsAnsweredAsGoneAndTheNextCallRings)
{
    askEndedCalls(bed->clientCore(), bed->registrar()->port(), bed->registrar()->password(),
                  [&] { return bed->client().doorCounts().callGone; });
    expectTheEngineStillRings();
}

// The same over TLS: the caller's requests reach the engine through the proxy on the engine's connection.
TEST_F(SipDoorTls, ARequestOfACallTheEngineEndedIsAnsweredAsGoneAndTheNextCallRings)
{
    ASSERT_TRUE(registerEngine(QStringLiteral("localhost"))) << proxy.log().toStdString();
    askEndedCalls(manager->core(), proxy.port(), proxy.password(), [&] { return manager->doorCounts().callGone; });
    PeerCore colleague(PeerCore::Options{QStringLiteral("2002"), false, false});
    ASSERT_TRUE(colleague.start());
    ASSERT_TRUE(colleague.registerAt(kHost, proxy.port(), proxy.password()));
    ASSERT_EVENTUALLY(colleague.registrationState(), linphone::RegistrationState::Ok);
    incomingCallers.clear();
    ASSERT_TRUE(colleague.core()->invite("sip:1001@" + kHost.toStdString()));
    EXPECT_EVENTUALLY(incomingCallers, QStringList{QStringLiteral("2002")});
    manager->core()->terminateAllCalls();
    EXPECT_EVENTUALLY(colleague.core()->getCallsNb(), 0);
    colleague.stop();
    manager->stop();
}

// A phone registered at the proxy over UDP from a socket of its own, whose answers to a call are written here
// byte for byte: 180 and 200 with whatever header lines it is given, and 200 to a BYE. The 200 goes out once (and
// again only for a retransmitted INVITE): what the engine does not read of it, it never has. It hears and answers
// only while pump() runs.
class RawCallee
{
public:
    RawCallee(QByteArray user, quint16 proxyPort, QString password, QByteArray answerLines)
        : m_user(std::move(user)), m_proxyPort(proxyPort), m_password(std::move(password)),
          m_answerLines(std::move(answerLines))
    {
        m_socket.bind(QHostAddress::LocalHost, 0);
    }

    // Registers (answering the proxy's challenge); a failure naming the answers that came otherwise.
    testing::AssertionResult registerAtProxy()
    {
        send(registerRequest(1, QByteArray()));
        if (testing::AssertionResult challenged = waitForAnswer(401); !challenged)
            return challenged << " (the proxy's challenge to the REGISTER)";
        const QByteArray challenge = m_answers.last();
        const QByteArray realm = challengeParameter(challenge, "realm");
        const QByteArray nonce = challengeParameter(challenge, "nonce");
        const QByteArray uri = "sip:127.0.0.1";
        const QByteArray ha1 = md5Hex(m_user + ":" + realm + ":" + m_password.toUtf8());
        const QByteArray response = md5Hex(ha1 + ":" + nonce + ":" + md5Hex("REGISTER:" + uri));
        send(registerRequest(2, "Authorization: Digest username=\"" + m_user + "\", realm=\"" + realm
                                    + "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", response=\"" + response
                                    + "\", algorithm=MD5\r\n"));
        return waitForAnswer(200);
    }

    // Hears what came, and answers it.
    void pump()
    {
        while (m_socket.hasPendingDatagrams()) {
            const QByteArray datagram = m_socket.receiveDatagram().data();
            if (datagram.startsWith("SIP/2.0 ")) {
                m_answers << datagram;
            } else if (datagram.startsWith("INVITE ")) {
                if (m_ok.isEmpty()) {
                    send(answer(datagram, "180 Ringing", QByteArray()));
                    m_ok = answer(datagram, "200 OK", sdp());
                }
                sendOk();
            } else if (datagram.startsWith("ACK ")) {
                acked = true;
            } else if (datagram.startsWith("BYE ")) {
                send(answer(datagram, "200 OK", QByteArray()));
                ended = true;
            }
        }
    }

    bool acked = false;
    bool ended = false;
    int oksSent = 0;

private:
    testing::AssertionResult waitForAnswer(int code)
    {
        const QByteArray wanted = "SIP/2.0 " + QByteArray::number(code) + " ";
        return test::waitFor(
            "an answer starting \"" + wanted.toStdString() + "\" among the answers' first lines",
            [&] {
                pump();
                std::vector<std::string> firstLines;
                for (const QByteArray &answer : std::as_const(m_answers))
                    firstLines.push_back(answer.left(answer.indexOf('\r')).toStdString());
                return firstLines;
            },
            testing::Contains(testing::StartsWith(wanted.toStdString())));
    }
    QByteArray registerRequest(int cseq, const QByteArray &authorization) const
    {
        const QByteArray port = QByteArray::number(m_socket.localPort());
        return "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK-reg-" + port
            + "-" + QByteArray::number(cseq) + ";rport\r\nFrom: <sip:" + m_user + "@127.0.0.1>;tag=reg-" + port
            + "\r\nTo: <sip:" + m_user + "@127.0.0.1>\r\nCall-ID: reg-" + port + "@127.0.0.1\r\nCSeq: "
            + QByteArray::number(cseq) + " REGISTER\r\nContact: <sip:" + m_user + "@127.0.0.1:" + port
            + ">\r\nExpires: 600\r\nMax-Forwards: 70\r\n" + authorization + "Content-Length: 0\r\n\r\n";
    }
    // The answer to a request: its Vias, Record-Routes, From, Call-ID and CSeq as they came, its To with a tag.
    QByteArray answer(const QByteArray &request, const QByteArray &status, const QByteArray &body) const
    {
        QByteArray copied;
        for (const QByteArray &line : request.left(request.indexOf("\r\n\r\n")).split('\n').mid(1)) {
            const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
            if (name == "via" || name == "v" || name == "record-route" || name == "from" || name == "f"
                || name == "call-id" || name == "i" || name == "cseq")
                copied += line.trimmed() + "\r\n";
            else if (name == "to" || name == "t")
                copied += line.trimmed() + (line.contains(";tag=") ? QByteArray() : QByteArray(";tag=callee")) + "\r\n";
        }
        const QByteArray port = QByteArray::number(m_socket.localPort());
        return "SIP/2.0 " + status + "\r\n" + copied + "Contact: <sip:" + m_user + "@127.0.0.1:" + port + ">\r\n"
            + (body.isEmpty() ? QByteArray() : m_answerLines + "Content-Type: application/sdp\r\n")
            + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    // An answer to the engine's offer of SRTP (SDES) for PCMU.
    static QByteArray sdp()
    {
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/SAVP 0\r\n"
               "a=rtpmap:0 PCMU/8000\r\n"
               "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
    }
    void sendOk()
    {
        send(m_ok);
        ++oksSent;
    }
    void send(const QByteArray &datagram) { m_socket.writeDatagram(datagram, QHostAddress::LocalHost, m_proxyPort); }

    QUdpSocket m_socket;
    QByteArray m_user;
    quint16 m_proxyPort;
    QString m_password;
    QByteArray m_answerLines;
    QList<QByteArray> m_answers;
    QByteArray m_ok;
};

// A stranger's OPTIONS with 12,000 Accept items through the proxy, 1 a second: each is refused with 513 before the
// library reads any of it, and a colleague's call rings meanwhile.
TEST_F(SipDoor, AListBeyondWhatALawfulPeerSendsIsRefusedUnreadAndAColleaguesCallRings)
{
    const quint16 proxyPort = bed->registrar()->port();
    ASSERT_GT(acceptListOptions(0, proxyPort, 5060).size(), 60000);
    const tarnel::SipDoor::Counts before = bed->client().doorCounts();
    DatagramStream stream(proxyPort, 5, 1, &acceptListOptions);
    ASSERT_TRUE(waitFor(
        "the door refusing a list beyond a lawful peer's",
        [&] { return bed->client().doorCounts().tooLarge - before.tooLarge; }, testing::Ge(1u)));
    ASSERT_TRUE(bed->peer(kB).core()->invite("sip:1001@" + proxy().toStdString()));
    EXPECT_EVENTUALLY(incomingCallers, QStringList{kB});
    bed->hangUpAll();
    ASSERT_TRUE(waitFor("the stream sent", [&] { return stream.done(); }, true, kSuiteBoundWaitMs));
    // Every one answered: the door's 513, through the proxy.
    EXPECT_EVENTUALLY(stream.finallyAnswered(), stream.sent(), kSuiteBoundWaitMs);
    const tarnel::SipDoor::Counts after = bed->client().doorCounts();
    EXPECT_EQ(after.tooLarge - before.tooLarge, quint64(stream.sent()));
    EXPECT_EQ(after.costlyRead, before.costlyRead);
}

// The same OPTIONS with 12,000 Accept items through the proxy to the engine registered over TLS, 1 a second: each
// is taken out of the connection before the library reads any of it and answered 513, the connection carries
// on, and a colleague's call rings meanwhile. (Read, one held the loop 4.4 s and calls did not ring within 5 s.)
TEST_F(SipDoorTls, AListBeyondWhatALawfulPeerSendsIsRefusedUnreadAndAColleaguesCallRings)
{
    ASSERT_TRUE(registerEngine(QStringLiteral("localhost"))) << proxy.log().toStdString();
    PeerCore colleague(PeerCore::Options{QStringLiteral("2002"), false, false});
    ASSERT_TRUE(colleague.start());
    ASSERT_TRUE(colleague.registerAt(kHost, proxy.port(), proxy.password()));
    ASSERT_EVENTUALLY(colleague.registrationState(), linphone::RegistrationState::Ok);
    const tarnel::SipDoor::Counts before = manager->doorCounts();
    DatagramStream stream(proxy.port(), 5, 1, &acceptListOptions);
    ASSERT_TRUE(waitFor(
        "the door refusing a list beyond a lawful peer's",
        [&] { return manager->doorCounts().tooLarge - before.tooLarge; }, testing::Ge(1u)));
    ASSERT_TRUE(colleague.core()->invite("sip:1001@" + kHost.toStdString()));
    EXPECT_EVENTUALLY(incomingCallers, QStringList{QStringLiteral("2002")});
    manager->core()->terminateAllCalls();
    ASSERT_TRUE(waitFor("the stream sent", [&] { return stream.done(); }, true, kSuiteBoundWaitMs));
    // Every one answered: the door's 513 on the connection, through the proxy.
    EXPECT_EVENTUALLY(stream.finallyAnswered(), stream.sent(), kSuiteBoundWaitMs);
    const tarnel::SipDoor::Counts after = manager->doorCounts();
    EXPECT_EQ(after.tooLarge - before.tooLarge, quint64(stream.sent()));
    EXPECT_EQ(after.costlyRead, before.costlyRead);
    EXPECT_EQ(after.streamsClosed, before.streamsClosed);
    EXPECT_EVENTUALLY(colleague.core()->getCallsNb(), 0);
    colleague.stop();
    manager->stop();
}

// A stranger's stream of OPTIONS just over what the door counts costly through the proxy, 50 a second: it keeps
// its own budget empty (its requests over it are answered 503), not a colleague's, whose call with 10
// Record-Routes of a long proxy name (costly itself, twice as much) rings while the stream runs.
TEST_F(SipDoor, AColleaguesCostlyCallRingsWhileAStrangersCostlyStreamRuns)
{
    const quint16 proxyPort = bed->registrar()->port();
    const tarnel::SipDoor::Counts before = bed->client().doorCounts();
    DatagramStream stream(proxyPort, 1500, 50, &slightlyCostlyOptions); // 30 s, unless stopped sooner
    ASSERT_TRUE(waitFor(
        "the stranger's budget spent", [&] { return bed->client().doorCounts().overBudget - before.overBudget; },
        testing::Ge(3u), kSuiteBoundWaitMs));
    ASSERT_FALSE(stream.done());
    // A site's proxy of 57 bytes, recorded ten times over.
    const QByteArray proxyName = "proxy-east-01.voice.customer-sites.zelvo-platform.example";
    ASSERT_EQ(proxyName.size(), 57);
    QByteArray recordRoutes;
    for (int i = 0; i < 10; ++i)
        recordRoutes += "Record-Route: <sip:" + proxyName + ";lr>\r\n";
    RawCaller caller(proxyPort, bed->registrar()->password());
    ASSERT_TRUE(caller.call(recordRoutes));
    // Ringing, or the answers that came instead (the proxy's 500 for the door's 503).
    EXPECT_TRUE(caller.waitForAnswer(180, kStateWaitMs));
    EXPECT_EVENTUALLY(incomingCallers, QStringList{QStringLiteral("1101")});
    const bool duringTheStream = !stream.done();
    bed->hangUpAll();
    stream.stopSending();
    ASSERT_TRUE(waitFor("the stream stopped", [&] { return stream.done(); }, true, kSuiteBoundWaitMs));
    EXPECT_TRUE(duringTheStream) << "the stream ended before the call rang";
    const tarnel::SipDoor::Counts after = bed->client().doorCounts();
    std::printf("a stranger's stream at 50 a second, its costly ones: %llu read, %llu answered 503\n",
                static_cast<unsigned long long>(after.costlyRead - before.costlyRead),
                static_cast<unsigned long long>(after.overBudget - before.overBudget));
    EXPECT_EVENTUALLY(stream.finallyAnswered(), stream.sent(), kSuiteBoundWaitMs);
}

// A stranger's stream of OPTIONS just over what the door counts costly through the proxy, 50 a second, and a call
// of the engine's to a phone whose 180 and 200 carry 10 P-Asserted-Identity of a long proxy name (costly, as the
// stranger's are): the answers to the engine's own request are read whatever the stranger's budget holds, and the
// call connects while the stream runs (the phone sends its 200 once). (With everything through the proxy charged to
// one budget, the stream kept it empty and the 200 was dropped unseen: the call stayed connecting.)
TEST_F(SipDoor, AnOutgoingCallWithLongIdentitiesConnectsWhileAStrangersCostlyStreamRuns)
{
    const quint16 proxyPort = bed->registrar()->port();
    const QByteArray proxyName = "proxy-east-01.voice.customer-sites.zelvo-platform.example";
    ASSERT_EQ(proxyName.size(), 57);
    QByteArray identities;
    for (int i = 0; i < 10; ++i)
        identities += "P-Asserted-Identity: <sip:2005@" + proxyName + ";user=phone>\r\n";
    RawCallee callee("2005", proxyPort, bed->registrar()->password(), identities);
    ASSERT_TRUE(callee.registerAtProxy());
    const tarnel::SipDoor::Counts before = bed->client().doorCounts();
    // Requests of their own: the same OPTIONS of another test's stream through the same proxy and door, within the
    // 32 s a costly request read is known, would be its retransmissions (the proxy's branch is made of the request),
    // dropped unanswered until the proxy gave up on them.
    DatagramStream stream(proxyPort, 1500, 50, [](int index, quint16 to, quint16 from) {
        return slightlyCostlyOptions(index + 900000, to, from);
    }); // 30 s, unless stopped sooner
    ASSERT_TRUE(waitFor(
        "the stranger's budget spent", [&] { return bed->client().doorCounts().overBudget - before.overBudget; },
        testing::Ge(3u), kSuiteBoundWaitMs));
    ASSERT_FALSE(stream.done());
    const tarnel::SipDoor::Counts beforeTheCall = bed->client().doorCounts();
    const auto call = bed->client().call(QStringLiteral("2005"));
    ASSERT_TRUE(call);
    // Connected, or the stream over without it.
    waitUntil(
        [&] {
            callee.pump();
            return call->getState() == linphone::Call::State::StreamsRunning || stream.done();
        },
        kSuiteBoundWaitMs);
    const bool duringTheStream = !stream.done();
    ASSERT_EQ(call->getState(), linphone::Call::State::StreamsRunning) << "the call did not connect while the stream ran";
    ASSERT_TRUE(waitFor(
        "the phone's 200 acknowledged",
        [&] {
            callee.pump();
            return callee.acked;
        },
        true));
    const tarnel::SipDoor::Counts connected = bed->client().doorCounts();
    call->terminate();
    ASSERT_TRUE(waitFor(
        "the phone's call ended",
        [&] {
            callee.pump();
            return callee.ended;
        },
        true));
    stream.stopSending();
    ASSERT_TRUE(waitFor("the stream stopped", [&] { return stream.done(); }, true, kSuiteBoundWaitMs));
    std::printf("a stranger's stream at 50 a second, the engine's call with long identities connected after %d 200(s); "
                "the stream's costly ones: %llu read, %llu answered 503; the engine's own read: %llu\n",
                callee.oksSent, static_cast<unsigned long long>(connected.costlyRead - before.costlyRead),
                static_cast<unsigned long long>(connected.overBudget - before.overBudget),
                static_cast<unsigned long long>(connected.ownRead - beforeTheCall.ownRead));
    EXPECT_TRUE(duringTheStream) << "the stream ended before the call connected";
    // The 180 and the 200 (costly) among what the engine read as its own.
    EXPECT_GE(connected.ownRead - beforeTheCall.ownRead, 2u);
    // As after the stream above: a request whose every retransmission went unread has the proxy's 408 only when
    // the proxy gives up on it, some 30 s after it was sent.
    EXPECT_EVENTUALLY(stream.finallyAnswered(), stream.sent(), kSuiteBoundWaitMs);
}

// A small OPTIONS to 1001 through the proxy, each a new transaction: what a monitoring system sends.
QByteArray plainOptions(int index, quint16 to, quint16 from)
{
    return costlyOptions(index, to, from)
        .replace("costly-", "plain-")
        .replace(QByteArray("Record-Route: <sip:" + kLongestName + ";lr>\r\n").repeated(29), QByteArray());
}

// A flood of small OPTIONS through the proxy, 150 a second for 10 s (a monitoring system gone wrong), and a
// colleague's call 2 s into it: the engine reads them as fast as they come, so its socket's queue never fills (the
// kernel drops nothing at its port), the engine itself answers every one (200), and the colleague's call rings
// while the flood runs. (The library reads one datagram an iteration; at one iteration a core turn it took some
// 50 a second: the queue stood full, answers came seconds late, the kernel dropped what the full queue could not
// take, and a colleague's call waited behind some 3 s of the flood or was dropped with it.)
TEST_F(SipDoor, AFloodOfPlainRequestsThroughTheProxyIsReadAsItComesAndAColleaguesCallRings)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // What is checked here is the engine keeping pace with a rate; a sanitizer's build reads several times slower.
    GTEST_SKIP() << "a sanitizer's build cannot keep pace with the flood's rate";
#endif
    const quint16 proxyPort = bed->registrar()->port();
    const quint16 port = bed->clientCore()->getTransportsUsed()->getUdpPort();
    ASSERT_GT(port, 0);
    ASSERT_LT(plainOptions(0, proxyPort, 5060).size(), 400);
    const quint64 kernelDropsBefore = kernelDrops(port);
    const tarnel::SipDoor::Counts before = bed->client().doorCounts();
    constexpr int kRequests = 1500; // 150 a second for 10 s
    DatagramStream stream(proxyPort, kRequests, 150, &plainOptions);
    tarnel::test::nothingHappensFor(2000, "The flood runs a while before the call; it is not over yet",
                                    [&] { return !stream.done(); });
    ASSERT_FALSE(stream.done());
    QElapsedTimer sinceInvite;
    sinceInvite.start();
    ASSERT_TRUE(bed->peer(kB).core()->invite("sip:1001@" + proxy().toStdString()));
    const bool rang = waitUntil([&] { return !incomingCallers.isEmpty() || stream.done(); }, kSuiteBoundWaitMs)
        && !incomingCallers.isEmpty();
    const qint64 ringMs = sinceInvite.elapsed();
    const bool duringTheFlood = !stream.done();
    bed->hangUpAll();
    ASSERT_TRUE(waitFor("the flood sent", [&] { return stream.done(); }, true, kSuiteBoundWaitMs));
    EXPECT_EVENTUALLY(stream.finallyAnswered(), stream.sent(), kSuiteBoundWaitMs);
    const tarnel::SipDoor::Counts after = bed->client().doorCounts();
    const quint64 kernelDropped = kernelDrops(port) - kernelDropsBefore;
    std::printf("a flood of %d plain OPTIONS at 150 a second: the colleague's call %s %lld ms after the invitation; "
                "%d answered 200, the slowest answer after %d ms, %d after more than a second; the kernel dropped "
                "%llu, the door %llu\n",
                stream.sent(), rang ? "rang" : "had not rung", static_cast<long long>(ringMs), stream.answeredOk(),
                stream.mostAnswerWaitMs(), stream.answeredAfterASecond(),
                static_cast<unsigned long long>(kernelDropped),
                static_cast<unsigned long long>(after.datagramsDropped - before.datagramsDropped));
    RecordProperty("ring_ms", int(ringMs));
    RecordProperty("most_answer_wait_ms", stream.mostAnswerWaitMs());
    EXPECT_TRUE(rang && duringTheFlood) << "the colleague's call did not ring while the flood ran";
    EXPECT_EQ(incomingCallers, QStringList{kB});
    EXPECT_EQ(stream.sent(), kRequests);
    EXPECT_EQ(kernelDropped, 0u) << "the engine's queue filled: it read slower than the flood came";
    EXPECT_EQ(stream.answeredOk(), stream.sent());
    EXPECT_EQ(after.overBudget, before.overBudget);
}

// Over TLS a colleague calls with a line folded onto the Subject that reads like a length, then with a
// 2,000-letter name: the door reads the fold as the proxy and the library do (the call rings, and the next one
// is judged on its own and refused), nothing crashes, and a colleague's next call rings.
TEST_F(SipDoorTls, AFoldedLineThatReadsLikeALengthFramesNothing)
{
    ASSERT_TRUE(registerEngine(QStringLiteral("localhost"))) << proxy.log().toStdString();
    LogCapture log;
    const tarnel::SipDoor::Counts before = manager->doorCounts();

    RawCaller caller(proxy.port(), proxy.password());
    ASSERT_TRUE(caller.call("Subject: probe\r\n Content-Length: 20000\r\n")) << proxy.log().toStdString();
    ASSERT_EVENTUALLY(incomingCallers.size(), 1) << proxy.log().toStdString();
    EXPECT_EQ(incomingCallers.value(0), QStringLiteral("1101"));
    manager->core()->terminateAllCalls();
    EXPECT_EVENTUALLY(manager->core()->getCallsNb(), 0);

    Sipp sipp;
    ASSERT_TRUE(sipp.start(throughTheProxy(QStringLiteral("INVITE"), QString(2000, QLatin1Char('N')),
                                           QStringLiteral("application/sdp"), sdp(), proxy.password()),
                           QStringLiteral("u1"), kHost, kHost + QLatin1Char(':') + QString::number(proxy.port())));
    sipp.finish(12000);
    EXPECT_EQ(lastAnswer(sipp.messages()), 400) << sipp.messages().right(3000).toStdString();
    ASSERT_EQ(manager->core()->getGlobalState(), linphone::GlobalState::On);
    EXPECT_EQ(manager->core()->getCallsNb(), 0);
    EXPECT_EQ(incomingCallers.size(), 1);
    const tarnel::SipDoor::Counts after = manager->doorCounts();
    EXPECT_GE(after.streamMessagesDropped - before.streamMessagesDropped, 1u);
    EXPECT_EQ(after.streamsClosed, before.streamsClosed);
    std::printf("door counts: %llu judged, %llu dropped, %llu closed\n",
                static_cast<unsigned long long>(after.streamMessagesJudged - before.streamMessagesJudged),
                static_cast<unsigned long long>(after.streamMessagesDropped - before.streamMessagesDropped),
                static_cast<unsigned long long>(after.streamsClosed - before.streamsClosed));
    EXPECT_EVENTUALLY(log.contains(QStringLiteral("the SIP door dropped 1 message(s) the SIP core must not read (1 "
                                                  "refused with 400); the last: a message over TLS with a From, To "
                                                  "or URI over the bound")),
                      true);
    for (const QString &line : log.lines()) {
        if (line.contains(QStringLiteral("SIP door")))
            std::printf("door: %s\n", qPrintable(line));
    }

    PeerCore colleague(PeerCore::Options{QStringLiteral("2002"), false, false});
    ASSERT_TRUE(colleague.start());
    ASSERT_TRUE(colleague.registerAt(kHost, proxy.port(), proxy.password()));
    ASSERT_EVENTUALLY(colleague.registrationState(), linphone::RegistrationState::Ok);
    ASSERT_TRUE(colleague.core()->invite("sip:1001@" + kHost.toStdString()));
    EXPECT_EVENTUALLY(incomingCallers.size(), 2) << proxy.log().toStdString();
    EXPECT_EQ(incomingCallers.value(1), QStringLiteral("2002"));
    manager->core()->terminateAllCalls();
    EXPECT_EVENTUALLY(colleague.core()->getCallsNb(), 0);
    colleague.stop();
    manager->stop();
}

// A colleague calls over TLS with a Contact whose host has 4,000 letters, which the library's parser would read for
// seconds on the engine's thread (the door's own parse of the header block as long again): the door refuses it
// before anything parses it, nothing rings, and a colleague's next call rings as ever.
TEST_F(SipDoorTls, AContactHostTheLibraryReadsForSecondsIsRefused)
{
    ASSERT_TRUE(registerEngine(QStringLiteral("localhost"))) << proxy.log().toStdString();
    LogCapture log;
    const tarnel::SipDoor::Counts before = manager->doorCounts();
    RawCaller caller(proxy.port(), proxy.password());
    caller.setContactHost(QByteArray(4000, 'h'));
    ASSERT_TRUE(caller.call(QByteArray())) << proxy.log().toStdString();
    EXPECT_TRUE(caller.waitForAnswer(400)) << proxy.log().toStdString();
    EXPECT_EVENTUALLY(manager->doorCounts().streamMessagesDropped - before.streamMessagesDropped, 1u);
    EXPECT_EQ(manager->doorCounts().streamsClosed, before.streamsClosed);
    EXPECT_EVENTUALLY(log.contains(QStringLiteral("the SIP door dropped 1 message(s) the SIP core must not read (1 "
                                                  "refused with 400); the last: a message over TLS with a From, To "
                                                  "or URI over the bound")),
                      true);
    for (const QString &line : log.lines()) {
        if (line.contains(QStringLiteral("SIP door")))
            std::printf("door: %s\n", qPrintable(line));
    }
    EXPECT_TRUE(incomingCallers.isEmpty());
    ASSERT_EQ(manager->core()->getGlobalState(), linphone::GlobalState::On);

    PeerCore colleague(PeerCore::Options{QStringLiteral("2002"), false, false});
    ASSERT_TRUE(colleague.start());
    ASSERT_TRUE(colleague.registerAt(kHost, proxy.port(), proxy.password()));
    ASSERT_EVENTUALLY(colleague.registrationState(), linphone::RegistrationState::Ok);
    QElapsedTimer ringing;
    ringing.start();
    ASSERT_TRUE(colleague.core()->invite("sip:1001@" + kHost.toStdString()));
    EXPECT_EVENTUALLY(incomingCallers.size(), 1) << proxy.log().toStdString();
    std::printf("the colleague's call rang after %lld ms\n", static_cast<long long>(ringing.elapsed()));
    EXPECT_EQ(incomingCallers.value(0), QStringLiteral("2002"));
    manager->core()->terminateAllCalls();
    EXPECT_EVENTUALLY(colleague.core()->getCallsNb(), 0);
    colleague.stop();
    manager->stop();
}

// The same over UDP: refused by the door as the engine reads the datagram, before the library parses it.
TEST_F(SipDoor, AContactHostTheLibraryReadsForSecondsIsRefused)
{
    const tarnel::SipDoor::Counts before = bed->client().doorCounts();
    RawCaller caller(bed->registrar()->port(), bed->registrar()->password());
    caller.setContactHost(QByteArray(4000, 'h'));
    ASSERT_TRUE(caller.call(QByteArray()));
    EXPECT_TRUE(caller.waitForAnswer(400));
    EXPECT_EVENTUALLY(bed->client().doorCounts().requestsRefused - before.requestsRefused, testing::Ge(1u));
    EXPECT_TRUE(incomingCallers.isEmpty());
    expectTheEngineStillRings();
}

// A colleague's call whose length is far past the body its datagram holds (99999 stated, 84 bytes of SDP): the
// library would wait for the rest and join the proxy's next datagrams to it, so that no later call rang. The door
// refuses it with 400, nothing rings, and the next two calls ring.
TEST_F(SipDoor, ACallWithALengthPastItsBodyIsRefusedAndTheNextCallsRing)
{
    const tarnel::SipDoor::Counts before = bed->client().doorCounts();
    RawCaller caller(bed->registrar()->port(), bed->registrar()->password());
    caller.setStatedLength(99999);
    ASSERT_TRUE(caller.call(QByteArray()));
    EXPECT_TRUE(caller.waitForAnswer(400));
    EXPECT_EVENTUALLY(bed->client().doorCounts().requestsRefused - before.requestsRefused, testing::Ge(1u));
    EXPECT_TRUE(incomingCallers.isEmpty());
    expectTheEngineStillRings();
    expectTheEngineStillRings();
}

// Over TLS the proxy frames what it forwards on the connection itself: the call reaches the engine as one whole
// message (this kamailio counts its body; one that forwarded the length as it came would have it refused), and
// the next two calls ring.
TEST_F(SipDoorTls, ACallWithALengthPastItsBodyIsRefusedAndTheNextCallsRing)
{
    ASSERT_TRUE(registerEngine(QStringLiteral("localhost"))) << proxy.log().toStdString();
    RawCaller caller(proxy.port(), proxy.password());
    caller.setStatedLength(99999);
    ASSERT_TRUE(caller.call(QByteArray())) << proxy.log().toStdString();
    // Rung through whole, or refused: either way the engine stands, and the next calls ring.
    EXPECT_TRUE(caller.waitForAnswer({180, 400})) << proxy.log().toStdString();
    manager->core()->terminateAllCalls();
    EXPECT_EVENTUALLY(manager->core()->getCallsNb(), 0);
    ASSERT_EQ(manager->core()->getGlobalState(), linphone::GlobalState::On);
    const qsizetype before = incomingCallers.size();

    PeerCore colleague(PeerCore::Options{QStringLiteral("2002"), false, false});
    ASSERT_TRUE(colleague.start());
    ASSERT_TRUE(colleague.registerAt(kHost, proxy.port(), proxy.password()));
    ASSERT_EVENTUALLY(colleague.registrationState(), linphone::RegistrationState::Ok);
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        ASSERT_EVENTUALLY(manager->core()->getDefaultAccount()->getState(), linphone::RegistrationState::Ok, 60000);
        ASSERT_TRUE(colleague.core()->invite("sip:1001@" + kHost.toStdString()));
        EXPECT_EVENTUALLY(incomingCallers.size(), before + call) << proxy.log().toStdString();
        EXPECT_EQ(incomingCallers.value(before + call - 1), QStringLiteral("2002"));
        manager->core()->terminateAllCalls();
        EXPECT_EVENTUALLY(colleague.core()->getCallsNb(), 0);
    }
    colleague.stop();
    manager->stop();
}

// A colleague's call in one of the forms the grammar allows and the proxy forwards as they came.
struct LawfulForm {
    const char *name = "";
    QByteArray headerLines;
    QByteArray lengthName = "Content-Length: ";
    QByteArray afterLength;
    QByteArray contactHost;
    QByteArray contactUriParameters;
    QByteArray contactParameters;
    RawCaller::HeaderForm everyHeader = nullptr;
};

// "Name: value" with a tab after the colon.
QByteArray tabAfterTheColon(const QByteArray &line)
{
    const qsizetype colon = line.indexOf(':');
    return line.left(colon) + ":\t" + line.mid(colon + 1).trimmed();
}

// "Name: value" folded: at the value's first space, with a tab, or (a value without one) right after the colon.
// The proxy cannot take the headers it reads for its transactions and its challenge folded (Via, From, To,
// Call-ID, CSeq: it answers nothing or 500), so those stay on one line; the datagram gate's test hands the
// library a fold in every header.
QByteArray folded(const QByteArray &line)
{
    const qsizetype colon = line.indexOf(':');
    for (const char *kept : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"}) {
        if (line.startsWith(kept))
            return line;
    }
    const QByteArray value = line.mid(colon + 1).trimmed();
    const qsizetype space = value.indexOf(' ');
    if (space < 0)
        return line.left(colon) + ":\r\n " + value;
    return line.left(colon) + ": " + value.left(space) + "\r\n\t" + value.mid(space + 1);
}

std::vector<LawfulForm> lawfulForms()
{
    QByteArray recordRoutes;
    for (int i = 1; i <= 20; ++i)
        recordRoutes += "Record-Route: <sip:edge-" + QByteArray::number(i) + ".pbx.example.com;transport=udp;lr>\r\n";
    QByteArray longNames;
    for (const char *header : {"P-Asserted-Identity", "P-Preferred-Identity", "Referred-By", "Reply-To", "Diversion",
                               "Remote-Party-ID", "Record-Route", "Record-Route"})
        longNames += QByteArray(header) + ": <sip:1101@" + kLongestName + ">\r\n";
    std::vector<LawfulForm> forms;
    const auto add = [&](const char *name) -> LawfulForm & {
        forms.push_back(LawfulForm{});
        forms.back().name = name;
        return forms.back();
    };
    add("a tab before the length").lengthName = "Content-Length:\t";
    add("a tab after the length").afterLength = "\t";
    add("white space around the colon").lengthName = "Content-Length \t: \t";
    add("the compact l").lengthName = "l: ";
    add("any case").lengthName = "cONTENT-lENGTH: ";
    add("leading zeros").lengthName = "Content-Length: 000000";
    add("a folded length").lengthName = "Content-Length:\r\n ";
    add("a tab after every colon").everyHeader = &tabAfterTheColon;
    add("a fold in every header the proxy forwards folded").everyHeader = &folded;
    add("folded headers that are not the length").headerLines =
        "Subject: the weekly\r\n review\r\nX-Note: one,\r\n\ttwo\r\n";
    add("IPv6 hosts").headerLines =
        "P-Asserted-Identity: \"Nora Quill\" <sip:1101@[2001:db8::7]:5060;user=phone>\r\n"
        "Via: SIP/2.0/UDP [2001:db8::7]:5060;branch=z9hG4bK-v6;received=[2001:db8::7];rport=5060\r\n";
    LawfulForm &gruu = add("a GRUU and +sip.instance Contact");
    gruu.contactUriParameters = ";gr=urn:uuid:6d2b1c3e-aaaa-bbbb-cccc-0123456789ab";
    gruu.contactParameters = ";+sip.instance=\"<urn:uuid:6d2b1c3e-aaaa-bbbb-cccc-0123456789ab>\";expires=3600";
    add("20 Record-Routes").headerLines = recordRoutes;
    add("a Via chain").headerLines =
        "Via: SIP/2.0/UDP 10.0.0.8:5060;branch=z9hG4bK-a;received=10.0.0.8, SIP/2.0/TCP "
        "edge.pbx.example.com:5060;branch=z9hG4bK-b\r\nv: SIP/2.0/TLS [2001:db8::9]:5061;branch=z9hG4bK-c\r\n";
    LawfulForm &longNamed = add("a 255-byte host in 9 address headers");
    longNamed.headerLines = longNames;
    longNamed.contactHost = kLongestName;
    return forms;
}

// Each lawful form rings; `engine` is the core called, `ringing` how many calls rang so far, `budgetIsWhole`
// whether its door's budget for costly messages is whole (CallManager::doorCostlyBudgetIsWhole).
void expectEveryLawfulFormRings(quint16 proxyPort, const QString &password, linphone::Core &engine,
                                const QStringList &ringing, const std::function<bool()> &budgetIsWhole)
{
    for (const LawfulForm &form : lawfulForms()) {
        SCOPED_TRACE(form.name);
        // A costly form (the 255-byte hosts) is read only within the proxy's budget, which earlier costly
        // messages through it (a stream of the tests before, the proxy's retransmissions of it) may have spent:
        // lawful or not, it is then answered 503. Each form is sent once the budget is whole again. The budget
        // owes what those messages really took, ten times over in refill, and on a busy machine the ratio learned
        // from them counts as 1 again only minutes later: the wait has the suite's bound.
        EXPECT_EVENTUALLY(budgetIsWhole(), true, kSuiteBoundWaitMs);
        const qsizetype before = ringing.size();
        RawCaller caller(proxyPort, password);
        if (!form.contactHost.isEmpty())
            caller.setContactHost(form.contactHost);
        caller.setContactParameters(form.contactUriParameters, form.contactParameters);
        caller.setStatedLength(std::nullopt, form.afterLength);
        caller.setHeaderForm(form.everyHeader);
        ASSERT_TRUE(caller.call(form.headerLines, form.lengthName));
        EXPECT_TRUE(caller.waitForAnswer(180));
        EXPECT_EVENTUALLY(ringing.size(), before + 1);
        EXPECT_EQ(ringing.value(before), QStringLiteral("1101"));
        engine.terminateAllCalls();
        EXPECT_EVENTUALLY(engine.getCallsNb(), 0);
    }
}

// Calls in every lawful form (as RFC 3261's grammar allows and the proxy forwards them) ring, over UDP ...
TEST_F(SipDoor, EveryLawfulFormRings)
{
    const tarnel::SipDoor::Counts before = bed->client().doorCounts();
    expectEveryLawfulFormRings(bed->registrar()->port(), bed->registrar()->password(), *bed->clientCore(),
                               incomingCallers, [&] { return bed->client().doorCostlyBudgetIsWhole(); });
    EXPECT_EQ(bed->client().doorCounts().requestsRefused, before.requestsRefused);
    EXPECT_EQ(bed->client().doorCounts().overBudget, before.overBudget);
}

// ... and over TLS, where the connection carries on.
TEST_F(SipDoorTls, EveryLawfulFormRings)
{
    ASSERT_TRUE(registerEngine(QStringLiteral("localhost"))) << proxy.log().toStdString();
    const tarnel::SipDoor::Counts before = manager->doorCounts();
    expectEveryLawfulFormRings(proxy.port(), proxy.password(), *manager->core(), incomingCallers,
                               [&] { return manager->doorCostlyBudgetIsWhole(); });
    const tarnel::SipDoor::Counts after = manager->doorCounts();
    EXPECT_EQ(after.streamMessagesDropped, before.streamMessagesDropped);
    EXPECT_EQ(after.streamsClosed, before.streamsClosed);
    manager->stop();
}

} // namespace sip_door

namespace sip_door {

// A site whose SIP server is given by its address: over TLS the engine registers when the server's certificate
// names that address (verification kept: its CA is trusted), and is refused, saying why, when it names only a
// host name.
TEST(SipDoorTlsAddress, RegistersAtAnAddressTheCertificateNamesAndSaysWhyOtherwise)
{
    TARNEL_REQUIRE_PEER(Kamailio::isAvailable(true), "kamailio's TLS module (kamailio-tls-modules)");
    disableSipLogging();
    TestCertificateAuthority::shared().trust();
    const struct {
        const char *name;
        QStringList certificateNames;
        linphone::RegistrationState state;
        QString logged;
    } cases[] = {
        {"a certificate naming the address",
         {QStringLiteral("localhost"), QStringLiteral("127.0.0.1")},
         linphone::RegistrationState::Ok,
         QString()},
        {"a certificate naming a host alone",
         {QStringLiteral("localhost")},
         linphone::RegistrationState::Failed,
         QStringLiteral("the SIP server's certificate does not name the address 127.0.0.1 (it names DNS:localhost): "
                        "the connection to 127.0.0.1 is refused")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Kamailio proxy;
        Kamailio::Options options;
        options.tls = true;
        options.tlsNames = c.certificateNames;
        ASSERT_TRUE(proxy.start(options)) << proxy.log().toStdString();
        LogCapture log;
        CallManager manager(QStringLiteral("1001"));
        manager.createAndStart(testCustomizer());
        ASSERT_TRUE(manager.core());
        ASSERT_TRUE(manager.registerSip(SipAccount{QStringLiteral("1001"), proxy.password(), kHost,
                                                   QString::number(proxy.tlsPort()), SipConnectionMode::Tls}));
        auto state = [&] {
            const auto account = manager.core()->getDefaultAccount();
            return account ? account->getState() : linphone::RegistrationState::None;
        };
        EXPECT_EVENTUALLY(state(), c.state) << proxy.log().toStdString();
        if (!c.logged.isEmpty()) {
            EXPECT_TRUE(log.contains(c.logged)) << log.lines().join(QLatin1Char('\n')).toStdString();
        }
        manager.stop();
    }
}

} // namespace sip_door

namespace sip_door {

// The engine's UDP port is its own: another socket of the machine asking to share it (as another user's program
// could, the library binding it shareable) is refused, on any address.
TEST_F(SipDoor, NoOtherSocketBindsTheEnginesPort)
{
    const quint16 port = bed->clientCore()->getTransportsUsed()->getUdpPort();
    ASSERT_GT(port, 0);
    for (const QHostAddress &address : {QHostAddress(QHostAddress::AnyIPv4), QHostAddress(QHostAddress::LocalHost),
                                        QHostAddress(QHostAddress::AnyIPv6)}) {
        SCOPED_TRACE(address.toString().toStdString());
        QUdpSocket second;
        EXPECT_FALSE(second.bind(address, port, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
    }
    expectTheEngineStillRings();
}

} // namespace sip_door

namespace sip_door {

// The local ports of the call's media sockets (RTP and RTCP of each stream), as the media library holds them.
QList<quint16> mediaPortsOf(const std::shared_ptr<linphone::Call> &call)
{
    QList<quint16> ports;
    LinphoneCall *c = call->cPtr();
    for (int i = 0; i < linphone_call_get_stream_count(c); ++i) {
        for (RtpTransport *t :
             {linphone_call_get_meta_rtp_transport(c, i), linphone_call_get_meta_rtcp_transport(c, i)}) {
            const int fd = t ? t->t_getsocket(t) : -1;
            sockaddr_storage local{};
            socklen_t length = sizeof local;
            if (fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0)
                ports << (local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 &>(local).sin6_port)
                                                      : ntohs(reinterpret_cast<sockaddr_in &>(local).sin_port));
        }
    }
    return ports;
}

// Whether a socket asking to share (SO_REUSEADDR and SO_REUSEPORT, as another program could) binds the port.
bool sharingBinds(const QHostAddress &address, quint16 port)
{
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_storage at{};
    socklen_t length = 0;
    if (v6) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(at);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6.sin6_addr, bytes.c, 16);
        length = sizeof in6;
    } else {
        auto &in = reinterpret_cast<sockaddr_in &>(at);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof in;
    }
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&at), length) == 0;
    ::close(fd);
    return bound;
}

// A call's media ports are its own while it lasts: another socket of the machine asking to share them (on any
// address) is refused, on both sides of a call (the engine calling, and called).
TEST_F(SipDoor, NoOtherSocketBindsACallsMediaPorts)
{
    for (const bool incoming : {false, true}) {
        SCOPED_TRACE(incoming ? "called" : "calling");
        std::shared_ptr<linphone::Call> call;
        if (incoming) {
            const int before = int(incomingCallers.size());
            ASSERT_TRUE(bed->peer(kB).core()->invite("sip:1001@" + proxy().toStdString()));
            ASSERT_EVENTUALLY(incomingCallers.size() > before, true);
            call = bed->clientCore()->getCurrentCall() ? bed->clientCore()->getCurrentCall()
                                                       : bed->clientCore()->getCalls().front();
            ASSERT_EQ(call->acceptWithParams(bed->clientCore()->createCallParams(call)), 0);
        } else {
            call = bed->callConfirmed(kB);
        }
        ASSERT_TRUE(call);
        ASSERT_TRUE(waitForState(call, linphone::Call::State::StreamsRunning));
        const QList<quint16> ports = mediaPortsOf(call);
        ASSERT_GE(ports.size(), 2) << "an audio stream's RTP and RTCP";
        for (const quint16 port : ports) {
            for (const QHostAddress &address :
                 {QHostAddress(QHostAddress::AnyIPv4), QHostAddress(QHostAddress::LocalHost),
                  QHostAddress(QHostAddress::AnyIPv6)}) {
                SCOPED_TRACE(QStringLiteral("%1 port %2").arg(address.toString()).arg(port).toStdString());
                EXPECT_FALSE(sharingBinds(address, port));
            }
        }
        ASSERT_TRUE(bed->hangUpAll());
    }
}

} // namespace sip_door

namespace sip_door {

// Where the SIP library's reads would not pass through the door (here a library that binds its own first stands
// for it), the engine says why once its core is made and registers no account, saying why again.
TEST(SipDoorBindings, NoAccountRegistersWhenTheLibrarysReadsPassTheDoorBy)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtimes refuse RTLD_DEEPBIND";
#else
    void *probe = dlopen(TARNEL_SIP_READS_PROBE, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    ASSERT_TRUE(probe) << dlerror();
    disableSipLogging();
    const char *const guarded = std::exchange(CallManager::guardedSipLibrary, "libtarnel_sip_reads_probe.so");
    LogCapture log;
    CallManager manager(QStringLiteral("1001"));
    manager.createAndStart(testCustomizer());
    CallManager::guardedSipLibrary = guarded;
    ASSERT_TRUE(manager.core());
    const std::optional<QString> why = manager.doorBypassed();
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->startsWith(QStringLiteral("the SIP library's reads do not pass through the door (")));
    EXPECT_TRUE(why->contains(QStringLiteral("its bctbx_recvfrom goes to "))) << why->toStdString();
    EXPECT_FALSE(manager.registerSip(QStringLiteral("1001"), QStringLiteral("pw"), kHost, QStringLiteral("5999"),
                                     SipConnectionMode::Udp));
    EXPECT_TRUE(manager.core()->getAccountList().empty());
    EXPECT_TRUE(log.contains(*why + QStringLiteral(": no account will register")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(log.contains(*why + QStringLiteral(": the account is not registered")));
    manager.stop();
    dlclose(probe);
#endif
}

} // namespace sip_door
