/*
 * Tests the XmlElement tree: parsing bytes into elements with resolved namespaces, attributes and
 * text, looking children up by name or namespace, and writing them back with the namespace
 * declarations each element needs. Most tests build a tree with the local parsed helper or the
 * setters, check the accessors and the toString/toUtf8 output, then check that parsing that output
 * gives an equal tree. Other tests cover what parsing refuses: more than one well-formed element,
 * nesting past kMaxDepth, and characters XML cannot carry. The rest check that copies stay
 * independent, also across threads, and that a null element ignores changes.
 */
#include "foundation/XmlElement.h"

#include "support/QtPrinters.h"
#include "support/TestKit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using tarnel::XmlElement;

namespace {

// Records a non-fatal failure with the parser's own error message when no element comes back. It
// then returns a null XmlElement, so the test runs on and fails its later checks instead of
// throwing from value().
XmlElement parsed(const char *xml)
{
    QString error;
    std::optional<XmlElement> e = XmlElement::parse(QByteArrayView(xml), &error);
    EXPECT_TRUE(e.has_value()) << xml << ": " << error.toStdString();
    return e.value_or(XmlElement());
}

} // namespace

TEST(XmlElement, ParseResolvesNamespacesAttributesTextAndChildren)
{
    // One document holds entity references, a default namespace, a nested default redeclaration, a
    // prefixed declaration, a comment and a processing instruction, so a single parse covers each
    // resolution rule.
    const XmlElement m =
        parsed("<message xmlns='jabber:client' id='a&amp;b' type=\"chat\">"
               "<body>hi &lt;there&gt; &#x263A;</body>"
               "<group xmlns='http://www.corvanta.com/im' action='invite'><jid serverName='site-b'>1@x</jid></group>"
               "<im:title xmlns:im='http://www.corvanta.com/im' time='5'>T</im:title>"
               "<received xmlns='urn:xmpp:receipts' id='r1'/>"
               "<!-- dropped --><?pi dropped?>"
               "</message>");
    EXPECT_EQ(m.name(), "message");
    EXPECT_EQ(m.namespaceUri(), "jabber:client");
    // "a&amp;b" arrives as "a&b": entity references in attribute values are resolved while
    // parsing.
    EXPECT_EQ(m.attribute(u"id"), "a&b");
    EXPECT_EQ(m.attribute(u"type"), "chat");
    EXPECT_FALSE(m.hasAttribute(u"xmlns")) << "declarations are not attributes";
    // A missing attribute gives a null QString rather than an empty one, so a caller can tell
    // absence from an empty value.
    EXPECT_TRUE(m.attribute(u"missing").isNull());
    // Four children: body, group, im:title and received. The comment and the processing
    // instruction do not become children.
    ASSERT_EQ(m.children().size(), 4);

    const XmlElement body = m.firstChildNamed(u"body");
    EXPECT_EQ(body.namespaceUri(), "jabber:client") << "children inherit the default namespace";
    // The &lt; and &gt; references and the hexadecimal character reference are all turned into
    // characters in text().
    EXPECT_EQ(body.text(), QString::fromUtf8("hi <there> \u263A"));

    // group redeclares the default namespace, so jid inside it is in the IM namespace while its
    // parent message stays in jabber:client.
    const XmlElement jid = m.childByName(u"group").firstChildNamed(u"jid");
    EXPECT_EQ(jid.namespaceUri(), tarnel::imNamespace());
    EXPECT_EQ(jid.attribute(u"serverName"), "site-b");
    EXPECT_EQ(jid.text(), "1@x");

    // Positional lookup: the third child is the prefixed title. name() gives the local part,
    // prefix() the part before the colon, and qualifiedName() both.
    const XmlElement title = m.children().at(2);
    EXPECT_EQ(title.name(), "title");
    EXPECT_EQ(title.prefix(), "im");
    EXPECT_EQ(title.qualifiedName(), "im:title");
    EXPECT_EQ(title.namespaceUri(), tarnel::imNamespace());
    // firstChild matches the local name and the namespace URI together.
    EXPECT_EQ(m.firstChild(u"received", u"urn:xmpp:receipts").attribute(u"id"), "r1");
}

