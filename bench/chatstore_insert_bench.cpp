// Inserting received messages: 100,000 messages into 100 conversations in batches of 256, one save per
// batch, through the store layer (main context; child context pushing into the main context) and through
// a bare SQLite loop writing the same rows to the same schema.
#include "support/ChatStoreBenchData.h"

#include "chatstore/PersistentContainer.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/WalCheckpointer.h"

#include <QCoreApplication>
#include <QTimeZone>

#include <benchmark/benchmark.h>

using namespace tarnel::chatstore;

namespace {

constexpr int kMessages = 100000;
constexpr int kConversations = 100;
constexpr int kBatch = 256;

QString storePath() { return QDir(benchdata::homeDir()).filePath(QStringLiteral("insert-store.sqlite")); }

struct Fixture {
    std::shared_ptr<PersistentContainer> container;
    QVContactPtr me;
    std::vector<QVContactPtr> remotes;
    std::vector<QVConversationPtr> conversations;

    Fixture()
    {
        benchdata::removeStore(storePath());
        QString error;
        container = PersistentContainer::open(QStringLiteral("bench"), storePath(), &error);
        Context &c = *container->viewContext();
        me = c.insert<QVContact>();
        me->setUserId(QStringLiteral("1001"));
        for (int i = 0; i < kConversations; ++i) {
            auto r = c.insert<QVContact>();
            r->setUserId(QString::number(2000 + i));
            auto conv = c.insert<QVConversation>();
            conv->setLocalContact(me.get());
            conv->setRemoteContact(r.get());
            remotes.push_back(r);
            conversations.push_back(conv);
        }
        c.save();
    }
    ~Fixture()
    {
        conversations.clear();
        remotes.clear();
        me.reset();
        container.reset();
        QCoreApplication::processEvents();
    }
};

// What the chat does for every received message: make it, fill it, keep the conversation's last message.
void BM_LayerInsertMainContext(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto f = std::make_unique<Fixture>();
        Context &c = *f->container->viewContext();
        state.ResumeTiming();
        for (qint64 n = 1; n <= kMessages; ++n) {
            const size_t k = size_t(n % kConversations);
            benchdata::insertMessage(c, n, f->conversations[k].get(), f->remotes[k].get());
            if (n % kBatch == 0 || n == kMessages)
                c.save();
        }
        state.PauseTiming();
        f.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kMessages);
}

void BM_LayerInsertChildThenMain(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto f = std::make_unique<Fixture>();
        Context &main = *f->container->viewContext();
        auto child = Context::createChild(main, QStringLiteral("bench.child"));
        std::vector<ObjectId> conversationIds, remoteIds;
        for (size_t i = 0; i < f->conversations.size(); ++i) {
            conversationIds.push_back(f->conversations[i]->objectID());
            remoteIds.push_back(f->remotes[i]->objectID());
        }
        state.ResumeTiming();
        benchdata::insertInChildBatches(main, *child, conversationIds, remoteIds, kMessages, kBatch);
        state.PauseTiming();
        child.reset();
        f.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kMessages);
}

void BM_BareSqliteInsert(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3 *db = benchdata::createBareStore(storePath());
        // The same checkpointing as the layer: off the committing thread.
        auto checkpointer = std::make_unique<WalCheckpointer>(storePath());
        checkpointer->install(db);
        benchdata::exec(db,
                        QStringLiteral("INSERT INTO \"QVContact\" (\"id\", \"entity\", \"userId\", \"deletedByUser\") "
                                       "VALUES (1, 1, '1001', 0)"));
        for (int i = 0; i < kConversations; ++i) {
            benchdata::exec(
                db,
                QStringLiteral("INSERT INTO \"QVContact\" (\"id\", \"entity\", \"userId\", \"deletedByUser\") "
                               "VALUES (%1, 1, '%2', 0)")
                    .arg(i + 2)
                    .arg(2000 + i));
            benchdata::exec(db,
                            QStringLiteral("INSERT INTO \"QVConversation\" (\"id\", \"entity\", \"overview\", "
                                           "\"deletedByUser\", \"messageInitCount\", \"localContact\", "
                                           "\"remoteContact\") VALUES (%1, 3, 1, 0, 0, 1, %2)")
                                .arg(i + 1)
                                .arg(i + 2));
        }
        sqlite3_stmt *msg = nullptr, *last = nullptr;
        sqlite3_prepare_v2(db, benchdata::kInsertMessageSql, -1, &msg, nullptr);
        sqlite3_prepare_v2(db, "UPDATE \"QVConversation\" SET \"lastMessage\" = ? WHERE \"id\" = ?", -1, &last,
                           nullptr);
        state.ResumeTiming();
        std::vector<qint64> lastOf(kConversations, 0);
        for (qint64 n = 1; n <= kMessages; ++n) {
            if ((n - 1) % kBatch == 0)
                benchdata::exec(db, QStringLiteral("BEGIN"));
            const int k = int(n % kConversations);
            sqlite3_bind_int64(msg, 1, n);
            benchdata::bindText(msg, 2, benchdata::uidFor(n));
            benchdata::bindText(msg, 3, benchdata::textFor(n));
            sqlite3_bind_int64(msg, 4, benchdata::kBaseTime + n * 1000);
            sqlite3_bind_int64(msg, 5, 1);
            sqlite3_bind_int64(msg, 6, n % 10 != 0);
            sqlite3_bind_int64(msg, 7, 1);
            sqlite3_bind_int64(msg, 8, 1);
            sqlite3_bind_int64(msg, 9, k + 1);
            sqlite3_bind_int64(msg, 10, k + 2);
            benchdata::check(sqlite3_step(msg), db, "insert");
            sqlite3_reset(msg);
            lastOf[size_t(k)] = n;
            if (n % kBatch == 0 || n == kMessages) {
                for (int c = 0; c < kConversations; ++c) {
                    if (!lastOf[size_t(c)])
                        continue;
                    sqlite3_bind_int64(last, 1, lastOf[size_t(c)]);
                    sqlite3_bind_int64(last, 2, c + 1);
                    benchdata::check(sqlite3_step(last), db, "last");
                    sqlite3_reset(last);
                    lastOf[size_t(c)] = 0;
                }
                benchdata::exec(db, QStringLiteral("COMMIT"));
            }
        }
        state.PauseTiming();
        sqlite3_finalize(msg);
        sqlite3_finalize(last);
        sqlite3_close_v2(db);
        checkpointer.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kMessages);
}

} // namespace

BENCHMARK(BM_BareSqliteInsert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LayerInsertMainContext)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LayerInsertChildThenMain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
