/*
 * Builds the version-file address from the stored base URL, accepts a reply only when it is a JSON
 * object, and reads its "version" and "location" texts from it. majorVersionNumberOf turns the
 * version text into the leading number the sign-in compares.
 */
#include "account/QVXCheckServiceVersionRequest.h"

#include <QJsonObject>

#include <limits>

namespace tarnel {

QVXCheckServiceVersionRequest::QVXCheckServiceVersionRequest(const QUrl &baseURL) : m_baseURL(baseURL)
{
    // This request gets exactly one attempt.
    setNumberOfAttemptsLeft(1);
}

QString QVXCheckServiceVersionRequest::requestURL() const
{
    if (!m_baseURL.isValid() || m_baseURL.host().isEmpty())
        return {};
    QUrl url = m_baseURL;
    QString path = url.path();
    // The slash keeps a base path such as "/site" from becoming "/siteversion.json"; an empty path
    // becomes "/version.json".
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + QStringLiteral("version.json"));
    // Any query or fragment on the base is dropped so it does not travel with the version address.
    url.setQuery(QString());
    url.setFragment(QString());
    return url.toString(QUrl::FullyEncoded);
}

bool QVXCheckServiceVersionRequest::validateResponse()
{
    return QVXNetworkRequest::validateResponse() && responseJSON().isObject();
}

QString QVXCheckServiceVersionRequest::version() const
{
    const QJsonValue v = responseJSON().toObject().value(QLatin1String("version"));
    return v.isString() ? v.toString() : QString();
}

QString QVXCheckServiceVersionRequest::location() const
{
    const QJsonValue v = responseJSON().toObject().value(QLatin1String("location"));
    return v.isString() ? v.toString() : QString();
}

int QVXCheckServiceVersionRequest::majorVersionNumber() const { return majorVersionNumberOf(version()); }

int QVXCheckServiceVersionRequest::majorVersionNumberOf(const QString &version)
{
    qsizetype i = 0;
    // Example: " 12.3.4" skips the space, reads 1 and then 12, stops at the full stop and gives
    // 12; "v2" stops at once and gives 0.
    while (i < version.size() && version.at(i).isSpace())
        ++i;
    qint64 value = 0;
    for (; i < version.size(); ++i) {
        const QChar c = version.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            break;
        value = value * 10 + (c.unicode() - '0');
        // The 64-bit value holds one digit step past the int range, so the check catches the
        // overflow before it can wrap, and the result saturates.
        if (value > std::numeric_limits<int>::max())
            return std::numeric_limits<int>::max();
    }
    return int(value);
}

} // namespace tarnel
