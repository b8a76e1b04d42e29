#include "calling/CallListModel.h"

#include "calling/CallManager.h"
#include "calling/QVKCallCenter.h"
#include "calling/QVKServerConference.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <linphone++/linphone.hh>

#include <algorithm>

namespace tarnel {
namespace {

const Logger kCallListModelLog("CallListModel");

using SipState = linphone::Call::State;

bool isLive(const std::shared_ptr<linphone::Call> &call) { return call && !QVKCallCenter::isEnded(call->getState()); }

// Follows a transfer (blind or attended) on the call that was referred: the other side refusing the REFER, or
// its call to the target failing, ends the transfer in Error while the call stays with us.
class TransferWatch : public linphone::CallListener, public std::enable_shared_from_this<TransferWatch>
{
public:
    TransferWatch(CallListModel *model, QString to) : m_model(model), m_to(std::move(to)) {}
    void onTransferStateChanged(const std::shared_ptr<linphone::Call> &call, linphone::Call::State state) override
    {
        if (state == SipState::Connected || state == SipState::Error)
            end(call, state == SipState::Error);
    }
    // The other side holds the call while it calls the target and takes it back when that fails. Its notice of
    // the failure can cross that resume and be turned away by the library ("491 Request Pending"), and is not
    // sent again: the call taken back says the transfer failed all the same.
    void onStateChanged(const std::shared_ptr<linphone::Call> &call, linphone::Call::State state,
                        const std::string &) override
    {
        if (state == SipState::PausedByRemote)
            m_heldByTheOtherSide = true;
        else if (state == SipState::StreamsRunning && m_heldByTheOtherSide)
            end(call, true);
    }

private:
    void end(const std::shared_ptr<linphone::Call> &call, bool failed)
    {
        if (std::exchange(m_ended, true))
            return;
        // Not from inside the library's own walk over the call's listeners.
        runOnMainThread([self = shared_from_this(), call, failed] {
            call->removeListener(self);
            if (failed && self->m_model)
                emit self->m_model->transferFailed(self->m_to);
        });
    }

    QPointer<CallListModel> m_model;
    QString m_to;
    bool m_heldByTheOtherSide = false;
    bool m_ended = false;
};

} // namespace

CallListModel::CallListModel(QVKCallCenter *center, QObject *parent) : QAbstractListModel(parent), m_center(center)
{
    NotificationCenter::defaultCenter().addObserver(QVKCallCenter::kDidUpdateCalls, this,
                                                    [this](const Notification &) { sync(); });
    NotificationCenter::defaultCenter().addObserver(QVKServerConference::kDidChange, this,
                                                    [this](const Notification &) { emit conferenceChanged(); });
    if (CallManager *manager = m_center ? m_center->callManager() : nullptr)
    {
        connect(manager, &CallManager::holdRefused, this, [this] { emit holdRefused(); });
        connect(manager, &CallManager::holdLostCall, this, [this] { emit holdLostCall(); });
    }
    sync();
}

CallListModel::~CallListModel() { NotificationCenter::defaultCenter().removeObserver(this); }

int CallListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

CallModel *CallListModel::callAt(int row) const { return row >= 0 && row < m_rows.size() ? m_rows.at(row) : nullptr; }

int CallListModel::rowOf(const CallModel *call) const { return int(m_rows.indexOf(const_cast<CallModel *>(call))); }

CallModel *CallListModel::currentCall() const { return m_current; }

QVariant CallListModel::data(const QModelIndex &index, int role) const
{
    const CallModel *call = index.isValid() && !index.parent().isValid() ? callAt(index.row()) : nullptr;
    if (!call)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case RemoteNameRole: return call->remoteName();
    case CallRole: return QVariant::fromValue(const_cast<QObject *>(static_cast<const QObject *>(call)));
    case StateRole: return QVariant::fromValue(call->state());
    case DirectionRole: return QVariant::fromValue(call->direction());
    case RemoteUserRole: return call->remoteUser();
    case RemoteAddressRole: return call->remoteAddress();
    case OnHoldRole: return call->onHold();
    case VideoActiveRole: return call->videoActive();
    case MicrophoneMutedRole: return call->microphoneMuted();
    // The current mark is for the call the user talks on: a held current call is not marked.
    case IsCurrentRole: return call == m_current && call->state() == CallModel::State::StreamsRunning;
    case DurationRole: return call->duration();
    default: return {};
    }
}

