// The merge request and holds on the wire, with sipp playing the PBX: what a SIP core as the other party would not
// show (the request's content type as written, the BYEs of a hang-up while the request is still unanswered, a
// hold the PBX refuses).
#include "calling/CallManager.h"
#include "calling/InfoRequestWatch.h"
#include "calling/QVKServerConference.h"
#include "calling/SipAccount.h"
#include "helpers/CallingTestKit.h"
#include "helpers/LoopbackBed.h"
#include "support/Kamailio.h"
#include "support/Sipp.h"
#include "support/TestCertificates.h"
#include "support/TestKit.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

using namespace tarnel;
using State = linphone::Call::State;

namespace {

// Whether the ACK of a request the PBX sent (by its CSeq, "1 ACK") has reached the call: the PBX's INVITE is
// over only then, and sipp takes nothing else on the call before it has sent it.
class AckWatch : public linphone::CallListener
{
public:
    explicit AckWatch(std::string cseq) : m_cseq(std::move(cseq)) {}
    void onAckProcessing(const std::shared_ptr<linphone::Call> &, const std::shared_ptr<linphone::Headers> &ack,
                         bool isReceived) override
    {
        if (isReceived && ack && ack->getValue("CSeq") == m_cseq)
            m_seen = true;
    }
    bool seen() const { return m_seen; }

private:
    const std::string m_cseq;
    std::atomic<bool> m_seen{false};
};

// The PBX answers the engine's call (plain RTP, PCMU) and takes the ACK.
const QString kAnswerTheCall = QStringLiteral(R"(
<recv request="INVITE"/>
<send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]pbx[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:pbx@[local_ip]:[local_port];transport=[transport]>
Content-Type: application/sdp
Content-Length: [len]

v=0
o=pbx 1 1 IN IP[local_ip_type] [local_ip]
s=-
c=IN IP[media_ip_type] [media_ip]
t=0 0
m=audio [media_port] RTP/AVP 0
a=rtpmap:0 PCMU/8000
]]></send>
<recv request="ACK"/>
)");

// The PBX's answer to the request it took last, with nothing in it.
const QString kOkToTheLast = QStringLiteral(R"(
<send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0
]]></send>
)");

// The PBX takes the merge request and answers it after afterMs (at once when 0).
QString answerTheInfo(int afterMs = 0)
{
    const QString pause = afterMs > 0 ? QStringLiteral("<pause milliseconds=\"%1\"/>\n").arg(afterMs) : QString();
    return QStringLiteral("\n<recv request=\"INFO\"/>\n") + pause + kOkToTheLast;
}

// The PBX takes the merge request, keeping the engine's address and its own ([$client], [$us]) for requests of
// its own on the call, and answers it at once.
const QString kAnswerTheInfoKeepingTheParties = QStringLiteral(R"(
<recv request="INFO">
  <action>
    <ereg regexp=".*" search_in="hdr" header="From:" assign_to="client"/>
    <ereg regexp=".*" search_in="hdr" header="To:" assign_to="us"/>
  </action>
</recv>
)") + kOkToTheLast;

// The PBX's own re-INVITE on the call as it bridges (to the parties kAnswerTheInfoKeepingTheParties kept), and its
// ACK once the engine answered: `before` comes before the INVITE, `sent` right after it, `beforeAck` before the ACK.
// The engine sends its answer again until the ACK reaches it, over TCP too (half a second, then a second later): an
// ACK a busy machine holds back past that (sipp once sent it 520 ms after the answer and ended its scenario on the
// resend) meets one or two resends, taken here; whatever the scenario waits for next is a request.
QString pbxReInvites(const QString &before, const QString &sent, const QString &beforeAck)
{
    return before + QStringLiteral(R"(
<send><![CDATA[
INVITE sip:1001@127.0.0.1;transport=[transport] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From:[$us]
To:[$client]
[last_Call-ID:]
CSeq: 1 INVITE
Contact: <sip:pbx@[local_ip]:[local_port];transport=[transport]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=pbx 1 2 IN IP[local_ip_type] [local_ip]
s=-
c=IN IP[media_ip_type] [media_ip]
t=0 0
m=audio [media_port] RTP/AVP 0
a=rtpmap:0 PCMU/8000
]]></send>
)") + sent + QStringLiteral(R"(
<recv response="100" optional="true"/>
<recv response="200"/>
)") + beforeAck + QStringLiteral(R"(
<send><![CDATA[
ACK sip:1001@127.0.0.1;transport=[transport] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From:[$us]
To:[$client]
[last_Call-ID:]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0
]]></send>
<recv response="200" optional="true"/>
<recv response="200" optional="true"/>
)");
}

// A moment (200 ms) between the engine's answer to the PBX's re-INVITE and the PBX's ACK, as a busy machine makes it:
// a resend of the answer that comes meanwhile (a machine busier still) is taken, and the ACK goes.
const QString kAMomentBeforeTheAck = QStringLiteral(R"(
<recv response="200" timeout="200" ontimeout="7"/>
<label id="7"/>
)");

