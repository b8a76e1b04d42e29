#pragma once

// Plays the Plantronics headsets for tests, through the stand-in runtime's state.

#include "foundation/headset/SpokesSdk.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace tarnel::spokes {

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
    static int heldDeviceReferences();                   // handed out by getActiveDevice() and not yet released
    static int activeHeadset();                          // identifier, or -1

    static bool isRuntimeThread();
    // Forgets every session, callback and headset. The program's client must have let go of them first.
    static void reset();
};

} // namespace tarnel::spokes