QHash<int, QByteArray> CallListModel::roleNames() const
{
    return {
        {Qt::DisplayRole, "display"},
        {CallRole, "call"},
        {StateRole, "state"},
        {DirectionRole, "direction"},
        {RemoteNameRole, "remoteName"},
        {RemoteUserRole, "remoteUser"},
        {RemoteAddressRole, "remoteAddress"},
        {OnHoldRole, "onHold"},
        {VideoActiveRole, "videoActive"},
        {MicrophoneMutedRole, "microphoneMuted"},
        {IsCurrentRole, "isCurrent"},
        {DurationRole, "duration"},
    };
}

void CallListModel::sync()
{
    // A row's announcement during a sync may ask for another (a screen choosing the next current call when
    // one ended): it runs once this one is done, never inside it.
    if (m_syncing) {
        m_syncAgain = true;
        return;
    }
    m_syncing = true;
    do {
        m_syncAgain = false;
        syncOnce();
    } while (m_syncAgain);
    m_syncing = false;
    // Every call event may be one of the conference's calls (held, resumed, ended): none of them is a row. A
    // conference ended through another list of the same call center (the incoming-call window's "End and
    // Answer") is announced here too.
    const bool dropped = dropEndedConference();
    const bool exists = hasServerConference();
    const bool went = std::exchange(m_hadConference, exists) && !exists;
    // The conference's own call is no row, so its start of streaming is told apart here: the call that starts
    // streaming is the one the user is on.
    const auto conferenceCall = exists ? m_center->serverConference()->conferenceCall() : nullptr;
    const void *streaming =
        conferenceCall && conferenceCall->getState() == SipState::StreamsRunning ? conferenceCall->cPtr() : nullptr;
    const void *streamedBefore = std::exchange(m_streamingConference, streaming);
    if (streaming && streamedBefore != streaming)
        emit conferenceStartedStreaming();
    if (dropped || exists || went)
        emit conferenceChanged();
}

void CallListModel::syncOnce()
{
    QList<std::shared_ptr<linphone::Call>> wanted;
    if (m_center)
        for (const auto &wrapper : m_center->calls())
            wanted.append(wrapper->lpCall());
    const int countBefore = int(m_rows.size());

    // Calls that left, from the bottom so the row numbers above stay valid. Each first reads its call once
    // more, so its ending state is announced while its row is still there.
    for (int row = int(m_rows.size()) - 1; row >= 0; --row) {
        CallModel *call = m_rows.at(row);
        if (wanted.contains(call->sipCall()))
            continue;
        call->refresh();
        beginRemoveRows(QModelIndex(), row, row);
        m_rows.removeAt(row);
        endRemoveRows();
        call->disconnect(this);
        retire(call);
    }
    // Then walk the wanted order: a new call is inserted at its place, a listed one moved up to it.
    for (int row = 0; row < wanted.size(); ++row) {
        const auto &sipCall = wanted.at(row);
        if (row < m_rows.size() && m_rows.at(row)->sipCall() == sipCall)
            continue;
        int from = -1;
        for (int i = row + 1; i < m_rows.size(); ++i)
            if (m_rows.at(i)->sipCall() == sipCall)
                from = i;
        if (from >= 0) {
            beginMoveRows(QModelIndex(), from, from, QModelIndex(), row);
            m_rows.move(from, row);
            endMoveRows();
            continue;
        }
        auto *call = new CallModel(sipCall, m_center, this);
        beginInsertRows(QModelIndex(), row, row);
        m_rows.insert(row, call);
        // Watched before the insertion is announced: a receiver of the announcement may act on the call (answer
        // it), and the state that follows is the list's to pass on too.
        watch(call);
        endInsertRows();
    }
    if (m_rows.size() != countBefore)
        emit countChanged();

    CallModel *current = nullptr;
    if (const auto sipCurrent = m_center ? m_center->currentCall() : nullptr)
        for (CallModel *call : std::as_const(m_rows))
            if (call->sipCall() == sipCurrent)
                current = call;
    if (current != m_current) {
        CallModel *previous = m_current;
        m_current = current;
        if (previous)
            rowChanged(previous, {IsCurrentRole});
        if (current)
            rowChanged(current, {IsCurrentRole});
        emit currentCallChanged(current);
    }
}

