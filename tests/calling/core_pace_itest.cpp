// The engine's core off the main thread and at rest: made, configured and started on a thread of its own and
// handed to the main thread, and iterated every 20 ms only while something happens (a call, a registration
// under way, activity a moment ago); at rest as its SIP sockets receive and at the idle period otherwise.
#include "calling/CallManager.h"
#include "calling/HeapRelease.h"
#include "helpers/CallingTestKit.h"
#include "support/Sipp.h"
#include "support/TestKit.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <linphone++/linphone.hh>

using namespace tarnel;
using namespace tarnel::test;

namespace {

TEST(CorePace, ACoreMadeInTheBackgroundArrivesStartedOnTheMainThread)
{
    disableSipLogging();
    CallManager manager(QStringLiteral("1001"));
    QSignalSpy started(&manager, &CallManager::coreStarted);
    QSignalSpy failed(&manager, &CallManager::coreFailedToStart);

    manager.startInBackground(testCustomizer(false, false));
    // The main thread goes on at once: no core yet, and a second start while one is made does nothing.
    EXPECT_TRUE(manager.isStarting());
    EXPECT_EQ(manager.core(), nullptr);
    EXPECT_FALSE(manager.isIterating());
    manager.startInBackground(testCustomizer(false, false));
    manager.createAndStart(testCustomizer(false, false));
    EXPECT_EQ(manager.core(), nullptr);

    // The core's start ends in one of the two announcements, however long making it takes.
    ASSERT_EVENTUALLY(started.count() + failed.count(), 1, kSuiteBoundWaitMs);
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(failed.count(), 0);
    EXPECT_FALSE(manager.isStarting());
    ASSERT_NE(manager.core(), nullptr);
    EXPECT_EQ(manager.core()->getGlobalState(), linphone::GlobalState::On);
    EXPECT_TRUE(manager.isIterating());
    EXPECT_FALSE(manager.coreMadeOnMainThread());

    // A start abandoned by stop() leaves no core behind; the next one brings its own, announced once.
    manager.stop();
    EXPECT_EQ(manager.core(), nullptr);
    manager.startInBackground(testCustomizer(false, false));
    manager.stop();
    EXPECT_FALSE(manager.isStarting());
    manager.startInBackground(testCustomizer(false, false));
    ASSERT_EVENTUALLY(started.count() + failed.count(), 2, kSuiteBoundWaitMs);
    ASSERT_EQ(failed.count(), 0);
    ASSERT_NE(manager.core(), nullptr);
    manager.stop();
    drainEvents();
    EXPECT_EQ(started.count(), 2);
    EXPECT_EQ(manager.core(), nullptr);
}

TEST(CorePace, TheCoreIsIteratedFastOnlyWhileSomethingHappens)
{
    disableSipLogging();
    CallManager manager(QStringLiteral("1001"));
    manager.createAndStart(testCustomizer(false, false));
    ASSERT_NE(manager.core(), nullptr);
    EXPECT_TRUE(manager.coreMadeOnMainThread());
    manager.core()->setUseFiles(true);
    isolateMediaPorts(manager.core());
    // Fast right after the start, idle once nothing has happened for the hold (none here).
    EXPECT_EQ(manager.iterateInterval(), CallManager::kDefaultIterateIntervalMs);
    const quint64 releasesBefore = freedHeapReleases();
    manager.setIdleIterateInterval(CallManager::kIdleIterateIntervalMs, 0);
    ASSERT_EVENTUALLY(manager.iterateInterval(), CallManager::kIdleIterateIntervalMs);
    // Turning idle hands the heap's freed pages back.
    EXPECT_GT(freedHeapReleases(), releasesBefore);

    PeerCore peer(PeerCore::Options{QStringLiteral("bob"), false, true});
    ASSERT_TRUE(peer.start());
    peer.autoAccept = true;

    // A call of ours: fast at once, and as long as the call lasts.
    const auto call = manager.call(peer.address());
    ASSERT_TRUE(call);
    EXPECT_EQ(manager.iterateInterval(), CallManager::kDefaultIterateIntervalMs);
    ASSERT_EVENTUALLY(call->getState(), linphone::Call::State::StreamsRunning);
    EXPECT_EQ(manager.iterateInterval(), CallManager::kDefaultIterateIntervalMs);
    const quint64 releasesInCall = freedHeapReleases();
    manager.end(call);
    ASSERT_EVENTUALLY(call->getState(), linphone::Call::State::Released);
    ASSERT_EVENTUALLY(manager.iterateInterval(), CallManager::kIdleIterateIntervalMs);
    EXPECT_GT(freedHeapReleases(), releasesInCall) << "and so does the end of a call";

    // A call coming in to the idle core is seen at the idle pace, and from its first ring on it is fast.
    const int port = manager.core()->getTransportsUsed()->getUdpPort();
    const auto incoming =
        peer.core()->invite("sip:1001@127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(incoming);
    ASSERT_EVENTUALLY(manager.core()->getCallsNb(), 1);
    EXPECT_EQ(manager.iterateInterval(), CallManager::kDefaultIterateIntervalMs);
    manager.core()->terminateAllCalls();
    ASSERT_EVENTUALLY(manager.core()->getCallsNb(), 0);
    ASSERT_EVENTUALLY(manager.iterateInterval(), CallManager::kIdleIterateIntervalMs);

    // At rest the core is turned only at the idle period, two iterations a turn, apart from what its sockets
    // bring: at most one turn in three seconds.
    EXPECT_FALSE(manager.watchedSockets().empty());
    const quint64 wakesAtRest = manager.socketWakeCount();
    const quint64 iterationsAtRest = manager.iterationCount();
    tarnel::test::nothingHappensFor(
        3000, "Three seconds at rest watched, not a wait for a state: no turn comes without a reason", [&] {
            return (manager.iterationCount() - iterationsAtRest)
                <= (2u + 2 * (manager.socketWakeCount() - wakesAtRest));
        });
    EXPECT_LE(manager.iterationCount() - iterationsAtRest, 2u + 2 * (manager.socketWakeCount() - wakesAtRest));

    // A longer hold keeps it fast after activity; a request of ours is activity.
    manager.setIdleIterateInterval(CallManager::kIdleIterateIntervalMs, 60000);
    EXPECT_EQ(manager.iterateInterval(), CallManager::kIdleIterateIntervalMs);
    manager.unregister();
    EXPECT_EQ(manager.iterateInterval(), CallManager::kDefaultIterateIntervalMs);
    peer.stop();
    manager.stop();
}

// The idle period is only for the core's timers: whatever reaches its socket is taken at once, an INVITE rings
// and a second one after it too, with the next idle turn ten minutes away.
TEST(CorePace, AnIncomingCallRingsAtOnceWhileTheCoreRestsForMinutes)
{
    disableSipLogging();
    CallManager manager(QStringLiteral("1001"));
    manager.createAndStart(testCustomizer(false, false));
    ASSERT_NE(manager.core(), nullptr);
    manager.core()->setUseFiles(true);
    isolateMediaPorts(manager.core());
    constexpr int kTenMinutes = 600000;
    // No timer of the library's is due within the ten minutes: its keep-alives are off, and nothing registers.
    manager.core()->enableKeepAlive(false);
    manager.setIdleIterateInterval(kTenMinutes, 0);
    ASSERT_EVENTUALLY(manager.iterateInterval(), kTenMinutes);
    const int port = manager.core()->getTransportsUsed()->getUdpPort();
    ASSERT_GT(port, 0);
    EXPECT_FALSE(manager.watchedSockets().empty());

    PeerCore peer(PeerCore::Options{QStringLiteral("bob"), false, false});
    ASSERT_TRUE(peer.start());
    for (int ring = 1; ring <= 2; ++ring) {
        SCOPED_TRACE(ring);
        const quint64 wakes = manager.socketWakeCount();
        const auto outgoing = peer.core()->invite("sip:1001@127.0.0.1:" + std::to_string(port));
        ASSERT_TRUE(outgoing);
        ASSERT_EVENTUALLY(manager.core()->getCallsNb(), 1);
        const auto incoming = manager.core()->getCalls().front();
        EXPECT_EQ(incoming->getState(), linphone::Call::State::IncomingReceived);
        EXPECT_GT(manager.socketWakeCount(), wakes);
        EXPECT_EQ(manager.iterateInterval(), CallManager::kDefaultIterateIntervalMs);
        // The caller hears it ring.
        ASSERT_EVENTUALLY(outgoing->getState(), linphone::Call::State::OutgoingRinging);
        manager.end(incoming);
        ASSERT_EVENTUALLY(peer.core()->getCallsNb(), 0);
        ASSERT_EVENTUALLY(manager.core()->getCallsNb(), 0);
        ASSERT_EVENTUALLY(manager.iterateInterval(), kTenMinutes);
    }
    peer.stop();
    manager.stop();
    EXPECT_TRUE(manager.watchedSockets().empty());
}

} // namespace

namespace {

// A registrar played by sipp that grants 3 s, answers the registration and its first refresh, and then lets
// the second refresh go unanswered, listening on for its retransmissions.
const QString kShortGrantsThenSilence = QStringLiteral(R"(
<recv request="REGISTER"/>
<send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]reg[call_number]
[last_Call-ID:]
[last_CSeq:]
[last_Contact:];expires=3
Expires: 3
Content-Length: 0
]]></send>
<recv request="REGISTER"/>
<send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]reg[call_number]
[last_Call-ID:]
[last_CSeq:]
[last_Contact:];expires=3
Expires: 3
Content-Length: 0
]]></send>
<recv request="REGISTER"/>
<pause milliseconds="9000"/>
)");

