#include "foundation/XmlElement.h"

#include <QHash>
#include <QSet>
#include <QStringEncoder>

#include <pugixml.hpp>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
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

    Data() = default;
    Data(const Data &) = default;
    ~Data();
    static void *operator new(size_t size);
    static void operator delete(void *p);
};

namespace {

// The chat stream makes and drops elements by the hundred in one turn (every received stanza's, every sent
// one's), more at a time than malloc's small per-thread cache keeps, so most went through malloc's bins. Each
// thread keeps up to kKept freed element blocks for its next elements instead. A block freed on another thread
// than the one that made it joins the freeing thread's list (the blocks are plain heap memory).
class ElementBlocks
{
public:
    static constexpr int kKept = 256;
    ~ElementBlocks()
    {
        s_gone = true; // an element dropped later in this thread's end goes straight back to the heap
        while (m_count > 0)
            ::operator delete(m_blocks[--m_count]);
    }
    void *take(size_t size) { return m_count > 0 ? m_blocks[--m_count] : ::operator new(size); }
    // The attribute lists of dropped elements, emptied with their room kept, for the next elements' attributes.
    QList<XmlAttribute> takeList(qsizetype room)
    {
        QList<XmlAttribute> list;
        if (m_listCount > 0)
            list = std::move(m_lists[--m_listCount]);
        if (list.capacity() < room)
            list.reserve(room);
        return list;
    }
    void giveList(QList<XmlAttribute> &list)
    {
        if (m_listCount >= kKeptLists || list.capacity() == 0 || list.capacity() > kLargestKeptList
            || !list.isDetached())
            return;
        list.clear(); // an unshared list keeps its room
        m_lists[m_listCount++] = std::move(list);
    }
    void give(void *p)
    {
        if (m_count < kKept)
            m_blocks[m_count++] = p;
        else
            ::operator delete(p);
    }
    static bool gone() { return s_gone; }

private:
    static constexpr int kKeptLists = 128;
    static constexpr qsizetype kLargestKeptList = 8;
    static thread_local bool s_gone;
    void *m_blocks[kKept];
    int m_count = 0;
    QList<XmlAttribute> m_lists[kKeptLists];
    int m_listCount = 0;
};

thread_local bool ElementBlocks::s_gone = false;
thread_local ElementBlocks t_elementBlocks;

} // namespace

XmlElement::Data::~Data()
{
    if (!attributes.isEmpty() && !ElementBlocks::gone())
        t_elementBlocks.giveList(attributes);
}

QList<XmlAttribute> XmlElement::recycledAttributeList(qsizetype room)
{
    if (ElementBlocks::gone()) {
        QList<XmlAttribute> list;
        list.reserve(room);
        return list;
    }
    return t_elementBlocks.takeList(room);
}

void *XmlElement::Data::operator new(size_t size)
{
    return ElementBlocks::gone() ? ::operator new(size) : t_elementBlocks.take(size);
}

void XmlElement::Data::operator delete(void *p)
{
    if (!p)
        return;
    if (ElementBlocks::gone())
        ::operator delete(p);
    else
        t_elementBlocks.give(p);
}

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

constexpr qsizetype kAttributesAtFirst = 4;

// Characters XML 1.0 does not allow anywhere, not even as character references.
inline bool isForbiddenXmlChar(char16_t c)
{
    return (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) || c == 0xFFFE || c == 0xFFFF;
}

// A character that may be one of those: below U+0020, or U+FFFE / U+FFFF (one subtraction, one comparison).
inline bool mayBeForbiddenXmlChar(char16_t c) { return char16_t(c - 0x20) >= char16_t(0xFFFE - 0x20); }

// Every text and value set, converted or parsed passes here, nearly always clean: eight characters at a time
// are tested for what may be forbidden, and only a text with such a character (a tab or a line break, mostly)
// is looked at character by character.
bool hasForbiddenChar(const QString &s)
{
    const char16_t *p = reinterpret_cast<const char16_t *>(s.constData());
    const qsizetype n = s.size();
    qsizetype i = 0;
    bool candidate = false;
#ifdef __SSE2__
    const __m128i bias = _mm_set1_epi16(0x20);
    const __m128i lastClean = _mm_set1_epi16(short(0xFFFD - 0x20));
    __m128i found = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        // Non-zero in a lane whose character, less 0x20, lies beyond U+FFFD less 0x20 (wrapping below 0x20).
        found = _mm_or_si128(found, _mm_subs_epu16(_mm_sub_epi16(v, bias), lastClean));
    }
    candidate = _mm_movemask_epi8(_mm_cmpeq_epi16(found, _mm_setzero_si128())) != 0xFFFF;
