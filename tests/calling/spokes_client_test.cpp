/*
 * Tests SpokesClient against a simulated headset runtime, SpokesDriver, which both keep static
 * state and are reset around every test. Each test drives the driver by attaching or detaching
 * headsets, pressing buttons and changing states. It then checks what the driver recorded
 * (sessions, sinks, listener callbacks, held device references, mute commands) and which mute and
 * call notifications reached the fixture. The fixture captures console lines through a hook that
 * may run on the runtime thread, so those lines sit behind a mutex. Notifications are read through
 * takeEvents, which first lets every queued main-thread task run.
 */
#include "calling/SpokesClient.h"
#include "calling/SpokesEventHandler.h"
#include "foundation/Console.h"
#include "foundation/NotificationCenter.h"
#include "foundation/headset/SpokesSdk.h"

#include "support/TestKit.h"
#include "support/headset/SpokesDriver.h"

#include <QMutex>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace tarnel;
using spokes::SpokesDriver;
using tarnel::test::waitUntil;

namespace {

// Holds the console lines and the notifications of one test; SetUp and TearDown bracket the static
// state of client and driver so no session, sink or headset leaks from one test into the next.
class SpokesClientTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Both resets come before any hook is installed, so nothing left from an earlier test is
        // printed into this test's lines.
        SpokesClient::resetForTesting();
        SpokesDriver::reset();
        // The hook can be called from the runtime's thread while the test reads on its own, hence
        // the lock; a listener trace printed off the runtime thread is counted so a test can
        // demand that count stays zero.
        console::setOutputForTesting([this](const QString &line) {
            QMutexLocker lock(&m_mutex);
            m_lines << line;
            if (line.endsWith(QLatin1String("Device Listener event")) && !SpokesDriver::isRuntimeThread())
                ++m_sinkCallsOffRuntimeThread;
        });
        // Both observers are registered under m_context, so the single removeObserver in TearDown
        // takes them away together.
        auto &center = NotificationCenter::defaultCenter();
        center.addObserver(SpokesEventHandler::kDidReceiveMuteEvent, &m_context,
                           [this](const Notification &n) { record(QStringLiteral("mute"), n); });
        center.addObserver(SpokesEventHandler::kDidReceiveCallEvent, &m_context,
                           [this](const Notification &n) { record(QStringLiteral("call"), n); });
    }

    void TearDown() override
    {
        SpokesClient::resetForTesting();
        SpokesDriver::reset();
        // An empty hook is installed so that a late line cannot reach the lambda that captured
        // this fixture after it is destroyed.
        console::setOutputForTesting({});
        NotificationCenter::defaultCenter().removeObserver(&m_context);
    }

    // Counts every notification delivered off the main thread and every one that carries an object
    // or user info; tests expect both counts to stay at zero. The onEvent hook lets a test act at
    // the moment of delivery.
    void record(const QString &what, const Notification &n)
    {
        m_events << what;
        if (!isMainThread())
            ++m_eventsOffMainThread;
        if (n.object.isValid() || !n.userInfo.isEmpty())
            ++m_eventsWithPayload;
        if (onEvent)
            onEvent(what);
    }

    // Every headset event reported so far has been queued for the main thread before the driver returned;
    // a marker queued now runs after all of them.
    void settle()
    {
        // The marker is queued behind every event already posted; waiting up to 30000 ms for it to
        // run means all earlier events have been recorded.
        bool done = false;
        runOnMainThread([&done] { done = true; });
        // Being an ASSERT inside a void helper, a timeout returns from settle only, and the
        // calling test goes on with whatever was recorded.
        ASSERT_EVENTUALLY(done, true, 30000);
    }

    QStringList takeEvents()
    {
        // Settling first makes the returned list complete for everything the driver has reported
        // so far.
        settle();
        QStringList out;
        // The swap empties m_events, so each call returns only the events since the previous call;
        // the per-case loops rely on this.
        out.swap(m_events);
        return out;
    }

    QStringList printed()
    {
        // A copy is returned under the lock, so the caller can search it while the hook keeps
        // appending.
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }

    void clearPrinted()
    {
        QMutexLocker lock(&m_mutex);
        m_lines.clear();
    }

    // Empty unless a test sets it; record calls it after counting, with "mute" or "call".
    std::function<void(const QString &)> onEvent;
    QStringList m_events;
    int m_eventsOffMainThread = 0;
    int m_eventsWithPayload = 0;
    QMutex m_mutex;
    QStringList m_lines;
    int m_sinkCallsOffRuntimeThread = 0;
    // Used only as the observer key for NotificationCenter.
    QObject m_context;
};

// The exact line start prints when it finds no headset; tests check for its presence or absence.
const QString kNoDeviceLine = QStringLiteral("there is no active devices, please attach one then run the app again");

