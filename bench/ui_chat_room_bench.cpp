// The chat room over one conversation of 20,000 stored messages, on screen (offscreen platform):
//   BM_OpenFirstPage: the conversation loaded into the room and its first page painted. Goal: 50 ms or less.
//   BM_PageOlder: 100 older stored messages paged into the window, laid out with the reading position kept.
//     Goal: 16 ms or less of main-thread time. BM_PageOlderAt10k: the same with 10,000 rows loaded already.
//   BM_ScrollThrough: 10,000 rows in the window, scrolled from the end to the top a viewport at a time, each
//     step painted; the counters are the longest step in wall time and in the main thread's CPU time (at a
//     high machine load the wall time also holds the waits for a core). Goal: no step over 16 ms.
//   BM_LiveAppend: a message stored on the main context while the room is at its end: saved, announced, listed
//     (the window's update runs), laid out and painted. Goal: 4 ms or less. BM_LiveAppendAt10k: the same with
//     10,000 rows loaded; goal: 2 ms or less of main-thread time.
//   BM_ConversationChangeAt10k / BM_ContactChangeAt10k: a change of another table (the conversation's call state, the
//     other party's contact) saved and heard by the window with 10,000 rows loaded. Goal: 2 ms or less of
//     main-thread time.
#include "support/ChatStoreBenchData.h"

#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "ui/chat/room/MessageWindowModel.h"
#include "ui/chat/room/ChatRoom.h"
#include "ui/chat/room/ChatRoomWidgets.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <ctime>

using namespace tarnel;
using namespace tarnel::chatstore;