#endif
    for (; i < n && !candidate; ++i)
        candidate = mayBeForbiddenXmlChar(p[i]);
    if (!candidate)
        return false;
    for (qsizetype j = 0; j < n; ++j)
        if (isForbiddenXmlChar(p[j]))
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

// The text without the characters XML cannot carry; the same string (no copy) when it has none.
QString withoutForbiddenChars(const QString &s)
{
    if (!hasForbiddenChar(s))
        return s;
    QString out;
    out.reserve(s.size());
    for (QChar c : s)
        if (!isForbiddenXmlChar(c.unicode()))
            out += c;
    return out;
}

bool qualifiedNameEquals(const QString &prefix, const QString &local, QStringView qname)
{
    if (prefix.isEmpty())
        return local == qname;
    return qname.size() == prefix.size() + 1 + local.size() && qname.startsWith(prefix)
        && qname.at(prefix.size()) == QLatin1Char(':') && qname.endsWith(local);
}

// ---- parsing -------------------------------------------------------------------------------------------

// The namespace bindings in force while walking a tree: prefix ("" for the default namespace) to URI,
// innermost first. Look-ups and changes cost the same however many declarations a hostile document makes.
class NamespaceScope
{
public:
    size_t mark() const { return m_pushed.size(); }
    void push(const QString &prefix, const QString &uri)
    {
        m_bindings[prefix].push_back(uri);
        m_pushed.push_back(prefix);
    }
    void popTo(size_t mark)
    {
        while (m_pushed.size() > mark) {
            m_bindings.find(m_pushed.back())->pop_back(); // emptied entries stay, ready for the next document
            m_pushed.pop_back();
        }
    }
    // Empties the scope; forgets the prefixes too once a document has used unusually many.
    void reset()
    {
        popTo(0);
        if (m_bindings.size() > 64)
            m_bindings.clear();
    }
    // The URI bound to the prefix, or nullptr when it is not bound.
    const QString *find(const QString &prefix) const
    {
        auto it = m_bindings.constFind(prefix);
        return it == m_bindings.cend() || it->empty() ? nullptr : &it->back();
    }

private:
    QHash<QString, std::vector<QString>> m_bindings;
    std::vector<QString> m_pushed;
};

// Element and attribute names, prefixes and namespace URIs repeat from stanza to stanza; each thread keeps
// the ones it has seen so a parse shares them instead of allocating them again.
class NameCache
{
public:
    QString get(const char *utf8, size_t size)
    {
        if (size > 64)
            return QString::fromUtf8(utf8, qsizetype(size));
        if (size == 0)
            return QStringLiteral("");
        const std::string_view key(utf8, size);
        // A small direct-mapped front for the dozen names every stanza repeats, then the full table.
        Recent &slot = m_recent[(size * 7 + uchar(utf8[0]) * 3 + uchar(utf8[size - 1])) % kRecent];
        if (slot.key == key)
            return slot.value;
        auto it = m_names.find(key);
        if (it == m_names.end()) {
            if (m_names.size() >= 2048)
                m_names.clear();
            it = m_names.emplace(std::string(key), QString::fromUtf8(utf8, qsizetype(size))).first;
        }
        slot.key.assign(key);
        slot.value = it->second;
        return it->second;
    }
    QString get(const char *utf8) { return get(utf8, std::strlen(utf8)); }
    // Values: only short ones ("chat", "0") are worth keeping.
    QString getShort(const char *utf8, size_t maxSize)
    {
        const size_t size = std::strlen(utf8);
        return size <= maxSize ? get(utf8, size) : QString::fromUtf8(utf8, qsizetype(size));
    }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Recent {
        std::string key;
        QString value;
    };
    static constexpr size_t kRecent = 64;
    Recent m_recent[kRecent];
    std::unordered_map<std::string, QString, Hash, std::equal_to<>> m_names;
};

