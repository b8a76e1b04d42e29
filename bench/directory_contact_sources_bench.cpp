// The server phonebook list at company size (20,000 records with varied names, a tenth of them accented):
//   BM_SectionsFirstLoad      the list's first reload: file every record into its section   goal <= 50 ms
//   BM_SectionsRefresh        a reload over the same records (what a phonebook refresh costs a shown list)
//   BM_SearchKeystroke        one keystroke of a search ("ann" <-> "anna", narrowing and widening)
//                                                                                           goal <= 20 ms
//   BM_SearchFirstKeystroke   the first keystroke ("" -> "a"): most of the phonebook becomes results
//   BM_SearchNoMatch          a keystroke that matches nothing: the bare scan of all sixteen fields
#include "account/QVXUserProfile.h"
#include "directory/QVCorvantaContacts.h"
#include "directory/QVXGetPhonebookRequest.h"
#include "directory/QVXPhonebookManager.h"
#include "support/PhonebookFixtures.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace tarnel;
using namespace tarnel::test;

namespace {

constexpr int kContactRecords = 20000;

// A phonebook whose names start with many letters (and some with accents, digits and kana), as a company's
// does, rather than the fixtures' uniform "Given<i>".
QVXPhonebookManager &company()
{
    static std::unique_ptr<QVXPhonebookManager> m = [] {
        auto p = std::make_shared<QVXUserProfile>();
        p->setServer("bench.example.com");
        p->setExtension("201");
        auto x = std::make_unique<QVXPhonebookManager>(p);
        QVXGetPhonebookRequest::Parsed parsed;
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
            r->setFirstName(QString::fromUtf16(given[i % g]) + QString::number(i / g));
            r->setLastName(QString::fromUtf16(family[(i * 7) % f]));
            r->setCompany(i % 3 ? QStringLiteral("Zelvo Networks") : QStringLiteral("Acme Logistics"));
            r->setDepartment(QStringLiteral("Department %1").arg(i % 40));
            r->setEmail(QStringLiteral("user%1@example.com").arg(i));
            x->addRecord(r, false);
        }
        return x;
    }();
    return *m;
}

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
    state.counters["results"] = double(contacts.searchResults().size());
}
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond);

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

} // namespace
