#include "chat/xmpp/StropheElement.h"

#include <QVarLengthArray>

#include <strophe.h>

#include <cstring>
#include <utility>

namespace tarnel::xmpp {
namespace {

// One element being converted: its libstrophe node, the next child to look at, and what is gathered so far.
// Texts are gathered as views of libstrophe's own pieces (they live as long as the stanza): an element's text
// is nearly always one piece, which is then converted once, without a copy in between.
struct Level {
    xmpp_stanza_t *next = nullptr;
    XmlElement element;
    QString nsUri;
    bool hasChildElements = false;
    // The element's text so far: `textPiece` alone while it is one piece, `text` once there are more.
    const char *textPiece = nullptr;
    QByteArray text;
    // The run of pieces being read, the same way.
    const char *runPiece = nullptr;
    QByteArray run;

    void addPiece(const char *piece)
    {
        if (!runPiece && run.isEmpty()) {
            runPiece = piece;
            return;
        }
        if (runPiece)
            run = QByteArray(std::exchange(runPiece, nullptr));
        run.append(piece);
    }
    QByteArrayView textView() const { return textPiece ? QByteArrayView(textPiece) : QByteArrayView(text); }

    // Like our own parser: white space alone is an element's text only when nothing else is in it (a body of
    // one space); between child elements it is layout. libstrophe may hand one run of text over in pieces.
    void endRun()
    {
        const QByteArrayView r = runPiece ? QByteArrayView(runPiece) : QByteArrayView(run);
        if (!r.isEmpty() && (!hasChildElements || !r.trimmed().isEmpty())) {
            if (!textPiece && text.isEmpty() && runPiece) {
                textPiece = runPiece; // the usual single piece, not copied
            } else {
                if (textPiece)
                    text = QByteArray(std::exchange(textPiece, nullptr));
                text.append(r);
            }
        }
        runPiece = nullptr;
        run.clear();
    }
};

// The names, namespaces and values every chat stanza carries, made once: converting each received stanza
// would otherwise allocate a string for each of them. Compared as bytes (all are ASCII).
struct KnownText {
    QByteArrayView utf8;
    QString text;
};

QString known(const char *utf8)
{
    static const KnownText table[] = {
        {"message", QStringLiteral("message")},
        {"presence", QStringLiteral("presence")},
        {"iq", QStringLiteral("iq")},
        {"body", QStringLiteral("body")},
        {"to", QStringLiteral("to")},
        {"from", QStringLiteral("from")},
        {"id", QStringLiteral("id")},
        {"type", QStringLiteral("type")},
        {"chat", QStringLiteral("chat")},
        {"result", QStringLiteral("result")},
        {"xml:lang", QStringLiteral("xml:lang")},
        {"jabber:client", QStringLiteral("jabber:client")},
        {"received", QStringLiteral("received")},
        {"request", QStringLiteral("request")},
        {"urn:xmpp:receipts", QStringLiteral("urn:xmpp:receipts")},
        {"groupchat", QStringLiteral("groupchat")},
        {"en", QStringLiteral("en")},
    };
    const QByteArrayView text(utf8);
    for (const KnownText &k : table)
        if (k.utf8.size() == text.size() && k.utf8.front() == *utf8
            && std::memcmp(k.utf8.data(), utf8, size_t(text.size())) == 0)
            return k.text;
    return QString::fromUtf8(text);
}

// The addresses of a session's stanzas come again and again (our own JID, the peers', the server's
// acknowledging user): the last few are kept, so that each stanza's "from" and "to" are not allocated and
// converted anew. Per thread: whoever converts, converts on its own thread.
class RecentAddresses
{
public:
    QString text(QByteArrayView utf8)
    {
        for (const Entry &e : m_entries)
            if (e.utf8.size() == utf8.size() && std::memcmp(e.utf8.constData(), utf8.data(), size_t(utf8.size())) == 0)
                return e.text;
        if (utf8.size() > kLongest)
            return QString::fromUtf8(utf8);
        Entry &e = m_entries[m_next];
        m_next = (m_next + 1) % kCount;
        e.utf8 = utf8.toByteArray();
        e.text = QString::fromUtf8(utf8);
        return e.text;
    }

private:
    static constexpr int kCount = 8;
    static constexpr qsizetype kLongest = 256;
    struct Entry {
        QByteArray utf8;
        QString text;
    };
    Entry m_entries[kCount];
    int m_next = 0;
};

QString attributeValue(const char *name, const char *value)
{
    if ((name[0] == 't' && !std::strcmp(name, "to")) || (name[0] == 'f' && !std::strcmp(name, "from"))) {
        thread_local RecentAddresses recent;
        return recent.text(QByteArrayView(value));
    }
    return known(value);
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
            level.element.setAttribute(known(name), attributeValue(name, attrs[i + 1]));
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
            if (const QByteArrayView text = level.textView(); !text.isEmpty())
                level.element.setText(QString::fromUtf8(text));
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
                level.addPiece(t);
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