// The message of the exchange that starts with the line, as sipp logged it ("" when there is none).
QString messageStartingWith(const QString &messages, const QString &firstLine)
{
    for (const QString &block : messages.split(QStringLiteral("-----------------------------------------------")))
        for (const QString &line : block.split(QLatin1Char('\n')))
            if (line.startsWith(firstLine))
                return block;
    return {};
}

// The PBX answers a re-INVITE of the engine's (the SDP's version, and its direction when there is one), takes
// the ACK.
QString answerTheReInvite(int sdpVersion, const QString &direction = QString())
{
    return QStringLiteral(R"(
<recv request="INVITE"/>
<send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:pbx@[local_ip]:[local_port];transport=[transport]>
Content-Type: application/sdp
Content-Length: [len]

v=0
o=pbx 1 %1 IN IP[local_ip_type] [local_ip]
s=-
c=IN IP[media_ip_type] [media_ip]
t=0 0
m=audio [media_port] RTP/AVP 0
a=rtpmap:0 PCMU/8000
%2]]></send>
<recv request="ACK"/>
)")
        .arg(sdpVersion)
        .arg(direction.isEmpty() ? QString() : QStringLiteral("a=%1\n").arg(direction));
}

// The PBX answers a hold (held sound).
const QString kAnswerTheHold = answerTheReInvite(3, QStringLiteral("recvonly"));

// The hang-up.
const QString kAnswerTheBye = QStringLiteral("\n<recv request=\"BYE\"/>\n") + kOkToTheLast;

// The hold, then the hang-up.
const QString kAnswerTheHoldAndTheBye = kAnswerTheHold + kAnswerTheBye;

// Waits for the file a step of sipp's makes without running the event loop: the engine does not turn meanwhile
// (as on a busy machine), and reads together whatever came in.
testing::AssertionResult appearsWhileTheEngineWaits(const QString &path)
{
    const QDeadlineTimer bound(test::kStateWaitMs);
    while (!QFileInfo::exists(path)) {
        if (bound.hasExpired())
            return testing::AssertionFailure() << path.toStdString() << " did not appear within " << test::kStateWaitMs
                                               << " ms";
        QThread::msleep(5);
    }
    return testing::AssertionSuccess();
}

} // namespace

class MergeInfoOnTheWire : public testing::Test
{
protected:
    void SetUp() override
    {
        TARNEL_REQUIRE_PEER(test::Sipp::isAvailable(), "sipp (sip-tester)");
        test::disableSipLogging();
        manager = std::make_unique<CallManager>(QStringLiteral("1001"));
        // TCP, so that nothing is retransmitted while the PBX holds its answers back; plain RTP like the PBX.
        manager->createAndStart(test::testCustomizer(/*tls*/ false, /*srtp*/ false));
        ASSERT_TRUE(manager->core());
        manager->core()->setUseFiles(true);
        test::isolateMediaPorts(manager->core());
    }
    void TearDown() override
    {
        if (manager && manager->core())
            manager->core()->terminateAllCalls();
        manager.reset();
    }

    // A call from the engine to the PBX, streaming.
    std::shared_ptr<linphone::Call> callThePbx(const test::Sipp &pbx)
    {
        const auto call = manager->call(QStringLiteral("sip:pbx@127.0.0.1:%1;transport=tcp").arg(pbx.port()));
        return call && test::waitForState(call, State::StreamsRunning) ? call : nullptr;
    }

    std::unique_ptr<CallManager> manager;
};

// The user hangs up while the PBX has not answered the merge request yet. The SIP library would send a second
// BYE for an answer that comes after the first one, so the engine ends the call once the answer is in: one
// BYE, after the answer, with nothing of the request in it.
TEST_F(MergeInfoOnTheWire, HangingUpBeforeTheRequestIsAnsweredSendsOneByeAfterTheAnswer)
{
    test::Sipp pbx;
    ASSERT_TRUE(pbx.start(kAnswerTheCall + answerTheInfo(500) + kAnswerTheBye + QStringLiteral(R"(
<recv request="BYE" timeout="1500" ontimeout="oneBye"/>
<recv request="CANCEL" timeout="10"/>
<label id="oneBye"/>
<pause milliseconds="10"/>
)"),
                          QStringLiteral("t1")));
    const auto call = callThePbx(pbx);
    ASSERT_TRUE(call) << pbx.output().toStdString();
    QVKServerConference conference(call, nullptr, manager->core());
    ASSERT_TRUE(conference.sendInfoForCall(call, false));
    manager->end(call);
    // A BYE while the PBX pauses before its answer is a message the scenario does not expect: it fails.
    EXPECT_TRUE(pbx.finish()) << pbx.output().toStdString() << pbx.messages().toStdString();
    EXPECT_TRUE(test::waitForState(call, State::Released));
    EXPECT_EQ(pbx.messages().count(QStringLiteral("\nBYE sip:")), 1) << pbx.messages().toStdString();
    EXPECT_FALSE(
        messageStartingWith(pbx.messages(), QStringLiteral("BYE sip:")).contains(QStringLiteral("Content-Type")));

    // The library writes the media subtype in lower case; only a header of the request's own could spell it
    // "mergeCall+xml", and the library then puts that header on every later request of the call (the BYE,
    // re-INVITEs with their SDP).
    const QString info = messageStartingWith(pbx.messages(), QStringLiteral("INFO sip:"));
    EXPECT_TRUE(info.contains(QStringLiteral("Content-Type: application/mergeCall+xml"), Qt::CaseInsensitive)) << info;
    EXPECT_EQ(info.count(QStringLiteral("Content-Type:"), Qt::CaseInsensitive), 1) << info;
}

