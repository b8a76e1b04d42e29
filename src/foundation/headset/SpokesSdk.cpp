#include "foundation/headset/SpokesSdk.h"

#include "foundation/headset/KitThread.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnel::spokes {
namespace {

struct Runtime;
Runtime &runtime();
std::recursive_mutex &runtimeMutex();

struct Device;

class MuteControl final : public IMuteControl
{
public:
    explicit MuteControl(Device *d) : m_device(d) {}
    void setMute(std::int32_t mute) override;

private:
    Device *m_device;
};

class DeviceQuery final : public IDeviceQuery
{
public:
    explicit DeviceQuery(Device *d) : m_device(d) {}
    bool getMuteControl(IMuteControl **control) override;

private:
    Device *m_device;
};

class DeviceCommand final : public IDeviceCommand
{
public:
    explicit DeviceCommand(Device *d) : m_device(d) {}
    SpokesResult getMuteState(std::uint8_t *muted) override;
    SpokesResult getQuery(IDeviceQuery **query) override;

private:
    Device *m_device;
};

class DeviceListener final : public IDeviceListener
{
public:
    SpokesResult registerCallback(IDeviceListenerCallback *callback) override
    {
        std::lock_guard lock(runtimeMutex());
        if (!callback)
            return SpokesFailed;
        if (std::find(callbacks.begin(), callbacks.end(), callback) == callbacks.end())
            callbacks.push_back(callback);
        return SpokesOk;
    }
    SpokesResult unregisterCallback(IDeviceListenerCallback *callback) override
    {
        std::lock_guard lock(runtimeMutex());
        return std::erase(callbacks, callback) ? SpokesOk : SpokesFailed;
    }
    bool has(IDeviceListenerCallback *callback) const
    {
        return std::find(callbacks.begin(), callbacks.end(), callback) != callbacks.end();
    }

    std::vector<IDeviceListenerCallback *> callbacks;
};

struct Device final : public IDevice
{
    Device(int deviceId, QString deviceName, bool muteCapable)
        : id(deviceId), displayName(std::move(deviceName)), hasMuteControl(muteCapable)
    {
    }

    SpokesResult getDeviceListener(IDeviceListener **out) override;
    SpokesResult getDeviceCommand(IDeviceCommand **out) override
    {
        std::lock_guard lock(runtimeMutex());
        if (!out)
            return SpokesFailed;
        *out = &command;
        return SpokesOk;
    }
    QString name() const override { return displayName; }
    void release() override
    {
        std::lock_guard lock(runtimeMutex());
        if (references > 0)
            --references;
    }

    const int id;
    const QString displayName;
    const bool hasMuteControl;
    bool present = true;
    bool muted = false;
    int references = 0;
    MuteControl muteControl{this};
    DeviceQuery query{this};
    DeviceCommand command{this};
    DeviceListener listener;
};

class CallCommand final : public ICallCommand
{
public:
    void setMute(std::int32_t mute) override;
};

struct Session final : public ISession
{
    Session(std::int32_t sessionId, std::u32string sessionName) : id(sessionId), name(std::move(sessionName)) {}

    SpokesResult getSessionId(std::int32_t *out) override
    {
        if (!out)
            return SpokesFailed;
        *out = id;
        return SpokesOk;
    }
    SpokesResult getCallCommand(ICallCommand **out) override
    {
        if (!out)
            return SpokesFailed;
        *out = &callCommand;
        return SpokesOk;
    }
    SpokesResult registerCallEvents(ICallEvents *sink) override
    {
        std::lock_guard lock(runtimeMutex());
        if (!sink)
            return SpokesFailed;
        if (std::find(callSinks.begin(), callSinks.end(), sink) == callSinks.end())
            callSinks.push_back(sink);
        return SpokesOk;
    }
    SpokesResult unregisterCallEvents(ICallEvents *sink) override
    {
        std::lock_guard lock(runtimeMutex());
        return std::erase(callSinks, sink) ? SpokesOk : SpokesFailed;
    }
    SpokesResult getActiveDevice(IDevice **out) override;

    const std::int32_t id;
    const std::u32string name;
    CallCommand callCommand;
    std::vector<ICallEvents *> callSinks;
    bool registered = true;
};

class SessionManager final : public ISessionManager, public ICallControlRouter
{
public:
    SpokesResult registerSession(const std::u32string &name, ISession **session) override;
    SpokesResult unregisterSession(ISession *session) override;
    SpokesResult getCallControlRouter(ICallControlRouter **router) override
    {
        if (!router)
            return SpokesFailed;
        *router = this;
        return SpokesOk;
    }
    SpokesResult registerSessionManagerEvents(ISessionManagerEvents *sink) override;
    SpokesResult unregisterSessionManagerEvents(ISessionManagerEvents *sink) override;
    SpokesResult routeCallControlTo(std::int32_t sessionId) override;
};

struct Runtime
{
    headset::KitThread thread{"spokes-runtime"};
    bool started = false;
    bool managerAvailable = true;
    bool listenerAvailable = true;
    SessionManager manager;
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<ISessionManagerEvents *> managerSinks;
    // Every headset since the last reset: handles stay valid after unplugging.
    std::vector<std::unique_ptr<Device>> devices;
    std::optional<bool> callMute;
    std::optional<std::int32_t> routed;
    std::int32_t nextSessionId = 1;
    int nextDeviceId = 1;