TEST_F(SpokesClientTest, NoHeadsetAtStartCompletesAndMuteDoesNothing)
{
    // With no headset, start still opens exactly one session named "Sample client", installs one
    // call-event sink and one session-manager sink, and the driver records session id 1 as routed.
    SpokesClient client;
    client.start();

    EXPECT_TRUE(SpokesClient::hasSession());
    EXPECT_FALSE(SpokesClient::hasAttachedHeadset());
    EXPECT_EQ(SpokesDriver::sessionNames(), QStringList{QStringLiteral("Sample client")});
    EXPECT_EQ(SpokesDriver::callEventSinkCount(), 1);
    EXPECT_EQ(SpokesDriver::sessionManagerSinkCount(), 1);
    EXPECT_EQ(SpokesDriver::routedSessionId(), std::optional<std::int32_t>(1));
    EXPECT_TRUE(printed().contains(kNoDeviceLine));

    // With nothing attached, muting sends no call command, leaves isHeadSetMuted false and takes
    // no device reference.
    client.muteHeadSet(true);
    EXPECT_FALSE(SpokesDriver::callCommandMute().has_value()) << "nothing is muted without a headset";
    EXPECT_FALSE(client.isHeadSetMuted());
    EXPECT_EQ(SpokesDriver::heldDeviceReferences(), 0);
}

TEST_F(SpokesClientTest, HeadsetAddedLaterIsUsed)
{
    SpokesClient client;
    client.start();
    // Attached after start, the headset reaches the client through a session-manager event on the
    // runtime, so the test waits for it instead of checking at once.
    const int id = SpokesDriver::attachHeadset(QStringLiteral("Voyager"));
    ASSERT_EVENTUALLY(SpokesClient::hasAttachedHeadset(), true, 30000);
    EXPECT_EQ(SpokesDriver::deviceListenerCallbackCount(id), 1);
    EXPECT_TRUE(printed().contains(QStringLiteral("OnDeviceStateChanged Session Manager event")));
    EXPECT_TRUE(printed().contains(QStringLiteral("DeviceListenerEventSink constructor")));

    SpokesDriver::pressHeadsetButton(spokes::HeadsetButtonTalk);
    // takeEvents settles first, so the single "call" is the only event the press produced.
    EXPECT_EQ(takeEvents(), QStringList{QStringLiteral("call")});

    // Muting acts on the headset and on the call command; isHeadSetMuted is expected to read back
    // the same value both ways.
    client.muteHeadSet(true);
    EXPECT_TRUE(SpokesDriver::headsetMuted(id));
    EXPECT_EQ(SpokesDriver::callCommandMute(), std::optional<bool>(true));
    EXPECT_TRUE(client.isHeadSetMuted());
    client.muteHeadSet(false);
    EXPECT_FALSE(SpokesDriver::headsetMuted(id));
    EXPECT_EQ(SpokesDriver::callCommandMute(), std::optional<bool>(false));
    EXPECT_FALSE(client.isHeadSetMuted());
}

TEST_F(SpokesClientTest, HeadsetPresentAtStartIsAttachedAtOnce)
{
    // Attached before start, the headset is picked up within start itself, so no waiting is needed
    // and the no-device line must be absent.
    const int id = SpokesDriver::attachHeadset();
    SpokesClient client;
    client.start();
    EXPECT_TRUE(SpokesClient::hasAttachedHeadset());
    EXPECT_FALSE(printed().contains(kNoDeviceLine));
    EXPECT_EQ(SpokesDriver::deviceListenerCallbackCount(id), 1);
    EXPECT_EQ(SpokesDriver::heldDeviceReferences(), 1);
}

TEST_F(SpokesClientTest, DetachTakesTheCallbackBackAndSilencesTheHeadset)
{
    SpokesClient client;
    const int id = SpokesDriver::attachHeadset();
    client.start();
    ASSERT_TRUE(SpokesClient::hasAttachedHeadset());

    // Detaching removes the listener callback and releases the held reference; the client learns
    // of it asynchronously.
    SpokesDriver::detachHeadset(id);
    ASSERT_EVENTUALLY(SpokesClient::hasAttachedHeadset(), false, 30000);
    EXPECT_EQ(SpokesDriver::deviceListenerCallbackCount(), 0);
    EXPECT_EQ(SpokesDriver::heldDeviceReferences(), 0);

    client.muteHeadSet(true);
    EXPECT_FALSE(SpokesDriver::callCommandMute().has_value());
    EXPECT_FALSE(client.isHeadSetMuted());
    // After detach, a button press must give no event, which shows the old listener is gone.
    SpokesDriver::pressHeadsetButton(spokes::HeadsetButtonTalk);
    EXPECT_TRUE(takeEvents().isEmpty());

    // Plugged in again: used again.
    SpokesDriver::attachHeadset();
    ASSERT_EVENTUALLY(SpokesClient::hasAttachedHeadset(), true, 30000);
    SpokesDriver::pressHeadsetButton(spokes::HeadsetButtonMute);
    EXPECT_EQ(takeEvents(), QStringList{QStringLiteral("mute")});
}

