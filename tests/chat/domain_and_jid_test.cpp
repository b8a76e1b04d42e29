/*
 * Checks the shared domain manager and the JID helpers built on it. Per the expectations, the
 * setup has site-a at xmpp.local as the local server and site-b at xmpp.b as a linked server. Each
 * test calls configureTwoSites first, because the manager is one process-wide instance whose state
 * carries over between tests. The manager maps server names to XMPP domains and domains, with an
 * optional conference. prefix, back to names. It stores the mapping in the account suite, replaces
 * it whole on each configure call, and backs the foundation's XmppDomainLookup.
 */
#include "chat/JidHelpers.h"
#include "chat/QVXXmppDomainManager.h"
#include "foundation/QVSettingsKey.h"
#include "foundation/UserDefaults.h"

#include "chat/helpers/TwoSites.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace tarnel::chat;
using namespace tarnel;

namespace {

// Every test goes through this one shared instance, so whatever the last configure call left is
// what the next lookup sees.
QVXXmppDomainManager &domains() { return QVXXmppDomainManager::sharedInstance(); }

} // namespace

TEST(QVXXmppDomainManager, LooksUpBothWays)
{
    configureTwoSites();
    // A null server name means the local site. An unknown name, including the case variant SITE-B,
    // yields the sentinel domain, so matching is case-sensitive.
    const struct {
        const char *serverName; // nullptr: none
        const char *domain;
    } toDomain[] = {
        {nullptr, "xmpp.local"},
        {"site-a", "xmpp.local"},
        {"site-b", "xmpp.b"},
        {"site-c", "__INVALID_XMPP_DOMAIN__"},
        {"SITE-B", "__INVALID_XMPP_DOMAIN__"},
    };
    for (const auto &c : toDomain)
        EXPECT_EQ(domains().xmppDomainOfServerName(c.serverName ? QString::fromUtf8(c.serverName) : QString()),
                  c.domain);

    // There are three kinds of answer: a null string for the local domain or localhost, the server
    // name for a linked domain, and an empty string for an unknown one. A leading conference. is
    // ignored.
    const struct {
        const char *domain;     // nullptr: none
        const char *serverName; // nullptr: null answer
    } toName[] = {
        {nullptr, nullptr},
        {"xmpp.local", nullptr},
        {"conference.xmpp.local", nullptr},
        {"localhost", nullptr},
        {"conference.localhost", nullptr},
        {"xmpp.b", "site-b"},
        {"conference.xmpp.b", "site-b"},
        {"xmpp.unknown", ""},
        {"conference.xmpp.unknown", ""},
    };
    for (const auto &c : toName) {
        const QString name = domains().serverNameOfXmppDomain(c.domain ? QString::fromUtf8(c.domain) : QString());
        // Null and empty are checked apart because QString compares a null string equal to an
        // empty one, so EXPECT_EQ alone would accept either.
        if (c.serverName) {
            EXPECT_FALSE(name.isNull()) << c.domain;
            EXPECT_EQ(name, c.serverName) << c.domain;
        } else {
            EXPECT_TRUE(name.isNull()) << (c.domain ? c.domain : "(none)");
        }
    }
    EXPECT_TRUE(domains().hasLinkedServers());
    EXPECT_EQ(domains().allOtherServerNames(), QStringList({"site-b"}));
    EXPECT_EQ(domains().localServerName(), "site-a");
}

TEST(QVXXmppDomainManager, EachReplyReplacesTheMapping)
{
    configureTwoSites();
    // The next reply lists only the local site: site-b is gone; the local name comes from the entry.
    domains().configureWithLocalServerDomain("xmpp.local", {{"site-a", "xmpp.local"}});
    EXPECT_EQ(domains().xmppDomainOfServerName("site-b"), "__INVALID_XMPP_DOMAIN__");
    EXPECT_EQ(domains().serverNameOfXmppDomain("xmpp.b"), "");
    EXPECT_TRUE(domains().hasLinkedServers()) << "the local site alone counts";
    EXPECT_TRUE(domains().allOtherServerNames().isEmpty());

    // A reply without the local domain keeps the local server name as it was.
    domains().configureWithLocalServerDomain("xmpp.new", {{"site-c", "xmpp.c"}});
    // The local domain comes from the argument even when no entry names it, while the local name
    // keeps its earlier value site-a.
    EXPECT_EQ(domains().localServerName(), "site-a");
    EXPECT_EQ(domains().localServerDomain(), "xmpp.new");
    EXPECT_EQ(domains().allOtherServerNames(), QStringList({"site-c"}));

    // With an empty list, no linked servers remain and the test server info becomes an empty map.
    domains().configureWithLocalServerDomain("xmpp.new", {});
    EXPECT_FALSE(domains().hasLinkedServers());
    EXPECT_EQ(QVXXmppDomainManager::testServerInfo(), QVariantMap());
}

