#include "chat/xmpp/StropheElement.h"

#include <strophe.h>

#include <cstring>
#include <vector>

namespace tarnel::xmpp {

XmlElement elementFromStropheStanza(xmpp_stanza_t *stanza, const QString &inheritedNamespace)
{
    const char *ns = xmpp_stanza_get_ns(stanza);
    const QString nsUri = ns ? QString::fromUtf8(ns) : inheritedNamespace;
    XmlElement e(QString::fromUtf8(xmpp_stanza_get_name(stanza)), nsUri);

    const int count = xmpp_stanza_get_attribute_count(stanza);
    if (count > 0) {
        std::vector<const char *> attrs(size_t(count) * 2);
        const int n = xmpp_stanza_get_attributes(stanza, attrs.data(), count * 2);
        for (int i = 0; i + 1 < n; i += 2) {
            const char *name = attrs[size_t(i)];
            if (!std::strcmp(name, "xmlns") || !std::strncmp(name, "xmlns:", 6))
                continue;
            e.setAttribute(QString::fromUtf8(name), QString::fromUtf8(attrs[size_t(i) + 1]));
        }
    }

    // Like our own parser: white space alone is an element's text only when nothing else is in it (a body of
    // one space); between child elements it is layout. libstrophe may hand one run of text over in pieces.
    bool hasChildElements = false;
    for (xmpp_stanza_t *c = xmpp_stanza_get_children(stanza); c && !hasChildElements; c = xmpp_stanza_get_next(c))
        hasChildElements = !xmpp_stanza_is_text(c) && xmpp_stanza_get_name(c);
    QByteArray text;
    QByteArray run;
    auto endRun = [&] {
        if (!hasChildElements || !QByteArrayView(run).trimmed().isEmpty())
            text += run;
        run.clear();
    };
    for (xmpp_stanza_t *c = xmpp_stanza_get_children(stanza); c; c = xmpp_stanza_get_next(c)) {
        if (xmpp_stanza_is_text(c)) {
            if (const char *t = xmpp_stanza_get_text_ptr(c))
                run.append(t);
        } else if (xmpp_stanza_get_name(c)) {
            endRun();
            e.appendChild(elementFromStropheStanza(c, nsUri));
        }
    }
    endRun();
    if (!text.isEmpty())
        e.setText(QString::fromUtf8(text));
    return e;
}

} // namespace tarnel::xmpp
