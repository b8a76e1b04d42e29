/*
 * Turns the core's callbacks into announcements and screens voicemail NOTIFYs by their top Via.
 * Each callback posts on the default NotificationCenter with this delegate as the object.
 * Call-state changes first keep the call's media sockets the program's own and reach the manager.
 * Account registration states go only to the manager. Each Info struct's toUserInfo and
 * fromUserInfo share one set of keys, and readers go through exactly(), so a value stored with
 * another type reads as empty. isNotifyAccepted relies on cameFrom, which checks the Via's sent-by
 * and its received parameter against the registrar addresses.
 */
#include "calling/AppCoreDelegate.h"

#include "calling/CallManager.h"
#include "calling/MediaSockets.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <algorithm>
#include <optional>

namespace tarnel {
namespace {

const Logger kAppCoreDelegateLog("CallManager");

QString qs(const std::string &s) { return QString::fromStdString(s); }

bool isOneOf(const QHostAddress &address, const QList<QHostAddress> &addresses)
{
    if (address.isNull())
        return false;
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const QHostAddress &a) { return a.isEqual(address, QHostAddress::ConvertV4MappedToIPv4); });
}

// Strips one pair of brackets, so "[2001:db8::1]" parses as IPv6. A host name or any unparsable
// text gives a null address, which isOneOf rejects.
QHostAddress addressOf(QString host)
{
    host = host.trimmed();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    return QHostAddress(host);
}

void post(AppCoreDelegate *self, const QString &name, const QVariantMap &userInfo)
{
    NotificationCenter::defaultCenter().post(name, QVariant::fromValue(self), userInfo);
}

const QString kRegistrationStateKey = QStringLiteral("rState");
const QString kStateKey = QStringLiteral("state");
const QString kMessageKey = QStringLiteral("message");
const QString kConfigKey = QStringLiteral("cfg");
const QString kCallKey = QStringLiteral("call");
const QString kCallLogKey = QStringLiteral("newcl");
const QString kEventKey = QStringLiteral("event");
const QString kNotifiedEventKey = QStringLiteral("notified_event");
const QString kBodyKey = QStringLiteral("body");

// The value under the key when it is of type T; an integer does not count as one of the library's states.
template<typename T> std::optional<T> exactly(const QVariantMap &userInfo, const QString &key)
{
    const QVariant v = userInfo.value(key);
    // Compared by exact meta type, so an int holding a state's value, or the invalid QVariant of a
    // missing key, gives nullopt rather than a converted value.
    if (v.metaType() != QMetaType::fromType<T>())
        return std::nullopt;
    return v.value<T>();
}

template<typename T> T objectOr(const QVariantMap &userInfo, const QString &key)
{
    // A missing or mistyped object reads as a default-constructed, null pointer.
    return exactly<T>(userInfo, key).value_or(T());
}

} // namespace

QVariantMap RegistrationStateChangedInfo::toUserInfo() const
{
    QVariantMap info{{kMessageKey, message}, {kConfigKey, QVariant::fromValue(config)}};
    // The state key is left out when there is no state, so fromUserInfo reads it back as nullopt.
    if (state)
        info.insert(kRegistrationStateKey, QVariant::fromValue(*state));
    return info;
}

RegistrationStateChangedInfo RegistrationStateChangedInfo::fromUserInfo(const QVariantMap &userInfo)
{
    return {exactly<linphone::RegistrationState>(userInfo, kRegistrationStateKey),
            userInfo.value(kMessageKey).toString(),
            objectOr<std::shared_ptr<linphone::ProxyConfig>>(userInfo, kConfigKey)};
}

QVariantMap CallStatsUpdateInfo::toUserInfo() const
{
    QVariantMap info{{kMessageKey, message}, {kCallKey, QVariant::fromValue(call)}};
    if (state)
        info.insert(kStateKey, QVariant::fromValue(*state));
    return info;
}

CallStatsUpdateInfo CallStatsUpdateInfo::fromUserInfo(const QVariantMap &userInfo)
{
    return {exactly<linphone::Call::State>(userInfo, kStateKey), userInfo.value(kMessageKey).toString(),
            objectOr<std::shared_ptr<linphone::Call>>(userInfo, kCallKey)};
}

QVariantMap CallLogDidUpdateInfo::toUserInfo() const { return {{kCallLogKey, QVariant::fromValue(callLog)}}; }

CallLogDidUpdateInfo CallLogDidUpdateInfo::fromUserInfo(const QVariantMap &userInfo)
{
    return {objectOr<std::shared_ptr<linphone::CallLog>>(userInfo, kCallLogKey)};
}

QVariantMap NotifyReceivedInfo::toUserInfo() const
{
    return {{kEventKey, QVariant::fromValue(event)},
            {kNotifiedEventKey, notifiedEvent},
            {kBodyKey, QVariant::fromValue(body)}};
}

NotifyReceivedInfo NotifyReceivedInfo::fromUserInfo(const QVariantMap &userInfo)
{
    return {objectOr<std::shared_ptr<linphone::Event>>(userInfo, kEventKey),
            userInfo.value(kNotifiedEventKey).toString(),
            objectOr<std::shared_ptr<const linphone::Content>>(userInfo, kBodyKey)};
}

void AppCoreDelegate::onGlobalStateChanged(const std::shared_ptr<linphone::Core> &, linphone::GlobalState,
                                           const std::string &message)
{
    kAppCoreDelegateLog.info("{}", qs(message));
}