void CallListModel::retire(CallModel *call)
{
    // The core drops a call from its list at End; Released follows, and a screen may still wait for it.
    if (call->state() == CallModel::State::Released) {
        call->deleteLater();
        return;
    }
    connect(call, &CallModel::stateChanged, call, [call](CallModel::State state) {
        if (state == CallModel::State::Released)
            call->deleteLater();
    });
}

void CallListModel::watch(CallModel *call)
{
    connect(call, &CallModel::stateChanged, this, [this, call](CallModel::State state) {
        rowChanged(call, {StateRole, OnHoldRole, DurationRole, IsCurrentRole});
        if (rowOf(call) >= 0)
            emit callStateChanged(call, state);
    });
    connect(call, &CallModel::partyChanged, this, [this, call] {
        rowChanged(call, {Qt::DisplayRole, RemoteNameRole, RemoteUserRole, RemoteAddressRole});
    });
    connect(call, &CallModel::mediaChanged, this, [this, call] { rowChanged(call, {VideoActiveRole}); });
    connect(call, &CallModel::microphoneMutedChanged, this, [this, call] { rowChanged(call, {MicrophoneMutedRole}); });
}

void CallListModel::rowChanged(CallModel *call, const QList<int> &roles)
{
    const int row = rowOf(call);
    if (row < 0)
        return;
    const QModelIndex at = index(row);
    emit dataChanged(at, at, roles);
}

bool CallListModel::answer(int row) { return callAt(row) && callAt(row)->answer(); }
bool CallListModel::answerWithVideo(int row) { return callAt(row) && callAt(row)->answerWithVideo(); }
bool CallListModel::decline(int row) { return callAt(row) && callAt(row)->decline(); }
bool CallListModel::hangUp(int row) { return callAt(row) && callAt(row)->hangUp(); }
bool CallListModel::hold(int row) { return callAt(row) && callAt(row)->hold(); }
bool CallListModel::resume(int row) { return callAt(row) && callAt(row)->resume(); }
bool CallListModel::sendDtmf(int row, const QString &keys) { return callAt(row) && callAt(row)->sendDtmf(keys); }
bool CallListModel::transfer(int row, const QString &to) { return callAt(row) && callAt(row)->transfer(to); }

bool CallListModel::setMicrophoneMuted(int row, bool muted)
{
    CallModel *call = callAt(row);
    if (!call || call->ended())
        return false;
    call->setMicrophoneMuted(muted);
    return call->microphoneMuted() == muted;
}

std::shared_ptr<linphone::Core> CallListModel::core() const
{
    CallManager *manager = m_center ? m_center->callManager() : nullptr;
    return manager ? manager->core() : nullptr;
}

void CallListModel::setPreviewWindow(quintptr window)
{
    if (const auto core = this->core())
        core->setNativePreviewWindowId(reinterpret_cast<void *>(window));
}

void CallListModel::setVideoWindow(quintptr window)
{
    if (const auto core = this->core())
        core->setNativeVideoWindowId(reinterpret_cast<void *>(window));
}

