#include "calling/CallModel.h"

#include "calling/AppCoreDelegate.h"
#include "calling/CallManager.h"
#include "calling/CallStateConversions.h"
#include "calling/QVKCallCenter.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <linphone/api/c-call-stats.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

namespace tarnel {
namespace {

const Logger kCallModelLog("CallModel");

using SipState = linphone::Call::State;

const QString kUnknownPartyKey = QStringLiteral("com.corvanta.tarnel.call.displayname.unknown");

// States of a call that has been answered and not ended yet.
bool hasConnected(CallModel::State state)
{
    using S = CallModel::State;
    switch (state) {
    case S::Connected:
    case S::StreamsRunning:
    case S::Pausing:
    case S::Paused:
    case S::Resuming:
    case S::PausedByRemote:
    case S::UpdatedByRemote:
    case S::Updating: return true;
    default: return false;
    }
}

bool isRinging(CallModel::State state)
{
    using S = CallModel::State;
    return state == S::IncomingReceived || state == S::PushIncomingReceived || state == S::IncomingEarlyMedia;
}

bool sipCallEnded(const std::shared_ptr<linphone::Call> &call)
{
    const SipState state = call->getState();
    return state == SipState::Error || state == SipState::End || state == SipState::Released;
}

// Keys typed faster than the line carries them wait their turn, and a key goes to the engine only once the one
// before it has really left. The media library's RTP sender holds one key at a time, on the media thread: a key
// asked for while the previous one's packets are still going out is refused ("already sending a dtmf"), and one
// asked for before the sender has taken up the previous one replaces it; the engine answers 0 either way. On a
// busy machine, or in a stream only just started, that thread can be late by more than any fixed gap, so the
// queue reads what the library does show: its audio stream's count of RTP packets sent, taken live. From a
// hand-over until the key's end, the sender sends nothing but that key's telephone events (a tone of
// kDtmfToneMs, one event every kDtmfEventMs, the end three times), so once kDtmfPacketsPerKey have gone out
// after the hand-over, the key's end is out or going out, and the next hand-over waits for that turn of the
// sender to finish (the two share the sender's lock). Keys also wait for the call's streams to run (typed as it
// connects, or while held), and keep the library's own gap between a sequence's keys ("dtmf_delay_ms", start to
// start). A stream that sends nothing at all for kDtmfSilentLineMs does not hold the keys forever.
// Whichever CallModel asked (a row's, or one made for a conference's call), each call has one line. Main thread
// only.
constexpr int kDtmfToneMs = 100;
constexpr int kDtmfEventMs = 20;
constexpr std::uint64_t kDtmfPacketsPerKey = kDtmfToneMs / kDtmfEventMs + 1;
constexpr int kDtmfSilentLineMs = 2000;
constexpr int kDtmfPollMs = kDtmfEventMs;
constexpr int kDtmfRefusalsBeforeDrop = 3;

class DtmfQueue
{
public:
    static DtmfQueue &shared()
    {
        static DtmfQueue queue;
        return queue;
    }

    // Queues the keys behind any waiting on the call; the first goes at once when the call streams and its line
    // is free. False when the call has ended.
    bool send(const std::shared_ptr<linphone::Call> &call, const QByteArray &keys)
    {
        if (sipCallEnded(call))
            return false;
        const auto key = call.get();
        Line &line = m_lines[key];
        if (line.call.lock() != call) {
            line = Line();
            line.call = call;
        }
        line.keys += keys;
        if (!advance(line))
            m_lines.erase(key);
        watch();
        return true;
    }

    // Keys not handed to the engine yet on the call.
    QByteArray waiting(const linphone::Call *call) const
    {
        const auto at = m_lines.find(call);
        return at == m_lines.end() ? QByteArray() : at->second.keys;
    }

private:
    struct Line {
        std::weak_ptr<linphone::Call> call;
        QByteArray keys;
        bool inFlight = false; // handed over, its end not seen going out yet
        std::uint64_t packetsAtHandOver = 0;
        std::uint64_t packetsSeen = 0;
        int refusals = 0;
        QElapsedTimer sinceHandOver;
        QElapsedTimer sinceLastPacket;
    };

    static std::optional<std::uint64_t> packetsSent(const std::shared_ptr<linphone::Call> &call)
    {
        const auto stats = call->getAudioStats();
        const rtp_stats_t *rtp = stats ? linphone_call_stats_get_rtp_stats(stats->cPtr()) : nullptr;
        if (!rtp)
            return std::nullopt;
        return rtp->packet_sent;
    }

