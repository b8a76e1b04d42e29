// The engine's core off the main thread and at rest: made, configured and started on a thread of its own and
// handed to the main thread, and iterated every 20 ms only while something happens (a call, a registration
// under way, activity a moment ago); at rest as its SIP sockets receive and at the idle period otherwise.
#include "calling/CallManager.h"
#include "calling/HeapRelease.h"
#include "helpers/CallingTestKit.h"
#include "support/TestKit.h"

#include <QSignalSpy>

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

    ASSERT_EVENTUALLY(started.count(), 1, 30000);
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
    ASSERT_EVENTUALLY(started.count(), 2, 30000);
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
    ASSERT_EVENTUALLY(manager.iterateInterval(), CallManager::kIdleIterateIntervalMs, 10000);
    // Turning idle hands the heap's freed pages back.
    EXPECT_GT(freedHeapReleases(), releasesBefore);

    PeerCore peer(PeerCore::Options{QStringLiteral("bob"), false, true});
    ASSERT_TRUE(peer.start());
    peer.autoAccept = true;

    // A call of ours: fast at once, and as long as the call lasts.
    const auto call = manager.call(peer.address());
    ASSERT_TRUE(call);
    EXPECT_EQ(manager.iterateInterval(), CallManager::kDefaultIterateIntervalMs);
    ASSERT_EVENTUALLY(call->getState(), linphone::Call::State::StreamsRunning, 20000);
    EXPECT_EQ(manager.iterateInterval(), CallManager::kDefaultIterateIntervalMs);
    const quint64 releasesInCall = freedHeapReleases();
    manager.end(call);
    ASSERT_EVENTUALLY(call->getState(), linphone::Call::State::Released, 20000);
    ASSERT_EVENTUALLY(manager.iterateInterval(), CallManager::kIdleIterateIntervalMs, 10000);
    EXPECT_GT(freedHeapReleases(), releasesInCall) << "and so does the end of a call";

    // A call coming in to the idle core is seen at the idle pace, and from its first ring on it is fast.
    const int port = manager.core()->getTransportsUsed()->getUdpPort();
    const auto incoming =
        peer.core()->invite("sip:1001@127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(incoming);
    ASSERT_EVENTUALLY(manager.core()->getCallsNb(), 1, 20000);
    EXPECT_EQ(manager.iterateInterval(), CallManager::kDefaultIterateIntervalMs);
    manager.core()->terminateAllCalls();
    ASSERT_EVENTUALLY(manager.core()->getCallsNb(), 0, 20000);
    ASSERT_EVENTUALLY(manager.iterateInterval(), CallManager::kIdleIterateIntervalMs, 10000);

    // At rest the core is turned only at the idle period, two iterations a turn, apart from what its sockets
    // bring: at most one turn in three seconds.
    EXPECT_FALSE(manager.watchedSockets().empty());
    const quint64 wakesAtRest = manager.socketWakeCount();
    const quint64 iterationsAtRest = manager.iterationCount();
    test::processEventsFor(3000);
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
    ASSERT_EVENTUALLY(manager.iterateInterval(), kTenMinutes, 10000);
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
        ASSERT_EVENTUALLY(manager.core()->getCallsNb(), 1, 20000);
        const auto incoming = manager.core()->getCalls().front();
        EXPECT_EQ(incoming->getState(), linphone::Call::State::IncomingReceived);
        EXPECT_GT(manager.socketWakeCount(), wakes);
        EXPECT_EQ(manager.iterateInterval(), CallManager::kDefaultIterateIntervalMs);
        // The caller hears it ring.
        ASSERT_EVENTUALLY(outgoing->getState(), linphone::Call::State::OutgoingRinging, 20000);
        manager.end(incoming);
        ASSERT_EVENTUALLY(peer.core()->getCallsNb(), 0, 20000);
        ASSERT_EVENTUALLY(manager.core()->getCallsNb(), 0, 20000);
        ASSERT_EVENTUALLY(manager.iterateInterval(), kTenMinutes, 20000);
    }
    peer.stop();
    manager.stop();
    EXPECT_TRUE(manager.watchedSockets().empty());
}

} // namespace
