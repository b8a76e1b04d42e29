#include "calling/QVKCallCenter.h"

#include "calling/AppCoreDelegate.h"
#include "calling/CallManager.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <algorithm>

namespace tarnel {
namespace {

const Logger kQVKCallCenterLog("QVKCallCenter");

using State = linphone::Call::State;

} // namespace

QVKCallCenter::QVKCallCenter(CallManager *callManager, std::shared_ptr<ContactNameResolving> contactNameResolver,
                             QObject *parent)
    : QObject(parent), m_callManager(callManager), m_contactNameResolver(std::move(contactNameResolver))
{
    auto &center = NotificationCenter::defaultCenter();
    center.addObserver(AppCoreDelegate::kCallStatsUpdate, this,
                       [this](const Notification &n) { linphoneCallUpdate(n); });
    center.addObserver(QVKServerConference::kDidChange, this,
                       [this](const Notification &n) { conferenceCallDidChange(n); });
}

QVKCallCenter::~QVKCallCenter() { NotificationCenter::defaultCenter().removeObserver(this); }

bool QVKCallCenter::isEnded(State state)
{
    return state == State::Error || state == State::End || state == State::Released;
}

std::shared_ptr<linphone::Core> QVKCallCenter::core() const { return m_callManager ? m_callManager->core() : nullptr; }

QVKCallCenter::CallPtr QVKCallCenter::conferenceCall() const
{
    return m_serverConference ? m_serverConference->conferenceCall() : nullptr;
}

void QVKCallCenter::updateCalls()
{
    QList<std::shared_ptr<QVKCall>> rebuilt;
    if (const auto core = this->core()) {
        // The conference's calls are shown as the conference: its own call, and the merged calls (and a call
        // waiting to join) while the PBX has not taken them yet. Listed again, they would be shown twice and
        // become the current call of a screen that then stops showing the conference.
        std::vector<CallPtr> conferenceCalls;
        if (m_serverConference) {
            conferenceCalls = m_serverConference->participantCalls();
            conferenceCalls.push_back(m_serverConference->conferenceCall());
            conferenceCalls.push_back(m_serverConference->callWaitingToJoin());
        }
        for (const CallPtr &call : core->getCalls()) {
            if (std::find(conferenceCalls.begin(), conferenceCalls.end(), call) != conferenceCalls.end())
                continue;
            auto wrapper = qvkCall(call);
            if (!wrapper)
                wrapper = std::shared_ptr<QVKCall>(new QVKCall(call));
            rebuilt.append(std::move(wrapper));
        }
    }
    m_calls = std::move(rebuilt);
    kQVKCallCenterLog.info("updateCall: callCenter.calls.count = {}", m_calls.size());
    announce();
}

void QVKCallCenter::linphoneCallUpdate(const Notification &)
{
    QPointer<QVKCallCenter> alive(this);
    updateCalls();
    if (!alive)
        return;
    if (m_currentCall && isEnded(m_currentCall->getState())) {
        const CallPtr ended = m_currentCall;
        const CallPtr conference = conferenceCall();
        if (conference && ended != conference) {
            m_currentCall = conference;
        } else if (!conference && isMergedAway(ended)) {
            // The PBX ended the merged call before the conference's own call streams: the user is in the
            // conference, not on a held call beside it. The conference's call becomes current as it streams.
            m_currentCall.reset();
        } else {
            m_currentCall = nextCurrentCall(ended);
        }
    }
    if (!m_currentCall) {
        // The engine names a call that only rings as its current one too: that call is the ring window's until
        // the user answers it, and a screen acting on it would hold or hang up a call nobody talks on.
        if (const auto core = this->core(); core && core->getCurrentCall() && !onlyRings(core->getCurrentCall()->getState()))
            m_currentCall = core->getCurrentCall();
    }
    // The microphone is the engine's, not a call's: muted in the last call, it would stay muted into the next.
    if (const auto core = this->core(); core && core->getCallsNb() == 0 && !core->micEnabled()) {
        kQVKCallCenterLog.info("the last call ended muted: the microphone is on again");
        core->enableMic(true);
    }
    announce();
}

bool QVKCallCenter::onlyRings(State state)
{
    return state == State::IncomingReceived || state == State::PushIncomingReceived
        || state == State::IncomingEarlyMedia;
}

QVKCallCenter::CallPtr QVKCallCenter::nextCurrentCall(const CallPtr &ended) const
{
    // The call the user talks to: the streaming one, else one held; a call that only rings is nobody's yet.
    CallPtr held;
    for (const auto &wrapper : std::as_const(m_calls)) {
        const CallPtr call = wrapper->lpCall();
        if (call == ended || isEnded(call->getState()) || onlyRings(call->getState()))
            continue;
        if (call->getState() == State::StreamsRunning)
            return call;
        if (!held)
            held = call;
    }
    return held;
}

bool QVKCallCenter::isMergedAway(const CallPtr &call) const
{
    if (!m_serverConference || !call)
        return false;
    const auto participants = m_serverConference->participantCalls();
    return std::find(participants.begin(), participants.end(), call) != participants.end()
        || call == m_serverConference->callWaitingToJoin();
}

void QVKCallCenter::conferenceCallDidChange(const Notification &)
{
    kQVKCallCenterLog.info("server call did change, call center will update calls");
    updateCalls();
}

void QVKCallCenter::removeCall(const CallPtr &call)
{
    m_calls.removeIf([&](const std::shared_ptr<QVKCall> &wrapper) { return wrapper->lpCall() == call; });
}

std::shared_ptr<QVKCall> QVKCallCenter::qvkCall(const CallPtr &call) const
{
    std::shared_ptr<QVKCall> found;
    for (const auto &wrapper : m_calls) {
        if (wrapper->lpCall() != call)
            continue;
        if (found)
            return nullptr;
        found = wrapper;
    }
    return found;
}

void QVKCallCenter::toggle(const CallPtr &call)
{
    if (!call)
        return;
    // A hold that waits to go out is taken back as a resume would.
    if (m_callManager && m_callManager->cancelHold(call))
        return;
    linphone::Status status = 0;
    switch (call->getState()) {
    case State::Paused: status = m_callManager ? (m_callManager->resume(call) ? 0 : -1) : call->resume(); break;
    case State::StreamsRunning: status = m_callManager ? (m_callManager->hold(call) ? 0 : -1) : call->pause(); break;
    default: return;
    }
    if (status != 0)
        kQVKCallCenterLog.info("Fail to toggle call");
}

void QVKCallCenter::blindTransfer(const QString &to)
{
    if (m_currentCall)
        blindTransfer(m_currentCall, to);
}

bool QVKCallCenter::blindTransfer(const CallPtr &call, const QString &to)
{
    if (!call)
        return false;
    kQVKCallCenterLog.info("blind call to {}", to);
    const auto target = transferTarget(core(), to);
    // The library answers success for a call whose dialog is already gone, and nothing would follow.
    if (!target || isEnded(call->getState()) || call->transferTo(target) != 0) {
        kQVKCallCenterLog.info("Fail to tranfer call");
        return false;
    }
    return true;
}

std::shared_ptr<linphone::Address> QVKCallCenter::transferTarget(const std::shared_ptr<linphone::Core> &core,
                                                                 const QString &to)
{
    // A number becomes an address of the account's domain, as the core does for calls.
    const auto target = core ? core->interpretUrl(to.toStdString()) : nullptr;
    // The address takes the proxy's host and port but not its transport: the other phone dials the target itself,
    // and without `transport=tls` it would send UDP to the proxy's TLS-only port.
    if (target && target->getTransport() == linphone::TransportType::Udp) {
        const auto account = core->getDefaultAccount();
        const auto params = account ? account->getParams() : nullptr;
        const auto server = params ? params->getServerAddress() : nullptr;
        if (server && server->getTransport() != linphone::TransportType::Udp
            && server->getDomain() == target->getDomain())
            target->setTransport(server->getTransport());
    }
    return target;
}

void QVKCallCenter::startConsultingCall(const QString &to, bool withVideo)
{
    if (!m_currentCall || !m_callManager)
        return;
    m_transferFromCall = m_currentCall;
    const QString displayName = m_contactNameResolver ? m_contactNameResolver->resolve(to) : QString();
    m_consultingCall = m_callManager->call(to, displayName, false, withVideo);
}

bool QVKCallCenter::transferConsultingCall()
{
    if (!m_transferFromCall || !m_consultingCall)
        return false;
    // The library crashes when either call's dialog is gone, so an ended call is a refused transfer.
    if (isEnded(m_transferFromCall->getState()) || isEnded(m_consultingCall->getState())
        || m_transferFromCall->transferToAnother(m_consultingCall) != 0) {
        kQVKCallCenterLog.info("Fail to tranfer call to the consultative call");
        return false;
    }
    m_transferFromCall.reset();
    m_consultingCall.reset();
    return true;
}

void QVKCallCenter::setCurrentCall(const CallPtr &call)
{
    if (call == m_currentCall)
        return;
    m_currentCall = call;
    announce();
}

void QVKCallCenter::announce() { NotificationCenter::defaultCenter().post(kDidUpdateCalls); }

} // namespace tarnel
