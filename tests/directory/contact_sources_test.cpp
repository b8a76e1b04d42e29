// The directory's contact lists without a network: the section rule, the search matching, and the server
// phonebook list as an item model (sections, search results, number rows, exact change signals).
#include "account/QVXUserProfile.h"
#include "directory/ContactNameOrder.h"
#include "directory/LPContactsUtility.h"
#include "directory/QVCorvantaContacts.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Localization.h"
#include "foundation/UserDefaults.h"
#include "support/ModelChecks.h"
#include "helpers/PhonebookTestHelpers.h"
#include "support/TestKit.h"

#include <QCoreApplication>
#include <QItemSelectionModel>
#include <QLocale>
#include <QPersistentModelIndex>
#include <QThreadPool>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

QVXPhonebookRecordPtr listPerson(const QString &id, const QString &first, const QString &last,
                                 const QString &firstP = {}, const QString &lastP = {})
{
    auto r = QVXPhonebookRecord::create();
    r->setRecordId(id);
    r->setFirstName(first);
    r->setLastName(last);
    if (!firstP.isNull())
        r->setFirstNamePronunciation(firstP);
    if (!lastP.isNull())
        r->setLastNamePronunciation(lastP);
    return r;
}

void setListDisplayOrder(const char *order)
{
    StandardDefaults().setString(ContactNameOrder::displayOrderSettingKey(), QString::fromLatin1(order));
}

// The titles of a model's top-level rows, or the record ids of its top-level / section rows.
QStringList listTopTexts(const QAbstractItemModel &m)
{
    QStringList out;
    for (int i = 0; i < m.rowCount(); ++i)
        out << m.index(i, 0).data().toString();
    return out;
}

QStringList listIdsIn(const QVCorvantaContacts &m, const QModelIndex &parent = {})
{
    QStringList out;
    for (int i = 0; i < m.rowCount(parent); ++i)
        out << m.recordAt(m.index(i, 0, parent))->recordId();
    return out;
}

QModelIndex listSectionIndex(const QVCorvantaContacts &m, const QString &title)
{
    for (int i = 0; i < m.rowCount(); ++i) {
        if (m.index(i, 0).data().toString() == title)
            return m.index(i, 0);
    }
    return {};
}

class ServerPhonebookListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto p = std::make_shared<QVXUserProfile>();
        p->setServer("pbx.example.com");
        p->setExtension("201");
        manager = std::make_unique<QVXPhonebookManager>(p);
        contacts.setPhonebookManager(manager.get());
        setListDisplayOrder("givenNameFirst");
    }

    void add(const QVXPhonebookRecordPtr &r) { manager->addRecord(r, false); }

    std::unique_ptr<QVXPhonebookManager> manager;
    QVCorvantaContacts contacts;
};

} // namespace

// --- the section rule -------------------------------------------------------------------------------------

TEST(ContactSections, TitleOfAName)
{
    struct Case {
        const char16_t *name;
        const char16_t *title; // nullptr: in no section
    };
    const Case cases[] = {
        {u"anna", u"A"},
        {u"Zed", u"Z"},
        {u"  bob", u"B"},     // blanks trimmed
        {u"\tcarl ", u"C"},   // tabs too
        {u"7eleven", u"#"},   // digit
        {u"+852 1234", u"#"}, // symbol
        {u"(Office)", u"#"},
        {u"Émile", u"#"},       // accented capital
        {u"e\u0301mile", u"#"}, // the same, typed decomposed
        {u"éa", u"#"},
        {u"ßtraße", u"SS"}, // upper case of two letters
        {u"ﬁsh", u"FI"},
        {u"かな", u"#"}, // kana outside a Japanese interface
        {u"\U0001F600 smile", u"#"},
        {u"Ωmega", u"#"},
        {u"", nullptr},
        {u"   ", nullptr},
        {u"\t \t", nullptr},
    };
    SectionIndexer indexer(false);
    for (const Case &c : cases) {
        const QString name = QString::fromUtf16(c.name);
        const QString title = indexer.titleForName(name);
        if (!c.title)
            EXPECT_TRUE(title.isNull()) << name.toStdString() << " → " << title.toStdString();
        else
            EXPECT_EQ(title, QString::fromUtf16(c.title)) << name.toStdString();
    }
    EXPECT_EQ(LPContactsUtility::indexStringForString(QString()), "#");
    EXPECT_EQ(LPContactsUtility::indexStringForString(""), "#");
    EXPECT_EQ(LPContactsUtility::indexStringForString("q"), "Q");
    // Asked again (from the indexer's memory), the same answers.
    EXPECT_EQ(indexer.titleForName(u"ßx"), "SS");
    EXPECT_EQ(indexer.titleForName(u"a"), "A");
}

