#pragma once

#include "calling/AccountMove.h"
#include "calling/AppCoreDelegate.h"
#include "calling/CallEnds.h"
#include "calling/CallHolds.h"
#include "calling/CallManagerCustomizer.h"
#include "calling/CorePacer.h"
#include "calling/MediaDeviceLayer.h"
#include "calling/MediaDevices.h"
#include "calling/RegistrationModel.h"
#include "calling/SipAccount.h"
#include "calling/SipDoor.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Reachability.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarnel {

// The calling engine of one sign-in: owns the SIP core, configures and starts it, registers the account, has
// CorePacer drive the core on the main thread (SipDoor judging what it reads), tells the core whether the network
// is there (the program's reachability monitor decides, for the SIP server's host: the library's own monitor is
// off), and places, answers and ends calls. Its owners of parts of that: CallHolds holds and resumes the calls
// beside their merge requests, CallEnds ends them beside those requests, AccountMove orders a registration's move to another host. The core's callbacks
// become announcements through AppCoreDelegate.
//
// The shell makes one manager per sign-in: CallManager(extension), createAndStart(customizer), then when the
// profile has a SIP user, password and server registerSip(SipAccount::fromStoredSettings(...)); at sign-out it
// calls stop() before dropping the manager, so a second sign-in in the same process never runs two cores.
class CallManager : public QObject
{
    Q_OBJECT
public:
    static inline const QString kUserDidMakeCall = QStringLiteral("QVKUserDidMakeCall");
    // The logging switch of the logging screen (password suite): 0 or missing = SIP library logging on.
    static inline const QString kLoggingSettingsKey = QStringLiteral("QVKLoggingSettingsKey");
    static inline const QString kCallLogDatabaseName = QStringLiteral("call_log.db");
    // The pace of the core's turns (CorePacer): fast while anything happens (a call waiting for its merge
    // answer among it), at rest as its sockets receive and at its next timer or the idle period.
    static constexpr int kDefaultIterateIntervalMs = CorePacer::kFastIntervalMs;
    static constexpr int kIdleIterateIntervalMs = CorePacer::kIdleIntervalMs;
    static constexpr int kActivityHoldMs = CorePacer::kActivityHoldMs;
    static constexpr int kMaxCalls = 10;
    static constexpr int kMediaPortMin = 10000;
    static constexpr int kMediaPortMax = 20000;

    explicit CallManager(const QString &userIdentifier, QObject *parent = nullptr);
    ~CallManager() override;

    // The started core; null before createAndStart() succeeded and after stop().
    std::shared_ptr<linphone::Core> core() const { return m_core; }
    AppCoreDelegate *coreDelegate() const { return m_coreDelegate.get(); }
    QString userIdentifier() const { return m_userIdentifier; }
    bool isIterating() const { return m_pacer.isTurning(); }
    // The iteration's current period (fast, idle, or up to the library's next timer).
    int iterateInterval() const { return m_pacer.interval(); }
    // How often the core was iterated, and of those how often because its sockets received while it was idle
    // (tests and benchmarks).
    quint64 iterationCount() const { return m_pacer.turnCount(); }
    quint64 socketWakeCount() const { return m_pacer.socketWakeCount(); }
    // The core's sockets watched for input now (none while it is iterated fast).
    std::vector<int> watchedSockets() const { return m_pacer.watchedSockets(); }

    // Creates the core from "linphonerc" and "linphonerc-factory", configures it, starts it and starts the
    // iteration timer, then says coreStarted(). Does nothing on a manager that already has a core or is making
    // one; a failure leaves no core (and says coreFailedToStart()).
    void createAndStart(const CallManagerCustomizer &customizer);
    // The same with the core made, configured and started on a thread of its own: the library's start (its
    // plug-ins, sound cards and cameras, its databases) holds a thread for a second or more, which the main
    // thread must not wait for. The core comes to the main thread once started and lives there from then on,
    // as createAndStart()'s does: coreStarted() or coreFailedToStart() says when. The library allows this: it
    // runs its callbacks and timers on whichever thread iterates the core, and nothing touches the core on two
    // threads at once. stop() meanwhile drops the core as it arrives.
    void startInBackground(const CallManagerCustomizer &customizer);
    // Between startInBackground() and the core's arrival.
    bool isStarting() const { return m_starting; }
    // Whether the core in hand was made on the main thread (createAndStart()) rather than on a thread of its
    // own; false without a core.
    bool coreMadeOnMainThread() const { return m_core && m_coreMadeOnMainThread; }

