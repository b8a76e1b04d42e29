#include "calling/CallListModel.h"

#include "calling/CallManager.h"
#include "calling/QVKCallCenter.h"
#include "calling/QVKServerConference.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <linphone++/linphone.hh>

namespace tarnel {
namespace {

const Logger kCallListModelLog("CallListModel");

} // namespace

CallListModel::CallListModel(QVKCallCenter *center, QObject *parent) : QAbstractListModel(parent), m_center(center)
{
    NotificationCenter::defaultCenter().addObserver(QVKCallCenter::kDidUpdateCalls, this,
                                                    [this](const Notification &) { sync(); });
    NotificationCenter::defaultCenter().addObserver(QVKServerConference::kDidChange, this,
                                                    [this](const Notification &) { emit conferenceChanged(); });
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
    case IsCurrentRole: return call == m_current;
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
    if (dropEndedConference())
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
        rowChanged(call, {StateRole, OnHoldRole, DurationRole});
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

bool CallListModel::terminateAllCalls()
{
    const auto core = this->core();
    return core && core->terminateAllCalls() == 0;
}

void CallListModel::blindTransferCurrentCall(const QString &to)
{
    if (m_center)
        m_center->blindTransfer(to);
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

void CallListModel::toggleConferenceHold()
{
    const auto conference = m_center ? m_center->serverConference() : nullptr;
    if (const auto call = conference ? conference->conferenceCall() : nullptr) {
        if (call->getState() == linphone::Call::State::Paused)
            call->resume();
        else
            call->pause();
    }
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
    conference->start();
    m_center->setServerConference(conference);
    emit conferenceChanged();
    return true;
}

void CallListModel::setCurrentCall(CallModel *call)
{
    if (!m_center)
        return;
    m_center->setCurrentCall(call ? call->sipCall() : nullptr);
    sync();
}

CallModel *CallListModel::transferFromCall() const { return m_center ? rowFor(m_center->transferFromCall()) : nullptr; }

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
    if (m_center)
        m_center->transferConsultingCall();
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