TEST(ContactSections, KanaRowsInAJapaneseInterface)
{
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
    EXPECT_TRUE(LPContactsUtility::interfaceIsJapanese());
    struct Case {
        const char16_t *name;
        const char16_t *title;
    };
    const Case cases[] = {
        {u"あおい", u"あ"},
        {u"おか", u"あ"},
        {u"きよし", u"か"},
        {u"がっこう", u"か"},
        {u"カタカナ", u"か"},
        {u"さくら", u"さ"},
        {u"ちか", u"た"},
        {u"にし", u"な"},
        {u"ひろ", u"は"},
        {u"ぱん", u"は"},
        {u"みき", u"ま"},
        {u"ゆき", u"や"},
        {u"りん", u"ら"},
        {u"わたる", u"わ"},
        {u"を", u"#"}, // not before "を": the Latin rule, and it is no letter
                       // A-Z
        {u"んー", u"#"},
        {u"Anna", u"A"}, // ordered before "あ"
        {u"ßx", u"SS"},
        {u"1番", u"#"},
        {u"漢字", u"#"},
    };
    for (const Case &c : cases) {
        SectionIndexer indexer; // reads the interface language
        EXPECT_EQ(indexer.titleForName(QString::fromUtf16(c.name)), QString::fromUtf16(c.title))
            << QString::fromUtf16(c.name).toStdString();
    }
    EXPECT_EQ(LPContactsUtility::indexStringForString(QString::fromUtf16(u"き")), QString::fromUtf16(u"か"));
    QLocale::setDefault(previous);
    EXPECT_FALSE(LPContactsUtility::interfaceIsJapanese());
    EXPECT_EQ(LPContactsUtility::indexStringForString(QString::fromUtf16(u"き")), "#");
}

TEST(ContactSections, SortNameKey)
{
    // Given-name order: the given name's pronunciation, else the given name; nothing else.
    EXPECT_EQ(LPContactsUtility::sortNameKey(2, "Anna", "Young", "", ""), "Anna");
    EXPECT_EQ(LPContactsUtility::sortNameKey(2, "Anna", "Young", "Hanna", "Yang"), "Hanna");
    EXPECT_TRUE(LPContactsUtility::sortNameKey(2, "", "Young", "", "Yang").isNull());
    // Family-name order: needs the family name; its pronunciation when there is one.
    EXPECT_EQ(LPContactsUtility::sortNameKey(3, "Anna", "Young", "", ""), "Young");
    EXPECT_EQ(LPContactsUtility::sortNameKey(3, "Anna", "Young", "", "Yang"), "Yang");
    EXPECT_TRUE(LPContactsUtility::sortNameKey(3, "Anna", "", "", "").isNull());
}

// --- search matching --------------------------------------------------------------------------------------

