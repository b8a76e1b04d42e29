// The chat room's composer:
//   BM_KeyPress: one typed character at the end of a 5,000-character draft, as the input delivers it (the
//     room's draft, the input's height and the send button follow). Goal: 2 ms or less of main-thread time.
//   BM_PasteTenPictures: ten 1920 x 1080 screenshots pasted at once, until all ten tiles show their previews
//     (written as PNG files and decoded on worker threads); the counter is the main thread's longest single
//     slice in that time. Goal: no slice over 16 ms.
//   BM_LongParagraphInOnePiece: a 200,000-character paragraph inserted whole (as insertPlainText or an input
//     method's commit brings it), three keys typed at its end, the conversation left and shown again, until the
//     cuts that hold it in short blocks have settled; the counters are the main thread's CPU time in all and in
//     its longest slice. Goal: one layout of the whole paragraph (the insert's own), so the total stays near it
//     however busy the machine, and no slice after the insert over 16 ms.
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/Paths.h"
#include "ui/chat/composer/ComposerViews.h"
#include "ui/chat/composer/PendingAttachments.h"
#include "ui/chat/room/ChatRoom.h"
#include "ui/chat/room/ChatRoomWidgets.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>

#include <benchmark/benchmark.h>

#include <ctime>
#include <functional>

using namespace tarnel;
using namespace tarnel::chatstore;

namespace {

qint64 composerThreadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct ComposerBenchRoom {
    std::shared_ptr<QVChatDatabaseManager> database;
    QVConversationPtr conversation;
    std::unique_ptr<QVKChatRoomViewController> screen;

    ComposerBenchRoom()
    {
        QDir().mkpath(Paths::dataDir());
        database =
            std::make_shared<QVChatDatabaseManager>(QStringLiteral("composer.example.com"), QStringLiteral("1001"));
        Context &main = *database->persistenceController()->mainContext();
        auto remote = main.insert<QVContact>();
        remote->setUserId(QStringLiteral("2002"));
        conversation = main.insert<QVConversation>();
        conversation->setLocalContact(database->localContact().get());
        conversation->setRemoteContact(remote.get());
        main.save();
        screen = std::make_unique<QVKChatRoomViewController>();
        ChatRoom::Sources sources;
        sources.databaseManager = database;
        sources.isShown = [] { return true; };
        screen->setSources(sources);
        screen->loadConversation(conversation);
        screen->resize(900, 700);
        screen->show();
        QCoreApplication::processEvents();
    }
};

QImage composerBenchScreenshot(int n)
{
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(QColor::fromHsv((n * 36) % 360, 120, 230));
    QPainter painter(&image);
    for (int i = 0; i < 40; ++i)
        painter.fillRect(40 * i, 20 * i, 300, 120, QColor::fromHsv((n * 36 + i * 9) % 360, 200, 160));
    painter.drawText(QRect(0, 0, 1920, 1080), Qt::AlignCenter, QStringLiteral("Screenshot %1").arg(n));
    return image;
}

void BM_KeyPress(benchmark::State &state)
{
    ComposerBenchRoom room;
    QPlainTextEdit *input = room.screen->messageTextView();
    QString draft;
    for (int i = 0; draft.size() < 5000; ++i)
        draft += QStringLiteral("word%1 ").arg(i % 97);
    draft.truncate(5000);
    input->setPlainText(draft);
    input->setFocus();
    input->moveCursor(QTextCursor::End);
    QCoreApplication::processEvents();
    for (auto _ : state) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        QCoreApplication::sendEvent(input, &press);
        state.PauseTiming();
        // Back to 5,000 characters for the next press.
        input->textCursor().deletePreviousChar();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}

void BM_PasteTenPictures(benchmark::State &state)
{
    ComposerBenchRoom room;
    QList<QImage> pictures;
    for (int i = 0; i < 10; ++i)
        pictures << composerBenchScreenshot(i);
    PendingAttachmentModel *tiles = room.screen->attachmentCollectionView()->pendingModel();
    qint64 longest = 0;
    qint64 pasteCall = 0;
    qint64 longestCpu = 0;
    for (auto _ : state) {
        int decoded = 0;
        QObject::connect(tiles, &PendingAttachmentModel::previewDecoded, tiles, [&] { ++decoded; });
        QElapsedTimer slice;
        slice.start();
        emit room.screen->messageInputView()->didPasteImages(pictures);
        pasteCall = std::max(pasteCall, slice.nsecsElapsed());
        while (decoded < 10) {
            slice.start();
            const qint64 cpu = composerThreadCpuNs();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            longest = std::max(longest, slice.nsecsElapsed());
            longestCpu = std::max(longestCpu, composerThreadCpuNs() - cpu);
        }
        QObject::disconnect(tiles, &PendingAttachmentModel::previewDecoded, tiles, nullptr);
        state.PauseTiming();
        room.screen->room().send();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["longest_slice_ms"] = double(std::max(longest, pasteCall)) / 1e6;
    state.counters["paste_call_ms"] = double(pasteCall) / 1e6;
    // The main thread's own work in its longest slice (wall-clock slices also count the time the shared
    // machine gave the thread's core to the encoders and decoders).
    state.counters["longest_slice_cpu_ms"] = double(std::max(longestCpu, pasteCall)) / 1e6;
}

void BM_LongParagraphInOnePiece(benchmark::State &state)
{
    ComposerBenchRoom room;
    QPlainTextEdit *input = room.screen->messageTextView();
    const QString paragraph = QStringLiteral("word ").repeated(40000);
    qint64 total = 0;
    qint64 insertCpu = 0;
    qint64 longestAfter = 0;
    for (auto _ : state) {
        qint64 cpu = composerThreadCpuNs();
        const qint64 start = cpu;
        input->insertPlainText(paragraph);
        insertCpu = std::max(insertCpu, composerThreadCpuNs() - cpu);
        auto slice = [&](const std::function<void()> &work) {
            cpu = composerThreadCpuNs();
            work();
            longestAfter = std::max(longestAfter, composerThreadCpuNs() - cpu);
        };
        for (const char *key : {"b", "c", "d"}) {
            slice([&] {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, QString::fromLatin1(key));
                QCoreApplication::sendEvent(input, &press);
            });
        }
        slice([&] { room.screen->loadConversation(nullptr); });
        slice([&] { room.screen->loadConversation(room.conversation); });
        while (room.screen->messageInputView()->isReflowing())
            slice([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
        total += composerThreadCpuNs() - start;
        state.PauseTiming();
        room.screen->room().send();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["main_cpu_ms"] = double(total) / 1e6 / double(state.iterations());
    state.counters["insert_cpu_ms"] = double(insertCpu) / 1e6;
    state.counters["longest_slice_after_insert_cpu_ms"] = double(longestAfter) / 1e6;
}

} // namespace

BENCHMARK(BM_KeyPress)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PasteTenPictures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LongParagraphInOnePiece)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
