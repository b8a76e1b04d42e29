#include "account/ServiceUrls.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace tarnel {
namespace {

// A DNS label in its ASCII form: letters, digits and inner hyphens, at most 63 characters.
bool isAsciiLabel(const QString &label)
{
    static const QRegularExpression re(QStringLiteral("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$"));
    return re.match(label).hasMatch();
}

// An "xn--" label must be the ASCII form of a real internationalised label: it decodes, and encodes back to
// itself. Qt hands an undecodable one back unchanged.
bool isWellFormedAceLabel(const QString &label)
{
    if (!label.startsWith(QLatin1String("xn--")))
        return true;
    const QString decoded = QUrl::fromAce(label.toLatin1(), QUrl::IgnoreIDNWhitelist);
    return decoded != label && QString::fromLatin1(QUrl::toAce(decoded)) == label;
}

QString ipv6Host(const QString &text)
{
    // Hex digits, colons and an embedded IPv4 only: no zone ("%eth0"), no blanks the parser would forgive.
    static const QRegularExpression chars(QStringLiteral("^[0-9A-Fa-f:.]+$"));
    QHostAddress address;
    if (!chars.match(text).hasMatch() || !address.setAddress(text)
        || address.protocol() != QAbstractSocket::IPv6Protocol)
        return {};
    return address.toString();
}

} // namespace

QString serviceHost(const QString &host)
{
    // A host name has at most 253 characters (255 with the brackets of an IPv6 address); a longer text is
    // refused before the conversion below, which keeps that cheap for any text handed in.
    if (host.isEmpty() || host.size() > 255)
        return {};
    const bool bracketed = host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'));
    const QString text = bracketed ? host.mid(1, host.size() - 2) : host;
    if (text.contains(QLatin1Char(':')))
        return ipv6Host(text);
    if (bracketed)
        return {};

    // Unicode names become their ASCII form here (mapping case and compatibility forms such as full-width
    // dots); anything that is no name at all ("/", "@", "?", blanks, "%") comes back empty.
    const QString ascii = QString::fromLatin1(QUrl::toAce(text));
    if (ascii.isEmpty() || ascii.size() > 253)
        return {};
    static const QRegularExpression numeric(QStringLiteral("^[0-9.]+$"));
    if (numeric.match(ascii).hasMatch()) {
        static const QRegularExpression ipv4(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
        QHostAddress address;
        if (!ipv4.match(ascii).hasMatch() || !address.setAddress(ascii)
            || address.protocol() != QAbstractSocket::IPv4Protocol)
            return {};
        return address.toString();
    }
    const QStringList labels = ascii.split(QLatin1Char('.'));
    for (const QString &label : labels)
        if (!isAsciiLabel(label) || !isWellFormedAceLabel(label))
            return {};
    return ascii;
}

bool isPlainServerIdentifier(const QString &id)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9._-]+$"));
    return re.match(id).hasMatch();
}

QUrl makeServiceUrl(const QString &scheme, const QString &host, int port, const QString &path)
{
    const QString h = serviceHost(host);
    if (h.isNull())
        return {};
    QUrl u;
    u.setScheme(scheme);
    u.setHost(h, QUrl::StrictMode);
    u.setPort(port);
    if (!path.isEmpty())
        u.setPath(path, QUrl::StrictMode);
    return u;
}

bool isUsableServiceUrl(const QUrl &url) { return url.isValid() && !url.host().isEmpty() && url.port() > 0; }

} // namespace tarnel
