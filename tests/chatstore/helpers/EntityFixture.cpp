/*
 * Test doubles and a fixture give the chat-store entity classes a signed-in session to read.
 * TwoSiteDomains maps chat domains to server names and back for two sites. FakeAvatars builds
 * avatar URLs and records download requests without doing them. EntityTest::SetUp builds the
 * store, profile, phonebook and local contact, then installs the domain lookup and an environment
 * pointing at them. TearDown removes both installs before releasing what they point to.
 */
#include "EntityFixture.h"

#include "directory/SmsFeature.h"

namespace tarnel::test {

using namespace chatstore;

QString TwoSiteDomains::serverNameOfXmppDomain(const QString &domain) const
{
    // A null domain maps to a null name. The "conference." prefix (11 characters) is dropped
    // first, so group-chat domains map like their user domains.
    if (domain.isNull())
        return QString();
    const QString d = domain.startsWith(QLatin1String("conference.")) ? domain.mid(11) : domain;
    // The own site yields a null name. Known other sites yield their name, and an unknown domain
    // yields an empty string that is not null, so tests can tell the two apart.
    if (d == QLatin1String("zelvo.local") || d == QLatin1String("localhost"))
        return QString();
    if (d == QLatin1String("site-b.example"))
        return QStringLiteral("site-b");
    return QStringLiteral("");
}

QString TwoSiteDomains::xmppDomainOfServerName(const QString &serverName) const
{
    // An empty or null server name means the own site. This mirrors the null name returned above.
    if (serverName.isEmpty())
        return QStringLiteral("zelvo.local");
    if (serverName == QLatin1String("site-b"))
        return QStringLiteral("site-b.example");
    return QStringLiteral("__INVALID_XMPP_DOMAIN__");
}

QUrl FakeAvatars::avatarURL(const QString &identifier, bool isGroup, bool fullSize) const
{
    // The first argument fills the kind segment ("group" or "user") and the second fills the
    // identifier. For example, ("2001", false, false) gives the user path for 2001 with the 80×80
    // size query.
    QUrl url(QStringLiteral("https://pbx.example.com/RESTful/index.php/get/im/%1/%2/avatar")
                 .arg(isGroup ? QStringLiteral("group") : QStringLiteral("user"), identifier));
    if (!fullSize)
        url.setQuery(QStringLiteral("maxWidth=80&maxHeight=80"));
    return url;
}

void EntityTest::SetUp()
{
    // The base class opens the store first, because main() and the contact saved below need it.
    StoreTest::SetUp();
    profile = std::make_shared<QVXUserProfile>();
    profile->setServer(QStringLiteral("pbx.example.com"));
    profile->setExtension(QStringLiteral("1001"));
    profile->setXmppUsername(QStringLiteral("1001"));
    profile->setServerVersion(QStringLiteral("5.2"));
    // The phonebook is built from the profile, so the profile's values must be set before this
    // point.
    phonebook = std::make_unique<QVXPhonebookManager>(profile);
    XmppDomainLookup::install(&domains);

    // The local contact is created in the store's main context and saved, so its object id is
    // stable before the environment hands it out.
    local = QVContact::contactWithUserId(QStringLiteral("1001"), QString(), &main(), true);
    ASSERT_TRUE(local);
    ASSERT_TRUE(main().save());

    environment = std::make_shared<TestEnvironment>();
    environment->phonebook = phonebook.get();
    environment->localContact = local->objectID();
    environment->profile = profile;
    environment->avatars = &avatars;
    // The environment holds raw pointers to the phonebook and the avatars. It must therefore be
    // installed only after both exist.
    EntityEnvironment::install(environment);
}

void EntityTest::TearDown()
{
    // Both installs are undone before the phonebook and contact are released, so no lookup reaches
    // freed objects.
    EntityEnvironment::install(nullptr);
    XmppDomainLookup::install(nullptr);
    // The SMS profile source is cleared so that every test starts with SMS off, whatever smsOn()
    // did.
    SmsFeature::setChatEngineProfileSource({});
    local.reset();
    phonebook.reset();
    StoreTest::TearDown();
}

void EntityTest::smsOn(bool on)
{
    if (!on) {
        // An empty source function turns SMS off.
        SmsFeature::setChatEngineProfileSource({});
        return;
    }
    auto p = std::make_shared<QVXUserProfile>();
    p->setServerModules({QStringLiteral("SMS")});
    // The lambda holds the shared profile, which keeps it alive for as long as the source stays
    // installed.
    SmsFeature::setChatEngineProfileSource([p] { return p; });
}

QVXPhonebookRecordPtr EntityTest::addRecord(const QString &id, const QString &imUser, const QString &first,
                                            const QString &last, const QString &server)
{
    auto r = QVXPhonebookRecord::create();
    r->setRecordId(id);
    // A null imUser or server leaves that field unset, while an empty string is still stored.
    if (!imUser.isNull())
        r->setImUser(imUser);
    r->setFirstName(first);
    r->setLastName(last);
    if (!server.isNull())
        r->setInServerName(server);
    phonebook->addRecord(r, false);
    return r;
}

} // namespace tarnel::test
