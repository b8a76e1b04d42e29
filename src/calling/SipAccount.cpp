#include "calling/SipAccount.h"

#include "foundation/UserDefaults.h"

#include <QHostAddress>
#include <QRegularExpression>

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

QString bare(const QString &host)
{
    if (host.size() > 2 && host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        return host.mid(1, host.size() - 2);
    return host;
}

bool isIpv6(const QString &host)
{
    const QString h = bare(host);
    if (!h.contains(QLatin1Char(':')))
        return false;
    // Hex digits, colons and an embedded IPv4 only: no scope id ("%eth0"), no blanks the parser would forgive.
    static const QRegularExpression chars(QStringLiteral("^[0-9A-Fa-f:.]+$"));
    if (!chars.match(h).hasMatch())
        return false;
    QHostAddress a;
    return a.setAddress(h) && a.protocol() == QAbstractSocket::IPv6Protocol;
}

// The host as it stands in a SIP URI.
QString uriHost(const QString &host)
{
    return isIpv6(host) ? QLatin1Char('[') + bare(host) + QLatin1Char(']') : host;
}

std::shared_ptr<linphone::Address> hostAddress(const QString &host, const QString &port)
{
    if (!isValidHost(host) || !isValidPort(port))
        return nullptr;
    auto address = linphone::Factory::get()->createAddress("sip:" + uriHost(host).toStdString());
    if (!address || address->setPort(port.toInt()) != 0)
        return nullptr;
    return address;
}

} // namespace

bool isValidHost(const QString &host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    if (isIpv6(host))
        return true;
    static const QRegularExpression ipv4(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
    if (ipv4.match(host).hasMatch()) {
        QHostAddress a;
        return a.setAddress(host) && a.protocol() == QAbstractSocket::IPv4Protocol;
    }
    static const QRegularExpression name(
        QStringLiteral("^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
                       "(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$"));
    // A name made only of digits and dots that is no IPv4 address ("10.0.0.300") is a typo, not a host.
    static const QRegularExpression numeric(QStringLiteral("^[0-9.]+$"));
    return name.match(host).hasMatch() && !numeric.match(host).hasMatch();
}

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
