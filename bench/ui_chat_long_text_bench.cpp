// Very long message texts in the chat room (offscreen platform, 800 × 700 room):
//   BM_LongTextRow/0 (200,000 characters without a space) and /1 (100,000 lines): one row's bubble measured the
//     first time (its text laid out), then measured and painted again as scrolling does; the counters are the
//     first measure and the longest later measure-and-paint. Goal: each 16 ms or less. The process's first text
//     in the list's font (loading the font, its shaping tables) is timed before, on its own (font_first_use_ms):
//     any first text on screen pays it, and the program's first window has paid it long before a room opens.
//   BM_LongTextRoomScroll: a conversation of 300 messages with both long texts among the newest, opened in the
//     room and scrolled from the end to the top a third of a viewport at a time, each step painted and the
//     event loop run; the counters are the opening, the longest step in wall and in the main thread's CPU time,
//     and the main loop's worst stall over the whole run. Goal: no step and no stall over 16 ms. The opening runs
//     as in the program: loadConversation() in one turn, the list's first layout and paint in the turns after
//     (the loop turned until the rows are laid out, and once more);
//     open_ms / open_cpu_ms are all of it, open_pass_ms / open_pass_cpu_ms its longest single pass, open_stall_ms
//     the main loop's worst stall over it, opened_at_end 1 when it ended scrolled to the newest message. The opening is
//     the process's first (the store's pages of both texts read cold); the screen is made ahead and has had its
//     idle turn, as the program's is (QVKChatRoomViewController::firstPaintPrepared). measured_rows: the rows
//     measured (their text laid out) by the opening.
//   BM_LongTextRoomOpen: the same room opened afresh (its list fetched, laid out and painted, the event loop run
//     a few turns after); the counters are the opening in wall and in the main thread's CPU time, its longest pass,
//     and the main loop's worst stall over it (MainLoopStallMeter). Goal: no stall over 16 ms.
//   BM_LongTextArrives/0 (200,000 characters) and /1 (a 10 MiB body): a message stored while the room is at its
//     end: saved, announced, listed (the window's update runs), laid out and painted. Goal: 16 ms or less, and
//     no stall of the main loop over 16 ms.
#include "support/ChatStoreBenchData.h"
#include "support/MainLoopStallMeter.h"

#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/Paths.h"
#include "ui/chat/bubbles/BubbleContent.h"
#include "ui/chat/bubbles/BubbleDelegate.h"
#include "ui/chat/bubbles/BubbleMedia.h"
#include "ui/chat/room/ChatRoom.h"
#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/chat/room/MessageWindowModel.h"
#include "ui/maps/MapServices.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTextLayout>

#include <benchmark/benchmark.h>

#include <ctime>

using namespace tarnel;
using namespace tarnel::chatstore;

