#include "chat/xmpp/StropheElement.h"

#include <QVarLengthArray>

#include <strophe.h>

#include <cstring>

namespace tarnel::xmpp {
namespace {

// One element being converted: its libstrophe node, the next child to look at, and what is gathered so far.
struct Level {
    xmpp_stanza_t *next = nullptr;
    XmlElement element;
    QString nsUri;
    bool hasChildElements = false;
    QByteArray text;
    QByteArray run;

    // Like our own parser: white space alone is an element's text only when nothing else is in it (a body of
    // one space); between child elements it is layout. libstrophe may hand one run of text over in pieces.
    void endRun()
    {
        if (!hasChildElements || !QByteArrayView(run).trimmed().isEmpty()) {
            if (text.isEmpty())
                text.swap(run); // the usual single run, without a copy
            else
                text += run;
        }
        run.clear();
    }
};

// The names and namespaces every chat stanza carries, made once: converting each received stanza would
// otherwise allocate a string for each of them.
QString known(const char *utf8)
{
    static const QString table[] = {
        QStringLiteral("message"), QStringLiteral("presence"), QStringLiteral("iq"),      QStringLiteral("body"),
        QStringLiteral("to"),      QStringLiteral("from"),     QStringLiteral("id"),      QStringLiteral("type"),
        QStringLiteral("chat"),    QStringLiteral("result"),   QStringLiteral("xml:lang"), QStringLiteral("jabber:client"),
    };
    const qsizetype size = qsizetype(std::strlen(utf8));
    for (const QString &s : table)
        if (s.size() == size && QAnyStringView::equal(s, QUtf8StringView(utf8, size)))
            return s;
    return QString::fromUtf8(utf8, size);
}

Level open(xmpp_stanza_t *stanza, const QString &inheritedNamespace)
{
    Level level;
    const char *ns = xmpp_stanza_get_ns(stanza);
    level.nsUri = !ns                                                        ? inheritedNamespace
        : QAnyStringView::equal(inheritedNamespace, QUtf8StringView(ns)) ? inheritedNamespace
                                                                           : known(ns);
    level.element = XmlElement(known(xmpp_stanza_get_name(stanza)), level.nsUri);

    const int count = xmpp_stanza_get_attribute_count(stanza);
    if (count > 0) {
        // On the stack for the usual handful: every received stanza and each of its elements comes here.
        QVarLengthArray<const char *, 32> attrs(qsizetype(count) * 2);
        const int n = xmpp_stanza_get_attributes(stanza, attrs.data(), count * 2);
        level.element.reserveAttributes(n / 2);
        for (int i = 0; i + 1 < n; i += 2) {
            const char *name = attrs[i];
            if (!std::strncmp(name, "xmlns", 5) && (name[5] == '\0' || name[5] == ':'))
                continue;
            level.element.setAttribute(known(name), known(attrs[i + 1]));
        }
    }
    level.next = xmpp_stanza_get_children(stanza);
    for (xmpp_stanza_t *c = level.next; c && !level.hasChildElements; c = xmpp_stanza_get_next(c))
        level.hasChildElements = !xmpp_stanza_is_text(c) && xmpp_stanza_get_name(c);
    return level;
}

} // namespace

XmlElement elementFromStropheStanza(xmpp_stanza_t *stanza, const QString &inheritedNamespace)
{
    // Depth first with a stack of our own: how deep a peer nests its elements must not decide how deep this
    // thread's stack grows.
    QVarLengthArray<Level, 8> levels;
    levels.append(open(stanza, inheritedNamespace));
    for (;;) {
        Level &level = levels.last();
        xmpp_stanza_t *c = level.next;
        if (!c) {
            level.endRun();
            if (!level.text.isEmpty())
                level.element.setText(QString::fromUtf8(level.text));
            XmlElement done = std::move(level.element);
            levels.removeLast();
            if (levels.isEmpty())
                return done;
            levels.last().element.appendChild(done);
            continue;
        }
        level.next = xmpp_stanza_get_next(c);
        if (xmpp_stanza_is_text(c)) {
            if (const char *t = xmpp_stanza_get_text_ptr(c))
                level.run.append(t);
        } else if (xmpp_stanza_get_name(c)) {
            level.endRun();
            if (levels.size() >= XmlElement::kMaxDepth)
                return XmlElement();
            const QString ns = level.nsUri; // `level` goes stale once the stack grows
            levels.append(open(c, ns));
        }
    }
}

} // namespace tarnel::xmpp