TEST_F(SpokesClientTest, ButtonsAndStatesMapToEvents)
{
    SpokesDriver::attachHeadset();
    SpokesClient client;
    client.start();

    struct Case {
        const char *what;
        std::function<void()> act;
        QStringList events;
    };
    const QStringList none;
    const QStringList mute{QStringLiteral("mute")};
    const QStringList call{QStringLiteral("call")};
    // Raw codes are paired with the events each must give; base, ATD and unlisted headset codes
    // must give none, and the one headset mute press must give two mute events.
    const Case cases[] = {
        {"call button", [] { SpokesDriver::pressHeadsetButton(7); }, call},
        {"mute button", [] { SpokesDriver::pressHeadsetButton(5); }, mute},
        {"other button", [] { SpokesDriver::pressHeadsetButton(3); }, none},
        {"muted state", [] { SpokesDriver::changeHeadsetState(5); }, mute},
        {"unmuted state", [] { SpokesDriver::changeHeadsetState(6); }, mute},
        {"other state", [] { SpokesDriver::changeHeadsetState(4); }, none},
        {"base button 5", [] { SpokesDriver::pressBaseButton(5); }, none},
        {"base button 7", [] { SpokesDriver::pressBaseButton(7); }, none},
        {"base state 5", [] { SpokesDriver::changeBaseState(5); }, none},
        {"ATD state 6", [] { SpokesDriver::changeATDState(6); }, none},
        {"mute pressed on the headset", [] { SpokesDriver::pressMuteButtonOnHeadset(); }, mute + mute},
    };
    // Each case is taken on its own through takeEvents, so one case's events cannot leak into the
    // next case's comparison.
    for (const Case &c : cases) {
        c.act();
        EXPECT_EQ(takeEvents(), c.events) << c.what;
    }
    EXPECT_EQ(m_eventsWithPayload, 0) << "the notifications carry no sender and no user info";

    // Every listener callback, the base and ATD ones included, must still leave a trace line, and
    // a line reading "4" must appear.
    const QStringList lines = printed();
    for (const char *line :
         {"onHeadsetButtonPressed Device Listener event", "onHeadsetStateChanged Device Listener event",
          "onBaseButtonPressed Device Listener event", "onBaseStateChanged Device Listener event",
          "onATDStateChanged Device Listener event", "4"})
        EXPECT_TRUE(lines.contains(QLatin1String(line))) << line;
}

TEST_F(SpokesClientTest, EventsArriveOnTheMainThreadInTheHeadsetsOrder)
{
    SpokesDriver::attachHeadset();
    SpokesClient client;
    client.start();
    // What the in-call screen does with a mute event: read the headset's state on the main thread.
    QList<bool> mutedSeen;
    // Reads the mute state at the moment each mute notification arrives, as a screen would; both
    // readings are expected to be true.
    onEvent = [&](const QString &what) {
        if (what == QLatin1String("mute"))
            mutedSeen << client.isHeadSetMuted();
    };

    SpokesDriver::pressHeadsetButton(7);
    SpokesDriver::pressMuteButtonOnHeadset();
    SpokesDriver::pressHeadsetButton(7);
    // The events must arrive in the order the driver reported them, across several presses.
    EXPECT_EQ(takeEvents(), (QStringList{"call", "mute", "mute", "call"}));
    EXPECT_EQ(m_eventsOffMainThread, 0);
    // Zero means every listener trace line was printed from within the runtime's own thread.
    EXPECT_EQ(m_sinkCallsOffRuntimeThread, 0) << "the runtime called back on its own thread";
    EXPECT_EQ(mutedSeen, (QList<bool>{true, true}));
}

TEST_F(SpokesClientTest, ASecondSignInKeepsTheOneSessionAndDoesNotDoubleEvents)
{
    SpokesDriver::attachHeadset();
    auto first = std::make_unique<SpokesClient>();
    first->start();
    auto second = std::make_unique<SpokesClient>();
    second->start();
    first.reset(); // the root manager replaces its client at the next sign-in

    // After the second start and the first client's destruction, there must still be one session,
    // one sink of each kind and one listener callback, so presses are not doubled.
    EXPECT_EQ(SpokesDriver::sessionNames().size(), 1);
    EXPECT_EQ(SpokesDriver::callEventSinkCount(), 1);
    EXPECT_EQ(SpokesDriver::sessionManagerSinkCount(), 1);
    EXPECT_EQ(SpokesDriver::deviceListenerCallbackCount(), 1);

    SpokesDriver::pressHeadsetButton(7);
    SpokesDriver::pressHeadsetButton(5);
    EXPECT_EQ(takeEvents(), (QStringList{"call", "mute"}));
    second->muteHeadSet(true);
    // The surviving client must still be able to mute.
    EXPECT_TRUE(second->isHeadSetMuted());
}

