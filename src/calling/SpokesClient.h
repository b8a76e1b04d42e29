#pragma once

#include <QObject>

namespace tarnel {

// The Plantronics headset client: opens the process's one session with the headset runtime, follows the
// active headset as it is plugged in and out, mirrors the user's mute to the headset and answers whether
// the headset is muted. Button presses reach the program as the notifications of SpokesEventHandler.
//
// The session, its callbacks and the attached headset belong to the process, not to one client: every
// sign-in makes a new client and starts it, and a start finds the session already open and keeps it, so a
// button press is reported once however often the user signed in. Device changes reported by the runtime
// are applied on the main thread; the state is also locked, so the two queries are safe from any thread.
class SpokesClient : public QObject
{
public:
    explicit SpokesClient(QObject *parent = nullptr);

    // Opens the session and attaches to the active headset. Nothing is reported: without the runtime the
    // headset features stay inactive, without a headset the client attaches when one is added.
    void start();
    // Mutes or unmutes the attached headset; nothing without one.
    void muteHeadSet(bool mute);
    // The attached headset's own mute state; false without one.
    bool isHeadSetMuted() const;

    // Called by the session manager's callback on the runtime's thread; the work runs on the main thread.
    static void deviceWasAdded();
    static void deviceWasRemoved();

    // Whether the process has a headset session / an attached headset.
    static bool hasSession();
    static bool hasAttachedHeadset();

    // Takes every callback off the runtime, releases the headset and closes the session. Tests only.
    static void resetForTesting();
};

} // namespace tarnel
