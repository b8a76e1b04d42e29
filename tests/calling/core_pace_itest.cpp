// The engine's core off the main thread and at rest: made, configured and started on a thread of its own and
// handed to the main thread, and iterated every 20 ms only while something happens (a call, a registration
// under way, activity a moment ago), at the idle period otherwise.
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

    // A longer hold keeps it fast after activity; a request of ours is activity.
    manager.setIdleIterateInterval(CallManager::kIdleIterateIntervalMs, 60000);
    EXPECT_EQ(manager.iterateInterval(), CallManager::kIdleIterateIntervalMs);
    manager.unregister();
    EXPECT_EQ(manager.iterateInterval(), CallManager::kDefaultIterateIntervalMs);
    peer.stop();
    manager.stop();
}

} // namespace
