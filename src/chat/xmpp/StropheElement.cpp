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
// The element itself is made in one go when its end is reached (XmlElement::fromParts), from the parts gathered
// here with their room reserved from libstrophe's counts.
struct Level {
    xmpp_stanza_t *next = nullptr;
    QString name;
    QString nsUri;
    QList<XmlAttribute> attributes;
    QList<XmlElement> children;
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
    // The entries by length, so that a text is compared with the few of its own length: every name and most
    // values of every received element come here.
    constexpr size_t kLongest = 17;
    constexpr int kCount = int(sizeof(table) / sizeof(table[0]));
    struct Index {
        // Per length, the entries of that length; -1 after the last (four share a length at most today).
        qint8 entries[kLongest + 1][6];
        Index()
        {
            std::memset(entries, -1, sizeof entries);
            for (int i = 0; i < kCount; ++i) {
                qint8 *slot = entries[table[i].utf8.size()];
                int used = 0;
                while (used < 5 && slot[used] >= 0)
                    ++used;
                Q_ASSERT(used < 5);
                slot[used] = qint8(i);
            }
        }
    };
    static const Index index;
    const size_t size = std::strlen(utf8);
    if (size >= 2 && size <= kLongest) {
        for (const qint8 i : index.entries[size]) {
            if (i < 0)
                break;
            const KnownText &k = table[i];
            if (k.utf8.front() == *utf8 && std::memcmp(k.utf8.data(), utf8, size) == 0)
                return k.text;
        }
    }
    return QString::fromUtf8(utf8, qsizetype(size));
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
    level.name = known(xmpp_stanza_get_name(stanza));

    const int count = xmpp_stanza_get_attribute_count(stanza);
    if (count > 0) {
        // On the stack for the usual handful: every received stanza and each of its elements comes here.
        QVarLengthArray<const char *, 32> attrs(qsizetype(count) * 2);
        const int n = xmpp_stanza_get_attributes(stanza, attrs.data(), count * 2);
        level.attributes = XmlElement::recycledAttributeList(n / 2);
        for (int i = 0; i + 1 < n; i += 2) {
            const char *name = attrs[i];
            if (!std::strncmp(name, "xmlns", 5) && (name[5] == '\0' || name[5] == ':'))
                continue;
            level.attributes.append(XmlAttribute{known(name), attributeValue(name, attrs[i + 1]), QString()});
        }
    }
    level.next = xmpp_stanza_get_children(stanza);
    qsizetype elements = 0;
    for (xmpp_stanza_t *c = level.next; c; c = xmpp_stanza_get_next(c))
        elements += !xmpp_stanza_is_text(c) && xmpp_stanza_get_name(c);
    level.hasChildElements = elements > 0;
    if (elements > 0)
        level.children.reserve(elements);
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
            const QByteArrayView text = level.textView();
            XmlElement done =
                XmlElement::fromParts(level.name, level.nsUri, std::move(level.attributes),
                                      text.isEmpty() ? QString() : QString::fromUtf8(text), std::move(level.children));
            levels.removeLast();
            if (levels.isEmpty())
                return done;
            levels.last().children.append(std::move(done));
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