    Device *active() const
    {
        for (auto it = devices.rbegin(); it != devices.rend(); ++it)
            if ((*it)->present)
                return it->get();
        return nullptr;
    }
    Device *find(int id) const
    {
        if (id < 0)
            return active();
        for (const auto &d : devices)
            if (d->id == id)
                return d.get();
        return nullptr;
    }
    std::vector<ICallEvents *> allCallSinks() const
    {
        std::vector<ICallEvents *> out;
        for (const auto &s : sessions)
            if (s->registered)
                out.insert(out.end(), s->callSinks.begin(), s->callSinks.end());
        return out;
    }
    bool callSinkRegistered(ICallEvents *sink) const
    {
        const auto all = allCallSinks();
        return std::find(all.begin(), all.end(), sink) != all.end();
    }
    bool managerSinkRegistered(ISessionManagerEvents *sink) const
    {
        return std::find(managerSinks.begin(), managerSinks.end(), sink) != managerSinks.end();
    }
};

// Both live for the process (never destroyed), so a client that lets go of its callbacks at exit never
// meets a runtime that is already gone.
std::recursive_mutex &runtimeMutex()
{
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
    Device *d = runtime().active();
    *out = d;
    if (!d)
        return SpokesNoDevice;
    ++d->references;
    return SpokesOk;
}

SpokesResult SessionManager::registerSession(const std::u32string &name, ISession **session)
{
    std::lock_guard lock(runtimeMutex());
    Runtime &r = runtime();
    if (!session)
        return SpokesFailed;
    r.sessions.push_back(std::make_unique<Session>(r.nextSessionId++, name));
    *session = r.sessions.back().get();
    return SpokesOk;
}

SpokesResult SessionManager::unregisterSession(ISession *session)
{
    std::lock_guard lock(runtimeMutex());
    for (auto &s : runtime().sessions)
        if (s.get() == session && s->registered) {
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
    runtime().routed = sessionId;
    return SpokesOk;
}

// Runs an event on the runtime's thread with the runtime locked, the way the runtime delivers its callbacks.
void deliver(const std::function<void(Runtime &)> &event)
{
    runtime().thread.run([&] {
        std::lock_guard lock(runtimeMutex());
        event(runtime());
    });
}

// Callbacks may unregister themselves or others while an event is delivered; each is called only while it
// is still registered.
void toHeadsetCallbacks(Device *d, const std::function<void(IDeviceListenerCallback *)> &call)
{
    if (!d || !d->present)
        return;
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

} // namespace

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
    if (!r.started || !r.managerAvailable) {
        *manager = nullptr;
        return SpokesUnavailable;
    }
    *manager = &r.manager;
    return SpokesOk;
}

int SpokesDriver::attachHeadset(const QString &name, bool hasMuteControl)
{
    int id = -1;
    deliver([&](Runtime &r) {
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
        if (!d || !d->present)
            return;
        d->present = false;
        toManagerSinks(r, [](ISessionManagerEvents *s) { s->OnDeviceStateChanged(DeviceStateRemoved); });
    });
}

void SpokesDriver::pressHeadsetButton(std::int32_t button)
{
    deliver([&](Runtime &r) {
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
        d->muted = !d->muted;
        const std::int32_t state = d->muted ? HeadsetStateMuted : HeadsetStateUnmuted;
        toHeadsetCallbacks(d, [](IDeviceListenerCallback *cb) { cb->onHeadsetButtonPressed(HeadsetButtonMute); });
        toHeadsetCallbacks(d, [&](IDeviceListenerCallback *cb) { cb->onHeadsetStateChanged(state); });
    });
}

void SpokesDriver::reportCallState(std::int32_t callId, std::int32_t state)
{
    deliver([&](Runtime &r) {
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
    const Device *d = runtime().find(id);
    return d && d->muted;
}

void SpokesDriver::setHeadsetMuted(bool muted, int id)
{
    std::lock_guard lock(runtimeMutex());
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
    for (const auto &s : runtime().sessions)
        if (s->registered)
            out << QString::fromStdU32String(s->name);
    return out;
}

int SpokesDriver::callEventSinkCount()
{
    std::lock_guard lock(runtimeMutex());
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
    for (const auto &d : runtime().devices)
        n += d->references;
    return n;
}

int SpokesDriver::activeHeadset()
{
    std::lock_guard lock(runtimeMutex());
    const Device *d = runtime().active();
    return d ? d->id : -1;
}

bool SpokesDriver::isRuntimeThread()
{
    return runtime().thread.isCurrent();
}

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