// A PBX that never answers the request: the call still ends, after the wait.
TEST_F(MergeInfoOnTheWire, HangingUpEndsTheCallEvenWhenTheRequestIsNeverAnswered)
{
    manager->setRequestAnswerWait(300);
    test::Sipp pbx;
    ASSERT_TRUE(pbx.start(kAnswerTheCall + QStringLiteral(R"(
<recv request="INFO"/>)") + kAnswerTheBye,
                          QStringLiteral("t1")));
    const auto call = callThePbx(pbx);
    ASSERT_TRUE(call) << pbx.output().toStdString();
    QVKServerConference conference(call, nullptr, manager->core());
    ASSERT_TRUE(conference.sendInfoForCall(call, false));
    manager->end(call);
    manager->end(call); // a second hang-up while waiting changes nothing
    EXPECT_TRUE(pbx.finish()) << pbx.output().toStdString();
    EXPECT_TRUE(test::waitForState(call, State::Released));
}

// The user holds the call while the PBX has not answered the merge request yet (Hold and Answer pressed at
// that instant). The SIP library refuses a hold then; the engine holds the call once the answer is in, so the
// call does not stream on beside the next one.
TEST_F(MergeInfoOnTheWire, HoldingBeforeTheRequestIsAnsweredHoldsTheCallAfterTheAnswer)
{
    test::Sipp pbx;
    ASSERT_TRUE(pbx.start(kAnswerTheCall + answerTheInfo(500) + QStringLiteral(R"(
<recv request="INVITE"/>
<send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:pbx@[local_ip]:[local_port];transport=[transport]>
Content-Type: application/sdp
Content-Length: [len]

v=0
o=pbx 1 2 IN IP[local_ip_type] [local_ip]
s=-
c=IN IP[media_ip_type] [media_ip]
t=0 0
m=audio [media_port] RTP/AVP 0
a=rtpmap:0 PCMU/8000
a=recvonly
]]></send>
<recv request="ACK"/>)") + kAnswerTheBye,
                          QStringLiteral("t1")));
    const auto call = callThePbx(pbx);
    ASSERT_TRUE(call) << pbx.output().toStdString();
    QVKServerConference conference(call, nullptr, manager->core());
    ASSERT_TRUE(conference.sendInfoForCall(call, false));
    EXPECT_TRUE(manager->hold(call));
    EXPECT_TRUE(test::waitForState(call, State::Paused)) << pbx.output().toStdString();
    manager->end(call);
    EXPECT_TRUE(pbx.finish()) << pbx.output().toStdString() << pbx.messages().toStdString();
    EXPECT_TRUE(test::waitForState(call, State::Released));
}

// The PBX answers the merge request at once and then, as it bridges the conference, sends a re-INVITE of its
// own on the call. The library takes a hold right away then: it goes out at once, not after a wait for an
// answer that came long ago (the waits here are made longer than any wait of the test, so they could not hide).
TEST_F(MergeInfoOnTheWire, AHoldAfterThePbxsOwnReInviteGoesOutAtOnce)
{
    manager->setRequestAnswerWait(test::kSuiteBoundWaitMs);
    manager->setHoldWait(test::kSuiteBoundWaitMs);
    test::Sipp pbx;
    ASSERT_TRUE(pbx.start(kAnswerTheCall + kAnswerTheInfoKeepingTheParties
                              + pbxReInvites(QStringLiteral("<pause milliseconds=\"100\"/>\n"), QString(),
                                             kAMomentBeforeTheAck)
                              + kAnswerTheHoldAndTheBye,
                          QStringLiteral("t1")));
    const auto call = callThePbx(pbx);
    // sipp's own account of what it sent and received, for every failure: at load the PBX once ended its scenario
    // early, and nothing said why.
    const auto sippLog = [&] { return pbx.logSoFar().toStdString(); };
    ASSERT_TRUE(call) << sippLog();
    const auto acked = std::make_shared<AckWatch>("1 ACK");
    call->addListener(acked);
    QVKServerConference conference(call, nullptr, manager->core());
    ASSERT_TRUE(conference.sendInfoForCall(call, false));
    // The PBX's re-INVITE is the last thing the call heard, it streams on, and the PBX has sent its ACK: sipp
    // sends it a moment after the 200 (as a busy machine makes it), and takes no other request before it.
    const auto reInvited = [&] {
        return QString::fromStdString(InfoRequestWatch::lastReceivedCSeq(call)).startsWith(QStringLiteral("1 "))
            && call->getState() == State::StreamsRunning && acked->seen();
    };
    ASSERT_EVENTUALLY(reInvited(), true) << sippLog();

    EXPECT_TRUE(manager->hold(call));
    // Nothing waits here: a hold held back for the waits would not be taken within the wait for it.
    EXPECT_TRUE(test::waitForState(call, State::Paused)) << sippLog();
    manager->end(call);
    EXPECT_TRUE(pbx.finish()) << sippLog();
    EXPECT_TRUE(test::waitForState(call, State::Released));
}