TEST(XmlElement, LookUpByNameFallsBackToTheImNamespace)
{
    const XmlElement m = parsed("<message>"
                                "<receivedByServerTime>1.5</receivedByServerTime>"
                                "<fromServerName>site-b</fromServerName>"
                                "<x:isForwarded xmlns:x='http://www.corvanta.com/im'>1</x:isForwarded>"
                                "<y:body xmlns:y='urn:other'>other</y:body>"
                                "</message>");
    // No namespace: found by name, not in IM.
    EXPECT_EQ(m.childByName(u"receivedByServerTime").text(), "1.5");
    // childInIM finds only children whose namespace is the IM namespace, and this child has none.
    EXPECT_TRUE(m.childInIM(u"fromServerName").isNull());
    EXPECT_FALSE(m.childByName(u"fromServerName").isNull());
    // Prefixed IM element: the name as written is "x:isForwarded", so only the IM fallback finds it.
    EXPECT_TRUE(m.firstChildNamed(u"isForwarded").isNull());
    // childByName falls back to the local name in the IM namespace, which is how it finds the
    // prefixed element.
    EXPECT_EQ(m.childByName(u"isForwarded").text(), "1");
    EXPECT_EQ(m.childInIM(u"isForwarded").text(), "1");
    // Another namespace's prefixed element is found by neither.
    EXPECT_TRUE(m.childByName(u"body").isNull());
    // firstChildNamed compares the name as written, prefix included.
    EXPECT_EQ(m.firstChildNamed(u"y:body").text(), "other");
}

TEST(XmlElement, SerialiseAndParseAgainGiveTheSameTree)
{
    // Each document stresses one part of writing: an undeclared default (xmlns=''), two prefixes
    // with a prefixed attribute, escapes of quotes and of tab, LF and CR in values, CDATA,
    // xml:lang, mixed content, white-space-only text, and multi-byte UTF-8.
    const char *const docs[] = {
        "<a/>",
        "<a xmlns='urn:a'><b/><c xmlns=''><d/></c></a>",
        "<p:a xmlns:p='urn:p' xmlns:q='urn:q' q:attr='1' plain='2'><p:b/><q:c><p:d/></q:c></p:a>",
        "<a x='&quot;&apos;&lt;&gt;&amp;' y='tab&#9;nl&#10;cr&#13;'>t&amp;&lt;&gt;&#13;\n\t \"'</a>",
        "<a><![CDATA[<raw> & stuff]]></a>",
        "<a xml:lang='en'>mixed<b/>text</a>",
        "<a><b> </b><c>\n\t</c>\n  <d/>\n</a>",
        ("<message xmlns='jabber:client' to='x@y' type='chat'><body>\xe2\x98\xba \xf0\x9f\x98\x80</body>"
         "<attachment xmlns='http://www.corvanta.com/im'><fid>1</fid><fileSize>0</fileSize></attachment></message>"),
    };
    for (const char *doc : docs) {
        const XmlElement first = parsed(doc);
        const QString text = first.toString();
        const XmlElement second = parsed(text.toUtf8().constData());
        EXPECT_EQ(first, second) << doc << "\n -> " << text.toStdString();
        EXPECT_EQ(second.toString(), text) << "serialising is stable";
    }
}

TEST(XmlElement, SerialiserWritesTheDeclarationsTheTreeNeeds)
{
    // addChild gives its child the parent's namespace, which is why body and jid below are written
    // with no xmlns of their own.
    XmlElement m(QStringLiteral("message"), QStringLiteral("jabber:client"));
    m.setAttribute(QStringLiteral("type"), QStringLiteral("chat"));
    m.addChild(QStringLiteral("body"), QStringLiteral("hi"));
    XmlElement group(QStringLiteral("group"), tarnel::imNamespace());
    group.addChild(QStringLiteral("jid"), QStringLiteral("r@conference.x"));
    m.appendChild(group);
    m.appendChild(XmlElement(QStringLiteral("bare")));

    // bare was built with no namespace under a default one, so the writer must undeclare it with
    // xmlns="" to keep it out of jabber:client.
    EXPECT_EQ(m.toString(),
              "<message xmlns=\"jabber:client\" type=\"chat\"><body>hi</body>"
              "<group xmlns=\"http://www.corvanta.com/im\"><jid>r@conference.x</jid></group>"
              "<bare xmlns=\"\"/></message>");
    // The argument names the namespace already in scope around the element, so the root's own
    // declaration is left out.
    EXPECT_TRUE(m.toString(QStringLiteral("jabber:client")).startsWith("<message type=\"chat\">"))
        << "no declaration for the namespace the stream already declares";

    // A prefixed child taken out of its parent still names its namespace.
    const XmlElement parent = parsed("<a xmlns:p='urn:p'><p:b p:c='1'/></a>");
    // Written alone, the child declares xmlns:p itself, because the declaration on its parent is
    // no longer in scope.
    EXPECT_EQ(parent.children().at(0).toString(), "<p:b xmlns:p=\"urn:p\" p:c=\"1\"/>");
}

