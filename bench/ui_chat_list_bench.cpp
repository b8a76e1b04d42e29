// The chat tab's conversation list over 1,000 conversations and 200,000 stored messages:
//   BM_FirstShown: the list made and its first page read as the view paints it (every role of every loaded
//     row). Goal: 30 ms or less of main-thread time.
//   BM_Reload: one reload of the loaded list (every row read again, the open conversation reselected, the
//     badge told). Goal: 10 ms or less of main-thread time.
//   BM_CatchUp: 100,000 messages stored by a child context in batches of 250 while the list is on screen,
//     each batch saved on the main thread and announced in the next pass of its event loop, as the parser does it;
//     the counters are the main thread's longest single turn of the event loop in that time (a processEvents of up
//     to 5 ms, which may hold several passes), in wall time and in the main thread's CPU time (the wall time also
//     holds the waits for a core on a busy machine), the longest CPU time of a turn beside the main context's saves
//     in it (with the tab on screen, the list's share), the worst lateness of a 2 ms timer (the longest single
//     pass), and the rows the list holds at the end. Goal: the list adding no slice over 16 ms.
#include "support/ChatStoreBenchData.h"
#include "support/MainLoopStallMeter.h"

#include "chat/QVXParseXmppOperation.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "ui/chat/list/ChatList.h"
#include "ui/chat/list/ChatListWidgets.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QListView>

#include <benchmark/benchmark.h>

#include <atomic>

#include <time.h>

using namespace tarnel;
using namespace tarnel::chatstore;