TEST(ContactSearchMatching, CaseAndDiacriticsIgnored)
{
    struct Case {
        const char16_t *field;
        const char16_t *keyword;
        bool match;
    };
    const Case cases[] = {
        {u"Änne", u"ann", true},
        {u"anne", u"ÄNN", true},
        {u"José", u"jose", true},
        {u"Jose\u0301", u"JOSÉ", true},
        {u"ZOË", u"zoe", true},
        {u"Ann Lee", u" ", true},
        {u"AnnLee", u" ", false},
        {u"Ann", u"", false},
        {u"Ann", u"\u0301", false},
        {u"", u"a", false},
        {u"+852 1234", u"12", true},
        {u"+852 1 234", u"12", false},
        {u"Ελένη", u"ελενη", true},
        {u"대한민국", u"한민", true},
        {u"a\U0001F600B", u"\U0001F600b", true},
        {u"Ǆemal", u"ǆ", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(LPContactsUtility::containsIgnoringCaseAndDiacritics(QString::fromUtf16(c.field),
                                                                       QString::fromUtf16(c.keyword)),
                  c.match)
            << QString::fromUtf16(c.field).toStdString() << " / " << QString::fromUtf16(c.keyword).toStdString();
    }
}

TEST(ContactSearchMatching, FoldingCharacterByCharacterMatchesFoldingTheWholeText)
{
    const auto reference = [](const QString &text) {
        QString out;
        for (const QChar c : text.normalized(QString::NormalizationForm_D)) {
            if (c.category() != QChar::Mark_NonSpacing)
                out.append(c);
        }
        return out.toCaseFolded();
    };
    QString all;
    for (char32_t c = 0x20; c < 0x3100; ++c) {
        if (QChar::isSurrogate(c))
            continue;
        const QString one = QString::fromUcs4(&c, 1);
        ASSERT_EQ(LPContactsUtility::foldForSearch(one), reference(one)) << unsigned(c);
        all.append(one);
    }
    // Asked again from the table, and as one text; Hangul syllables and characters beyond the first plane too.
    EXPECT_EQ(LPContactsUtility::foldForSearch(all), reference(all));
    const QString mixed = QString::fromUtf16(u"Ǆemal 대한민국 \U0001D400\U0001F600 Ŀeña ﬁ Ελένη");
    EXPECT_EQ(LPContactsUtility::foldForSearch(mixed), reference(mixed));
}

TEST(ContactSearchMatching, NumbersByTheirDigits)
{
    EXPECT_EQ(LPContactsUtility::digitsOnly(u"+852 5512-3499"), "85255123499");
    EXPECT_TRUE(LPContactsUtility::numberDigitsContain(u"+852 5512 3499", u"1234"));
    EXPECT_TRUE(LPContactsUtility::numberDigitsContain(u"(0)30 1234", u"030"));
    EXPECT_FALSE(LPContactsUtility::numberDigitsContain(u"+852 5512 3499", u"5512 3499"));
    EXPECT_FALSE(LPContactsUtility::numberDigitsContain(u"+852 5512 3499", u"+852"));
    EXPECT_FALSE(LPContactsUtility::numberDigitsContain(u"+852 5512 3499", u""));
}

// --- the server phonebook list ----------------------------------------------------------------------------

TEST_F(ServerPhonebookListTest, SectionsInGivenNameOrder)
{
    add(listPerson("1", "Anna", "Young"));
    add(listPerson("2", "Anna", "Young", "Hanna", "")); // filed by the given name's pronunciation
    add(listPerson("3", "7even", "Smith"));
    add(listPerson("4", "+Plus", "Sign"));
    add(listPerson("5", "   ", "Blank"));          // blanks only: in no section
    add(listPerson("6", "", "Family", "", "Fam")); // no given name: in no section
    add(listPerson("7", "bob", "Ray"));
    auto linked = listPerson("8", "Linda", "Linked");
    linked->setInServerName("site-b"); // not a local record: never listed
    add(linked);

    contacts.reloadPhonebookRecords();
    EXPECT_EQ(contacts.contacts().size(), 7);
    EXPECT_EQ(contacts.sortedIndex(), (QStringList{"#", "A", "B", "H"}));
    EXPECT_EQ(listTopTexts(contacts), contacts.sortedIndex());
    const auto map = contacts.contactsWithIndex();
    EXPECT_EQ(recordIds(map.value("#")), (QStringList{"4", "3"})); // phonebook sort order
    EXPECT_EQ(recordIds(map.value("A")), QStringList{"1"});
    EXPECT_EQ(recordIds(map.value("H")), QStringList{"2"});
    EXPECT_EQ(listIdsIn(contacts, listSectionIndex(contacts, "B")), QStringList{"7"});

    // Records in no section are still found.
    contacts.searchPhonebookRecords("fam");
    EXPECT_EQ(recordIds(contacts.searchResults()), QStringList{"6"});
    contacts.searchPhonebookRecords("blank");
    EXPECT_EQ(recordIds(contacts.searchResults()), QStringList{"5"});
}

TEST_F(ServerPhonebookListTest, FamilyNameOrderFilesRecordsWithoutPronunciation)
{
    setListDisplayOrder("familyNameFirst");
    add(listPerson("1", "Anna", "Young"));              // no pronunciation: by the family name
    add(listPerson("2", "Anna", "Young", "", "Hoshi")); // by the family name's pronunciation
    add(listPerson("3", "Only", ""));                   // no family name: in no section
    contacts.reloadPhonebookRecords();
    EXPECT_EQ(contacts.sortedIndex(), (QStringList{"H", "Y"}));
    EXPECT_EQ(recordIds(contacts.contactsWithIndex().value("Y")), QStringList{"1"});
    contacts.searchPhonebookRecords("only");
    EXPECT_EQ(recordIds(contacts.searchResults()), QStringList{"3"});
}

TEST_F(ServerPhonebookListTest, SearchReadsSixteenFields)
{
    using Setter = void (QVXPhonebookRecord::*)(const QString &);
    const std::pair<const char *, Setter> fields[] = {
        {"firstName", &QVXPhonebookRecord::setFirstName},
        {"lastName", &QVXPhonebookRecord::setLastName},
        {"firstNamePronunciation", &QVXPhonebookRecord::setFirstNamePronunciation},
        {"lastNamePronunciation", &QVXPhonebookRecord::setLastNamePronunciation},
        {"otherName", &QVXPhonebookRecord::setOtherName},
        {"company", &QVXPhonebookRecord::setCompany},
        {"department", &QVXPhonebookRecord::setDepartment},
        {"jobTitle", &QVXPhonebookRecord::setJobTitle},
        {"nameTitle", &QVXPhonebookRecord::setNameTitle},
        {"phoneNum", &QVXPhonebookRecord::setPhoneNum},
        {"mobileNumber", &QVXPhonebookRecord::setMobileNumber},
        {"smsNumber", &QVXPhonebookRecord::setSmsNumber},
        {"fax", &QVXPhonebookRecord::setFax},
        {"email", &QVXPhonebookRecord::setEmail},
        {"loc", &QVXPhonebookRecord::setLoc},
        {"otherNumber", &QVXPhonebookRecord::setOtherNumber},
    };
    int n = 0;
    for (const auto &[name, set] : fields) {
        auto r = listPerson(QString::number(++n), "P", "Q");
        (r.get()->*set)(QStringLiteral("Zé-%1-x").arg(QString::fromLatin1(name)));
        add(r);
    }
    auto imOnly = listPerson("99", "P", "Q");
    imOnly->setImUser("ze-imuser-x"); // the chat user is not searched
    add(imOnly);
    contacts.reloadPhonebookRecords();

    n = 0;
    for (const auto &[name, set] : fields) {
        ++n;
        contacts.searchPhonebookRecords(QStringLiteral("ZE-%1-X").arg(QString::fromLatin1(name)));
        EXPECT_EQ(recordIds(contacts.searchResults()), QStringList{QString::number(n)}) << name;
    }
    contacts.searchPhonebookRecords("ze-imuser");
    EXPECT_TRUE(contacts.searchResults().isEmpty());

    // Every match, in phonebook sort order.
    contacts.searchPhonebookRecords("-x");
    QList<QVXPhonebookRecordPtr> expected = contacts.contacts();
    expected.removeLast(); // the one with only a chat user
    QVXPhonebookManager::sortRecords(expected);
    EXPECT_EQ(recordIds(contacts.searchResults()), recordIds(expected));

    // A keyword never runs across two fields.
    contacts.searchPhonebookRecords("x\uFFFFz");
    EXPECT_TRUE(contacts.searchResults().isEmpty());
    contacts.searchPhonebookRecords("name-xq"); // "…firstName-x" followed by the last name "Q"
    EXPECT_TRUE(contacts.searchResults().isEmpty());
}

TEST_F(ServerPhonebookListTest, MainSearchFilters)
{
    auto a = listPerson("1", "Ann", "Lee");
    a->setOtherName("Nickname");
    a->setCompany("Acme Nick");
    a->setMobileNumber("+852 1234");
    a->setEmail("ann@acme.example");
    auto b = listPerson("2", "Bob", "Ray");
    b->setPhoneNum("1 234");
    b->setFax("+852 999");
    b->setEmail("bob@else.example");
    add(a);
    add(b);
    contacts.reloadPhonebookRecords();

    struct Case {
        const char *keyword;
        QVKMainScreenSearchFilter filter;
        QStringList ids;
    };
    const Case cases[] = {
        {"nick", QVKMainScreenSearchFilter::all, {"1"}},
        {"nick", QVKMainScreenSearchFilter::name, {"1"}},
        {"acme", QVKMainScreenSearchFilter::name, {}},
        {"12", QVKMainScreenSearchFilter::number, {"1"}}, // "1 2" is no match
        {"852", QVKMainScreenSearchFilter::number, {"1", "2"}},
        {"ann", QVKMainScreenSearchFilter::number, {}},
        {"ACME.", QVKMainScreenSearchFilter::email, {"1"}},
        {"example", QVKMainScreenSearchFilter::email, {"1", "2"}},
        {"lee", QVKMainScreenSearchFilter::email, {}},
        {"ann", QVKMainScreenSearchFilter::chat, {}},
        {"", QVKMainScreenSearchFilter::all, {}},
        {" ", QVKMainScreenSearchFilter::all, {"1", "2"}}, // a blank is a keyword like any other
    };
    for (const Case &c : cases) {
        contacts.searchPhonebookRecords(QString::fromLatin1(c.keyword), c.filter);
        EXPECT_EQ(recordIds(contacts.searchResults()), c.ids) << c.keyword << " / " << int(c.filter);
    }
}

TEST_F(ServerPhonebookListTest, NumberRows)
{
    auto only = listPerson("1", "Otto", "Other");
    only->setOtherNumber("555");
    only->setSmsNumber("777"); // never a number row
    only->setFax("888");
    const auto rows = phoneNumberRows(*only);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.at(0).number, "555");
    EXPECT_EQ(rows.at(0).label, localizedString("com.corvanta.contact.detail.other-number"));

    auto all = listPerson("2", "Alle", "Nummern");
    all->setPhoneNum("1");
    all->setMobileNumber("2");
    all->setOtherNumber("3");
    QStringList numbers;
    for (const PhoneNumberRow &r : phoneNumberRows(*all))
        numbers << r.number;
    EXPECT_EQ(numbers, (QStringList{"1", "2", "3"}));

    auto none = listPerson("3", "Nix", "None");
    add(only);
    add(all);
    add(none);
    ModelChecks checks(&contacts);
    contacts.setShouldExpandPhoneNumber(true);
    contacts.reloadPhonebookRecords();
    const QModelIndex nSection = listSectionIndex(contacts, "N");
    ASSERT_TRUE(nSection.isValid());
    const QModelIndex nix = contacts.index(0, 0, nSection);
    EXPECT_EQ(contacts.recordAt(nix)->recordId(), "3");
    EXPECT_TRUE(contacts.hasChildren(nix)); // expandable, without children
    EXPECT_EQ(contacts.rowCount(nix), 0);
    const QModelIndex otto = contacts.index(0, 0, listSectionIndex(contacts, "O"));
    ASSERT_EQ(contacts.rowCount(otto), 1);
    const QModelIndex row = contacts.index(0, 0, otto);
    EXPECT_EQ(row.data(ContactOutlineModel::ItemKindRole).toInt(), ContactOutlineModel::NumberItem);
    EXPECT_EQ(row.data(ContactOutlineModel::NumberRole).toString(), "555");
    EXPECT_EQ(row.parent(), otto);
    EXPECT_FALSE(contacts.recordAt(row));

    // Search results expand the same way.
    contacts.setIsSearching(true);
    contacts.searchPhonebookRecords("alle");
    ASSERT_EQ(contacts.rowCount(), 1);
    EXPECT_EQ(contacts.rowCount(contacts.index(0, 0)), 3);
    EXPECT_EQ(checks.problems(), QStringList());
}

