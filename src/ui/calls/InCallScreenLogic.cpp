#include "ui/calls/InCallScreenLogic.h"

#include "calling/CallListModel.h"
#include "calling/CallingEvents.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"

#include <algorithm>
#include <utility>

namespace tarnel {
namespace {

const Logger kInCallScreenLog("QVKInCallVC");

QString inCallText(const char *key) { return localizedString(QString::fromLatin1(key)); }

int gTurnSettleMs = InCallScreenLogic::kTurnSettleMs;

} // namespace

void InCallScreenLogic::setTurnSettleMs(int milliseconds) { gTurnSettleMs = milliseconds; }

QtCallScreenTimer::QtCallScreenTimer(bool repeating)
{
    m_timer.setSingleShot(!repeating);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        if (fired)
            fired();
    });
}

void QtCallScreenTimer::start(int milliseconds) { m_timer.start(milliseconds); }

InCallScreenLogic::InCallScreenLogic(Sources sources, QObject *parent)
    : QObject(parent), m_calls(sources.calls), m_muteHeadset(std::move(sources.muteHeadset)),
      m_headsetMuted(std::move(sources.headsetMuted)),
      m_durationTimer(sources.durationTimer ? std::move(sources.durationTimer)
                                            : std::make_unique<QtCallScreenTimer>(true)),
      m_controlTimer(sources.controlTimer ? std::move(sources.controlTimer)
                                          : std::make_unique<QtCallScreenTimer>(false)),
      m_turnTimer(sources.turnTimer ? std::move(sources.turnTimer) : std::make_unique<QtCallScreenTimer>(false))
{
    m_durationTimer->fired = [this] {
        updateTimeLabel();
        emit durationTicked();
    };
    m_controlTimer->fired = [this] { mouseDidStop(); };
    m_view.muteLabel = inCallText("com.corvanta.tarnel.inCall.mute");
    m_view.pauseLabel = inCallText("com.corvanta.tarnel.inCall.pause");
    m_view.videoLabel = inCallText("com.corvanta.tarnel.inCall.videoOn");
    m_view.heldText = inCallText("com.corvanta.tarnel.inCall.onHold");
    if (!m_calls)
        return;
    if (m_headsetMuted)
        connect(new CallingEvents(this), &CallingEvents::headsetMuteChanged, this,
                &InCallScreenLogic::headsetMuteChanged);
    connect(m_calls, &CallListModel::callStateChanged, this, &InCallScreenLogic::callStateChanged);
    // The call center's list or the conference changed: the current call (or the conference) and the badge are
    // shown anew.
    connect(m_calls, &CallListModel::countChanged, this, &InCallScreenLogic::refresh);
    connect(m_calls, &CallListModel::currentCallChanged, this, &InCallScreenLogic::refresh);
    connect(m_calls, &CallListModel::conferenceChanged, this, &InCallScreenLogic::conferenceChanged);
    connect(m_calls, &CallListModel::transferFailed, this, &InCallScreenLogic::transferFailed);
    connect(m_calls, &CallListModel::conferenceStartedStreaming, this, &InCallScreenLogic::conferenceStreams);
    connect(m_calls, &CallListModel::holdRefused, this, [this] { holdFailed("com.corvanta.tarnel.inCall.holdFailed"); });
    connect(m_calls, &CallListModel::holdLostCall, this, [this] { holdFailed("com.corvanta.tarnel.inCall.holdLost"); });
    refresh();
}

InCallScreenLogic::~InCallScreenLogic()
{
    // The timers' callbacks point here.
    m_durationTimer->fired = nullptr;
    m_controlTimer->fired = nullptr;
    m_turnTimer->fired = nullptr;
}

CallModel *InCallScreenLogic::currentCall() const
{
    // A call that only rings is the ring window's: drawn here, the screen's Hang Up would decline it.
    CallModel *current = m_calls ? m_calls->currentCall() : nullptr;
    return current && !current->onlyRings() ? current : nullptr;
}

bool InCallScreenLogic::durationTicking() const { return m_durationTimer->isActive(); }

void InCallScreenLogic::setView(const View &view)
{
    if (view == m_view)
        return;
    m_view = view;
    emit viewChanged();
}