namespace {

constexpr int kListConversations = 1000;
constexpr qint64 kListMessages = 200000;
constexpr int kCatchUpMessages = 100000;
constexpr int kCatchUpBatch = 250;
const QString kListServer = QStringLiteral("chatlist.example.com");

std::shared_ptr<QVChatDatabaseManager> &listDatabase()
{
    static std::shared_ptr<QVChatDatabaseManager> database = [] {
        QDir().mkpath(Paths::dataDir());
        benchdata::MessageStoreSpec spec;
        spec.conversations = kListConversations;
        spec.messages = kListMessages;
        spec.conversationOf = [](qint64 n) { return 1 + int(n % kListConversations); };
        spec.isReadOf = [](qint64 n) { return n % 10 != 0; };
        benchdata::writeMessageStore(
            QDir(Paths::dataDir()).filePath(QVXPersistenceController::storeFileName(kListServer)), spec);
        return std::make_shared<QVChatDatabaseManager>(kListServer, QStringLiteral("1001"));
    }();
    return database;
}

ChatList::Sources listSources()
{
    ChatList::Sources sources;
    sources.databaseManager = listDatabase();
    sources.avatar = [](const QVConversation &conversation, std::function<void(const QImage &)>) {
        return QVConversation::defaultAvatarImage(conversation.remoteContact() == nullptr);
    };
    return sources;
}

void readLoadedRows(const QAbstractItemModel &model)
{
    for (int row = 0; row < model.rowCount(); ++row)
        for (int role :
             {int(Qt::DisplayRole), int(ConversationListModel::TimeRole), int(ConversationListModel::PreviewRole),
              int(ConversationListModel::UnreadCountRole), int(ConversationListModel::AvatarRole)})
            benchmark::DoNotOptimize(model.index(row, 0).data(role));
}

qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void BM_FirstShown(benchmark::State &state)
{
    listDatabase();
    for (auto _ : state) {
        ChatList list;
        list.setSources(listSources());
        readLoadedRows(*list.conversations());
        state.PauseTiming();
        list.setSources({});
        state.ResumeTiming();
    }
}

void BM_Reload(benchmark::State &state)
{
    ChatList list;
    list.setSources(listSources());
    readLoadedRows(*list.conversations());
    list.setOpenConversation(list.conversations()->conversationAt(5));
    for (auto _ : state)
        list.reloadConversations();
}

void BM_CatchUp(benchmark::State &state)
{
    auto database = listDatabase();
    // Arg 0: the store alone (the parser's own saves on the main thread); 1: with the chat tab on screen.
    std::unique_ptr<QVKChatRootViewController> tab;
    if (state.range(0) == 1) {
        tab = std::make_unique<QVKChatRootViewController>();
        tab->setSources(listSources(), {});
        tab->resize(1000, 700);
        tab->show();
    }
    QCoreApplication::processEvents();
    QVXPersistenceController *controller = database->persistenceController().get();
    Context *main = controller->mainContext();
    std::shared_ptr<Context> child = Context::createChild(*main, QStringLiteral("bench.catchup"));
    qint64 longest = 0;
    qint64 longestCpu = 0;
    // The main context's saves are the store's share of a turn; what the turn spends beside them is the rest
    // (with the tab on screen, the list's share).
    qint64 saveCpu = 0;
    qint64 longestBesideSave = 0;
    qint64 uid = 0;
    constexpr int kBatches = kCatchUpMessages / kCatchUpBatch;
    bench::MainLoopStallMeter meter;
    double worstPassMs = 0;
    for (auto _ : state) {
        meter.start();
        // As the parser does: a batch stored in the child and pushed, then the main context's save and the
        // batch's announcement on the main thread; at most two batches ahead of the main thread's saves.
        int queued = 0;
        int saved = 0;
        auto queueBatch = [&] {
            ++queued;
            child->perform([&] {
                for (int i = 0; i < kCatchUpBatch; ++i) {
                    const qint64 n = ++uid;
                    auto conversation =
                        child->existing<QVConversation>(ObjectId{Table::Conversation, 1 + (n % kListConversations)});
                    if (!conversation)
                        continue;
                    auto m = child->insert<QVMessage>();
                    m->setUid(QStringLiteral("catchup-%1").arg(n));
                    m->setText(benchdata::textFor(n));
                    m->setTime(QDateTime::currentDateTimeUtc());
                    m->setIsIncoming(true);
                    m->setIsRead(false);
                    m->setInConversation(conversation.get());
                    conversation->setLastMessage(m.get());
                }
                child->save();
                child->reset();
                QMetaObject::invokeMethod(
                    qApp,
                    [&] {
                        const qint64 before = threadCpuNs();
                        controller->save();
                        saveCpu += threadCpuNs() - before;
                        QMetaObject::invokeMethod(
                            qApp,
                            [&] {
                                NotificationCenter::defaultCenter().post(
                                    chat::QVXParseXmppOperation::kMessageBatchParsedNotification);
                                ++saved;
                            },
                            Qt::QueuedConnection);
                    },
                    Qt::QueuedConnection);
            });
        };
        QElapsedTimer slice;
        auto turn = [&](int maxMs) {
            const qint64 cpu = threadCpuNs();
            saveCpu = 0;
            slice.start();
            QCoreApplication::processEvents(QEventLoop::AllEvents, maxMs);
            longest = std::max(longest, slice.nsecsElapsed());
            const qint64 turnCpu = threadCpuNs() - cpu;
            longestCpu = std::max(longestCpu, turnCpu);
            longestBesideSave = std::max(longestBesideSave, turnCpu - saveCpu);
        };
        while (saved < kBatches) {
            while (queued < kBatches && queued - saved < 2)
                queueBatch();
            turn(5);
        }
        // The reload still waiting after the last batch.
        for (int i = 0; i < 10; ++i)
            turn(50);
        worstPassMs = std::max(worstPassMs, meter.stopMs());
    }
    state.counters["longest_pass_ms"] = worstPassMs;
    state.counters["longest_slice_ms"] = double(longest) / 1e6;
    state.counters["longest_slice_cpu_ms"] = double(longestCpu) / 1e6;
    state.counters["longest_beside_save_cpu_ms"] = double(longestBesideSave) / 1e6;
    if (tab) {
        ChatList &list = tab->chatSplitVC()->chatListVC()->chatList();
        state.counters["reloads"] = double(list.reloadCount());
        state.counters["rows"] = double(list.conversations()->rowCount());
    }
}

} // namespace

BENCHMARK(BM_FirstShown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatchUp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
