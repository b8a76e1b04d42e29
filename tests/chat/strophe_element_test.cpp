// Stanzas libstrophe parsed become our elements: namespaces inherited, layout dropped, and nesting bounded by
// the limit of our own parser whatever a peer sends.
#include "chat/xmpp/StropheElement.h"
#include "foundation/XmlElement.h"
#include "support/QtPrinters.h"
#include "support/TestKit.h"

#include <strophe.h>

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

class StropheElementTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        xmpp_initialize();
        s_ctx = xmpp_ctx_new(nullptr, nullptr);
    }
    static void TearDownTestSuite() { xmpp_ctx_free(s_ctx); }

    // libstrophe's tree for the text (its parser and its release run on this thread's full stack).
    struct Stanza {
        explicit Stanza(const QByteArray &xml) : p(xmpp_stanza_new_from_string(s_ctx, xml.constData())) {}
        ~Stanza()
        {
            if (p)
                xmpp_stanza_release(p);
        }
        xmpp_stanza_t *p;
    };

    static QByteArray nested(int depth)
    {
        QByteArray xml = "<message xmlns='jabber:client'>";
        for (int i = 1; i < depth; ++i)
            xml += "<x>";
        for (int i = 1; i < depth; ++i)
            xml += "</x>";
        return xml + "</message>";
    }

    static xmpp_ctx_t *s_ctx;
};

xmpp_ctx_t *StropheElementTest::s_ctx = nullptr;

TEST_F(StropheElementTest, ConvertsNamespacesAttributesAndText)
{
    Stanza s("<message xmlns='jabber:client' id='1'>\n <body>a &amp; b</body>\n"
             " <x xmlns='urn:x' k='v'><y> </y></x></message>");
    ASSERT_TRUE(s.p);
    const XmlElement e = xmpp::elementFromStropheStanza(s.p, QStringLiteral("jabber:client"));
    EXPECT_EQ(e.toString(QStringLiteral("jabber:client")),
              "<message id=\"1\"><body>a &amp; b</body><x xmlns=\"urn:x\" k=\"v\"><y>&#32;</y></x></message>");
}

// Names and values that the conversion knows ahead come out as they are written, and those that only
// resemble them (longer, shorter, another case, not ASCII) as well.
TEST_F(StropheElementTest, NamesAndValuesLikeTheCommonOnesComeOutExactly)
{
    struct Case {
        QByteArray xml;
        QString expected;
    };
    // One attribute per element: libstrophe keeps attributes in a hash, so their order is its own.
    const Case cases[] = {
        {"<message xmlns='jabber:client' type='chat'><body>hi</body></message>",
         QStringLiteral("<message type=\"chat\"><body>hi</body></message>")},
        {"<message xmlns='jabber:client' type='chatty'><body>\xc3\xbc</body></message>",
         QString::fromUtf8("<message type=\"chatty\"><body>\xc3\xbc</body></message>")},
        {"<message xmlns='jabber:client' to='a@b'><bod from='fromage'/><bodyx id='i'/><x idx='c'/></message>",
         QStringLiteral("<message to=\"a@b\"><bod from=\"fromage\"/><bodyx id=\"i\"/><x idx=\"c\"/></message>")},
        {"<iq xmlns='jabber:client' type='Result'><x TO='result'/></iq>",
         QStringLiteral("<iq type=\"Result\"><x TO=\"result\"/></iq>")},
        {"<presence xmlns='jabber:client'><x xmlns='jabber:clientx'><body xmlns='jabber:client'>b</body></x>"
         "</presence>",
         QStringLiteral("<presence><x xmlns=\"jabber:clientx\"><body xmlns=\"jabber:client\">b</body></x></presence>")},
        {"<message xmlns='jabber:client'><body>one<![CDATA[ two ]]>three</body></message>",
         QStringLiteral("<message><body>one two three</body></message>")},
    };
    for (const Case &c : cases) {
        Stanza s(c.xml);
        ASSERT_TRUE(s.p) << c.xml.constData();
        const XmlElement e = xmpp::elementFromStropheStanza(s.p, QStringLiteral("jabber:client"));
        EXPECT_EQ(e.toString(QStringLiteral("jabber:client")), c.expected) << c.xml.constData();
    }
}

