#include "account/ServiceUrls.h"

#include <QRegularExpression>

namespace tarnel {

bool isPlainServerIdentifier(const QString &id)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9._-]+$"));
    return re.match(id).hasMatch();
}

QUrl makeServiceUrl(const QString &scheme, const QString &host, int port, const QString &path)
{
    QUrl u;
    u.setScheme(scheme);
    u.setHost(host, QUrl::StrictMode);
    u.setPort(port);
    if (!path.isEmpty())
        u.setPath(path, QUrl::StrictMode);
    return u;
}

bool isUsableServiceUrl(const QUrl &url) { return url.isValid() && !url.host().isEmpty() && url.port() > 0; }

} // namespace tarnel
