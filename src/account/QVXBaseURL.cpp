#include "account/QVXBaseURL.h"

#include "foundation/Log.h"

#include <QHostAddress>

namespace {
const tarnel::Logger kLog("QVXBaseURL");
}

QUrl QVXBaseURL::baseURLWithHost(const QString &host, std::optional<int> port)
{
    if (host.isEmpty()) {
        kLog.error("no host for the REST base URL");
        return {};
    }
    if (port && (*port < 1 || *port > 65535)) {
        kLog.error("port {} is not a valid port for the REST base URL", *port);
        return {};
    }
    QString hostPart = host;
    // An IPv6 address needs its brackets in a URL.
    QHostAddress address;
    if (!host.startsWith(QLatin1Char('[')) && address.setAddress(host)
        && address.protocol() == QAbstractSocket::IPv6Protocol)
        hostPart = QLatin1Char('[') + host + QLatin1Char(']');
    const QString text = port ? QStringLiteral("https://%1:%2/RESTful/index.php/").arg(hostPart).arg(*port)
                              : QStringLiteral("https://%1/RESTful/index.php/").arg(hostPart);
    QUrl url(text, QUrl::StrictMode);
    // The host must come back as itself: anything that parses into a user, a path or another host is refused.
    const QString parsedHost = url.host(QUrl::FullyDecoded);
    const QString expected = hostPart.startsWith(QLatin1Char('[')) ? hostPart.mid(1, hostPart.size() - 2) : hostPart;
    if (!url.isValid() || parsedHost.compare(expected, Qt::CaseInsensitive) != 0 || !url.userInfo().isEmpty()
        || url.path() != QLatin1String("/RESTful/index.php/") || url.hasQuery() || url.hasFragment()
        || url.port(-1) != (port ? *port : -1)) {
        kLog.error("{} is not a host name the REST base URL can use", host);
        return {};
    }
    return url;
}