TEST(QVXXmppDomainManager, KeptInTheAccountSuiteAcrossRestarts)
{
    configureTwoSites();
    // Configuring writes the local domain, the local name and both direction maps to the account
    // suite.
    EXPECT_EQ(AccountSuite().string("com.corvanta.key.local-server-domain"), "xmpp.local");
    EXPECT_EQ(AccountSuite().string("com.corvanta.key.local-server-name"), "site-a");
    EXPECT_EQ(AccountSuite().dictionary("com.corvanta.key.server-to-domain-dic"),
              (QVariantMap{{"site-a", "xmpp.local"}, {"site-b", "xmpp.b"}}));
    EXPECT_EQ(AccountSuite().dictionary("com.corvanta.key.domain-to-server-dic"),
              (QVariantMap{{"xmpp.local", "site-a"}, {"xmpp.b", "site-b"}}));

    tarnel::UserDefaults::resetSharedForTesting(); // as at the next start: read back from disk
    // After the defaults are rebuilt, site-b still resolves, so the mapping is read back from the
    // stored suite.
    EXPECT_EQ(domains().xmppDomainOfServerName("site-b"), "xmpp.b");
    EXPECT_EQ(domains().serverNameOfXmppDomain("conference.xmpp.b"), "site-b");

    // clear removes the stored keys as well as the in-memory mapping.
    domains().clear();
    EXPECT_FALSE(AccountSuite().has("com.corvanta.key.local-server-domain"));
    EXPECT_FALSE(AccountSuite().has("com.corvanta.key.domain-to-server-dic"));
    EXPECT_FALSE(domains().hasLinkedServers());
}

TEST(QVXXmppDomainManager, ReadableFromAnyThreadWhileTheMainThreadConfigures)
{
    configureTwoSites();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    // Four readers loop over both lookups while the main thread reconfigures 50 times, with site-b
    // on xmpp.b2 when i is even and on xmpp.b when i is odd.
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                const QString d = domains().xmppDomainOfServerName("site-b");
                // Either value passes. Anything else seen in the middle of an update, such as the
                // sentinel or an empty string, counts as bad.
                if (d != "xmpp.b" && d != "xmpp.b2")
                    ++bad;
                (void)domains().serverNameOfXmppDomain("xmpp.b");
            }
        });
    }
    for (int i = 0; i < 50; ++i)
        domains().configureWithLocalServerDomain("xmpp.local",
                                                 {{"site-a", "xmpp.local"}, {"site-b", i % 2 ? "xmpp.b" : "xmpp.b2"}});
    stop = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(QVXXmppDomainManager, ServesTheFoundationsDomainLookUp)
{
    configureTwoSites();
    (void)domains();
    // The singleton is the current XmppDomainLookup, so foundation code resolves domains through
    // the same mapping.
    EXPECT_EQ(&tarnel::XmppDomainLookup::current(), static_cast<const tarnel::XmppDomainLookup *>(&domains()));
    EXPECT_EQ(tarnel::XmppDomainLookup::current().serverNameOfXmppDomain("conference.xmpp.b"), "site-b");
}

TEST(JidHelpers, ContactAndRoomAddresses)
{
    configureTwoSites();
    EXPECT_EQ(jidWithContact("2002", QString()).full(), "2002@xmpp.local");
    EXPECT_EQ(jidWithContact("2002", QString(), "dev-1").full(), "2002@xmpp.local/dev-1");
    EXPECT_EQ(jidWithContact("3001", "site-b").bare(), "3001@xmpp.b");
    EXPECT_EQ(jidWithContact("Mixed.Case", "site-b").user, "Mixed.Case") << "no case folding";
    // An unknown server name still builds a JID, using the sentinel domain.
    EXPECT_EQ(jidWithContact("9", "site-x").bare(), "9@__INVALID_XMPP_DOMAIN__");
    // Group JIDs put conference. before the domain, even before the sentinel.
    EXPECT_EQ(jidWithGroup("g1", QString()).full(), "g1@conference.xmpp.local");
    EXPECT_EQ(jidWithGroup("g2", "site-b").full(), "g2@conference.xmpp.b");
    EXPECT_EQ(jidWithGroup("g3", "site-x").full(), "g3@conference.__INVALID_XMPP_DOMAIN__");

    // Small local types are enough for the object overloads, which read only the id and the server
    // name. A null server name again means local.
    struct Contact {
        QString userIdToSendMessages() const { return "sms_123"; }
        QString inServerName() const { return "site-b"; }
    } contact;
    struct Group {
        QString groupId() const { return "g9"; }
        QString inServerName() const { return QString(); }
    } group;
    EXPECT_EQ(jidWithContact(contact).bare(), "sms_123@xmpp.b");
    EXPECT_EQ(jidWithGroup(group).bare(), "g9@conference.xmpp.local");
}

TEST(JidHelpers, DomainHelpersOnTexts)
{
    const struct {
        const char *in, *out;
    } removing[] = {{"2001@xmpp.local", "2001"}, {"a@b@c", "a@b"}, {"plain", "plain"}, {"@x", ""}, {"", ""}};
    for (const auto &c : removing)
        EXPECT_EQ(qv_stringByRemovingDomain(QString::fromUtf8(c.in)), c.out) << c.in;
    EXPECT_EQ(qv_stringByAppendingDomain("2001", "xmpp.local"), "2001@xmpp.local");
    EXPECT_EQ(qv_stringByAppendingXmppGroupChatDomain("g1", "xmpp.local"), "g1@conference.xmpp.local");
}