namespace {

constexpr qint64 kMessages = 300;
const QString kServer = QStringLiteral("longtext.example.com");

qint64 threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

QString unbrokenText() { return QString(200000, QLatin1Char('x')); }

QString manyLines()
{
    QString text;
    text.reserve(100000 * 9);
    for (int i = 0; i < 100000; ++i)
        text += QStringLiteral("line %1\n").arg(i % 1000, 3, 10, QLatin1Char('0'));
    return text;
}

std::shared_ptr<QVChatDatabaseManager> &database()
{
    static std::shared_ptr<QVChatDatabaseManager> made = [] {
        QDir().mkpath(Paths::dataDir());
        benchdata::MessageStoreSpec spec;
        spec.conversations = 1;
        spec.messages = kMessages;
        spec.conversationOf = [](qint64) { return 1; };
        spec.isReadOf = [](qint64) { return true; };
        // Both long texts among the newest, so the room's first page holds them.
        spec.textOf = [](qint64 n) {
            if (n == kMessages - 10)
                return unbrokenText();
            if (n == kMessages - 5)
                return manyLines();
            return benchdata::textFor(n);
        };
        benchdata::writeMessageStore(
            QDir(Paths::dataDir()).filePath(QVXPersistenceController::storeFileName(kServer)), spec);
        return std::make_shared<QVChatDatabaseManager>(kServer, QStringLiteral("1001"));
    }();
    return made;
}

QVConversationPtr conversation()
{
    Context *main = database()->persistenceController()->mainContext();
    return main->existing<QVConversation>(ObjectId{Table::Conversation, 1});
}

// The room opened as the program opens it: loadConversation() in one turn of the event loop, then the turns
// that follow until the list is laid out and painted (the paint is forced at the end, should the platform not
// have painted yet). The counters: the whole opening in wall and main-thread CPU time, and its longest single
// pass (the store's read, or the first layout and paint), in wall and CPU time.
struct Opening {
    qint64 wallNs = 0;
    qint64 cpuNs = 0;
    qint64 longestPassNs = 0;
    qint64 longestPassCpuNs = 0;
};

Opening openRoom(QVKChatRoomViewController &screen, const QVConversationPtr &conv)
{
    QListView *list = screen.messageOutlineView();
    Opening o;
    QElapsedTimer wall;
    wall.start();
    const qint64 cpu = threadCpuNs();
    QElapsedTimer pass;
    auto passEnded = [&](qint64 passCpu) {
        o.longestPassNs = std::max(o.longestPassNs, pass.nsecsElapsed());
        o.longestPassCpuNs = std::max(o.longestPassCpuNs, threadCpuNs() - passCpu);
    };
    pass.start();
    qint64 passCpu = threadCpuNs();
    screen.loadConversation(conv);
    passEnded(passCpu);
    // The turns until the rows are laid out (the list has its scroll range), and one more for the paint.
    for (int i = 0, after = 1; i < 20 && after >= 0; ++i) {
        pass.start();
        passCpu = threadCpuNs();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        passEnded(passCpu);
        if (list->verticalScrollBar()->maximum() > 0)
            --after;
    }
    pass.start();
    passCpu = threadCpuNs();
    list->viewport()->repaint();
    passEnded(passCpu);
    o.wallNs = wall.nsecsElapsed();
    o.cpuNs = threadCpuNs() - cpu;
    return o;
}

std::unique_ptr<QVKChatRoomViewController> roomScreen()
{
    auto screen = std::make_unique<QVKChatRoomViewController>();
    ChatRoom::Sources sources;
    sources.databaseManager = database();
    screen->setSources(sources);
    screen->resize(800, 700);
    screen->show();
    QCoreApplication::processEvents();
    while (!QVKChatRoomViewController::firstPaintPrepared())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return screen;
}

void BM_LongTextRow(benchmark::State &state)
{
    maps::MapServices::setShared({});
    bubbles::BubbleContent c;
    c.uid = QStringLiteral("long");
    c.kind = bubbles::BubbleKind::text;
    c.incoming = true;
    c.time = QDateTime(QDate(2026, 3, 10), QTime(9, 0));
    c.text = state.range(0) == 0 ? unbrokenText() : manyLines();
    QStandardItemModel model(1, 1);
    model.setData(model.index(0, 0), QVariant::fromValue(c), bubbles::kBubbleContentRole);
    QListView view;
    view.resize(800, 700);
    view.setModel(&model);
    QImage canvas(800, 700, QImage::Format_ARGB32_Premultiplied);
    {
        QElapsedTimer t;
        t.start();
        QTextLayout sample(QStringLiteral("Hello 0123"), view.font());
        sample.beginLayout();
        sample.createLine().setLineWidth(400);
        sample.endLayout();
        state.counters["font_first_use_ms"] = double(t.nsecsElapsed()) / 1e6;
    }
    qint64 firstWorst = 0, laterWorst = 0;
    int height = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto *media = new bubbles::BubbleMedia(&view);
        auto *delegate = new bubbles::QVKMessageBubbleView(&view, media, 0);
        state.ResumeTiming();
        QStyleOptionViewItem option;
        option.font = view.font();
        option.palette = view.palette();
        option.rect = QRect(0, 0, 800, 0);
        QElapsedTimer t;
        t.start();
        height = delegate->sizeHint(option, model.index(0, 0)).height();
        firstWorst = std::max(firstWorst, t.nsecsElapsed());
        QPainter painter(&canvas);
        for (int pass = 0; pass < 10; ++pass) {
            t.restart();
            option.rect = QRect(0, 0, 800, 0);
            option.rect.setHeight(delegate->sizeHint(option, model.index(0, 0)).height());
            // The row scrolled through the viewport: drawn at several offsets, as a list draws it.
            option.rect.moveTop(-pass * 60);
            delegate->paint(&painter, option, model.index(0, 0));
            laterWorst = std::max(laterWorst, t.nsecsElapsed());
        }
        painter.end();
        state.PauseTiming();
        delete delegate;
        delete media;
        state.ResumeTiming();
    }
    state.counters["first_measure_ms"] = double(firstWorst) / 1e6;
    state.counters["measure_paint_ms"] = double(laterWorst) / 1e6;
    state.counters["row_height_px"] = height;
}