class Converter
{
public:
    QString error;

    void reset()
    {
        error.clear();
        m_scope.reset();
    }

    std::optional<XmlElement> convert(const pugi::xml_node &node, int depth)
    {
        if (depth > XmlElement::kMaxDepth)
            return fail(QStringLiteral("elements nested too deeply"));
        const size_t scopeMark = m_scope.mark();
        // Declarations first: they apply to the element's own name and attributes.
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
            const char *n = a.name();
            if (std::strncmp(n, "xmlns", 5) != 0 || (n[5] != '\0' && n[5] != ':'))
                continue;
            const QString uri = m_names.get(a.value());
            if (hasForbiddenChar(uri))
                return fail(QStringLiteral("forbidden character in a namespace"));
            if (n[5] == '\0') {
                m_scope.push(QString(), uri);
            } else {
                const QString p = m_names.get(n + 6);
                if (p.isEmpty() || p.contains(QLatin1Char(':')) || uri.isEmpty() || p == QLatin1String("xmlns"))
                    return fail(QStringLiteral("bad namespace declaration"));
                if (p == QLatin1String("xml")) {
                    if (uri != xmlNamespaceUri())
                        return fail(QStringLiteral("bad namespace declaration"));
                    continue;
                }
                m_scope.push(p, uri);
            }
        }

        QString elementPrefix, elementName, elementNs;
        if (!splitName(node.name(), &elementPrefix, &elementName))
            return fail(QStringLiteral("bad element name"));
        if (!resolve(elementPrefix, &elementNs))
            return fail(QStringLiteral("undeclared prefix"));

        QList<XmlAttribute> attributes;
        qsizetype attributeCount = 0;
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
            ++attributeCount;
        attributes.reserve(attributeCount);
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
            const char *n = a.name();
            if (std::strncmp(n, "xmlns", 5) == 0 && (n[5] == '\0' || n[5] == ':'))
                continue;
            QString prefix, local;
            if (!splitName(n, &prefix, &local))
                return fail(QStringLiteral("bad attribute name"));
            XmlAttribute attr;
            attr.name = m_names.get(n);
            attr.value = m_names.getShort(a.value(), 10);
            if (hasForbiddenChar(attr.value))
                return fail(QStringLiteral("forbidden character in an attribute"));
            if (!prefix.isEmpty()) {
                if (prefix == QLatin1String("xml"))
                    attr.namespaceUri = xmlNamespaceUri();
                else if (!resolve(prefix, &attr.namespaceUri) || attr.namespaceUri.isEmpty())
                    return fail(QStringLiteral("undeclared prefix"));
            }
            if (isDuplicate(attributes, attr.name))
                return fail(QStringLiteral("duplicate attribute"));
            attributes.append(std::move(attr));
        }

        QString text;
        QList<XmlElement> children;
        qsizetype elementCount = 0;
        for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
            elementCount += c.type() == pugi::node_element;
        children.reserve(elementCount);
        for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
            switch (c.type()) {
            case pugi::node_pcdata:
            case pugi::node_cdata:
                if (text.isEmpty())
                    text = m_names.getShort(c.value(), 4);
                else
                    text += QString::fromUtf8(c.value());
                break;
            case pugi::node_element: {
                std::optional<XmlElement> child = convert(c, depth + 1);
                if (!child)
                    return std::nullopt;
                children.append(std::move(*child));
                break;
            }
            default: break;
            }
        }
        if (hasForbiddenChar(text))
            return fail(QStringLiteral("forbidden character in text"));
        m_scope.popTo(scopeMark);
        return XmlElementAccess::make(std::move(elementName), std::move(elementPrefix), std::move(elementNs),
                                      std::move(text), std::move(attributes), std::move(children));
    }

