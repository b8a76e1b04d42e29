// Chat contacts and the desktop address book: LPContactManager over a provider loaded from a real Evolution
// Data Server (private session bus), and the entities' address-book steps on a real chat store.
#include "helpers/EntityFixture.h"

#include "account/QVUtilities.h"
#include "chatstore/LPContactManager.h"
#include "directory/ContactNameOrder.h"
#include "directory/ContactStoreProvider.h"
#include "foundation/Console.h"
#include "foundation/UserDefaults.h"
#include "support/EvolutionDataServer.h"
#include "support/TestKit.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnel::test {

using namespace chatstore;

namespace {

QString card(const QString &uid, const QString &given, const QString &family, const QStringList &numbers)
{
    QString text =
        QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%1\r\nN:%2;%3;;;\r\nFN:%3 %2\r\n").arg(uid, family, given);
    for (const QString &number : numbers)
        text += QStringLiteral("TEL;TYPE=CELL:") + number + QStringLiteral("\r\n");
    return text + QStringLiteral("END:VCARD\r\n");
}

class AddressBookContactsTest : public EntityTest
{
public:
    void SetUp() override
    {
        EntityTest::SetUp();
        TARNEL_REQUIRE_PEER(EvolutionDataServer::installed(), "evolution-data-server");
        eds = EvolutionDataServer::shared();
        ASSERT_TRUE(eds) << EvolutionDataServer::startError().toStdString();
        ASSERT_TRUE(eds->removeAllContacts()) << eds->lastError().toStdString();
        // The test locale names no country: numbers are read in the United States.
        StandardDefaults().setString(QVUtilities::defaultRegionSettingKey(), "US");
        StandardDefaults().setString(ContactNameOrder::displayOrderSettingKey(), "givenNameFirst");
        for (const QString &vcard : {
                 card("bob", "Bob", "Builder", {"650 253 0000"}),                       // national, no country code
                 card("carol", "Carol", "King", {"+1 415-555-0101", "(415) 555 0102"}), // two numbers
                 card("dave", "Dave", "Grohl", {"+1 212 555 0199"}),
             })
            ASSERT_FALSE(eds->addContact(vcard).isEmpty()) << eds->lastError().toStdString();
        book = eds->bookUid() + "/";
        provider = std::make_unique<ContactStoreProvider>();
        bool loaded = false;
        provider->start();
        provider->loadAllContactsWithCompletion([&] { loaded = true; });
        ASSERT_EVENTUALLY(loaded, true, 30000);
        ASSERT_EQ(provider->contacts().size(), 3);
        LPContactManager::shared().setStoreProvider(provider.get());
    }

    void TearDown() override
    {
        LPContactManager::shared().setStoreProvider(nullptr);
        provider.reset();
        EntityTest::TearDown();
    }

    static QString idOf(const std::optional<LocalContact> &contact)
    {
        return contact ? contact->identifier : QString();
    }