namespace {

constexpr qint64 kRoomMessages = 20000;
const QString kRoomServer = QStringLiteral("chatroom.example.com");

qint64 roomBenchThreadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::shared_ptr<QVChatDatabaseManager> &roomDatabase()
{
    static std::shared_ptr<QVChatDatabaseManager> database = [] {
        QDir().mkpath(Paths::dataDir());
        benchdata::MessageStoreSpec spec;
        spec.conversations = 1;
        spec.messages = kRoomMessages;
        spec.conversationOf = [](qint64) { return 1; };
        spec.isReadOf = [](qint64) { return true; };
        benchdata::writeMessageStore(
            QDir(Paths::dataDir()).filePath(QVXPersistenceController::storeFileName(kRoomServer)), spec);
        return std::make_shared<QVChatDatabaseManager>(kRoomServer, QStringLiteral("1001"));
    }();
    return database;
}

QVConversationPtr roomConversation()
{
    Context *main = roomDatabase()->persistenceController()->mainContext();
    return main->existing<QVConversation>(ObjectId{Table::Conversation, 1});
}

std::unique_ptr<QVKChatRoomViewController> roomScreen()
{
    auto screen = std::make_unique<QVKChatRoomViewController>();
    ChatRoom::Sources sources;
    sources.databaseManager = roomDatabase();
    screen->setSources(sources);
    screen->resize(800, 700);
    screen->show();
    QCoreApplication::processEvents();
    return screen;
}

// The screen with the conversation's newest 10,000 rows loaded and laid out.
std::unique_ptr<QVKChatRoomViewController> screenWith10kRows()
{
    auto screen = roomScreen();
    screen->loadConversation(roomConversation());
    while (screen->room().window()->rowCount() < 10000 && screen->room().loadOlderStoredMessages()) {}
    screen->messageOutlineView()->doItemsLayout();
    QCoreApplication::processEvents();
    return screen;
}

// One page of older messages as a scroll into the top zone brings it: the page joins above, the reading position
// is kept, and the list is painted. (The scroll alone asks for the page; asking again would page twice.)
int pageIn(QVKChatRoomViewController &screen)
{
    QListView *list = screen.messageOutlineView();
    const int before = screen.room().window()->rowCount();
    list->verticalScrollBar()->setValue(0);
    if (screen.room().window()->rowCount() == before)
        screen.room().loadOlderMessagesIfNeeded(true); // already at the top: no scroll to ask for it
    list->viewport()->repaint();
    return screen.room().window()->rowCount() - before;
}

void BM_OpenFirstPage(benchmark::State &state)
{
    auto screen = roomScreen();
    const QVConversationPtr conversation = roomConversation();
    for (auto _ : state) {
        screen->loadConversation(conversation);
        screen->messageOutlineView()->viewport()->repaint();
        state.PauseTiming();
        screen->loadConversation(nullptr);
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}

void BM_PageOlder(benchmark::State &state)
{
    auto screen = roomScreen();
    const QVConversationPtr conversation = roomConversation();
    screen->loadConversation(conversation);
    QCoreApplication::processEvents();
    qint64 paged = 0;
    for (auto _ : state) {
        if (!screen->room().window()->hasMoreMessagesInLocalStorageToFetch()) {
            state.PauseTiming();
            screen->loadConversation(conversation);
            QCoreApplication::processEvents();
            state.ResumeTiming();
        }
        paged += pageIn(*screen);
    }
    state.counters["rows_per_page"] = double(paged) / double(std::max<qint64>(state.iterations(), 1));
}

// The same page when the window already holds 10,000 rows (the 20 pages from 10,000 to 12,000 rows): a page
// costs the same however many rows are loaded.
void BM_PageOlderAt10k(benchmark::State &state)
{
    auto screen = screenWith10kRows();
    const int before = screen->room().window()->rowCount();
    for (auto _ : state)
        pageIn(*screen);
    state.counters["rows"] = double(screen->room().window()->rowCount());
    state.counters["rows_per_page"] =
        double(screen->room().window()->rowCount() - before) / double(std::max<qint64>(state.iterations(), 1));
}

void BM_ScrollThrough(benchmark::State &state)
{
    auto screen = screenWith10kRows();
    QListView *list = screen->messageOutlineView();
    qint64 longest = 0;
    qint64 longestCpu = 0;
    int steps = 0;
    QElapsedTimer step;
    for (auto _ : state) {
        QScrollBar *bar = list->verticalScrollBar();
        bar->setValue(bar->maximum());
        list->viewport()->repaint();
        // Away from the top zone all the way, so no page is asked for: the scroll itself is measured.
        while (bar->value() > QVKChatRoomViewController::kTopZone + 1) {
            step.start();
            const qint64 cpu = roomBenchThreadCpuNs();
            bar->setValue(std::max(bar->value() - list->viewport()->height(), QVKChatRoomViewController::kTopZone + 1));
            list->viewport()->repaint();
            longest = std::max(longest, step.nsecsElapsed());
            longestCpu = std::max(longestCpu, roomBenchThreadCpuNs() - cpu);
            ++steps;
        }
    }
    state.counters["rows"] = double(screen->room().window()->rowCount());
    state.counters["steps"] = double(steps);
    state.counters["longest_step_ms"] = double(longest) / 1e6;
    state.counters["longest_step_cpu_ms"] = double(longestCpu) / 1e6;
}

// Turns the event loop until the store's announcement of the last save reached the window and the window's
// update (a zero timer after it) ran: the path a message takes in the program.
class ChangeHeard
{
public:
    explicit ChangeHeard(Context *main)
    {
        NotificationCenter::defaultCenter().addObserver(
            QLatin1String(kObjectsDidChangeNotification), &m_observer, [this](const Notification &) { ++m_heard; },
            main->notificationObject());
    }
    void await(MessageWindowModel *window, int before)
    {
        while (m_heard == before || window->hasPendingChanges())
            QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    int heard() const { return m_heard; }

private:
    QObject m_observer;
    int m_heard = 0;
};

// A message stored on the main context while the room is at its end, announced, listed (the window's update on
// its zero timer), laid out, followed to the end and painted, each as the program does it (the event loop turned,
// nothing forced); `cpu_ms` is the main thread's CPU time per message.
void liveAppend(benchmark::State &state, QVKChatRoomViewController &screen)
{
    const QVConversationPtr conversation = roomConversation();
    Context *main = roomDatabase()->persistenceController()->mainContext();
    QListView *list = screen.messageOutlineView();
    MessageWindowModel *window = screen.room().window();
    ChangeHeard heard(main);
    static qint64 n = 0;
    qint64 cpu = 0;
    const int rowsBefore = window->rowCount();
    for (auto _ : state) {
        const qint64 startCpu = roomBenchThreadCpuNs();
        const int before = heard.heard();
        const int maximumBefore = list->verticalScrollBar()->maximum();
        auto m = main->insert<QVMessage>();
        m->setUid(QStringLiteral("live-%1").arg(++n));
        m->setText(benchdata::textFor(n));
        m->setTime(QDateTime::currentDateTimeUtc());
        m->setIsIncoming(true);
        m->setIsRead(true);
        m->setInConversation(conversation.get());
        main->save();
        heard.await(window, before);
        // Then what the program does on its own: the list lays the new row out and follows its end, and the
        // window repaints what that changed (turns until the list is at its new end, and one more to paint).
        QScrollBar *bar = list->verticalScrollBar();
        for (int turns = 0; turns < 50 && (bar->maximum() == maximumBefore || bar->value() != bar->maximum()); ++turns)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        cpu += roomBenchThreadCpuNs() - startCpu;
    }
    state.counters["rows"] = double(window->rowCount());
    state.counters["rows_added"] = double(window->rowCount() - rowsBefore) / double(std::max<qint64>(state.iterations(), 1));
    state.counters["cpu_ms"] = double(cpu) / 1e6 / double(std::max<qint64>(state.iterations(), 1));
}

void BM_LiveAppend(benchmark::State &state)
{
    auto screen = roomScreen();
    screen->loadConversation(roomConversation());
    QCoreApplication::processEvents();
    liveAppend(state, *screen);
}

void BM_LiveAppendAt10k(benchmark::State &state)
{
    auto screen = screenWith10kRows();
    liveAppend(state, *screen);
}

// A change of another table than the messages' while 10,000 rows are loaded, saved and heard by the window:
// the conversation (its call state, which no bubble shows) / the other party's contact (a nickname, which a one-to-one room's bubbles do
// not show). `cpu_ms` is the main thread's CPU time per change.
void otherTableChange(benchmark::State &state, bool contact)
{
    auto screen = screenWith10kRows();
    const QVConversationPtr conversation = roomConversation();
    Context *main = roomDatabase()->persistenceController()->mainContext();
    MessageWindowModel *window = screen->room().window();
    ChangeHeard heard(main);
    qint64 n = 0;
    qint64 cpu = 0;
    for (auto _ : state) {
        const qint64 startCpu = roomBenchThreadCpuNs();
        const int before = heard.heard();
        if (contact)
            conversation->remoteContact()->setNickname(QStringLiteral("nick %1").arg(++n));
        else
            conversation->setCallState(NumberValue(qint64(++n % 2)));
        main->save();
        heard.await(window, before);
        screen->messageOutlineView()->viewport()->repaint();
        cpu += roomBenchThreadCpuNs() - startCpu;
    }
    state.counters["rows"] = double(window->rowCount());
    state.counters["cpu_ms"] = double(cpu) / 1e6 / double(std::max<qint64>(state.iterations(), 1));
}

void BM_ConversationChangeAt10k(benchmark::State &state) { otherTableChange(state, false); }
void BM_ContactChangeAt10k(benchmark::State &state) { otherTableChange(state, true); }

} // namespace

BENCHMARK(BM_OpenFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageOlder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageOlderAt10k)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ScrollThrough)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LiveAppend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveAppendAt10k)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_ConversationChangeAt10k)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_ContactChangeAt10k)->Unit(benchmark::kMillisecond)->Iterations(50);
