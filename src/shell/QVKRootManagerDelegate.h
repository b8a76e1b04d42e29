#pragma once

#include "account/SignOutAlert.h"

#include <QString>

#include <optional>

namespace tarnel {

// Something the user must be told about the signed-in session, as one state with its reason. The screens
// show it (a banner, a sheet); the root manager only decides it. `reason` is an English sentence meant for the
// user; `kind` lets a screen choose its own localised text instead.
struct SessionProblem {
    enum class Kind {
        None,
        // The SIP engine did not start (for example media encryption is not available on this machine, or
        // its configuration files are missing): no calls can be made or received.
        SipEngineNotStarted,
        // The SIP engine runs, but the site's codec choice leaves it no audio codec it can use: calls would
        // have no sound.
        NoAudioCodec,
        // The SIP account could not be registered with the values the account holds.
        SipRegistrationRefused,
    };
    Kind kind = Kind::None;
    QString reason;

    bool isNone() const { return kind == Kind::None; }
    bool operator==(const SessionProblem &other) const = default;
};

// What the root manager needs of the screens that hold the window (the main content controller implements
// it). The root manager holds it weakly: the implementer clears it (setDelegate(nullptr)) before it goes.
// Every call comes on the main thread, never from inside the operation that the screen itself called.
//
// Sign-out by the user:
//   logout()  ── server confirms ──▶ signOutToLoginScreen()
//             └─ server refuses ──▶ showSignOutFailureAlert(): the session keeps running meanwhile, and the
//                                   sheet's three choices call the root manager back:
//                                     "Retry"            → QVKRootManager::logout()
//                                     "Sign out anyway"  → QVKRootManager::signOutAnyway()
//                                                          (→ signOutToLoginScreen())
//                                     "Cancel"           → QVKRootManager::cancelSignOut() (stays signed in)
// Token expiry, "AppLogout" for this device, remote wipe: setSignoutAlert(alert), then signOutToLoginScreen().
class QVKRootManagerDelegate
{
public:
    virtual ~QVKRootManagerDelegate() = default;

    // Put the window back on the login screen, showing signoutAlert() when one is set. The session is over:
    // the root manager's managers are stopped.
    virtual void signOutToLoginScreen() = 0;
    // The server did not confirm the sign-out. Show the sheet with "Retry", "Sign out anyway" and "Cancel"
    // (see above); the signed-in session is still complete and running.
    virtual void showSignOutFailureAlert() = 0;
    // The alert the next signOutToLoginScreen() shows (none: no alert).
    virtual std::optional<SignOutAlert> signoutAlert() const = 0;
    virtual void setSignoutAlert(const std::optional<SignOutAlert> &alert) = 0;
    // The session's problem changed (Kind::None: the earlier problem is gone). Also readable at any time from
    // QVKRootManager::sessionProblem().
    virtual void sessionProblemDidChange(const SessionProblem &problem) { (void)problem; }
};

} // namespace tarnel
