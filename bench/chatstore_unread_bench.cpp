// Counting the unread messages of a local contact over 200,000 messages (20,000 unread): on a background
// context of the store layer, once with the hop to its queue and back, once on the queue itself; and with a
// bare SQLite loop running the same statement.
#include "support/ChatStoreBenchData.h"

#include "chatstore/PersistentContainer.h"
#include "chatstore/StoreQueries.h"

#include <benchmark/benchmark.h>

using namespace tarnel::chatstore;

namespace {

// Row 1 of the contact table; its expected unread count is kUnread.
const ObjectId kLocalContact(Table::Contact, 1);
// A tenth of ReadStore::kMessages; any other result skips the run with "wrong count".
constexpr qint64 kUnread = benchdata::ReadStore::kMessages / 10;

// Each iteration pays the round trip: performAndWait runs count on the background context's queue
// and blocks until it is done, handing n back by reference.
void BM_LayerCountUnreadBackgroundContext(benchmark::State &state)
{
    const auto &data = benchdata::readStore();
    QString error;
    auto container = PersistentContainer::open(QStringLiteral("bench"), data.path, &error);
    auto background = container->newBackgroundContext();
    // The request is built once, outside the timing, and reused.
    const FetchRequest request = queries::unreadMessagesOfLocalContact(kLocalContact);
    for (auto _ : state) {
        qint64 n = -1;
        background->performAndWait([&] { n = background->count(request); });
        if (n != kUnread)
            state.SkipWithError("wrong count");
    }
}

void BM_LayerCountUnreadOnQueue(benchmark::State &state)
{
    const auto &data = benchdata::readStore();
    QString error;
    auto container = PersistentContainer::open(QStringLiteral("bench"), data.path, &error);
    auto background = container->newBackgroundContext();
    const FetchRequest request = queries::unreadMessagesOfLocalContact(kLocalContact);
    // The whole timing loop runs inside a single performAndWait, so only count itself is measured,
    // with no hop per iteration.
    background->performAndWait([&] {
        for (auto _ : state) {
            const qint64 n = background->count(request);
            if (n != kUnread)
                state.SkipWithError("wrong count");
        }
    });
}

void BM_BareSqliteCountUnread(benchmark::State &state)
{
    const auto &data = benchdata::readStore();
    sqlite3 *db = nullptr;
    sqlite3_open_v2(data.path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt *st = nullptr;
    // The same count as a subquery over the contact's conversations, prepared once as persistent;
    // each iteration binds, steps once for the single result row, reads it and resets.
    sqlite3_prepare_v3(db,
                       "SELECT count(*) FROM \"QVMessage\" t WHERE t.\"isRead\" = 0 AND t.\"inConversation\" IN "
                       "(SELECT c.\"id\" FROM \"QVConversation\" c WHERE c.\"localContact\" = ?)",
                       -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    for (auto _ : state) {
        sqlite3_bind_int64(st, 1, kLocalContact.row);
        sqlite3_step(st);
        const qint64 n = sqlite3_column_int64(st, 0);
        sqlite3_reset(st);
        if (n != kUnread)
            state.SkipWithError("wrong count");
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
}

} // namespace

BENCHMARK(BM_BareSqliteCountUnread)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayerCountUnreadOnQueue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayerCountUnreadBackgroundContext)->Unit(benchmark::kMicrosecond);
