#include "calling/AppCoreDelegate.h"

#include "calling/CallManager.h"
#include "foundation/Console.h"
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
    return std::any_of(addresses.begin(), addresses.end(), [&](const QHostAddress &a) {
        return a.isEqual(address, QHostAddress::ConvertV4MappedToIPv4);
    });
}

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

} // namespace

void AppCoreDelegate::onGlobalStateChanged(const std::shared_ptr<linphone::Core> &, linphone::GlobalState,
                                           const std::string &message)
{
    kAppCoreDelegateLog.info("{}", qs(message));
}

void AppCoreDelegate::onRegistrationStateChanged(const std::shared_ptr<linphone::Core> &,
                                                 const std::shared_ptr<linphone::ProxyConfig> &proxyConfig,
                                                 linphone::RegistrationState state, const std::string &message)
{
    console::printLine(QStringLiteral("onRegistrationStateChanged : ") + qs(message));
    post(this, kRegistrationStateChanged,
         {{QStringLiteral("rState"), QVariant::fromValue(state)},
          {QStringLiteral("message"), qs(message)},
          {QStringLiteral("cfg"), QVariant::fromValue(proxyConfig)}});
}

void AppCoreDelegate::onCallStateChanged(const std::shared_ptr<linphone::Core> &,
                                         const std::shared_ptr<linphone::Call> &call, linphone::Call::State state,
                                         const std::string &message)
{
    post(this, kCallStatsUpdate,
         {{QStringLiteral("state"), QVariant::fromValue(state)},
          {QStringLiteral("message"), qs(message)},
          {QStringLiteral("call"), QVariant::fromValue(call)}});
    kAppCoreDelegateLog.info("receiving call state change");
}

void AppCoreDelegate::onCallLogUpdated(const std::shared_ptr<linphone::Core> &,
                                       const std::shared_ptr<linphone::CallLog> &callLog)
{
    post(this, kCallLogDidUpdate, {{QStringLiteral("newcl"), QVariant::fromValue(callLog)}});
}

void AppCoreDelegate::onNotifyReceived(const std::shared_ptr<linphone::Core> &,
                                       const std::shared_ptr<linphone::Event> &event, const std::string &notifiedEvent,
                                       const std::shared_ptr<const linphone::Content> &body)
{
    const QString topVia = event ? qs(event->getCustomHeader("Via")) : QString();
    if (!isNotifyAccepted(notifiedEvent, topVia, registrarAddresses)) {
        kAppCoreDelegateLog.warn("ignored a {} NOTIFY that did not come from the registrar (Via: {})", qs(notifiedEvent), topVia);
        return;
    }
    post(this, kNotifyReceived,
         {{QStringLiteral("event"), QVariant::fromValue(event)},
          {QStringLiteral("notified_event"), qs(notifiedEvent)},
          {QStringLiteral("body"), QVariant::fromValue(body)}});
    kAppCoreDelegateLog.info("received notification of incoming call");
}

bool AppCoreDelegate::isNotifyAccepted(const std::string &notifiedEvent, const QString &topVia,
                                       const QList<QHostAddress> &registrar)
{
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
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString name = parts[i].section(QLatin1Char('='), 0, 0).trimmed();
        if (name.compare(QLatin1String("received"), Qt::CaseInsensitive) != 0)
            continue;
        // The stack replaces one of them; which one the sender's copy is cannot be told.
        if (received)
            return false;
        received = parts[i].section(QLatin1Char('='), 1).trimmed();
    }
    const QHostAddress numericHost = addressOf(host);
    if (received) {
        // Written by the stack (the host is not the source) or by the sender (the host is the source).
        if (!isOneOf(addressOf(*received), addresses))
            return false;
        return numericHost.isNull() || isOneOf(numericHost, addresses);
    }
    return isOneOf(numericHost, addresses);
}

} // namespace tarnel