private:
    // Stanzas carry a handful of attributes; a set only pays off for the rare (or hostile) long list.
    bool isDuplicate(const QList<XmlAttribute> &seen, const QString &name)
    {
        if (seen.isEmpty())
            m_attributeNames.clear();
        if (seen.size() < 16) {
            for (const XmlAttribute &a : seen)
                if (a.name == name)
                    return true;
            return false;
        }
        if (m_attributeNames.isEmpty())
            for (const XmlAttribute &a : seen)
                m_attributeNames.insert(a.name);
        if (m_attributeNames.contains(name))
            return true;
        m_attributeNames.insert(name);
        return false;
    }

    std::optional<XmlElement> fail(const QString &why)
    {
        if (error.isEmpty())
            error = why;
        return std::nullopt;
    }

    bool splitName(const char *raw, QString *prefix, QString *local)
    {
        const char *colon = std::strchr(raw, ':');
        if (!colon) {
            *local = m_names.get(raw);
            return !local->isEmpty();
        }
        if (colon == raw || colon[1] == '\0' || std::strchr(colon + 1, ':'))
            return false;
        *prefix = m_names.get(raw, size_t(colon - raw));
        *local = m_names.get(colon + 1);
        return *prefix != QLatin1String("xmlns");
    }

    bool resolve(const QString &prefix, QString *uri) const
    {
        if (prefix == QLatin1String("xml")) {
            *uri = xmlNamespaceUri();
            return true;
        }
        if (const QString *bound = m_scope.find(prefix)) {
            *uri = *bound;
            return true;
        }
        uri->clear();
        return prefix.isEmpty(); // no default namespace declared: none
    }

    NamespaceScope m_scope;
    QSet<QString> m_attributeNames;
    NameCache m_names;
};

// pugixml takes its memory in pages of one size and frees them all after each document. Each thread keeps
// a few freed blocks for the next document, so parsing one stanza after another does not churn the heap.
class BlockCache
{
public:
    static constexpr size_t kHeader = alignof(std::max_align_t);
    static constexpr size_t kMaxCachedSize = 64 * 1024;
    static constexpr size_t kMaxBlocks = 8;

    ~BlockCache()
    {
        for (Block &b : m_blocks)
            std::free(b.base);
    }
    void *allocate(size_t size)
    {
        if (size <= kMaxCachedSize) {
            for (size_t i = m_blocks.size(); i-- > 0;) {
                if (m_blocks[i].size == size) {
                    void *base = m_blocks[i].base;
                    m_blocks.erase(m_blocks.begin() + qsizetype(i));
                    return static_cast<char *>(base) + kHeader;
                }
            }
        }
        void *base = std::malloc(size + kHeader);
        if (!base)
            return nullptr;
        *static_cast<size_t *>(base) = size;
        return static_cast<char *>(base) + kHeader;
    }
    void deallocate(void *p)
    {
        if (!p)
            return;
        void *base = static_cast<char *>(p) - kHeader;
        const size_t size = *static_cast<size_t *>(base);
        if (size <= kMaxCachedSize && m_blocks.size() < kMaxBlocks) {
            m_blocks.push_back({base, size});
            return;
        }
        std::free(base);
    }

private:
    struct Block {
        void *base;
        size_t size;
    };
    std::vector<Block> m_blocks;
};

thread_local BlockCache t_blocks;
void *pugiAllocate(size_t size) { return t_blocks.allocate(size); }
void pugiDeallocate(void *p) { t_blocks.deallocate(p); }

// pugixml's allocator is process-wide, and a block must go back to the allocator that made it: install ours
// before anything can allocate, and use pugixml nowhere but here.
struct ParserState {
    ParserState() { pugi::set_memory_management_functions(pugiAllocate, pugiDeallocate); }
};
const ParserState installAllocatorAtStart;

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

bool isXmlSpaceOnly(const QString &s)
{
    for (QChar c : s)
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t') && c != QLatin1Char('\n') && c != QLatin1Char('\r'))
            return false;
    return !s.isEmpty();
}

void appendCharacterReferences(QString &out, const QString &s)
{
    for (QChar c : s)
        out += QLatin1String("&#") + QString::number(c.unicode()) + QLatin1Char(';');
}

