// The address-book list as an item model, fed with contact lists as the provider hands them over: sections in
// both sort orders, their order, number rows, rows that follow the searching flag, exact change signals.
#include "directory/ContactNameOrder.h"
#include "directory/QVLocalContacts.h"
#include "directory/TurnBudget.h"
#include "foundation/UserDefaults.h"
#include "support/ModelChecks.h"
#include "support/TestKit.h"

#include <QItemSelectionModel>
#include <QLocale>
#include <QPersistentModelIndex>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Builds a contact whose fullName is the given and family names joined with a blank and trimmed,
// so ("", "Clark") gives "Clark". Pronunciations and numbers are empty unless passed.
LocalContact localPerson(const QString &id, const QString &given, const QString &family,
                         const QString &phoneticGiven = {}, const QString &phoneticFamily = {},
                         const QList<LocalContactPhoneNumber> &numbers = {})
{
    LocalContact c;
    c.identifier = id;
    c.givenName = given;
    c.familyName = family;
    c.phoneticGivenName = phoneticGiven;
    c.phoneticFamilyName = phoneticFamily;
    c.fullName = (given + QLatin1Char(' ') + family).trimmed();
    c.phoneNumbers = numbers;
    return c;
}

void setLocalSortOrder(const char *order)
{
    // The models read this setting when they reload or search, not when it is written.
    StandardDefaults().setString(ContactNameOrder::sortOrderSettingKey(), QString::fromLatin1(order));
}

// Gives the display texts of the top-level rows: section titles when not searching, result rows
// while searching.
QStringList localTopTexts(const QAbstractItemModel &m)
{
    QStringList out;
    for (int i = 0; i < m.rowCount(); ++i)
        out << m.index(i, 0).data().toString();
    return out;
}

QStringList localIdsIn(const QVLocalContacts &m, const QModelIndex &parent = {})
{
    // contactAt is dereferenced without a check, so every row under parent must be a contact row.
    QStringList out;
    for (int i = 0; i < m.rowCount(parent); ++i)
        out << m.contactAt(m.index(i, 0, parent))->identifier;
    return out;
}

QModelIndex localSectionIndex(const QVLocalContacts &m, const QString &title)
{
    // Returns an invalid index if no title matches, and as a parent that lists the top level.
    for (int i = 0; i < m.rowCount(); ++i) {
        if (m.index(i, 0).data().toString() == title)
            return m.index(i, 0);
    }
    return {};
}

// Where each contact is filed ("-": in no section).
QHash<QString, QString> localFiling(const QVLocalContacts &m)
{
    QHash<QString, QString> where;
    // Every contact starts as "-". Those listed in contactsWithIndex are then overwritten with
    // their section's key.
    for (const LocalContact &c : m.contacts())
        where.insert(c.identifier, QStringLiteral("-"));
    const auto sections = m.contactsWithIndex();
    for (auto it = sections.begin(); it != sections.end(); ++it) {
        for (const LocalContact &c : it.value())
            where.insert(c.identifier, it.key());
    }
    return where;
}

class LocalContactsListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        previousLocale = QLocale();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    void TearDown() override { QLocale::setDefault(previousLocale); }

    QLocale previousLocale;
    // This one model is shared by all the steps of a test, so earlier steps set up the state that
    // later ones change.
    QVLocalContacts contacts;
};

} // namespace

