// The address-book list over a real Evolution Data Server on a private session bus: loading, the search
// table and reloads after another client changed the book, all under Qt's item-model tester.
#include "directory/ContactNameOrder.h"
#include "directory/ContactStoreProvider.h"
#include "directory/QVLocalContacts.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "support/ModelChecks.h"
#include "support/EvolutionDataServer.h"
#include "support/PeerProcesses.h"
#include "support/TestKit.h"

#include <QLocale>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// This is the upper bound for each wait on the address-book service to report a load or a change.
constexpr int kLocalLoadWaitMs = 30000;

// Builds vCard 3.0 text. Names that are both empty give an empty N and no FN, so the caller can
// pass its own FN in extra. Each entry of tels is appended right after "TEL", so it must start
// with ";" parameters or with ":". For example, ";TYPE=CELL:+852 5512 3499" becomes
// "TEL;TYPE=CELL:+852 5512 3499".
QString localCard(const QString &uid, const QString &given, const QString &family, const QStringList &tels,
                  const QString &extra = {})
{
    QString text = QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%1\r\n").arg(uid);
    // N lists the family name first, while FN reads given name, then family name.
    if (given.isEmpty() && family.isEmpty())
        text += QStringLiteral("N:;;;;\r\n");
    else
        text += QStringLiteral("N:%1;%2;;;\r\nFN:%2 %1\r\n").arg(family, given);
    for (const QString &tel : tels)
        text += QStringLiteral("TEL") + tel + QStringLiteral("\r\n");
    // extra goes before END so that its properties belong to this card, and each of its properties
    // must end with CRLF.
    return text + extra + QStringLiteral("END:VCARD\r\n");
}

class LocalContactsItest : public testing::Test
{
protected:
    void SetUp() override
    {
        TARNEL_REQUIRE_PEER(EvolutionDataServer::installed(), "evolution-data-server");
        eds = EvolutionDataServer::shared();
        ASSERT_TRUE(eds) << EvolutionDataServer::startError().toStdString();
        // The book is emptied first, so cards left by an earlier test cannot change the counts and
        // sections asserted below.
        ASSERT_TRUE(eds->removeAllContacts()) << eds->lastError().toStdString();
        previousLocale = QLocale();
        // A fixed locale keeps section letters and sort order independent of the machine, and
        // TearDown restores the previous one.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // Family-name order is set before any load, because the tests check family-name sections
        // first.
        StandardDefaults().setString(ContactNameOrder::sortOrderSettingKey(), QStringLiteral("familyName"));
    }
    void TearDown() override { QLocale::setDefault(previousLocale); }

    // The five cards cover a mobile number with a given-name pronunciation, accented names, kana
    // pronunciations, a card with no names, and a given name without a family name.
    void addCards()
    {
        const QStringList cards = {
            localCard("ann", "Ann", "Smith", {";TYPE=CELL:+852 5512 3499"}, "X-PHONETIC-FIRST-NAME:An\r\n"),
            localCard("zoe", "Zoë", "Ångström", {";TYPE=WORK,VOICE:555-0100"}),
            localCard("kenji", "Kenji", "Ito", {":03-1234-5678"},
                      "X-PHONETIC-FIRST-NAME:けんじ\r\nX-PHONETIC-LAST-NAME:いとう\r\n"),
            localCard("acme", "", "", {":1234"}, "FN:Acme Ltd\r\nORG:Acme Ltd\r\n"),
            localCard("bob", "Bob", "", {";TYPE=HOME:+1 (650) 253-0000"}, "EMAIL:bob@example.com\r\n"),
        };
        ASSERT_TRUE(eds->addContacts(cards)) << eds->lastError().toStdString();
    }

    // The phonebook split view's way: the list reloads after every load of the provider.
    void startList()
    {
        // The observer reloads the list from the provider after each fetch notification and counts
        // the loads. Later changes made through eds reach the list only along this path.
        list.setContactStoreProvider(&provider);
        NotificationCenter::defaultCenter().addObserver(LocalContactDidFetchNotification, &list,
                                                        [this](const Notification &) {
                                                            ++loads;
                                                            list.reloadLocalContacts();
                                                        });
        provider.start();
        provider.loadAllContactsWithCompletion();
        // The first load must have arrived before any row is read.
        ASSERT_EVENTUALLY(loads, 1, kLocalLoadWaitMs);
    }

