#include "chatstore/QueryValues.h"

#include <algorithm>

namespace tarnel::chatstore::queries {

QString jsonList(const QStringList &values)
{
    static const char16_t kHex[] = u"0123456789abcdef";
    qsizetype size = 2;
    for (const QString &value : values)
        size += value.size() + 3;
    QString out;
    out.reserve(size);
    out.append(QLatin1Char('['));
    bool first = true;
    for (const QString &value : values) {
        // SQLite's JSON reading ends a text at an escaped NUL: "m2\u00002" would come back as "m2" and find
        // another row. A value holding a NUL is left out, so it finds nothing.
        if (value.contains(QChar(0)))
            continue;
        if (!first)
            out.append(QLatin1Char(','));
        first = false;
        out.append(QLatin1Char('"'));
        const bool plain = std::none_of(value.cbegin(), value.cend(), [](QChar c) {
            return c.unicode() < 0x20 || c == QLatin1Char('"') || c == QLatin1Char('\\');
        });
        if (plain) {
            out.append(value);
        } else {
            for (const QChar c : value) {
                const char16_t u = c.unicode();
                if (u == u'"' || u == u'\\') {
                    out.append(QLatin1Char('\\')).append(c);
                } else if (u < 0x20) {
                    // Control characters are not allowed raw in a JSON string.
                    const char16_t escaped[] = {u'\\', u'u', u'0', u'0', kHex[u >> 4], kHex[u & 0xf]};
                    out.append(reinterpret_cast<const QChar *>(escaped), 6);
                } else {
                    out.append(c);
                }
            }
        }
        out.append(QLatin1Char('"'));
    }
    out.append(QLatin1Char(']'));
    return out;
}

QString jsonList(const QList<qint64> &values)
{
    QString out;
    out.reserve(2 + values.size() * 8);
    out.append(QLatin1Char('['));
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i > 0)
            out.append(QLatin1Char(','));
        out.append(QString::number(values.at(i)));
    }
    out.append(QLatin1Char(']'));
    return out;
}

} // namespace tarnel::chatstore::queries
