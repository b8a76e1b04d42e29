/*
 * Jid::parse splits text at the first '@' and then at the first '/' into user, domain and
 * resource, taken exactly as written, and full() rebuilds the same text. fromString refuses
 * addresses that have an empty part.
 */
#include "foundation/Jid.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

using tarnel::Jid;

TEST(Jid, PartsAreTakenExactlyAsWritten)
{
    const struct {
        const char *text, *user, *domain, *resource;
    } cases[] = {
        {"2001@Xmpp.Example/Dev-1", "2001", "Xmpp.Example", "Dev-1"},
        {"room@conference.x/2001@x/dev", "room", "conference.x", "2001@x/dev"},
        {"x.example", "", "x.example", ""},
        {"a@b@c", "a", "b@c", ""},
        {"", "", "", ""},
    };
    for (const auto &c : cases) {
        const Jid j = Jid::parse(QString::fromUtf8(c.text));
        EXPECT_EQ(j.user, c.user) << c.text;
        EXPECT_EQ(j.domain, c.domain) << c.text;
        EXPECT_EQ(j.resource, c.resource) << c.text;
        // Round trip holds even for the empty string.
        EXPECT_EQ(j.full(), c.text) << "parse and full() are inverse";
    }
    EXPECT_EQ(Jid::parse("u@d/r").bare(), "u@d");
    EXPECT_EQ(Jid::parse("u@d/r").bareJid(), Jid::make("u", "d"));
}

TEST(Jid, FromStringRefusesUnusableAddresses)
{
    // An empty user before '@', an empty domain, or an empty resource after '/' is refused; a bare
    // domain, and a resource that holds '@' and '/', are accepted.
    for (const char *bad : {"", "@d", "u@", "u@d/", "/r", "@"})
        EXPECT_FALSE(Jid::fromString(QString::fromUtf8(bad)).has_value()) << bad;
    for (const char *good : {"d", "u@d", "u@d/r", "d/r", "room@conference.d/u@d/r"})
        EXPECT_TRUE(Jid::fromString(QString::fromUtf8(good)).has_value()) << good;
}
