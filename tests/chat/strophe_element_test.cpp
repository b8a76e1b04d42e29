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
