#include "ui/main/IncomingCallWindows.h"

#include "calling/CallListModel.h"
#include "calling/CallingEvents.h"
#include "ui/main/MainScreenText.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "ui/desktop/DesktopNotifications.h"

#include <QApplication>
#include <QDialog>
#include <QScreen>
#include <QUuid>

#include <algorithm>

namespace tarnel {
namespace {

const Logger kIncomingCallWindowsLog("IncomingCall");

const char kConferenceMarker = 0;

// Where a ring window was placed (its frame's top left), as the program asked the window manager.
const char *const kPlacedAt = "tarnelRingWindowPlacedAt";

} // namespace

const IncomingCallWindows::CallKey IncomingCallWindows::kConferenceKey = &kConferenceMarker;

IncomingCallWindows::IncomingCallWindows(QObject *parent) : QObject(parent) {}

IncomingCallWindows::~IncomingCallWindows()
{
    for (const auto &window : std::as_const(m_windows))
        if (window)
            window->deleteLater();
}

bool IncomingCallWindows::callWaiting() const
{
    const QVariant value = StandardDefaults().object(kCallWaitingKey);
    // The launch registers it on; a store without the value counts as on too.
    return value.isNull() || StandardDefaults().boolValue(kCallWaitingKey);
}

int IncomingCallWindows::openWindowCount() const
{
    int open = 0;
    for (const auto &window : m_windows)
        open += window ? 1 : 0;
    return open;
}

QWidget *IncomingCallWindows::newestWindow() const
{
    for (auto key = m_openedInOrder.crbegin(); key != m_openedInOrder.crend(); ++key)
        if (QWidget *window = m_windows.value(*key); window && window->isVisible())
            return window;
    return nullptr;
}

void IncomingCallWindows::answer(const CallInfo &call)
{
    if (!m_actions.accept)
        return;
    m_actions.accept(call.key, false);
    emit callAnswered();
}

void IncomingCallWindows::answerWithVideo(const CallInfo &call)
{
    if (!m_actions.accept)
        return;
    m_actions.accept(call.key, true);
    emit callAnswered();
}

QString IncomingCallWindows::missedCallName(const QString &resolved, const QString &displayName, const QString &number)
{
    if (!resolved.isEmpty())
        return resolved;
    if (!displayName.isEmpty())
        return displayName;
    return number;
}

void IncomingCallWindows::callStateChanged(const CallInfo &call)
{
    if (!call.key || !call.hasCallLog)
        return;
    switch (call.state) {
    case IncomingReceived: {
        const int calls = m_actions.callCount ? m_actions.callCount() : 1;
        if (calls >= 2 && !callWaiting()) {
            kIncomingCallWindowsLog.info("Incoming call received when there's currentCall, and callWating setting is "
                                         "OFF. Reject call with busy here");
            if (m_actions.declineBusy)
                m_actions.declineBusy(call.key);
            return;
        }
        if (!call.callId.isEmpty()) {
            if (call.remoteVideo)
                StandardDefaults().setBool(kMissedCallTypePrefix + call.callId, *call.remoteVideo);
            else
                StandardDefaults().remove(kMissedCallTypePrefix + call.callId);
        }
        if (!m_windows.value(call.key) && m_actions.makeWindow) {
            if (QWidget *window = m_actions.makeWindow(call, calls < 2)) {
                QList<QWidget *> others;
                for (const auto &open : std::as_const(m_windows))
                    if (open && open->isVisible())
                        others.append(open);
                QList<QWidget *> boxes;
                for (QWidget *open : QApplication::topLevelWidgets())
                    if (qobject_cast<QDialog *>(open) && open != window && !others.contains(open)
                        && open->isVisible() && !open->isMinimized())
                        boxes.append(open);
                m_windows.insert(call.key, window);
                m_openedInOrder.removeAll(call.key);
                m_openedInOrder.append(call.key);
                // Beside the windows ringing already, placed before it shows: a window manager honours a place
                // asked for before the window maps, and may place it its own way after. The first goes where the
                // desktop puts it, then off the boxes.
                if (!others.isEmpty()) {
                    window->ensurePolished();
                    if (!window->testAttribute(Qt::WA_Resized))
                        window->adjustSize();
                    placeBesideOthers(window, others, boxes);
                }
                // To the front, not into the keyboard: the user may be typing in another window.
                window->show();
                if (others.isEmpty())
                    placeBesideOthers(window, others, boxes);
                window->raise();
            }
        }
        if (call.autoAnswer) {
            if (m_actions.accept)
                m_actions.accept(call.key, false);
            CallInfo answered = call;
            answered.state = Connected;
            closeWindowFor(answered);
        }
        return;
    }
    case Connected:
        closeWindowFor(call);
        if (!call.callId.isEmpty())
            StandardDefaults().remove(kMissedCallTypePrefix + call.callId);
        return;
    case StreamsRunning:
        // The call runs with what the other side agreed to; its own parameters follow, so the in-call screen's
        // video switch and the next re-offer start from the video the call really has.
        if (call.currentVideo && *call.currentVideo != call.paramsVideo && m_actions.setParamsVideo) {
            m_actions.setParamsVideo(call.key, *call.currentVideo);
            kIncomingCallWindowsLog.debug("params.videoEnabled = currentParams.videoEnabled = {}",
                                          *call.currentVideo ? "true" : "false");
        }
        return;
    case Error:
    case End:
        closeWindowFor(call);
        m_sentToVoicemail.remove(call.key);
        return;
    default: return;
    }
}

void IncomingCallWindows::endCall(const CallInfo &call)
{
    // Sent to voicemail by the user: the call ends, but it was not missed.
    m_sentToVoicemail.insert(call.key);
    CallInfo closing = call;
    closing.state = Connected;
    closeWindowFor(closing);
    if (m_actions.terminate)
        m_actions.terminate(call.key);
}

void IncomingCallWindows::closeWindowFor(const CallInfo &call)
{
    const QPointer<QWidget> window = m_windows.take(call.key);
    m_openedInOrder.removeAll(call.key);
    if (!window)
        return;
    window->close();
    window->deleteLater();
    kIncomingCallWindowsLog.info("closing incoming call, state = {}", call.state);
    // Declined by the user elsewhere than in its window (the call list's Hang Up) was not missed either.
    if (call.state != End || m_sentToVoicemail.contains(call.key) || call.declinedHere)
        return;
    const QString number = call.number.isEmpty() ? mainScreenText(kUnknownNameKey) : call.number;
    const QString resolved = m_actions.resolveName ? m_actions.resolveName(number) : QString();
    const QString name = missedCallName(resolved, call.displayName, number);
    QString format = mainScreenText(kMissedCallTitleKey);
    format.replace(QStringLiteral("%@"), QStringLiteral("%1"));
    const QString title = format.contains(QStringLiteral("%1")) ? format.arg(name) : format;
    emit missedCallAnnounced(title);
    if (!m_notifications)
        return;
    DesktopNotification note;
    note.identifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
    note.title = title;
    m_notifications->add(note, [](bool ok) {
        if (!ok)
            kIncomingCallWindowsLog.info("Fail to deliver user notification");
    });
}

void IncomingCallWindows::placeBesideOthers(QWidget *window, const QList<QWidget *> &others,
                                           const QList<QWidget *> &boxes)
{
    // Each ring window opens where the desktop puts a new window, the middle of the screen: over the one already
    // ringing it would hide that caller, over a box its button. It goes below the others, or beside them where
    // the screen ends, and off the boxes.
    if (others.isEmpty() && boxes.isEmpty())
        return;
    constexpr int kGap = 8;
    const QScreen *screen = window->screen();
    const QRect free = screen ? screen->availableGeometry() : QRect();
    // Not yet shown, the window has no frame (the window manager adds it later): its frame is taken to be the
    // others'. A window's place is its frame's (the window manager puts the frame where the window is moved to;
    // moved to where its inside was meant to be, it stood a title bar lower, over the window below).
    QSize frame = window->frameGeometry().size();
    if (frame == window->size())
        for (const QWidget *other : others + boxes)
            if (const QSize margins = other->frameGeometry().size() - other->size(); !margins.isNull()) {
                frame += margins;
                break;
            }
    const auto moveTo = [&](const QPoint &place) {
        window->move(place);
        window->setProperty(kPlacedAt, place);
    };
    // A ring window just placed may still read where the window manager first showed it, for a moment: the place
    // it was given is kept clear as well (the next caller's window went there, over it).
    QList<QRect> taken;
    QRect ringing;
    for (const QWidget *other : others) {
        QRect at = other->frameGeometry();
        if (const QVariant placed = other->property(kPlacedAt); placed.isValid())
            at |= QRect(placed.toPoint(), at.size().expandedTo(frame));
        taken.append(at);
        ringing |= at;
    }
    for (const QWidget *box : boxes)
        taken.append(box->frameGeometry());
    const auto onScreen = [&](const QPoint &place) { return !free.isValid() || free.contains(QRect(place, frame)); };
    const auto clear = [&](const QPoint &place) {
        return onScreen(place)
            && std::none_of(taken.begin(), taken.end(), [&](const QRect &r) { return r.intersects(QRect(place, frame)); });
    };
    const auto around = [&](const QRect &r) {
        return QList<QPoint>{QPoint(r.left(), r.bottom() + 1 + kGap), QPoint(r.right() + 1 + kGap, r.top()),
                             QPoint(r.left() - kGap - frame.width(), r.top()),
                             QPoint(r.left(), r.top() - kGap - frame.height())};
    };
    QList<QPoint> places;
    if (others.isEmpty())
        places.append(window->frameGeometry().topLeft());
    else
        places.append(around(ringing).mid(0, 3));
    for (const QRect &box : taken.mid(others.size()))
        places.append(around(box));
    // The ringing windows may leave no room beside them all (a third call's window went below the first two,
    // partly off the screen, and those two have ended): above them, then beside each of them.
    if (!others.isEmpty()) {
        places.append(around(ringing).mid(3));
        for (const QRect &other : taken.mid(0, others.size()))
            places.append(around(other));
    }
    for (const QPoint &place : std::as_const(places))
        if (clear(place)) {
            if (place != window->frameGeometry().topLeft())
                moveTo(place);
            return;
        }
    if (others.isEmpty())
        return;
    // Then the first place clear of everything on the screen, row by row from its top.
    if (free.isValid())
        for (int y = free.top(); y + frame.height() <= free.bottom() + 1; y += kGap)
            for (int x = free.left(); x + frame.width() <= free.right() + 1; x += kGap)
                if (clear(QPoint(x, y))) {
                    moveTo(QPoint(x, y));
                    return;
                }
    // No place clear of everything: the first beside the ringing windows that lies on the screen; on none, below
    // all the same (a caller half shown beats one hidden).
    QPoint at = places.front();
    for (int i = 0; i < 3; ++i)
        if (onScreen(places.at(i))) {
            at = places.at(i);
            break;
        }
    moveTo(at);
}

void IncomingCallWindows::hangUpAndAccept(const CallInfo &ringing)
{
    // End names the call the user talks to, never a held one: when that call ended just before the click (its
    // peer hung up), the held call that became current meanwhile was never what the button named, and stays.
    const auto current = m_actions.currentCall ? m_actions.currentCall() : std::nullopt;
    const bool talking = current && !isHeld(*current);
    if (talking && m_actions.terminate)
        m_actions.terminate(current->key);
    if (m_actions.accept)
        m_actions.accept(ringing.key, talking && current->paramsVideo);
    CallInfo answered = ringing;
    answered.state = Connected;
    closeWindowFor(answered);
    emit callAnswered();
}

void IncomingCallWindows::holdAndAccept(const CallInfo &ringing)
{
    // Two calls ringing and none answered: there is nothing to hold, and the call chosen is answered all the same.
    const auto current = m_actions.currentCall ? m_actions.currentCall() : std::nullopt;
    // A current call the user already held (or is holding) stays as it is.
    if (current && !isHeld(*current) && m_actions.pause)
        m_actions.pause(current->key);
    if (m_actions.accept)
        m_actions.accept(ringing.key, current && current->paramsVideo);
    CallInfo answered = ringing;
    answered.state = Connected;
    closeWindowFor(answered);
    emit callAnswered();
}

bool IncomingCallWindows::isHeld(const CallInfo &call)
{
    return call.state == int(CallModel::State::Paused) || call.state == int(CallModel::State::Pausing);
}

void IncomingCallWindows::handleHeadsetCallButton()
{
    const auto current = m_actions.coreCurrentCall ? m_actions.coreCurrentCall() : std::nullopt;
    if (!current)
        return;
    if (current->state == IncomingReceived) {
        if (m_actions.accept)
            m_actions.accept(current->key, false);
        CallInfo answered = *current;
        answered.state = Connected;
        closeWindowFor(answered);
        return;
    }
    if (current->duration > 2 && m_actions.terminate)
        m_actions.terminate(current->key);
}

void IncomingCallWindows::headsetMuteDidChange()
{
    const auto current = m_actions.coreCurrentCall ? m_actions.coreCurrentCall() : std::nullopt;
    if (!current || !m_actions.headsetMuted || !m_actions.micEnabled || !m_actions.setMicEnabled)
        return;
    const bool wanted = !m_actions.headsetMuted();
    if (m_actions.micEnabled() == wanted)
        return;
    m_actions.setMicEnabled(wanted);
    emit inCallViewNeedsUpdate();
}

IncomingCallWindows::CallInfo IncomingCallWindows::describe(const CallModel *call)
{
    CallInfo info;
    if (!call)
        return info;
    info.key = call;
    info.state = int(call->state());
    info.callId = call->callId();
    info.hasCallLog = call->hasCallLog();
    if (info.hasCallLog) {
        info.number = call->remoteUser();
        info.displayName = call->remoteDisplayName();
    }
    info.remoteVideo = call->remoteVideoOffer();
    info.paramsVideo = call->ownVideo();
    info.currentVideo = call->currentVideo();
    info.autoAnswer = call->autoAnswerRequested();
    info.declinedHere = call->declinedHere();
    info.duration = call->duration();
    return info;
}

CallModel *IncomingCallWindows::callOf(CallKey key) const
{
    if (!m_callList || !key)
        return nullptr;
    for (int row = 0; row < m_callList->rowCount(); ++row)
        if (CallModel *call = m_callList->callAt(row); call == key)
            return call;
    return nullptr;
}

void IncomingCallWindows::listedCallChanged(CallModel *call, int state)
{
    // The call history picks its logs by this key.
    call->tagLog(m_extension);
    CallInfo info = describe(call);
    info.state = state;
    // The request opens the microphone without the user: only the platform may make it, so the call must have
    // come through our registrar, judged as a voicemail NOTIFY is (whatever headers the caller wrote).
    if (info.autoAnswer && !call->cameThroughRegistrar()) {
        kIncomingCallWindowsLog.warn("a call asked to be answered automatically but did not come through the "
                                     "registrar: it rings");
        info.autoAnswer = false;
    }
    callStateChanged(info);
}

void IncomingCallWindows::attach(CallListModel *calls, const QString &extension, std::function<bool()> headsetMuted)
{
    if (m_callList)
        m_callList->disconnect(this);
    m_callList = calls;
    m_extension = extension;
    QPointer<CallListModel> list = calls;
    Actions actions = m_actions;
    actions.callCount = [list] { return list ? list->engineCallCount() : 0; };
    actions.declineBusy = [this](CallKey key) {
        // A failure to decline leaves the call ringing for the core to time out; nothing else to do.
        if (CallModel *call = callOf(key))
            call->decline(CallModel::DeclineReason::Busy);
    };
    actions.accept = [this](CallKey key, bool isVideo) {
        if (CallModel *call = callOf(key))
            isVideo ? call->answerWithVideo() : call->answer();
    };
    actions.pause = [this, list](CallKey key) {
        if (key == kConferenceKey) {
            if (!list || !list->setConferenceHold(true))
                kIncomingCallWindowsLog.info("Cannot hold the conference");
            return;
        }
        if (CallModel *call = callOf(key); call && !call->hold())
            kIncomingCallWindowsLog.info("Cannot hold the call");
    };
    actions.terminate = [this, list](CallKey key) {
        if (key == kConferenceKey) {
            if (list)
                list->hangUpConference();
            return;
        }
        if (CallModel *call = callOf(key))
            call->hangUp();
    };
    actions.currentCall = [list]() -> std::optional<CallInfo> {
        if (!list)
            return std::nullopt;
        if (const CallModel *call = list->currentCall(); call && !call->onlyRings())
            return describe(call);
        // No listed call is current beside a conference: the conference is the call the user is on (its calls
        // are never rows, its own call neither).
        if (list->hasServerConference()) {
            CallInfo conference;
            conference.key = kConferenceKey;
            conference.state = int(list->conferenceOnHold() ? CallModel::State::Paused : CallModel::State::StreamsRunning);
            conference.paramsVideo = list->conferenceVideoActive();
            return conference;
        }
        return std::nullopt;
    };
    actions.coreCurrentCall = [list]() -> std::optional<CallInfo> {
        if (const CallModel *call = list ? list->engineCurrentCall() : nullptr)
            return describe(call);
        return std::nullopt;
    };
    actions.micEnabled = [list] { return list && !list->microphoneMuted(); };
    actions.setMicEnabled = [list](bool enabled) {
        if (list)
            list->setMicrophoneMuted(!enabled);
    };
    actions.setParamsVideo = [this](CallKey key, bool video) {
        if (CallModel *call = callOf(key))
            call->setOwnVideo(video);
    };
    actions.headsetMuted = std::move(headsetMuted);
    m_actions = std::move(actions);
    // Headset events may come from the headset runtime's thread; the calls live on the main thread.
    auto *events = new CallingEvents(this);
    QPointer<IncomingCallWindows> self = this;
    connect(events, &CallingEvents::headsetMuteChanged, this, [self] {
        runOnMainThread([self] {
            if (self)
                self->headsetMuteDidChange();
        });
    });
    const auto callButton = [self] {
        runOnMainThread([self] {
            if (self)
                self->handleHeadsetCallButton();
        });
    };
    connect(events, &CallingEvents::headsetCallButton, this, callButton);
    connect(events, &CallingEvents::headsetOffHook, this, callButton);
    if (!calls)
        return;
    connect(calls, &CallListModel::callStateChanged, this,
            [this](CallModel *call, CallModel::State state) { listedCallChanged(call, int(state)); });
    // A call is listed in the state it already has (a ringing call first shows up ringing).
    connect(calls, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &, int first, int last) {
        for (int row = first; row <= last; ++row)
            if (CallModel *call = m_callList ? m_callList->callAt(row) : nullptr)
                listedCallChanged(call, int(call->state()));
    });
}

} // namespace tarnel
