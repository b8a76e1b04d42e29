#include "shell/URLAction.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace tarnel {

namespace {

// A SIP user's text without its leading "sip:" or "sips:". Only a leading scheme is cut: the colons of an IPv6
// host ("alice@[::1]") belong to the host.
QString withoutSipScheme(const QString &text)
{
    for (const QString &scheme : {QStringLiteral("sip:"), QStringLiteral("sips:")})
        if (text.startsWith(scheme, Qt::CaseInsensitive))
            return text.mid(scheme.size());
    return text;
}

} // namespace

std::optional<QString> URLAction::queryValue(const QString &name) const
{
    for (const auto &[itemName, value] : queryItems)
        if (itemName == name)
            return value;
    return std::nullopt;
}

QString URLAction::description() const
{
    switch (kind) {
    case Kind::login: return QStringLiteral("login(%1)").arg(account);
    case Kind::logout: return QStringLiteral("logout");
    case Kind::call: {
        QStringList items;
        for (const auto &[name, value] : queryItems)
            items << (value ? name + u'=' + *value : name);
        return QStringLiteral("call(%1)").arg(items.join(QStringLiteral(", ")));
    }
    }
    return {};
}

QList<URLAction::QueryItem> URLAction::queryItemsOf(const QUrl &url)
{
    QList<QueryItem> items;
    const QString query = url.query(QUrl::FullyEncoded);
    for (const QString &piece : query.split(u'&', Qt::SkipEmptyParts)) {
        const qsizetype eq = piece.indexOf(u'=');
        const auto decode = [](const QString &text) { return QUrl::fromPercentEncoding(text.toUtf8()); };
        if (eq < 0)
            items.append({decode(piece), std::nullopt});
        else
            items.append({decode(piece.left(eq)), decode(piece.mid(eq + 1))});
    }
    return items;
}

bool URLAction::isDialableCallTarget(const QString &target)
{
    // Each pattern must match the whole text: "$" alone also matches before a final newline, which let
    // "alice\n@host" through as the user "alice\n".
    static const QRegularExpression number(QRegularExpression::anchoredPattern(QStringLiteral("\\+?[0-9*#() .-]+")));
    static const QRegularExpression user(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_][A-Za-z0-9_.+-]{0,63}")));
    static const QRegularExpression hostName(
        QRegularExpression::anchoredPattern(QStringLiteral("(?=.{1,253}\\z)[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
                                                           "(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*")));
    // A control character has no place in a dialled number or SIP address, not even at the ends, where
    // trimming would hide it.
    if (std::any_of(target.cbegin(), target.cend(), [](QChar c) { return c.category() == QChar::Other_Control; }))
        return false;
    const QString text = target.trimmed();
    if (text.isEmpty() || text.size() > 320)
        return false;
    if (number.match(text).hasMatch()) {
        // At most one "+", and something to dial.
        return text.count(u'+') <= 1 && text.contains(QRegularExpression(QStringLiteral("[0-9*#]")));
    }
    const QString address = withoutSipScheme(text);
    const qsizetype at = address.indexOf(u'@');
    const QString userPart = at < 0 ? address : address.left(at);
    if (!user.match(userPart).hasMatch())
        return false;
    if (at < 0)
        return true;
    const QString host = address.mid(at + 1);
    if (hostName.match(host).hasMatch())
        return true;
    // An IPv6 address is written in brackets in a SIP address.
    static const QRegularExpression ipv6(
        QRegularExpression::anchoredPattern(QStringLiteral("\\[[0-9A-Fa-f:.]{2,45}\\]")));
    return ipv6.match(host).hasMatch() && host.contains(u':');
}

QString describeURLActions(const QList<URLAction> &actions)
{
    QStringList parts;
    for (const URLAction &action : actions)
        parts << action.description();
    return u'[' + parts.join(QStringLiteral(", ")) + u']';
}

QString URLAction::dialableTarget(const QString &target)
{
    if (!URLAction::isDialableCallTarget(target))
        return QString();
    const QString text = target.trimmed();
    static const QRegularExpression number(QRegularExpression::anchoredPattern(QStringLiteral("\\+?[0-9*#() .-]+")));
    if (number.match(text).hasMatch()) {
        QString out;
        for (QChar c : text)
            if (c == u'+' || c == u'*' || c == u'#' || (c >= u'0' && c <= u'9'))
                out += c;
        return out;
    }
    // A SIP user: another host or scheme parameters never reach the engine, the call goes to our own domain.
    const QString address = withoutSipScheme(text);
    const qsizetype at = address.indexOf(u'@');
    return at < 0 ? address : address.left(at);
}

} // namespace tarnel