void InCallScreenLogic::setShown(bool shown)
{
    m_shown = shown;
    if (shown && currentCall())
        m_mainScreenAsked = false;
    if (!shown) {
        m_durationTimer->stop();
        return;
    }
    View view = m_view;
    view.remoteName.clear();
    view.durationText.clear();
    setView(view);
    refresh();
    updateTimeLabel();
    m_durationTimer->start(kDurationIntervalMs);
}

void InCallScreenLogic::refresh()
{
    if (showsConference())
        updateConference();
    else if (CallModel *current = currentCall())
        update(current);
    updateCount();
}

bool InCallScreenLogic::showsConference() const
{
    // The conference's own call is never a listed call; right after a merge, before that call streams as the
    // conference, no listed call is current either, and the conference is what the user is in.
    return m_calls && m_calls->hasServerConference() && (m_calls->currentCallIsConferenceCall() || !currentCall());
}

void InCallScreenLogic::updateConference()
{
    View view = m_view;
    view.remoteName = inCallText("com.corvanta.incall.list.conference.section.title") + QStringLiteral(": ")
        + m_calls->conferenceParticipantNames().join(QStringLiteral(", "));
    view.transferConfirmTitle.clear();
    view.transferConfirmVisible = false;
    if (m_noticeCall)
        view.transferNotice.clear();
    // The switches show what the conference's calls are in.
    showMicrophone(view);
    if (m_muteHeadset)
        m_muteHeadset(view.muteOn);
    view.holdOn = m_calls->conferenceOnHold();
    view.pauseLabel =
        inCallText(view.holdOn ? "com.corvanta.tarnel.inCall.resume" : "com.corvanta.tarnel.inCall.pause");
    view.heldShown = view.holdOn;
    view.videoShown = m_calls->conferenceVideoActive();
    showCamera(view, view.videoShown && m_calls->conferenceCameraOn());
    setView(view);
    updateTimeLabel();
}

void InCallScreenLogic::showCamera(View &view, bool on)
{
    // As Mute and Hold, the caption offers what a press does: a camera that is off offers to go on.
    view.cameraOn = on;
    view.videoLabel =
        inCallText(on ? "com.corvanta.tarnel.inCall.videoOff" : "com.corvanta.tarnel.inCall.videoOn");
}

void InCallScreenLogic::showMicrophone(View &view) const
{
    view.muteOn = m_calls && m_calls->microphoneMuted();
    view.muteLabel = inCallText(view.muteOn ? "com.corvanta.tarnel.inCall.unmute" : "com.corvanta.tarnel.inCall.mute");
}

void InCallScreenLogic::transferFailed(const QString &to)
{
    m_noticeCall = currentCall();
    View view = m_view;
    view.transferNotice = inCallText("com.corvanta.tarnel.inCall.transferFailed").arg(to);
    setView(view);
    // An attended transfer's legs are gone once it was sent: its confirmation no longer does anything.
    if (!showsConference() && m_noticeCall)
        update(m_noticeCall);
}

