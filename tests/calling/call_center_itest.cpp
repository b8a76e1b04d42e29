// The call list and the transfers on real SIP cores: the program's engine (the client, 1001) and two parties,
// B (2002) and C (2003), registered at kamailio on loopback, shared by all tests of this program.
#include "calling/QVKCallCenter.h"
#include "foundation/NotificationCenter.h"
#include "helpers/LoopbackBed.h"
#include "support/TestKit.h"

#include <gtest/gtest.h>

using namespace tarnel;
using tarnel::test::waitForState;
using tarnel::test::waitUntil;
using State = linphone::Call::State;
using CallPtr = std::shared_ptr<linphone::Call>;

namespace {

// Counts the call center's announcements against the engine's call-state events.
class CallCenterCounter : public QObject
{
public:
    CallCenterCounter()
    {
        auto &center = NotificationCenter::defaultCenter();
        center.addObserver(QVKCallCenter::kDidUpdateCalls, this, [this](const Notification &) { ++updates; });
        center.addObserver(AppCoreDelegate::kCallStatsUpdate, this, [this](const Notification &) { ++callEvents; });
    }
    int updates = 0;
    int callEvents = 0;
};

// Names numbers as the directory would, and remembers what it was asked.
class FakeResolver : public ContactNameResolving
{
public:
    QString resolve(const QString &number) override
    {
        asked << number;
        return names.value(number);
    }
    QMap<QString, QString> names;
    QStringList asked;
};

// The wrapped calls of the list, in order.
std::vector<CallPtr> listed(const QVKCallCenter &center)
{
    std::vector<CallPtr> out;
    for (const auto &wrapper : center.calls())
        out.push_back(wrapper->lpCall());
    return out;
}

std::vector<CallPtr> coreCalls(const std::shared_ptr<linphone::Core> &core)
{
    const auto calls = core->getCalls();
    return {calls.begin(), calls.end()};
}

// The peer's only call, when it has exactly one.
CallPtr onlyCall(const test::PeerCore &peer)
{
    const auto calls = peer.core()->getCalls();
    return calls.size() == 1 ? calls.front() : nullptr;
}

std::string describe(const std::shared_ptr<linphone::Core> &core)
{
    std::string out;
    for (const auto &call : core->getCalls())
        out += call->getRemoteAddress()->asStringUriOnly() + " state " + std::to_string(int(call->getState())) + "; ";
    return out;
}

bool talksTo(const test::PeerCore &peer, const QString &otherUser)
{
    const CallPtr call = onlyCall(peer);
    return call && call->getState() == State::StreamsRunning
        && call->getRemoteAddress()->getUsername() == otherUser.toStdString();
}

} // namespace

class CallCenterTest : public test::RegistrarBedTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(RegistrarBedTest::SetUp());
        if (IsSkipped())
            return;
        resolver = std::make_shared<FakeResolver>();
        center = std::make_unique<QVKCallCenter>(&bed->client(), resolver);
    }
    void TearDown() override
    {
        center.reset();
        RegistrarBedTest::TearDown();
    }

    // Places a call from the client and waits until it streams and the peer has the ACK.
    CallPtr callFromClient(const QString &peer) { return bed->callConfirmed(peer); }

    std::shared_ptr<FakeResolver> resolver;
    std::unique_ptr<QVKCallCenter> center;
};