// Expansion switched after the list is loaded (the tab's list carries no number rows): turned on, every
// person of the sections and of the results has its rows; a reload and a search keep them; turned off, none.
TEST_F(ServerPhonebookListTest, NumberRowsFollowExpansionSwitchedAfterLoading)
{
    auto otto = listPerson("1", "Otto", "Other");
    otto->setPhoneNum("100");
    otto->setMobileNumber("200");
    auto olga = listPerson("2", "Olga", "Other");
    olga->setOtherNumber("300");
    add(otto);
    add(olga);
    ModelChecks checks(&contacts);
    contacts.reloadPhonebookRecords();
    contacts.searchPhonebookRecords("o");
    const auto numbersOf = [&](const QModelIndex &person) {
        QStringList out;
        for (int i = 0; i < contacts.rowCount(person); ++i)
            out << contacts.index(i, 0, person).data(ContactOutlineModel::NumberRole).toString();
        return out;
    };
    const QModelIndex o = listSectionIndex(contacts, "O");
    ASSERT_EQ(listIdsIn(contacts, o), (QStringList{"2", "1"}));
    EXPECT_EQ(contacts.rowCount(contacts.index(0, 0, o)), 0);

    struct Step {
        const char *what;
        bool expand;
        bool searching;
        QStringList olga;
        QStringList otto;
    };
    const Step steps[] = {
        {"on, sections", true, false, {"300"}, {"100", "200"}},
        {"on, results", true, true, {"300"}, {"100", "200"}},
        {"off, results", false, true, {}, {}},
        {"off, sections", false, false, {}, {}},
        {"on again, sections", true, false, {"300"}, {"100", "200"}},
    };
    for (const Step &step : steps) {
        contacts.setShouldExpandPhoneNumber(step.expand);
        contacts.setIsSearching(step.searching);
        const QModelIndex parent = step.searching ? QModelIndex() : listSectionIndex(contacts, "O");
        ASSERT_EQ(listIdsIn(contacts, parent), (QStringList{"2", "1"})) << step.what;
        EXPECT_EQ(numbersOf(contacts.index(0, 0, parent)), step.olga) << step.what;
        EXPECT_EQ(numbersOf(contacts.index(1, 0, parent)), step.otto) << step.what;
    }

    // Expanded, a reload over a changed number and a new search keep every person's rows.
    olga->setOtherNumber("301");
    contacts.reloadPhonebookRecords();
    EXPECT_EQ(numbersOf(contacts.index(0, 0, listSectionIndex(contacts, "O"))), QStringList{"301"});
    EXPECT_EQ(numbersOf(contacts.index(1, 0, listSectionIndex(contacts, "O"))), (QStringList{"100", "200"}));
    contacts.setIsSearching(true);
    contacts.searchPhonebookRecords("tt");
    ASSERT_EQ(listIdsIn(contacts), QStringList{"1"});
    EXPECT_EQ(numbersOf(contacts.index(0, 0)), (QStringList{"100", "200"}));
    EXPECT_EQ(checks.problems(), QStringList());
}

