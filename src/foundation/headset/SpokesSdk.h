#pragma once

// Our own stand-in for the Plantronics headset runtime, which exists for other desktops only. It offers what
// the headset client needs of that runtime: a session manager, sessions with a call-command interface,
// the active headset with its device listener and command interface, and the three callback interfaces the
// program implements. No headset is attached until something attaches one through the runtime's state
// (SpokesRuntimeState.h): on this desktop the test kit's SpokesDriver, and a hardware back end should one come.
//
// Conventions of the runtime: operations answer a SpokesResult, 0 on success; interfaces are owned by the
// runtime and stay valid for the life of the process (a device handed out by getActiveDevice() stays valid
// after the headset is unplugged until it is released; its operations then fail). Every callback arrives on
// the runtime's own thread. Registering and unregistering callbacks are safe from any thread, and once an
// unregister call returns that callback is not running and will not be called again.

#include <QString>

#include <cstdint>
#include <string>

namespace tarnel::spokes {

using SpokesResult = std::int32_t;
inline constexpr SpokesResult SpokesOk = 0;
inline constexpr SpokesResult SpokesFailed = 1;
inline constexpr SpokesResult SpokesNoDevice = 2;
inline constexpr SpokesResult SpokesUnavailable = 3;

// Device states reported to session-manager callbacks.
inline constexpr std::int32_t DeviceStateAdded = 1;
inline constexpr std::int32_t DeviceStateRemoved = 2;

// Headset buttons and headset states of the device listener that the program acts on.
inline constexpr std::int32_t HeadsetButtonMute = 5;
inline constexpr std::int32_t HeadsetButtonTalk = 7;
inline constexpr std::int32_t HeadsetStateMuted = 5;
inline constexpr std::int32_t HeadsetStateUnmuted = 6;

// ---- Callback interfaces the program implements -------------------------------------------------------

class IDeviceListenerCallback
{
public:
    virtual ~IDeviceListenerCallback() = default;
    virtual void onHeadsetButtonPressed(std::int32_t button) = 0;
    virtual void onHeadsetStateChanged(std::int32_t state) = 0;
    virtual void onBaseButtonPressed(std::int32_t button) = 0;
    virtual void onBaseStateChanged(std::int32_t state) = 0;
    virtual void onATDStateChanged(std::int32_t state) = 0;
};

class ICallEvents
{
public:
    virtual ~ICallEvents() = default;
    virtual bool OnCallStateChanged(std::int32_t callId, std::int32_t state) = 0;
    virtual bool OnCallRequest(std::int32_t callId) = 0;
};

class ISessionManagerEvents
{
public:
    virtual ~ISessionManagerEvents() = default;
    virtual bool OnCallStateChanged(std::int32_t callId, std::int32_t state) = 0;
    virtual bool OnDeviceStateChanged(std::int32_t deviceState) = 0;
};

// ---- Interfaces of the runtime ------------------------------------------------------------------------

// A headset's mute control, for headsets that can be muted from the computer.
class IMuteControl
{
public:
    virtual void setMute(std::int32_t mute) = 0; // 1 mute, 0 unmute
protected:
    ~IMuteControl() = default;
};

// The optional capabilities of a headset.
class IDeviceQuery
{
public:
    // false when the headset has no mute control.
    virtual bool getMuteControl(IMuteControl **control) = 0;

protected:
    ~IDeviceQuery() = default;
};

class IDeviceCommand
{
public:
    virtual SpokesResult getMuteState(std::uint8_t *muted) = 0;
    virtual SpokesResult getQuery(IDeviceQuery **query) = 0;

protected:
    ~IDeviceCommand() = default;
};

class IDeviceListener
{
public:
    virtual SpokesResult registerCallback(IDeviceListenerCallback *callback) = 0;
    virtual SpokesResult unregisterCallback(IDeviceListenerCallback *callback) = 0;

protected:
    ~IDeviceListener() = default;
};

class IDevice
{
public:
    virtual SpokesResult getDeviceListener(IDeviceListener **listener) = 0;
    virtual SpokesResult getDeviceCommand(IDeviceCommand **command) = 0;
    virtual QString name() const = 0;
    // Gives up the reference that getActiveDevice() handed out.
    virtual void release() = 0;

protected:
    ~IDevice() = default;
};

// The session's control over the call audio of the headset.
class ICallCommand
{
public:
    virtual void setMute(std::int32_t mute) = 0; // 1 mute, 0 unmute
protected:
    ~ICallCommand() = default;
};

// Decides which session the headset's call controls act on.
class ICallControlRouter
{
public:
    virtual SpokesResult routeCallControlTo(std::int32_t sessionId) = 0;

protected:
    ~ICallControlRouter() = default;
};

class ISession
{
public:
    virtual SpokesResult getSessionId(std::int32_t *id) = 0;
    virtual SpokesResult getCallCommand(ICallCommand **command) = 0;
    virtual SpokesResult registerCallEvents(ICallEvents *sink) = 0;
    virtual SpokesResult unregisterCallEvents(ICallEvents *sink) = 0;
    // SpokesNoDevice when no headset is attached. The device must be release()d by the caller.
    virtual SpokesResult getActiveDevice(IDevice **device) = 0;

protected:
    ~ISession() = default;
};

class ISessionManager
{
public:
    virtual SpokesResult registerSession(const std::u32string &name, ISession **session) = 0;
    virtual SpokesResult unregisterSession(ISession *session) = 0;
    virtual SpokesResult getCallControlRouter(ICallControlRouter **router) = 0;
    virtual SpokesResult registerSessionManagerEvents(ISessionManagerEvents *sink) = 0;
    virtual SpokesResult unregisterSessionManagerEvents(ISessionManagerEvents *sink) = 0;

protected:
    ~ISessionManager() = default;
};

SpokesResult InitSpokesRuntime();
SpokesResult getSessionManager(ISessionManager **manager);

} // namespace tarnel::spokes
