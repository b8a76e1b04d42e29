/*
 * Drives a conference that the PBX mixes. start() sends the merge INFO on the active call and then
 * on the held call, both carrying one random identifier. After that the object only reacts to call
 * states that arrive through callUpdate(). When the held call streams again it becomes the
 * conference call and the start time is set. A pause of it may be resumed, and a release of the
 * active call or the waiting call resumes what is left. One waiting slot (m_callWaitingToJoin with
 * m_waitingCallInfoSent) lets only one added call wait at a time. Each change is posted through
 * announce(), and since that post can destroy this object, callers return when it reports so.
 */
#include "calling/QVKServerConference.h"

#include "calling/AppCoreDelegate.h"
#include "calling/CallManager.h"
#include "calling/InfoRequestWatch.h"
#include "calling/QVKCallCenter.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"


#include <linphone/core.h>

#include <algorithm>

namespace tarnel {
namespace {

const Logger kQVKServerConferenceLog("QVKServerConference");

using State = linphone::Call::State;

// "Paused", "Resuming", … as the library names its call states.
QString stateName(State state)
{
    QString name = QString::fromLatin1(linphone_call_state_to_string(static_cast<LinphoneCallState>(state)));
    const QLatin1String prefix("LinphoneCall");
    // A name without the prefix is kept whole.
    if (name.startsWith(prefix))
        name.remove(0, prefix.size());
    return name;
}

} // namespace

QVKServerConference::QVKServerConference(CallPtr activeCall, CallPtr inactiveCall,
                                         std::shared_ptr<linphone::Core> linphoneCore, QObject *parent)
    : QObject(parent), m_activeCall(std::move(activeCall)), m_inactiveCall(std::move(inactiveCall)),
      m_linphoneCore(std::move(linphoneCore)), m_conferenceUUID(QUuid::createUuid())
{
    // A null call is skipped, so participants start in the order active then inactive, with one
    // entry if either is missing.
    for (const CallPtr &call : {m_activeCall, m_inactiveCall})
        if (call)
            m_participantCalls.push_back(call);
    kQVKServerConferenceLog.info("initializing a new conference");
    // Every call's state change in the program arrives here, and the handlers filter by their own
    // calls. The observer is keyed by this, so removeObserver(this) in the destructor drops the
    // lambda before its captured pointer goes stale.
    NotificationCenter::defaultCenter().addObserver(AppCoreDelegate::kCallStatsUpdate, this,
                                                    [this](const Notification &n) { callUpdate(n); });
}

QVKServerConference::~QVKServerConference()
{
    kQVKServerConferenceLog.info("deallocating conference");
    NotificationCenter::defaultCenter().removeObserver(this);
}

// WithoutBraces drops Qt's braces and toUpper lifts its lower-case hexadecimal digits.
QString QVKServerConference::identifierText(const QUuid &uuid) { return uuid.toString(QUuid::WithoutBraces).toUpper(); }

QByteArray QVKServerConference::mergeInfoBody(bool isHost, const QUuid &uuid)
{
    // The identifier text holds only hexadecimal digits and hyphens, so toLatin1 loses nothing.
    return QByteArrayLiteral("<mergeCall><action>merge</action><host>") + (isHost ? "yes" : "no")
        + QByteArrayLiteral("</host><uuid>") + identifierText(uuid).toLatin1()
        + QByteArrayLiteral("</uuid></mergeCall>");
}

void QVKServerConference::start()
{
    // A failure on the first call is only logged; the held call's INFO is still attempted.
    sendInfoForCall(m_activeCall, false);
    sendInfoForCall(m_inactiveCall, true);
}

bool QVKServerConference::sendInfoForCall(const CallPtr &call, bool isHost)
{
    bool sent = false;
    try {
        // A call that has ended has no dialog left to carry the request (and the library crashes trying).
        const bool usable = call && m_linphoneCore && !QVKCallCenter::isEnded(call->getState());
        // When the call or core is unusable, content stays null and sent stays false.
        auto content = usable ? m_linphoneCore->createContent() : nullptr;
        if (content) {
            content->setType(kMergeContentType.toStdString());
            content->setSubtype(kMergeContentSubtype.toStdString());
            const QByteArray body = mergeInfoBody(isHost, m_conferenceUUID);
            content->setBuffer(reinterpret_cast<const uint8_t *>(body.constData()), size_t(body.size()));
            if (auto info = m_linphoneCore->createInfoMessage()) {
                info->setContent(content);
                // The CSeq is read before sending, and it is handed to InfoRequestWatch only when
                // sendInfoMessage returned 0.
                const std::string cseqBefore = InfoRequestWatch::lastReceivedCSeq(call);
                sent = call->sendInfoMessage(info) == 0;
                if (sent)
                    InfoRequestWatch::sent(call, cseqBefore);
            }
        }
    } catch (const std::exception &) {
        sent = false;
    }
    if (sent)
        kQVKServerConferenceLog.info("info sent");
    else
        kQVKServerConferenceLog.info("Cannot send info");
    return sent;
}

void QVKServerConference::addCall(const CallPtr &call)
{
    if (!call)
        return;
    // The second call is dropped, not queued; the caller has to add it again later.
    if (m_callWaitingToJoin) {
        kQVKServerConferenceLog.info("ERROR: there's already call waiting to join.");
        return;
    }
    m_callWaitingToJoin = call;
    m_waitingCallInfoSent = false;
    // announce() may have destroyed this object, so no member is touched after it fails.
    if (!announce())
        return;
    // A paused call gets its INFO from streamsRunning() once the resume takes effect; any other
    // state sends it now.
    if (call->getState() == State::Paused) {
        kQVKServerConferenceLog.info("resuming the added call");
        if (!resume(call))
            kQVKServerConferenceLog.info("cannot resume the added call");
    } else {
        sendWaitingCallInfo();
    }
}

void QVKServerConference::callUpdate(const Notification &notification)
{
    const CallStatsUpdateInfo info = CallStatsUpdateInfo::fromUserInfo(notification.userInfo);
    const CallPtr call = info.call;
    if (!call || !info.state)
        return;
    // Only these three states move the conference; every other state is ignored.
    switch (*info.state) {
    case State::StreamsRunning: streamsRunning(call); break;
    case State::Paused: paused(call); break;
    case State::Released: released(call); break;
    default: break;
    }
}

void QVKServerConference::streamsRunning(const CallPtr &call)
{
    // Assigned once: later streams of the held call, for example after a later hold, do not
    // reassign it.
    if (call == m_inactiveCall && !m_conferenceCall) {
        kQVKServerConferenceLog.info("Assigning conference call");
        m_conferenceCall = m_inactiveCall;
        if (!announce())
            return;
    }
    // The same event that assigned the conference call falls through here and sets the start time,
    // which is never moved afterwards.
    if (m_conferenceCall && call == m_conferenceCall) {
        if (!m_startTime.isValid()) {
            kQVKServerConferenceLog.info("conference start time is set");
            m_startTime = QDateTime::currentDateTime();
        }
    } else if (call == m_callWaitingToJoin) {
        kQVKServerConferenceLog.info("callWaitingToJoin streams running");
        sendWaitingCallInfo();
    }
}

void QVKServerConference::paused(const CallPtr &call)
{
    // A pause of the held call is undone while there is no conference call yet, or while the
    // waiting call is already listed as a participant. Otherwise the pause stands.
    if (call != m_inactiveCall)
        return;
    const bool waitingCallIsParticipant = m_callWaitingToJoin
        && std::find(m_participantCalls.begin(), m_participantCalls.end(), m_callWaitingToJoin)
            != m_participantCalls.end();
    if (!m_conferenceCall || waitingCallIsParticipant) {
        kQVKServerConferenceLog.info(
            "inactive call should be resumed, but failed and reverted to paused state. try again.");
        if (!resume(m_inactiveCall))
            kQVKServerConferenceLog.info("Cannot resume inactive call");
    }
}

void QVKServerConference::released(const CallPtr &call)
{
    // Before the conference forms, the active call ending is the PBX's part of the merge, so the
    // held call is taken back.
    if (call == m_activeCall && !m_conferenceCall) {
        kQVKServerConferenceLog.info("active call is gone. now resume inactive call");
        if (m_inactiveCall)
            resumeInactiveCall();
        return;
    }
    // Releases of participants or unrelated calls change nothing here.
    if (!m_callWaitingToJoin || call != m_callWaitingToJoin)
        return;
    if (!m_conferenceCall || !m_waitingCallInfoSent) {
        // It left before the PBX could have merged it; it must not block the next call.
        stopWaiting();
        return;
    }
    kQVKServerConferenceLog.info("callWaitingToJoin is gone. now resume conference call");
    // A waiting call released after its INFO went out and the conference formed is counted as
    // merged.
    m_participantCalls.push_back(call);
    m_callWaitingToJoin.reset();
    m_waitingCallInfoSent = false;
    if (!announce())
        return;
    // Only a paused conference call is resumed; one already resuming is left alone, and other
    // states do nothing.
    if (m_conferenceCall->getState() == State::Paused) {
        if (!resume(m_conferenceCall))
            kQVKServerConferenceLog.info("cannot resume conference call during add call");
    } else if (m_inactiveCall && m_inactiveCall->getState() == State::Resuming) {
        kQVKServerConferenceLog.info("conference call is already resuming");
    }
}

void QVKServerConference::resumeInactiveCall()
{
    const State state = m_inactiveCall->getState();
    kQVKServerConferenceLog.info("inactive call state = {}", stateName(state));
    if (state == State::Paused) {
        if (resume(m_inactiveCall))
            kQVKServerConferenceLog.info("Assigning conference call");
        else
            kQVKServerConferenceLog.info("Cannot resume inactive call");
    } else if (state == State::Resuming) {
        kQVKServerConferenceLog.info("inactive call is already resuming");
    }
}

bool QVKServerConference::resume(const CallPtr &call)
{
    // m_callManager is a QPointer, so a destroyed manager falls back to the direct resume, where 0
    // means it was sent.
    if (CallManager *manager = m_callManager)
        return manager->resume(call);
    return call->resume() == 0;
}

void QVKServerConference::sendWaitingCallInfo()
{
    const CallPtr call = m_callWaitingToJoin;
    if (!call)
        return;
    if (sendInfoForCall(call, false)) {
        m_waitingCallInfoSent = true;
        return;
    }
    // Without an INFO the PBX never merges it: the next call may try.
    if (!m_waitingCallInfoSent && call == m_callWaitingToJoin)
        stopWaiting();
}

void QVKServerConference::stopWaiting()
{
    kQVKServerConferenceLog.info("callWaitingToJoin did not join");
    m_callWaitingToJoin.reset();
    m_waitingCallInfoSent = false;
    // The result is ignored because nothing after it uses the object.
    announce();
}

bool QVKServerConference::announce()
{
    // An observer may drop the last reference to this conference.
    QPointer<QVKServerConference> alive(this);
    // The QPointer is cleared if a synchronous observer deletes this object during the post.
    NotificationCenter::defaultCenter().post(kDidChange);
    return !alive.isNull();
}

} // namespace tarnel
