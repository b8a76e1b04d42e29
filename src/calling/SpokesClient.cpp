#include "calling/SpokesClient.h"

#include "calling/CallEventSink.h"
#include "calling/DeviceListenerEventSink.h"
#include "calling/SessionManagerEventSink.h"
#include "foundation/Console.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/headset/SpokesSdk.h"

#include <QMutex>

#include <atomic>
#include <memory>

namespace tarnel {
namespace {

const Logger kSpokesClientLog("SpokesClient");

// The runtime keeps no copy of the session name; the name is ours.
const std::u32string kSessionName = U"Sample client";

// The one headset session of the process and what hangs off it.
struct SpokesState {
    QRecursiveMutex mutex;
    spokes::ISessionManager *sessionManager = nullptr;
    spokes::ISession *session = nullptr;
    spokes::ICallCommand *callCommand = nullptr;
    spokes::IDevice *activeDevice = nullptr;
    spokes::IDeviceListener *deviceListener = nullptr;
    spokes::IDeviceCommand *deviceCommand = nullptr;
    std::unique_ptr<DeviceListenerEventSink> deviceListenerSink;
    std::unique_ptr<CallEventSink> callEventSink;
    std::unique_ptr<SessionManagerEventSink> sessionManagerSink;
};

// Counts resets, so device changes queued before one are not applied after it. Read without the state's
// lock: the runtime's thread reads it while holding the runtime's own lock, which the main thread takes
// while holding ours.
std::atomic<quint64> g_generation{0};

// Lives for the process (never destroyed): the session and its callbacks outlive every client, and the
// runtime may still call back while the program exits.
SpokesState &state()
{
    static auto *s = new SpokesState;
    return *s;
}

void detachLocked(SpokesState &s)
{
    if (!s.activeDevice)
        return;
    // Taken off the listener it was registered on, so the runtime never keeps a callback we destroyed.
    if (s.deviceListenerSink && s.deviceListener)
        s.deviceListener->unregisterCallback(s.deviceListenerSink.get());
    s.deviceListenerSink.reset();
    s.deviceListener = nullptr;
    s.deviceCommand = nullptr;
    s.activeDevice->release();
    s.activeDevice = nullptr;
}

void attachLocked(SpokesState &s)
{
    if (!s.session)
        return;
    spokes::IDevice *device = nullptr;
    if (s.session->getActiveDevice(&device) != spokes::SpokesOk || !device) {
        detachLocked(s);
        console::printLine(QStringLiteral("there is no active devices, please attach one then run the app again"));
        return;
    }
    if (device == s.activeDevice) {
        // Already attached to it: a second callback on the same headset would report every press twice.
        device->release();
        return;
    }
    detachLocked(s);
    s.activeDevice = device;

    spokes::IDeviceListener *listener = nullptr;
    if (device->getDeviceListener(&listener) != spokes::SpokesOk || !listener) {
        console::printLine(QStringLiteral("failed to get device listener interface"));
        return;
    }
    s.deviceListenerSink = std::make_unique<DeviceListenerEventSink>();
    s.deviceListener = listener;
    if (listener->registerCallback(s.deviceListenerSink.get()) != spokes::SpokesOk)
        console::printLine(QStringLiteral("failed to register device listener callback"));

    spokes::IDeviceCommand *command = nullptr;
    device->getDeviceCommand(&command);
    s.deviceCommand = command;
    kSpokesClientLog.info("attached to headset {}", device->name());
}

// Device changes arrive on the runtime's thread; they are applied on the main thread, in order, unless the
// session was reset in between.
void onMainThread(void (*apply)(SpokesState &))
{
    const quint64 generation = g_generation.load();
    runOnMainThread([apply, generation] {
        SpokesState &s = state();
        QMutexLocker lock(&s.mutex);
        if (g_generation.load() == generation)
            apply(s);
    });
}

} // namespace

SpokesClient::SpokesClient(QObject *parent) : QObject(parent) {}

void SpokesClient::start()
{
    SpokesState &s = state();
    QMutexLocker lock(&s.mutex);
    if (s.session) {
        kSpokesClientLog.info("the headset session is already open");
        return;
    }

    spokes::InitSpokesRuntime();
    spokes::ISessionManager *manager = nullptr;
    if (spokes::getSessionManager(&manager) != spokes::SpokesOk || !manager)
        return;
    spokes::ISession *session = nullptr;
    if (manager->registerSession(kSessionName, &session) != spokes::SpokesOk || !session)
        return;

    spokes::ICallControlRouter *router = nullptr;
    if (manager->getCallControlRouter(&router) == spokes::SpokesOk && router) {
        std::int32_t sessionId = 0;
        if (session->getSessionId(&sessionId) == spokes::SpokesOk)
            router->routeCallControlTo(sessionId);
    }

    spokes::ICallCommand *callCommand = nullptr;
    if (session->getCallCommand(&callCommand) != spokes::SpokesOk || !callCommand) {
        // Not kept, so the next sign-in can try again with a fresh session.
        manager->unregisterSession(session);
        return;
    }

    s.sessionManager = manager;
    s.session = session;
    s.callCommand = callCommand;
    s.callEventSink = std::make_unique<CallEventSink>(session);
    session->registerCallEvents(s.callEventSink.get());
    s.sessionManagerSink = std::make_unique<SessionManagerEventSink>(manager);
    manager->registerSessionManagerEvents(s.sessionManagerSink.get());

    attachLocked(s);
}

void SpokesClient::muteHeadSet(bool mute)
{
    SpokesState &s = state();
    QMutexLocker lock(&s.mutex);
    if (!s.deviceCommand)
        return;
    const std::int32_t value = mute ? 1 : 0;
    spokes::IDeviceQuery *query = nullptr;
    spokes::IMuteControl *muteControl = nullptr;
    if (s.deviceCommand->getQuery(&query) == spokes::SpokesOk && query && query->getMuteControl(&muteControl)
        && muteControl)
        muteControl->setMute(value);
    // The session's call mute is set even for a headset without its own mute control: the runtime then
    // mutes the call audio.
    if (s.callCommand)
        s.callCommand->setMute(value);
}

bool SpokesClient::isHeadSetMuted() const
{
    SpokesState &s = state();
    QMutexLocker lock(&s.mutex);
    if (!s.deviceCommand)
        return false;
    std::uint8_t muted = 0;
    if (s.deviceCommand->getMuteState(&muted) != spokes::SpokesOk)
        return false;
    return muted != 0;
}

void SpokesClient::deviceWasAdded()
{
    onMainThread([](SpokesState &s) { attachLocked(s); });
}

void SpokesClient::deviceWasRemoved()
{
    onMainThread([](SpokesState &s) {
        detachLocked(s);
        // Another headset still plugged in takes over; without one there is nothing to say.
        spokes::IDevice *next = nullptr;
        if (s.session && s.session->getActiveDevice(&next) == spokes::SpokesOk && next) {
            next->release();
            attachLocked(s);
        }
    });
}

bool SpokesClient::hasSession()
{
    QMutexLocker lock(&state().mutex);
    return state().session != nullptr;
}

bool SpokesClient::hasAttachedHeadset()
{
    QMutexLocker lock(&state().mutex);
    return state().activeDevice != nullptr;
}

void SpokesClient::resetForTesting()
{
    SpokesState &s = state();
    QMutexLocker lock(&s.mutex);
    ++g_generation;
    detachLocked(s);
    s.callEventSink.reset();
    s.sessionManagerSink.reset();
    if (s.sessionManager && s.session)
        s.sessionManager->unregisterSession(s.session);
    s.sessionManager = nullptr;
    s.session = nullptr;
    s.callCommand = nullptr;
}

} // namespace tarnel
