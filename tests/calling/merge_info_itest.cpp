// The merge request and holds on the wire, with sipp playing the PBX: what a SIP core as the other party would not
// show (the request's content type as written, the BYEs of a hang-up while the request is still unanswered, a
// hold the PBX refuses).
#include "calling/CallManager.h"
#include "calling/InfoRequestWatch.h"
#include "calling/QVKServerConference.h"
#include "helpers/CallingTestKit.h"
#include "helpers/LoopbackBed.h"
#include "support/Sipp.h"
#include "support/TestKit.h"

#include <QSignalSpy>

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
    ASSERT_TRUE(pbx.start(kAnswerTheCall + kAnswerTheInfoKeepingTheParties + QStringLiteral(R"(
<pause milliseconds="100"/>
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
<recv response="100" optional="true"/>
<recv response="200"/>
<pause milliseconds="200"/>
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
)") + kAnswerTheHoldAndTheBye,
                          QStringLiteral("t1")));
    const auto call = callThePbx(pbx);
    ASSERT_TRUE(call) << pbx.output().toStdString();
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
    ASSERT_EVENTUALLY(reInvited(), true) << pbx.output().toStdString();

    EXPECT_TRUE(manager->hold(call));
    // Nothing waits here: a hold held back for the waits would not be taken within the wait for it.
    EXPECT_TRUE(test::waitForState(call, State::Paused)) << pbx.output().toStdString();
    manager->end(call);
    EXPECT_TRUE(pbx.finish()) << pbx.output().toStdString() << pbx.messages().toStdString();
    EXPECT_TRUE(test::waitForState(call, State::Released));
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