    // Sets up the SIP account (identity sip:user@server:port, server address and route sip:server:port, TLS in
    // TLS mode) in place of any account the core has and makes it the default; the registration then runs in the core
    // and reports through "LPRegistrationStateChanged". Refused (false, nothing changed) without a core or with an
    // empty user or an unusable server or port. The core's door follows the account's transport: over TLS it
    // listens nowhere (its only connection is the one it opens to the proxy); over UDP its UDP port takes
    // requests from the proxy's address and port alone (SipDoor). Refused too, saying why in the log, when the
    // SIP library's reads do not pass through the door (doorBypassed()).
    bool registerSip(const SipAccount &account);
    bool registerSip(const QString &user, const QString &password, const QString &server, const QString &port,
                     SipConnectionMode mode = SipConnectionMode::Udp);
    // Switches the default account's registration off (the server sees an un-REGISTER); false without one.
    bool unregister();
    // Removes every account and every authentication record from the core.
    void clearAccounts();
    // Moves the registered account to another host (same user, password, port and mode): unregisters, clears
    // and registers again. A host already in use changes nothing. False when there is nothing to move or the
    // host is unusable. The hosts of a site may share one registrar, where the un-REGISTER of the host left would
    // remove the binding the new host's REGISTER made, had it come later: the REGISTER goes out once the
    // un-REGISTER was answered (or failed), or after kUnregisterWaitMs; an answer that comes later still has the
    // account registered again at once.
    bool reRegister(const QString &host);
    // The account given to the last successful registerSip() (the shell's fail-over reads its host).
    std::optional<SipAccount> registeredAccount() const { return m_account; }
    // What the core's door judged and dropped so far (tests).
    SipDoor::Counts doorCounts() const { return m_door.counts(); }
    bool doorCostlyBudgetIsWhole() const { return m_door.costlyBudgetIsWhole(); }
    void setDoorMachinePace(SipCostBudget::PaceSource pace) { m_door.setMachinePace(std::move(pace)); }
    // Why the SIP library's reads do not pass through the door, as the loader bound them when the core was made
    // (nothing when they do, or without a core).
    std::optional<QString> doorBypassed() const { return m_core ? m_doorBypassed : std::nullopt; }
    // The SIP library whose bindings are looked at (the start of its file name); tests name another.
    static inline const char *guardedSipLibrary = "libbellesip.so";
    quint16 doorUdpPort() const { return m_door.udpPort(); }

    // Ends this sign-in's engine: the timer, the observers and the core (which unregisters on the way out).
    // Safe to call twice; the destructor calls it.
    void stop();