// The writer keeps its buffer and namespace scope per thread: one document's declarations never leak into
// the next one written, in either form.
TEST(XmlElement, DocumentsWrittenOneAfterAnotherEachDeclareTheirOwnNamespaces)
{
    const XmlElement prefixed = parsed("<a xmlns:p='urn:p'><p:b p:c='1'/></a>");
    XmlElement message(QStringLiteral("message"), QStringLiteral("jabber:client"));
    message.addChild(QStringLiteral("body"), QStringLiteral("h\u00e9 & co"));
    struct Case {
        XmlElement element;
        QString surrounding;
        QString expected;
    };
    // Cases alternate prefixed and default namespaces, with and without a surrounding namespace.
    // Any declaration state kept from one write would therefore change the next output. In the
    // third case "urn:p" is only a default namespace around the element, not a binding of p, so
    // xmlns:p is still written.
    const Case cases[] = {
        {prefixed.children().at(0), QString(), QStringLiteral("<p:b xmlns:p=\"urn:p\" p:c=\"1\"/>")},
        {message, QStringLiteral("jabber:client"), QString::fromUtf8("<message><body>h\u00e9 &amp; co</body></message>")},
        {prefixed.children().at(0), QStringLiteral("urn:p"), QStringLiteral("<p:b xmlns:p=\"urn:p\" p:c=\"1\"/>")},
        {message, QString(),
         QString::fromUtf8("<message xmlns=\"jabber:client\"><body>h\u00e9 &amp; co</body></message>")},
        {XmlElement(QStringLiteral("bare")), QStringLiteral("jabber:client"), QStringLiteral("<bare xmlns=\"\"/>")},
    };
    // A second round makes the first case follow the last one, so leftover state is checked in
    // both directions.
    for (int round = 0; round < 2; ++round) {
        for (const Case &c : cases) {
            // The byte form must equal the UTF-8 of the string form for every case.
            EXPECT_EQ(c.element.toUtf8(c.surrounding), c.expected.toUtf8());
            EXPECT_EQ(c.element.toString(c.surrounding), c.expected);
        }
    }
}

TEST(XmlElement, RejectsWhatIsNotOneWellFormedElement)
{
    // xmlns:p='' is refused while xmlns='' is accepted elsewhere: a prefix can't be unbound, but
    // the default namespace can.
    const struct {
        const char *xml;
        const char *why;
    } cases[] = {
        {"", "empty"},
        {"   ", "only white space"},
        {"<a>", "unclosed"},
        {"<a></b>", "mismatched"},
        {"<a/><b/>", "two top-level elements"},
        {"<a/>tail", "text after the element"},
        {"text", "no element"},
        {"<p:a/>", "undeclared prefix"},
        {"<a p:x='1'/>", "undeclared attribute prefix"},
        {"<a x='1' x='2'/>", "duplicate attribute"},
        {"<a xmlns:p=''/>", "prefix bound to no namespace"},
        {"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", "document type declaration"},
        {"<a>\x01</a>", "control character in text"},
        {"<a>&#1;</a>", "control character by reference"},
        {"<a x='&#0;'/>", "NUL in an attribute"},
        {"<:a/>", "empty prefix"},
        {"<a:/>", "empty local name"},
    };
    for (const auto &c : cases) {
        QString error;
        // A failed parse must always set the error text, not just return nothing.
        EXPECT_FALSE(XmlElement::parse(QByteArrayView(c.xml), &error).has_value()) << c.why;
        EXPECT_FALSE(error.isEmpty()) << c.why;
    }
}

