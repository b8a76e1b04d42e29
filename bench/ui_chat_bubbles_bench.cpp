// The message bubbles of the chat room's list (offscreen, 800 × 600 list):
//   BM_LayoutScreen: a screen of 30 mixed bubbles (text of one to several lines, right-to-left and emoji text,
//     replies, group senders, pictures, clips, files, locations) measured and painted with a fresh delegate (no
//     heights kept). Goal: 8 ms or less.
//   BM_Scroll: 10,000 mixed rows (a fifth each text, picture, file, clip, location; every picture a file of its
//     own on disk) scrolled from the top to the bottom a screen at a time, each step painted and the pictures
//     that arrived meanwhile drawn; the counter is the main thread's longest step (a scroll and its paint, or
//     the arrived pictures handled together). Goal: no slice over 16 ms.
#include "ui/chat/bubbles/BubbleContent.h"
#include "ui/chat/bubbles/BubbleDelegate.h"
#include "ui/chat/bubbles/BubbleMedia.h"

#include "foundation/Paths.h"
#include "ui/maps/MapServices.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <ctime>

using namespace tarnel;
using namespace tarnel::bubbles;

namespace {

// The main thread's own CPU time: on a loaded machine the wall time of a slice also holds other processes'.
qint64 threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

QString benchPictureFolder()
{
    const QString folder = QDir(Paths::cacheDir()).filePath(QStringLiteral("bubble-bench"));
    QDir().mkpath(folder);
    return folder;
}

// A photo-sized JPEG per message, each different.
QString benchPicture(int n)
{
    const QString path = QDir(benchPictureFolder()).filePath(QStringLiteral("p%1.jpg").arg(n));
    if (QFile::exists(path))
        return path;
    QImage image(1280, 960, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(image.rect(), QColor::fromHsv((n * 37) % 360, 120, 200));
    painter.setBrush(QColor::fromHsv((n * 71) % 360, 200, 120));
    painter.drawEllipse(QPoint(200 + n % 800, 300), 180, 120);
    painter.end();
    image.save(path, "JPG", 85);
    return path;
}

BubbleContent benchBubble(int n, bool withPictures)
{
    static const QStringList texts{
        QStringLiteral("See you at ten."),
        QStringLiteral("The report is in the shared folder; I added the figures for March and the notes from the "
                       "call with the supplier, so please have a look before the meeting tomorrow."),
        QStringLiteral("مرحبا، هل يمكنك إرسال الملف مرة أخرى؟"),
        QStringLiteral("🎉🎉 Done! 👍🏽 Thanks everyone 🙌"),
        QStringLiteral("OK"),
    };
    BubbleContent c;
    c.uid = QStringLiteral("bench-%1").arg(n);
    c.incoming = n % 3 != 0;
    c.time = QDateTime(QDate(2026, 3, 10), QTime(9, 0)).addSecs(60 * n);
    c.showsStatus = !c.incoming;
    c.delivery = bubbles::QVKMessageDeliveryState(n % 5);
    c.showsSender = c.incoming && n % 4 == 1;
    c.senderName = QStringLiteral("Sender %1").arg(n % 7);
    c.senderUserId = QString::number(1100 + n % 7);
    c.senderColor = nameColorIndex(c.senderUserId);
    c.forwarded = n % 11 == 0;
    if (n % 9 == 0) {
        c.hasReply = true;
        c.replyUid = QStringLiteral("bench-%1").arg(n - 1);
        c.replyText = texts.at(n % texts.size());
        c.replyName = QStringLiteral("Sender 2");
    }
    switch (n % 5) {
    case 0:
        c.kind = BubbleKind::text;
        c.text = texts.at((n / 5) % texts.size());
        break;
    case 1:
        c.kind = BubbleKind::image;
        c.hasAttachment = true;
        c.fileName = QStringLiteral("photo.jpg");
        if (withPictures)
            c.filePath = benchPicture(n);
        break;
    case 2:
        c.kind = BubbleKind::file;
        c.hasAttachment = true;
        c.fileName = QStringLiteral("Quarterly report %1.pdf").arg(n);
        c.sizeText = fileSizeText(chatstore::NumberValue(qint64(n) * 7919));
        c.typeImageName = QStringLiteral("file_cell_icon_pdf");
        break;
    case 3:
        c.kind = BubbleKind::clip;
        c.hasAttachment = true;
        c.fileName = QStringLiteral("voice.wav");
        break;
    default:
        c.kind = BubbleKind::location;
        c.latitude = 52.3 + n * 1e-4;
        c.longitude = 4.8 + n * 1e-4;
        break;
    }
    return c;
}

void fill(QStandardItemModel &model, int rows, bool withPictures)
{
    model.setRowCount(rows);
    for (int n = 0; n < rows; ++n)
        model.setData(model.index(n, 0), QVariant::fromValue(benchBubble(n, withPictures)), kBubbleContentRole);
}

void BM_LayoutScreen(benchmark::State &state)
{
    maps::MapServices::setShared({}); // no map pictures: never a real tile server from a benchmark
    QStandardItemModel model(0, 1);
    fill(model, 30, false);
    QListView view;
    view.resize(800, 600);
    view.setModel(&model);
    QImage canvas(800, 600, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        state.PauseTiming();
        auto *media = new BubbleMedia(&view);
        auto *delegate = new QVKMessageBubbleView(&view, media, 0);
        state.ResumeTiming();
        QStyleOptionViewItem option;
        option.font = view.font();
        option.palette = view.palette();
        option.rect = QRect(0, 0, 800, 0);
        int y = 0;
        QPainter painter(&canvas);
        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex index = model.index(row, 0);
            option.rect = QRect(0, 0, 800, 0);
            const int h = delegate->sizeHint(option, index).height();
            option.rect = QRect(0, y % 600, 800, h);
            delegate->paint(&painter, option, index);
            y += h;
        }
        painter.end();
        benchmark::DoNotOptimize(y);
        state.PauseTiming();
        delete delegate;
        delete media;
        state.ResumeTiming();
    }
}

void BM_Scroll(benchmark::State &state)
{
    maps::MapServices::setShared({});
    QStandardItemModel model(0, 1);
    fill(model, 10000, true);
    for (auto _ : state) {
        QListView view;
        view.resize(800, 600);
        view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        view.setModel(&model);
        const BubbleViewParts parts = installBubbles(&view, 0);
        view.show();
        QCoreApplication::processEvents();
        qint64 longestStep = 0, longestStepCpu = 0, longestArrivals = 0, longestArrivalsCpu = 0;
        QScrollBar *bar = view.verticalScrollBar();
        view.doItemsLayout();
        QCoreApplication::processEvents();
        state.counters["scroll_height_px"] = bar->maximum();
        while (bar->value() < bar->maximum()) {
            QElapsedTimer step;
            step.start();
            qint64 cpu = threadCpuNs();
            bar->setValue(std::min(bar->value() + view.viewport()->height(), bar->maximum()));
            view.viewport()->repaint();
            longestStep = std::max(longestStep, step.nsecsElapsed());
            longestStepCpu = std::max(longestStepCpu, threadCpuNs() - cpu);
            // The pictures that arrived meanwhile, each answer repainting its row (measured as one slice,
            // which overstates: the event loop would take them one by one).
            step.restart();
            cpu = threadCpuNs();
            QCoreApplication::processEvents();
            longestArrivals = std::max(longestArrivals, step.nsecsElapsed());
            longestArrivalsCpu = std::max(longestArrivalsCpu, threadCpuNs() - cpu);
        }
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        state.counters["step_wall_ms"] = double(longestStep) / 1e6;
        state.counters["step_cpu_ms"] = double(longestStepCpu) / 1e6;
        state.counters["arrivals_wall_ms"] = double(longestArrivals) / 1e6;
        state.counters["arrivals_cpu_ms"] = double(longestArrivalsCpu) / 1e6;
        state.counters["pictures_pending"] = parts.media->pending();
    }
}

} // namespace

BENCHMARK(BM_LayoutScreen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scroll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
