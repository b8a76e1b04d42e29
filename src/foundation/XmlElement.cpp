#include "foundation/XmlElement.h"

#include <pugixml.hpp>

#include <cstring>
#include <utility>
#include <vector>

namespace tarnel {

const QString &imNamespace()
{
    static const QString ns = QString::fromLatin1(kIMNamespaceUri);
    return ns;
}

struct XmlElement::Data : QSharedData {
    QString name;
    QString prefix;
    QString ns;
    QString text;
    QList<XmlAttribute> attributes;
    QList<XmlElement> children;
};

struct XmlElementAccess {
    static XmlElement make(QString name, QString prefix, QString ns, QString text, QList<XmlAttribute> attributes,
                           QList<XmlElement> children)
    {
        XmlElement e;
        e.d = new XmlElement::Data;
        e.d->name = std::move(name);
        e.d->prefix = std::move(prefix);
        e.d->ns = std::move(ns);
        e.d->text = std::move(text);
        e.d->attributes = std::move(attributes);
        e.d->children = std::move(children);
        return e;
    }
};

namespace {

const QString &xmlNamespaceUri()
{
    static const QString ns = QStringLiteral("http://www.w3.org/XML/1998/namespace");
    return ns;
}

const QList<XmlAttribute> &noAttributes()
{
    static const QList<XmlAttribute> none;
    return none;
}

const QList<XmlElement> &noChildren()
{
    static const QList<XmlElement> none;
    return none;
}

// Characters XML 1.0 does not allow anywhere, not even as character references.
inline bool isForbiddenXmlChar(char16_t c)
{
    return (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) || c == 0xFFFE || c == 0xFFFF;
}

bool hasForbiddenChar(const QString &s)
{
    for (QChar c : s)
        if (isForbiddenXmlChar(c.unicode()))
            return true;
    return false;
}

// "&#0;", "&#x0000;" and the like anywhere in the bytes (a literal one in a CDATA section counts too).
bool hasNulReference(QByteArrayView utf8)
{
    const char *p = utf8.data();
    const char *const end = p + utf8.size();
    while ((p = static_cast<const char *>(std::memchr(p, '&', size_t(end - p))))) {
        const char *q = p + 1;
        p = q;
        if (q >= end || *q != '#')
            continue;
        ++q;
        const bool hex = q < end && (*q == 'x' || *q == 'X');
        if (hex)
            ++q;
        const char *digits = q;
        while (q < end && *q == '0')
            ++q;
        if (q > digits && q < end && *q == ';')
            return true;
    }
    return false;
}

bool qualifiedNameEquals(const QString &prefix, const QString &local, QStringView qname)
{
    if (prefix.isEmpty())
        return local == qname;
    return qname.size() == prefix.size() + 1 + local.size() && qname.startsWith(prefix) &&
           qname.at(prefix.size()) == QLatin1Char(':') && qname.endsWith(local);
}

// ---- parsing -------------------------------------------------------------------------------------------

struct Binding {
    QString prefix;  // empty: the default namespace
    QString uri;
};

class Converter
{
public:
    QString error;

    std::optional<XmlElement> convert(const pugi::xml_node &node, int depth)
    {
        if (depth > XmlElement::kMaxDepth)
            return fail(QStringLiteral("elements nested too deeply"));
        const size_t scopeMark = m_scope.size();
        // Declarations first: they apply to the element's own name and attributes.
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
            const char *n = a.name();
            if (std::strncmp(n, "xmlns", 5) != 0 || (n[5] != '\0' && n[5] != ':'))
                continue;
            const QString uri = QString::fromUtf8(a.value());
            if (hasForbiddenChar(uri))
                return fail(QStringLiteral("forbidden character in a namespace"));
            if (n[5] == '\0') {
                m_scope.push_back({QString(), uri});
            } else {
                const QString p = QString::fromUtf8(n + 6);
                if (p.isEmpty() || p.contains(QLatin1Char(':')) || uri.isEmpty() || p == QLatin1String("xmlns"))
                    return fail(QStringLiteral("bad namespace declaration"));
                if (p == QLatin1String("xml")) {
                    if (uri != xmlNamespaceUri())
                        return fail(QStringLiteral("bad namespace declaration"));
                    continue;
                }
                m_scope.push_back({p, uri});
            }
        }

        QString elementPrefix, elementName, elementNs;
        if (!splitName(node.name(), &elementPrefix, &elementName))
            return fail(QStringLiteral("bad element name"));
        if (!resolve(elementPrefix, &elementNs))
            return fail(QStringLiteral("undeclared prefix"));

