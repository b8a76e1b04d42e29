#pragma once

#include "calling/LinphoneTypes.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <memory>
#include <vector>

namespace tarnel {

class CallManager;
struct Notification;

// A conference mixed by the platform's PBX. The client only tells the PBX, with one SIP INFO per call
// (application/mergeCall+xml), which calls form the conference and which of them carries it (the "host",
// the held call of the merge); the PBX then ends the other calls and the client resumes the host call.
// This object sends those requests, follows the calls' states through "LinphoneCallStatsUpdate" and keeps
// who joined and since when the conference runs.
//
// The call list makes it when the user merges the current call with a held call, calls start() and hands
// it to QVKCallCenter::setServerConference(); further calls join through addCall(). It never ends by itself:
// it goes when the call center's reference (and any screen's) is dropped. Main thread only.
class QVKServerConference : public QObject
{
    Q_OBJECT
public:
    // Posted with no sender and no user info when a call is accepted as waiting to join, when the conference
    // call is assigned and when the waiting call joined or left.
    static inline const QString kDidChange = QStringLiteral("QVKServerConferenceDidChange");
    static inline const QString kMergeContentType = QStringLiteral("application");
    // The library writes the subtype in lower case. It takes the exact spelling only as a header of the
    // request's own, and then puts that header on every later request of the call (BYE, re-INVITEs with SDP).
    static inline const QString kMergeContentSubtype = QStringLiteral("mergeCall+xml");

    using CallPtr = std::shared_ptr<linphone::Call>;

    // Sends nothing yet; makes a new random conference identifier.
    QVKServerConference(CallPtr activeCall, CallPtr inactiveCall, std::shared_ptr<linphone::Core> linphoneCore,
                        QObject *parent = nullptr);
    ~QVKServerConference() override;

    CallPtr activeCall() const { return m_activeCall; }
    CallPtr inactiveCall() const { return m_inactiveCall; }
    std::shared_ptr<linphone::Core> linphoneCore() const { return m_linphoneCore; }
    CallPtr callWaitingToJoin() const { return m_callWaitingToJoin; }
    QUuid conferenceUUID() const { return m_conferenceUUID; }
    // active, inactive, then every added call once it was merged
    const std::vector<CallPtr> &participantCalls() const { return m_participantCalls; }
    // Null until the conference call first streams as the conference.
    QDateTime startTime() const { return m_startTime; }
    // The call that carries the conference (the held call of the merge) once it streams again; null before.
    CallPtr conferenceCall() const { return m_conferenceCall; }

    // The identifier as the PBX reads it: 36 characters, upper-case hexadecimal, 8-4-4-4-12.
    static QString identifierText(const QUuid &uuid);
    // <mergeCall><action>merge</action><host>yes|no</host><uuid>…</uuid></mergeCall>, ASCII, nothing else.
    static QByteArray mergeInfoBody(bool isHost, const QUuid &uuid);

    // The engine that takes the conference's calls back from their hold: the library refuses that while a
    // call's merge request is unanswered, and the engine sends it once the answer is in. Without one the calls
    // are resumed directly.
    void setCallManager(CallManager *manager) { m_callManager = manager; }
    // Asks the PBX to merge: the INFO on the active call ("no") first, then on the held call ("yes").
    void start();
    // Sends one merge INFO on the call; false (logged, not retried) when it could not be sent.
    bool sendInfoForCall(const CallPtr &call, bool isHost);
    // Asks the PBX to merge one more call. One call at a time: refused while another is waiting. A paused
    // call is resumed first and asked for when it streams.
    void addCall(const CallPtr &call);
    // "LinphoneCallStatsUpdate" with the user info "call" and "state"; anything else is ignored.
    void callUpdate(const Notification &notification);

private:
    void streamsRunning(const CallPtr &call);
    void paused(const CallPtr &call);
    void released(const CallPtr &call);
    void resumeInactiveCall();
    // Takes the call back from its hold; false when that cannot be sent.
    bool resume(const CallPtr &call);
    // Sends the waiting call's INFO; a call whose INFO never went out stops waiting, so the next one can join.
    void sendWaitingCallInfo();
    void stopWaiting();
    bool announce();

    CallPtr m_activeCall;
    CallPtr m_inactiveCall;
    std::shared_ptr<linphone::Core> m_linphoneCore;
    CallPtr m_callWaitingToJoin;
    bool m_waitingCallInfoSent = false;
    QUuid m_conferenceUUID;
    std::vector<CallPtr> m_participantCalls;
    QDateTime m_startTime;
    CallPtr m_conferenceCall;
    QPointer<CallManager> m_callManager;
};

} // namespace tarnel
