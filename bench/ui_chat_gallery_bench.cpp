// The media gallery of a conversation holding 1,000 pictures, each a JPEG of its own on disk (offscreen, a
// 400 × 600 sheet):
//   BM_GalleryFirstShown: the sheet made, handed the conversation and painted once; the thumbnails are decoded
//     on the thread pool and are not waited for. Goal: 50 ms or less.
//   BM_GalleryScroll: the grid scrolled from the top to the end a viewport at a time, each step painted, and the
//     thumbnails that arrived meanwhile drawn; the counters are the longest step in wall time and in the main
//     thread's CPU time. Goal: no step over 16 ms.
#include "chatstore/QVAttachment.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/Paths.h"
#include "ui/chat/gallery/MediaGalleryWidgets.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

using namespace tarnel;
using namespace tarnel::chatstore;

namespace {

constexpr int kGalleryPictures = 1000;
const QString kGalleryServer = QStringLiteral("gallery.example.com");

qint64 galleryThreadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct GalleryStore {
    std::shared_ptr<QVChatDatabaseManager> database;
    QVConversationPtr conversation;
};

GalleryStore &galleryStore()
{
    static GalleryStore store = [] {
        QDir().mkpath(Paths::dataDir());
        GalleryStore s;
        s.database = std::make_shared<QVChatDatabaseManager>(kGalleryServer, QStringLiteral("1001"));
        Context *main = s.database->persistenceController()->mainContext();
        const auto local = QVContact::contactWithUserId(QStringLiteral("1001"), QString(), main, true);
        const auto peer = QVContact::contactWithUserId(QStringLiteral("1002"), QString(), main, true);
        s.conversation = QVConversation::conversationWith(local.get(), peer.get(), main, true);
        std::vector<QVAttachmentPtr> attachments;
        for (int n = 0; n < kGalleryPictures; ++n) {
            auto m = main->insert<QVMessage>();
            m->setUid(QStringLiteral("gallery-%1").arg(n));
            m->setIsIncoming(true);
            m->setTime(QDateTime(QDate(2026, 12, 1), QTime(9, 0), Qt::UTC).addSecs(60 * n));
            m->setInConversation(s.conversation.get());
            m->setSenderContact(peer.get());
            auto a = QVAttachment::attachmentWithFileName(QStringLiteral("photo-%1.jpg").arg(n),
                                                          QStringLiteral("image/jpeg"), 0, main);
            a->setFid(QStringLiteral("fid-%1").arg(n));
            m->setAttachment(a.get());
            attachments.push_back(a);
        }
        main->save();
        // Each picture on disk, photo-sized and different, as a downloaded gallery holds them.
        for (int n = 0; n < kGalleryPictures; ++n) {
            const QVAttachmentPtr &a = attachments[size_t(n)];
            if (QFileInfo::exists(a->localFileURL()))
                continue;
            QDir().mkpath(QFileInfo(a->localFileURL()).absolutePath());
            QImage image(1024, 768, QImage::Format_RGB32);
            QPainter painter(&image);
            painter.fillRect(image.rect(), QColor::fromHsv((n * 37) % 360, 120, 200));
            painter.setBrush(QColor::fromHsv((n * 71) % 360, 200, 120));
            painter.drawEllipse(QPoint(200 + n % 600, 300), 180, 120);
            painter.end();
            image.save(a->localFileURL(), "JPG", 85);
        }
        return s;
    }();
    return store;
}

std::shared_ptr<Context> galleryContext()
{
    return galleryStore().database->persistenceController()->persistentContainer()->sharedViewContext();
}

void BM_GalleryFirstShown(benchmark::State &state)
{
    const QVConversationPtr conversation = galleryStore().conversation;
    const auto context = galleryContext();
    for (auto _ : state) {
        auto screen = std::make_unique<QVKMediaGalleryViewController>();
        screen->resize(400, 600);
        screen->setContext(context);
        screen->setConversation(conversation);
        screen->show();
        screen->repaint();
        state.PauseTiming();
        screen.reset();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["rows"] = galleryStore().conversation ? double(kGalleryPictures) : 0;
}

void BM_GalleryScroll(benchmark::State &state)
{
    const QVConversationPtr conversation = galleryStore().conversation;
    const auto context = galleryContext();
    qint64 longestWallNs = 0, longestCpuNs = 0;
    int rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto screen = std::make_unique<QVKMediaGalleryViewController>();
        screen->resize(400, 600);
        screen->setContext(context);
        screen->setConversation(conversation);
        screen->show();
        QCoreApplication::processEvents();
        QListView *grid = screen->collectionView();
        state.ResumeTiming();
        QScrollBar *bar = grid->verticalScrollBar();
        for (;;) {
            // Let the model page in rows as the grid asks for them, and the pictures arrive.
            const qint64 cpu0 = galleryThreadCpuNs();
            QElapsedTimer wall;
            wall.start();
            QCoreApplication::processEvents();
            const bool atEnd = bar->value() >= bar->maximum() && !grid->model()->canFetchMore(QModelIndex());
            bar->setValue(bar->value() + grid->viewport()->height());
            grid->viewport()->repaint();
            longestWallNs = std::max(longestWallNs, wall.nsecsElapsed());
            longestCpuNs = std::max(longestCpuNs, galleryThreadCpuNs() - cpu0);
            if (atEnd)
                break;
        }
        rows = grid->model()->rowCount();
        state.PauseTiming();
        screen.reset();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["rows"] = rows;
    state.counters["longest_step_ms"] = double(longestWallNs) / 1e6;
    state.counters["longest_step_cpu_ms"] = double(longestCpuNs) / 1e6;
}

} // namespace

BENCHMARK(BM_GalleryFirstShown)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GalleryScroll)->Unit(benchmark::kMillisecond)->Iterations(2);
