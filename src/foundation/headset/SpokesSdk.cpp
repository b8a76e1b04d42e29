/*
 * Implements the headset runtime's interfaces over one process-wide Runtime guarded by a recursive
 * mutex. Each call locks it, checks its out-pointer and the device's presence, then reads or
 * records state, while deliver() runs injected events on the runtime's KitThread under the same
 * lock. Sessions and devices stay owned by the runtime through unique_ptr, so pointers handed out
 * outlive unregistering and unplugging.
 */
#include "foundation/headset/SpokesSdk.h"

#include "foundation/headset/SpokesRuntimeState.h"

namespace tarnel::spokes {
namespace state {

std::recursive_mutex &runtimeMutex()
{
    // Recursive because a callback that deliver() runs with the lock held may call registration
    // methods that lock it again on the same thread.
    static auto *m = new std::recursive_mutex;
    return *m;
}

Runtime &runtime()
{
    static auto *r = new Runtime;
    return *r;
}

void MuteControl::setMute(std::int32_t mute)
{
    std::lock_guard lock(runtimeMutex());
    // An unplugged headset ignores the call; any nonzero value mutes, so 2 counts as 1.
    if (m_device->present)
        m_device->muted = mute != 0;
}

bool DeviceQuery::getMuteControl(IMuteControl **control)
{
    std::lock_guard lock(runtimeMutex());
    if (!control || !m_device->present || !m_device->hasMuteControl)
        return false;
    *control = &m_device->muteControl;
    return true;
}

SpokesResult DeviceCommand::getMuteState(std::uint8_t *muted)
{
    std::lock_guard lock(runtimeMutex());
    // A null pointer fails before presence is checked, so it answers SpokesFailed even for an
    // unplugged headset.
    if (!muted)
        return SpokesFailed;
    if (!m_device->present)
        return SpokesNoDevice;
    *muted = m_device->muted ? 1 : 0;
    return SpokesOk;
}

SpokesResult DeviceCommand::getQuery(IDeviceQuery **query)
{
    std::lock_guard lock(runtimeMutex());
    if (!query)
        return SpokesFailed;
    if (!m_device->present)
        return SpokesNoDevice;
    *query = &m_device->query;
    return SpokesOk;
}

// An unplugged headset still hands out its listener, so a client can take its callback back.
SpokesResult Device::getDeviceListener(IDeviceListener **out)
{
    std::lock_guard lock(runtimeMutex());
    if (!out || !runtime().listenerAvailable)
        return SpokesFailed;
    *out = &listener;
    return SpokesOk;
}

void CallCommand::setMute(std::int32_t mute)
{
    std::lock_guard lock(runtimeMutex());
    runtime().callMute = mute != 0;
}

SpokesResult Session::getActiveDevice(IDevice **out)
{
    std::lock_guard lock(runtimeMutex());
    if (!out)
        return SpokesFailed;
    // The newest present headset; *out is written even when it is null, so the caller sees null
    // along with SpokesNoDevice.
    Device *d = runtime().active();
    *out = d;
    if (!d)
        return SpokesNoDevice;
    // Counts the reference that release() gives back; release() stops at zero.
    ++d->references;
    return SpokesOk;
}

SpokesResult SessionManager::registerSession(const std::u32string &name, ISession **session)
{
    std::lock_guard lock(runtimeMutex());
    Runtime &r = runtime();
    if (!session)
        return SpokesFailed;
    // Ids start at 1 and are never reused.
    r.sessions.push_back(std::make_unique<Session>(r.nextSessionId++, name));
    *session = r.sessions.back().get();
    return SpokesOk;
}

SpokesResult SessionManager::unregisterSession(ISession *session)
{
    std::lock_guard lock(runtimeMutex());
    for (auto &s : runtime().sessions)
        if (s.get() == session && s->registered) {
            // The session stays in the list so its pointer stays valid; a second unregister finds
            // it unregistered and fails.
            s->registered = false;
            s->callSinks.clear();
            return SpokesOk;
        }
    return SpokesFailed;
}

SpokesResult SessionManager::registerSessionManagerEvents(ISessionManagerEvents *sink)
{
    std::lock_guard lock(runtimeMutex());
    if (!sink)
        return SpokesFailed;
    if (!runtime().managerSinkRegistered(sink))
        runtime().managerSinks.push_back(sink);
    return SpokesOk;
}

SpokesResult SessionManager::unregisterSessionManagerEvents(ISessionManagerEvents *sink)
{
    std::lock_guard lock(runtimeMutex());
    return std::erase(runtime().managerSinks, sink) ? SpokesOk : SpokesFailed;
}

SpokesResult SessionManager::routeCallControlTo(std::int32_t sessionId)
{
    std::lock_guard lock(runtimeMutex());
    // Any id is accepted and only recorded, unchecked against the sessions.
    runtime().routed = sessionId;
    return SpokesOk;
}

void deliver(const std::function<void(Runtime &)> &event)
{
    runtime().thread.run([&] {
        // Holding the lock while the event runs makes an unregister from another thread wait until
        // a callback in progress has returned.
        std::lock_guard lock(runtimeMutex());
        event(runtime());
    });
}

void toHeadsetCallbacks(Device *d, const std::function<void(IDeviceListenerCallback *)> &call)
{
    if (!d || !d->present)
        return;
    // A copy, so a callback that unregisters itself or another does not disturb the loop; has()
    // skips any removed meanwhile.
    const auto callbacks = d->listener.callbacks;
    for (IDeviceListenerCallback *cb : callbacks)
        if (d->listener.has(cb))
            call(cb);
}

void toManagerSinks(Runtime &r, const std::function<void(ISessionManagerEvents *)> &call)
{
    const auto sinks = r.managerSinks;
    for (ISessionManagerEvents *s : sinks)
        if (r.managerSinkRegistered(s))
            call(s);
}

} // namespace state

using state::Runtime;
using state::runtime;
using state::runtimeMutex;

SpokesResult InitSpokesRuntime()
{
    std::lock_guard lock(runtimeMutex());
    runtime().started = true;
    return SpokesOk;
}

SpokesResult getSessionManager(ISessionManager **manager)
{
    std::lock_guard lock(runtimeMutex());
    Runtime &r = runtime();
    if (!manager)
        return SpokesFailed;
    // Before InitSpokesRuntime() the manager is unavailable and *manager is nulled.
    if (!r.started || !r.managerAvailable) {
        *manager = nullptr;
        return SpokesUnavailable;
    }
    *manager = &r.manager;
    return SpokesOk;
}

} // namespace tarnel::spokes