TEST_F(CallCenterTest, TheListFollowsTheCoreAndKeepsEachCallsWrapper)
{
    CallCenterCounter counter;
    const CallPtr toB = callFromClient(kB);
    ASSERT_TRUE(toB);
    // Every call-state event rebuilt the list and announced it twice.
    EXPECT_GT(counter.callEvents, 0);
    EXPECT_EQ(counter.updates, 2 * counter.callEvents);
    ASSERT_EQ(listed(*center), std::vector<CallPtr>{toB});
    const auto wrapperB = center->calls().front();
    // No current call was set: the core's current call was taken.
    EXPECT_EQ(center->currentCall(), toB);

    // A second call puts the first on hold; the list follows the core's order and keeps B's wrapper.
    const CallPtr toC = callFromClient(kC);
    ASSERT_TRUE(toC);
    ASSERT_TRUE(waitForState(toB, State::Paused));
    EXPECT_EQ(listed(*center), coreCalls(bed->clientCore()));
    ASSERT_EQ(center->calls().size(), 2);
    EXPECT_EQ(center->qvkCall(toB), wrapperB);
    ASSERT_TRUE(center->qvkCall(toC));
    EXPECT_NE(center->qvkCall(toC), wrapperB);
    EXPECT_FALSE(center->qvkCall(nullptr));
    // A current call that has not ended stays current, whatever the events were about.
    EXPECT_EQ(center->currentCall(), toB);
    EXPECT_EQ(counter.updates, 2 * counter.callEvents);

    // Taking a call out of the list announces nothing; the next rebuild brings it back in a new wrapper.
    const int before = counter.updates;
    center->removeCall(toB);
    EXPECT_EQ(listed(*center), std::vector<CallPtr>{toC});
    EXPECT_EQ(counter.updates, before);
    center->updateCalls();
    EXPECT_EQ(counter.updates, before + 1);
    ASSERT_EQ(center->calls().size(), 2);
    EXPECT_NE(center->qvkCall(toB), wrapperB);

    // A conference change rebuilds once.
    test::LogCapture log;
    const int beforeConference = counter.updates;
    NotificationCenter::defaultCenter().post(QVKServerConference::kDidChange);
    EXPECT_EQ(counter.updates, beforeConference + 1);
    EXPECT_TRUE(log.contains("[QVKCallCenter] server call did change, call center will update calls"));
    EXPECT_TRUE(log.contains("[QVKCallCenter] updateCall: callCenter.calls.count = 2"));
}

TEST_F(CallCenterTest, WhenTheCurrentCallEndsTheNextListedCallBecomesCurrent)
{
    const CallPtr toB = callFromClient(kB);
    const CallPtr toC = callFromClient(kC);
    ASSERT_TRUE(toB && toC);
    center->setCurrentCall(toB);
    bed->client().end(toB);
    ASSERT_TRUE(waitForState(toB, State::Released));
    EXPECT_EQ(center->currentCall(), toC);
    EXPECT_EQ(listed(*center), std::vector<CallPtr>{toC});

    // The only call ends: no call is left, and none is current.
    bed->client().end(toC);
    ASSERT_TRUE(waitForState(toC, State::Released));
    EXPECT_TRUE(center->calls().isEmpty());
    EXPECT_FALSE(center->currentCall());
}

TEST_F(CallCenterTest, ToggleHoldsAStreamingCallAndResumesAPausedOne)
{
    test::LogCapture log;
    const CallPtr toB = callFromClient(kB);
    ASSERT_TRUE(toB);
    center->toggle(toB);
    // While it is on its way to hold, another toggle does nothing.
    ASSERT_EQ(toB->getState(), State::Pausing);
    center->toggle(toB);
    ASSERT_TRUE(waitForState(toB, State::Paused));
    ASSERT_TRUE(waitForState(onlyCall(bed->peer(kB)), State::PausedByRemote));

    center->toggle(toB);
    ASSERT_EQ(toB->getState(), State::Resuming);
    center->toggle(toB);
    ASSERT_TRUE(waitForState(toB, State::StreamsRunning));
    EXPECT_TRUE(waitForState(onlyCall(bed->peer(kB)), State::StreamsRunning));

    center->toggle(nullptr);
    EXPECT_FALSE(log.contains("Fail to toggle call"));
}

TEST_F(CallCenterTest, BlindTransferHandsTheCallOver)
{
    test::LogCapture log;
    const CallPtr toB = callFromClient(kB);
    ASSERT_TRUE(toB);
    // Without a current call nothing happens.
    center->setCurrentCall(nullptr);
    center->blindTransfer(bed->address(kC));
    EXPECT_FALSE(log.contains("blind call to"));

    // A target the library cannot use is refused; the failure is only logged and the call goes on.
    center->setCurrentCall(toB);
    center->blindTransfer(QString());
    EXPECT_TRUE(log.contains("[QVKCallCenter] Fail to tranfer call"));
    EXPECT_EQ(center->currentCall(), toB);
    EXPECT_EQ(toB->getState(), State::StreamsRunning);
    log.clear();

    center->blindTransfer(bed->address(kC));
    EXPECT_TRUE(log.contains("[QVKCallCenter] blind call to " + bed->address(kC)));
    // B calls C and they talk; the client is out of it.
    ASSERT_EVENTUALLY(talksTo(bed->peer(kB), kC) && talksTo(bed->peer(kC), kB), true, 30000)
        << "B: " << describe(bed->peer(kB).core()) << " C: " << describe(bed->peer(kC).core());
    ASSERT_EVENTUALLY(bed->clientCore()->getCallsNb(), 0, 30000);
    EXPECT_FALSE(log.contains("Fail to tranfer call"));

    // A call that has ended cannot be handed over.
    center->setCurrentCall(toB);
    center->blindTransfer(bed->address(kC));
    EXPECT_TRUE(log.contains("[QVKCallCenter] Fail to tranfer call"));
    EXPECT_EQ(center->currentCall(), toB);
}