TEST_F(SpokesClientTest, ASecondHeadsetTakesOverWithoutDoublingAndTheFirstReturnsWhenItLeaves)
{
    SpokesClient client;
    const int first = SpokesDriver::attachHeadset(QStringLiteral("first"));
    client.start();
    const int second = SpokesDriver::attachHeadset(QStringLiteral("second"));
    // Waiting on the new headset's callback, then settling, drains any events queued by the switch
    // before counting.
    ASSERT_EVENTUALLY(SpokesDriver::deviceListenerCallbackCount(second), 1, 30000);
    settle();
    EXPECT_EQ(SpokesDriver::deviceListenerCallbackCount(first), 0);
    // One reference only: the first headset's reference is released when the second takes over.
    EXPECT_EQ(SpokesDriver::heldDeviceReferences(), 1);
    SpokesDriver::pressHeadsetButton(7);
    EXPECT_EQ(takeEvents(), QStringList{QStringLiteral("call")});

    SpokesDriver::detachHeadset(second);
    // When the second headset leaves, the first one regains the listener and becomes the one that
    // muting acts on.
    ASSERT_EVENTUALLY(SpokesDriver::deviceListenerCallbackCount(first), 1, 30000);
    settle();
    EXPECT_EQ(SpokesDriver::heldDeviceReferences(), 1);
    client.muteHeadSet(true);
    EXPECT_TRUE(SpokesDriver::headsetMuted(first));
}

TEST_F(SpokesClientTest, WithoutTheRuntimeStartDoesNothingAndALaterStartOpensTheSession)
{
    SpokesDriver::setSessionManagerAvailable(false);
    SpokesDriver::attachHeadset();
    SpokesClient client;
    // Without a session manager, start opens nothing and muting reaches no headset; a client
    // started later, once it is available, opens the session and finds the headset.
    client.start();
    EXPECT_FALSE(SpokesClient::hasSession());
    EXPECT_TRUE(SpokesDriver::sessionNames().isEmpty());
    client.muteHeadSet(true);
    EXPECT_FALSE(SpokesDriver::headsetMuted());

    SpokesDriver::setSessionManagerAvailable(true);
    SpokesClient next;
    next.start();
    EXPECT_TRUE(SpokesClient::hasSession());
    EXPECT_TRUE(SpokesClient::hasAttachedHeadset());
}

TEST_F(SpokesClientTest, AHeadsetWithoutListenerIsHeldButGivesNoEventsAndIsReleasedOnRemoval)
{
    SpokesDriver::setDeviceListenerAvailable(false);
    const int id = SpokesDriver::attachHeadset();
    SpokesClient client;
    client.start();
    // Without a listener interface, the headset is still held but no callback is installed and no
    // mute command is sent; detaching still drops the reference.
    EXPECT_TRUE(printed().contains(QStringLiteral("failed to get device listener interface")));
    EXPECT_EQ(SpokesDriver::deviceListenerCallbackCount(), 0);
    client.muteHeadSet(true);
    EXPECT_FALSE(SpokesDriver::callCommandMute().has_value());

    SpokesDriver::detachHeadset(id);
    ASSERT_EVENTUALLY(SpokesClient::hasAttachedHeadset(), false, 30000);
    EXPECT_EQ(SpokesDriver::heldDeviceReferences(), 0);
}

TEST_F(SpokesClientTest, MutingAHeadsetWithoutMuteControlStillMutesTheCallAudio)
{
    const int id = SpokesDriver::attachHeadset(QStringLiteral("basic"), /*hasMuteControl=*/false);
    SpokesClient client;
    client.start();
    client.muteHeadSet(true);
    // A headset without mute control is left unmuted, yet the call command still carries the mute.
    EXPECT_FALSE(SpokesDriver::headsetMuted(id));
    EXPECT_EQ(SpokesDriver::callCommandMute(), std::optional<bool>(true));
}

TEST_F(SpokesClientTest, CallEventsOfTheRuntimeAreOnlyTraced)
{
    SpokesDriver::attachHeadset();
    SpokesClient client;
    client.start();
    // Clearing first leaves only the traces of the two runtime calls, in the order they arrive.
    clearPrinted();
    SpokesDriver::reportCallState(1, 3);
    SpokesDriver::requestCall(2);
    EXPECT_EQ(printed(),
              (QStringList{"OnCallStateChanged Session event", "OnCallStateChanged Session Manager event",
                           "OnCallRequest Session event"}));
    // These runtime events produce traces only and no notification.
    EXPECT_TRUE(takeEvents().isEmpty());
}

} // namespace
