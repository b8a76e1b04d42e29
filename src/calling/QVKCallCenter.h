#pragma once

#include "calling/CallManager.h"
#include "calling/ContactNameResolving.h"
#include "calling/QVKCall.h"
#include "calling/QVKServerConference.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>

namespace tarnel {

struct Notification;

// The signed-in user's calls as the call screens show them: the ordered list of wrapped calls (rebuilt from
// the core on every call-state change and every change of the server conference), which call is current,
// the two calls of an attended transfer and the conference of merged calls. One per sign-in, made by the
// shell right after the calling engine; main thread only.
//
// Every field can be set from outside: the screens set currentCall while a call rings or streams, clear the
// transfer fields and currentCall when the call they hold ends, and set and clear serverConference.
class QVKCallCenter : public QObject
{
    Q_OBJECT
public:
    // Posted with no sender and no user info after every rebuild: twice per call-state change, once per
    // conference change.
    static inline const QString kDidUpdateCalls = QStringLiteral("QVKCallCenterDidUpdateCalls");

    using CallPtr = std::shared_ptr<linphone::Call>;

    QVKCallCenter(CallManager *callManager, std::shared_ptr<ContactNameResolving> contactNameResolver,
                  QObject *parent = nullptr);
    ~QVKCallCenter() override;

    // The core's calls in the core's order, less the conference's calls (shown as the conference): its own
    // call, the merged calls and a call waiting to join.
    const QList<std::shared_ptr<QVKCall>> &calls() const { return m_calls; }
    CallPtr consultingCall() const { return m_consultingCall; }
    void setConsultingCall(const CallPtr &call) { m_consultingCall = call; }
    CallPtr transferFromCall() const { return m_transferFromCall; }
    void setTransferFromCall(const CallPtr &call) { m_transferFromCall = call; }
    CallPtr currentCall() const { return m_currentCall; }
    // Announced as a change of the calls: every list over this center shows (and acts on) the same current call.
    void setCurrentCall(const CallPtr &call);
    // Clearing it drops the call center's hold on the conference, which ends it once nobody else keeps it.
    std::shared_ptr<QVKServerConference> serverConference() const { return m_serverConference; }
    void setServerConference(std::shared_ptr<QVKServerConference> conference)
    {
        m_serverConference = std::move(conference);
    }
    CallManager *callManager() const { return m_callManager; }
    const std::shared_ptr<ContactNameResolving> &contactNameResolver() const { return m_contactNameResolver; }

    // Rebuilds the list from the core, keeping the wrapper of every call already listed, and announces it
    // (also when nothing changed). Without a core the list is empty.
    void updateCalls();
    // "LinphoneCallStatsUpdate": rebuilds the list and picks the next current call when the current one ended;
    // once the engine holds no call, the microphone is turned on again.
    void linphoneCallUpdate(const Notification &notification);
    // "QVKServerConferenceDidChange": rebuilds the list.
    void conferenceCallDidChange(const Notification &notification);
    // Takes the call's wrappers out of the list without announcing it (the call list does so before a merge).
    void removeCall(const CallPtr &call);
    // The wrapper of the call, only when exactly one wrapper holds it.
    std::shared_ptr<QVKCall> qvkCall(const CallPtr &call) const;

    // Holds a streaming call or resumes a paused one; any other state is left alone.
    void toggle(const CallPtr &call);
    // Hands the current call over to the target (a number or a SIP address) and stays out of it.
    void blindTransfer(const QString &to);
    // The same for any call of the list; false when the library refused (the call goes on).
    bool blindTransfer(const CallPtr &call, const QString &to);
    // The address a blind transfer names for `to` (a number, or an address): of the account's domain, and over
    // the account's own transport when the proxy is reached over TLS or TCP.
    static std::shared_ptr<linphone::Address> transferTarget(const std::shared_ptr<linphone::Core> &core,
                                                             const QString &to);
    // First step of an attended transfer: the current call becomes the call to hand over, and a consultation
    // call to the number is placed (named as the directory knows it).
    void startConsultingCall(const QString &to, bool withVideo);
    // Second step: the call to hand over is connected to the consultation call. Both fields clear on success
    // and stay for another try on failure (false). Success is the referral sent: the other party may still
    // refuse it, which the call handed over hears as its transfer state.
    bool transferConsultingCall();

    // Error, End or Released: the call has no dialog left.
    static bool isEnded(linphone::Call::State state);
    // An incoming call not answered yet (ringing, early media): it belongs to the ring window, never to a screen
    // that acts on the current call.
    static bool onlyRings(linphone::Call::State state);

private:
    std::shared_ptr<linphone::Core> core() const;
    CallPtr conferenceCall() const;
    // One of the calls a merge handed to the conference (the PBX ends them as it bridges).
    bool isMergedAway(const CallPtr &call) const;
    // The listed call that becomes current when the current one ended: none that only rings.
    CallPtr nextCurrentCall(const CallPtr &ended) const;
    void announce();

    QList<std::shared_ptr<QVKCall>> m_calls;
    CallPtr m_consultingCall;
    CallPtr m_transferFromCall;
    CallPtr m_currentCall;
    std::shared_ptr<QVKServerConference> m_serverConference;
    QPointer<CallManager> m_callManager;
    std::shared_ptr<ContactNameResolving> m_contactNameResolver;
};

} // namespace tarnel