TEST_F(CallCenterTest, AttendedTransferConnectsTheHeldCallToTheConsultedParty)
{
    test::LogCapture log;
    const CallPtr toB = callFromClient(kB);
    ASSERT_TRUE(toB);
    center->setCurrentCall(toB);
    const QString c = bed->address(kC);
    resolver->names[c] = QStringLiteral("Carol");

    center->startConsultingCall(c, false);
    EXPECT_EQ(resolver->asked, QStringList{c});
    EXPECT_EQ(center->transferFromCall(), toB);
    const CallPtr consulting = center->consultingCall();
    ASSERT_TRUE(consulting);
    ASSERT_TRUE(waitForState(consulting, State::StreamsRunning));
    ASSERT_TRUE(waitForState(toB, State::Paused));
    // The consultation call came into the list through the engine's events.
    EXPECT_TRUE(center->qvkCall(consulting));

    // With only one of the two calls known, nothing happens.
    center->setConsultingCall(nullptr);
    center->transferConsultingCall();
    EXPECT_EQ(center->transferFromCall(), toB);
    center->setConsultingCall(consulting);

    center->transferConsultingCall();
    EXPECT_FALSE(center->transferFromCall());
    EXPECT_FALSE(center->consultingCall());
    ASSERT_EVENTUALLY(talksTo(bed->peer(kB), kC) && talksTo(bed->peer(kC), kB), true, 30000)
        << "B: " << describe(bed->peer(kB).core()) << " C: " << describe(bed->peer(kC).core())
        << " client: " << describe(bed->clientCore());
    ASSERT_EVENTUALLY(bed->clientCore()->getCallsNb(), 0, 30000);
    EXPECT_FALSE(log.contains("Fail to tranfer call to the consultative call"));
    // The consultation call carried the name the directory gave the number.
    EXPECT_EQ(bed->peer(kC).displayNames.value(0), QStringLiteral("Carol"));

    // A refused transfer (here: both calls have ended) keeps both calls for another try.
    center->setTransferFromCall(toB);
    center->setConsultingCall(consulting);
    center->transferConsultingCall();
    EXPECT_TRUE(log.contains("[QVKCallCenter] Fail to tranfer call to the consultative call"));
    EXPECT_EQ(center->transferFromCall(), toB);
    EXPECT_EQ(center->consultingCall(), consulting);
}

TEST_F(CallCenterTest, AConsultationCallThatCannotBePlacedLeavesTheCallToHandOver)
{
    const CallPtr toB = callFromClient(kB);
    ASSERT_TRUE(toB);
    // Without a current call the first step does nothing.
    center->setCurrentCall(nullptr);
    center->startConsultingCall(bed->address(kC), false);
    EXPECT_FALSE(center->transferFromCall());
    EXPECT_TRUE(resolver->asked.isEmpty());

    center->setCurrentCall(toB);
    center->startConsultingCall(QStringLiteral("sip:<>"), false);
    EXPECT_EQ(center->transferFromCall(), toB);
    EXPECT_FALSE(center->consultingCall());
}

TEST(CallCenterWithoutEngine, HasNoCallsAndDoesNothing)
{
    CallCenterCounter counter;
    test::LogCapture log;
    QVKCallCenter center(nullptr, nullptr);
    center.updateCalls();
    EXPECT_TRUE(center.calls().isEmpty());
    EXPECT_EQ(counter.updates, 1);
    EXPECT_TRUE(log.contains("[QVKCallCenter] updateCall: callCenter.calls.count = 0"));
    center.blindTransfer(QStringLiteral("2001"));
    center.startConsultingCall(QStringLiteral("2001"), false);
    center.transferConsultingCall();
    EXPECT_FALSE(center.transferFromCall());
    EXPECT_FALSE(center.consultingCall());
    EXPECT_FALSE(log.contains("blind call"));

    // A call-state event without a core leaves nothing current.
    NotificationCenter::defaultCenter().post(AppCoreDelegate::kCallStatsUpdate);
    EXPECT_FALSE(center.currentCall());
    EXPECT_EQ(counter.updates, 3);
}
