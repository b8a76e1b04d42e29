#pragma once

// Our own stand-in for the Plantronics headset runtime, which exists for other desktops only. It offers what
// the headset client needs of that runtime: a session manager, sessions with a call-command interface,
// the active headset with its device listener and command interface, and the three callback interfaces the
// program implements. No headset is attached until something attaches one: on this desktop that is
// SpokesDriver below, used by tests (and a hardware back end, should one ever feed it).
//
// Conventions of the runtime: operations answer a SpokesResult, 0 on success; interfaces are owned by the
// runtime and stay valid for the life of the process (a device handed out by getActiveDevice() stays valid
// after the headset is unplugged until it is released; its operations then fail). Every callback arrives on
// the runtime's own thread. Registering and unregistering callbacks are safe from any thread, and once an
// unregister call returns that callback is not running and will not be called again.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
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

// ---- The driver --------------------------------------------------------------------------------------

// Plays the headset and its runtime. Every event is delivered on the runtime's thread, and each call
// returns only after the callbacks it causes have run there.
class SpokesDriver
{
public:
    // Plugs in a headset, makes it the active one and reports it added. Answers its identifier.
    static int attachHeadset(const QString &name = QStringLiteral("Headset"), bool hasMuteControl = true);
    // Unplugs a headset (by default the active one) and reports it removed. The most recent remaining
    // headset, if any, becomes the active one.
    static void detachHeadset(int id = -1);

    // Events of the active headset (nothing happens without one).
    static void pressHeadsetButton(std::int32_t button);
    static void changeHeadsetState(std::int32_t state);
    static void pressBaseButton(std::int32_t button);
    static void changeBaseState(std::int32_t state);
    static void changeATDState(std::int32_t state);
    // What a real headset does when its mute button is pressed: the mute flips, the button press and the
    // new state are reported.
    static void pressMuteButtonOnHeadset();
    // Call events of the runtime, to every session and session manager callback.
    static void reportCallState(std::int32_t callId, std::int32_t state);
    static void requestCall(std::int32_t callId);

    // Failure switches: the runtime refuses a session manager; a headset refuses a device listener.
    static void setSessionManagerAvailable(bool available);
    static void setDeviceListenerAvailable(bool available);

    // What the program did to the runtime.
    static bool runtimeStarted();
    static bool headsetMuted(int id = -1);
    static void setHeadsetMuted(bool muted, int id = -1); // the headset's own state, no event
    static std::optional<bool> callCommandMute();         // last value set through a call command
    static std::optional<std::int32_t> routedSessionId();
    static QStringList sessionNames();
    static int callEventSinkCount();
    static int sessionManagerSinkCount();
    static int deviceListenerCallbackCount(int id = -1); // -1: on every headset
    static int heldDeviceReferences(); // handed out by getActiveDevice() and not yet released
    static int activeHeadset();        // identifier, or -1

    static bool isRuntimeThread();
    // Forgets every session, callback and headset. The program's client must have let go of them first.
    static void reset();
};

} // namespace tarnel::spokes