// Each message sipp received: when (milliseconds since the first) and its first line, in order.
struct Received {
    qint64 atMs;
    QString firstLine;
    QString cseq;
};

std::vector<Received> receivedMessages(const QString &trace)
{
    std::vector<Received> got;
    QDateTime first;
    const QStringList blocks = trace.split(QStringLiteral("----------------------------------------------- "));
    for (const QString &block : blocks) {
        const QStringList lines = block.split(QLatin1Char('\n'));
        if (lines.size() < 3 || !lines.value(1).contains(QStringLiteral("message received")))
            continue;
        const QDateTime at = QDateTime::fromString(lines.first().trimmed().left(23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        if (!at.isValid())
            continue;
        if (!first.isValid())
            first = at;
        Received r{first.msecsTo(at), QString(), QString()};
        for (int i = 2; i < lines.size(); ++i) {
            const QString line = lines[i].trimmed();
            if (r.firstLine.isEmpty() && !line.isEmpty())
                r.firstLine = line;
            if (line.startsWith(QStringLiteral("CSeq:"), Qt::CaseInsensitive))
                r.cseq = line;
        }
        got.push_back(r);
    }
    return got;
}

// How late, at worst, the main loop ran a timer due every 50 ms while it was watched. The core's timers are served
// by the main loop's turns, so a busy machine (or a sanitizer) delays each of them by as much: a gap the core
// keeps on a machine that keeps pace is allowed that much more. A core that slept through its timer is late by
// seconds on a quiet machine all the same.
class LoopLateness
{
public:
    LoopLateness()
    {
        m_clock.start();
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.elapsed();
            m_worst = std::max(m_worst, now - m_last - kTickMs);
            m_last = now;
        });
        m_timer.start(kTickMs);
    }
    qint64 worstMs() const { return std::max(m_worst, m_clock.elapsed() - m_last - kTickMs); }

private:
    static constexpr int kTickMs = 50;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_worst = 0;
};

} // namespace