void CallListModel::enableVideo()
{
    if (const auto core = this->core()) {
        core->enableVideoCapture(true);
        core->enableVideoDisplay(true);
    }
}

CallModel *CallListModel::rowFor(const std::shared_ptr<linphone::Call> &call) const
{
    if (!call)
        return nullptr;
    for (CallModel *row : m_rows)
        if (row->sipCall() == call)
            return row;
    return nullptr;
}

CallModel *CallListModel::engineCurrentCall() const
{
    const auto core = this->core();
    return core ? rowFor(core->getCurrentCall()) : nullptr;
}

int CallListModel::engineCallCount() const
{
    const auto core = this->core();
    return core ? core->getCallsNb() : 0;
}

bool CallListModel::placeCall(const QString &to, const QString &displayName, bool video)
{
    CallManager *manager = m_center ? m_center->callManager() : nullptr;
    return manager && manager->call(to, displayName, false, video);
}

QString CallListModel::lastDialledUser() const
{
    const auto core = this->core();
    const auto log = core ? core->getLastOutgoingCallLog() : nullptr;
    const auto to = log ? log->getToAddress() : nullptr;
    return to ? QString::fromStdString(to->getUsername()) : QString();
}

bool CallListModel::engineHasCurrentCall() const
{
    const auto core = this->core();
    return core && core->getCurrentCall();
}

bool CallListModel::callBeingSetUp() const
{
    using S = CallModel::State;
    return std::any_of(m_rows.cbegin(), m_rows.cend(), [](const CallModel *call) {
        switch (call->state()) {
        case S::IncomingReceived:
        case S::PushIncomingReceived:
        case S::IncomingEarlyMedia:
        case S::OutgoingInit:
        case S::OutgoingProgress:
        case S::OutgoingRinging:
        case S::OutgoingEarlyMedia:
        case S::Connected: return true;
        default: return false;
        }
    });
}

bool CallListModel::terminateAllCalls()
{
    const auto core = this->core();
    return core && core->terminateAllCalls() == 0;
}

void CallListModel::blindTransferCurrentCall(const QString &to)
{
    const auto call = m_center ? m_center->currentCall() : nullptr;
    if (!call)
        return;
    if (!m_center->blindTransfer(call, to)) {
        emit transferFailed(to);
        return;
    }
    watchTransfer(call, to);
}

void CallListModel::watchTransfer(const std::shared_ptr<linphone::Call> &call, const QString &to)
{
    call->addListener(std::make_shared<TransferWatch>(this, to));
}

void CallListModel::startConsultingCall(const QString &to)
{
    if (!m_center)
        return;
    const auto core = this->core();
    const auto current = core ? core->getCurrentCall() : nullptr;
    const auto params = current ? current->getCurrentParams() : nullptr;
    m_center->startConsultingCall(to, params && params->videoEnabled());
}

bool CallListModel::hasServerConference() const { return m_center && m_center->serverConference(); }

int CallListModel::conferenceParticipantCount() const
{
    const auto conference = m_center ? m_center->serverConference() : nullptr;
    return conference ? int(conference->participantCalls().size()) : 0;
}

QStringList CallListModel::conferenceParticipantNames() const
{
    QStringList names;
    const auto conference = m_center ? m_center->serverConference() : nullptr;
    if (!conference)
        return names;
    for (const auto &call : conference->participantCalls()) {
        CallModel participant(call, m_center);
        names << participant.remoteName();
    }
    return names;
}

QDateTime CallListModel::conferenceStartTime() const
{
    const auto conference = m_center ? m_center->serverConference() : nullptr;
    return conference ? conference->startTime() : QDateTime();
}

bool CallListModel::currentCallIsConferenceCall() const
{
    const auto conference = m_center ? m_center->serverConference() : nullptr;
    const auto call = conference ? conference->conferenceCall() : nullptr;
    return call && m_center->currentCall() == call;
}

void CallListModel::toggleConferenceHold() { setConferenceHold(!conferenceOnHold()); }