QString InCallScreenLogic::conferenceDurationText(const QDateTime &startTime, const QDateTime &now)
{
    if (!startTime.isValid())
        return QStringLiteral("0:00:00");
    const qint64 s = std::max<qint64>(startTime.secsTo(now), 0);
    return QString::asprintf("%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
}

void InCallScreenLogic::updateCount()
{
    View view = m_view;
    view.callCount = m_calls ? m_calls->rowCount() : 0;
    view.callCountVisible = view.callCount >= 2;
    setView(view);
}

void InCallScreenLogic::callStateChanged(CallModel *call, CallModel::State state)
{
    using S = CallModel::State;
    if (!m_calls || m_calls->rowOf(call) < 0)
        return;
    switch (state) {
    case S::OutgoingProgress:
    case S::OutgoingRinging:
    case S::StreamsRunning:
        // Streaming again only because the peer refused its hold, which goes out again: the user left this call
        // for another, which stays current.
        if (state == S::StreamsRunning && call->holdPending() && currentCall() && currentCall() != call) {
            refresh();
            break;
        }
        m_mainScreenAsked = false;
        if (m_calls->currentCall() != call)
            m_calls->setCurrentCall(call);
        // The user is on another call now (dialled, answered, resumed): the failed call's box would stand over
        // it and say nothing about it. (The held call the engine falls back to when a call fails is not that.)
        if (m_failurePending && call != m_failedCall) {
            m_failurePending = false;
            emit callFailureOutdated();
        }
        update(call);
        break;
    case S::Paused:
        // Held after another call began to stream (the hold went out again after the peer refused it): the
        // streaming call is the one the user talks to.
        if (currentCall() == call && turnToStreamingCall())
            break;
        updateUnlessAnotherIsCurrent(call);
        break;
    case S::Resuming: updateUnlessAnotherIsCurrent(call); break;
    case S::Error:
        m_failedCall = call;
        m_failurePending = true;
        emit callFailed(failureText(call->failureReason()));
        break;
    case S::End: callEnded(call); break;
    case S::UpdatedByRemote:
        // The other side added video: our camera stays off until the user turns it on.
        if (call->videoOffered() && !call->videoActive())
            call->setCameraOn(false);
        updateUnlessAnotherIsCurrent(call);
        break;
    default: break;
    }
}

void InCallScreenLogic::updateUnlessAnotherIsCurrent(CallModel *call)
{
    // A held call's answer can come after the next call has become current (the peer on hold answers late):
    // the screen goes on showing the current call, not the held one's name and hold switch. The conference is
    // current too when no listed call is (the user resumed it; the other call's pause arrives after it streams).
    if (showsConference()) {
        refresh();
        return;
    }
    CallModel *current = currentCall();
    update(current && current != call ? current : call);
}

void InCallScreenLogic::callEnded(CallModel *call)
{
    // A call that ended beside the one on screen (a held call, the call just left for another) leaves the screen
    // where it is: the call shown goes on.
    const CallModel *current = currentCall();
    const bool anotherShown = (current && current != call && !current->ended()) || (!current && showsConference());
    m_calls->forgetEnded(call);
    if (anotherShown) {
        refresh();
        return;
    }
    moveOn(call);
}

bool InCallScreenLogic::turnToStreamingCall()
{
    for (int row = 0; m_calls && row < m_calls->rowCount(); ++row) {
        CallModel *call = m_calls->callAt(row);
        if (call->state() != CallModel::State::StreamsRunning)
            continue;
        m_calls->setCurrentCall(call);
        update(call);
        updateCount();
        return true;
    }
    return false;
}

void InCallScreenLogic::conferenceStreams()
{
    // Streaming again only because the peer refused its hold, which goes out again: the user left it.
    if (m_calls->conferenceOnHold() && currentCall()) {
        refresh();
        return;
    }
    // As a listed call that streams: the conference is the call the user is on now, and the screen's switches
    // act on it (not on a held call beside it).
    m_mainScreenAsked = false;
    m_calls->makeConferenceCurrent();
    if (m_failurePending) {
        m_failurePending = false;
        emit callFailureOutdated();
    }
    refresh();
}

void InCallScreenLogic::holdFailed(const char *why)
{
    // The switch showed the hold as asked for: it shows the call as it is again (or the call left), and says why.
    m_noticeCall = currentCall();
    View view = m_view;
    view.transferNotice = inCallText(why);
    setView(view);
    refresh();
}

void InCallScreenLogic::conferenceChanged()
{
    // The user went back to the held conference (resumed it): the failed call's box would stand over it, as over
    // a listed call resumed.
    const bool conferenceHeld = m_calls && m_calls->hasServerConference() && m_calls->conferenceOnHold();
    const bool resumed = std::exchange(m_conferenceHeld, conferenceHeld) && !conferenceHeld && m_calls
        && m_calls->hasServerConference();
    if (resumed && m_failurePending) {
        m_failurePending = false;
        emit callFailureOutdated();
    }
    // The conference held while a listed call streams (its hold went out after that call was resumed: the peer
    // refused the first one): the streaming call is the one the user talks to.
    if (conferenceHeld && m_calls->currentCallIsConferenceCall() && turnToStreamingCall())
        return;
    // The conference went (hung up, or every call of it ended) and no call is current: the next listed call
    // becomes current, or the main screen comes back.
    const CallModel *current = currentCall();
    if (m_calls && !m_calls->hasServerConference() && (!current || current->ended())) {
        moveOn(nullptr);
        return;
    }
    refresh();
}

void InCallScreenLogic::callFailureAcknowledged()
{
    m_failurePending = false;
    // A failure acknowledged late (another call became current meanwhile) leaves the current call current: the
    // screen's controls keep acting on the call the user sees.
    const CallModel *current = currentCall();
    if ((current && !current->ended()) || showsConference()) {
        refresh();
        return;
    }
    moveOn(nullptr, false);
}

void InCallScreenLogic::moveOn(CallModel *ended, bool callWent)
{
    if (!m_calls)
        return;
    // The user's Hang Up ended the call on screen (or the conference): what follows is the user's act.
    const bool usersAct =
        (ended && ended == m_hungUpByUser) || (!ended && std::exchange(m_conferenceHungUpByUser, false));
    if (ended && ended == m_hungUpByUser)
        m_hungUpByUser = nullptr;
    CallModel *next = nullptr;
    for (int row = 0; row < m_calls->rowCount() && !next; ++row) {
        CallModel *call = m_calls->callAt(row);
        if (call != ended && !call->ended() && !call->onlyRings())
            next = call;
    }
    if (!next && m_calls->hasServerConference()) {
        // The last listed call ended beside a conference: the screen stays with the conference.
        if (callWent)
            m_turnTimer->start(gTurnSettleMs);
        refresh();
        emit callWindowWanted(usersAct);
        return;
    }
    if (!next) {
        m_calls->setCurrentCall(nullptr);
        m_calls->setVideoWindow(0);
        m_calls->setPreviewWindow(0);
        // The microphone's mute ends with the last call (the call center turns the engine's back on as well):
        // the next call starts with the switch, the headset and the microphone on.
        m_calls->setMicrophoneMuted(false);
        if (m_muteHeadset)
            m_muteHeadset(false);
        View view = m_view;
        showMicrophone(view);
        view.transferNotice.clear();
        m_noticeCall = nullptr;
        setView(view);
        // Asked once: a conference's calls ending one after the other, then the conference, leave one screen.
        if (!m_mainScreenAsked) {
            m_mainScreenAsked = true;
            emit mainScreenWanted();
        }
        return;
    }
    m_mainScreenAsked = false;
    if (callWent)
        m_turnTimer->start(gTurnSettleMs);
    m_calls->setCurrentCall(next);
    update(next);
    emit callWindowWanted(usersAct);
}

void InCallScreenLogic::update(CallModel *call)
{
    if (!call)
        return;
    View view = m_view;
    view.remoteName = call->remoteName();
    showMicrophone(view);
    if (m_noticeCall != call)
        view.transferNotice.clear();
    view.holdOn = call->state() == CallModel::State::Paused || call->holdPending();
    view.pauseLabel =
        inCallText(view.holdOn ? "com.corvanta.tarnel.inCall.resume" : "com.corvanta.tarnel.inCall.pause");
    view.heldShown = call->state() == CallModel::State::Paused || call->state() == CallModel::State::Pausing;
    if (m_muteHeadset)
        m_muteHeadset(view.muteOn);
    view.videoShown = call->videoActive();
    showCamera(view, view.videoShown && call->cameraOn());
    CallModel *from = m_calls ? m_calls->transferFromCall() : nullptr;
    CallModel *consulting = m_calls ? m_calls->consultingCall() : nullptr;
    if (from && !from->ended() && consulting == call && call->state() == CallModel::State::StreamsRunning) {
        // The remote user is the "unknown" text already when the call has no log.
        const QString name = from->remoteDisplayName().isEmpty() ? from->remoteUser() : from->remoteDisplayName();
        QString format = inCallText("com.corvanta.transfer.confirm.button.title");
        format.replace(QStringLiteral("%@"), QStringLiteral("%1"));
        view.transferConfirmTitle = format.contains(QStringLiteral("%1")) ? format.arg(name) : format;
        view.transferConfirmVisible = true;
    } else {
        view.transferConfirmTitle.clear();
        view.transferConfirmVisible = false;
    }
    setView(view);
    showVideoControls();
    updateTimeLabel();
}

QString InCallScreenLogic::failureText(CallModel::FailureReason reason)
{
    using R = CallModel::FailureReason;
    switch (reason) {
    case R::Busy: return inCallText("com.corvanta.tarnel.inCall.failed.busy");
    case R::Declined: return inCallText("com.corvanta.tarnel.inCall.failed.declined");
    case R::NotFound: return inCallText("com.corvanta.tarnel.inCall.failed.notFound");
    case R::Unreachable: return inCallText("com.corvanta.tarnel.inCall.failed.unreachable");
    case R::Unknown: break;
    }
    return QString();
}

QString InCallScreenLogic::durationText(CallModel::State state, int seconds)
{
    using S = CallModel::State;
    switch (state) {
    case S::StreamsRunning:
    case S::Pausing:
    case S::Paused:
    case S::PausedByRemote: {
        const int s = seconds < 0 ? 0 : seconds;
        return QString::asprintf("%d:%02d:%02d", (s / 3600) % 24, (s / 60) % 60, s % 60);
    }
    case S::OutgoingRinging:
    case S::OutgoingEarlyMedia: return inCallText("com.corvanta.incall.progress.waiting-for-answer");
    default: return inCallText("com.corvanta.incall.progress.connecting");
    }
}

void InCallScreenLogic::updateTimeLabel()
{
    const CallModel *current = currentCall();
    View view = m_view;
    if (showsConference())
        // Until the PBX bridged the calls there is no conference time to count: the screen says what it waits for.
        view.durationText = m_calls->conferenceConfirmed()
            ? conferenceDurationText(m_calls->conferenceStartTime(), QDateTime::currentDateTime())
            : inCallText("com.corvanta.tarnel.inCall.conference.waiting");
    else
        view.durationText = current ? durationText(current->state(), current->duration()) : QString();
    setView(view);
}

bool InCallScreenLogic::ignoredAfterTurn(const char *action)
{
    if (takesClicks())
        return false;
    kInCallScreenLog.info("{}: meant for the call that ended; nothing done", action);
    refresh();
    return true;
}

InCallScreenLogic::Drawn InCallScreenLogic::conferenceDrawn()
{
    static const char marker = 0;
    return &marker;
}

InCallScreenLogic::Drawn InCallScreenLogic::drawn() const
{
    if (showsConference())
        return conferenceDrawn();
    const CallModel *current = currentCall();
    return current && !current->ended() ? current : nullptr;
}

bool InCallScreenLogic::ignored(const char *action, std::optional<Drawn> aimedAt)
{
    if (ignoredAfterTurn(action))
        return true;
    // Pressed for a call the screen drew then and draws no longer: the click was the user's aim at that call.
    if (aimedAt && *aimedAt != drawn()) {
        kInCallScreenLog.info("{}: pressed for a call no longer shown; nothing done", action);
        refresh();
        return true;
    }
    return false;
}

void InCallScreenLogic::setMuted(bool on, std::optional<Drawn> aimedAt)
{
    if (ignored("mute", aimedAt))
        return;
    // The microphone is the engine's: muted for every call, a conference's included.
    if (!m_calls || (!currentCall() && !showsConference())) {
        kInCallScreenLog.info("mute: there is no current call");
    } else {
        m_calls->setMicrophoneMuted(on);
        if (m_muteHeadset)
            m_muteHeadset(m_calls->microphoneMuted());
    }
    // The switch shows what the microphone is, whatever the click asked for.
    View view = m_view;
    showMicrophone(view);
    setView(view);
}

void InCallScreenLogic::setHold(bool on, std::optional<Drawn> aimedAt)
{
    if (ignored("hold", aimedAt))
        return;
    View view = m_view;
    if (showsConference()) {
        if (!m_calls->setConferenceHold(on))
            kInCallScreenLog.info("Fail to toggle call");
        view.holdOn = m_calls->conferenceOnHold();
    } else if (CallModel *current = currentCall()) {
        if (on ? current->hold() : current->resume()) {
            view.holdOn = on;
        } else {
            kInCallScreenLog.info("Fail to toggle call");
            view.holdOn = current->onHold();
        }
    } else {
        kInCallScreenLog.info("hold: there is no current call");
        view.holdOn = false;
    }
    view.pauseLabel =
        inCallText(view.holdOn ? "com.corvanta.tarnel.inCall.resume" : "com.corvanta.tarnel.inCall.pause");
    setView(view);
}

void InCallScreenLogic::setCameraOn(bool on, std::optional<Drawn> aimedAt)
{
    if (ignored("camera", aimedAt))
        return;
    View view = m_view;
    // The switch shows what the engine holds after acting: turning the camera on in an audio call only asks the
    // other side for video, and the camera counts as on once the call runs with it (the update that follows).
    if (showsConference()) {
        m_calls->setConferenceCameraOn(on);
        showCamera(view, m_calls->conferenceVideoActive() && m_calls->conferenceCameraOn());
    } else if (CallModel *current = currentCall()) {
        current->setCameraOn(on);
        // Video is asked of the other side only when the call runs without it.
        if (on && !current->videoActive() && !current->requestVideo())
            kInCallScreenLog.info("switchOnSelfCamera: cannot update call params");
        showCamera(view, current->videoActive() && current->cameraOn());
    } else {
        kInCallScreenLog.info("switchOnSelfCamera: there is no current call");
        showCamera(view, false);
    }
    setView(view);
}

bool InCallScreenLogic::hangUp(std::optional<Drawn> aimedAt)
{
    if (ignored("hang up", aimedAt))
        return false;
    // The conference goes at once. Its call is no listed call, so no End of a listed call moves the screen on:
    // the next listed call becomes current, or the main screen comes back.
    if (showsConference()) {
        m_conferenceHungUpByUser = true;
        m_calls->hangUpConference();
        return true;
    }
    CallModel *current = currentCall();
    if (!current) {
        emit mainScreenWanted();
        return true;
    }
    m_hungUpByUser = current;
    // The screen leaves on the End that follows, not here.
    if (!current->hangUp())
        kInCallScreenLog.info("handUpButtonDidClick: Cannot terminate calls");
    return true;
}

void InCallScreenLogic::transferConsultingCall(std::optional<Drawn> aimedAt)
{
    if (ignored("transfer", aimedAt))
        return;
    if (!m_calls)
        return;
    m_calls->transferConsultingCall();
    // Sent, the transfer is no longer offered; refused, the screen says so (transferFailed).
    refresh();
}

void InCallScreenLogic::headsetMuteChanged()
{
    if (!m_headsetMuted || !m_calls)
        return;
    const bool muted = m_headsetMuted();
    // The session applies it to the microphone too; doing it here as well keeps the switch and the microphone
    // in step whichever hears the headset first.
    m_calls->setMicrophoneMuted(muted);
    View view = m_view;
    view.muteOn = muted;
    view.muteLabel = inCallText(muted ? "com.corvanta.tarnel.inCall.unmute" : "com.corvanta.tarnel.inCall.mute");
    setView(view);
}

bool InCallScreenLogic::sendKey(QChar key)
{
    if (!showsConference())
        return sendKey(currentCall(), key);
    if (!m_calls->sendConferenceDtmf(key)) {
        kInCallScreenLog.info("Error to send dtmf");
        return false;
    }
    m_calls->playDtmfTone(key, 100);
    return true;
}

bool InCallScreenLogic::sendKey(CallModel *current, QChar key)
{
    if (!current || current->ended()) {
        kInCallScreenLog.info("keypad: there is no current call");
        return false;
    }
    if (!current->sendDtmf(QString(key))) {
        kInCallScreenLog.info("Error to send dtmf");
        return false;
    }
    m_calls->playDtmfTone(key, 100);
    return true;
}

void InCallScreenLogic::showVideoControls()
{
    View view = m_view;
    view.controlsVisible = true;
    setView(view);
    m_controlTimer->start(kControlsHideDelayMs);
}

void InCallScreenLogic::mouseDidStop()
{
    const CallModel *current = currentCall();
    if (!current || current->state() != CallModel::State::StreamsRunning || !current->videoActive())
        return;
    View view = m_view;
    view.controlsVisible = false;
    setView(view);
    emit cursorHideWanted();
}

} // namespace tarnel
