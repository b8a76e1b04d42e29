// The server phonebook list at company size (20,000 records with varied names, a tenth of them accented):
//   BM_SectionsFirstLoad      the list's first reload: file every record into its section   goal <= 50 ms
//   BM_SectionsRefresh        a reload over the same records (what a phonebook refresh costs a shown list)
//   BM_SearchKeystroke        one keystroke of a search ("ann" <-> "anna", narrowing and widening)
//                                                                                           goal <= 20 ms
//   BM_SearchFirstKeystroke   the first keystroke ("" -> "a"): most of the phonebook becomes results
//   BM_SearchNoMatch          a keystroke that matches nothing: the bare scan of all sixteen fields
// The address-book list over 5,000 contacts of two numbers each (names as varied, a tenth with pronunciations),
// handed over as the provider hands over a load:
//   BM_LocalSectionsFirstLoad     the list's first reload                                    goal <= 50 ms
//   BM_LocalSectionsRefresh       a reload after a new load of the same cards (equal contents, new texts)
//   BM_LocalSearchKeystroke       one keystroke ("ann" <-> "anna")                           goal <= 20 ms
//   BM_LocalSearchFirstKeystroke  the first keystroke ("" -> "a")
//   BM_LocalSearchDigitsKeystroke one keystroke of digits ("55" <-> "555"): names and numbers both read
#include "account/QVXUserProfile.h"
#include "directory/ContactNameOrder.h"
#include "directory/QVCorvantaContacts.h"
#include "directory/QVLocalContacts.h"
#include "directory/QVXGetPhonebookRequest.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/UserDefaults.h"
#include "support/PhonebookFixtures.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Number of records requested from the fixture JSON; the loop below walks whatever parseResponse
// actually returned.
constexpr int kContactRecords = 20000;

// A phonebook whose names start with many letters (and some with accents, digits and kana), as a company's
// does, rather than the fixtures' uniform "Given<i>".
QVXPhonebookManager &company()
{
    // Built once, on the first call, and shared by every phonebook benchmark; the static
    // initialiser keeps this setup out of all timing loops.
    static std::unique_ptr<QVXPhonebookManager> m = [] {
        auto p = std::make_shared<QVXUserProfile>();
        p->setServer("bench.example.com");
        p->setExtension("201");
        auto x = std::make_unique<QVXPhonebookManager>(p);
        QVXGetPhonebookRequest::Parsed parsed;
        // The fixture JSON is parsed exactly as a server reply would be; a parse failure aborts
        // the process.
        if (!QVXGetPhonebookRequest::parseResponse(phonebookRecordsJson(kContactRecords), &parsed))
            qFatal("the phonebook reply does not parse");
        static const char16_t *given[] = {u"Anna",  u"Bernd",  u"Chloé", u"David",  u"Émile", u"Fatima",   u"Georg",
                                          u"Hanna", u"Ingrid", u"Jörg",  u"Kenji",  u"Lena",  u"Mårten",   u"Nora",
                                          u"Olaf",  u"Paula",  u"Quinn", u"Rafael", u"Sofia", u"Tomás",    u"Ulla",
                                          u"Vera",  u"Wim",    u"Xenia", u"Yusuf",  u"Zoë",   u"7-Eleven", u"さくら"};
        static const char16_t *family[] = {u"Andersson", u"Brown",    u"Çelik",    u"Dubois", u"Evans",    u"Fischer",
                                           u"García",    u"Hansen",   u"Ito",      u"Jensen", u"Kowalski", u"López",
                                           u"Müller",    u"Nakamura", u"Olsen",    u"Petrov", u"Rossi",    u"Schmidt",
                                           u"Tanaka",    u"Ueda",     u"Virtanen", u"Weber",  u"Yılmaz",   u"Zhang"};
        const int g = int(std::size(given));
        const int f = int(std::size(family));
        for (int i = 0; i < parsed.records.size(); ++i) {
            const QVXPhonebookRecordPtr &r = parsed.records.at(i);
            // The given name cycles with i and the suffix i / g keeps names distinct, e.g. i = 30
            // with g = 28 gives given[2] + "1" = "Chloé1".
            r->setFirstName(QString::fromUtf16(given[i % g]) + QString::number(i / g));
            // Index (i * 7) % f with f = 24 walks all 24 family names, because 7 and 24 share no
            // factor; e.g. i = 1 gives index 7, "Hansen", so given and family names do not advance
            // in step.
            r->setLastName(QString::fromUtf16(family[(i * 7) % f]));
            // Two of every three records get "Zelvo Networks"; those with i divisible by 3 get
            // "Acme Logistics".
            r->setCompany(i % 3 ? QStringLiteral("Zelvo Networks") : QStringLiteral("Acme Logistics"));
            // Forty departments, cycling with i.
            r->setDepartment(QStringLiteral("Department %1").arg(i % 40));
            r->setEmail(QStringLiteral("user%1@example.com").arg(i));
            x->addRecord(r, false);
        }
        return x;
    }();
    return *m;
}