        QList<XmlAttribute> attributes;
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
            const char *n = a.name();
            if (std::strncmp(n, "xmlns", 5) == 0 && (n[5] == '\0' || n[5] == ':'))
                continue;
            QString prefix, local;
            if (!splitName(n, &prefix, &local))
                return fail(QStringLiteral("bad attribute name"));
            XmlAttribute attr;
            attr.name = QString::fromUtf8(n);
            attr.value = QString::fromUtf8(a.value());
            if (hasForbiddenChar(attr.value))
                return fail(QStringLiteral("forbidden character in an attribute"));
            if (!prefix.isEmpty()) {
                if (prefix == QLatin1String("xml"))
                    attr.namespaceUri = xmlNamespaceUri();
                else if (!resolve(prefix, &attr.namespaceUri) || attr.namespaceUri.isEmpty())
                    return fail(QStringLiteral("undeclared prefix"));
            }
            for (const XmlAttribute &seen : std::as_const(attributes))
                if (seen.name == attr.name)
                    return fail(QStringLiteral("duplicate attribute"));
            attributes.append(std::move(attr));
        }

        QString text;
        QList<XmlElement> children;
        for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
            switch (c.type()) {
            case pugi::node_pcdata:
            case pugi::node_cdata:
                text += QString::fromUtf8(c.value());
                break;
            case pugi::node_element: {
                std::optional<XmlElement> child = convert(c, depth + 1);
                if (!child)
                    return std::nullopt;
                children.append(std::move(*child));
                break;
            }
            default:
                break;
            }
        }
        if (hasForbiddenChar(text))
            return fail(QStringLiteral("forbidden character in text"));
        m_scope.resize(scopeMark);
        return XmlElementAccess::make(std::move(elementName), std::move(elementPrefix), std::move(elementNs),
                                      std::move(text), std::move(attributes), std::move(children));
    }

private:
    std::optional<XmlElement> fail(const QString &why)
    {
        if (error.isEmpty())
            error = why;
        return std::nullopt;
    }

    static bool splitName(const char *raw, QString *prefix, QString *local)
    {
        const char *colon = std::strchr(raw, ':');
        if (!colon) {
            *local = QString::fromUtf8(raw);
            return !local->isEmpty();
        }
        if (colon == raw || colon[1] == '\0' || std::strchr(colon + 1, ':'))
            return false;
        *prefix = QString::fromUtf8(raw, colon - raw);
        *local = QString::fromUtf8(colon + 1);
        return *prefix != QLatin1String("xmlns");
    }

    bool resolve(const QString &prefix, QString *uri) const
    {
        if (prefix == QLatin1String("xml")) {
            *uri = xmlNamespaceUri();
            return true;
        }
        for (auto it = m_scope.rbegin(); it != m_scope.rend(); ++it) {
            if (it->prefix == prefix) {
                *uri = it->uri;
                return true;
            }
        }
        uri->clear();
        return prefix.isEmpty();  // no default namespace declared: none
    }

    std::vector<Binding> m_scope;
};

// ---- serialising -------------------------------------------------------------------------------------

void appendEscaped(QString &out, const QString &s, bool attribute)
{
    const QChar *begin = s.constData();
    const qsizetype n = s.size();
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = begin[i].unicode();
        const char *rep = nullptr;
        bool drop = false;
        switch (c) {
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        case '\r': rep = "&#13;"; break;
        case '"': rep = attribute ? "&quot;" : nullptr; break;
        case '\n': rep = attribute ? "&#10;" : nullptr; break;
        case '\t': rep = attribute ? "&#9;" : nullptr; break;
        default: drop = isForbiddenXmlChar(c); break;
        }
        if (!rep && !drop)
            continue;
        out.append(begin + runStart, i - runStart);
        if (rep)
            out.append(QLatin1String(rep));
        runStart = i + 1;
    }
    out.append(begin + runStart, n - runStart);
}

class Writer
{
public:
    explicit Writer(QString &out, const QString &defaultNs) : m_out(out) { m_scope.push_back({QString(), defaultNs}); }