// The resting pace never passes a timer of the library's: with 3 s grants and the idle turn ten minutes away,
// each refresh leaves before the binding lapses, and an unanswered refresh is sent again on SIP's schedule
// (0.5, 1, 2, 4 s apart), not at the next idle turn.
TEST(CorePace, RefreshesAndRetransmissionsGoOnTimeWhileTheCoreRests)
{
    TARNEL_REQUIRE_PEER(test::Sipp::isAvailable(), "sipp (sip-tester)");
    disableSipLogging();
    // The core first: its start takes many seconds under a sanitizer on a busy machine, and the registrar's
    // scenario (some 15 s from the first REGISTER) must not be running meanwhile.
    CallManager manager(QStringLiteral("1001"));
    manager.createAndStart(testCustomizer(false, false));
    ASSERT_NE(manager.core(), nullptr);
    manager.core()->setUseFiles(true);
    isolateMediaPorts(manager.core());
    constexpr int kTenMinutes = 600000;
    manager.setIdleIterateInterval(kTenMinutes, 0);
    test::Sipp registrar;
    // Bounds only: sipp ends with its scenario.
    constexpr int kScenarioBoundSeconds = 120;
    ASSERT_TRUE(registrar.start(kShortGrantsThenSilence, QStringLiteral("u1"), QStringLiteral("127.0.0.1"), QString(),
                                kScenarioBoundSeconds));
    LoopLateness late;
    ASSERT_TRUE(manager.registerSip(
        SipAccount{"1001", "pw", "127.0.0.1", QString::number(registrar.port()), SipConnectionMode::Udp}));
    registrar.finish(kScenarioBoundSeconds * 1000);
    manager.stop();

    std::vector<Received> registers;
    for (const Received &r : receivedMessages(registrar.messages()))
        if (r.firstLine.startsWith(QStringLiteral("REGISTER ")))
            registers.push_back(r);
    ASSERT_GE(registers.size(), 3u) << registrar.messages().toStdString();
    // Each refresh goes within the 3 s its binding was granted for (at 90 %, 2.7 s), as late as the loop was.
    EXPECT_LT(registers[1].atMs - registers[0].atMs, 3000 + late.worstMs()) << "the loop late by " << late.worstMs();
    EXPECT_LT(registers[2].atMs - registers[1].atMs, 3000 + late.worstMs()) << "the loop late by " << late.worstMs();
    // The unanswered one is sent again, as the same request, at least four times within the 9 s that follow
    // (after 0.5, 1.5, 3.5 and 7.5 s).
    int again = 0;
    for (size_t i = 3; i < registers.size(); ++i)
        if (registers[i].cseq == registers[2].cseq && registers[i].atMs - registers[2].atMs < 8500 + late.worstMs())
            ++again;
    EXPECT_GE(again, 4) << registrar.messages().toStdString();
}