// The PBX answers the merge request and sends its own re-INVITE right behind it while the engine does not turn (a
// busy machine): the engine reads both together, the re-INVITE last. The answer is the request's own all the same:
// the hang-up goes out at once (the waits are made longer than any wait of the test, so a hang-up held back for
// them never goes out here). The PBX marks that it has the request (@GOT@), gives the engine a moment to stop
// turning, and marks that its answer and re-INVITE are out (@SENT@).
TEST_F(MergeInfoOnTheWire, AHangUpAfterTheAnswerReadTogetherWithThePbxsReInviteGoesOutAtOnce)
{
    manager->setRequestAnswerWait(test::kSuiteBoundWaitMs);
    const QTemporaryDir marks;
    ASSERT_TRUE(marks.isValid());
    const QString got = marks.filePath(QStringLiteral("got"));
    const QString sent = marks.filePath(QStringLiteral("sent"));
    test::Sipp pbx;
    ASSERT_TRUE(pbx.start(kAnswerTheCall + QStringLiteral(R"(
<recv request="INFO">
  <action>
    <ereg regexp=".*" search_in="hdr" header="From:" assign_to="client"/>
    <ereg regexp=".*" search_in="hdr" header="To:" assign_to="us"/>
    <exec command="touch @GOT@"/>
  </action>
</recv>
<pause milliseconds="300"/>
)").replace(QStringLiteral("@GOT@"), got) + kOkToTheLast
                              + pbxReInvites(QString(),
                                             QStringLiteral("<nop><action><exec command=\"touch %1\"/></action></nop>\n")
                                                 .arg(sent),
                                             QString())
                              + kAnswerTheBye,
                          QStringLiteral("t1")));
    const auto call = callThePbx(pbx);
    ASSERT_TRUE(call) << pbx.output().toStdString();
    const auto acked = std::make_shared<AckWatch>("1 ACK");
    call->addListener(acked);
    QVKServerConference conference(call, nullptr, manager->core());
    ASSERT_TRUE(conference.sendInfoForCall(call, false));
    ASSERT_EVENTUALLY(QFileInfo::exists(got), true) << "the merge request never reached the PBX; " << pbx.logSoFar().toStdString();
    // The engine does not turn until both are out.
    ASSERT_TRUE(appearsWhileTheEngineWaits(sent)) << "the PBX never sent its answer and re-INVITE; "
                                                  << pbx.logSoFar().toStdString();
    ASSERT_EVENTUALLY(acked->seen() && call->getState() == State::StreamsRunning, true)
        << pbx.output().toStdString() << pbx.messages().toStdString();
    EXPECT_EQ(InfoRequestWatch::lastReceivedCSeq(call), "1 INVITE") << "the re-INVITE was not the last message read";
    EXPECT_FALSE(InfoRequestWatch::awaitingAnswer(call)) << "the answer to the merge request went unheard";
    manager->end(call);
    EXPECT_TRUE(test::waitForState(call, State::Released)) << "the hang-up was held back; " << pbx.messages().toStdString();
    EXPECT_TRUE(pbx.finish()) << pbx.output().toStdString() << pbx.messages().toStdString();
}

// The PBX answers the merge request only after 6 s, longer than a hang-up waits for it. The hold asked for at
// once goes out after that answer, and the call is held: the library would have refused it before, and left
// the call half held.
TEST_F(MergeInfoOnTheWire, AHoldWhileTheRequestIsAnsweredLateGoesOutAfterTheAnswer)
{
    test::Sipp pbx;
    ASSERT_TRUE(pbx.start(kAnswerTheCall + answerTheInfo(6000) + kAnswerTheHoldAndTheBye, QStringLiteral("t1")));
    const auto call = callThePbx(pbx);
    ASSERT_TRUE(call) << pbx.output().toStdString();
    QVKServerConference conference(call, nullptr, manager->core());
    QSignalSpy refused(manager.get(), &CallManager::holdRefused);
    ASSERT_TRUE(conference.sendInfoForCall(call, false));
    EXPECT_TRUE(manager->hold(call));
    EXPECT_TRUE(manager->holdPending(call));
    EXPECT_TRUE(test::waitForState(call, State::Paused)) << pbx.output().toStdString();
    EXPECT_FALSE(manager->holdPending(call));
    EXPECT_EQ(refused.count(), 0);
    manager->end(call);
    EXPECT_TRUE(pbx.finish()) << pbx.output().toStdString() << pbx.messages().toStdString();
    EXPECT_TRUE(test::waitForState(call, State::Released));
}