// Addresses are kept from one stanza to the next: each stanza still reads its own, whichever came before (of
// the same length, more than are kept, or one kept earlier and pushed out since).
TEST_F(StropheElementTest, EachStanzaReadsItsOwnAddressesWhateverCameBefore)
{
    const char *const addresses[] = {"a@b.example", "a@c.example", "b@b.example", "a@b.example/x", "c@b.example",
                                     "d@b.example", "e@b.example", "f@b.example", "g@b.example", "h@b.example",
                                     "i@b.example", "a@c.example", "a@b.example", "\xc3\xbc@b.example"};
    for (int round = 0; round < 2; ++round) {
        for (const char *address : addresses) {
            const QByteArray xml = QByteArray("<message xmlns='jabber:client' from='") + address + "' to='" + address
                + "/r'/>";
            Stanza s(xml);
            ASSERT_TRUE(s.p) << xml.constData();
            const XmlElement e = xmpp::elementFromStropheStanza(s.p, QStringLiteral("jabber:client"));
            EXPECT_EQ(e.attribute(u"from"), QString::fromUtf8(address)) << xml.constData();
            EXPECT_EQ(e.attribute(u"to"), QString::fromUtf8(address) + QStringLiteral("/r")) << xml.constData();
        }
    }
}

// An element's text is every run of character data in it joined (libstrophe hands a run over in pieces, as
// around a CDATA section); white space alone between child elements is layout.
TEST_F(StropheElementTest, TextInPiecesAndAroundChildrenIsJoined)
{
    struct Case {
        QByteArray xml;
        QString expected;
    };
    const Case cases[] = {
        {"<message xmlns='jabber:client'><body>a<x/>b</body></message>",
         QStringLiteral("<message><body>ab<x/></body></message>")},
        {"<message xmlns='jabber:client'><body>one<![CDATA[ two ]]>three<x/> <y/>four</body></message>",
         QStringLiteral("<message><body>one two threefour<x/><y/></body></message>")},
        {"<message xmlns='jabber:client'><body><x/> <y/> </body></message>",
         QStringLiteral("<message><body><x/><y/></body></message>")},
        {"<message xmlns='jabber:client'><body> </body><x> a <![CDATA[b]]></x></message>",
         QStringLiteral("<message><body>&#32;</body><x> a b</x></message>")},
        {"<message xmlns='jabber:client'><body><![CDATA[]]></body></message>",
         QStringLiteral("<message><body/></message>")},
    };
    for (const Case &c : cases) {
        Stanza s(c.xml);
        ASSERT_TRUE(s.p) << c.xml.constData();
        const XmlElement e = xmpp::elementFromStropheStanza(s.p, QStringLiteral("jabber:client"));
        EXPECT_EQ(e.toString(QStringLiteral("jabber:client")), c.expected) << c.xml.constData();
    }
}