class Writer
{
public:
    // The scope is the caller's, so that one kept per thread serves one document after another.
    Writer(QString &out, NamespaceScope &scope, const QString &defaultNs) : m_out(out), m_scope(scope)
    {
        m_scope.reset();
        m_scope.push(QString(), defaultNs);
    }
    ~Writer() { m_scope.reset(); }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    void write(const XmlElement &e)
    {
        const size_t mark = m_scope.mark();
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
            if (isXmlSpaceOnly(text))
                appendCharacterReferences(m_out, text); // raw, a parser would take it for indentation
            else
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
        m_scope.popTo(mark);
    }

private:
    void declare(const QString &prefix, const QString &uri)
    {
        if (const QString *bound = m_scope.find(prefix); bound && *bound == uri)
            return;
        if (!prefix.isEmpty() && uri.isEmpty())
            return; // a prefix cannot be bound to no namespace; nothing better to write
        m_out += prefix.isEmpty() ? QLatin1String(" xmlns=\"") : QLatin1String(" xmlns:");
        if (!prefix.isEmpty()) {
            m_out += prefix;
            m_out += QLatin1String("=\"");
        }
        appendEscaped(m_out, uri, true);
        m_out += QLatin1Char('"');
        m_scope.push(prefix, uri);
    }

    QString &m_out;
    NamespaceScope &m_scope;
};

// Each thread's scope for writing; a Writer leaves it empty.
thread_local NamespaceScope t_writerScope;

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
    d->ns = withoutForbiddenChars(namespaceUri);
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
        d->text = withoutForbiddenChars(text);
}

void XmlElement::setAttribute(const QString &name, const QString &value)
{
    if (!d)
        return;
    for (XmlAttribute &a : d->attributes) {
        if (a.name == name) {
            a.value = withoutForbiddenChars(value);
            return;
        }
    }
    XmlAttribute a{name, withoutForbiddenChars(value), QString()};
    if (name.startsWith(QLatin1String("xml:")))
        a.namespaceUri = xmlNamespaceUri();
    // A stanza's element is given a few attributes one after another (a message its type, address and id):
    // room for them at the first instead of a new list at the second and the fourth.
    if (d->attributes.capacity() == 0)
        d->attributes = recycledAttributeList(kAttributesAtFirst);
    d->attributes.append(std::move(a));
}

void XmlElement::appendChild(const XmlElement &child)
{
    if (d && child.d)
        d->children.append(child);
}

void XmlElement::reserveChildren(qsizetype more)
{
    if (d && more > 0)
        d->children.reserve(d->children.size() + more);
}

XmlElement XmlElement::fromParts(const QString &name, const QString &namespaceUri, QList<XmlAttribute> attributes,
                                 const QString &text, QList<XmlElement> children)
{
    XmlElement e;
    e.d = new Data;
    e.d->name = name;
    e.d->ns = withoutForbiddenChars(namespaceUri);
    e.d->text = withoutForbiddenChars(text);
    qsizetype kept = 0;
    for (qsizetype i = 0; i < attributes.size(); ++i) {
        XmlAttribute &a = attributes[i];
        a.value = withoutForbiddenChars(a.value);
        if (a.namespaceUri.isEmpty() && a.name.startsWith(QLatin1String("xml:")))
            a.namespaceUri = xmlNamespaceUri();
        qsizetype same = 0;
        while (same < kept && attributes[same].name != a.name)
            ++same;
        if (same < kept) {
            attributes[same].value = std::move(a.value); // as setAttribute: the later value, the first place
            continue;
        }
        if (kept != i)
            attributes[kept] = std::move(a);
        ++kept;
    }
    attributes.resize(kept);
    e.d->attributes = std::move(attributes);
    children.removeIf([](const XmlElement &c) { return c.isNull(); });
    e.d->children = std::move(children);
    return e;
}

XmlElement XmlElement::addChild(const QString &name, const QString &text)
{
    if (!d)
        return XmlElement();
    XmlElement c(name, d->ns);
    c.d->text = withoutForbiddenChars(text);
    d->children.append(c);
    return c;
}

void XmlElement::removeChildren(QStringView name, QStringView namespaceUri)
{
    if (!d || firstChild(name, namespaceUri).isNull())
        return;
    d->children.removeIf([&](const XmlElement &c) { return c.d->name == name && c.d->ns == namespaceUri; });
}