    void write(const XmlElement &e)
    {
        const size_t mark = m_scope.size();
        m_out += QLatin1Char('<');
        const QString prefix = e.prefix();
        if (!prefix.isEmpty()) {
            m_out += prefix;
            m_out += QLatin1Char(':');
        }
        m_out += e.name();
        declare(prefix, e.namespaceUri());
        for (const XmlAttribute &a : e.attributes()) {
            const qsizetype colon = a.name.indexOf(QLatin1Char(':'));
            if (colon > 0 && !a.namespaceUri.isEmpty()) {
                const QString p = a.name.left(colon);
                if (p != QLatin1String("xml"))
                    declare(p, a.namespaceUri);
            }
        }
        for (const XmlAttribute &a : e.attributes()) {
            m_out += QLatin1Char(' ');
            m_out += a.name;
            m_out += QLatin1String("=\"");
            appendEscaped(m_out, a.value, true);
            m_out += QLatin1Char('"');
        }
        const QString text = e.text();
        if (text.isEmpty() && e.children().isEmpty()) {
            m_out += QLatin1String("/>");
        } else {
            m_out += QLatin1Char('>');
            appendEscaped(m_out, text, false);
            for (const XmlElement &c : e.children())
                write(c);
            m_out += QLatin1String("</");
            if (!prefix.isEmpty()) {
                m_out += prefix;
                m_out += QLatin1Char(':');
            }
            m_out += e.name();
            m_out += QLatin1Char('>');
        }
        m_scope.resize(mark);
    }

private:
    void declare(const QString &prefix, const QString &uri)
    {
        for (auto it = m_scope.rbegin(); it != m_scope.rend(); ++it) {
            if (it->prefix == prefix) {
                if (it->uri == uri)
                    return;
                break;
            }
        }
        if (!prefix.isEmpty() && uri.isEmpty())
            return;  // a prefix cannot be bound to no namespace; nothing better to write
        m_out += prefix.isEmpty() ? QLatin1String(" xmlns=\"") : QLatin1String(" xmlns:");
        if (!prefix.isEmpty()) {
            m_out += prefix;
            m_out += QLatin1String("=\"");
        }
        appendEscaped(m_out, uri, true);
        m_out += QLatin1Char('"');
        m_scope.push_back({prefix, uri});
    }

    QString &m_out;
    std::vector<Binding> m_scope;
};

bool attributesEqual(const QList<XmlAttribute> &a, const QList<XmlAttribute> &b)
{
    if (a.size() != b.size())
        return false;
    for (const XmlAttribute &x : a) {
        bool found = false;
        for (const XmlAttribute &y : b) {
            if (x == y) {
                found = true;
                break;
            }
        }
        if (!found)
            return false;
    }
    return true;
}

} // namespace

// ---- XmlElement ------------------------------------------------------------------------------------------

XmlElement::XmlElement() = default;
XmlElement::XmlElement(const QString &name, const QString &namespaceUri) : d(new Data)
{
    d->name = name;
    d->ns = namespaceUri;
}
XmlElement::XmlElement(const XmlElement &) = default;
XmlElement::XmlElement(XmlElement &&) noexcept = default;
XmlElement &XmlElement::operator=(const XmlElement &) = default;
XmlElement &XmlElement::operator=(XmlElement &&) noexcept = default;
XmlElement::~XmlElement() = default;

QString XmlElement::name() const { return d ? d->name : QString(); }
QString XmlElement::prefix() const { return d ? d->prefix : QString(); }
QString XmlElement::qualifiedName() const
{
    if (!d)
        return QString();
    return d->prefix.isEmpty() ? d->name : d->prefix + QLatin1Char(':') + d->name;
}
QString XmlElement::namespaceUri() const { return d ? d->ns : QString(); }
QString XmlElement::text() const { return d ? d->text : QString(); }

QString XmlElement::stringValue() const
{
    if (!d)
        return QString();
    if (d->children.isEmpty())
        return d->text;
    QString s = d->text;
    for (const XmlElement &c : d->children)
        s += c.stringValue();
    return s;
}

const QList<XmlAttribute> &XmlElement::attributes() const { return d ? d->attributes : noAttributes(); }

bool XmlElement::hasAttribute(QStringView name) const
{
    if (d)
        for (const XmlAttribute &a : d->attributes)
            if (a.name == name)
                return true;
    return false;
}

QString XmlElement::attribute(QStringView name) const
{
    if (d)
        for (const XmlAttribute &a : d->attributes)
            if (a.name == name)
                return a.value;
    return QString();
}

const QList<XmlElement> &XmlElement::children() const { return d ? d->children : noChildren(); }

XmlElement XmlElement::firstChild(QStringView name, QStringView namespaceUri) const
{
    if (d)
        for (const XmlElement &c : d->children)
            if (c.d->name == name && c.d->ns == namespaceUri)
                return c;
    return XmlElement();
}

XmlElement XmlElement::firstChildNamed(QStringView name) const
{
    if (d)
        for (const XmlElement &c : d->children)
            if (qualifiedNameEquals(c.d->prefix, c.d->name, name))
                return c;
    return XmlElement();
}

