// URL actions as the desktop hands them over: the query items of a call and the check of its call target.
// Whatever the URL, the items come out in order without a crash, and a target judged dialable carries nothing
// a SIP address could hide an extra part in (parameters, headers, another scheme, control characters).
#include "shell/URLAction.h"

#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace tarnel;

namespace {

void require(bool ok, const char *what, const QString &value)
{
    if (!ok) {
        std::fprintf(stderr, "url action fuzz: %s: %s\n", what, qPrintable(value));
        std::abort();
    }
}

void checkTarget(const QString &target)
{
    if (!URLAction::isDialableCallTarget(target))
        return;
    const QString t = target.trimmed();
    require(!t.isEmpty() && t.size() <= 320, "length", t);
    for (const QChar c : t) {
        require(c.unicode() >= 0x20 && c.unicode() < 0x7f, "character outside printable ASCII", t);
        require(!QStringLiteral(";?&<>\"'\\/%=,").contains(c), "separator of a SIP address", t);
    }
    // Outside an IPv6 address, a ":" only ends the "sip:" or "sips:" in front.
    QString outside = t;
    if (const qsizetype bracket = outside.indexOf(u'['); bracket >= 0)
        outside.truncate(bracket);
    if (outside.contains(u':'))
        require(outside.startsWith(QStringLiteral("sip:"), Qt::CaseInsensitive)
                    || outside.startsWith(QStringLiteral("sips:"), Qt::CaseInsensitive),
                "scheme other than sip", t);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    checkTarget(text);

    const QUrl url(text, QUrl::StrictMode);
    const QList<URLAction::QueryItem> items = URLAction::queryItemsOf(url);
    require(items.size() <= url.query(QUrl::FullyEncoded).count(u'&') + 1, "more items than pieces", text);
    const URLAction call = URLAction::call(items);
    (void)call.description();
    for (const auto &[name, value] : items) {
        checkTarget(name);
        if (value)
            checkTarget(*value);
    }
    return 0;
}