TEST(XmlElement, NestingIsBoundedAndUnknownEntitiesStayText)
{
    QByteArray deep;
    for (int i = 0; i < XmlElement::kMaxDepth; ++i)
        deep += "<a>";
    for (int i = 0; i < XmlElement::kMaxDepth; ++i)
        deep += "</a>";
    EXPECT_TRUE(XmlElement::parse(QByteArrayView(deep)).has_value());
    EXPECT_FALSE(XmlElement::parse(QByteArrayView("<a>" + deep + "</a>")).has_value());

    const XmlElement e = parsed("<a>&unknown;</a>");
    // An undeclared entity reference is kept literally in the text rather than failing the parse.
    EXPECT_EQ(e.text(), "&unknown;");
    // When written, the ampersand is escaped, so parsing again gives the same literal text.
    EXPECT_EQ(e.toString(), "<a>&amp;unknown;</a>");
}

TEST(XmlElement, EveryWalkOfTheDeepestTreeTheParserAcceptsFitsASmallStack)
{
    // Each level binds p to one of three URIs (cycling with i % 3) and carries a p:n attribute and
    // a text, so every walk must track namespace scope and text at each depth.
    auto nested = [](int depth) {
        QByteArray xml;
        for (int i = 0; i < depth; ++i)
            xml += "<a xmlns:p='urn:p" + QByteArray::number(i % 3) + "' p:n='" + QByteArray::number(i) + "'>t";
        for (int i = 0; i < depth; ++i)
            xml += "</a>";
        return xml;
    };
    const QByteArray deepest = nested(XmlElement::kMaxDepth);
    // As deep as an XMPP server lets one stanza nest: refused without walking it.
    const QByteArray hostile = nested(37000);
    bool refused = false, roundTrips = false, equal = false, textWhole = false;
    // Parsing, writing, comparing, copying and destroying the deepest tree all happen inside
    // runOnSmallStack. Results come out through the captured flags and are checked once it
    // returns.
    tarnel::test::runOnSmallStack([&] {
        refused = !XmlElement::parse(QByteArrayView(hostile)).has_value();
        std::optional<XmlElement> e = XmlElement::parse(QByteArrayView(deepest));
        // Returning early leaves every flag false, so the checks below report the failure.
        if (!e)
            return;
        const std::optional<XmlElement> again = XmlElement::parse(QByteArrayView(e->toUtf8()));
        roundTrips = again.has_value();
        equal = again && *again == *e;
        // stringValue joins one 't' per level, so it must give kMaxDepth of them with none lost at
        // depth.
        textWhole = e->stringValue() == QString(XmlElement::kMaxDepth, QLatin1Char('t'));
        XmlElement copy = *e;
        copy.setText(QStringLiteral("changed"));
        // Changing the copy's root text must make it unequal to the original, showing the copy
        // does not alias the tree.
        equal = equal && copy != *e;
        // Both trees are destroyed here, on the small stack too.
    });
    EXPECT_TRUE(refused);
    EXPECT_TRUE(roundTrips);
    EXPECT_TRUE(equal);
    EXPECT_TRUE(textWhole);
}

TEST(XmlElement, CharactersXmlCannotCarryNeverEnterATree)
{
    XmlElement e(QStringLiteral("a"));
    // setText drops \x01 and \x0b but keeps the tab, which XML allows.
    e.setText(QStringLiteral("x\x01y\x0bz\tq"));
    e.setAttribute(QStringLiteral("v"), QString::fromUtf16(u"1\x02\uFFFF\0"));
    EXPECT_EQ(e.text(), "xyz\tq");
    EXPECT_EQ(e.attribute(u"v"), "1");
    // A text made only of a disallowed character becomes empty, so the child is written as <b/>.
    EXPECT_EQ(e.addChild(QStringLiteral("b"), QStringLiteral("\x1f")).text(), "");
    EXPECT_EQ(e.toString(), "<a v=\"1\">xyz\tq<b/></a>");
    // parse also accepts the QString that toString returns.
    EXPECT_EQ(XmlElement::parse(e.toString()), e);
}