    // Moves the line on as far as it can go now; false when it has nothing more to do.
    static bool advance(Line &line)
    {
        const auto call = line.call.lock();
        if (!call || sipCallEnded(call))
            return false;
        if (line.inFlight) {
            const std::optional<std::uint64_t> sent = packetsSent(call);
            if (!sent || *sent < line.packetsAtHandOver) {
                // The stream is gone or made anew (a hold, a new offer): its sender, and the key with it, are gone.
                line.inFlight = false;
            } else if (*sent - line.packetsAtHandOver >= kDtmfPacketsPerKey) {
                line.inFlight = false;
            } else if (*sent != line.packetsSeen) {
                line.packetsSeen = *sent;
                line.sinceLastPacket.start();
            } else if (line.sinceLastPacket.hasExpired(kDtmfSilentLineMs)) {
                kCallModelLog.info("the call's stream sent nothing since a key was handed over; the next key goes");
                line.inFlight = false;
            }
            if (line.inFlight)
                return true;
        }
        if (line.keys.isEmpty())
            return false;
        if (call->getState() != SipState::StreamsRunning)
            return true;
        const int gap = call->getCore() ? call->getCore()->getConfig()->getInt("net", "dtmf_delay_ms", 200) : 200;
        if (line.sinceHandOver.isValid() && !line.sinceHandOver.hasExpired(gap))
            return true;
        line.sinceHandOver.start();
        if (call->sendDtmf(line.keys.front()) != 0) {
            if (++line.refusals < kDtmfRefusalsBeforeDrop) {
                kCallModelLog.info("the engine refused a key; it is tried again");
                return true;
            }
            kCallModelLog.warn("the engine refused a key again; it is dropped");
        }
        line.keys.remove(0, 1);
        line.refusals = 0;
        line.inFlight = true;
        line.packetsAtHandOver = line.packetsSeen = packetsSent(call).value_or(0);
        line.sinceLastPacket.start();
        return true;
    }

    void poll()
    {
        for (auto at = m_lines.begin(); at != m_lines.end();)
            at = advance(at->second) ? std::next(at) : m_lines.erase(at);
        watch();
    }

    void watch()
    {
        if (m_lines.empty()) {
            if (m_poll)
                m_poll->stop();
            return;
        }
        if (!m_poll) {
            m_poll = new QTimer(QCoreApplication::instance());
            m_poll->setInterval(kDtmfPollMs);
            QObject::connect(m_poll, &QTimer::timeout, m_poll, [this] { poll(); });
        }
        if (!m_poll->isActive())
            m_poll->start();
    }

