// The chat database manager on a store of 1,000 conversations over 200,000 messages: the conversation list,
// marking a conversation of 10,000 unread messages read, a text search over every message (also as a bare
// SQLite loop running the same statement), the unread badge, the synchronisation point, deleting a
// conversation of 10,000 messages and the wipe of the whole local contact.
#include "support/ChatStoreBenchData.h"

#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/TextSearch.h"
#include "foundation/Paths.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

using namespace tarnel::chatstore;

namespace {

constexpr int kConversations = 1000;
constexpr qint64 kMessages = 200000;
constexpr qint64 kUnreadConversationMessages = 10000; // all in conversation 1, all unread
constexpr qint64 kRareEvery = 2000;                   // every 2000th message mentions "Zürich"
const QString kServer = QStringLiteral("bench.example.com");

QString searchTextFor(qint64 n)
{
    return n % kRareEvery == 0 ? QStringLiteral("Meeting in Zürich, message %1").arg(n) : benchdata::textFor(n);
}

// Written once with bare SQLite where the manager's persistence controller looks for the server's store.
void ensureStore()
{
    static const bool made = [] {
        QDir().mkpath(tarnel::Paths::dataDir());
        benchdata::MessageStoreSpec spec;
        spec.conversations = kConversations;
        spec.messages = kMessages;
        spec.messageInitCount = 1;
        spec.conversationOf = [](qint64 n) {
            return n <= kUnreadConversationMessages ? 1 : 2 + int(n % (kConversations - 1));
        };
        spec.isReadOf = [](qint64 n) { return n > kUnreadConversationMessages && n % 10 != 0; };
        spec.textOf = searchTextFor;
        benchdata::writeMessageStore(
            QDir(tarnel::Paths::dataDir()).filePath(QVXPersistenceController::storeFileName(kServer)), spec);
        return true;
    }();
    Q_UNUSED(made)
}

std::unique_ptr<QVChatDatabaseManager> makeManager()
{
    ensureStore();
    return std::make_unique<QVChatDatabaseManager>(kServer, QStringLiteral("1001"));
}

void BM_AllConversations(benchmark::State &state)
{
    auto manager = makeManager();
    for (auto _ : state) {
        const auto list = manager->allConversations();
        if (list.size() != size_t(kConversations))
            state.SkipWithError("wrong list");
        benchmark::DoNotOptimize(list.front()->lastMessage()->time());
    }
}

void BM_AllConversationsWithoutLeftGroup(benchmark::State &state)
{
    auto manager = makeManager();
    for (auto _ : state) {
        const auto list = manager->allConversationsWithoutLeftGroup();
        if (list.size() != size_t(kConversations))
            state.SkipWithError("wrong list");
    }
}

void BM_ReadAllMessagesInConversation10000(benchmark::State &state)
{
    auto manager = makeManager();
    Context *main = manager->persistenceController()->mainContext();
    const auto conversation = main->existing<QVConversation>(ObjectId(Table::Conversation, 1));
    BatchUpdateRequest unread(Entity::Message);
    unread.predicateSql = QStringLiteral("t.\"inConversation\" = ?");
    unread.arguments = {qint64(1)};
    unread.propertiesToUpdate = {{MessageCol::isRead, qint64(0)}};
    for (auto _ : state) {
        state.PauseTiming();
        main->execute(unread);
        QCoreApplication::processEvents();
        state.ResumeTiming();
        manager->readAllMessagesInConversation(conversation.get());
    }
    if (manager->unreadMessageCountInConversation(conversation.get()) != 0)
        state.SkipWithError("still unread");
}

void searchWith(benchmark::State &state, const QString &text, size_t expected)
{
    auto manager = makeManager();
    for (auto _ : state) {
        const auto found = manager->messagesContaining(text);
        if (found.size() != expected)
            state.SkipWithError("wrong result");
    }
}

void BM_SearchRareWord(benchmark::State &state) { searchWith(state, QStringLiteral("ZÜRICH"), kMessages / kRareEvery); }
void BM_SearchNoMatch(benchmark::State &state) { searchWith(state, QStringLiteral("not in any text"), 0); }

void BM_BareSqliteSearchRareWord(benchmark::State &state)
{
    ensureStore();
    const QString path = QDir(tarnel::Paths::dataDir()).filePath(QVXPersistenceController::storeFileName(kServer));
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    registerTextSearchFunctions(db);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v3(db,
                       "SELECT t.\"id\", t.\"uid\", t.\"text\", t.\"time\" FROM \"QVMessage\" t WHERE "
                       "tarnel_contains_ci(t.\"text\", ?2) AND +t.\"inConversation\" IN (SELECT c.\"id\" FROM "
                       "\"QVConversation\" c WHERE c.\"localContact\" = ?1 AND c.\"deletedByUser\" = 0)",
                       -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    const QString needle = QStringLiteral("ZÜRICH");
    for (auto _ : state) {
        sqlite3_bind_int64(st, 1, 1);
        benchdata::bindText(st, 2, needle);
        qint64 n = 0;
        while (sqlite3_step(st) == SQLITE_ROW)
            ++n;
        sqlite3_reset(st);
        if (n != kMessages / kRareEvery)
            state.SkipWithError("wrong result");
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
}

void BM_UnreadBadge(benchmark::State &state)
{
    auto manager = makeManager();
    const qint64 expected =
        (kMessages - kUnreadConversationMessages) / 10 + kUnreadConversationMessages - 0 + kConversations;
    for (auto _ : state) {
        std::optional<qint64> count;
        manager->getUnreadMessagesCountWithCompletion([&](qint64 n) { count = n; });
        while (!count)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        benchmark::DoNotOptimize(*count);
        if (*count < kConversations || *count > expected)
            state.SkipWithError("wrong badge");
    }
}

void BM_LastMessageOnServer(benchmark::State &state)
{
    auto manager = makeManager();
    Context *main = manager->persistenceController()->mainContext();
    for (auto _ : state) {
        const QVMessagePtr m = manager->lastMessageOnServer(QString(), false, main);
        if (!m || m->objectID().row != kMessages) // the newest: sent and acknowledged
            state.SkipWithError("wrong message");
    }
}

} // namespace

BENCHMARK(BM_AllConversations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllConversationsWithoutLeftGroup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAllMessagesInConversation10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchNoMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSqliteSearchRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnreadBadge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LastMessageOnServer)->Unit(benchmark::kMillisecond);

namespace {

void BM_DeleteConversation10000(benchmark::State &state)
{
    auto manager = makeManager();
    Context *main = manager->persistenceController()->mainContext();
    const QString path = QDir(tarnel::Paths::dataDir()).filePath(QVXPersistenceController::storeFileName(kServer));
    qint64 next = 10000000;
    for (auto _ : state) {
        state.PauseTiming();
        const ObjectId conv(Table::Conversation, 5);
        {
            auto c = main->existing<QVConversation>(conv);
            for (int i = 0; i < 10000; ++i) {
                auto m = main->insert<QVMessage>();
                m->setUid(QString::number(next++));
                m->setText(QStringLiteral("x"));
                m->setInConversation(c.get());
            }
            main->save();
        }
        QCoreApplication::processEvents();
        state.ResumeTiming();
        manager->deleteConversation(main->existing<QVConversation>(conv).get());
    }
}
} // namespace
BENCHMARK(BM_DeleteConversation10000)->Unit(benchmark::kMillisecond)->Iterations(3);

namespace {
void BM_WipeLocalContact200000(benchmark::State &state)
{
    ensureStore();
    const QString path = QDir(tarnel::Paths::dataDir()).filePath(QVXPersistenceController::storeFileName(kServer));
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString server = QStringLiteral("wipe%1").arg(n++);
        QFile::copy(path, QDir(tarnel::Paths::dataDir()).filePath(server));
        auto manager = std::make_unique<QVChatDatabaseManager>(server, QStringLiteral("1001"));
        state.ResumeTiming();
        manager->deleteAllContentOf(manager->localContact().get(), manager->persistenceController()->mainContext());
        state.PauseTiming();
        manager.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
} // namespace
BENCHMARK(BM_WipeLocalContact200000)->Unit(benchmark::kMillisecond)->Iterations(2);
