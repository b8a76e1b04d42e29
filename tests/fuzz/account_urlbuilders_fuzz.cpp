// The addresses built from outside values: the server the user typed (host and port), server identifiers
// and hosts from the sign-in reply, and values put into REST paths. Whatever the values, a built address is
// either refused or exactly what it claims: the scheme, host and port given, the fixed path, no user part,
// query or fragment, and it reads back as itself; a path value stays one segment that decodes to itself.
#include "account/QVXBaseURL.h"
#include "account/QVXCheckServiceVersionRequest.h"
#include "account/QVXWebSocketManager.h"
#include "account/ServiceMonitorManager.h"
#include "account/ServiceUrls.h"
#include "foundation/net/UrlEncoding.h"

#include <QStringList>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace tarnel;

namespace {

void check(bool ok, const char *what, const QUrl &url = QUrl())
{
    if (!ok) {
        std::fprintf(stderr, "url fuzz: %s: %s\n", what, qPrintable(url.toString(QUrl::FullyEncoded)));
        std::abort();
    }
}

// A built address must read back as itself and carry nothing but what it was built from.
void checkBuilt(const QUrl &url, const QString &scheme, int port, const QString &path)
{
    if (!url.isValid())
        return;
    check(url.scheme() == scheme, "scheme", url);
    check(url.userInfo().isEmpty(), "user part", url);
    check(!url.hasQuery() && !url.hasFragment(), "query or fragment", url);
    check(!url.host().isEmpty(), "no host", url);
    check(url.port(-1) == port, "port", url);
    if (!path.isNull())
        check(url.path() == path, "path", url);
    const QUrl again(url.toString(QUrl::FullyEncoded), QUrl::StrictMode);
    check(again == url, "does not read back as itself", url);
    check(again.host() == url.host() && again.path() == url.path(), "host or path changes on reading", url);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (qEnvironmentVariableIsEmpty("TARNEL_LOG_LEVEL"))
        qputenv("TARNEL_LOG_LEVEL", "off");
    return 0;
}

// Lines: host, port, server identifier, path format, then the path's values.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QStringList lines = text.split(QLatin1Char('\n'));
    const QString host = lines.value(0);
    bool numeric = false;
    const int port = lines.value(1).toInt(&numeric);
    const QString serverId = lines.value(2);

    const QUrl base = QVXBaseURL::baseURLWithHost(host, numeric ? std::optional<int>(port) : std::nullopt);
    checkBuilt(base, QStringLiteral("https"), numeric ? port : -1, QStringLiteral("/RESTful/index.php/"));
    if (base.isValid()) {
        QUrl root = base;
        root.setPath(QString());
        const QUrl version(QVXCheckServiceVersionRequest(root).requestURL(), QUrl::StrictMode);
        checkBuilt(version, QStringLiteral("https"), numeric ? port : -1, QStringLiteral("/version.json"));
    }

    const QUrl panel = tarnel::QVXWebSocketManager::webSocketURLWithHost(host, serverId);
    if (panel.isValid())
        check(serverId.isEmpty() || tarnel::isPlainServerIdentifier(serverId), "identifier not plain", panel);
    checkBuilt(panel, QStringLiteral("wss"), serverId.isEmpty() ? 12122 : 8443,
               serverId.isEmpty() ? QStringLiteral("/sockjs/websocket")
                                  : QStringLiteral("/las-%1-12122/").arg(serverId));

    for (auto type : {tarnel::MonitoringServiceType::sip, tarnel::MonitoringServiceType::http,
                      tarnel::MonitoringServiceType::pushToTalk, tarnel::MonitoringServiceType::eventDispatcher,
                      tarnel::MonitoringServiceType::im}) {
        const std::optional<QUrl> probe = tarnel::ServiceMonitorManager::url(type, host, serverId);
        if (!probe)
            continue;
        check(type != tarnel::MonitoringServiceType::sip && type != tarnel::MonitoringServiceType::http,
              "a probe URL for a port service", *probe);
        const bool im = type == tarnel::MonitoringServiceType::im;
        checkBuilt(*probe, im ? QStringLiteral("im") : QStringLiteral("wss"), im ? probe->port(-1) : 8443, QString());
        check(probe->port(-1) > 0, "probe without a port", *probe);
        if (im)
            check(probe->path().isEmpty(), "a chat probe with a path", *probe);
        else
            check(tarnel::isPlainServerIdentifier(serverId)
                      && probe->path().startsWith(QStringLiteral("/las-") + serverId + QLatin1Char('-'))
                      && probe->path().endsWith(QLatin1Char('/')),
                  "a probe path that is not the identifier's", *probe);
    }

    // A REST path: every value one segment that decodes back to it.
    const QString format = lines.value(3);
    const QStringList values = lines.mid(4);
    const QString path = tarnel::net::formatPath(format, values);
    if (!path.isNull()) {
        check(format.count(QStringLiteral("%@")) == values.size(), "filled with the wrong number of values");
        // Each value sits where its placeholder was; the fixed text around them is unchanged.
        QString rebuilt;
        qsizetype at = 0, next = 0;
        for (const QString &v : values) {
            next = format.indexOf(QStringLiteral("%@"), at);
            const QString encoded = tarnel::net::encodePathSegment(v);
            check(!encoded.isNull() && !encoded.contains(QLatin1Char('/')) && !encoded.contains(QLatin1Char('?'))
                      && !encoded.contains(QLatin1Char('#')),
                  "a value is not one segment");
            check(QUrl::fromPercentEncoding(encoded.toUtf8()) == v, "a value does not decode to itself");
            rebuilt += format.mid(at, next - at) + encoded;
            at = next + 2;
        }
        rebuilt += format.mid(at);
        check(rebuilt == path, "the path is not the format with its values");
    }
    const QString segment = tarnel::net::encodePathSegment(serverId);
    if (!segment.isNull())
        check(QUrl::fromPercentEncoding(segment.toUtf8()) == serverId, "a segment does not decode to itself");
    return 0;
}