std::vector<std::shared_ptr<linphone::Call>> CallListModel::conferenceMediaCalls() const
{
    std::vector<std::shared_ptr<linphone::Call>> calls;
    const auto conference = m_center ? m_center->serverConference() : nullptr;
    if (!conference)
        return calls;
    if (const auto own = conference->conferenceCall()) {
        if (isLive(own))
            calls.push_back(own);
        return calls;
    }
    for (const auto &call : conference->participantCalls())
        if (isLive(call) && call != conference->inactiveCall())
            calls.push_back(call);
    // The other calls are gone and the host call is on its way back as the conference.
    if (calls.empty() && isLive(conference->inactiveCall()))
        calls.push_back(conference->inactiveCall());
    return calls;
}

bool CallListModel::conferenceOnHold() const
{
    const auto calls = conferenceMediaCalls();
    if (calls.empty())
        return false;
    CallManager *manager = m_center ? m_center->callManager() : nullptr;
    for (const auto &call : calls)
        if (call->getState() != SipState::Paused && call->getState() != SipState::Pausing
            && !(manager && manager->holdPending(call)))
            return false;
    return true;
}

bool CallListModel::setConferenceHold(bool on)
{
    const auto calls = conferenceMediaCalls();
    bool done = !calls.empty();
    for (const auto &call : calls) {
        const SipState state = call->getState();
        CallManager *manager = m_center ? m_center->callManager() : nullptr;
        // Resumed before its hold could go out: the hold is dropped.
        if (!on && manager && manager->cancelHold(call))
            continue;
        if (on && state == SipState::StreamsRunning)
            done = (manager ? manager->hold(call) : call->pause() == 0) && done;
        else if (!on && state == SipState::Paused)
            done = (manager ? manager->resume(call) : call->resume() == 0) && done;
    }
    if (!done)
        kCallListModelLog.info("the conference could not be {}", on ? "held" : "resumed");
    return done;
}

bool CallListModel::sendConferenceDtmf(QChar key)
{
    bool sent = false;
    for (const auto &call : conferenceMediaCalls()) {
        CallModel model(call, m_center);
        sent = model.sendDtmf(QString(key)) || sent;
    }
    return sent;
}

void CallListModel::setConferenceCameraOn(bool on)
{
    for (const auto &call : conferenceMediaCalls()) {
        CallModel model(call, m_center);
        model.setCameraOn(on);
        if (on && !model.videoActive() && !model.requestVideo())
            kCallListModelLog.info("the conference's call cannot ask for video");
    }
}

bool CallListModel::conferenceCameraOn() const
{
    for (const auto &call : conferenceMediaCalls())
        if (call->cameraEnabled())
            return true;
    return false;
}

bool CallListModel::conferenceVideoActive() const
{
    for (const auto &call : conferenceMediaCalls())
        if (CallModel(call, m_center).videoActive())
            return true;
    return false;
}

void CallListModel::hangUpConference()
{
    const auto conference = m_center ? m_center->serverConference() : nullptr;
    if (!conference)
        return;
    // Every call of the conference ends with it: its own call once it has one, and the merged calls (and a call
    // waiting to join) the PBX has not taken, because it has not answered yet or never will. Those have no row
    // while the conference holds them: left alone they would go on with neither a screen nor a row.
    std::vector<std::shared_ptr<linphone::Call>> calls = conference->participantCalls();
    calls.push_back(conference->conferenceCall());
    calls.push_back(conference->callWaitingToJoin());
    m_center->setServerConference(nullptr);
    for (const auto &call : calls)
        if (call && !QVKCallCenter::isEnded(call->getState()) && call->terminate() != 0)
            kCallListModelLog.info("a call of the conference could not be ended");
    // A call the engine would not end comes back as a row of its own.
    m_center->updateCalls();
    sync();
    emit conferenceChanged();
}