// Each iteration builds a new list model untimed, times only its first reloadPhonebookRecords, and
// destroys it untimed.
void BM_SectionsFirstLoad(benchmark::State &state)
{
    QVXPhonebookManager &m = company();
    for (auto _ : state) {
        state.PauseTiming();
        auto contacts = std::make_unique<QVCorvantaContacts>();
        contacts->setPhonebookManager(&m);
        state.ResumeTiming();
        contacts->reloadPhonebookRecords();
        benchmark::DoNotOptimize(contacts->rowCount());
        state.PauseTiming();
        contacts.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SectionsFirstLoad)->Unit(benchmark::kMillisecond);

// One model is reloaded once before the loop, so every timed reload runs over records it has
// already filed.
void BM_SectionsRefresh(benchmark::State &state)
{
    QVCorvantaContacts contacts;
    contacts.setPhonebookManager(&company());
    contacts.reloadPhonebookRecords();
    for (auto _ : state) {
        contacts.reloadPhonebookRecords();
        benchmark::DoNotOptimize(contacts.rowCount());
    }
}
BENCHMARK(BM_SectionsRefresh)->Unit(benchmark::kMillisecond);

// Searching is turned on and "ann" is searched before the loop, so the timed calls alternate: the
// first narrows to "anna", the next widens back to "ann".
void BM_SearchKeystroke(benchmark::State &state)
{
    QVCorvantaContacts contacts;
    contacts.setPhonebookManager(&company());
    contacts.reloadPhonebookRecords();
    contacts.setIsSearching(true);
    contacts.searchPhonebookRecords(QStringLiteral("ann"));
    bool longer = true;
    for (auto _ : state) {
        contacts.searchPhonebookRecords(longer ? QStringLiteral("anna") : QStringLiteral("ann"));
        longer = !longer;
        benchmark::DoNotOptimize(contacts.rowCount());
    }
    // The counter shows the last search of the run: "anna" after an odd number of iterations,
    // "ann" after an even number.
    state.counters["results"] = double(contacts.searchResults().size());
}
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond);

// Each iteration resets to an empty search untimed, so every timed call is a first keystroke "a"
// against the full list.
void BM_SearchFirstKeystroke(benchmark::State &state)
{
    QVCorvantaContacts contacts;
    contacts.setPhonebookManager(&company());
    contacts.reloadPhonebookRecords();
    contacts.setIsSearching(true);
    for (auto _ : state) {
        state.PauseTiming();
        contacts.searchPhonebookRecords(QString());
        state.ResumeTiming();
        contacts.searchPhonebookRecords(QStringLiteral("a"));
        benchmark::DoNotOptimize(contacts.rowCount());
    }
    state.counters["results"] = double(contacts.searchResults().size());
}
BENCHMARK(BM_SearchFirstKeystroke)->Unit(benchmark::kMillisecond);

