#pragma once

#include "calling/LinphoneTypes.h"

#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace tarnel {

class CallManager;

// The user info of the delegate's announcements, one type per name, shared by the delegate that posts them
// and every observer. Readers take what is there: a missing key, or a value of another type, gives an empty
// field (no state, null object, empty text).

// "LPRegistrationStateChanged"
struct RegistrationStateChangedInfo {
    std::optional<linphone::RegistrationState> state; // "rState"
    QString message;                                  // "message"
    std::shared_ptr<linphone::ProxyConfig> config;    // "cfg"

    QVariantMap toUserInfo() const;
    static RegistrationStateChangedInfo fromUserInfo(const QVariantMap &userInfo);
};

// "LinphoneCallStatsUpdate"
struct CallStatsUpdateInfo {
    std::optional<linphone::Call::State> state; // "state"
    QString message;                            // "message"
    std::shared_ptr<linphone::Call> call;       // "call"

    QVariantMap toUserInfo() const;
    static CallStatsUpdateInfo fromUserInfo(const QVariantMap &userInfo);
};

// "LinphoneCallLogDidUpdate"
struct CallLogDidUpdateInfo {
    std::shared_ptr<linphone::CallLog> callLog; // "newcl"

    QVariantMap toUserInfo() const;
    static CallLogDidUpdateInfo fromUserInfo(const QVariantMap &userInfo);
};

// "LinphoneNotifyReceived"
struct NotifyReceivedInfo {
    std::shared_ptr<linphone::Event> event;        // "event"
    QString notifiedEvent;                         // "notified_event"
    std::shared_ptr<const linphone::Content> body; // "body"

    QVariantMap toUserInfo() const;
    static NotifyReceivedInfo fromUserInfo(const QVariantMap &userInfo);
};

// Turns the SIP core's callbacks into the program's announcements. The core calls it from inside iterate(),
// which the manager's timer runs on the main thread, so every announcement is posted synchronously there and
// its observers run before the iteration goes on.
//
//   "LPRegistrationStateChanged"  RegistrationStateChangedInfo
//   "LinphoneCallStatsUpdate"     CallStatsUpdateInfo: one per call-state change
//   "LinphoneCallLogDidUpdate"    CallLogDidUpdateInfo
//   "LinphoneNotifyReceived"      NotifyReceivedInfo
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
    // The addresses of the account's registrar (its host, resolved); the manager keeps them current. Empty
    // without an account or while the name is being looked up.
    QList<QHostAddress> registrarAddresses;

    void onGlobalStateChanged(const std::shared_ptr<linphone::Core> &core, linphone::GlobalState state,
                              const std::string &message) override;
    void onRegistrationStateChanged(const std::shared_ptr<linphone::Core> &core,
                                    const std::shared_ptr<linphone::ProxyConfig> &proxyConfig,
                                    linphone::RegistrationState state, const std::string &message) override;
    void onAccountRegistrationStateChanged(const std::shared_ptr<linphone::Core> &core,
                                           const std::shared_ptr<linphone::Account> &account,
                                           linphone::RegistrationState state, const std::string &message) override;
    void onCallStateChanged(const std::shared_ptr<linphone::Core> &core, const std::shared_ptr<linphone::Call> &call,
                            linphone::Call::State state, const std::string &message) override;
    void onCallLogUpdated(const std::shared_ptr<linphone::Core> &core,
                          const std::shared_ptr<linphone::CallLog> &callLog) override;
    void onNotifyReceived(const std::shared_ptr<linphone::Core> &core, const std::shared_ptr<linphone::Event> &event,
                          const std::string &notifiedEvent,
                          const std::shared_ptr<const linphone::Content> &body) override;

    // A voicemail summary changes the user's badge, so it counts only when the request came from the
    // registrar's address (read from its top Via as the SIP stack left it, see cameFrom()), whatever its From
    // or other headers say; any other NOTIFY passes.
    static bool isNotifyAccepted(const std::string &notifiedEvent, const QString &topVia,
                                 const QList<QHostAddress> &registrar);
    // Whether the request whose top Via is given came from one of the addresses. On receipt the SIP stack adds
    // "received=<source>" to the top Via whenever its host is not, as text, the address the packet came from
    // (so always for a host name), and leaves the sender's own "received" alone otherwise. Hence: with a
    // received, it must be one of the addresses and so must a numeric host; without one, the host itself is
    // the source and must be one of them. The source port is not marked, so only the address is checked.
    static bool cameFrom(const QString &topVia, const QList<QHostAddress> &addresses);
};

} // namespace tarnel

Q_DECLARE_METATYPE(tarnel::AppCoreDelegate *)