XmlElement XmlElement::childByName(QStringView name) const
{
    XmlElement c = firstChildNamed(name);
    return c ? c : childInIM(name);
}

QList<XmlElement> XmlElement::childrenNamed(QStringView name) const
{
    QList<XmlElement> out;
    if (d)
        for (const XmlElement &c : d->children)
            if (qualifiedNameEquals(c.d->prefix, c.d->name, name))
                out.append(c);
    return out;
}

void XmlElement::setText(const QString &text)
{
    if (d)
        d->text = text;
}

void XmlElement::setAttribute(const QString &name, const QString &value)
{
    if (!d)
        return;
    for (XmlAttribute &a : d->attributes) {
        if (a.name == name) {
            a.value = value;
            return;
        }
    }
    XmlAttribute a{name, value, QString()};
    if (name.startsWith(QLatin1String("xml:")))
        a.namespaceUri = xmlNamespaceUri();
    d->attributes.append(std::move(a));
}

void XmlElement::removeAttribute(QStringView name)
{
    if (!d || !hasAttribute(name))
        return;
    d->attributes.removeIf([name](const XmlAttribute &a) { return a.name == name; });
}

void XmlElement::appendChild(const XmlElement &child)
{
    if (d && child.d)
        d->children.append(child);
}

XmlElement XmlElement::addChild(const QString &name, const QString &text)
{
    if (!d)
        return XmlElement();
    XmlElement c(name, d->ns);
    c.d->text = text;
    d->children.append(c);
    return c;
}

void XmlElement::removeChildren(QStringView name, QStringView namespaceUri)
{
    if (!d || firstChild(name, namespaceUri).isNull())
        return;
    d->children.removeIf([&](const XmlElement &c) { return c.d->name == name && c.d->ns == namespaceUri; });
}

std::optional<XmlElement> XmlElement::parse(QByteArrayView utf8, QString *error)
{
    auto fail = [error](const QString &why) -> std::optional<XmlElement> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (utf8.isEmpty())
        return fail(QStringLiteral("no document"));
    // pugixml stores strings NUL-terminated, so a NUL (raw or as a reference) would silently cut a text
    // short; XML allows neither, so refuse them before parsing.
    if (std::memchr(utf8.data(), 0, size_t(utf8.size())) || hasNulReference(utf8))
        return fail(QStringLiteral("NUL character"));
    pugi::xml_document doc;
    // As a fragment, so text outside the element shows up (and is refused) instead of vanishing.
    const unsigned options = pugi::parse_default | pugi::parse_doctype | pugi::parse_fragment;
    const pugi::xml_parse_result r = doc.load_buffer(utf8.data(), size_t(utf8.size()), options, pugi::encoding_utf8);
    if (!r)
        return fail(QStringLiteral("%1 at offset %2").arg(QString::fromUtf8(r.description())).arg(r.offset));
    pugi::xml_node root;
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
        switch (n.type()) {
        case pugi::node_element:
            if (root)
                return fail(QStringLiteral("more than one top-level element"));
            root = n;
            break;
        case pugi::node_doctype:
            return fail(QStringLiteral("document type declarations are not accepted"));
        case pugi::node_pcdata:
        case pugi::node_cdata:
            return fail(QStringLiteral("text outside the top-level element"));
        default:
            break;
        }
    }
    if (!root)
        return fail(QStringLiteral("no element"));
    Converter conv;
    std::optional<XmlElement> e = conv.convert(root, 1);
    if (!e)
        return fail(conv.error);
    return e;
}

std::optional<XmlElement> XmlElement::parse(const QString &text, QString *error)
{
    const QByteArray utf8 = text.toUtf8();
    return parse(QByteArrayView(utf8), error);
}

QString XmlElement::toString(const QString &surroundingDefaultNamespace) const
{
    QString out;
    if (!d)
        return out;
    out.reserve(256);
    Writer(out, surroundingDefaultNamespace).write(*this);
    return out;
}

QByteArray XmlElement::toUtf8(const QString &surroundingDefaultNamespace) const
{
    return toString(surroundingDefaultNamespace).toUtf8();
}

bool XmlElement::operator==(const XmlElement &o) const
{
    if (d == o.d)
        return true;
    if (!d || !o.d)
        return false;
    return d->name == o.d->name && d->prefix == o.d->prefix && d->ns == o.d->ns && d->text == o.d->text &&
           attributesEqual(d->attributes, o.d->attributes) && d->children == o.d->children;
}

} // namespace tarnel