// A PBX that never answers: the hold does not go out half-way; it is refused, said so, and the call streams on.
// Resumed before it went out, a hold is dropped and never goes out.
TEST_F(MergeInfoOnTheWire, AHoldThatCannotGoOutIsRefusedAndOneTakenBackNeverGoesOut)
{
    manager->setHoldWait(1500);
    manager->setRequestAnswerWait(300);
    test::Sipp pbx;
    ASSERT_TRUE(pbx.start(kAnswerTheCall + QStringLiteral(R"(
<recv request="INFO"/>
)") + kAnswerTheBye,
                          QStringLiteral("t1")));
    const auto call = callThePbx(pbx);
    ASSERT_TRUE(call) << pbx.output().toStdString();
    QVKServerConference conference(call, nullptr, manager->core());
    QSignalSpy refused(manager.get(), &CallManager::holdRefused);
    ASSERT_TRUE(conference.sendInfoForCall(call, false));

    EXPECT_TRUE(manager->hold(call));
    EXPECT_TRUE(manager->cancelHold(call));
    EXPECT_FALSE(manager->holdPending(call));
    EXPECT_TRUE(manager->hold(call));
    ASSERT_EVENTUALLY(refused.count(), 1);
    EXPECT_EQ(refused.at(0).at(0).value<std::shared_ptr<linphone::Call>>(), call);
    EXPECT_FALSE(manager->holdPending(call));
    EXPECT_EQ(call->getState(), State::StreamsRunning);
    manager->end(call);
    // An INVITE (a hold sent after all) is a message the scenario does not expect: it fails.
    EXPECT_TRUE(pbx.finish()) << pbx.output().toStdString() << pbx.messages().toStdString();
    EXPECT_TRUE(test::waitForState(call, State::Released));
}

namespace {

// The PBX refuses a hold with 491: its own re-INVITE crossed ours (as it does when it bridges a merge).
const QString kRefuseTheHoldAsCrossing = QStringLiteral(R"(
<recv request="INVITE"/>
<send><![CDATA[
SIP/2.0 491 Request Pending
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0
]]></send>
<recv request="ACK"/>
)");

} // namespace

// The hold crossed the PBX's own request and was refused (491). The library gives up on it and the call goes on
// streaming beside the one the user turned to; the engine asks again after the wait RFC 3261 gives, and the call
// is held.
TEST_F(MergeInfoOnTheWire, AHoldRefusedAsCrossingThePbxsRequestIsAskedAgainAndHolds)
{
    test::Sipp pbx;
    ASSERT_TRUE(pbx.start(kAnswerTheCall + kRefuseTheHoldAsCrossing + kAnswerTheHoldAndTheBye, QStringLiteral("t1")));
    const auto call = callThePbx(pbx);
    ASSERT_TRUE(call) << pbx.output().toStdString();
    QSignalSpy refused(manager.get(), &CallManager::holdRefused);
    EXPECT_TRUE(manager->hold(call));
    ASSERT_EVENTUALLY(manager->holdPending(call), true) << "the refused hold is to be asked again";
    EXPECT_EQ(call->getState(), State::StreamsRunning);
    EXPECT_TRUE(test::waitForState(call, State::Paused)) << pbx.output().toStdString();
    EXPECT_FALSE(manager->holdPending(call));
    EXPECT_EQ(refused.count(), 0);
    manager->end(call);
    EXPECT_TRUE(pbx.finish()) << pbx.output().toStdString() << pbx.messages().toStdString();
    EXPECT_TRUE(test::waitForState(call, State::Released));
    EXPECT_EQ(pbx.messages().count(QStringLiteral("a=sendonly")), 2) << pbx.messages().toStdString();
}

// A PBX that refuses every hold: asked again a bounded number of times, then refused, said so, and the call
// streams on with nothing left waiting.
TEST_F(MergeInfoOnTheWire, AHoldRefusedEveryTimeIsGivenUpAndSaidSo)
{
    static_assert(CallManager::kHoldRetries == 3, "the scenario refuses the first hold and each of its retries");
    test::Sipp pbx;
    ASSERT_TRUE(pbx.start(kAnswerTheCall + kRefuseTheHoldAsCrossing + kRefuseTheHoldAsCrossing
                              + kRefuseTheHoldAsCrossing + kRefuseTheHoldAsCrossing + kAnswerTheBye,
                          QStringLiteral("t1")));
    const auto call = callThePbx(pbx);
    ASSERT_TRUE(call) << pbx.output().toStdString();
    QSignalSpy refused(manager.get(), &CallManager::holdRefused);
    EXPECT_TRUE(manager->hold(call));
    ASSERT_EVENTUALLY(refused.count(), 1, 30000) << pbx.output().toStdString();
    EXPECT_EQ(refused.at(0).at(0).value<std::shared_ptr<linphone::Call>>(), call);
    EXPECT_EQ(call->getState(), State::StreamsRunning);
    EXPECT_FALSE(manager->holdPending(call));
    manager->end(call);
    // A fifth hold is a message the scenario does not expect: it fails.
    EXPECT_TRUE(pbx.finish()) << pbx.output().toStdString() << pbx.messages().toStdString();
    EXPECT_TRUE(test::waitForState(call, State::Released));
}

