#include "calling/AppCoreDelegate.h"

#include "calling/CallManager.h"
#include "foundation/Console.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

namespace tarnel {
namespace {

const Logger kLog("CallManager");

QString qs(const std::string &s) { return QString::fromStdString(s); }

// Who sent a NOTIFY. For one outside any subscription the event's own addresses are both ours, so the
// request's From header is read.
std::shared_ptr<const linphone::Address> senderOf(const std::shared_ptr<linphone::Event> &event)
{
    if (!event)
        return nullptr;
    const std::string from = event->getCustomHeader("From");
    if (!from.empty())
        return linphone::Factory::get()->createAddress(from);
    return event->getFrom();
}

void post(AppCoreDelegate *self, const QString &name, const QVariantMap &userInfo)
{
    NotificationCenter::defaultCenter().post(name, QVariant::fromValue(self), userInfo);
}

} // namespace

void AppCoreDelegate::onGlobalStateChanged(const std::shared_ptr<linphone::Core> &, linphone::GlobalState,
                                           const std::string &message)
{
    kLog.info("{}", qs(message));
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
    kLog.info("receiving call state change");
}

void AppCoreDelegate::onCallLogUpdated(const std::shared_ptr<linphone::Core> &,
                                       const std::shared_ptr<linphone::CallLog> &callLog)
{
    post(this, kCallLogDidUpdate, {{QStringLiteral("newcl"), QVariant::fromValue(callLog)}});
}

void AppCoreDelegate::onNotifyReceived(const std::shared_ptr<linphone::Core> &core,
                                       const std::shared_ptr<linphone::Event> &event, const std::string &notifiedEvent,
                                       const std::shared_ptr<const linphone::Content> &body)
{
    if (!isNotifyAccepted(core, notifiedEvent, senderOf(event))) {
        kLog.warn("ignored a {} NOTIFY from outside the registrar's domain", qs(notifiedEvent));
        return;
    }
    post(this, kNotifyReceived,
         {{QStringLiteral("event"), QVariant::fromValue(event)},
          {QStringLiteral("notified_event"), qs(notifiedEvent)},
          {QStringLiteral("body"), QVariant::fromValue(body)}});
    kLog.info("received notification of incoming call");
}

bool AppCoreDelegate::isNotifyAccepted(const std::shared_ptr<linphone::Core> &core, const std::string &notifiedEvent,
                                       const std::shared_ptr<const linphone::Address> &from)
{
    if (QString::fromStdString(notifiedEvent).compare(kVoicemailEvent, Qt::CaseInsensitive) != 0)
        return true;
    if (!core || !from)
        return false;
    const auto account = core->getDefaultAccount();
    if (!account || !account->getParams())
        return false;
    const QString sender = qs(from->getDomain());
    if (sender.isEmpty())
        return false;
    const auto params = account->getParams();
    for (const auto &registrar : {params->getIdentityAddress(), params->getServerAddress()})
        if (registrar && sender.compare(qs(registrar->getDomain()), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace tarnel