    // Places a call. With a default account the target is normalised against its domain (a number or a user
    // becomes a SIP address there) and the display name set on it; without one the text goes to the core as
    // it is. Posts "QVKUserDidMakeCall" when the core made a call. transfer is accepted and not used.
    std::shared_ptr<linphone::Call> call(const QString &to, const QString &displayName = QString(),
                                         bool transfer = false, bool withVideo = false);
    // Answers a call that is still ringing (IncomingReceived) with the camera on or off; others are left alone.
    void accept(const std::shared_ptr<linphone::Call> &call, bool isVideo);
    // Terminates the call whatever its state. A call whose merge request (SIP INFO) waits for its own answer ends
    // once that answer is heard, or after kRequestAnswerWaitMs: the library would send a second BYE for an answer
    // that comes in after the first (CallEnds).
    void end(const std::shared_ptr<linphone::Call> &call);
    // Holds a streaming call; false when the library refused. The library refuses a hold while the call's merge
    // request (SIP INFO) is the last, unanswered transaction of its dialog, so such a hold goes out as soon as
    // the library can send it (the answer is in, or the PBX's own request came after it): true then, and the call
    // still streams until it does. When that takes longer than kHoldWaitMs (beyond the request's own time-out),
    // or the library refuses it then, holdRefused is announced.
    bool hold(const std::shared_ptr<linphone::Call> &call);
    // Whether a hold asked for waits to go out on the call.
    bool holdPending(const std::shared_ptr<linphone::Call> &call) const;
    // Takes a held call back (Paused); false when the library refused. The library refuses it, as a hold, while
    // the call's merge request is the last, unanswered transaction of its dialog (the PBX's answer to the held
    // call's request can come after its hang-up of the other call, which has the conference resume it), so such
    // a resume goes out as soon as the library can send it: true then. After kHoldWaitMs (beyond the request's
    // own time-out) it is sent all the same.
    bool resume(const std::shared_ptr<linphone::Call> &call);
    // Whether a resume asked for waits to go out on the call.
    bool resumePending(const std::shared_ptr<linphone::Call> &call) const;
    // Drops the hold that waits on the call (the user resumed before it went out); false when none waited.
    bool cancelHold(const std::shared_ptr<linphone::Call> &call);
    // The engine's word on a call's state (main thread, as the core announces it). A hold the peer refused (the
    // call goes from Pausing back to streaming: most often 491, the PBX's own re-INVITE crossing ours) is sent
    // again after the wait RFC 3261 14.1 gives for a 491, at most kHoldRetries times; then holdRefused. Any other
    // failure is not asked again: holdRefused at once (the call streams on as it was), and on a 408 or 481 the
    // call is ended (holdLostCall).
    void noteCallState(const std::shared_ptr<linphone::Call> &call, linphone::Call::State state);
    // The engine's word on an account's registration (main thread, as the core announces it): the account the
    // registration moved away from has its un-REGISTER answered (see reRegister()).
    void noteAccountState(const std::shared_ptr<linphone::Account> &account, linphone::RegistrationState state);
    // How long the REGISTER at a new host waits for the answer to the un-REGISTER at the host left.
    static constexpr int kUnregisterWaitMs = AccountMove::kUnregisterWaitMs;
    static constexpr int kHoldRetries = CallHolds::kRetries;
    static constexpr int kRequestAnswerWaitMs = CallEnds::kWaitMs;
    static constexpr int kHoldWaitMs = CallHolds::kWaitMs;
    void setRequestAnswerWait(int ms) { m_ends.setWait(ms); }
    void setHoldWait(int ms) { m_holds.setWait(ms); }
    // This user's call logs (reference key = user identifier), newest first, as the engine's database holds
    // them; empty without a core.
    std::vector<std::shared_ptr<linphone::CallLog>> callLogs() const;
    // Deletes these logs from the engine's database. The library empties its list of logs at every removal and
    // would refill it with the next stored log alone (the history would show one call): the list is read back
    // from the database once the last of them went. Removes from the first on, at least one, until the deadline
    // has passed; answers how many went. A batch removed in parts (the rest passed again) is read back once.
    size_t removeCallLogs(const std::vector<std::shared_ptr<linphone::CallLog>> &logs,
                          QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    // Whether every log the database holds is this user's (the database is shared by the sign-ins of every
    // user of the machine): only then may the whole history go at once. The database itself is asked (read
    // only), since the library lists at most its history size; false when it cannot tell.
    bool holdsOnlyUserCallLogs() const;
    // The call ids of every log of this user the database holds, listed or older (read only); empty without a
    // core or when the database cannot be read.
    std::unordered_set<std::string> storedUserCallIds() const;
    // Deletes every log of this user from the database, and no one else's; answers how many went.
    int removeUserCallLogs();
    // The account's registration and voicemail count for the screens; lives as long as the manager.
    RegistrationModel *registrationModel() const { return m_registration; }
    // The core's count of calls missed since the last reset (0 without a core), and its reset.
    qint64 missedCallsCount() const;
    void resetMissedCallsCount();
    // Whether the core sees a network; true without a core (nothing says otherwise). From the first
    // registration on, the program's reachability of the SIP server's host decides it: a network that goes
    // away takes the registration with it, one that comes back (or a change to another network) registers
    // again.
    bool isNetworkReachable() const;

    // Tests and benchmarks shorten or lengthen the iteration period while something happens, and the idle
    // one and how long activity keeps the fast period; each takes effect at once.
    void setIterateInterval(int ms);
    void setIdleIterateInterval(int ms, int activityHoldMs = kActivityHoldMs);
    // Where "linphonerc", "linphonerc-factory" and an optional "rootca.pem" are looked up; the program's
    // built-in copies by default.
    void setResourceDirectory(const QString &dir) { m_resourceDir = dir; }

    // One setting of the core. Each is applied on its own so that one failure never skips the others.
    struct ConfigStep {
        QString name;
        std::function<bool()> apply; // false or an exception = failed
    };
    // Applies every step, logs each failure, and answers the names of the failed ones.
    static QStringList applyEach(const std::vector<ConfigStep> &steps);

    // The call-log rule: logs whose reference key equals the user (none for an empty user), newest start
    // first, equal start dates in the input's order.
    template<typename Log, typename RefKeyOf, typename StartOf>
    static std::vector<Log> selectUserCallLogs(const std::vector<Log> &logs, const QString &user, RefKeyOf refKeyOf,
                                               StartOf startOf)
    {
        std::vector<Log> kept;
        if (user.isEmpty())
            return kept;
        for (const Log &log : logs)
            if (refKeyOf(log) == user)
                kept.push_back(log);
        std::stable_sort(kept.begin(), kept.end(), [&](const Log &a, const Log &b) { return startOf(a) > startOf(b); });
        return kept;
    }

    // --- Media devices and call rate (CallManagerMedia.cpp) ---
    // The user's device choices (MediaSettingsKeys, standard store) beat the system's default devices while
    // they name a present device; they are applied again whenever the device layer reports a change of the
    // default devices or of the device list (kDeviceListChangeDelayMs later), when a camera comes or goes,
    // and once after sign-in (applyUserMediaSettings). Everything touches the core on the main thread.
    static constexpr int kDeviceListChangeDelayMs = 100;

    // Names of the core's audio devices that can record / play, and the identifiers of the system's cameras,
    // in the core's order (empty without a core).
    QStringList audioCaptureDevices() const;
    QStringList audioPlaybackDevices() const;
    QStringList videoCaptureDevices() const;
    // The first entry of that list that contains the name, ignoring case.
    std::optional<QString> fullName(const QString &name, MediaDeviceType type) const;
    // Makes the first recording / playing device whose name contains the name the core's device (and its
    // default); a running call is updated to use it.
    void setAudioCaptureDevice(const QString &name);
    void setAudioPlaybackDevice(const QString &name);
    // Makes the camera with this identifier the core's camera; a running call is updated to use it.
    void setVideoCaptureDevice(const QString &identifier);
    // Has the core look for its sound devices and then its cameras again, unless a call is current (a running
    // call keeps the devices it has); false when it did not.
    bool reloadMediaDevicesUnlessInCall();
    // Whether the core has a current call.
    bool hasCurrentCall() const;
    // Before a call starts while no other runs (callsBefore: the calls the core holds already, the ringing one
    // being answered among them): the core's sound devices are looked for again and the stored choices
    // applied anew, so that a device gone without a word (one only the sound server had) gives way to the
    // system's. call() and accept() do it.
    void checkAudioDevicesBeforeCall(int callsBefore);
    // Apply the stored choice again, else the system's default device.
    Q_INVOKABLE void updateAudioCaptureDevice();
    Q_INVOKABLE void updateAudioPlaybackDevice();
    Q_INVOKABLE void updateVideoCaptureDevice();
    // A capture device came or went (a device-layer announcement): for a camera, the core looks for its
    // cameras again and the camera choice is applied again; microphones are left to the list change.
    Q_INVOKABLE void captureDeviceWasConnected(const tarnel::Notification &notification);
    Q_INVOKABLE void captureDeviceWasDisconnected(const tarnel::Notification &notification);
    // Applies the rate's video size (preview and preferred), bandwidth both ways and frame rate to the core;
    // running calls keep theirs until they are updated.
    void changeCallRate(QVKVideoQuality quality);
    // Once after sign-in: the stored call rate (SecureSuite; missing = the lowest, outside 0 to 5 = left
    // alone), the three device choices, and the SIP log collection switch. The core looks for its sound devices
    // again first, unless told they are as it listed them while it started: right after the start, listing
    // them again (some 20 ms each time, three times over) would only hold the main thread, and a device that
    // comes or goes after the start is announced by the device layer.
    enum class DeviceLists { lookAgain, asListedAtStart };
    void applyUserMediaSettings(DeviceLists lists = DeviceLists::lookAgain);
    // How often the core was asked to look for its sound devices (tests).
    quint64 soundDeviceListings() const { return m_soundDeviceListings; }
    // The rate's settings on a core; false (and nothing changed) when the library has no such video size.
    static bool applyCallRate(const std::shared_ptr<linphone::Core> &core, const CallRateSettings &rate);

    // The device layer createAndStart() follows: the one given here (tests), else LinuxMediaDeviceLayer on the
    // new core. stop() lets go of it.
    void setMediaDeviceLayer(std::shared_ptr<MediaDeviceLayer> layer) { m_deviceLayerOverride = std::move(layer); }
    MediaDeviceLayer *mediaDeviceLayer() const { return m_deviceLayer.get(); }
    void setDeviceListChangeDelay(int ms) { m_deviceListChangeDelayMs = ms; }

    // The certificate authorities the SIP core trusts, as PEM text: the system's, the shipped "rootca.pem"
    // when present, and those of the program's "trusted CA file" setting (a private site's own CA).
    static QByteArray trustedCertificates(const QString &shippedRootCa);

signals:
    // The core is there: what was read from it before (no logs, no missed calls) is worth reading again.
    void coreStarted();
    // createAndStart() or startInBackground() made no core.
    void coreFailedToStart();
    // A hold that waited for the library to be able to send it did not happen: the call goes on streaming.
    void holdRefused(const std::shared_ptr<linphone::Call> &call);
    // A hold found the call gone at the other side (no answer, 408, or 481: the dialog is gone): the call was
    // ended.
    void holdLostCall(const std::shared_ptr<linphone::Call> &call);

private:
    // Back to the fast period at once, and for kActivityHoldMs from now.
    void noteActivity() { m_pacer.noteActivity(); }
    // The core's sockets as the pacer watches them at rest.
    CoreSocketSignature coreSockets() const;
    // Follows the reachability of the SIP server's host; the core's network state is set from it.
    void followReachability(const QString &host);
    void networkStatusChanged(ReachabilityStatus status);
    struct StartSettings;
    StartSettings startSettings(const CallManagerCustomizer &customizer) const;
    // Makes, configures and starts a core; any thread (null when it could not).
    static std::shared_ptr<linphone::Core> buildCore(const StartSettings &settings);
    static bool prepareConfigFiles(const StartSettings &settings, QString *userConfig, QString *factoryConfig);
    // Writes the shipped tone (":/calling/sounds/<name>") into the data folder for the library; its path, or ""
    // when it could not.
    static QString writeCallTone(const StartSettings &settings, const QString &name);
    static bool configureCore(const std::shared_ptr<linphone::Core> &core, const StartSettings &settings);
    // Takes a started core (or says it failed) on the main thread.
    void adoptCore(std::shared_ptr<linphone::Core> core);
    void followMediaDevices();
    void stopFollowingMediaDevices();
    // Has the core look for its sound devices again (counted).
    void listSoundDevices();
    void applyVideoCaptureChoice(bool lookAgain);
    // Gives the delegate the addresses of the registrar's host (a name is looked up without blocking).
    void resolveRegistrar(const QString &host);
    void forgetRegistrar();
    // The door's proxy (an account over UDP) takes the registrar's addresses as they are known.
    void admitRegistrar();
    // Which transports the core listens on for the account's connection mode.
    void openDoorFor(SipConnectionMode mode);
    // registerSip(), its REGISTER held back while registerNow is false (see reRegister()).
    bool addAccount(const SipAccount &account, bool registerNow);

    std::shared_ptr<linphone::Core> m_core;
    std::shared_ptr<AppCoreDelegate> m_coreDelegate;
    QString m_userIdentifier;
    QString m_resourceDir;
    std::optional<SipAccount> m_account;
    std::shared_ptr<MediaDeviceLayer> m_deviceLayerOverride;
    std::shared_ptr<MediaDeviceLayer> m_deviceLayer;
    int m_deviceListChangeDelayMs = kDeviceListChangeDelayMs;
    quint64 m_soundDeviceListings = 0;
    int m_registrarLookup = -1;
    RegistrationModel *m_registration = nullptr; // a child
    CorePacer m_pacer;
    SipDoor m_door;
    CallHolds m_holds{CallHolds::Owner{
        [this] { noteActivity(); }, [this](const std::shared_ptr<linphone::Call> &call) { emit holdRefused(call); },
        [this](const std::shared_ptr<linphone::Call> &call) {
            const auto state = call->getState();
            if (state != linphone::Call::State::Error && state != linphone::Call::State::End
                && state != linphone::Call::State::Released)
                m_ends.end(call);
            emit holdLostCall(call);
        }}};
    CallEnds m_ends{CallEnds::Owner{[this] { noteActivity(); }}};
    AccountMove m_accountMove{[this] { return m_core; }};
    std::unique_ptr<Reachability> m_reachability;
    std::optional<ReachabilityStatus> m_networkStatus;
    bool m_starting = false;
    bool m_coreMadeOnMainThread = false;
    std::optional<QString> m_doorBypassed;
    quint64 m_startAttempt = 0;
    // Expires with the manager: a core made on another thread finds out whether its manager is still there.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace tarnel
