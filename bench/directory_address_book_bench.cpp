// The desktop address book through the real service (Evolution Data Server on a private session bus, filled
// with 5,000 cards of two numbers, a name, an organisation and an e-mail address each):
//   BM_LoadAllContacts      one whole load: enumeration and number preparation on the service's worker,
//                           then the list published on the main thread                    goal <= 1 s
//                           (wall time; the CPU column is the main thread's share)
//   BM_SearchByNumber       the linear scan over the 5,000 loaded contacts and their numbers   goal <= 2 ms
//                           at=0: the last contact's number; 1: a number nobody has; 2: the digits variant
//                           with the E.164 comparison
//   BM_SearchByIdentifier   the last contact by its identifier
// The diagnostic line every search writes is formed but not printed.
#include "account/QVUtilities.h"
#include "directory/ContactStoreProvider.h"
#include "foundation/Console.h"
#include "foundation/UserDefaults.h"
#include "support/EvolutionDataServer.h"
#include "support/TestKit.h"

#include <QEventLoop>

#include <benchmark/benchmark.h>

#include <memory>

using namespace tarnel;
using namespace tarnel::test;

namespace {

constexpr int kContacts = 5000;

QString number(int i, int which)
{
    return QStringLiteral("+1 (%1) 555-%2").arg(200 + which).arg(i, 4, 10, QLatin1Char('0'));
}

struct Book {
    std::unique_ptr<ContactStoreProvider> provider;
    QString lastIdentifier;
    QString error;
};

Book &book()
{
    static Book b = [] {
        Book made;
        StandardDefaults().setString(QVUtilities::defaultRegionSettingKey(), "US");
        console::setOutputForTesting([](const QString &) {});
        EvolutionDataServer *eds = EvolutionDataServer::shared();
        if (!eds) {
            made.error = EvolutionDataServer::startError();
            return made;
        }
        eds->removeAllContacts();
        QStringList cards;
        for (int i = 0; i < kContacts; ++i) {
            cards << QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:bench-%1\r\nN:Family%1;Given%1;;;\r\n"
                                    "FN:Given%1 Family%1\r\nORG:Company %1\r\nEMAIL:person%1@example.com\r\n"
                                    "TEL;TYPE=CELL:%2\r\nTEL;TYPE=WORK:%3\r\nEND:VCARD\r\n")
                         .arg(i)
                         .arg(number(i, 0), number(i, 1));
            if (cards.size() == 500) {
                if (!eds->addContacts(cards)) {
                    made.error = eds->lastError();
                    return made;
                }
                cards.clear();
            }
        }
        made.provider = std::make_unique<ContactStoreProvider>();
        bool loaded = false;
        made.provider->start();
        made.provider->loadAllContactsWithCompletion([&] { loaded = true; });
        if (!waitUntil([&] { return loaded; }, 120000) || made.provider->contacts().size() != kContacts) {
            made.error = QStringLiteral("the address book did not load its %1 contacts").arg(kContacts);
            return made;
        }
        made.lastIdentifier = made.provider->contacts().last().identifier;
        return made;
    }();
    return b;
}

bool ready(benchmark::State &state)
{
    if (!book().error.isEmpty()) {
        state.SkipWithError(book().error.toStdString().c_str());
        return false;
    }
    return true;
}

void BM_LoadAllContacts(benchmark::State &state)
{
    if (!ready(state))
        return;
    for (auto _ : state) {
        // The main thread sleeps in its loop until the result is published: its CPU time is what the load
        // costs it.
        QEventLoop loop;
        book().provider->loadAllContactsWithCompletion([&] { loop.quit(); });
        loop.exec();
    }
    state.counters["contacts"] = double(book().provider->contacts().size());
}
BENCHMARK(BM_LoadAllContacts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SearchByNumber(benchmark::State &state)
{
    if (!ready(state))
        return;
    ContactStoreProvider &provider = *book().provider;
    const int at = int(state.range(0));
    const QString wanted = at == 1 ? QStringLiteral("+1 (999) 555-0000") : number(kContacts - 1, 1);
    int found = 0;
    for (auto _ : state) {
        const auto contact = at == 2 ? provider.searchContactWith(QStringLiteral("12015554999"),
                                                                  ContactStoreProvider::NumberCharacters::DecimalDigits)
                                     : provider.searchContactWith(wanted);
        found += contact.has_value();
        benchmark::DoNotOptimize(contact);
    }
    state.counters["found"] = double(found) / double(state.iterations());
}
BENCHMARK(BM_SearchByNumber)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_SearchByIdentifier(benchmark::State &state)
{
    if (!ready(state))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(book().provider->searchContactFor(book().lastIdentifier));
}
BENCHMARK(BM_SearchByIdentifier)->Unit(benchmark::kMicrosecond);

} // namespace
