// Opening a store of 200,000 messages and fetching the first page of the conversation list (20 rows: the
// conversation, its last message, its remote contact and its unread count), through the store layer and
// through a bare SQLite loop doing the same queries. Each iteration starts with the file closed.
#include "support/ChatStoreBenchData.h"

#include "chatstore/PersistentContainer.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/StoreQueries.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

using namespace tarnel::chatstore;

namespace {

// Page length shared by both benchmarks; each one checks that the list really returned this many
// rows, so a store with fewer conversations shows up as "short page" and not as a faster time.
constexpr int kPage = 20;

// Times the store layer from a closed file to a full first page: open the container, find the
// local contact, fetch the conversation list, then for each conversation follow lastMessage and
// remoteContact and run one unread count.
void BM_LayerOpenAndFirstConversationPage(benchmark::State &state)
{
    // readStore is called before the loop, so making or finding the store file is never part of
    // the timing.
    const auto &data = benchdata::readStore();
    // Summing a value from every row keeps the reads from being dropped; the "% 7" stops the
    // millisecond timestamp from swamping the other terms.
    qint64 checksum = 0;
    for (auto _ : state) {
        QString error;
        auto container = PersistentContainer::open(QStringLiteral("bench"), data.path, &error);
        Context &c = *container->viewContext();
        // The local contact is looked up by user id "1001" with an empty second argument; the bare
        // loop matches this with inServerName IS NULL.
        auto me = c.fetchAs<QVContact>(queries::contactsWithUserId(QStringLiteral("1001"), QString()));
        // Exactly one match is needed because its objectID keys the conversation list; zero or
        // several matches end the run through SkipWithError and break.
        if (me.size() != 1) {
            state.SkipWithError("no local contact");
            break;
        }
        auto page = c.fetchAs<QVConversation>(queries::conversationList(me[0]->objectID(), kPage));
        for (const auto &conv : page) {
            auto last = conv->lastMessage();
            auto remote = conv->remoteContact();
            // Each term touches a different relation (last message text and time, remote nickname,
            // unread count, messageInitCount), so the related objects and the extra count query
            // all fall inside the timed region.
            checksum += last->text().size() + last->time().toMSecsSinceEpoch() % 7 + remote->nickname().size()
                + c.count(queries::unreadMessagesInConversation(conv->objectID()))
                + conv->messageInitCount().intValue();
        }
        if (page.size() != size_t(kPage))
            state.SkipWithError("short page");
        // Teardown runs untimed: the fetched objects go first because they belong to the context,
        // then the container, then queued events are processed so the next iteration opens a
        // closed file.
        state.PauseTiming();
        page.clear();
        me.clear();
        container.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(checksum);
}

// Builds a QString from the column's UTF-16 text; bytes16 counts bytes, so halving it gives QChar
// units, e.g. 10 bytes -> 5 characters.
QString readText(sqlite3_stmt *st, int i)
{
    return QString(reinterpret_cast<const QChar *>(sqlite3_column_text16(st, i)), sqlite3_column_bytes16(st, i) / 2);
}

void BM_BareSqliteOpenAndFirstConversationPage(benchmark::State &state)
{
    const auto &data = benchdata::readStore();
    const QByteArray path = data.path.toUtf8();
    qint64 checksum = 0;
    for (auto _ : state) {
        sqlite3 *db = nullptr;
        sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        // Reading application_id and user_version and setting WAL journaling are all part of the
        // timed open.
        sqlite3_exec(db, "PRAGMA application_id; PRAGMA user_version; PRAGMA journal_mode=WAL", nullptr, nullptr,
                     nullptr);
        sqlite3_stmt *me = nullptr, *page = nullptr, *unread = nullptr;
        // Mirrors the local-contact lookup; "IS NOT 1" also lets a NULL deletedByUser through.
        sqlite3_prepare_v2(db,
                           "SELECT \"id\" FROM \"QVContact\" WHERE \"userId\" = '1001' AND \"inServerName\" IS NULL "
                           "AND \"deletedByUser\" IS NOT 1",
                           -1, &me, nullptr);
        sqlite3_step(me);
        // Only the first row is read; its id binds the page query's localContact.
        const qint64 local = sqlite3_column_int64(me, 0);
        // The LEFT JOINs keep a conversation that has no last message or remote contact; ordering
        // by message time and then id, both descending, gives newest first with a fixed tie-break,
        // and LIMIT is bound to kPage.
        sqlite3_prepare_v2(db,
                           "SELECT c.\"id\", c.\"messageInitCount\", m.\"text\", m.\"time\", r.\"nickname\" "
                           "FROM \"QVConversation\" c LEFT JOIN \"QVMessage\" m ON m.\"id\" = c.\"lastMessage\" "
                           "LEFT JOIN \"QVContact\" r ON r.\"id\" = c.\"remoteContact\" "
                           "WHERE c.\"localContact\" = ? AND c.\"overview\" = 1 AND c.\"deletedByUser\" = 0 AND "
                           "(c.\"remoteContact\" IS NOT NULL OR c.\"groupId\" IS NOT NULL) "
                           "ORDER BY m.\"time\" DESC, c.\"id\" DESC LIMIT ?",
                           -1, &page, nullptr);
        // One count statement serves every row: bind the conversation id from column 0, step,
        // read, then reset before the next bind.
        sqlite3_prepare_v2(db, "SELECT count(*) FROM \"QVMessage\" WHERE \"inConversation\" = ? AND \"isRead\" = 0", -1,
                           &unread, nullptr);
        sqlite3_bind_int64(page, 1, local);
        sqlite3_bind_int(page, 2, kPage);
        int rows = 0;
        while (sqlite3_step(page) == SQLITE_ROW) {
            sqlite3_bind_int64(unread, 1, sqlite3_column_int64(page, 0));
            sqlite3_step(unread);
            checksum += readText(page, 2).size() + sqlite3_column_int64(page, 3) % 7 + readText(page, 4).size()
                + sqlite3_column_int64(unread, 0) + sqlite3_column_int64(page, 1);
            sqlite3_reset(unread);
            ++rows;
        }
        if (rows != kPage)
            state.SkipWithError("short page");
        // Statements are finalized and the connection closed untimed, so each iteration pays for a
        // fresh open.
        state.PauseTiming();
        sqlite3_finalize(me);
        sqlite3_finalize(page);
        sqlite3_finalize(unread);
        sqlite3_close_v2(db);
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(checksum);
}

} // namespace

BENCHMARK(BM_BareSqliteOpenAndFirstConversationPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerOpenAndFirstConversationPage)->Unit(benchmark::kMillisecond);