// A reload leaves the search texts to be made behind the list, on a worker thread; a search that comes first
// makes the rest at once. Either way the search finds the records as the reload left
// them, and a refresh makes texts only for what changed.
TEST_F(ServerPhonebookListTest, SearchTextsAreMadeBehindTheList)
{
    // More records than one slice holds, so the work takes several turns.
    for (int i = 0; i < 2500; ++i)
        add(listPerson(QString::number(i), QStringLiteral("Name%1").arg(i), i % 2 ? "Odd" : "Even"));
    ModelChecks checks(&contacts);
    contacts.reloadPhonebookRecords();
    EXPECT_TRUE(contacts.isPreparingSearch());

    // Typed at once: the search makes every text first.
    contacts.searchPhonebookRecords("name249");
    EXPECT_FALSE(contacts.isPreparingSearch());
    // Phonebook sort order: the family name first.
    EXPECT_EQ(recordIds(contacts.searchResults()),
              (QStringList{"2490", "2492", "2494", "2496", "2498", "249", "2491", "2493", "2495", "2497", "2499"}));

    // A refresh after one change: the worker makes the changed record's text, and the search finds the change.
    manager->recordWithId("7")->setLastName("Seventh");
    contacts.reloadPhonebookRecords();
    EXPECT_TRUE(contacts.isPreparingSearch());
    ASSERT_EVENTUALLY(contacts.isPreparingSearch(), false);
    // A reload with nothing changed has nothing to make.
    contacts.reloadPhonebookRecords();
    EXPECT_FALSE(contacts.isPreparingSearch());
    contacts.searchPhonebookRecords("seventh");
    EXPECT_EQ(recordIds(contacts.searchResults()), QStringList{"7"});
    contacts.searchPhonebookRecords("odd", QVKMainScreenSearchFilter::name);
    EXPECT_EQ(contacts.searchResults().size(), 1249); // every odd identifier but 7
    EXPECT_EQ(checks.problems(), QStringList());
}

