#pragma once

// The Plantronics stand-in's runtime state behind the interfaces of SpokesSdk.h, for what feeds the runtime
// headsets and their events from outside: the test kit's SpokesDriver (tests/support/headset), and a
// hardware back end should one come. The program itself uses SpokesSdk.h only.

#include "foundation/headset/KitThread.h"
#include "foundation/headset/SpokesSdk.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnel::spokes::state {

struct Runtime;
// Both live for the process (never destroyed), so a client that lets go of its callbacks at exit never
// meets a runtime that is already gone.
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

struct Device final : public IDevice {
    Device(int deviceId, QString deviceName, bool muteCapable)
        : id(deviceId), displayName(std::move(deviceName)), hasMuteControl(muteCapable)
    {}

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

struct Session final : public ISession {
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

struct Runtime {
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

// Runs an event on the runtime's thread with the runtime locked, the way the runtime delivers its callbacks;
// returns once it has run.
void deliver(const std::function<void(Runtime &)> &event);
// Callbacks may unregister themselves or others while an event is delivered; each is called only while it
// is still registered.
void toHeadsetCallbacks(Device *d, const std::function<void(IDeviceListenerCallback *)> &call);
void toManagerSinks(Runtime &r, const std::function<void(ISessionManagerEvents *)> &call);

} // namespace tarnel::spokes::state
