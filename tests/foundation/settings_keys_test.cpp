/*
 * Checks several foundation helpers. Keys for muted chat notifications embed a server name that an
 * XmppDomainLookup derives from the chat domain, and without an installed lookup a fallback
 * applies. QVXMessageSettings is a wrapper over the account settings suite, missing localization
 * keys fall back to the key itself, and log redaction hides secret fields.
 * XmppDomainLookup::install sets a lookup for the whole process, so the test that installs one
 * removes it again at its end.
 */
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/QVSettingsKey.h"
#include "foundation/QVXMessageSettings.h"
#include "foundation/XmppDomainLookup.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

// A domain mapping like the chat engine's: the local domain and localhost have no server name, a linked
// site has its name, group rooms live in a "conference." subdomain, anything else is unknown.
class FakeDomains : public tarnel::XmppDomainLookup
{
public:
    // Strips the 11-character "conference." prefix so a group domain maps like its parent domain.
    // Returns a null QString for the local domains and an empty but non-null one for unknown
    // domains, which the keys below write as "(null)" and as nothing.
    QString serverNameOfXmppDomain(const QString &domain) const override
    {
        QString d = domain;
        if (d.startsWith("conference."))
            d = d.mid(11);
        if (d == "xmpp.local" || d == "localhost")
            return {};
        if (d == "xmpp.site-b")
            return "site-b";
        return QLatin1String("");
    }
};

} // namespace

TEST(QVSettingsKey, KeyFormatsKeepNullAndEmptyFields)
{
    FakeDomains domains;
    tarnel::XmppDomainLookup::install(&domains);
    const QVSettingsKeyProfile p{"1001", "pbx.example", "1001", "pbx.example:8443"};
    struct Case {
        const char *jid;
        bool group;
        const char *key;
    } cases[] = {
        {"2001@xmpp.local", false, "SINGLE.CHAT.NOTIF.2001.(null).1001.pbx.example"},
        {"2001@localhost", false, "SINGLE.CHAT.NOTIF.2001.(null).1001.pbx.example"},
        {"2001@xmpp.site-b", false, "SINGLE.CHAT.NOTIF.2001.site-b.1001.pbx.example"},
        {"2001@elsewhere.org", false, "SINGLE.CHAT.NOTIF.2001..1001.pbx.example"},
        {"g7@conference.xmpp.site-b", true, "GROUP.CHAT.NOTIF.g7.site-b.1001.pbx.example"},
        {"g7@conference.xmpp.local", true, "GROUP.CHAT.NOTIF.g7.(null).1001.pbx.example"},
    };
    for (const Case &c : cases) {
        const QString key = c.group ? QVSettingsKey::groupChatNotificationOffKeyForGroupBareJid(c.jid, p)
                                    : QVSettingsKey::singleChatNotificationOffKeyForRemoteUserBareJid(c.jid, p);
        EXPECT_EQ(key, c.key) << c.jid;
    }
    // A default profile has null fields, and each is written as (null), just like a null server
    // name.
    EXPECT_EQ(QVSettingsKey::singleChatNotificationOffKeyForRemoteUserBareJid("2001@xmpp.local", {}),
              "SINGLE.CHAT.NOTIF.2001.(null).(null).(null)");
    EXPECT_EQ(QVSettingsKey::serverControlledNotificationOffKeyForUserProfile(p),
              "com.corvanta.key.server.controlled.notification.off.1001.pbx.example:8443");
    // Removing the fake brings back the fallback, so later tests do not see this mapping.
    tarnel::XmppDomainLookup::install(nullptr);
}

TEST(XmppDomainLookup, WithoutAMappingOnlyLocalhostIsKnown)
{
    tarnel::XmppDomainLookup::install(nullptr);
    const tarnel::XmppDomainLookup &fallback = tarnel::XmppDomainLookup::current();
    // A null and an empty server name both map to localhost, and any other name maps to a marker
    // domain because there is no mapping.
    EXPECT_EQ(fallback.xmppDomainOfServerName(QString()), "localhost");
    EXPECT_EQ(fallback.xmppDomainOfServerName(""), "localhost");
    EXPECT_EQ(fallback.xmppDomainOfServerName("site-b"), "__INVALID_XMPP_DOMAIN__");
    EXPECT_TRUE(fallback.serverNameOfXmppDomain("localhost").isNull());
    // An unknown domain gives an empty, non-null name, the same distinction FakeDomains keeps.
    EXPECT_EQ(fallback.serverNameOfXmppDomain("xmpp.site-b"), "");
    EXPECT_FALSE(fallback.serverNameOfXmppDomain("xmpp.site-b").isNull());
}

TEST(QVXMessageSettings, WrapsTheAccountSuite)
{
    QVXMessageSettings::setBOOL(false, "switch");
    EXPECT_TRUE(QVXMessageSettings::hasObjectForKeyInUserDefaults("switch"));
    EXPECT_FALSE(QVXMessageSettings::boolForKey("absent"));
    QVXMessageSettings::setString("v", "s");
    EXPECT_EQ(AccountSuite().string("s"), "v");
    // flush() writes the suite to its file, so filePath() names a file that exists afterwards.
    ASSERT_TRUE(AccountSuite().flush());
    EXPECT_TRUE(QFile::exists(AccountSuite().filePath()));
    QVXMessageSettings::removeObjectForKey("s");
    // A removed key reads back as a null string, not an empty one.
    EXPECT_TRUE(QVXMessageSettings::stringForKey("s").isNull());
    EXPECT_FALSE(StandardDefaults().has("switch")) << "not the standard domain";
    EXPECT_FALSE(SecureSuite().has("switch")) << "not the secure suite";
}

TEST(Localization, MissingKeysShowTheKey)
{
    // A key with a translation gives its text; an unknown key, whether in the default table or in
    // a table that does not exist, gives the key itself.
    EXPECT_EQ(QVXLocalizationDefs::LocalizedStringInMessage("com.corvanta.message.text.image"), "Image");
    EXPECT_EQ(QVXLocalizationDefs::LocalizedStringInMessage("no.such.key"), "no.such.key");
    EXPECT_EQ(tarnel::localizedString("k", "NoSuchTable"), "k");
}

TEST(Logging, RedactsSecrets)
{
    const QVariantMap fields{{"info", "Q2lwaGVy"},
                             {"res", "UmVzdWx0"},
                             {"username", "1001"},
                             {"sipPassword", "hunter22"},
                             {"X-zelvo-App-Token", "tok-4711"},
                             {"nested", QVariantMap{{"password", "xyzzy"}, {"server", "s"}}}};
    // Plain fields such as username pass through unchanged, and secret fields lose their original
    // value. Redaction also reaches into nested maps and leaves their other fields untouched.
    const QVariantMap r = tarnel::logging::redactFields(fields);
    EXPECT_EQ(r.value("username").toString(), "1001");
    for (const char *k : {"info", "res", "sipPassword", "X-zelvo-App-Token"})
        EXPECT_FALSE(r.value(k).toString().contains(fields.value(k).toString())) << k;
    EXPECT_EQ(r.value("nested").toMap().value("server").toString(), "s");
    EXPECT_FALSE(r.value("nested").toMap().value("password").toString().contains("xyzzy"));
}