bool CallListModel::dropEndedConference()
{
    const auto conference = m_center ? m_center->serverConference() : nullptr;
    if (!conference)
        return false;
    std::vector<std::shared_ptr<linphone::Call>> calls = conference->participantCalls();
    calls.push_back(conference->conferenceCall());
    calls.push_back(conference->callWaitingToJoin());
    for (const auto &call : calls)
        if (call && !QVKCallCenter::isEnded(call->getState()))
            return false;
    // Every call of it ended (the other parties left before the PBX bridged them): nothing is left to show.
    m_center->setServerConference(nullptr);
    return true;
}

bool CallListModel::merge(int row)
{
    CallModel *call = callAt(row);
    if (!call || !m_center || call->ended())
        return false;
    const auto lpCall = call->sipCall();
    if (const auto conference = m_center->serverConference()) {
        m_center->removeCall(lpCall);
        sync();
        conference->addCall(lpCall);
        return true;
    }
    const auto current = m_center->currentCall();
    const auto core = this->core();
    if (!current || current == lpCall || !core)
        return false;
    m_center->removeCall(lpCall);
    m_center->removeCall(current);
    sync();
    auto conference = std::make_shared<QVKServerConference>(current, lpCall, core);
    conference->setCallManager(m_center->callManager());
    conference->start();
    m_center->setServerConference(conference);
    emit conferenceChanged();
    return true;
}

void CallListModel::setCurrentCall(CallModel *call)
{
    if (!m_center)
        return;
    // The center announces the change: every list over it, this one too, syncs.
    m_center->setCurrentCall(call ? call->sipCall() : nullptr);
}

void CallListModel::makeConferenceCurrent()
{
    const auto conference = m_center ? m_center->serverConference() : nullptr;
    const auto call = conference ? conference->conferenceCall() : nullptr;
    if (call)
        m_center->setCurrentCall(call);
}

CallModel *CallListModel::transferFromCall() const
{
    const auto call = m_center ? m_center->transferFromCall() : nullptr;
    if (!call)
        return nullptr;
    if (CallModel *row = rowFor(call))
        return row;
    if (!m_unlistedTransferFrom || m_unlistedTransferFrom->sipCall() != call) {
        delete m_unlistedTransferFrom.data();
        m_unlistedTransferFrom = new CallModel(call, m_center, const_cast<CallListModel *>(this));
    }
    return m_unlistedTransferFrom;
}

CallModel *CallListModel::consultingCall() const { return m_center ? rowFor(m_center->consultingCall()) : nullptr; }

void CallListModel::forgetEnded(CallModel *call)
{
    if (!m_center || !call)
        return;
    if (m_center->transferFromCall() == call->sipCall())
        m_center->setTransferFromCall(nullptr);
    if (m_center->consultingCall() == call->sipCall())
        m_center->setConsultingCall(nullptr);
    if (m_center->currentCall() == call->sipCall())
        m_center->setCurrentCall(nullptr);
}

void CallListModel::transferConsultingCall()
{
    const auto from = m_center ? m_center->transferFromCall() : nullptr;
    const auto consulting = m_center ? m_center->consultingCall() : nullptr;
    if (!from || !consulting)
        return;
    const CallModel *target = rowFor(consulting);
    const QString to = target ? target->remoteName()
                              : QString::fromStdString(consulting->getRemoteAddress()->getUsername());
    if (!m_center->transferConsultingCall()) {
        emit transferFailed(to);
        return;
    }
    // As a blind one, the referral can still be refused, or the other party's call to the target fail.
    watchTransfer(from, to);
}

bool CallListModel::microphoneMuted() const
{
    const auto core = this->core();
    return core && !core->micEnabled();
}

void CallListModel::setMicrophoneMuted(bool muted)
{
    if (const auto core = this->core())
        core->enableMic(!muted);
}

void CallListModel::playDtmfTone(QChar key, int milliseconds)
{
    if (const auto core = this->core(); core && key.unicode() < 128)
        core->playDtmf(char(key.unicode()), milliseconds);
}

} // namespace tarnel