    std::map<const linphone::Call *, Line> m_lines;
    QPointer<QTimer> m_poll;
};

} // namespace

// The two enumerations are written out case by case, so a state the library adds or renumbers is a compiler
// warning here rather than a silently wrong screen.
CallModel::State toCallModelState(SipState state)
{
    using S = CallModel::State;
    switch (state) {
    case SipState::Idle: return S::Idle;
    case SipState::IncomingReceived: return S::IncomingReceived;
    case SipState::PushIncomingReceived: return S::PushIncomingReceived;
    case SipState::OutgoingInit: return S::OutgoingInit;
    case SipState::OutgoingProgress: return S::OutgoingProgress;
    case SipState::OutgoingRinging: return S::OutgoingRinging;
    case SipState::OutgoingEarlyMedia: return S::OutgoingEarlyMedia;
    case SipState::Connected: return S::Connected;
    case SipState::StreamsRunning: return S::StreamsRunning;
    case SipState::Pausing: return S::Pausing;
    case SipState::Paused: return S::Paused;
    case SipState::Resuming: return S::Resuming;
    case SipState::Referred: return S::Referred;
    case SipState::Error: return S::Error;
    case SipState::End: return S::End;
    case SipState::PausedByRemote: return S::PausedByRemote;
    case SipState::UpdatedByRemote: return S::UpdatedByRemote;
    case SipState::IncomingEarlyMedia: return S::IncomingEarlyMedia;
    case SipState::Updating: return S::Updating;
    case SipState::Released: return S::Released;
    case SipState::EarlyUpdatedByRemote: return S::EarlyUpdatedByRemote;
    case SipState::EarlyUpdating: return S::EarlyUpdating;
    }
    return S::Idle;
}

SipState toSipCallState(CallModel::State state)
{
    using S = CallModel::State;
    switch (state) {
    case S::Idle: return SipState::Idle;
    case S::IncomingReceived: return SipState::IncomingReceived;
    case S::PushIncomingReceived: return SipState::PushIncomingReceived;
    case S::OutgoingInit: return SipState::OutgoingInit;
    case S::OutgoingProgress: return SipState::OutgoingProgress;
    case S::OutgoingRinging: return SipState::OutgoingRinging;
    case S::OutgoingEarlyMedia: return SipState::OutgoingEarlyMedia;
    case S::Connected: return SipState::Connected;
    case S::StreamsRunning: return SipState::StreamsRunning;
    case S::Pausing: return SipState::Pausing;
    case S::Paused: return SipState::Paused;
    case S::Resuming: return SipState::Resuming;
    case S::Referred: return SipState::Referred;
    case S::Error: return SipState::Error;
    case S::End: return SipState::End;
    case S::PausedByRemote: return SipState::PausedByRemote;
    case S::UpdatedByRemote: return SipState::UpdatedByRemote;
    case S::IncomingEarlyMedia: return SipState::IncomingEarlyMedia;
    case S::Updating: return SipState::Updating;
    case S::Released: return SipState::Released;
    case S::EarlyUpdatedByRemote: return SipState::EarlyUpdatedByRemote;
    case S::EarlyUpdating: return SipState::EarlyUpdating;
    }
    return SipState::Idle;
}

CallModel::Direction toCallModelDirection(linphone::Call::Dir dir)
{
    return dir == linphone::Call::Dir::Incoming ? CallModel::Direction::Incoming : CallModel::Direction::Outgoing;
}

linphone::Call::Dir toSipCallDir(CallModel::Direction direction)
{
    return direction == CallModel::Direction::Incoming ? linphone::Call::Dir::Incoming : linphone::Call::Dir::Outgoing;
}

CallModel::CallModel(std::shared_ptr<linphone::Call> call, QVKCallCenter *center, QObject *parent)
    : QObject(parent), m_call(std::move(call)), m_center(center)
{
    if (!m_call)
        return;
    m_direction = toCallModelDirection(m_call->getDir());
    m_values = read();
    m_values.remoteName = nameFor(m_values.remoteUser, m_values.remoteDisplayName);
    if (hasConnected(m_values.state))
        m_connectedAt = QDateTime::currentDateTimeUtc().addSecs(-m_call->getDuration());
    NotificationCenter::defaultCenter().addObserver(AppCoreDelegate::kCallStatsUpdate, this,
                                                    [this](const Notification &n) { callStateChanged(n); });
}

CallModel::~CallModel() { NotificationCenter::defaultCenter().removeObserver(this); }

void CallModel::callStateChanged(const Notification &notification)
{
    // The library reports from inside the state change, so the call already reads the new state.
    if (CallStatsUpdateInfo::fromUserInfo(notification.userInfo).call == m_call)
        refresh();
}

CallModel::Values CallModel::read() const
{
    Values values;
    values.state = toCallModelState(m_call->getState());
    if (const auto remote = m_call->getRemoteAddress())
        values.remoteAddress = QString::fromStdString(remote->asStringUriOnly());
    if (const auto log = m_call->getCallLog()) {
        const auto address =
            log->getDir() == linphone::Call::Dir::Incoming ? log->getFromAddress() : log->getToAddress();
        values.remoteUser =
            address ? QString::fromStdString(address->getUsername()) : localizedString(kUnknownPartyKey);
        if (address)
            values.remoteDisplayName = QString::fromStdString(address->getDisplayName());
    } else {
        values.remoteUser = localizedString(kUnknownPartyKey);
    }
    values.remoteName = m_values.remoteName;
    if (isEnded(values.state)) {
        // An ended call's streams are gone: it keeps the media it last had.
        values.audioOffered = m_values.audioOffered;
        values.audioActive = m_values.audioActive;
        values.videoOffered = m_values.videoOffered;
        values.videoActive = m_values.videoActive;
        values.cameraOn = m_values.cameraOn;
        values.microphoneMuted = m_values.microphoneMuted;
        return values;
    }
    const auto remote = m_call->getRemoteParams();
    const auto current = m_call->getCurrentParams();
    values.audioOffered = remote && remote->audioEnabled();
    values.videoOffered = remote && remote->videoEnabled();
    values.audioActive = current && current->audioEnabled();
    values.videoActive = values.videoOffered && current && current->videoEnabled();
    values.cameraOn = m_call->cameraEnabled();
    values.microphoneMuted = m_call->getMicrophoneMuted();
    return values;
}

QString CallModel::nameFor(const QString &user, const QString &displayName) const
{
    const auto resolver = m_center ? m_center->contactNameResolver() : nullptr;
    return partyName(resolver ? resolver->resolve(user) : QString(), displayName, user);
}

void CallModel::refresh()
{
    if (!m_call)
        return;
    QPointer<CallModel> alive(this);
    const Values before = m_values;
    m_values = read();
    const bool partyDiffers = m_values.remoteUser != before.remoteUser
        || m_values.remoteDisplayName != before.remoteDisplayName || m_values.remoteAddress != before.remoteAddress;
    if (partyDiffers)
        m_values.remoteName = nameFor(m_values.remoteUser, m_values.remoteDisplayName);
    // The library keeps a call's window only while the call has a video stream: video that came later is
    // given the window the screen chose.
    if (m_videoWindow && m_values.videoActive && !before.videoActive)
        m_call->setNativeVideoWindowId(reinterpret_cast<void *>(m_videoWindow));
    const bool connectedNow = !m_connectedAt.isValid() && hasConnected(m_values.state);
    if (connectedNow)
        m_connectedAt = QDateTime::currentDateTimeUtc().addSecs(-m_call->getDuration());

    // A receiver may drop the model (the list removes an ended call's row): nothing is announced after that.
    if (m_values.state != before.state)
        emit stateChanged(m_values.state);
    if (alive && (partyDiffers || m_values.remoteName != before.remoteName))
        emit partyChanged();
    if (alive
        && (m_values.audioOffered != before.audioOffered || m_values.audioActive != before.audioActive
            || m_values.videoOffered != before.videoOffered || m_values.videoActive != before.videoActive))
        emit mediaChanged();
    if (alive && m_values.cameraOn != before.cameraOn)
        emit cameraOnChanged(m_values.cameraOn);
    if (alive && m_values.microphoneMuted != before.microphoneMuted)
        emit microphoneMutedChanged(m_values.microphoneMuted);
    if (alive && connectedNow)
        emit connectedAtChanged(m_connectedAt);
}

void CallModel::resolveName()
{
    const QString name = nameFor(m_values.remoteUser, m_values.remoteDisplayName);
    if (name == m_values.remoteName)
        return;
    m_values.remoteName = name;
    emit partyChanged();
}

int CallModel::duration() const { return m_call ? m_call->getDuration() : 0; }

CallModel::FailureReason CallModel::failureReason() const
{
    if (!m_call)
        return FailureReason::Unknown;
    using R = linphone::Reason;
    switch (m_call->getReason()) {
    case R::Busy:
    case R::DoNotDisturb: return FailureReason::Busy;
    case R::Declined:
    case R::Forbidden: return FailureReason::Declined;
    case R::NotFound:
    case R::AddressIncomplete:
    case R::Gone: return FailureReason::NotFound;
    case R::NoResponse:
    case R::NotAnswered:
    case R::IOError:
    case R::TemporarilyUnavailable:
    case R::ServerTimeout:
    case R::BadGateway: return FailureReason::Unreachable;
    default: return FailureReason::Unknown;
    }
}

bool CallModel::answer()
{
    CallManager *manager = m_center ? m_center->callManager() : nullptr;
    if (!m_call || !manager || m_call->getState() != SipState::IncomingReceived)
        return false;
    manager->accept(m_call, false);
    return true;
}

bool CallModel::answerWithVideo()
{
    CallManager *manager = m_center ? m_center->callManager() : nullptr;
    if (!m_call || !manager || m_call->getState() != SipState::IncomingReceived)
        return false;
    manager->accept(m_call, true);
    return true;
}

QString CallModel::callId() const
{
    const auto log = m_call ? m_call->getCallLog() : nullptr;
    return log ? QString::fromStdString(log->getCallId()) : QString();
}

bool CallModel::hasCallLog() const { return m_call && m_call->getCallLog() != nullptr; }

bool CallModel::declinedHere() const
{
    const auto log = m_call ? m_call->getCallLog() : nullptr;
    return log && log->getStatus() == linphone::Call::Status::Declined;
}

std::optional<bool> CallModel::remoteVideoOffer() const
{
    const auto remote = m_call ? m_call->getRemoteParams() : nullptr;
    return remote ? std::optional<bool>(remote->videoEnabled()) : std::nullopt;
}

std::optional<bool> CallModel::currentVideo() const
{
    const auto current = m_call ? m_call->getCurrentParams() : nullptr;
    return current ? std::optional<bool>(current->videoEnabled()) : std::nullopt;
}

bool CallModel::autoAnswerRequested() const
{
    // The library reads the request of the incoming INVITE and has none for a call we placed.
    return m_call && m_call->getDir() == linphone::Call::Dir::Incoming && m_call->askedToAutoanswer();
}

bool CallModel::cameThroughRegistrar() const
{
    CallManager *manager = m_center ? m_center->callManager() : nullptr;
    if (!m_call || !manager || !manager->coreDelegate())
        return false;
    const auto remote = m_call->getRemoteParams();
    // The top Via as the SIP stack left it on receipt (with the source address it noted).
    const QString topVia = remote ? QString::fromStdString(remote->getCustomHeader("Via")) : QString();
    return AppCoreDelegate::cameFrom(topVia, manager->coreDelegate()->registrarAddresses);
}

bool CallModel::ownVideo() const
{
    const auto params = m_call ? m_call->getParams() : nullptr;
    return params && params->videoEnabled();
}

void CallModel::setOwnVideo(bool video)
{
    const auto params = m_call ? m_call->getParams() : nullptr;
    // The library takes new parameters only while a call rings; once it runs, its own parameters object (the
    // one this wraps) is what its next update reads, so the flag is set there.
    if (params)
        std::const_pointer_cast<linphone::CallParams>(params)->enableVideo(video);
}

void CallModel::tagLog(const QString &referenceKey)
{
    const auto log = m_call ? m_call->getCallLog() : nullptr;
    if (log && log->getRefKey().empty() && !referenceKey.isEmpty())
        log->setRefKey(referenceKey.toStdString());
}

bool CallModel::decline(DeclineReason reason)
{
    if (!m_call || !isRinging(toCallModelState(m_call->getState())))
        return false;
    if (m_call->decline(reason == DeclineReason::Busy ? linphone::Reason::Busy : linphone::Reason::Declined) != 0) {
        kCallModelLog.info("cannot decline the call");
        return false;
    }
    return true;
}

bool CallModel::hangUp()
{
    CallManager *manager = m_center ? m_center->callManager() : nullptr;
    if (!m_call || !manager || isEnded(toCallModelState(m_call->getState())))
        return false;
    manager->end(m_call);
    return true;
}

bool CallModel::hold()
{
    if (!m_call || m_call->getState() != SipState::StreamsRunning)
        return false;
    CallManager *manager = m_center ? m_center->callManager() : nullptr;
    if (manager ? !manager->hold(m_call) : m_call->pause() != 0) {
        kCallModelLog.info("cannot hold the call");
        return false;
    }
    return true;
}

bool CallModel::resume()
{
    // Resumed before its hold could go out: the hold is dropped, and the call streams on.
    if (CallManager *manager = m_center ? m_center->callManager() : nullptr; manager && manager->cancelHold(m_call))
        return true;
    if (!m_call || m_call->getState() != SipState::Paused)
        return false;
    CallManager *manager = m_center ? m_center->callManager() : nullptr;
    if (manager ? !manager->resume(m_call) : m_call->resume() != 0) {
        kCallModelLog.info("cannot resume the call");
        return false;
    }
    return true;
}

bool CallModel::holdPending() const
{
    CallManager *manager = m_center ? m_center->callManager() : nullptr;
    return manager && manager->holdPending(m_call);
}

bool CallModel::toggleHold()
{
    if (!m_call)
        return false;
    return m_call->getState() == SipState::Paused || holdPending() ? resume() : hold();
}

bool CallModel::sendDtmf(const QString &keys)
{
    static const QString kKeys = QStringLiteral("0123456789*#ABCD");
    if (!m_call || keys.isEmpty() || ended())
        return false;
    for (const QChar key : keys)
        if (!kKeys.contains(key.toUpper()))
            return false;
    return DtmfQueue::shared().send(m_call, keys.toUpper().toLatin1());
}

QString CallModel::dtmfWaiting() const
{
    return m_call ? QString::fromLatin1(DtmfQueue::shared().waiting(m_call.get())) : QString();
}

bool CallModel::transfer(const QString &to) { return m_call && m_center && m_center->blindTransfer(m_call, to); }

bool CallModel::requestVideo()
{
    if (!m_call || m_call->getState() != SipState::StreamsRunning)
        return false;
    const auto current = m_call->getCurrentParams();
    if (!current || current->videoEnabled())
        return false;
    const auto params = current->copy();
    params->enableVideo(true);
    if (m_call->update(params) != 0) {
        kCallModelLog.info("cannot update call params");
        return false;
    }
    return true;
}

void CallModel::setCameraOn(bool on)
{
    if (!m_call || ended())
        return;
    m_call->enableCamera(on);
    refresh();
}

void CallModel::setMicrophoneMuted(bool muted)
{
    if (!m_call || ended())
        return;
    m_call->setMicrophoneMuted(muted);
    refresh();
}

void CallModel::setVideoWindow(quintptr window)
{
    if (!m_call || window == m_videoWindow)
        return;
    m_videoWindow = window;
    m_call->setNativeVideoWindowId(reinterpret_cast<void *>(window));
    emit videoWindowChanged(window);
}

} // namespace tarnel
