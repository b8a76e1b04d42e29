// Number-to-name resolution over a company-size phonebook (20,000 records) and address book (5,000
// contacts, two numbers each):
//   BM_ResolveCached     a number asked before (call-list rows asking again)          goal <= 1 us
//   BM_ResolveFirst      a number asked for the first time                            goal <= 1 ms
//                        found=0 in the phonebook; 1 in the address book (last contact); 2 nowhere
// The address book stands in for the desktop one the way its provider answers: the contacts' numbers
// reduced to letters, digits, "*" and "#" once when loaded, and every look-up walking them in order.
#include "account/QVXUserProfile.h"
#include "directory/ContactNameResolver.h"
#include "directory/QVXGetPhonebookRequest.h"
#include "directory/QVXPhonebookManager.h"
#include "support/PhonebookFixtures.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Contacts: each has two numbers, so a number found nowhere costs 10,000 string comparisons in the
// scan below.
constexpr int kRecords = 20000;
constexpr int kContacts = 5000;

// Keeps letters, digits, '*' and '#' and drops the rest. For example, "+1 (555) 3000042" becomes
// "15553000042".
QString reduced(const QString &number)
{
    QString out;
    out.reserve(number.size());
    for (QChar ch : number) {
        if (ch.isLetterOrNumber() || ch == u'*' || ch == u'#')
            out += ch;
    }
    return out;
}

class ScannedAddressBook final : public ContactStoreLookup
{
public:
    ScannedAddressBook()
    {
        for (int i = 0; i < kContacts; ++i) {
            // Contact i gets a US-style number and a "020-" number with i zero-padded. For i = 42
            // these reduce to "15553000042" and "0200000042".
            m_contacts.push_back({QStringLiteral("Contact %1").arg(i),
                                  {reduced(QStringLiteral("+1 (555) 3%1").arg(i, 6, 10, QLatin1Char('0'))),
                                   reduced(QStringLiteral("020-%1").arg(i, 7, 10, QLatin1Char('0')))}});
        }
    }
    // The query is reduced the same way as the stored numbers, then compared against every contact
    // in order, both numbers each. The first match wins, so the last contact is the slowest hit.
    QString fullNameOfContactWithNumber(const QString &number) const override
    {
        const QString wanted = reduced(number);
        // A number with no letters, digits, '*' or '#' gets a null answer without scanning.
        if (wanted.isEmpty())
            return {};
        for (const Contact &c : m_contacts) {
            for (const QString &n : c.numbers) {
                if (n == wanted)
                    return c.name;
            }
        }
        return {};
    }

private:
    struct Contact {
        QString name;
        QStringList numbers;
    };
    std::vector<Contact> m_contacts;
};

// The phonebook is filled in memory from the parsed fixture records, with no cache file. The
// resolver holds raw pointers to the two members above it. Being declared last, it is destroyed
// before them.
struct World {
    World()
    {
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setServer("bench.example.com");
        profile->setExtension("201");
        phonebook = std::make_unique<QVXPhonebookManager>(profile);
        QVXGetPhonebookRequest::Parsed parsed;
        QVXGetPhonebookRequest::parseResponse(phonebookRecordsJson(kRecords), &parsed);
        for (const auto &r : parsed.records)
            phonebook->addRecord(r, false);
        resolver = std::make_unique<ContactNameResolver>(phonebook.get(), &addressBook);
    }
    ScannedAddressBook addressBook;
    std::unique_ptr<QVXPhonebookManager> phonebook;
    std::unique_ptr<ContactNameResolver> resolver;
};

World &world()
{
    // Built once on first use and shared by both benchmarks, so the 20,000-record setup stays
    // outside every timed loop.
    static World w;
    return w;
}

void BM_ResolveCached(benchmark::State &state)
{
    ContactNameResolver &r = *world().resolver;
    // These are 64 rounds of three numbers each. The first is a phonebook number; 1 + 63 * 311 =
    // 19,594 stays within the records. The second matches an address-book contact; 63 * 71 = 4,473
    // is below 5,000. The third is a "+49 30" number.
    QStringList numbers;
    for (int i = 0; i < 64; ++i)
        numbers << phonebookPhoneNumber(1 + i * 311)
                << QStringLiteral("+1 555 3%1").arg(i * 71, 6, 10, QLatin1Char('0'))
                << QStringLiteral("+49 30 %1").arg(i);
    // Each number is asked once before timing, so the timed loop repeats earlier questions only.
    for (const QString &n : numbers)
        r.resolve(n);
    qsizetype i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.resolve(numbers.at(i)));
        if (++i == numbers.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveCached)->Unit(benchmark::kNanosecond);

void BM_ResolveFirst(benchmark::State &state)
{
    ContactNameResolver &r = *world().resolver;
    const int where = int(state.range(0));
    // For found=1, "020 0004999" reduces to "0200004999", the last contact's second number, so the
    // scan walks the whole list.
    const QString number = where == 0 ? phonebookPhoneNumber(kRecords / 2)
        : where == 1                  ? QStringLiteral("020 %1").arg(kContacts - 1, 7, 10, QLatin1Char('0'))
                                      : QStringLiteral("+49 30 1234567");
    for (auto _ : state) {
        state.PauseTiming();
        // This runs untimed before each timed resolve, so each pass stands for a number asked for
        // the first time.
        r.contactStoreDidChange();
        state.ResumeTiming();
        const QString name = r.resolve(number);
        // Only found=2 expects a null name. Any other outcome marks the run as failed.
        if (name.isNull() != (where == 2))
            state.SkipWithError("unexpected answer");
        benchmark::DoNotOptimize(name);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveFirst)->Arg(0)->Arg(1)->Arg(2)->ArgName("found")->Unit(benchmark::kMicrosecond);

} // namespace