// Alternates "qqqx" and "qqq" so that each call is a new search string, as in the keystroke
// benchmark.
void BM_SearchNoMatch(benchmark::State &state)
{
    QVCorvantaContacts contacts;
    contacts.setPhonebookManager(&company());
    contacts.reloadPhonebookRecords();
    contacts.setIsSearching(true);
    bool longer = true;
    for (auto _ : state) {
        contacts.searchPhonebookRecords(longer ? QStringLiteral("qqqx") : QStringLiteral("qqq"));
        longer = !longer;
        benchmark::DoNotOptimize(contacts.rowCount());
    }
}
BENCHMARK(BM_SearchNoMatch)->Unit(benchmark::kMillisecond);

// Size of the address book handed to the local list.
constexpr int kAddressBookContacts = 5000;

// An address book as a load delivers it; each call makes new texts, as each load of the service does.
LocalContactList addressBook()
{
    // Same given names as the phonebook except "Ännie" in place of "7-Eleven"; the family names
    // are the same.
    static const char16_t *given[] = {u"Anna",  u"Bernd",  u"Chloé", u"David",  u"Émile", u"Fatima", u"Georg",
                                      u"Hanna", u"Ingrid", u"Jörg",  u"Kenji",  u"Lena",  u"Mårten", u"Nora",
                                      u"Olaf",  u"Paula",  u"Quinn", u"Rafael", u"Sofia", u"Tomás",  u"Ulla",
                                      u"Vera",  u"Wim",    u"Xenia", u"Yusuf",  u"Zoë",   u"Ännie",  u"さくら"};
    static const char16_t *family[] = {u"Andersson", u"Brown",    u"Çelik",    u"Dubois", u"Evans",    u"Fischer",
                                       u"García",    u"Hansen",   u"Ito",      u"Jensen", u"Kowalski", u"López",
                                       u"Müller",    u"Nakamura", u"Olsen",    u"Petrov", u"Rossi",    u"Schmidt",
                                       u"Tanaka",    u"Ueda",     u"Virtanen", u"Weber",  u"Yılmaz",   u"Zhang"};
    const int g = int(std::size(given));
    const int f = int(std::size(family));
    // The list is built anew on every call, so each call yields new string objects with equal
    // contents.
    LocalContactList contacts;
    contacts.reserve(kAddressBookContacts);
    for (int i = 0; i < kAddressBookContacts; ++i) {
        LocalContact c;
        // The identifier carries i in hex padded to eight digits, e.g. i = 255 ->
        // "pas-id-000000ff".
        c.identifier = QStringLiteral("system-address-book/pas-id-%1").arg(i, 8, 16, QLatin1Char('0'));
        c.givenName = QString::fromUtf16(given[i % g]) + QString::number(i / g);
        c.familyName = QString::fromUtf16(family[(i * 7) % f]);
        // Every tenth contact (i = 0, 10, 20, ...) gets lower-cased phonetic names, which makes
        // 500 of the 5,000.
        if (i % 10 == 0) {
            c.phoneticGivenName = c.givenName.toLower();
            c.phoneticFamilyName = c.familyName.toLower();
        }
        // Given and family names joined by a space, e.g. "Anna0 Andersson" for i = 0.
        c.fullName = c.givenName + QLatin1Char(' ') + c.familyName;
        c.organization = i % 3 ? QStringLiteral("Zelvo Networks") : QStringLiteral("Acme Logistics");
        // Two numbers per contact, area codes 201 and 202, with i padded to four digits; e.g. i =
        // 42 gives "+1 (201) 555-0042", and i up to 4999 still fits.
        c.phoneNumbers = {{QStringLiteral("Mobile"), QStringLiteral("+1 (201) 555-%1").arg(i, 4, 10, QLatin1Char('0'))},
                          {QStringLiteral("Work"), QStringLiteral("+1 (202) 555-%1").arg(i, 4, 10, QLatin1Char('0'))}};
        c.emailAddresses = {QStringLiteral("person%1@example.com").arg(i)};
        contacts.append(c);
    }
    return contacts;
}