namespace {

// The PBX takes back a call it held (sending again), then the hang-up.
const QString kAnswerTheResumeAndTheBye = answerTheReInvite(4) + kAnswerTheBye;

} // namespace

// The PBX has both merge requests and ends the other call's leg before its answer to the held call's request
// reaches the engine (the two cross on the way, as they do on a busy PBX). The engine then takes the held call
// back as the conference; the library refuses that re-INVITE while the request is unanswered, so it goes out
// once the answer is in, and the conference starts.
TEST_F(MergeInfoOnTheWire, TheHeldCallIsTakenBackAsTheConferenceOnceItsRequestIsAnswered)
{
    test::Sipp held;
    ASSERT_TRUE(held.start(kAnswerTheCall + kAnswerTheHold + answerTheInfo(2000) + kAnswerTheResumeAndTheBye,
                           QStringLiteral("t1")));
    test::Sipp other;
    ASSERT_TRUE(other.start(kAnswerTheCall + kAnswerTheInfoKeepingTheParties + QStringLiteral(R"(
<pause milliseconds="300"/>
<send><![CDATA[
BYE sip:1001@127.0.0.1;transport=[transport] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From:[$us]
To:[$client]
[last_Call-ID:]
CSeq: 1 BYE
Max-Forwards: 70
Content-Length: 0
]]></send>
<recv response="200"/>
)"),
                            QStringLiteral("t1")));
    const auto heldCall = callThePbx(held);
    ASSERT_TRUE(heldCall) << held.output().toStdString();
    ASSERT_TRUE(manager->hold(heldCall));
    ASSERT_TRUE(test::waitForState(heldCall, State::Paused)) << held.output().toStdString();
    const auto otherCall = callThePbx(other);
    ASSERT_TRUE(otherCall) << other.output().toStdString();

    QVKServerConference conference(otherCall, heldCall, manager->core());
    conference.setCallManager(manager.get());
    conference.start();
    EXPECT_TRUE(test::waitForState(otherCall, State::Released)) << other.output().toStdString();
    ASSERT_EVENTUALLY(conference.startTime().isValid(), true)
        << "the held call never streamed as the conference; " << held.output().toStdString()
        << held.messages().toStdString();
    EXPECT_EQ(conference.conferenceCall(), heldCall);
    EXPECT_EQ(heldCall->getState(), State::StreamsRunning);
    manager->end(heldCall);
    EXPECT_TRUE(held.finish()) << held.output().toStdString() << held.messages().toStdString();
    EXPECT_TRUE(other.finish()) << other.output().toStdString() << other.messages().toStdString();
    EXPECT_TRUE(test::waitForState(heldCall, State::Released));
}

namespace {

// The PBX refuses a hold with this status (not 491), and takes the hang-up the engine may send after it.
QString refuseTheHold(int code, const QString &reason)
{
    return QStringLiteral(R"(
<recv request="INVITE"/>
<send><![CDATA[
SIP/2.0 %1 %2
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0
]]></send>
<recv request="ACK"/>
)")
        .arg(code)
        .arg(reason);
}

} // namespace

