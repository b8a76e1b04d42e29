// Number-to-name resolution over the phonebook and the address book, and when its answers are dropped.
#include "account/QVXUserProfile.h"
#include "directory/ContactNameOrder.h"
#include "directory/ContactNameResolver.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "support/QtPrinters.h"
#include "support/TestKit.h"

#include <QHash>
#include <QThread>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// The address book at its edge: contacts by their numbers, matched the way the provider matches them
// (letters, digits, "*" and "#" only), counting the look-ups.
class FakeAddressBook final : public ContactStoreLookup
{
public:
    struct Contact {
        QString fullName; // null: a contact with no name to show
        QStringList numbers;
    };
    QString fullNameOfContactWithNumber(const QString &number) const override
    {
        ++lookups;
        const QString wanted = reduced(number);
        for (const Contact &c : contacts) {
            for (const QString &n : c.numbers) {
                if (!wanted.isEmpty() && reduced(n) == wanted)
                    return c.fullName;
            }
        }
        return {};
    }
    static QString reduced(const QString &number)
    {
        QString out;
        for (QChar ch : number) {
            if (ch.isLetterOrNumber() || ch == u'*' || ch == u'#')
                out += ch;
        }
        return out;
    }
    QList<Contact> contacts;
    mutable int lookups = 0;
};

QVXPhonebookRecordPtr numberedRecord(const QString &id, const QString &phone, const QString &first, const QString &last)
{
    auto r = QVXPhonebookRecord::create();
    r->setRecordId(id);
    r->setPhoneNum(phone);
    r->setFirstName(first);
    r->setLastName(last);
    return r;
}

class ResolverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        StandardDefaults().setString(ContactNameOrder::displayOrderSettingKey(), "givenNameFirst");
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setServer("pbx.example.com");
        profile->setExtension("201");
        phonebook = std::make_unique<QVXPhonebookManager>(profile);
        phonebook->addRecord(numberedRecord("1", "1001", "Ann", "Lee"), false);
        phonebook->addRecord(numberedRecord("2", "+44 20 7946 0000", "Bob", "Ray"), false);
        phonebook->addRecord(numberedRecord("3", "1003", "", ""), false);
        phonebook->addRecord(numberedRecord("4", "1004", "", "Solo"), false);
        auto linked = numberedRecord("5", "1005", "Linked", "Site");
        linked->setInServerName("site-b");
        phonebook->addRecord(linked, false);
        addressBook.contacts = {
            {"Ann Address", {"1001"}},                   // the phonebook has this number too
            {"Carol Home", {"+44-20-7946-0000", "555"}}, // same digits as record 2, written otherwise
            {"Dan Nat", {"020 7946 1111"}},              // national form only
            {QString(), {"777"}},                        // a contact without a name
            {"Linked Local", {"1005"}},
        };
        resolver = std::make_unique<ContactNameResolver>(phonebook.get(), &addressBook);
    }

    std::unique_ptr<QVXPhonebookManager> phonebook;
    FakeAddressBook addressBook;
    std::unique_ptr<ContactNameResolver> resolver;
};

} // namespace

TEST_F(ResolverTest, PhonebookFirstThenAddressBook)
{
    struct Case {
        const char *number;
        const char *name; // nullptr: absent
        bool addressBookAsked;
    };
    const Case cases[] = {
        {"1001", "Ann Lee", false},             // the phonebook wins
        {"+44 20 7946 0000", "Bob Ray", false}, // exact text of the record's number
        {"+442079460000", "Carol Home", true},  // other text: the address book, by its digits
        {"1003", "", false},                    // a record without names: empty, not absent
        {"1004", "Solo", false},
        {"1005", "Linked Local", true},      // linked-server records do not count
        {"+44 20 7946 1111", nullptr, true}, // no suffix matching
        {"777", nullptr, true},              // a contact without a name
        {"9999", nullptr, true},
        {"", nullptr, true},
    };
    for (const Case &c : cases) {
        const int before = addressBook.lookups;
        const QString name = resolver->resolve(c.number);
        if (c.name) {
            EXPECT_FALSE(name.isNull()) << c.number;
            EXPECT_EQ(name, QString::fromUtf8(c.name)) << c.number;
        } else {
            EXPECT_TRUE(name.isNull()) << c.number << " gave " << name.toStdString();
        }
        EXPECT_EQ(addressBook.lookups - before, c.addressBookAsked ? 1 : 0) << c.number;
    }
    EXPECT_EQ(resolver->cachedCount(), qsizetype(std::size(cases)));
}

TEST_F(ResolverTest, AnswersAreKeptIncludingNotFound)
{
    EXPECT_EQ(resolver->resolve("+442079460000"), "Carol Home");
    EXPECT_TRUE(resolver->resolve("9999").isNull());
    const int asked = addressBook.lookups;

    addressBook.contacts.append(FakeAddressBook::Contact{"Late Entry", {"9999"}});
    phonebook->recordWithPhoneNumber("1001")->setFirstName("Changed");
    EXPECT_EQ(resolver->resolve("+442079460000"), "Carol Home");
    EXPECT_TRUE(resolver->resolve("9999").isNull()) << "not found is an answer too";
    EXPECT_EQ(addressBook.lookups, asked);
}

TEST_F(ResolverTest, EitherSourceReloadingDropsTheAnswers)
{
    const char *notifications[] = {"com.corvanta.notification.phonebook-records-fetched", "LocalContactDidFetch",
                                   "CNContactStoreDidChangeNotification"};
    for (const char *name : notifications) {
        addressBook.contacts = {{"Before", {"4242"}}};
        resolver->contactStoreDidChange();
        EXPECT_EQ(resolver->resolve("4242"), "Before") << name;
        addressBook.contacts = {{"After", {"4242"}}};
        EXPECT_EQ(resolver->resolve("4242"), "Before") << name;
        NotificationCenter::defaultCenter().post(QString::fromLatin1(name));
        EXPECT_EQ(resolver->cachedCount(), 0) << name;
        EXPECT_EQ(resolver->resolve("4242"), "After") << name;
    }

    // The address book may announce a change on any thread; the answers go on the main thread.
    EXPECT_EQ(resolver->resolve("4242"), "After");
    QThread *poster = QThread::create(
        [] { NotificationCenter::defaultCenter().post(QStringLiteral("CNContactStoreDidChangeNotification")); });
    poster->start();
    poster->wait();
    delete poster;
    EXPECT_EQ(resolver->cachedCount(), 1) << "not from the poster's thread";
    ASSERT_EVENTUALLY(resolver->cachedCount(), 0);

    // A resolver that is gone hears nothing more.
    resolver.reset();
    NotificationCenter::defaultCenter().post(QStringLiteral("LocalContactDidFetch"));
}

TEST_F(ResolverTest, NameFollowsTheDisplayOrder)
{
    StandardDefaults().setString(ContactNameOrder::displayOrderSettingKey(), "familyNameFirst");
    EXPECT_EQ(resolver->resolve("1001"), "Lee Ann");
}
