// The entity look-ups the chat engine runs for every parsed message and group: finding a contact by user id
// and by SMS identity among 20,000 contacts, setting up the members of a group from the server's member list
// (half of them stored already, half new) among the same contacts, and the title of a nameless group of all
// 20,000 made off the main context (a notification's, on the engine's context), beside reading its whole member
// list, which that title read before.
//
// Figures (Release, 8 cores beside other builds, load 6–7), 20,000 members, on a fresh background context each
// time: the title 20–25 ms (of which the member ids 7 ms), the whole member list 66–70 ms, which the title took
// when it read every member.
#include "support/ChatStoreBenchData.h"

#include "chatstore/PersistentContainer.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVExternalNumber.h"
#include "chatstore/QVGroupConversation.h"
#include "foundation/Console.h"

#include <QVariantList>

#include <benchmark/benchmark.h>

using namespace tarnel::chatstore;

namespace {

constexpr int kContacts = 20000;
constexpr int kNumbers = 5000;

// Contacts "u1".."u20000" (one in ten on "site-b"), the first 5,000 owning the SMS identity "sms_1555000<i>".
struct EntityStore {
    QString path;
};

const EntityStore &entityStore()
{
    static EntityStore store = [] {
        EntityStore s;
        s.path = QDir(benchdata::homeDir()).filePath(QStringLiteral("entity-store.sqlite"));
        sqlite3 *db = benchdata::createBareStore(s.path);
        benchdata::exec(db, QStringLiteral("BEGIN"));
        sqlite3_stmt *contact = nullptr, *number = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO \"QVContact\" (\"id\", \"entity\", \"userId\", \"targetUserIdToSendMsg\", "
                           "\"inServerName\", \"deletedByUser\") VALUES (?, 1, ?, ?, ?, 0)",
                           -1, &contact, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT INTO \"QVExternalNumber\" (\"id\", \"entity\", \"externalUserId\", \"user\") "
                           "VALUES (?, 2, ?, ?)",
                           -1, &number, nullptr);
        for (int i = 1; i <= kContacts; ++i) {
            const QString uid = QStringLiteral("u%1").arg(i);
            sqlite3_bind_int64(contact, 1, i);
            benchdata::bindText(contact, 2, uid);
            benchdata::bindText(contact, 3, uid);
            if (i % 10 == 0)
                benchdata::bindText(contact, 4, QStringLiteral("site-b"));
            else
                sqlite3_bind_null(contact, 4);
            benchdata::check(sqlite3_step(contact), db, "contact");
            sqlite3_reset(contact);
            if (i <= kNumbers) {
                sqlite3_bind_int64(number, 1, i);
                benchdata::bindText(number, 2, QStringLiteral("sms_1555000%1").arg(i));
                sqlite3_bind_int64(number, 3, i);
                benchdata::check(sqlite3_step(number), db, "number");
                sqlite3_reset(number);
            }
        }
        sqlite3_finalize(contact);
        sqlite3_finalize(number);
        benchdata::exec(db, QStringLiteral("COMMIT"));
        benchdata::exec(db, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        sqlite3_close_v2(db);
        return s;
    }();
    return store;
}

std::shared_ptr<PersistentContainer> openStore()
{
    QString error;
    return PersistentContainer::open(QStringLiteral("bench"), entityStore().path, &error);
}

void BM_ContactByUserId(benchmark::State &state)
{
    auto container = openStore();
    Context *c = container->viewContext();
    int i = 0;
    for (auto _ : state) {
        i = i % kContacts + 1;
        const auto contact = QVContact::contactWithUserId(QStringLiteral("u%1").arg(i),
                                                          i % 10 == 0 ? QStringLiteral("site-b") : QString(), c, false);
        if (!contact)
            state.SkipWithError("not found");
    }
}

void BM_ContactBySmsIdentity(benchmark::State &state)
{
    auto container = openStore();
    Context *c = container->viewContext();
    int i = 0;
    for (auto _ : state) {
        i = i % kNumbers + 1;
        if (i % 10 == 0)
            continue; // the linked-site owners are not found on the own server
        const auto contact = QVContact::contactWithUserId(QStringLiteral("sms_1555000%1").arg(i), QString(), c, false);
        if (!contact)
            state.SkipWithError("not found");
    }
}

// A member list of n usernames: every other one a stored contact, the rest new.
QVariantList memberList(int n)
{
    QVariantList members;
    members.reserve(n);
    for (int k = 0; k < n; ++k) {
        const QString username = k % 2 ? QStringLiteral("new%1").arg(k) : QStringLiteral("u%1").arg(1 + k * 7);
        members << QVariantMap{{QStringLiteral("username"), username},
                               {QStringLiteral("type"), k == 0 ? QStringLiteral("OWNER") : QStringLiteral("MEMBER")},
                               {QStringLiteral("full_name"), QStringLiteral("Member %1").arg(k)},
                               {QStringLiteral("dept_unit_code"), QStringLiteral("D%1").arg(k % 13)}};
    }
    return members;
}

void BM_SetupOccupants(benchmark::State &state)
{
    tarnel::console::setOutputForTesting([](const QString &) {});
    auto container = openStore();
    Context *c = container->viewContext();
    const QVariantList members = memberList(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        c->reset();
        auto local = QVContact::contactWithUserId(QStringLiteral("u1"), QString(), c, false);
        auto group =
            QVGroupConversation::groupConversationWithGroupId(QStringLiteral("g"), QString(), local.get(), c, true);
        state.ResumeTiming();
        QVGroupConversation::setupOccupants(members, group.get());
        state.PauseTiming();
        if (group->participants().size() != size_t(members.size()))
            state.SkipWithError("members missing");
        state.ResumeTiming();
    }
    c->reset();
    tarnel::console::setOutputForTesting({});
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A nameless group of every contact, stored once in the bench's store.
ObjectId titleGroup(PersistentContainer &container)
{
    Context *c = container.viewContext();
    auto local = QVContact::contactWithUserId(QStringLiteral("u1"), QString(), c, false);
    auto group = QVGroupConversation::groupConversationWithGroupId(QStringLiteral("title-bench"), QString(), local.get(),
                                                                   c, true);
    if (group->participants().size() < size_t(kContacts)) {
        group->setParticipants(c->fetchAs<QVContact>(QVContact::fetchRequest()));
        c->save();
    }
    const ObjectId id = group->objectID();
    c->reset();
    return id;
}

// range(0): 1 the title, 0 the whole member list.
void BM_NamelessTitleOffMainContext(benchmark::State &state)
{
    tarnel::console::setOutputForTesting([](const QString &) {});
    auto container = openStore();
    const ObjectId group = titleGroup(*container);
    const bool title = state.range(0) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        auto background = container->newBackgroundContext();
        state.ResumeTiming();
        background->performAndWait([&] {
            const auto g = background->existing<QVGroupConversation>(group);
            if (title) {
                if (!g->displayGroupName().endsWith(QLatin1String(" others")))
                    state.SkipWithError("no title");
            } else if (g->participants().size() < size_t(kContacts)) {
                state.SkipWithError("members missing");
            }
        });
        state.PauseTiming();
        background.reset();
        state.ResumeTiming();
    }
    tarnel::console::setOutputForTesting({});
}

} // namespace

BENCHMARK(BM_ContactByUserId);
BENCHMARK(BM_ContactBySmsIdentity);
BENCHMARK(BM_SetupOccupants)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NamelessTitleOffMainContext)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