// What the conversion makes of a stanza is what our own parser makes of it (compared as elements: names,
// namespaces, attributes, texts, children), over the shapes a server sends. libstrophe keeps neither the
// prefixes an element was written with nor an attribute's prefix: for those the expected text says so.
TEST_F(StropheElementTest, AConvertedStanzaEqualsTheParsedOne)
{
    struct Case {
        const char *xml;
        const char *expected; // null: the same text
    };
    const Case cases[] = {
        // the round trip's stanzas
        {"<message xmlns='jabber:client' type='chat' to='a@b.example' from='c@b.example/r' id='ours-1'>"
         "<body>How are you today?</body></message>",
         nullptr},
        {"<message xmlns='jabber:client' from='serverAck@b.example' to='a@b.example/r'>"
         "<received xmlns='urn:xmpp:receipts' id='ours-1'/></message>",
         nullptr},
        // libstrophe hands a prefixed attribute over by its local name alone
        {"<message xmlns='jabber:client' type='chat' id='2' xml:lang='en'><body>x</body>"
         "<request xmlns='urn:xmpp:receipts'/></message>",
         "<message xmlns='jabber:client' type='chat' id='2' lang='en'><body>x</body>"
         "<request xmlns='urn:xmpp:receipts'/></message>"},
        // many attributes, and names like the common ones
        {"<iq xmlns='jabber:client' type='result' id='x' to='a@b' from='b' a1='1' a2='2' a3='3' a4='4' a5='5' "
         "a6='6' a7='7' a8='8' typ='chat' ids='i' TO='t'/>",
         nullptr},
        // namespaces: nested defaults, a return to an outer one, the IM namespace, prefixes
        {"<message xmlns='jabber:client'><x xmlns='urn:x'><y/><z xmlns='jabber:client'><w/></z></x>"
         "<group xmlns='http://www.corvanta.com/im' action='invite'><jid serverName='s'>1@x</jid></group></message>",
         nullptr},
        {"<message xmlns='jabber:client' xmlns:im='http://www.corvanta.com/im'><im:group action='a'>"
         "<im:jid>1@x</im:jid></im:group></message>",
         "<message xmlns='jabber:client'><group xmlns='http://www.corvanta.com/im' action='a'>"
         "<jid xmlns='http://www.corvanta.com/im'>1@x</jid></group></message>"},
        // entities and references in texts and values, texts in pieces
        {"<message xmlns='jabber:client' id='a&amp;b&lt;c&quot;'><body>a &amp; b &lt;c&gt; &#x263A; &#233;</body>"
         "</message>",
         nullptr},
        {"<message xmlns='jabber:client'><body>one<![CDATA[ <two> ]]>three</body></message>",
         "<message xmlns='jabber:client'><body>one &lt;two&gt; three</body></message>"},
        {"<message xmlns='jabber:client'><body>\xc3\xbc\xe2\x98\xba\xf0\x9f\x98\x80</body></message>", nullptr},
        // empty, white space alone, layout between children
        {"<message xmlns='jabber:client'><body/></message>", nullptr},
        {"<message xmlns='jabber:client'><body></body></message>", "<message xmlns='jabber:client'><body/></message>"},
        {"<message xmlns='jabber:client'><body> </body></message>", nullptr},
        {"<message xmlns='jabber:client'><body>\n\t </body></message>", nullptr},
        {"<message xmlns='jabber:client'>\n  <body>b</body>\n  <x xmlns='urn:x'/>\n</message>", nullptr},
        {"<presence xmlns='jabber:client'/>", nullptr},
    };
    for (const Case &c : cases) {
        Stanza s(c.xml);
        ASSERT_TRUE(s.p) << c.xml;
        const XmlElement converted = xmpp::elementFromStropheStanza(s.p, QStringLiteral("jabber:client"));
        QString error;
        const std::optional<XmlElement> expected =
            XmlElement::parse(QByteArrayView(c.expected ? c.expected : c.xml), &error);
        ASSERT_TRUE(expected.has_value()) << c.xml << ": " << error.toStdString();
        EXPECT_EQ(converted, *expected) << c.xml << "\n converted: " << converted.toString().toStdString();
    }
}

TEST_F(StropheElementTest, NestingBeyondTheParsersLimitYieldsNoElementWithoutWalkingIt)
{
    Stanza atLimit(nested(XmlElement::kMaxDepth));
    Stanza beyond(nested(XmlElement::kMaxDepth + 1));
    Stanza hostile(nested(37000)); // as deep as an XMPP server lets one stanza nest
    ASSERT_TRUE(atLimit.p && beyond.p && hostile.p);

    XmlElement fromAtLimit, fromBeyond, fromHostile;
    QByteArray written;
    test::runOnSmallStack([&] {
        fromAtLimit = xmpp::elementFromStropheStanza(atLimit.p, QStringLiteral("jabber:client"));
        fromBeyond = xmpp::elementFromStropheStanza(beyond.p, QStringLiteral("jabber:client"));
        fromHostile = xmpp::elementFromStropheStanza(hostile.p, QStringLiteral("jabber:client"));
        written = fromAtLimit.toUtf8(QStringLiteral("jabber:client"));
    });
    EXPECT_EQ(written, nested(XmlElement::kMaxDepth).replace(" xmlns='jabber:client'", "").replace("<x></x>", "<x/>"));
    EXPECT_TRUE(fromBeyond.isNull());
    EXPECT_TRUE(fromHostile.isNull());
}

} // namespace