TEST(XmlElement, WhiteSpaceTextIsKeptButLayoutIsNot)
{
    // White space between elements is layout and is dropped from a's text, while white-space-only
    // text inside b and c is kept. The \r\n pair is read as a single \n.
    const XmlElement e = parsed("<a>\n  <b> </b>\n  <c>\r\n</c>\n</a>");
    EXPECT_EQ(e.text(), "");
    EXPECT_EQ(e.firstChildNamed(u"b").text(), " ");
    EXPECT_EQ(e.firstChildNamed(u"c").text(), "\n");

    XmlElement built(QStringLiteral("a"));
    built.setText(QStringLiteral(" \n"));
    built.addChild(QStringLiteral("b"));
    // White space the tree holds as text is written as character references, so parsing again
    // keeps it as text instead of dropping it as layout.
    EXPECT_EQ(built.toString(), "<a>&#32;&#10;<b/></a>");
    EXPECT_EQ(XmlElement::parse(built.toString()), built);
}

TEST(XmlElement, StringValueIncludesDescendants)
{
    // text() is an element's own text only. stringValue joins the text of all descendants in
    // document order, here "1", "2", "3".
    const XmlElement e = parsed("<r><a>1</a><b>2<c>3</c></b></r>");
    EXPECT_EQ(e.text(), "");
    EXPECT_EQ(e.stringValue(), "123");
    // childrenNamed looks only at direct children.
    EXPECT_EQ(e.childrenNamed(u"a").size(), 1);
}

