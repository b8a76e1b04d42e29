// The newest 100 messages of a 20,000-message conversation in a 200,000-message store, as message objects
// of the store layer (main context) and as rows read by a bare SQLite loop into the same Qt values.
#include "support/ChatStoreBenchData.h"

#include "chatstore/PersistentContainer.h"
#include "chatstore/QVMessage.h"
#include "chatstore/StoreQueries.h"

#include <benchmark/benchmark.h>

using namespace tarnel::chatstore;

namespace {

constexpr int kPage = 100;
// Addresses the conversation by table and row; the bare loop binds that same row directly as
// inConversation.
const ObjectId kBigConversation(Table::Conversation, 1);

// The container is opened once outside the loop, so only the fetch on the main context and the
// reads of uid, text, time and isRead are timed.
void BM_LayerNewestMessages(benchmark::State &state)
{
    const auto &data = benchdata::readStore();
    QString error;
    auto container = PersistentContainer::open(QStringLiteral("bench"), data.path, &error);
    Context &c = *container->viewContext();
    qint64 checksum = 0;
    for (auto _ : state) {
        auto page = c.fetchAs<QVMessage>(queries::newestMessagesInConversation(kBigConversation, kPage));
        for (const auto &m : page)
            checksum += m->uid().size() + m->text().size() + m->time().toMSecsSinceEpoch() % 7 + m->isRead().intValue();
        if (page.size() != size_t(kPage))
            state.SkipWithError("short page");
    }
    benchmark::DoNotOptimize(checksum);
}

void BM_BareSqliteNewestMessages(benchmark::State &state)
{
    const auto &data = benchdata::readStore();
    sqlite3 *db = nullptr;
    sqlite3_open_v2(data.path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // The select list comes from the schema for the message table, so the bare loop fetches the
    // same columns the layer does; the ordering and limit match the layer's newest-first page.
    const QByteArray sql = (QStringLiteral("SELECT ") + schema::selectList(Table::Message)
                            + QStringLiteral(" FROM \"QVMessage\" t WHERE t.\"inConversation\" = ? "
                                             "ORDER BY t.\"time\" DESC, t.\"id\" DESC LIMIT ?"))
                               .toUtf8();
    sqlite3_stmt *st = nullptr;
    // Prepared once with SQLITE_PREPARE_PERSISTENT because the statement is reused in every
    // iteration.
    sqlite3_prepare_v3(db, sql.constData(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    // The column count is read once; the inner loop visits every column of each row.
    const int columns = sqlite3_column_count(st);
    qint64 checksum = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(st, 1, kBigConversation.row);
        sqlite3_bind_int(st, 2, kPage);
        int rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            // The same values the layer makes: every column read into a Qt value.
            for (int i = 0; i < columns; ++i) {
                // Each column is read by its stored type: text as a QString, integers mod 7,
                // floats truncated; NULL and blob values add nothing.
                switch (sqlite3_column_type(st, i)) {
                case SQLITE_TEXT: {
                    const QString s(reinterpret_cast<const QChar *>(sqlite3_column_text16(st, i)),
                                    sqlite3_column_bytes16(st, i) / 2);
                    checksum += s.size();
                    break;
                }
                case SQLITE_INTEGER: checksum += sqlite3_column_int64(st, i) % 7; break;
                case SQLITE_FLOAT: checksum += qint64(sqlite3_column_double(st, i)); break;
                default: break;
                }
            }
            ++rows;
        }
        // Reset after the last step rewinds the statement so the next iteration can bind again.
        sqlite3_reset(st);
        if (rows != kPage)
            state.SkipWithError("short page");
    }
    benchmark::DoNotOptimize(checksum);
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
}

} // namespace

BENCHMARK(BM_BareSqliteNewestMessages)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayerNewestMessages)->Unit(benchmark::kMicrosecond);
