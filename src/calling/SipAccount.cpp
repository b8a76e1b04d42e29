#include "calling/SipAccount.h"

#include "account/ServiceUrls.h"
#include "foundation/UserDefaults.h"

#include <linphone++/linphone.hh>

namespace tarnel {

QString SipAccount::storedPort()
{
    const QString port = SecureSuite().string(kServerPortKey);
    return port.isNull() ? kDefaultPort : port;
}

SipConnectionMode SipAccount::storedConnectionMode()
{
    return StandardDefaults().integer(kConnectionModeKey) == 1 ? SipConnectionMode::Tls : SipConnectionMode::Udp;
}

SipAccount SipAccount::fromStoredSettings(const QString &user, const QString &password, const QString &server)
{
    return SipAccount{user, password, server, storedPort(), storedConnectionMode()};
}

namespace SipAddresses {
namespace {

// The host as it stands in a SIP URI, from the account layer's normal form (an IPv6 address comes without
// its brackets there).
QString uriHost(const QString &normalHost)
{
    return normalHost.contains(QLatin1Char(':')) ? QLatin1Char('[') + normalHost + QLatin1Char(']') : normalHost;
}

std::shared_ptr<linphone::Address> hostAddress(const QString &host, const QString &port)
{
    const QString normal = serviceHost(host);
    if (normal.isNull() || !isValidPort(port))
        return nullptr;
    auto address = linphone::Factory::get()->createAddress("sip:" + uriHost(normal).toStdString());
    if (!address || address->setPort(port.toInt()) != 0)
        return nullptr;
    return address;
}

} // namespace

// The same host rule as every other service address of the site, so a server that signs in (an
// internationalised name typed in Unicode, say) is also one the SIP engine registers on, in its ASCII form.
bool isValidHost(const QString &host) { return isServiceHost(host); }

bool isValidPort(const QString &port)
{
    if (port.isEmpty() || port.size() > 5)
        return false;
    for (QChar c : port)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    const int value = port.toInt();
    return value >= 1 && value <= 65535;
}

std::shared_ptr<linphone::Address> identity(const QString &user, const QString &host, const QString &port)
{
    if (user.isEmpty())
        return nullptr;
    auto address = hostAddress(host, port);
    if (!address || address->setUsername(user.toStdString()) != 0)
        return nullptr;
    return address;
}

std::shared_ptr<linphone::Address> server(const QString &host, const QString &port, SipConnectionMode mode)
{
    auto address = hostAddress(host, port);
    if (address && mode == SipConnectionMode::Tls && address->setTransport(linphone::TransportType::Tls) != 0)
        return nullptr;
    return address;
}

} // namespace SipAddresses
} // namespace tarnel