// A screen's reload of a large phonebook: the records' fields are copied one slice per turn of the event loop,
// so the list stays as it was until the reload lands, turns later, in one step. A record of a later slice
// changed before its turn comes is copied as changed; the owner's next reload brings every change. A search
// typed meanwhile is made again over the new list. Records are changed in place while the worker files the
// copies (under ThreadSanitizer this shows that the worker reads no record), and at the end the list is the
// one a reload at once makes.
TEST_F(ServerPhonebookListTest, ABackgroundReloadCopiesASlicePerTurnAndLandsInOneStep)
{
    const int n = int(3 * QVCorvantaContacts::kReloadSlice + 1);
    std::vector<QVXPhonebookRecordPtr> records;
    for (int i = 0; i < n; ++i) {
        records.push_back(listPerson(QString::number(i), QStringLiteral("Name%1").arg(i), i % 2 ? "Odd" : "Even"));
        if (i < 10)
            add(records.back());
    }
    ModelChecks checks(&contacts);
    ModelSignalCounts counts(&contacts);
    contacts.reloadPhonebookRecords();
    ASSERT_EQ(contacts.contacts().size(), 10);
    const QStringList before = listIdsIn(contacts, listSectionIndex(contacts, "N"));
    for (int i = 10; i < n; ++i)
        add(records[size_t(i)]);
    counts.clear();

    contacts.reloadPhonebookRecordsInBackground();
    EXPECT_TRUE(contacts.isReloading());
    EXPECT_TRUE(contacts.isPreparingSearch());
    // Copied at once: the first slice (a record new to the list among them). The last record's slice comes
    // turns later.
    records[10]->setLastName("Renamed");
    records[size_t(n - 1)]->setLastName("Renamed");
    contacts.searchPhonebookRecords("renamed");
    EXPECT_TRUE(contacts.searchResults().isEmpty()); // the list as it was knows no such name
    for (int turn = 0; turn < 2; ++turn) {
        QCoreApplication::processEvents();
        EXPECT_TRUE(contacts.isReloading()) << turn;
        EXPECT_EQ(contacts.contacts().size(), 10) << turn;
        EXPECT_EQ(listIdsIn(contacts, listSectionIndex(contacts, "N")), before) << turn;
    }
    EXPECT_EQ(counts.resets.count() + counts.inserted.count() + counts.removed.count() + counts.changed.count(), 0);

    // Changed in place on this thread until the reload lands.
    int edits = 0;
    const auto editOnce = [&] {
        const int edit = edits++;
        records[size_t(edit % n)]->setCompany(QStringLiteral("Company%1").arg(edits));
        return contacts.isReloading();
    };
    ASSERT_EVENTUALLY(editOnce(), false, 30000);
    EXPECT_FALSE(contacts.isPreparingSearch());
    EXPECT_EQ(counts.resets.count(), 0);
    EXPECT_EQ(contacts.contacts().size(), n);
    // The search made again over the new list: the last record as changed, the one of the first slice as the
    // slice had it.
    EXPECT_EQ(recordIds(contacts.searchResults()), QStringList{QString::number(n - 1)});

    // The owner's next reload brings the other change too.
    contacts.reloadPhonebookRecordsInBackground();
    contacts.searchPhonebookRecords("renamed");
    ASSERT_EVENTUALLY(contacts.isReloading(), false, 30000);
    EXPECT_EQ(recordIds(contacts.searchResults()), (QStringList{"10", QString::number(n - 1)}));

    QVCorvantaContacts fresh;
    fresh.setPhonebookManager(manager.get());
    fresh.reloadPhonebookRecords();
    ASSERT_EQ(listTopTexts(contacts), listTopTexts(fresh));
    for (int s = 0; s < fresh.rowCount(); ++s)
        EXPECT_EQ(listIdsIn(contacts, contacts.index(s, 0)), listIdsIn(fresh, fresh.index(s, 0))) << s;
    for (const char *keyword : {"odd", "name1999", "company"}) {
        contacts.searchPhonebookRecords(keyword);
        fresh.searchPhonebookRecords(keyword);
        EXPECT_EQ(recordIds(contacts.searchResults()), recordIds(fresh.searchResults())) << keyword;
    }
    EXPECT_EQ(checks.problems(), QStringList());
}