namespace {

// Keep-alives are datagrams of their own that sipp does not report: this registrar on a plain socket answers
// every REGISTER with the grant it is given and notes when each datagram came.
class KeepAliveRegistrar : public QObject
{
public:
    explicit KeepAliveRegistrar(int grantSeconds) : m_grant(grantSeconds)
    {
        m_socket.bind(QHostAddress::LocalHost, 0);
        m_clock.start();
        connect(&m_socket, &QUdpSocket::readyRead, this, [this] { read(); });
    }
    quint16 port() const { return m_socket.localPort(); }
    struct Datagram {
        qint64 atMs;
        bool isRegister;
    };
    std::vector<Datagram> got;

private:
    void read()
    {
        while (m_socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = m_socket.receiveDatagram();
            const QByteArray data = datagram.data();
            const bool isRegister = data.startsWith("REGISTER ");
            got.push_back({m_clock.elapsed(), isRegister});
            if (!isRegister)
                continue;
            QByteArrayList answer{"SIP/2.0 200 OK"};
            for (const QByteArray &line : data.split('\n')) {
                const QByteArray header = line.trimmed();
                const QByteArray name = header.left(header.indexOf(':')).toLower();
                if (name == "via" || name == "from" || name == "call-id" || name == "cseq")
                    answer << header;
                else if (name == "to")
                    answer << header + ";tag=r1";
                else if (name == "contact")
                    answer << header + ";expires=" + QByteArray::number(m_grant);
            }
            answer << "Expires: " + QByteArray::number(m_grant) << "Content-Length: 0" << "" << "";
            m_socket.writeDatagram(answer.join("\r\n"), datagram.senderAddress(), quint16(datagram.senderPort()));
        }
    }

    int m_grant;
    QUdpSocket m_socket;
    QElapsedTimer m_clock;
};

} // namespace

// The keep-alives keep their period while the core rests (here 2 s, with 5 s grants and the idle turn ten
// minutes away): from the registration on, no gap between two datagrams to the registrar is much longer.
TEST(CorePace, KeepAlivesKeepTheirPeriodWhileTheCoreRests)
{
    disableSipLogging();
    KeepAliveRegistrar registrar(5);
    ASSERT_NE(registrar.port(), 0);
    CallManager manager(QStringLiteral("1001"));
    auto customizer = testCustomizer(false, false);
    customizer.addConfigOverride(QStringLiteral("sip"), QStringLiteral("keepalive_period"), QStringLiteral("2000"));
    manager.createAndStart(customizer);
    ASSERT_NE(manager.core(), nullptr);
    isolateMediaPorts(manager.core());
    manager.setIdleIterateInterval(600000, 0);
    LoopLateness late;
    ASSERT_TRUE(manager.registerSip(
        SipAccount{"1001", "pw", "127.0.0.1", QString::number(registrar.port()), SipConnectionMode::Udp}));
    const auto gapsShort = [&] {
        for (size_t i = 1; i < registrar.got.size(); ++i)
            if (registrar.got[i].atMs - registrar.got[i - 1].atMs >= 2800 + late.worstMs())
                return false;
        return true;
    };
    tarnel::test::nothingHappensFor(
        12000, "Twelve seconds of rest watched, not a wait for a state: no gap between the datagrams may be long",
        gapsShort);
    manager.stop();

    ASSERT_FALSE(registrar.got.empty());
    EXPECT_TRUE(registrar.got.front().isRegister);
    int keepAlives = 0;
    for (size_t i = 1; i < registrar.got.size(); ++i) {
        keepAlives += registrar.got[i].isRegister ? 0 : 1;
        EXPECT_LT(registrar.got[i].atMs - registrar.got[i - 1].atMs, 2800 + late.worstMs())
            << i << ", the loop late by " << late.worstMs() << " ms";
    }
    // A refresh every 4.5 s; between them, keep-alives 2 s after each answer.
    EXPECT_GE(keepAlives, 4);
}