void BM_LongTextRoomScroll(benchmark::State &state)
{
    maps::MapServices::setShared({});
    const QVConversationPtr conv = conversation();
    for (auto _ : state) {
        auto screen = roomScreen();
        QListView *list = screen->messageOutlineView();
        screen->bubbleParts().delegate->takeMeasuredRows();
        bench::MainLoopStallMeter meter;
        meter.start();
        const Opening opening = openRoom(*screen, conv);
        const int measured = screen->bubbleParts().delegate->takeMeasuredRows();
        const bool openedAtEnd = list->verticalScrollBar()->value() == list->verticalScrollBar()->maximum();
        const double openStall = meter.stopMs();
        meter.start();
        QScrollBar *bar = list->verticalScrollBar();
        bar->setValue(bar->maximum());
        list->viewport()->repaint();
        QCoreApplication::processEvents();
        qint64 longest = 0, longestCpu = 0;
        int steps = 0;
        QElapsedTimer step;
        // Up to the top zone (no older page asked for): the scroll itself is measured.
        while (bar->value() > QVKChatRoomViewController::kTopZone + 1) {
            step.start();
            const qint64 cpu = threadCpuNs();
            bar->setValue(
                std::max(bar->value() - list->viewport()->height() / 3, QVKChatRoomViewController::kTopZone + 1));
            list->viewport()->repaint();
            QCoreApplication::processEvents();
            longest = std::max(longest, step.nsecsElapsed());
            longestCpu = std::max(longestCpu, threadCpuNs() - cpu);
            ++steps;
        }
        state.counters["open_ms"] = double(opening.wallNs) / 1e6;
        state.counters["open_cpu_ms"] = double(opening.cpuNs) / 1e6;
        state.counters["open_pass_ms"] = double(opening.longestPassNs) / 1e6;
        state.counters["open_pass_cpu_ms"] = double(opening.longestPassCpuNs) / 1e6;
        state.counters["open_stall_ms"] = openStall;
        state.counters["opened_at_end"] = openedAtEnd;
        state.counters["measured_rows"] = measured;
        state.counters["longest_step_ms"] = double(longest) / 1e6;
        state.counters["longest_step_cpu_ms"] = double(longestCpu) / 1e6;
        state.counters["worst_stall_ms"] = std::max(openStall, meter.stopMs());
        state.counters["steps"] = steps;
        state.counters["rows"] = double(screen->room().window()->rowCount());
        state.counters["scroll_height_px"] = bar->maximum();
    }
}