// A background reload takes the records from the manager a slice at a time too: one removed before its slice
// comes is left out, one added after the start waits for the next reload, and one already taken lands as
// taken. A manager gone before the last slice leaves the list as it was.
TEST_F(ServerPhonebookListTest, ABackgroundReloadTakesTheRecordsASliceAtATime)
{
    const int n = int(3 * QVCorvantaContacts::kReloadSlice + 1);
    for (int i = 0; i < n; ++i)
        add(listPerson(QString::number(i), QStringLiteral("Name%1").arg(i), "Family"));
    contacts.reloadPhonebookRecordsInBackground();
    ASSERT_TRUE(contacts.isReloading());
    // Record 0 is in the first slice, taken at once; the last one's slice comes turns later.
    manager->removeRecord(manager->recordWithId("0"), false);
    manager->removeRecord(manager->recordWithId(QString::number(n - 1)), false);
    add(listPerson("new", "Newcomer", "Family"));
    ASSERT_EVENTUALLY(contacts.isReloading(), false, 30000);
    QStringList ids = recordIds(contacts.contacts());
    EXPECT_EQ(ids.size(), n - 1);
    EXPECT_EQ(ids.first(), "0");
    EXPECT_EQ(ids.last(), QString::number(n - 2));
    contacts.searchPhonebookRecords("newcomer");
    EXPECT_TRUE(contacts.searchResults().isEmpty());

    contacts.reloadPhonebookRecordsInBackground();
    ASSERT_EVENTUALLY(contacts.isReloading(), false, 30000);
    ids = recordIds(contacts.contacts());
    EXPECT_EQ(ids.size(), n - 1);
    EXPECT_EQ(ids.first(), "1");
    EXPECT_EQ(ids.last(), "new");
    contacts.searchPhonebookRecords("newcomer");
    EXPECT_EQ(recordIds(contacts.searchResults()), QStringList{"new"});

    // The manager goes while the reload is under way: nothing lands, the list stays.
    contacts.reloadPhonebookRecordsInBackground();
    ASSERT_TRUE(contacts.isReloading());
    manager.reset();
    ASSERT_EVENTUALLY(contacts.isReloading(), false, 30000);
    EXPECT_EQ(recordIds(contacts.contacts()), ids);
}

// A reload at once outdates one under way in the background: what it showed stays. A small phonebook is
// reloaded at once in either case.
TEST_F(ServerPhonebookListTest, AReloadAtOnceOutdatesABackgroundOne)
{
    const int n = int(QVCorvantaContacts::kReloadSlice + 1);
    for (int i = 0; i < n; ++i)
        add(listPerson(QString::number(i), QStringLiteral("Name%1").arg(i), "Family"));
    contacts.reloadPhonebookRecordsInBackground();
    ASSERT_TRUE(contacts.isReloading());
    EXPECT_EQ(contacts.contacts().size(), 0);
    manager->removeRecord(manager->recordWithId("3"), false);
    contacts.reloadPhonebookRecords();
    EXPECT_FALSE(contacts.isReloading());
    EXPECT_EQ(contacts.contacts().size(), n - 1);
    // Nothing lands after it (the pool finishes whatever it was given).
    for (int turn = 0; turn < 5; ++turn)
        QCoreApplication::processEvents();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(contacts.contacts().size(), n - 1);

    manager->removeRecord(manager->recordWithId("4"), false);
    contacts.reloadPhonebookRecordsInBackground();
    EXPECT_FALSE(contacts.isReloading());
    EXPECT_EQ(contacts.contacts().size(), n - 2);
}

