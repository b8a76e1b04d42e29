#include "ui/main/IncomingCallWindows.h"

#include "calling/AppCoreDelegate.h"
#include "calling/CallManager.h"
#include "ui/main/MainScreenText.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "ui/main/DesktopNotifications.h"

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
            if (m_actions.acceptAudio)
                m_actions.acceptAudio(call.key);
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
    info.autoAnswer = call->askedToAutoanswer();
    return info;
}

void IncomingCallWindows::attach(CallManager *callManager, const QString &extension)
{
    QPointer<CallManager> manager = callManager;
    auto callOf = [this](CallKey key) { return m_calls.value(key); };
    Actions actions = m_actions;
    actions.callCount = [manager] { return manager && manager->core() ? manager->core()->getCallsNb() : 0; };
    actions.declineBusy = [callOf](CallKey key) {
        if (auto call = callOf(key))
            call->decline(linphone::Reason::Busy);
    };
    actions.acceptAudio = [manager, callOf](CallKey key) {
        if (auto call = callOf(key); call && manager)
            manager->accept(call, false);
    };
    actions.terminate = [manager, callOf](CallKey key) {
        if (auto call = callOf(key); call && manager)
            manager->end(call);
    };
    m_actions = std::move(actions);
    NotificationCenter::defaultCenter().addObserver(
        AppCoreDelegate::kCallStatsUpdate, this, [this, extension](const Notification &n) {
            const auto update = CallStatsUpdateInfo::fromUserInfo(n.userInfo);
            if (!update.state || !update.call)
                return;
            // The call history picks its logs by this key.
            if (const auto log = update.call->getCallLog(); log && log->getRefKey().empty() && !extension.isEmpty())
                log->setRefKey(extension.toStdString());
            m_calls.insert(update.call.get(), update.call);
            CallInfo info = describe(update.call);
            info.state = int(*update.state);
            callStateChanged(info);
        });
}

} // namespace tarnel