const LocalContactList &loadedAddressBook()
{
    // The sort-order setting is written before the list is first built and stays set for the
    // process; the contacts are made once and shared by all address-book benchmarks.
    static const LocalContactList contacts = [] {
        // Given-name order: every contact is filed (family-name order would file the same number).
        StandardDefaults().setString(ContactNameOrder::sortOrderSettingKey(), QStringLiteral("givenName"));
        return addressBook();
    }();
    return contacts;
}

// Follows the phonebook first load: a new model untimed, one timed reloadLocalContacts, then the
// section count read and the model freed untimed.
void BM_LocalSectionsFirstLoad(benchmark::State &state)
{
    const LocalContactList &book = loadedAddressBook();
    qsizetype sections = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto contacts = std::make_unique<QVLocalContacts>();
        state.ResumeTiming();
        contacts->reloadLocalContacts(book);
        benchmark::DoNotOptimize(contacts->rowCount());
        state.PauseTiming();
        // The section count of the last iteration is the one reported as "sections".
        sections = contacts->sortedIndex().size();
        contacts.reset();
        state.ResumeTiming();
    }
    state.counters["sections"] = double(sections);
}
BENCHMARK(BM_LocalSectionsFirstLoad)->Unit(benchmark::kMillisecond);

// Reloads alternate between a separately built copy and the original, so each timed reload gets
// equal contents in new strings, never the list the model already holds.
void BM_LocalSectionsRefresh(benchmark::State &state)
{
    QVLocalContacts contacts;
    contacts.reloadLocalContacts(loadedAddressBook());
    const LocalContactList again = addressBook();
    bool first = true;
    for (auto _ : state) {
        contacts.reloadLocalContacts(first ? again : loadedAddressBook());
        first = !first;
        benchmark::DoNotOptimize(contacts.rowCount());
    }
}
BENCHMARK(BM_LocalSectionsRefresh)->Unit(benchmark::kMillisecond);

// Shared by the two keystroke benchmarks: one model with searching on, the shorter string searched
// untimed, then timed calls alternating longer and shorter.
void localKeystrokes(benchmark::State &state, const QString &shorter, const QString &longer)
{
    QVLocalContacts contacts;
    contacts.reloadLocalContacts(loadedAddressBook());
    contacts.setIsSearching(true);
    contacts.searchLocalContacts(shorter);
    bool longerNext = true;
    for (auto _ : state) {
        contacts.searchLocalContacts(longerNext ? longer : shorter);
        longerNext = !longerNext;
        benchmark::DoNotOptimize(contacts.rowCount());
    }
    // searchResults of the final call; whether that was the longer or the shorter string depends
    // on whether the iteration count is odd or even.
    state.counters["results"] = double(contacts.searchResults().size());
}

void BM_LocalSearchKeystroke(benchmark::State &state)
{
    localKeystrokes(state, QStringLiteral("ann"), QStringLiteral("anna"));
}
BENCHMARK(BM_LocalSearchKeystroke)->Unit(benchmark::kMillisecond);

void BM_LocalSearchDigitsKeystroke(benchmark::State &state)
{
    // "55" and "555" both occur in every generated number ("+1 (20x) 555-..."), so each keystroke
    // can match through the numbers as well as the names.
    localKeystrokes(state, QStringLiteral("55"), QStringLiteral("555"));
}
BENCHMARK(BM_LocalSearchDigitsKeystroke)->Unit(benchmark::kMillisecond);

// Mirrors the phonebook first keystroke: an empty search untimed, then the timed "a".
void BM_LocalSearchFirstKeystroke(benchmark::State &state)
{
    QVLocalContacts contacts;
    contacts.reloadLocalContacts(loadedAddressBook());
    contacts.setIsSearching(true);
    for (auto _ : state) {
        state.PauseTiming();
        contacts.searchLocalContacts(QString());
        state.ResumeTiming();
        contacts.searchLocalContacts(QStringLiteral("a"));
        benchmark::DoNotOptimize(contacts.rowCount());
    }
    state.counters["results"] = double(contacts.searchResults().size());
}
BENCHMARK(BM_LocalSearchFirstKeystroke)->Unit(benchmark::kMillisecond);

} // namespace