TEST_F(ServerPhonebookListTest, RowsFollowTheSearchingFlagAlone)
{
    for (int i = 0; i < 30; ++i)
        add(listPerson(QString::number(100 + i), QStringLiteral("Anna%1").arg(i), "Young"));
    add(listPerson("200", "Bert", "Young"));
    ModelChecks checks(&contacts);
    contacts.reloadPhonebookRecords();

    // Results exist but the owner says it is not searching: the sections are shown, whole.
    contacts.searchPhonebookRecords("bert");
    EXPECT_FALSE(contacts.isSearching());
    EXPECT_EQ(listTopTexts(contacts), (QStringList{"A", "B"}));
    const QModelIndex a = listSectionIndex(contacts, "A");
    EXPECT_EQ(contacts.rowCount(a), 30);
    EXPECT_EQ(contacts.recordAt(contacts.index(29, 0, a))->firstName(), "Anna9");
    EXPECT_EQ(contacts.index(0, 0, a).data(ContactOutlineModel::ItemKindRole).toInt(), ContactOutlineModel::PersonItem);

    contacts.setIsSearching(true);
    EXPECT_EQ(listIdsIn(contacts), QStringList{"200"});
    // Searching with no results: no rows at all.
    contacts.searchPhonebookRecords("");
    EXPECT_EQ(contacts.rowCount(), 0);
    EXPECT_FALSE(contacts.index(0, 0).isValid());
    contacts.setIsSearching(false);
    EXPECT_EQ(contacts.rowCount(), 2);
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(ServerPhonebookListTest, ReloadSignalsExactlyWhatChanged)
{
    std::vector<QVXPhonebookRecordPtr> records;
    for (int i = 0; i < 300; ++i) {
        auto r = listPerson(QString::number(1000 + i), QString(QChar(u'A' + i % 26)) + QStringLiteral("name%1").arg(i),
                            "Family");
        r->setPhoneNum(QString::number(5000 + i));
        records.push_back(r);
        add(r);
    }
    ModelChecks checks(&contacts);
    ModelSignalCounts counts(&contacts);
    contacts.setShouldExpandPhoneNumber(true);
    contacts.reloadPhonebookRecords();
    ASSERT_EQ(contacts.rowCount(), 26);

    // A selected record and the view's place stay across a refresh that changes nothing.
    QItemSelectionModel selection(&contacts);
    const QModelIndex cSection = listSectionIndex(contacts, "C");
    const QPersistentModelIndex selected = contacts.index(3, 0, cSection);
    const QString selectedId = contacts.recordAt(selected)->recordId();
    selection.select(selected, QItemSelectionModel::Select);
    counts.clear();
    contacts.reloadPhonebookRecords();
    EXPECT_EQ(counts.resets.count() + counts.inserted.count() + counts.removed.count() + counts.changed.count(), 0);

    // One record's number changes: one dataChanged for its number row, nothing else.
    records[5]->setPhoneNum("9999");
    contacts.reloadPhonebookRecords();
    EXPECT_EQ(counts.resets.count(), 0);
    EXPECT_EQ(counts.inserted.count(), 0);
    EXPECT_EQ(counts.removed.count(), 0);
    ASSERT_EQ(counts.changed.count(), 2); // the record and its number row
    const QModelIndex changedRecord = counts.changed.at(1).at(0).value<QModelIndex>();
    EXPECT_EQ(contacts.recordAt(changedRecord), records[5]);
    counts.clear();

    // A rename moves one record into another section: one removal, one insertion.
    records[2]->setFirstName("Zoë"); // was in "C"
    contacts.reloadPhonebookRecords();
    EXPECT_EQ(counts.resets.count(), 0);
    EXPECT_EQ(counts.removed.count(), 1);
    EXPECT_EQ(counts.inserted.count(), 1);
    EXPECT_TRUE(selected.isValid());
    EXPECT_EQ(contacts.recordAt(selected)->recordId(), selectedId);
    EXPECT_TRUE(selection.isSelected(selected));
    counts.clear();

    // Records removed and added, a section emptied and a new one made, a number added.
    for (int i = 0; i < 300; i += 26)
        manager->removeRecord(records[size_t(i)], false); // every "A…" record: "A" goes
    add(listPerson("1", "Østen", "New"));                 // "#"
    add(listPerson("2", "Cecil", "New"));
    records[7]->setMobileNumber("0170");
    contacts.reloadPhonebookRecords();
    EXPECT_EQ(counts.resets.count(), 0);
    EXPECT_EQ(contacts.sortedIndex().first(), "#");
    EXPECT_FALSE(contacts.sortedIndex().contains("A"));
    EXPECT_EQ(contacts.recordAt(selected)->recordId(), selectedId);

    // The whole model still answers what a fresh one built from the same records does.
    QVCorvantaContacts fresh;
    fresh.setPhonebookManager(manager.get());
    fresh.setShouldExpandPhoneNumber(true);
    fresh.reloadPhonebookRecords();
    ASSERT_EQ(listTopTexts(contacts), listTopTexts(fresh));
    for (int s = 0; s < fresh.rowCount(); ++s) {
        const QModelIndex mine = contacts.index(s, 0);
        const QModelIndex theirs = fresh.index(s, 0);
        ASSERT_EQ(listIdsIn(contacts, mine), listIdsIn(fresh, theirs)) << theirs.data().toString().toStdString();
        for (int r = 0; r < fresh.rowCount(theirs); ++r)
            EXPECT_EQ(contacts.rowCount(contacts.index(r, 0, mine)), fresh.rowCount(fresh.index(r, 0, theirs)));
    }

    // While searching, a reload changes the result rows' data, not the results.
    contacts.setIsSearching(true);
    contacts.searchPhonebookRecords("family");
    const int shown = contacts.rowCount();
    counts.clear();
    records[9]->setCompany("Elsewhere");
    contacts.reloadPhonebookRecords();
    EXPECT_EQ(counts.resets.count() + counts.inserted.count() + counts.removed.count(), 0);
    EXPECT_EQ(counts.changed.count(), 1);
    EXPECT_EQ(contacts.rowCount(), shown);

    // Narrowing a search removes rows; widening inserts them.
    contacts.searchPhonebookRecords("name1");
    EXPECT_EQ(counts.resets.count(), 0);
    contacts.searchPhonebookRecords("family");
    EXPECT_EQ(counts.resets.count(), 0);
    EXPECT_EQ(contacts.rowCount(), shown);
    EXPECT_EQ(checks.problems(), QStringList());
}