TEST_F(LocalContactsListTest, SectionsInBothSortOrders)
{
    // The company has only fullName and organization, with no given or family name.
    LocalContact company;
    company.identifier = "acme";
    company.fullName = "Acme Ltd";
    company.organization = "Acme Ltd";
    const LocalContactList list = {
        localPerson("anna", "Anna", "Young"),
        localPerson("ben", "Ben", ""),                    // given name only
        localPerson("clark", "", "Clark"),                // family name only
        localPerson("dora", "Dora", "Quist", "Kira", ""), // a pronunciation of the given name only
        localPerson("emile", "Émile", "Zola"),            // an accented capital
        localPerson("seven", "7even", "Oak"),             // a digit
        company,                                          // no names at all
        localPerson("blank", " \t", "\tIvy"),             // a given name of blanks
        localPerson("sam", "Sam", "Ezra", "", "えら"),    // kana outside a Japanese interface
        localPerson("hugo", "hugo", "ßimon", "", ""),     // a two-letter upper case
        localPerson("plain", "Pat", "Lane", "", ""),      // family order without pronunciation: by the name
    };
    struct Case {
        const char *order;
        QHash<QString, QString> filed;
        QStringList titles;
    };
    // The expected results can be traced from the data. In given order, "7even" and "Émile" go
    // under "#", dora under "K" by her given-name pronunciation, and clark (no given name) and
    // blank (blanks only) under none. In family order, "ßimon" goes under "SS", the kana
    // pronunciation under "#", "\tIvy" under "I", and ben under none.
    const Case cases[] = {
        {"givenName",
         {{"anna", "A"},
          {"ben", "B"},
          {"clark", "-"},
          {"dora", "K"},
          {"emile", "#"},
          {"seven", "#"},
          {"acme", "-"},
          {"blank", "-"},
          {"sam", "S"},
          {"hugo", "H"},
          {"plain", "P"}},
         {"#", "A", "B", "H", "K", "P", "S"}},
        {"familyName",
         {{"anna", "Y"},
          {"ben", "-"},
          {"clark", "C"},
          {"dora", "Q"},
          {"emile", "Z"},
          {"seven", "O"},
          {"acme", "-"},
          {"blank", "I"},
          {"sam", "#"},
          {"hugo", "SS"},
          {"plain", "L"}},
         {"#", "C", "I", "L", "O", "Q", "SS", "Y", "Z"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.order);
        setLocalSortOrder(c.order);
        // Each order gets a fresh model and its own checks, so sections from the first order
        // cannot carry over.
        QVLocalContacts model;
        ModelChecks checks(&model);
        model.reloadLocalContacts(list);
        EXPECT_EQ(localFiling(model), c.filed);
        EXPECT_EQ(model.sortedIndex(), c.titles);
        EXPECT_EQ(localTopTexts(model), c.titles);
        // The plain contact list keeps the order it was handed in, whatever the sort order.
        EXPECT_EQ(model.contacts(), list);
        // Contacts in no section are still found.
        model.searchLocalContacts(c.filed.value("ben") == "-" ? "ben" : "clark");
        // The search looks for the contact that is in no section under the current order: ben in
        // family order, clark in given order.
        EXPECT_EQ(model.searchResults().size(), 1);
        EXPECT_EQ(checks.problems(), QStringList());
    }
}

TEST_F(LocalContactsListTest, SectionsAndResultsInTheSortOrder)
{
    // All given names start with "b", so in given order every contact lands in "B".
    const LocalContactList list = {
        localPerson("bob", "bob", "Zeta"),   localPerson("bjorn", "Björn", "Alpha"),
        localPerson("beth", "Beth", "Moss"), localPerson("bea", "Bea", "Moss", "", "Amos"),
        localPerson("ben2", "Ben", "Moss"),  localPerson("ben1", "Ben", "Moss"),
    };
    setLocalSortOrder("givenName");
    ModelChecks checks(&contacts);
    contacts.reloadLocalContacts(list);
    // Case and accents do not decide before the letters do; equal names keep the identifiers' order.
    EXPECT_EQ(localIdsIn(contacts, localSectionIndex(contacts, "B")),
              (QStringList{"bea", "ben1", "ben2", "beth", "bjorn", "bob"}));

    // The new order is not applied until something reads the setting again, in this case the
    // search below.
    setLocalSortOrder("familyName");
    contacts.setIsSearching(true);
    contacts.searchLocalContacts("b"); // the order is read afresh by the search
    // Family order: "Alpha", then bea by the pronunciation "Amos", then the three "Moss" by given
    // name with ben1 before ben2 by identifier, then "Zeta".
    EXPECT_EQ(localIdsIn(contacts), (QStringList{"bjorn", "bea", "ben1", "ben2", "beth", "bob"}));
    contacts.setIsSearching(false);
    contacts.reloadLocalContacts(list);
    EXPECT_EQ(contacts.sortedIndex(), (QStringList{"A", "M", "Z"}));
    // bea is filed under "A" by her family-name pronunciation, not under "M" by her family name.
    EXPECT_EQ(localIdsIn(contacts, localSectionIndex(contacts, "A")), (QStringList{"bjorn", "bea"}));
    EXPECT_EQ(localIdsIn(contacts, localSectionIndex(contacts, "M")), (QStringList{"ben1", "ben2", "beth"}));
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(LocalContactsListTest, NumberRows)
{
    // The label wrapped in "_$!<" and ">!$_" shows as "Mobile", and a null label as an empty
    // string, as expected shows.
    const LocalContact labelled =
        localPerson("ann", "Ann", "Smith", {}, {},
                    {{"_$!<Mobile>!$_", "+852 5512 3499"}, {QString(), "*77#"}, {"Work", "555-0100"}});
    const QList<PhoneNumberRow> expected = {{"Mobile", "+852 5512 3499"}, {"", "*77#"}, {"Work", "555-0100"}};
    EXPECT_EQ(phoneNumberRows(labelled), expected);

    ModelChecks checks(&contacts);
    // Expansion is set before the reload, so contact rows get number rows as children.
    contacts.setShouldExpandPhoneNumber(true);
    contacts.reloadLocalContacts({labelled, localPerson("nix", "Nix", "None")});
    const QModelIndex ann = contacts.index(0, 0, localSectionIndex(contacts, "S"));
    ASSERT_EQ(contacts.rowCount(ann), 3);
    const QModelIndex second = contacts.index(1, 0, ann);
    EXPECT_EQ(second.data(ContactOutlineModel::ItemKindRole).toInt(), ContactOutlineModel::NumberItem);
    EXPECT_EQ(second.data(ContactOutlineModel::NumberLabelRole).toString(), "");
    EXPECT_EQ(second.data(ContactOutlineModel::NumberRole).toString(), "*77#");
    EXPECT_EQ(second.parent(), ann);
    // Number rows carry no contact, so contactAt gives nothing for them.
    EXPECT_FALSE(contacts.contactAt(second));
    EXPECT_EQ(ann.data(QVLocalContacts::ContactRole).value<LocalContact>(), labelled);
    // The display text of a contact row is given name plus family name.
    EXPECT_EQ(ann.data().toString(), contacts.contactAt(ann)->givenName + " Smith");

    const QModelIndex nix = contacts.index(0, 0, localSectionIndex(contacts, "N"));
    // With expansion on, a contact without numbers still says it has children, but it reports zero
    // rows.
    EXPECT_TRUE(contacts.hasChildren(nix)); // expandable, without children
    EXPECT_EQ(contacts.rowCount(nix), 0);

    // Turning expansion off changes hasChildren right away, without a reload.
    contacts.setShouldExpandPhoneNumber(false);
    EXPECT_FALSE(contacts.hasChildren(contacts.index(0, 0, localSectionIndex(contacts, "S"))));
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(LocalContactsListTest, RowsFollowTheSearchingFlagAlone)
{
    LocalContactList list;
    // Thirty contacts a00 to a29, all named "Anna…" and "Andersson", so they go under "A" in
    // either sort order.
    for (int i = 0; i < 30; ++i)
        list << localPerson(QStringLiteral("a%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("Anna%1").arg(i),
                            "Andersson");
    list << localPerson("bert", "Bert", "Berg");
    ModelChecks checks(&contacts);
    contacts.reloadLocalContacts(list);

    // Results exist but the owner says it is not searching: the sections are shown, whole.
    contacts.searchLocalContacts("bert");
    // Searching alone does not set the flag, so the rows remain the sections.
    EXPECT_FALSE(contacts.isSearching());
    EXPECT_EQ(localTopTexts(contacts), (QStringList{"A", "B"}));
    const QModelIndex a = localSectionIndex(contacts, "A");
    // The section holds all 30 contacts, and the last one is a person row.
    EXPECT_EQ(contacts.rowCount(a), 30);
    EXPECT_EQ(contacts.index(29, 0, a).data(ContactOutlineModel::ItemKindRole).toInt(),
              ContactOutlineModel::PersonItem);

    contacts.setIsSearching(true);
    // Setting the flag alone brings up the results of the earlier search for "bert".
    EXPECT_EQ(localIdsIn(contacts), QStringList{"bert"});
    // Searching with no results: no rows at all, and none of the sections' either.
    contacts.searchLocalContacts("");
    // An empty keyword gives no results, so no rows exist and index(0, 0) is invalid.
    EXPECT_EQ(contacts.rowCount(), 0);
    EXPECT_FALSE(contacts.index(0, 0).isValid());
    contacts.setIsSearching(false);
    // Clearing the flag brings the sections back, whole.
    EXPECT_EQ(localTopTexts(contacts), (QStringList{"A", "B"}));
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(LocalContactsListTest, ReloadSignalsExactlyWhatChanged)
{
    LocalContactList list;
    // There are 200 contacts whose given names begin with 'A' + i % 26, so every letter gets 7 or
    // 8; i = 2 gives "Cname2". Each has one number, 5000 + i.
    for (int i = 0; i < 200; ++i)
        list << localPerson(QStringLiteral("id%1").arg(i),
                            QString(QChar(u'A' + i % 26)) + QStringLiteral("name%1").arg(i), "Family", {}, {},
                            {{"Mobile", QString::number(5000 + i)}});
    setLocalSortOrder("givenName");
    ModelChecks checks(&contacts);
    ModelSignalCounts counts(&contacts);
    contacts.setShouldExpandPhoneNumber(true);
    contacts.reloadLocalContacts(list);
    ASSERT_EQ(contacts.rowCount(), 26);

    QItemSelectionModel selection(&contacts);
    // The selection is placed on the fourth contact of "C" and is followed through every reload
    // below.
    const QPersistentModelIndex selected = contacts.index(3, 0, localSectionIndex(contacts, "C"));
    const QString selectedId = contacts.contactAt(selected)->identifier;
    selection.select(selected, QItemSelectionModel::Select);

    // A new load of the same cards (new objects, equal contents): nothing at all.
    counts.clear();
    LocalContactList again = list;
    // detach() gives again its own copy of the elements, so sameness must be found by comparing
    // contents.
    again.detach();
    contacts.reloadLocalContacts(again);
    EXPECT_EQ(counts.resets.count() + counts.inserted.count() + counts.removed.count() + counts.changed.count()
                  + counts.moved.count() + counts.layouts.count(),
              0);

    // One contact's number changes: its row and its number row, nothing else.
    list[5].phoneNumbers[0].value = "9999";
    // For id5 two dataChanged are expected, and the second, at(1), is its contact row.
    contacts.reloadLocalContacts(list);
    EXPECT_EQ(counts.resets.count() + counts.inserted.count() + counts.removed.count() + counts.layouts.count(), 0);
    ASSERT_EQ(counts.changed.count(), 2);
    EXPECT_EQ(contacts.contactAt(counts.changed.at(1).at(0).value<QModelIndex>())->identifier, "id5");
    counts.clear();

    // One contact's picture changes: one dataChanged for its row.
    list[6].picture = QByteArray("new picture");
    // A new picture touches only the contact row, because number rows do not show the picture.
    contacts.reloadLocalContacts(list);
    EXPECT_EQ(counts.resets.count() + counts.inserted.count() + counts.removed.count(), 0);
    ASSERT_EQ(counts.changed.count(), 1);
    EXPECT_EQ(contacts.contactAt(counts.changed.at(0).at(0).value<QModelIndex>())->identifier, "id6");
    counts.clear();

    // A rename moves one contact into another section: one removal, one insertion; the selection stays.
    list[2].givenName = "Zoë"; // was in "C"
    // The renamed contact leaves its section and joins another, which shows as one removal and one
    // insertion, with no reset.
    contacts.reloadLocalContacts(list);
    EXPECT_EQ(counts.resets.count(), 0);
    EXPECT_EQ(counts.removed.count(), 1);
    EXPECT_EQ(counts.inserted.count(), 1);
    // The persistent index still points to the same contact, and the selection model still holds
    // it.
    EXPECT_EQ(contacts.contactAt(selected)->identifier, selectedId);
    EXPECT_TRUE(selection.isSelected(selected));
    counts.clear();

    // Contacts removed and added (the book lists them in another order too): still no reset.
    LocalContactList changed;
    // Walking the list backwards hands the contacts over in another order, and i % 26 == 0 drops
    // every "A…" contact.
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        if (i % 26 != 0) // every "A…" contact goes, and "A" with them
            changed << list.at(i);
    }
    // "Østen" lands under "#", which comes first, and "Cecil" joins "C".
    changed << localPerson("new1", "Østen", "New") << localPerson("new2", "Cecil", "New");
    contacts.reloadLocalContacts(changed);
    EXPECT_EQ(counts.resets.count(), 0);
    EXPECT_EQ(contacts.sortedIndex().first(), "#");
    EXPECT_FALSE(contacts.sortedIndex().contains("A"));
    EXPECT_EQ(contacts.contactAt(selected)->identifier, selectedId);

    // The whole model answers what a fresh one built from the same list does.
    QVLocalContacts fresh;
    fresh.setShouldExpandPhoneNumber(true);
    fresh.reloadLocalContacts(changed);
    ASSERT_EQ(localTopTexts(contacts), localTopTexts(fresh));
    for (int s = 0; s < fresh.rowCount(); ++s) {
        const QModelIndex mine = contacts.index(s, 0);
        const QModelIndex theirs = fresh.index(s, 0);
        ASSERT_EQ(localIdsIn(contacts, mine), localIdsIn(fresh, theirs)) << theirs.data().toString().toStdString();
        for (int r = 0; r < fresh.rowCount(theirs); ++r) {
            EXPECT_EQ(contacts.index(r, 0, mine).data(), fresh.index(r, 0, theirs).data());
            EXPECT_EQ(contacts.rowCount(contacts.index(r, 0, mine)), fresh.rowCount(fresh.index(r, 0, theirs)));
        }
    }

    // While searching, a reload changes the result rows' data, not the results; a result whose card went
    // away stays until the next search.
    contacts.setIsSearching(true);
    // Every remaining contact's family name contains "family" once case is ignored, so all of them
    // become results.
    contacts.searchLocalContacts("family");
    const int shown = contacts.rowCount();
    counts.clear();
    // The first card is renamed and the second is removed. Only the renamed one should send
    // dataChanged, and the row count stays the same.
    changed[0].familyName = "Families";
    changed.removeAt(1);
    contacts.reloadLocalContacts(changed);
    EXPECT_EQ(counts.resets.count() + counts.inserted.count() + counts.removed.count(), 0);
    EXPECT_EQ(counts.changed.count(), 1);
    EXPECT_EQ(contacts.rowCount(), shown);
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(LocalContactsListTest, NothingWithoutAProvider)
{
    ModelChecks checks(&contacts);
    contacts.reloadLocalContacts({localPerson("ann", "Ann", "Smith")});
    // Without a provider the reload does nothing, so the list loaded just before stays.
    contacts.reloadLocalContacts(); // no provider: the list stays
    EXPECT_EQ(contacts.contacts().size(), 1);
    EXPECT_EQ(contacts.sortedIndex(), QStringList{"S"});
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(LocalContactsListTest, AReloadInSlicesFilesWhatAReloadAtOnceFiles)
{
    LocalContactList list;
    for (int i = 0; i < 300; ++i)
        list << localPerson(QStringLiteral("id%1").arg(i), QString(QChar(u'A' + (i * 7) % 26)) + "name",
                            QStringLiteral("Family%1").arg(i % 10), {}, {}, {{"Mobile", QString::number(7000 + i)}});
    setLocalSortOrder("givenName");
    TurnBudget::setTurnNsForTesting(0); // 32 cards a turn
    ModelChecks checks(&contacts);
    contacts.setShouldExpandPhoneNumber(true);
    // The 300 cards are filed at 32 a turn, so 10 turns: 300 / 32 = 9.375.
    contacts.reloadLocalContactsInSlices(list);
    int landed = 0;
    // The connection is made after the sliced reload starts, which works because reloaded is only
    // emitted once the last slice lands.
    QObject::connect(&contacts, &QVLocalContacts::reloaded, [&landed] { ++landed; });
    EXPECT_TRUE(contacts.isReloading());
    EXPECT_EQ(contacts.rowCount(), 0) << "nothing shows before it lands";
    contacts.searchLocalContacts("7001");
    EXPECT_TRUE(contacts.searchResults().isEmpty()) << "the search reads the list before";
    // A single event-loop pass covers only part of the slices.
    QCoreApplication::processEvents();
    EXPECT_TRUE(contacts.isReloading()) << "over several turns";
    ASSERT_EVENTUALLY(contacts.isReloading(), false);
    // reloaded fires once per landed reload, not once per slice.
    EXPECT_EQ(landed, 1);

    QVLocalContacts atOnce;
    atOnce.setShouldExpandPhoneNumber(true);
    atOnce.reloadLocalContacts(list);
    // Compares the titles, the identifiers per section and the child counts per contact with the
    // model that was loaded at once. A failed ASSERT ends only this lambda.
    const auto sameModel = [&atOnce, this] {
        ASSERT_EQ(localTopTexts(contacts), localTopTexts(atOnce));
        for (int s = 0; s < atOnce.rowCount(); ++s) {
            const QModelIndex mine = contacts.index(s, 0);
            const QModelIndex theirs = atOnce.index(s, 0);
            ASSERT_EQ(localIdsIn(contacts, mine), localIdsIn(atOnce, theirs));
            for (int r = 0; r < atOnce.rowCount(theirs); ++r)
                EXPECT_EQ(contacts.rowCount(contacts.index(r, 0, mine)), atOnce.rowCount(atOnce.index(r, 0, theirs)));
        }
    };
    sameModel();
    contacts.searchLocalContacts("7001");
    // Numbers run from 7000 to 7299, so only id1's 7001 holds "7001".
    ASSERT_EQ(contacts.searchResults().size(), 1);
    EXPECT_EQ(contacts.searchResults().first().identifier, "id1");
    contacts.searchLocalContacts("family3");
    // "family3" matches the family name "Family3", which is i % 10 == 3: 30 of the 300 cards.
    EXPECT_EQ(contacts.searchResults().size(), 30);

    // Again with one card renamed: the rows of the others stay, the renamed one moves.
    ModelSignalCounts counts(&contacts);
    // Counting starts only now, so the sliced reload's removal and insertion for the renamed card
    // are all that is counted.
    list[1].givenName = "Zed";
    atOnce.reloadLocalContacts(list);
    contacts.reloadLocalContactsInSlices(list);
    ASSERT_EVENTUALLY(contacts.isReloading(), false);
    EXPECT_EQ(counts.resets.count(), 0);
    EXPECT_EQ(counts.removed.count(), 1);
    EXPECT_EQ(counts.inserted.count(), 1);
    sameModel();

    // finishReload() lands it at once; a reload at once outdates one under way.
    list[2].givenName = "Yves";
    // landed reaches 3: the first reload, the rename and this one, which finishReload lands at
    // once.
    atOnce.reloadLocalContacts(list);
    contacts.reloadLocalContactsInSlices(list);
    contacts.finishReload();
    EXPECT_FALSE(contacts.isReloading());
    EXPECT_EQ(landed, 3);
    sameModel();
    LocalContactList shorter = list.mid(0, 10);
    contacts.reloadLocalContactsInSlices(list);
    // The reload at once replaces the sliced one under way, so it is not reloading afterwards.
    contacts.reloadLocalContacts(shorter);
    EXPECT_FALSE(contacts.isReloading());
    drainEvents();
    // After the events are drained the list still holds the 10 cards, and landed stays 3, so the
    // outdated sliced reload never landed.
    EXPECT_EQ(contacts.contacts().size(), 10);
    EXPECT_EQ(landed, 3);
    EXPECT_EQ(checks.problems(), QStringList());
    // The turn budget is reset so that later tests get the normal slice size.
    TurnBudget::resetForTesting();
}