// A hold that fails otherwise than by crossing the PBX's own request is never asked again (it would fail as
// surely, a time-out every 30 s while the call sends no sound): the call is given back to the user at once as it
// was, streaming, and the engine says so. A 408 or a 481 says the dialog is gone (the other phone never answered,
// or no longer knows the call): the call ends, and the engine says that.
TEST_F(MergeInfoOnTheWire, AHoldThatFailsOtherwiseThanByCrossingIsNotAskedAgain)
{
    struct Case {
        int code;
        const char *reason;
        bool ends;
    };
    const Case cases[] = {
        {488, "Not Acceptable Here", false},
        {500, "Server Internal Error", false},
        {408, "Request Timeout", true},
        {481, "Call/Transaction Does Not Exist", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        test::Sipp pbx;
        // A second hold is a message the scenario does not expect: it fails.
        ASSERT_TRUE(pbx.start(kAnswerTheCall + refuseTheHold(c.code, QString::fromLatin1(c.reason))
                                  // A call ended for a dialog gone ends here (the library sends no BYE for a
                                  // 481; one for a 408 finds the PBX gone).
                                  + (c.ends ? QString() : kAnswerTheBye),
                              QStringLiteral("t1")));
        const auto call = callThePbx(pbx);
        ASSERT_TRUE(call) << pbx.output().toStdString();
        QSignalSpy refused(manager.get(), &CallManager::holdRefused);
        QSignalSpy lost(manager.get(), &CallManager::holdLostCall);
        EXPECT_TRUE(manager->hold(call));
        ASSERT_EVENTUALLY(refused.count() + lost.count(), 1)
            << "; the call is " << testing::PrintToString(call->getState()) << " ("
            << (call->getErrorInfo() ? call->getErrorInfo()->getProtocolCode() : 0) << "); "
            << pbx.output().toStdString() << pbx.messages().toStdString();
        EXPECT_FALSE(manager->holdPending(call)) << "a hold refused with " << c.code << " is asked again";
        if (c.ends) {
            EXPECT_EQ(lost.count(), 1);
            EXPECT_TRUE(test::waitForState(call, State::Released)) << pbx.messages().toStdString();
        } else {
            EXPECT_EQ(refused.count(), 1);
            EXPECT_EQ(call->getState(), State::StreamsRunning);
            manager->end(call);
        }
        EXPECT_TRUE(pbx.finish()) << pbx.output().toStdString() << pbx.messages().toStdString();
        EXPECT_TRUE(test::waitForState(call, State::Released));
    }
}

namespace {

// The PBX (1101, behind kamailio over UDP) calls the engine: its INVITE, the proxy's challenge, the INVITE again
// with the digest answer; the engine's answer, whose route set the later requests follow.
QString pbxCallsThroughTheProxy(const QString &password)
{
    const QString sdp = QStringLiteral("v=0\n"
                                       "o=pbx 1 1 IN IP[local_ip_type] [local_ip]\n"
                                       "s=-\n"
                                       "c=IN IP[media_ip_type] [media_ip]\n"
                                       "t=0 0\n"
                                       "m=audio [media_port] RTP/AVP 0\n"
                                       "a=rtpmap:0 PCMU/8000\n");
    const auto invite = [&](int cseq, bool auth) {
        return QStringLiteral("<send retrans=\"500\"><![CDATA[\n"
                              "INVITE sip:1001@127.0.0.1:[remote_port] SIP/2.0\n"
                              "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                              "From: <sip:1101@127.0.0.1>;tag=[pid]pbx[call_number]\n"
                              "To: <sip:1001@127.0.0.1>\n"
                              "Call-ID: [call_id]\n"
                              "CSeq: %1 INVITE\n"
                              "Contact: <sip:1101@[local_ip]:[local_port]>\n"
                              "Max-Forwards: 70\n"
                              "%2"
                              "Content-Type: application/sdp\n"
                              "Content-Length: [len]\n\n")
                   .arg(cseq)
                   .arg(auth ? QStringLiteral("[authentication username=1101 password=%1]\n").arg(password)
                             : QString())
            + sdp + QStringLiteral("]]></send>\n");
    };
    return invite(1, false) + QStringLiteral(R"(
<recv response="407" auth="true"/>
<send><![CDATA[
ACK sip:1001@127.0.0.1:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:1101@127.0.0.1>;tag=[pid]pbx[call_number]
To: <sip:1001@127.0.0.1>[peer_tag_param]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0
]]></send>
)") + invite(2, true)
        + QStringLiteral(R"(
<recv response="100" optional="true"/>
<recv response="180" optional="true"/>
<recv response="200" rrs="true"/>
<send><![CDATA[
ACK [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:1101@127.0.0.1>;tag=[pid]pbx[call_number]
To: <sip:1001@127.0.0.1>[peer_tag_param]
Call-ID: [call_id]
CSeq: 2 ACK
[routes]
Max-Forwards: 70
Content-Length: 0
]]></send>
)");
}

// The PBX answers the merge request and, in the same breath, bridges: its own re-INVITE right behind the answer
// (as a PBX that bridges at once does), then the hang-up. It marks that it has the request (@GOT@), gives the
// engine a moment to stop turning (a busy machine's; less than the request's first retransmission over UDP), and
// marks that its answer and re-INVITE are out (@SENT@: the proxy took the re-INVITE, and relays it as it says so).
const QString kAnswerTheInfoAndReInviteBackToBack = QStringLiteral(R"(
<recv request="INFO"><action><exec command="touch @GOT@"/></action></recv>
<pause milliseconds="300"/>
<send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0
]]></send>
<send retrans="500"><![CDATA[
INVITE [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:1101@127.0.0.1>;tag=[pid]pbx[call_number]
To: <sip:1001@127.0.0.1>[peer_tag_param]
Call-ID: [call_id]
CSeq: 3 INVITE
[routes]
Contact: <sip:1101@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=pbx 1 2 IN IP[local_ip_type] [local_ip]
s=-
c=IN IP[media_ip_type] [media_ip]
t=0 0
m=audio [media_port] RTP/AVP 0
a=rtpmap:0 PCMU/8000
]]></send>
<recv response="100"><action><exec command="touch @SENT@"/></action></recv>
<recv response="200"/>
<send><![CDATA[
ACK [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:1101@127.0.0.1>;tag=[pid]pbx[call_number]
To: <sip:1001@127.0.0.1>[peer_tag_param]
Call-ID: [call_id]
CSeq: 3 ACK
[routes]
Max-Forwards: 70
Content-Length: 0
]]></send>
<recv request="BYE"/>
<send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0
]]></send>
)");

} // namespace

