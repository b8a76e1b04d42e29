#include "ui/main/IncomingCallWindows.h"

#include "calling/AppCoreDelegate.h"
#include "calling/CallManager.h"
#include "calling/QVKJabraDeviceManager.h"
#include "calling/SpokesEventHandler.h"
#include "ui/main/MainScreenText.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "ui/desktop/DesktopNotifications.h"

#include <QUuid>

#include <linphone++/linphone.hh>

namespace tarnel {
namespace {

const Logger kIncomingCallWindowsLog("IncomingCall");

} // namespace

IncomingCallWindows::IncomingCallWindows(QObject *parent) : QObject(parent) {}

IncomingCallWindows::~IncomingCallWindows()
{
    NotificationCenter::defaultCenter().removeObserver(this);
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
                m_windows.insert(call.key, window);
                window->show();
                window->raise();
                window->activateWindow();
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
        m_calls.remove(call.key);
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
    if (!window)
        return;
    window->close();
    window->deleteLater();
    kIncomingCallWindowsLog.info("closing incoming call, state = {}", call.state);
    if (call.state != End || m_sentToVoicemail.contains(call.key))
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

void IncomingCallWindows::hangUpAndAccept(const CallInfo &ringing)
{
    const auto current = m_actions.currentCall ? m_actions.currentCall() : std::nullopt;
    if (current && m_actions.terminate)
        m_actions.terminate(current->key);
    if (m_actions.accept)
        m_actions.accept(ringing.key, current && current->paramsVideo);
    CallInfo answered = ringing;
    answered.state = Connected;
    closeWindowFor(answered);
    emit callAnswered();
}

void IncomingCallWindows::holdAndAccept(const CallInfo &ringing)
{
    const auto current = m_actions.currentCall ? m_actions.currentCall() : std::nullopt;
    if (!current)
        return;
    if (m_actions.pause)
        m_actions.pause(current->key);
    if (m_actions.accept)
        m_actions.accept(ringing.key, current->paramsVideo);
    CallInfo answered = ringing;
    answered.state = Connected;
    closeWindowFor(answered);
    emit callAnswered();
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

bool IncomingCallWindows::cameThroughRegistrar(CallManager *manager, const std::shared_ptr<linphone::Call> &call)
{
    if (!manager || !manager->coreDelegate() || !call)
        return false;
    const auto remote = call->getRemoteParams();
    // The top Via as the SIP stack left it on receipt (with the source address it noted).
    const QString topVia = remote ? QString::fromStdString(remote->getCustomHeader("Via")) : QString();
    return AppCoreDelegate::cameFrom(topVia, manager->coreDelegate()->registrarAddresses);
}

IncomingCallWindows::CallInfo IncomingCallWindows::describe(const std::shared_ptr<linphone::Call> &call)
{
    CallInfo info;
    if (!call)
        return info;
    info.key = call.get();
    info.state = int(call->getState());
    const auto log = call->getCallLog();
    info.hasCallLog = log != nullptr;
    if (log) {
        info.callId = QString::fromStdString(log->getCallId());
        const auto address =
            log->getDir() == linphone::Call::Dir::Incoming ? log->getFromAddress() : log->getToAddress();
        if (address) {
            info.number = QString::fromStdString(address->getUsername());
            info.displayName = QString::fromStdString(address->getDisplayName());
        }
    }
    if (const auto remote = call->getRemoteParams())
        info.remoteVideo = remote->videoEnabled();
    if (const auto params = call->getParams())
        info.paramsVideo = params->videoEnabled();
    if (const auto current = call->getCurrentParams())
        info.currentVideo = current->videoEnabled();
    // Only an incoming call can ask for it; the library reads the request of the incoming INVITE and has none
    // for a call we placed.
    info.autoAnswer = call->getDir() == linphone::Call::Dir::Incoming && call->askedToAutoanswer();
    info.duration = call->getDuration();
    return info;
}

void IncomingCallWindows::attach(CallManager *callManager, const QString &extension,
                                 std::function<std::shared_ptr<linphone::Call>()> currentCall,
                                 std::function<bool()> headsetMuted)
{
    QPointer<CallManager> manager = callManager;
    auto callOf = [this](CallKey key) { return m_calls.value(key); };
    Actions actions = m_actions;
    actions.callCount = [manager] { return manager && manager->core() ? manager->core()->getCallsNb() : 0; };
    actions.declineBusy = [callOf](CallKey key) {
        // A failure to decline leaves the call ringing for the core to time out; nothing else to do.
        if (auto call = callOf(key))
            call->decline(linphone::Reason::Busy);
    };
    actions.accept = [manager, callOf](CallKey key, bool isVideo) {
        if (auto call = callOf(key); call && manager)
            manager->accept(call, isVideo);
    };
    actions.pause = [callOf](CallKey key) {
        if (auto call = callOf(key); call && call->pause() != 0)
            kIncomingCallWindowsLog.info("Cannot hold the call");
    };
    actions.terminate = [manager, callOf](CallKey key) {
        if (auto call = callOf(key); call && manager)
            manager->end(call);
    };
    auto knownCall = [this](const std::shared_ptr<linphone::Call> &call) -> std::optional<CallInfo> {
        if (!call)
            return std::nullopt;
        m_calls.insert(call.get(), call);
        return describe(call);
    };
    actions.currentCall = [centerCall = std::move(currentCall), knownCall] {
        return knownCall(centerCall ? centerCall() : nullptr);
    };
    actions.coreCurrentCall = [manager, knownCall] {
        return knownCall(manager && manager->core() ? manager->core()->getCurrentCall() : nullptr);
    };
    actions.micEnabled = [manager] { return manager && manager->core() && manager->core()->micEnabled(); };
    actions.setMicEnabled = [manager](bool enabled) {
        if (manager && manager->core())
            manager->core()->enableMic(enabled);
    };
    actions.setParamsVideo = [callOf](CallKey key, bool video) {
        const auto call = callOf(key);
        const auto params = call ? call->getParams() : nullptr;
        // The library takes new parameters only while a call rings; once it runs, its own parameters object
        // (the one this wraps) is what its next update reads, so the flag is set there.
        if (params)
            std::const_pointer_cast<linphone::CallParams>(params)->enableVideo(video);
    };
    actions.headsetMuted = std::move(headsetMuted);
    m_actions = std::move(actions);
    NotificationCenter &center = NotificationCenter::defaultCenter();
    // Headset events may come from the headset runtime's thread; the SIP core lives on the main thread.
    QPointer<IncomingCallWindows> self = this;
    center.addObserver(SpokesEventHandler::kDidReceiveMuteEvent, this, [self](const Notification &) {
        runOnMainThread([self] {
            if (self)
                self->headsetMuteDidChange();
        });
    });
    for (const QString &name :
         {SpokesEventHandler::kDidReceiveCallEvent, QVKJabraDeviceManager::kDidReceiveOffHookInput})
        center.addObserver(name, this, [self](const Notification &) {
            runOnMainThread([self] {
                if (self)
                    self->handleHeadsetCallButton();
            });
        });
    center.addObserver(AppCoreDelegate::kCallStatsUpdate, this, [this, extension, manager](const Notification &n) {
        const auto update = CallStatsUpdateInfo::fromUserInfo(n.userInfo);
        if (!update.state || !update.call)
            return;
        // The call history picks its logs by this key.
        if (const auto log = update.call->getCallLog(); log && log->getRefKey().empty() && !extension.isEmpty())
            log->setRefKey(extension.toStdString());
        // A released call is done with: holding on to it would keep every call of the session alive.
        if (*update.state == linphone::Call::State::Released) {
            m_calls.remove(update.call.get());
            return;
        }
        m_calls.insert(update.call.get(), update.call);
        CallInfo info = describe(update.call);
        info.state = int(*update.state);
        // The request opens the microphone without the user: only the platform may make it, so the call must
        // have come through our registrar, judged as a voicemail NOTIFY is (whatever headers the caller wrote).
        if (info.autoAnswer && !cameThroughRegistrar(manager, update.call)) {
            kIncomingCallWindowsLog.warn("a call asked to be answered automatically but did not come through the "
                                         "registrar: it rings");
            info.autoAnswer = false;
        }
        callStateChanged(info);
    });
}

} // namespace tarnel
