#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <optional>

namespace tarnel {

// The namespace of every chat extension element the program writes and reads. One constant for the whole
// program: changing it breaks every element exchanged with the other clients of the platform.
inline constexpr char kIMNamespaceUri[] = "http://www.corvanta.com/im";
const QString &imNamespace();

struct XmlAttribute {
    QString name; // as written: "type", or "xml:lang" / "p:name" for a prefixed attribute
    QString value;
    QString namespaceUri; // of a prefixed attribute; empty for a plain one

    bool operator==(const XmlAttribute &o) const
    {
        return name == o.name && value == o.value && namespaceUri == o.namespaceUri;
    }
};

// One XML element: name, namespace, attributes, character data and child elements. A value type with
// copy-on-write sharing: copying is one reference count, a change detaches only the element changed (its
// children stay shared), and a shared tree is never written to, so a stanza built on a worker thread can be
// handed to the main thread (or read from several threads) without locks.
//
// The model is namespace-resolved: every element knows its namespace URI; declarations ("xmlns",
// "xmlns:p") are not kept as attributes but written back by the serialiser wherever the tree needs them.
// Character data of an element is kept as one text (text() is its own, stringValue() includes the
// descendants'), and is written before the children. Comments and processing instructions are dropped.
class XmlElement
{
public:
    XmlElement(); // the null element
    // A new element; a child built this way has the namespace it is given, which for the usual case of
    // inheriting the parent's default namespace is the parent's namespaceUri() (see addChild()).
    explicit XmlElement(const QString &name, const QString &namespaceUri = QString());
    XmlElement(const XmlElement &);
    XmlElement(XmlElement &&) noexcept;
    XmlElement &operator=(const XmlElement &);
    XmlElement &operator=(XmlElement &&) noexcept;
    ~XmlElement();

    bool isNull() const { return !d; }
    explicit operator bool() const { return bool(d); }

    QString name() const;          // local name
    QString prefix() const;        // the prefix it was parsed with, empty otherwise
    QString qualifiedName() const; // prefix:name, or name
    QString namespaceUri() const;

    // Character data directly inside the element, and the whole text of the element and its descendants.
    QString text() const;
    QString stringValue() const;

    const QList<XmlAttribute> &attributes() const;
    bool hasAttribute(QStringView name) const;
    // The value of the attribute of that name as written; a null string when absent.
    QString attribute(QStringView name) const;

    const QList<XmlElement> &children() const;
    // The first child whose local name and namespace are these (the "in namespace" look-up).
    XmlElement firstChild(QStringView name, QStringView namespaceUri) const;
    // The first child whose name as written equals name, whatever its namespace.
    XmlElement firstChildNamed(QStringView name) const;
    // The look-up of chat extension elements: the first child named so as written; when there is none, the
    // first child of that local name in the IM namespace (so a prefixed IM element is found too).
    XmlElement childByName(QStringView name) const;
    // The first child of that local name in the IM namespace only.
    XmlElement childInIM(QStringView name) const { return firstChild(name, imNamespace()); }
    QList<XmlElement> childrenNamed(QStringView name) const;

    // Setters on the null element do nothing. Characters XML cannot carry (control characters other than
    // tab, line feed and carriage return; U+FFFE, U+FFFF) are left out of texts and values, so every element
    // reads back from its text form exactly as it is.
    void setText(const QString &text);
    void setAttribute(const QString &name, const QString &value);
    void appendChild(const XmlElement &child);
    // Room for that many more children, for callers that know they will add them.
    void reserveChildren(qsizetype more);
    // An element made in one go from the parts of another parser's tree (the chat transport converts what
    // libstrophe parsed): one allocation for the element instead of a change after another. The parts are held
    // to what the setters would make of them: characters XML cannot carry are left out, a later attribute of a
    // name given before replaces it, an "xml:" attribute is in the XML namespace, null children are skipped.
    static XmlElement fromParts(const QString &name, const QString &namespaceUri, QList<XmlAttribute> attributes,
                                const QString &text, QList<XmlElement> children);
    // An empty list with room for at least `room` attributes, for such a converter to fill: the room of dropped
    // elements' lists is used again (each thread keeps a few), so a received stanza's lists cost no allocation.
    static QList<XmlAttribute> recycledAttributeList(qsizetype room);
    // Appends a child named so in this element's namespace (how a child written without a namespace of its
    // own reads once serialised) with the given text, and answers a copy of it.
    XmlElement addChild(const QString &name, const QString &text = QString());
    // Removes every child of that local name and namespace.
    void removeChildren(QStringView name, QStringView namespaceUri);

    // Parses one XML document whose only top-level node is an element. Fails (nullopt, with a reason in
    // *error) on malformed XML, an undeclared prefix, a document type declaration, a character XML does not
    // allow, duplicate attributes, or nesting deeper than kMaxDepth. Entities other than the five predefined
    // ones and character references are never expanded.
    static constexpr int kMaxDepth = 256;
    static std::optional<XmlElement> parse(QByteArrayView utf8, QString *error = nullptr);
    static std::optional<XmlElement> parse(const QString &text, QString *error = nullptr);

    // Serialised form, with the namespace declarations the tree needs (none for the namespace given as the
    // surrounding default: pass "jabber:client" to write a stanza for a stream that already declares it).
    QString toString(const QString &surroundingDefaultNamespace = QString()) const;
    QByteArray toUtf8(const QString &surroundingDefaultNamespace = QString()) const;
    // The same text appended to `out` (a writer that gathers several stanzas spares an allocation each).
    void appendUtf8(QByteArray &out, const QString &surroundingDefaultNamespace = QString()) const;

    // Deep comparison: names, prefixes, namespaces, texts, children in order, attributes in any order.
    bool operator==(const XmlElement &other) const;
    bool operator!=(const XmlElement &other) const { return !(*this == other); }

private:
    friend struct XmlElementAccess;
    struct Data;
    QSharedDataPointer<Data> d;
};

} // namespace tarnel
