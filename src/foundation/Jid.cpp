#include "foundation/Jid.h"

namespace tarnel {

Jid Jid::parse(const QString &text)
{
    Jid j;
    QString rest = text.trimmed();
    const int slash = rest.indexOf(QLatin1Char('/'));
    if (slash >= 0) {
        j.resource = rest.mid(slash + 1);
        rest.truncate(slash);
    }
    const int at = rest.indexOf(QLatin1Char('@'));
    if (at >= 0) {
        j.user = rest.left(at);
        j.domain = rest.mid(at + 1).toLower();
    } else {
        j.domain = rest.toLower();
    }
    return j;
}

QString Jid::bare() const
{
    return user.isEmpty() ? domain : user + QLatin1Char('@') + domain;
}

QString Jid::full() const
{
    return resource.isEmpty() ? bare() : bare() + QLatin1Char('/') + resource;
}

} // namespace tarnel
