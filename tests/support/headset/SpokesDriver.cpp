#include "support/headset/SpokesDriver.h"

#include "foundation/headset/SpokesRuntimeState.h"

namespace tarnel::spokes {

using namespace state;

int SpokesDriver::attachHeadset(const QString &name, bool hasMuteControl)
{
    int id = -1;
    deliver([&](Runtime &r) {
        // Identifiers count up from nextDeviceId. After a reset the first headset is 1 and the
        // next is 2.
        id = r.nextDeviceId++;
        r.devices.push_back(std::make_unique<Device>(id, name, hasMuteControl));
        toManagerSinks(r, [](ISessionManagerEvents *s) { s->OnDeviceStateChanged(DeviceStateAdded); });
    });
    return id;
}

void SpokesDriver::detachHeadset(int id)
{
    deliver([&](Runtime &r) {
        Device *d = r.find(id);
        // An unknown headset, or one already removed, sends no event.
        if (!d || !d->present)
            return;
        // The device stays in devices, so its listener callbacks and references still count in the
        // queries below.
        d->present = false;
        toManagerSinks(r, [](ISessionManagerEvents *s) { s->OnDeviceStateChanged(DeviceStateRemoved); });
    });
}

void SpokesDriver::pressHeadsetButton(std::int32_t button)
{
    deliver([&](Runtime &r) {
        // Events go to whatever r.active() answers at the time of delivery.
        toHeadsetCallbacks(r.active(), [&](IDeviceListenerCallback *cb) { cb->onHeadsetButtonPressed(button); });
    });
}

void SpokesDriver::changeHeadsetState(std::int32_t state)
{
    deliver([&](Runtime &r) {
        toHeadsetCallbacks(r.active(), [&](IDeviceListenerCallback *cb) { cb->onHeadsetStateChanged(state); });
    });
}

void SpokesDriver::pressBaseButton(std::int32_t button)
{
    deliver([&](Runtime &r) {
        toHeadsetCallbacks(r.active(), [&](IDeviceListenerCallback *cb) { cb->onBaseButtonPressed(button); });
    });
}

void SpokesDriver::changeBaseState(std::int32_t state)
{
    deliver([&](Runtime &r) {
        toHeadsetCallbacks(r.active(), [&](IDeviceListenerCallback *cb) { cb->onBaseStateChanged(state); });
    });
}

void SpokesDriver::changeATDState(std::int32_t state)
{
    deliver([&](Runtime &r) {
        toHeadsetCallbacks(r.active(), [&](IDeviceListenerCallback *cb) { cb->onATDStateChanged(state); });
    });
}

void SpokesDriver::pressMuteButtonOnHeadset()
{
    deliver([&](Runtime &r) {
        Device *d = r.active();
        if (!d)
            return;
        // The mute flips before anything is reported, so the state sent is the new one. An unmuted
        // headset reports a press of HeadsetButtonMute, then HeadsetStateMuted.
        d->muted = !d->muted;
        const std::int32_t state = d->muted ? HeadsetStateMuted : HeadsetStateUnmuted;
        // Every callback gets the button press before any callback gets the state change.
        toHeadsetCallbacks(d, [](IDeviceListenerCallback *cb) { cb->onHeadsetButtonPressed(HeadsetButtonMute); });
        toHeadsetCallbacks(d, [&](IDeviceListenerCallback *cb) { cb->onHeadsetStateChanged(state); });
    });
}

void SpokesDriver::reportCallState(std::int32_t callId, std::int32_t state)
{
    deliver([&](Runtime &r) {
        // Only the sinks that callSinkRegistered accepts get the event, and the call sinks hear it
        // before the manager sinks.
        for (ICallEvents *s : r.allCallSinks())
            if (r.callSinkRegistered(s))
                s->OnCallStateChanged(callId, state);
        toManagerSinks(r, [&](ISessionManagerEvents *s) { s->OnCallStateChanged(callId, state); });
    });
}

void SpokesDriver::requestCall(std::int32_t callId)
{
    deliver([&](Runtime &r) {
        for (ICallEvents *s : r.allCallSinks())
            if (r.callSinkRegistered(s))
                s->OnCallRequest(callId);
    });
}

void SpokesDriver::setSessionManagerAvailable(bool available)
{
    // The switches only set a flag, without any event, and they affect only what reads the flag
    // afterwards.
    std::lock_guard lock(runtimeMutex());
    runtime().managerAvailable = available;
}

void SpokesDriver::setDeviceListenerAvailable(bool available)
{
    std::lock_guard lock(runtimeMutex());
    runtime().listenerAvailable = available;
}

bool SpokesDriver::runtimeStarted()
{
    std::lock_guard lock(runtimeMutex());
    return runtime().started;
}

bool SpokesDriver::headsetMuted(int id)
{
    std::lock_guard lock(runtimeMutex());
    // An unknown headset reads as not muted.
    const Device *d = runtime().find(id);
    return d && d->muted;
}

void SpokesDriver::setHeadsetMuted(bool muted, int id)
{
    std::lock_guard lock(runtimeMutex());
    // An unknown headset is ignored.
    if (Device *d = runtime().find(id))
        d->muted = muted;
}

std::optional<bool> SpokesDriver::callCommandMute()
{
    std::lock_guard lock(runtimeMutex());
    return runtime().callMute;
}

std::optional<std::int32_t> SpokesDriver::routedSessionId()
{
    std::lock_guard lock(runtimeMutex());
    return runtime().routed;
}

QStringList SpokesDriver::sessionNames()
{
    std::lock_guard lock(runtimeMutex());
    QStringList out;
    // Sessions that are no longer registered are left out. Names are stored as UTF-32 and
    // converted here.
    for (const auto &s : runtime().sessions)
        if (s->registered)
            out << QString::fromStdU32String(s->name);
    return out;
}

int SpokesDriver::callEventSinkCount()
{
    std::lock_guard lock(runtimeMutex());
    // This counts everything allCallSinks returns, without the callSinkRegistered check that event
    // delivery applies.
    return int(runtime().allCallSinks().size());
}

int SpokesDriver::sessionManagerSinkCount()
{
    std::lock_guard lock(runtimeMutex());
    return int(runtime().managerSinks.size());
}

int SpokesDriver::deviceListenerCallbackCount(int id)
{
    std::lock_guard lock(runtimeMutex());
    // A non-negative id counts one headset, and an unknown one counts 0. A negative id sums over
    // all devices, removed ones included.
    if (id >= 0) {
        const Device *d = runtime().find(id);
        return d ? int(d->listener.callbacks.size()) : 0;
    }
    int n = 0;
    for (const auto &d : runtime().devices)
        n += int(d->listener.callbacks.size());
    return n;
}

int SpokesDriver::heldDeviceReferences()
{
    std::lock_guard lock(runtimeMutex());
    int n = 0;
    // The sum covers removed headsets too, since detaching keeps their entries.
    for (const auto &d : runtime().devices)
        n += d->references;
    return n;
}

int SpokesDriver::activeHeadset()
{
    std::lock_guard lock(runtimeMutex());
    const Device *d = runtime().active();
    // -1 when there is no active headset.
    return d ? d->id : -1;
}

bool SpokesDriver::isRuntimeThread() { return runtime().thread.isCurrent(); }

void SpokesDriver::reset()
{
    deliver([](Runtime &r) {
        r.started = false;
        r.managerAvailable = true;
        r.listenerAvailable = true;
        r.sessions.clear();
        r.managerSinks.clear();
        r.devices.clear();
        r.callMute.reset();
        r.routed.reset();
        r.nextSessionId = 1;
        r.nextDeviceId = 1;
    });
}

} // namespace tarnel::spokes
