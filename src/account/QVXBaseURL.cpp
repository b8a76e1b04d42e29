#include "account/QVXBaseURL.h"

#include "account/ServiceUrls.h"
#include "foundation/Log.h"

namespace tarnel {

namespace {
const tarnel::Logger kQVXBaseURLLog("QVXBaseURL");
}

QUrl QVXBaseURL::baseURLWithHost(const QString &host, std::optional<int> port)
{
    if (host.isEmpty()) {
        kQVXBaseURLLog.error("no host for the REST base URL");
        return {};
    }
    if (port && (*port < 1 || *port > 65535)) {
        kQVXBaseURLLog.error("port {} is not a valid port for the REST base URL", *port);
        return {};
    }
    // The same host rule as every other service address, so a host the probes and the panel server accept
    // is one the REST layer accepts too.
    const QString urlHost = tarnel::serviceHost(host);
    if (urlHost.isNull()) {
        kQVXBaseURLLog.error("{} is not a host name the REST base URL can use", host);
        return {};
    }
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(urlHost, QUrl::StrictMode);
    if (port)
        url.setPort(*port);
    url.setPath(QStringLiteral("/RESTful/index.php/"), QUrl::StrictMode);
    if (!url.isValid()) {
        kQVXBaseURLLog.error("{} is not a host name the REST base URL can use", host);
        return {};
    }
    return url;
}

} // namespace tarnel
