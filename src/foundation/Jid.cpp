/*
 * Splits an address at its first "/" and then at the first "@" before that, and joins the parts
 * back into bare and full forms. fromString rejects what parse quietly accepts.
 */
#include "foundation/Jid.h"

namespace tarnel {

Jid Jid::parse(const QString &text)
{
    Jid j;
    QStringView rest(text);
    // Only the first slash counts, so a resource may itself hold "/" or "@".
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    if (slash >= 0) {
        j.resource = rest.mid(slash + 1).toString();
        rest.truncate(slash);
    }
    const qsizetype at = rest.indexOf(QLatin1Char('@'));
    if (at >= 0) {
        j.user = rest.left(at).toString();
        j.domain = rest.mid(at + 1).toString();
    } else {
        j.domain = rest.toString();
    }
    return j;
}

std::optional<Jid> Jid::fromString(const QString &text)
{
    Jid j = parse(text);
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    // "@example.org" is rejected: its "@" comes before any slash and the user is empty. "a/b@c"
    // passes, because its "@" lies after the slash, inside the resource "b@c".
    if (j.domain.isEmpty() || (at >= 0 && (slash < 0 || at < slash) && j.user.isEmpty())
        || (slash >= 0 && j.resource.isEmpty()))
        return std::nullopt;
    return j;
}

QString Jid::bare() const { return user.isEmpty() ? domain : user + QLatin1Char('@') + domain; }

QString Jid::full() const { return resource.isEmpty() ? bare() : bare() + QLatin1Char('/') + resource; }

} // namespace tarnel
