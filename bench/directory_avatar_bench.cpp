// The avatar cache at the size of a large company's pictures:
//   BM_StoreAvatars       5,000 pictures of about 20 KB into an empty cache, one at a time   goal >= 2,000/s,
//                         with the first and the last thousand reported apart (the cost must stay flat)
//   BM_AcceptDownloads    the same through what a download reply costs: decode check, MD5, store
//   BM_CachedAvatarHot    a screen asking for a picture it showed lately (address built, decoded copy)  goal <= 50 us
//   BM_CachedAvatarCold   the same picture read from disk and decoded (nothing decoded in memory)
//   BM_EntryRead          one entry's bytes and MD5 from disk
//   BM_Md5Read            the stored MD5 alone (what every download sends along)
#include "directory/AvatarCache.h"
#include "directory/QVKAvatarManager.h"
#include "foundation/Paths.h"
#include "support/FakeDirectorySite.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace tarnel;
using namespace tarnel::test;

namespace {

constexpr int kPictures = 5000;
constexpr int kDistinct = 64;
const QUrl kBase(QStringLiteral("https://pbx.example.com/RESTful/index.php/"));

// 64 different PNG pictures of about 20 KB (noise does not compress: 82 x 82 RGB).
const std::vector<QByteArray> &pictures()
{
    static const std::vector<QByteArray> all = [] {
        std::vector<QByteArray> out;
        for (int i = 0; i < kDistinct; ++i)
            out.push_back(testPicture(82, i));
        return out;
    }();
    return all;
}

QString keyOf(int i)
{
    return kBase.toString() + QStringLiteral("get/im/user/%1/avatar?maxWidth=160&maxHeight=160").arg(10000 + i);
}

QString freshFolder()
{
    static int run = 0;
    const QString folder = Paths::cacheDir() + QStringLiteral("/bench-avatars-%1").arg(run++);
    QDir(folder).removeRecursively();
    return folder;
}

// Runs `one` for every picture into a fresh cache, timing each thousand.
template<typename One> void storeAll(benchmark::State &state, One &&one)
{
    std::vector<double> firstK, lastK;
    double bytes = 0;
    for (auto _ : state) {
        AvatarCache cache(freshFolder());
        QElapsedTimer whole;
        whole.start();
        qint64 mark = 0;
        for (int i = 0; i < kPictures; ++i) {
            const QByteArray &picture = pictures()[size_t(i % kDistinct)];
            one(cache, keyOf(i), picture);
            bytes += double(picture.size());
            if ((i + 1) % 1000 == 0) {
                const qint64 now = whole.nsecsElapsed();
                if (i + 1 == 1000)
                    firstK.push_back(double(now - mark) / 1e9);
                if (i + 1 == kPictures)
                    lastK.push_back(double(now - mark) / 1e9);
                mark = now;
            }
        }
        state.SetIterationTime(double(whole.nsecsElapsed()) / 1e9);
        state.PauseTiming();
        QDir(cache.folder()).removeRecursively();
        state.ResumeTiming();
    }
    auto mean = [](const std::vector<double> &v) {
        double s = 0;
        for (double x : v)
            s += x;
        return s / double(v.size());
    };
    state.SetItemsProcessed(state.iterations() * kPictures);
    state.counters["pictures_per_s"] =
        benchmark::Counter(double(state.iterations() * kPictures), benchmark::Counter::kIsRate);
    state.counters["first_1000_per_s"] = 1000.0 / mean(firstK);
    state.counters["last_1000_per_s"] = 1000.0 / mean(lastK);
    state.counters["avg_KB"] = bytes / double(state.iterations() * kPictures) / 1024.0;
}

void BM_StoreAvatars(benchmark::State &state)
{
    storeAll(state, [](AvatarCache &cache, const QString &key, const QByteArray &picture) {
        if (!cache.store(key, picture))
            qFatal("store failed");
    });
}
BENCHMARK(BM_StoreAvatars)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AcceptDownloads(benchmark::State &state)
{
    storeAll(state, [](AvatarCache &cache, const QString &key, const QByteArray &picture) {
        const QImage image = QImage::fromData(picture);
        if (image.isNull() || !cache.store(key, picture, image))
            qFatal("accept failed");
    });
}
BENCHMARK(BM_AcceptDownloads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A manager over a cache holding all 5,000 pictures, for the look-ups.
QVKAvatarManager &filled()
{
    static std::unique_ptr<QVKAvatarManager> manager = [] {
        auto cache = std::make_shared<AvatarCache>(freshFolder());
        for (int i = 0; i < kPictures; ++i)
            cache->store(keyOf(i), pictures()[size_t(i % kDistinct)]);
        QVKAvatarManager::setScreenScaleForTesting(2);
        return std::make_unique<QVKAvatarManager>(nullptr, kBase, cache);
    }();
    return *manager;
}

void BM_CachedAvatarHot(benchmark::State &state)
{
    QVKAvatarManager &m = filled();
    m.cache().setMemoryLimitKiB(64 * 1024);
    // A screenful of rows asking again and again.
    constexpr int kRows = 40;
    for (int i = 0; i < kRows; ++i)
        m.cachedAvatar(QString::number(10000 + i * 97), false, false);
    int i = 0;
    for (auto _ : state) {
        const QImage image = m.cachedAvatar(QString::number(10000 + (i++ % kRows) * 97), false, false);
        if (image.isNull())
            state.SkipWithError("no picture");
        benchmark::DoNotOptimize(image);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedAvatarHot)->Unit(benchmark::kMicrosecond);

void BM_CachedAvatarCold(benchmark::State &state)
{
    QVKAvatarManager &m = filled();
    m.cache().setMemoryLimitKiB(0); // nothing stays decoded
    int i = 0;
    for (auto _ : state) {
        const QImage image = m.cachedAvatar(QString::number(10000 + (i++ * 2654435761u) % kPictures), false, false);
        if (image.isNull())
            state.SkipWithError("no picture");
        benchmark::DoNotOptimize(image);
    }
    m.cache().setMemoryLimitKiB(64 * 1024);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedAvatarCold)->Unit(benchmark::kMicrosecond);

void BM_EntryRead(benchmark::State &state)
{
    QVKAvatarManager &m = filled();
    int i = 0;
    for (auto _ : state) {
        const auto entry = m.cache().entry(keyOf(int((i++ * 2654435761u) % kPictures)));
        if (!entry)
            state.SkipWithError("no entry");
        benchmark::DoNotOptimize(entry);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryRead)->Unit(benchmark::kMicrosecond);

void BM_Md5Read(benchmark::State &state)
{
    QVKAvatarManager &m = filled();
    int i = 0;
    for (auto _ : state) {
        const QString md5 = m.cache().md5(keyOf(int((i++ * 2654435761u) % kPictures)));
        if (md5.size() != 32)
            state.SkipWithError("no md5");
        benchmark::DoNotOptimize(md5);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Md5Read)->Unit(benchmark::kMicrosecond);

} // namespace