void AppCoreDelegate::onRegistrationStateChanged(const std::shared_ptr<linphone::Core> &,
                                                 const std::shared_ptr<linphone::ProxyConfig> &proxyConfig,
                                                 linphone::RegistrationState state, const std::string &message)
{
    kAppCoreDelegateLog.info("registration state changed: {}", qs(message));
    post(this, kRegistrationStateChanged, RegistrationStateChangedInfo{state, qs(message), proxyConfig}.toUserInfo());
}

void AppCoreDelegate::onAccountRegistrationStateChanged(const std::shared_ptr<linphone::Core> &,
                                                        const std::shared_ptr<linphone::Account> &account,
                                                        linphone::RegistrationState state, const std::string &)
{
    // The QPointer is null once the manager is gone, and the state is then dropped; no
    // announcement is posted for account states.
    if (callManager)
        callManager->noteAccountState(account, state);
}

void AppCoreDelegate::onCallStateChanged(const std::shared_ptr<linphone::Core> &,
                                         const std::shared_ptr<linphone::Call> &call, linphone::Call::State state,
                                         const std::string &message)
{
    // The call's media sockets are made (or made again) on the way to a state: they are the program's alone
    // before the library reads a packet from them. An ended call has none (its streams are gone).
    using State = linphone::Call::State;
    if (state != State::End && state != State::Released && state != State::Error && state != State::Idle
        && state != State::PushIncomingReceived)
        MediaSockets::keepOwn(call);
    // The manager learns of the state before any observer of the announcement runs.
    if (callManager)
        callManager->noteCallState(call, state);
    post(this, kCallStatsUpdate, CallStatsUpdateInfo{state, qs(message), call}.toUserInfo());
    kAppCoreDelegateLog.info("receiving call state change");
}

void AppCoreDelegate::onCallLogUpdated(const std::shared_ptr<linphone::Core> &,
                                       const std::shared_ptr<linphone::CallLog> &callLog)
{
    post(this, kCallLogDidUpdate, CallLogDidUpdateInfo{callLog}.toUserInfo());
}

void AppCoreDelegate::onNotifyReceived(const std::shared_ptr<linphone::Core> &,
                                       const std::shared_ptr<linphone::Event> &event, const std::string &notifiedEvent,
                                       const std::shared_ptr<const linphone::Content> &body)
{
    // Without an event there is no Via, so a voicemail NOTIFY is refused while any other NOTIFY
    // passes.
    const QString topVia = event ? qs(event->getCustomHeader("Via")) : QString();
    if (!isNotifyAccepted(notifiedEvent, topVia, registrarAddresses)) {
        kAppCoreDelegateLog.warn("ignored a {} NOTIFY that did not come from the registrar (Via: {})",
                                 qs(notifiedEvent), topVia);
        return;
    }
    post(this, kNotifyReceived, NotifyReceivedInfo{event, qs(notifiedEvent), body}.toUserInfo());
    kAppCoreDelegateLog.info("received notification of incoming call");
}

bool AppCoreDelegate::isNotifyAccepted(const std::string &notifiedEvent, const QString &topVia,
                                       const QList<QHostAddress> &registrar)
{
    // Compared case-insensitively; every event but message-summary is accepted without looking at
    // the Via.
    if (QString::fromStdString(notifiedEvent).compare(kVoicemailEvent, Qt::CaseInsensitive) != 0)
        return true;
    return cameFrom(topVia, registrar);
}

bool AppCoreDelegate::cameFrom(const QString &topVia, const QList<QHostAddress> &addresses)
{
    // "SIP/2.0/UDP host[:port];param=value;..."
    const QStringList parts = topVia.split(QLatin1Char(';'));
    const QString sentBy = parts.value(0).trimmed().section(QLatin1Char(' '), 1, -1, QString::SectionSkipEmpty);
    if (sentBy.isEmpty() || addresses.isEmpty())
        return false;
    QString host = sentBy;
    if (host.startsWith(QLatin1Char('['))) {
        host = host.left(host.indexOf(QLatin1Char(']')) + 1);
    } else if (host.count(QLatin1Char(':')) == 1) {
        host = host.section(QLatin1Char(':'), 0, 0);
    }
    std::optional<QString> received;
    // Every parameter after sent-by is scanned for a name equal to "received", ignoring case.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString name = parts[i].section(QLatin1Char('='), 0, 0).trimmed();
        if (name.compare(QLatin1String("received"), Qt::CaseInsensitive) != 0)
            continue;
        // The stack replaces one of them; which one the sender's copy is cannot be told.
        if (received)
            return false;
        // Everything after the first '=' is kept, trimmed. A "received" with no value gives empty
        // text that parses to a null address and is rejected below.
        received = parts[i].section(QLatin1Char('='), 1).trimmed();
    }
    const QHostAddress numericHost = addressOf(host);
    if (received) {
        // Written by the stack (the host is not the source) or by the sender (the host is the source).
        if (!isOneOf(addressOf(*received), addresses))
            return false;
        return numericHost.isNull() || isOneOf(numericHost, addresses);
    }
    // With no received parameter, a host name parses to null and fails, so only a numeric sent-by
    // that is a registrar address passes.
    return isOneOf(numericHost, addresses);
}

} // namespace tarnel