void BM_LongTextRoomOpen(benchmark::State &state)
{
    maps::MapServices::setShared({});
    const QVConversationPtr conv = conversation();
    qint64 openWorst = 0, cpuWorst = 0, passWorst = 0, passCpuWorst = 0;
    int measured = 0;
    double stall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto screen = roomScreen();
        screen->bubbleParts().delegate->takeMeasuredRows();
        state.ResumeTiming();
        bench::MainLoopStallMeter meter;
        meter.start();
        const Opening opening = openRoom(*screen, conv);
        openWorst = std::max(openWorst, opening.wallNs);
        cpuWorst = std::max(cpuWorst, opening.cpuNs);
        passWorst = std::max(passWorst, opening.longestPassNs);
        passCpuWorst = std::max(passCpuWorst, opening.longestPassCpuNs);
        measured = std::max(measured, screen->bubbleParts().delegate->takeMeasuredRows());
        // What the opening left for later (the read transaction's end, deferred layouts) is measured too.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        stall = std::max(stall, meter.stopMs());
        state.PauseTiming();
        screen.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["open_ms"] = double(openWorst) / 1e6;
    state.counters["open_cpu_ms"] = double(cpuWorst) / 1e6;
    state.counters["open_pass_ms"] = double(passWorst) / 1e6;
    state.counters["open_pass_cpu_ms"] = double(passCpuWorst) / 1e6;
    state.counters["measured_rows"] = measured;
    state.counters["worst_stall_ms"] = stall;
}

// /0: 200,000 characters; /1: a 10 MiB body (5,242,880 characters of two bytes in UTF-8, "é"). The message is
// stored on the main context (the save), its announcement and the window's update (a zero timer) run as the
// event loop turns, then the list is laid out and painted. Counters: the save, the longest single pass of the
// loop until the row is listed, the layout and paint, and the worst stall of a 2 ms main-loop timer over it all.
void BM_LongTextArrives(benchmark::State &state)
{
    maps::MapServices::setShared({});
    auto screen = roomScreen();
    const QVConversationPtr conv = conversation();
    screen->loadConversation(conv);
    QCoreApplication::processEvents();
    Context *main = database()->persistenceController()->mainContext();
    QListView *list = screen->messageOutlineView();
    MessageWindowModel *window = screen->room().window();
    const QString text = state.range(0) == 0 ? unbrokenText() : QString(5 * 1024 * 1024, QChar(0xE9));
    static qint64 n = 0;
    qint64 save = 0, pass = 0, paint = 0;
    double stall = 0;
    bench::MainLoopStallMeter meter;
    for (auto _ : state) {
        meter.start();
        QElapsedTimer clock;
        clock.start();
        const int before = window->rowCount();
        auto m = main->insert<QVMessage>();
        m->setUid(QStringLiteral("long-live-%1").arg(++n));
        m->setText(text);
        m->setTime(QDateTime::currentDateTimeUtc());
        m->setIsIncoming(true);
        m->setIsRead(true);
        m->setInConversation(conv.get());
        main->save();
        save = std::max(save, clock.nsecsElapsed());
        while (window->rowCount() == before || window->hasPendingChanges()) {
            clock.restart();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            pass = std::max(pass, clock.nsecsElapsed());
        }
        clock.restart();
        list->scrollToBottom();
        list->viewport()->repaint();
        paint = std::max(paint, clock.nsecsElapsed());
        // A few more turns, so that what the arrival left for later (deferred layouts, timers) is measured too.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        stall = std::max(stall, meter.stopMs());
    }
    state.counters["save_ms"] = double(save) / 1e6;
    state.counters["longest_pass_ms"] = double(pass) / 1e6;
    state.counters["paint_ms"] = double(paint) / 1e6;
    state.counters["worst_stall_ms"] = stall;
    state.counters["rows"] = double(window->rowCount());
}

} // namespace

BENCHMARK(BM_LongTextRow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LongTextRoomScroll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LongTextRoomOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LongTextArrives)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);