// The engine registered at kamailio over UDP or TLS (the parameter), and the PBX (sipp) behind it.
class MergeInfoBehindTheProxy : public testing::TestWithParam<SipConnectionMode>
{
protected:
    void SetUp() override
    {
        const bool tls = GetParam() == SipConnectionMode::Tls;
        TARNEL_REQUIRE_PEER(test::Sipp::isAvailable(), "sipp (sip-tester)");
        TARNEL_REQUIRE_PEER(test::Kamailio::isAvailable(tls), "kamailio (and its TLS module)");
        test::Kamailio::Options options;
        // The PBX's answer and its re-INVITE reach the engine in the order sent.
        options.inOrder = true;
        options.tls = tls;
        ASSERT_TRUE(proxy.start(options)) << proxy.log().toStdString();
        if (tls)
            test::TestCertificateAuthority::shared().trust();
        test::disableSipLogging();
        manager = std::make_unique<CallManager>(QStringLiteral("1001"));
        manager->createAndStart(test::testCustomizer(tls, /*srtp*/ false));
        ASSERT_TRUE(manager->core());
        manager->core()->setUseFiles(true);
        test::isolateMediaPorts(manager->core());
        ASSERT_TRUE(manager->registerSip(SipAccount{QStringLiteral("1001"), proxy.password(),
                                                    tls ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1"),
                                                    QString::number(tls ? proxy.tlsPort() : proxy.port()),
                                                    GetParam()}));
        ASSERT_TRUE(test::waitFor(
            "the engine's registration",
            [&] {
                const auto account = manager->core()->getDefaultAccount();
                return account ? account->getState() : linphone::RegistrationState::None;
            },
            linphone::RegistrationState::Ok))
            << proxy.log().toStdString();
    }
    void TearDown() override
    {
        if (manager && manager->core())
            manager->core()->terminateAllCalls();
        manager.reset();
    }

    QString proxyAddress() const { return QStringLiteral("127.0.0.1:%1").arg(proxy.port()); }

    test::Kamailio proxy;
    std::unique_ptr<CallManager> manager;
};

// The PBX answers the merge request and sends its own re-INVITE right behind the answer, so the engine reads both
// in one turn. The answer is the request's own, whatever came after it: the hang-up goes out at once (the waits
// are made longer than any wait of the test, so a hang-up held back for them never goes out here).
TEST_P(MergeInfoBehindTheProxy, AHangUpAfterTheAnswerAndThePbxsReInviteInOneTurnGoesOutAtOnce)
{
    manager->setRequestAnswerWait(test::kSuiteBoundWaitMs);
    // The PBX marks here that it has sent its answer and its re-INVITE.
    const QTemporaryDir marks;
    ASSERT_TRUE(marks.isValid());
    const QString got = marks.filePath(QStringLiteral("got"));
    const QString sent = marks.filePath(QStringLiteral("sent"));
    test::Sipp pbx;
    ASSERT_TRUE(pbx.start(pbxCallsThroughTheProxy(proxy.password())
                              + QString(kAnswerTheInfoAndReInviteBackToBack)
                                    .replace(QStringLiteral("@GOT@"), got)
                                    .replace(QStringLiteral("@SENT@"), sent),
                          QStringLiteral("u1"), QStringLiteral("127.0.0.1"), proxyAddress(), 60));
    std::shared_ptr<linphone::Call> call;
    ASSERT_EVENTUALLY((call = manager->core()->getCurrentCall()) && call->getState() == State::IncomingReceived, true)
        << pbx.output().toStdString() << pbx.messages().toStdString();
    manager->accept(call, false);
    ASSERT_TRUE(test::waitForState(call, State::StreamsRunning)) << pbx.messages().toStdString();
    const auto acked = std::make_shared<AckWatch>("3 ACK");
    call->addListener(acked);
    QVKServerConference conference(call, nullptr, manager->core());
    ASSERT_TRUE(conference.sendInfoForCall(call, false));
    ASSERT_EVENTUALLY(QFileInfo::exists(got), true) << "the merge request never reached the PBX";
    // The engine does not turn until both are in (as on a busy machine): it reads them in one turn.
    ASSERT_TRUE(appearsWhileTheEngineWaits(sent)) << "the PBX never sent its answer and re-INVITE";
    ASSERT_EVENTUALLY(acked->seen() && call->getState() == State::StreamsRunning, true)
        << pbx.output().toStdString() << pbx.messages().toStdString();
    EXPECT_FALSE(InfoRequestWatch::awaitingAnswer(call)) << "the answer to the merge request went unheard";
    manager->end(call);
    EXPECT_TRUE(test::waitForState(call, State::Released)) << "the hang-up was held back; " << pbx.messages().toStdString();
    EXPECT_TRUE(pbx.finish()) << pbx.output().toStdString() << pbx.messages().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Transports, MergeInfoBehindTheProxy,
                         testing::Values(SipConnectionMode::Udp, SipConnectionMode::Tls),
                         [](const testing::TestParamInfo<SipConnectionMode> &info) {
                             return std::string(info.param == SipConnectionMode::Tls ? "Tls" : "Udp");
                         });
