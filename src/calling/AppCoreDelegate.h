#pragma once

#include "calling/LinphoneTypes.h"

#include <QPointer>
#include <QString>

namespace tarnel {

class CallManager;

// Turns the SIP core's callbacks into the program's announcements. The core calls it from inside iterate(),
// which the manager's timer runs on the main thread, so every announcement is posted synchronously there and
// its observers run before the iteration goes on.
//
//   "LPRegistrationStateChanged"  rState (linphone::RegistrationState), message, cfg (ProxyConfig)
//   "LinphoneCallStatsUpdate"     state (linphone::Call::State), message, call: one per call-state change
//   "LinphoneCallLogDidUpdate"    newcl (CallLog)
//   "LinphoneNotifyReceived"      event, notified_event (name), body (Content)
// The object of each is this delegate (AppCoreDelegate*).
class AppCoreDelegate : public linphone::CoreListener
{
public:
    static inline const QString kRegistrationStateChanged = QStringLiteral("LPRegistrationStateChanged");
    static inline const QString kCallStatsUpdate = QStringLiteral("LinphoneCallStatsUpdate");
    static inline const QString kCallLogDidUpdate = QStringLiteral("LinphoneCallLogDidUpdate");
    static inline const QString kNotifyReceived = QStringLiteral("LinphoneNotifyReceived");
    static inline const QString kVoicemailEvent = QStringLiteral("message-summary");

    // The manager that owns this delegate; none of the callbacks needs it.
    QPointer<CallManager> callManager;

    void onGlobalStateChanged(const std::shared_ptr<linphone::Core> &core, linphone::GlobalState state,
                              const std::string &message) override;
    void onRegistrationStateChanged(const std::shared_ptr<linphone::Core> &core,
                                    const std::shared_ptr<linphone::ProxyConfig> &proxyConfig,
                                    linphone::RegistrationState state, const std::string &message) override;
    void onCallStateChanged(const std::shared_ptr<linphone::Core> &core, const std::shared_ptr<linphone::Call> &call,
                            linphone::Call::State state, const std::string &message) override;
    void onCallLogUpdated(const std::shared_ptr<linphone::Core> &core,
                          const std::shared_ptr<linphone::CallLog> &callLog) override;
    void onNotifyReceived(const std::shared_ptr<linphone::Core> &core, const std::shared_ptr<linphone::Event> &event,
                          const std::string &notifiedEvent,
                          const std::shared_ptr<const linphone::Content> &body) override;

    // A voicemail summary changes the user's badge, so it counts only when it comes from the domain of the
    // account's registrar; any other NOTIFY passes.
    static bool isNotifyAccepted(const std::shared_ptr<linphone::Core> &core, const std::string &notifiedEvent,
                                 const std::shared_ptr<const linphone::Address> &from);
};

} // namespace tarnel

Q_DECLARE_METATYPE(tarnel::AppCoreDelegate *)