    EvolutionDataServer *eds = nullptr;
    std::unique_ptr<ContactStoreProvider> provider;
    QString book;
};

TEST_F(AddressBookContactsTest, LookUpsByNumberAndIdentifier)
{
    const LPContactManager &manager = LPContactManager::shared();
    struct Case {
        QString number;
        QString found;
    };
    const Case byNumber[] = {
        {"+1 (212) 555-0199", "dave"}, // punctuation only differs: the exact step
        {"212.555.0199", ""},          // the country code stored but not asked: neither step
        {"+1 650 253 0000", "bob"},    // stored without the country code: the digits against its E.164 form
        {"16502530000", "bob"},
        {"4155550102", "carol"}, // the second number of a contact
        {"", ""},
        {"+--", ""},
    };
    for (const Case &c : byNumber) {
        SCOPED_TRACE(c.number.toStdString());
        EXPECT_EQ(idOf(manager.contactForNumber(c.number)), c.found.isEmpty() ? QString() : book + c.found);
    }
    EXPECT_EQ(idOf(manager.contactForIdentifier(book + "carol")), book + "carol");
    EXPECT_FALSE(manager.contactForIdentifier(""));
    EXPECT_FALSE(manager.contactForIdentifier("carol"));

    // Without a provider nothing is found, whatever is asked.
    LPContactManager::shared().setStoreProvider(nullptr);
    EXPECT_FALSE(manager.contactForNumber("+1 (212) 555-0199"));
    EXPECT_FALSE(manager.contactForIdentifier(book + "carol"));
    auto sms = contact(main(), "sms_12125550199");
    EXPECT_FALSE(manager.nativeContactFor(*sms));
}

TEST_F(AddressBookContactsTest, ALookUpOnAStoreThreadSurvivesTheSignOutDestroyingTheProvider)
{
    // A number the first step misses and the second (the digits against the E.164 forms) would find.
    const QString number = "+1 650 253 0000";
    ASSERT_EQ(idOf(LPContactManager::shared().contactForNumber(number)), book + "bob");

    // The store thread's look-up is held inside its first search (at the line it prints) while the main thread
    // does what the sign-out does: takes the provider back and destroys it.
    std::mutex lock;
    std::condition_variable changed;
    bool searching = false, destroyed = false;
    std::thread::id storeThread;
    console::setOutputForTesting([&](const QString &) {
        std::unique_lock held(lock);
        if (std::this_thread::get_id() != storeThread || searching)
            return;
        searching = true;
        changed.notify_all();
        changed.wait(held, [&] { return destroyed; });
    });
    std::optional<LocalContact> during;
    bool done = false;
    const std::shared_ptr<Context> background = m_container->newBackgroundContext();
    background->perform([&] {
        {
            std::lock_guard held(lock);
            storeThread = std::this_thread::get_id();
        }
        during = LPContactManager::shared().contactForNumber(number);
        std::lock_guard held(lock);
        done = true;
        changed.notify_all();
    });
    {
        std::unique_lock held(lock);
        ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(30), [&] { return searching; }));
    }
    LPContactManager::shared().setStoreProvider(nullptr);
    provider.reset();
    {
        std::unique_lock held(lock);
        destroyed = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(30), [&] { return done; }));
    }
    console::setOutputForTesting({});
    EXPECT_FALSE(during) << "what is searched after the provider ended finds nothing";
    EXPECT_FALSE(LPContactManager::shared().contactForNumber(number));
}

TEST_F(AddressBookContactsTest, TheSearchesAProviderHandedOutFindNothingOnceItEnds)
{
    const std::shared_ptr<const ContactStoreSearch> search = provider->search();
    ASSERT_EQ(idOf(search->searchContactFor(book + "carol")), book + "carol");
    // Released by another session's provider: this one stays set.
    ContactStoreProvider other;
    LPContactManager::shared().releaseStoreProvider(&other);
    EXPECT_EQ(LPContactManager::shared().storeSearch(), search);
    provider.reset();
    EXPECT_FALSE(search->searchContactFor(book + "carol"));
    EXPECT_FALSE(search->searchContactWith("+1 212 555 0199"));
    EXPECT_TRUE(search->contacts().isEmpty());
    EXPECT_FALSE(LPContactManager::shared().contactForIdentifier(book + "carol"));
}

TEST_F(AddressBookContactsTest, SmsUserNamesOfAContact)
{
    const LPContactManager &manager = LPContactManager::shared();
    const std::optional<LocalContact> carol = provider->searchContactFor(book + "carol");
    ASSERT_TRUE(carol);
    EXPECT_EQ(manager.allExternalUsernamesForContact(*carol), QStringList({"sms_14155550101", "sms_14155550102"}));
    // The number as stored, signs and spaces and all.
    EXPECT_EQ(manager.getNumberFor("sms_14155550102", *carol), "(415) 555 0102");
    EXPECT_EQ(manager.getNumberFor("sms_14155550101", *carol), "+1 415-555-0101");
    EXPECT_EQ(manager.getNumberFor("sms_19999999999", *carol), "");

    LocalContact odd;
    odd.phoneNumbers = {{{}, "no digits"}, {{}, "212 555 0199"}, {{}, "+1-212-555-0199"}};
    EXPECT_EQ(manager.allExternalUsernamesForContact(odd), QStringList({"sms_12125550199", "sms_12125550199"}));
}