TEST(XmlElement, CopiesAreIndependentAndSafeToHandBetweenThreads)
{
    XmlElement original = parsed("<message id='1'><body>hello</body><x xmlns='urn:x'><y>deep</y></x></message>");
    const QString before = original.toString();

    XmlElement copy = original;
    copy.setAttribute(QStringLiteral("id"), QStringLiteral("2"));
    copy.addChild(QStringLiteral("extra"));
    // body has no namespace here, so an empty namespace argument matches it.
    copy.removeChildren(u"body", u"");
    EXPECT_EQ(original.toString(), before) << "a change to a copy never shows in the original";
    EXPECT_EQ(copy.attribute(u"id"), "2");

    std::vector<std::thread> threads;
    std::vector<QString> results(8);
    for (int t = 0; t < 8; ++t) {
        // Each thread captures its own copy of original by value and copies it again every round.
        // Copying, changing and reading the same shared tree therefore happen concurrently. Each
        // thread writes only its own slot of results.
        threads.emplace_back([original, t, &results] {
            for (int i = 0; i < 500; ++i) {
                XmlElement mine = original;
                mine.setAttribute(QStringLiteral("thread"), QString::number(t));
                mine.addChild(QStringLiteral("n"), QString::number(i));
                results[t] = mine.toString();
                (void)original.childByName(u"x").stringValue();
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    // After all threads change their copies, the original must still write the same text.
    EXPECT_EQ(original.toString(), before);
    for (int t = 0; t < 8; ++t)
        EXPECT_TRUE(results[t].contains(QStringLiteral("thread=\"%1\"").arg(t)));
}

TEST(XmlElement, NullElementIsHarmless)
{
    // A default-built element is null. The setters and addChild leave it null, it writes nothing,
    // and it equals any other null element.
    XmlElement n;
    EXPECT_TRUE(n.isNull());
    EXPECT_TRUE(n.name().isNull());
    EXPECT_TRUE(n.childByName(u"a").isNull());
    EXPECT_TRUE(n.children().isEmpty());
    n.setAttribute(QStringLiteral("a"), QStringLiteral("b"));
    n.addChild(QStringLiteral("c"));
    EXPECT_TRUE(n.isNull());
    EXPECT_EQ(n.toString(), "");
    EXPECT_EQ(n, XmlElement());
}

TEST(XmlElement, LongAttributeAndDeclarationListsAreHandled)
{
    // Each of the 3000 rounds adds one declaration and two attributes. That gives 6000 attributes,
    // since declarations are not attributes, and 3000 bound prefixes.
    QByteArray doc = "<a";
    for (int i = 0; i < 3000; ++i)
        doc += " xmlns:p" + QByteArray::number(i) + "='urn:" + QByteArray::number(i) + "' p" + QByteArray::number(i)
            + ":x='" + QByteArray::number(i) + "' a" + QByteArray::number(i) + "='v'";
    const std::optional<XmlElement> e = XmlElement::parse(QByteArrayView(doc + "><p7:b/></a>"));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->attributes().size(), 6000);
    EXPECT_EQ(e->attribute(u"p2999:x"), "2999");
    // p7 must resolve to urn:7 from among thousands of bindings on the parent.
    EXPECT_EQ(e->children().at(0).namespaceUri(), "urn:7");
    EXPECT_EQ(XmlElement::parse(e->toString()), e);
    // Repeating a17 after all 6000 attributes checks that duplicate detection covers the whole
    // list.
    EXPECT_FALSE(XmlElement::parse(QByteArrayView(doc + " a17='again'/>")).has_value()) << "duplicate found late";
}

TEST(XmlElement, AcceptsAnXmlDeclarationBeforeTheElement)
{
    // An XML declaration before the root and white space after it are accepted, unlike the
    // trailing text refused above.
    EXPECT_EQ(parsed("<?xml version='1.0' encoding='UTF-8'?>\n<a>x</a>\n").text(), "x");
}

// Texts and values are looked at in blocks: a character XML cannot carry is left out wherever it stands (in the
// first block, across a block's end, in the rest after the last whole block), and the allowed ones stay.
TEST(XmlElement, CharactersXmlCannotCarryAreLeftOutAtAnyPlaceOfALongText)
{
    struct Case {
        qsizetype at;
        char16_t c;
        bool kept;
    };
    // Positions sit either side of 32 and 64 and at 99, the last index. Tab, LF, CR, space, U+FFFD
    // and U+E000 are kept; the other C0 controls, NUL, U+FFFE and U+FFFF are dropped.
    const Case cases[] = {
        {0, 0x1, false},    {31, 0x1f, false},  {32, 0xb, false},  {63, 0xFFFE, false}, {64, 0xFFFF, false},
        {70, 0x0, false},   {99, 0x8, false},   {5, 0x9, true},    {40, 0xa, true},     {66, 0xd, true},
        {99, 0xFFFD, true}, {31, 0x20, true},   {64, 0xE000, true},
    };
    for (const Case &c : cases) {
        QString text(100, QLatin1Char('a'));
        // One character of 100 'a's is replaced, so a dropped character leaves 99 'a's.
        text[c.at] = QChar(c.c);
        QString expected = text;
        if (!c.kept)
            expected.remove(c.at, 1);
        XmlElement e(QStringLiteral("e"));
        e.setText(text);
        e.setAttribute(QStringLiteral("v"), text);
        EXPECT_EQ(e.text(), expected) << "at " << c.at << " U+" << std::hex << int(c.c);
        EXPECT_EQ(e.attribute(u"v"), expected) << "at " << c.at << " U+" << std::hex << int(c.c);
        const QString shortText = text.left(c.at + 1); // the character last, in a text shorter than a block
        XmlElement s(QStringLiteral("s"));
        s.setText(shortText);
        // For example, at = 31 gives a 32-unit text ending in the character. If that character is
        // dropped, only its first 31 units remain.
        EXPECT_EQ(s.text(), c.kept ? shortText : shortText.left(c.at)) << "short, at " << c.at;
    }
}

// An element made from parts (the chat transport's conversion) is the element the setters make of the same
// parts, and behaves as any other: copies share it until one changes.
TEST(XmlElement, AnElementMadeFromPartsIsTheOneTheSettersMake)
{
    using tarnel::XmlAttribute;
    const XmlElement child = parsed("<b xmlns='urn:b'>x</b>");

    // The \x01 in the namespace is removed, leaving "urn:m".
    XmlElement bySetters(QStringLiteral("m"), QString::fromUtf16(u"urn:\x01m"));
    bySetters.setAttribute(QStringLiteral("id"), QStringLiteral("1"));
    bySetters.setAttribute(QStringLiteral("xml:lang"), QStringLiteral("en"));
    bySetters.setAttribute(QStringLiteral("to"), QString::fromUtf16(u"a\x02@b"));
    // Setting id again replaces its value in place. id keeps the first position, so there are
    // three attributes and attributes().at(0) is id with value 2.
    bySetters.setAttribute(QStringLiteral("id"), QStringLiteral("2"));
    bySetters.setText(QString::fromUtf16(u"t\x1f" u"ext"));
    bySetters.appendChild(child);
    // Appending a null element adds nothing, so only the two copies of child remain.
    bySetters.appendChild(XmlElement());
    bySetters.appendChild(child);

    // fromParts gets the same raw pieces, duplicate id and null child included, and must apply the
    // same cleaning and merging rules.
    const XmlElement fromParts = XmlElement::fromParts(
        QStringLiteral("m"), QString::fromUtf16(u"urn:\x01m"),
        {XmlAttribute{QStringLiteral("id"), QStringLiteral("1"), QString()},
         XmlAttribute{QStringLiteral("xml:lang"), QStringLiteral("en"), QString()},
         XmlAttribute{QStringLiteral("to"), QString::fromUtf16(u"a\x02@b"), QString()},
         XmlAttribute{QStringLiteral("id"), QStringLiteral("2"), QString()}},
        QString::fromUtf16(u"t\x1f" u"ext"), {child, XmlElement(), child});

    EXPECT_EQ(fromParts, bySetters);
    EXPECT_EQ(fromParts.namespaceUri(), "urn:m");
    EXPECT_EQ(fromParts.text(), "text");
    ASSERT_EQ(fromParts.attributes().size(), 3);
    EXPECT_EQ(fromParts.attributes().at(0).name, "id");
    EXPECT_EQ(fromParts.attributes().at(0).value, "2");
    // The xml prefix resolves to the XML namespace with no declaration in the source, and the
    // writer never declares it.
    EXPECT_EQ(fromParts.attributes().at(1).namespaceUri, "http://www.w3.org/XML/1998/namespace");
    EXPECT_EQ(fromParts.attribute(u"to"), "a@b");
    EXPECT_EQ(fromParts.children().size(), 2);
    EXPECT_EQ(fromParts.toString(),
              "<m xmlns=\"urn:m\" id=\"2\" xml:lang=\"en\" to=\"a@b\">text<b xmlns=\"urn:b\">x</b>"
              "<b xmlns=\"urn:b\">x</b></m>");
    EXPECT_EQ(XmlElement::parse(fromParts.toString()), fromParts);

    XmlElement copy = fromParts;
    copy.setAttribute(QStringLiteral("id"), QStringLiteral("3"));
    copy.addChild(QStringLiteral("c"));
    EXPECT_EQ(fromParts.attribute(u"id"), "2") << "a change to a copy never shows in the original";
    EXPECT_EQ(fromParts.children().size(), 2);
    EXPECT_EQ(copy.children().size(), 3);

    // Empty parts still give a named, non-null element equal to one built from just a name.
    const XmlElement bare = XmlElement::fromParts(QStringLiteral("e"), QString(), {}, QString(), {});
    EXPECT_EQ(bare, XmlElement(QStringLiteral("e")));
    EXPECT_FALSE(bare.isNull());
}

// A stanza written after what a buffer holds already: the same bytes as its own text, whatever came before.
TEST(XmlElement, AppendedTextIsTheWrittenTextAfterWhatWasThere)
{
    const XmlElement a = parsed("<message xmlns='jabber:client' to='\xc3\xbc@b' id='1'><body>\xe2\x98\xba &amp; "
                                "\xf0\x9f\x98\x80</body></message>");
    const XmlElement b = parsed("<presence xmlns='jabber:client'/>");
    // out already holds bytes. appendUtf8 must add after them without changing them.
    QByteArray out = "\xc3\xa9 ";
    a.appendUtf8(out, QStringLiteral("jabber:client"));
    b.appendUtf8(out, QStringLiteral("jabber:client"));
    // A null element appends nothing.
    XmlElement().appendUtf8(out, QStringLiteral("jabber:client"));
    a.appendUtf8(out);
    // The buffer must equal the starting bytes followed by each element's own toUtf8, each with
    // the same surrounding namespace, so no write depends on what came before it.
    EXPECT_EQ(out, QByteArray("\xc3\xa9 ") + a.toUtf8(QStringLiteral("jabber:client"))
                       + b.toUtf8(QStringLiteral("jabber:client")) + a.toUtf8());
    EXPECT_EQ(a.toUtf8(QStringLiteral("jabber:client")),
              "<message to=\"\xc3\xbc@b\" id=\"1\"><body>\xe2\x98\xba &amp; \xf0\x9f\x98\x80</body></message>");
}