    // Lists the card uids under parent. Identifiers carry the book uid and "/" in front, which is
    // stripped off. A row that is not a contact shows as "?", so a mismatch stays visible in the
    // failure output.
    QStringList uidsIn(const QModelIndex &parent = {}) const
    {
        const QString book = eds->bookUid() + QLatin1Char('/');
        QStringList out;
        for (int i = 0; i < list.rowCount(parent); ++i) {
            const std::optional<LocalContact> c = list.contactAt(list.index(i, 0, parent));
            out << (c ? QString(c->identifier).remove(0, book.size()) : QStringLiteral("?"));
        }
        return out;
    }

    // Returns the top-level row whose display text equals title. If there is none, the index is
    // invalid, and as a parent that lists the top level.
    QModelIndex section(const QString &title) const
    {
        for (int i = 0; i < list.rowCount(); ++i) {
            if (list.index(i, 0).data().toString() == title)
                return list.index(i, 0);
        }
        return {};
    }

    EvolutionDataServer *eds = nullptr;
    QLocale previousLocale;
    ContactStoreProvider provider;
    QVLocalContacts list;
    int loads = 0;
};

TEST_F(LocalContactsItest, LoadsAndSearchesTheAddressBook)
{
    addCards();
    ModelChecks checks(&list);
    startList();
    // All five cards must be in the list before sections and searches are checked.
    ASSERT_EQ(list.contacts().size(), 5);

    // Family-name order: the family name's pronunciation, else the family name; without one, no section.
    EXPECT_EQ(list.sortedIndex(), (QStringList{"#", "S"}));
    EXPECT_EQ(uidsIn(section("#")), (QStringList{"zoe", "kenji"})); // "Å…", then the kana sort last
    EXPECT_EQ(uidsIn(section("S")), QStringList{"ann"});

    // Each case pairs a keyword and a filter with the uids expected as result rows, in order.
    struct Case {
        QString keyword;
        QVKMainScreenSearchFilter filter;
        QStringList found; // in sort order: "Acme Ltd", "Ångström", "Bob", "Smith", "いとう"
    };
    using F = QVKMainScreenSearchFilter;
    const Case cases[] = {
        {"ann", F::all, {"ann"}},
        {"ANGS", F::all, {"zoe"}}, // case and diacritics ignored
        {"zoe", F::all, {"zoe"}},
        {"an", F::all, {"zoe", "ann"}}, // "Ångström", and Ann's pronunciation
        {"けん", F::all, {"kenji"}},    // the given name's pronunciation
        {"いと", F::name, {"kenji"}},
        {"smith", F::name, {"ann"}},
        {"1234", F::all, {"acme", "ann", "kenji"}}, // +852 5512 3499 holds 1234 in its digits
        {"6502530000", F::number, {"bob"}},
        {"12 34", F::all, {}}, // the keyword is not reduced: a blank finds no number
        {"+852", F::all, {}},
        {"1234", F::name, {}},
        {"an", F::number, {}},
        {"acme", F::all, {}}, // the organisation is not searched
        {"bob", F::email, {}},
        {"ann", F::chat, {}},
        {"", F::all, {}},
    };
    // Result rows replace the sections only while the searching flag is set.
    list.setIsSearching(true);
    for (const Case &c : cases) {
        // The keyword and the numeric filter value label any failure from this case.
        SCOPED_TRACE(QStringLiteral("%1 / %2").arg(c.keyword).arg(int(c.filter)).toStdString());
        list.searchLocalContacts(c.keyword, c.filter);
        EXPECT_EQ(uidsIn(), c.found);
        // The number of results must match the number of rows, so no result is hidden or added.
        EXPECT_EQ(list.searchResults().size(), c.found.size());
        if (c.filter == F::all) {
            // With the filter left out, the search must give the same rows as the explicit all
            // filter.
            list.searchLocalContacts(c.keyword);
            EXPECT_EQ(uidsIn(), c.found);
        }
    }

    // Given-name order, read at the next reload.
    StandardDefaults().setString(ContactNameOrder::sortOrderSettingKey(), QStringLiteral("givenName"));
    // Searching is turned off so that the top level shows sections again, rebuilt in the new
    // order.
    list.setIsSearching(false);
    list.reloadLocalContacts();
    EXPECT_EQ(list.sortedIndex(), (QStringList{"#", "A", "B", "Z"}));
    EXPECT_EQ(uidsIn(section("#")), QStringList{"kenji"});
    EXPECT_EQ(uidsIn(section("A")), QStringList{"ann"}); // by the pronunciation "An"
    // Problems collect over the whole test, so this covers the loads and every search above.
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(LocalContactsItest, ReloadAfterAnotherClientChangedTheBookSignalsOnlyThat)
{
    addCards();
    ModelChecks checks(&list);
    // Signal counting starts before the first load, and the counts are cleared before each change
    // below.
    ModelSignalCounts counts(&list);
    // With expansion on, each contact has number rows as children, which the change step expects
    // among its dataChanged signals.
    list.setShouldExpandPhoneNumber(true);
    startList();
    // Late reports of the cards added above are allowed to settle, with sortedIndex unchanged for
    // 300 ms, before indices are taken.
    tarnel::test::nothingHappensFor(
        300, "The service may still report the cards added above: such a load finds the same book",
        [&] { return list.sortedIndex(); });
    // The first row of "#" is zoe, as the first test's family-name order shows.
    const QModelIndex zoe = list.index(0, 0, section("#"));
    ASSERT_EQ(list.contactAt(zoe)->givenName, "Zoë");
    ASSERT_EQ(list.rowCount(zoe), 1);
    EXPECT_EQ(list.index(0, 0, zoe).data(ContactOutlineModel::NumberLabelRole).toString(), "Work");
    // This persistent index to the first contact in "S" must stay valid through each change, which
    // a reset would break.
    const QPersistentModelIndex kept(list.index(0, 0, section("S")));

    // A changed card: its row and its number row change, nothing moves.
    counts.clear();
    // Another client changes zoe's given name and number.
    ASSERT_TRUE(eds->modifyContact(localCard("zoe", "Zoey", "Ångström", {";TYPE=WORK,VOICE:555-0199"})))
        << eds->lastError().toStdString();
    ASSERT_EVENTUALLY(list.contactAt(list.index(0, 0, section("#")))->givenName, "Zoey", kLocalLoadWaitMs);
    // The condition is watched for 300 ms, so a second load of the same book that sent any further
    // signal would make it fail.
    tarnel::test::nothingHappensFor(
        300, "a further load of the same book would show up here, and must signal nothing", [&] {
            return counts.resets.count() == 0 && counts.inserted.count() == 0 && counts.removed.count() == 0
                && (counts.moved.count() + counts.layouts.count()) == 0 && counts.changed.count() == 2;
        });
    EXPECT_EQ(counts.resets.count(), 0);
    EXPECT_EQ(counts.inserted.count(), 0);
    EXPECT_EQ(counts.removed.count(), 0);
    EXPECT_EQ(counts.moved.count() + counts.layouts.count(), 0);
    // Exactly two dataChanged are expected, one for the contact's row and one for its number row.
    ASSERT_EQ(counts.changed.count(), 2);
    for (const QList<QVariant> &signal : counts.changed) {
        const QModelIndex at = signal.at(0).value<QModelIndex>();
        // A number row is not a contact, so its parent gives the person row.
        const QModelIndex person = list.contactAt(at) ? at : at.parent();
        EXPECT_EQ(list.contactAt(person)->givenName, "Zoey");
    }
    // The first number row under zoe now shows the changed number.
    EXPECT_EQ(list.index(0, 0, list.index(0, 0, section("#"))).data(ContactOutlineModel::NumberRole).toString(),
              "555-0199");
    EXPECT_TRUE(kept.isValid());

    // A removed card: one row goes.
    counts.clear();
    // Only kenji's row should be removed, leaving zoe alone in "#".
    ASSERT_TRUE(eds->removeContact("kenji")) << eds->lastError().toStdString();
    ASSERT_EVENTUALLY(list.contacts().size(), 4, kLocalLoadWaitMs);
    EXPECT_EQ(counts.resets.count() + counts.inserted.count() + counts.changed.count(), 0);
    EXPECT_EQ(counts.removed.count(), 1);
    EXPECT_EQ(uidsIn(section("#")), QStringList{"zoe"});

    // An added card: one row comes, and a search sees it.
    counts.clear();
    // addContact gives a non-empty value on success, and an empty one on failure.
    ASSERT_FALSE(eds->addContact(localCard("sue", "Sue", "Smart", {":777"})).isEmpty())
        << eds->lastError().toStdString();
    ASSERT_EVENTUALLY(list.contacts().size(), 5, kLocalLoadWaitMs);
    EXPECT_EQ(counts.resets.count() + counts.removed.count() + counts.changed.count(), 0);
    EXPECT_EQ(counts.inserted.count(), 1);
    // "Smart" sorts before "Smith", so sue comes ahead of ann in "S".
    EXPECT_EQ(uidsIn(section("S")), (QStringList{"sue", "ann"}));
    EXPECT_TRUE(kept.isValid());
    // The kept index follows ann's row even though sue's insertion shifted it down one.
    EXPECT_EQ(list.contactAt(kept)->givenName, "Ann");
    list.setIsSearching(true);
    // The card just added must be found by its number.
    list.searchLocalContacts("777");
    EXPECT_EQ(uidsIn(), QStringList{"sue"});
    EXPECT_EQ(checks.problems(), QStringList());
}

} // namespace