namespace {

std::optional<XmlElement> parseInPlace(char *buffer, size_t size, QString *error)
{
    auto fail = [error](const QString &why) -> std::optional<XmlElement> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (size == 0)
        return fail(QStringLiteral("no document"));
    // pugixml stores strings NUL-terminated, so a NUL (raw or as a reference) would silently cut a text
    // short; XML allows neither, so refuse them before parsing.
    if (std::memchr(buffer, 0, size) || hasNulReference(QByteArrayView(buffer, qsizetype(size))))
        return fail(QStringLiteral("NUL character"));
    pugi::xml_document doc;
    // As a fragment, so text outside the element shows up (and is refused) instead of vanishing.
    // White space alone in an element is its text (a body of one space); between elements it is layout.
    const unsigned options =
        pugi::parse_default | pugi::parse_doctype | pugi::parse_fragment | pugi::parse_ws_pcdata_single;
    const pugi::xml_parse_result r = doc.load_buffer_inplace(buffer, size, options, pugi::encoding_utf8);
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
        case pugi::node_doctype: return fail(QStringLiteral("document type declarations are not accepted"));
        case pugi::node_pcdata:
        case pugi::node_cdata: return fail(QStringLiteral("text outside the top-level element"));
        default: break;
        }
    }
    if (!root)
        return fail(QStringLiteral("no element"));
    thread_local Converter conv;
    conv.reset();
    std::optional<XmlElement> e = conv.convert(root, 1);
    if (!e)
        return fail(conv.error);
    return e;
}

// The bytes pugixml parses in place: one growing buffer per thread.
thread_local std::vector<char> t_parseBuffer;

} // namespace

std::optional<XmlElement> XmlElement::parse(QByteArrayView utf8, QString *error)
{
    t_parseBuffer.assign(utf8.begin(), utf8.end());
    std::optional<XmlElement> e = parseInPlace(t_parseBuffer.data(), t_parseBuffer.size(), error);
    if (t_parseBuffer.capacity() > 1024 * 1024)
        std::vector<char>().swap(t_parseBuffer); // keep no large stanza's buffer around
    return e;
}

std::optional<XmlElement> XmlElement::parse(const QString &text, QString *error)
{
    QStringEncoder encoder(QStringEncoder::Utf8);
    t_parseBuffer.resize(size_t(encoder.requiredSpace(text.size())));
    char *end = encoder.appendToBuffer(t_parseBuffer.data(), text);
    std::optional<XmlElement> e = parseInPlace(t_parseBuffer.data(), size_t(end - t_parseBuffer.data()), error);
    if (t_parseBuffer.capacity() > 1024 * 1024)
        std::vector<char>().swap(t_parseBuffer);
    return e;
}

QString XmlElement::toString(const QString &surroundingDefaultNamespace) const
{
    QString out;
    if (!d)
        return out;
    out.reserve(256);
    Writer(out, t_writerScope, surroundingDefaultNamespace).write(*this);
    return out;
}

namespace {

// The element's text in a buffer the thread keeps (as is the namespace scope), valid until the next call.
const QString &writtenInThreadBuffer(const XmlElement &e, const QString &surroundingDefaultNamespace)
{
    thread_local QString t_text;
    if (t_text.capacity() > 64 * 1024)
        t_text = QString(); // a rare large stanza does not keep its room
    t_text.resize(0);
    Writer(t_text, t_writerScope, surroundingDefaultNamespace).write(e);
    return t_text;
}

} // namespace

QByteArray XmlElement::toUtf8(const QString &surroundingDefaultNamespace) const
{
    if (!d)
        return QByteArray();
    return writtenInThreadBuffer(*this, surroundingDefaultNamespace).toUtf8();
}

// A stream writes every stanza it sends through here: the text is encoded straight into the bytes it goes out
// with, so a stanza costs no allocation of its own.
void XmlElement::appendUtf8(QByteArray &out, const QString &surroundingDefaultNamespace) const
{
    if (!d)
        return;
    const QString &text = writtenInThreadBuffer(*this, surroundingDefaultNamespace);
    QStringEncoder encoder(QStringEncoder::Utf8);
    const qsizetype at = out.size();
    out.resize(at + encoder.requiredSpace(text.size()));
    char *end = encoder.appendToBuffer(out.data() + at, text);
    out.resize(end - out.constData());
}

bool XmlElement::operator==(const XmlElement &o) const
{
    if (d == o.d)
        return true;
    if (!d || !o.d)
        return false;
    return d->name == o.d->name && d->prefix == o.d->prefix && d->ns == o.d->ns && d->text == o.d->text
        && attributesEqual(d->attributes, o.d->attributes) && d->children == o.d->children;
}

} // namespace tarnel