TEST_F(AddressBookContactsTest, SmsContactsTakeNameNumberAndLinkFromTheAddressBook)
{
    smsOn();
    // By number: the contact's user id holds the E.164 digits, the card the national number.
    auto bob = contact(main(), "sms_16502530000");
    EXPECT_EQ(bob->displayName(), "Bob Builder");
    EXPECT_EQ(bob->externalNumber(), "650 253 0000");
    bob->updateExternalIdentifier();
    EXPECT_EQ(bob->externalIdentifier(), "native_" + book + "bob");
    EXPECT_EQ(idOf(LPContactManager::shared().nativeContactFor(*bob)), book + "bob");

    // An identifier that matches nothing: found again by its number.
    auto dave = contact(main(), "sms_12125550199");
    dave->setExternalIdentifier("native_" + book + "gone");
    EXPECT_EQ(idOf(LPContactManager::shared().nativeContactFor(*dave)), book + "dave");
    EXPECT_EQ(dave->displayName(), "Dave Grohl");
    dave->updateExternalIdentifier();
    EXPECT_EQ(dave->externalIdentifier(), "native_" + book + "dave");

    // By identifier first, even when the number is another contact's.
    auto linked = contact(main(), "sms_12125550199");
    linked->setExternalIdentifier("native_" + book + "carol");
    EXPECT_EQ(linked->displayName(), "Carol King");

    // Not in the address book: the number itself, and the phonebook (its chat-only record) makes the link.
    auto stranger = contact(main(), "sms_13125550100");
    EXPECT_EQ(stranger->displayName(), "+13125550100");
    EXPECT_EQ(stranger->externalNumber(), "+13125550100");
    stranger->updateExternalIdentifier();
    EXPECT_TRUE(stranger->externalIdentifier().startsWith("system_")) << stranger->externalIdentifier();

    // A chat user's name never comes from the address book; its identifier alone still finds the card.
    auto user = contact(main(), "2001");
    user->setExternalIdentifier("native_" + book + "bob");
    EXPECT_EQ(user->displayName(), "2001");
    EXPECT_EQ(idOf(LPContactManager::shared().nativeContactFor(*user)), book + "bob");
    user->setExternalIdentifier("native_" + book + "gone");
    EXPECT_FALSE(LPContactManager::shared().nativeContactFor(*user)) << "no SMS number to fall back on";

    // The phonebook's record still comes first.
    auto record = QVXPhonebookRecord::create();
    record->setRecordId("9");
    record->setFirstName("Robert");
    record->setLastName("B");
    record->setSmsNumber("+1 650 253 0000");
    phonebook->addRecord(record, false);
    EXPECT_EQ(bob->displayName(), "Robert B");
}

TEST_F(AddressBookContactsTest, SeveralNumbersAllowSeveralKindsOfChat)
{
    smsOn();
    auto carol = contact(main(), "sms_14155550101");
    carol->updateExternalIdentifier();
    ASSERT_EQ(carol->externalIdentifier(), "native_" + book + "carol");
    auto bob = contact(main(), "sms_16502530000");
    bob->updateExternalIdentifier();
    ASSERT_EQ(bob->externalIdentifier(), "native_" + book + "bob");
    EXPECT_TRUE(conversation(main(), local, carol)->hasSupportMultiTypeChat());
    EXPECT_FALSE(conversation(main(), local, bob)->hasSupportMultiTypeChat());
    smsOn(false);
    EXPECT_FALSE(conversation(main(), local, carol)->hasSupportMultiTypeChat());
}

TEST_F(AddressBookContactsTest, ChangesReachTheChatContacts)
{
    auto erin = contact(main(), "sms_13125550100");
    EXPECT_EQ(erin->displayName(), "+13125550100");
    ASSERT_FALSE(eds->addContact(card("erin", "Erin", "Moss", {"312-555-0100"})).isEmpty());
    EXPECT_EVENTUALLY(erin->displayName(), "Erin Moss", 30000);
}

} // namespace
} // namespace tarnel::test
