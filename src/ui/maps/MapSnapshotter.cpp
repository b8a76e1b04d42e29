/*
 * Makes and caches the map pictures of location messages. request() records a Job under a new id
 * and first reads the PNG kept under the key's digest on the thread pool. On a miss it fills the
 * job's waiting set with the viewport's visible tiles and drops those already decoded or recently
 * failed. compose() starts once that set is empty. tileSettled(), fed by the tile cache's two
 * signals, empties the waiting sets as tiles arrive or fail. compose() renders on the thread pool
 * and writes the PNG only when the job's complete flag held and every visible tile was in hand.
 * Results come back through snapshotReady or snapshotFailed with the request's id and key.
 */
#include "ui/maps/MapSnapshotter.h"

#include "chatstore/QVMessage.h"
#include "ui/maps/BoundedFolder.h"
#include "ui/maps/MapTileCache.h"
#include "ui/maps/OffMainThread.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QSaveFile>
#include <QThreadPool>

#include <cmath>

namespace tarnel::maps {

namespace {
// The picture covers this many metres both north to south and east to west, centred on the place.
constexpr double kSnapshotSpanMeters = 1000;

// A picture's entry in the folder's bound: its path without ".png".
QString baseOf(const QString &picturePath) { return picturePath.chopped(4); }

} // namespace

MapSnapshotter::MapSnapshotter(MapTileCache *tiles, QString folder, QObject *parent)
    : MapSnapshotter(tiles, std::move(folder), kDefaultDiskBytes, parent)
{
}

MapSnapshotter::MapSnapshotter(MapTileCache *tiles, QString folder, qint64 diskBytes, QObject *parent)
    : QObject(parent), m_tiles(tiles), m_folder(std::move(folder)),
      m_disk(std::make_shared<BoundedFolder>(m_folder, diskBytes, QStringList{QStringLiteral(".png")}))
{
    connect(tiles, &MapTileCache::tileAvailable, this, [this](const TileId &t) { tileSettled(t, true); });
    // A failed tile still settles its jobs, but it marks them incomplete, so their pictures are
    // shown and not kept.
    connect(tiles, &MapTileCache::tileFailed, this, [this](const TileId &t) { tileSettled(t, false); });
}

QString MapSnapshotter::picturePath(const QString &cacheKey) const
{
    // The key holds a message uid, which is no file name; its digest is.
    const QByteArray digest = QCryptographicHash::hash(cacheKey.toUtf8(), QCryptographicHash::Sha1).toHex();
    // The SHA-1 digest is 40 hex digits, so any key gives "<folder>/<40 hex digits>.png".
    return m_folder + QLatin1Char('/') + QString::fromLatin1(digest) + QStringLiteral(".png");
}

MapViewport MapSnapshotter::viewportFor(const GeoCoordinate &coordinate, const QSize &size)
{
    MapViewport viewport;
    // The size is set before the region because setRegion fits the zoom to the viewport's current
    // size.
    viewport.setSize(size);
    const QSizeF span = projection::spanForMeters(coordinate, kSnapshotSpanMeters, kSnapshotSpanMeters);
    // The span is passed as latitude span first, then longitude span; setRegion picks the zoom at
    // which this span fits the size.
    viewport.setRegion({coordinate, span.height(), span.width()});
    return viewport;
}

quint64 MapSnapshotter::requestForMessage(const QString &uid, std::optional<double> latitude,
                                          std::optional<double> longitude, const QSize &size, qreal devicePixelRatio,
                                          const MapPaintOptions &options)
{
    if (uid.isEmpty() || !latitude || !longitude || !std::isfinite(*latitude) || !std::isfinite(*longitude))
        return 0;
    return request(chatstore::QVMessage::locationImageCacheKeyWith(uid), {*latitude, *longitude}, size,
                   devicePixelRatio, options);
}

quint64 MapSnapshotter::request(const QString &cacheKey, const GeoCoordinate &coordinate, const QSize &size,
                                qreal devicePixelRatio, const MapPaintOptions &options)
{
    const quint64 id = m_nextId++;
    Job job{id, cacheKey, viewportFor(coordinate, size), devicePixelRatio, options, {}, true};
    // The pin always goes at the requested coordinate, whatever the caller's options held.
    job.options.pin = coordinate;
    m_jobs.insert(id, job);
    const QString path = picturePath(cacheKey);
    runMapWorkOffMainThread<QImage>(
        this,
        [path, disk = m_disk] {
            // A missing or unreadable file gives a null image, which counts as a cache miss. A hit
            // is marked used so the folder's bound removes it among the last.
            QImage picture(path, "PNG");
            if (!picture.isNull())
                disk->used(baseOf(path));
            return picture;
        },
        [this, id](const QImage &cached) {
            auto job = m_jobs.find(id);
            // Only a job still in m_jobs is handled.
            if (job == m_jobs.end())
                return;
            if (!cached.isNull()) {
                QImage picture = cached;
                // The image read from the file carries no pixel ratio, so the request's ratio is
                // set again and the picture draws at the bubble's logical size.
                picture.setDevicePixelRatio(job->ratio);
                // The key is copied before erase, because erasing destroys the job the iterator
                // points at.
                const QString key = job->key;
                m_jobs.erase(job);
                emit snapshotReady(id, key, picture);
                return;
            }
            // An empty size has no tiles to wait for. Without the tile cache (a QPointer that
            // clears when the cache goes), no tile could arrive. In both cases the request fails
            // at once.
            if (job->viewport.size().isEmpty() || !m_tiles) {
                const QString key = job->key;
                m_jobs.erase(job);
                emit snapshotFailed(id, key);
                return;
            }
            for (const MapViewport::PlacedTile &placed : job->viewport.visibleTiles())
                job->waiting.insert(placed.tile);
            // The loop runs over a copy because it removes from waiting. Each tile() call also
            // starts loading a missing tile, and that load later settles through tileSettled.
            for (const TileId &tile : QSet<TileId>(job->waiting)) {
                if (!m_tiles->tile(tile).isNull()) {
                    job->waiting.remove(tile);
                } else if (m_tiles->recentlyFailed(tile)) {
                    job->waiting.remove(tile);
                    // A recently failed tile is not asked for again now, so the picture is made
                    // without it and marked not to be kept.
                    job->complete = false;
                }
            }
            // When every tile was already at hand, composing starts at once instead of waiting for
            // a signal.
            if (job->waiting.isEmpty())
                compose(id);
        });
    return id;
}

void MapSnapshotter::tileSettled(const TileId &tile, bool available)
{
    QList<quint64> ready;
    for (Job &job : m_jobs) {
        // One tile can settle several jobs. The ids of jobs that have no tiles left are gathered,
        // then composed after the loop.
        if (job.waiting.remove(tile)) {
            // Once any tile has failed, complete stays false for that job.
            job.complete = job.complete && available;
            if (job.waiting.isEmpty())
                ready.append(job.id);
        }
    }
    for (quint64 id : ready)
        compose(id);
}

void MapSnapshotter::compose(quint64 id)
{
    const auto found = m_jobs.constFind(id);
    if (found == m_jobs.cend() || !m_tiles)
        return;
    // The job is copied by value because the worker lambda captures it and runs on another thread.
    const Job job = *found;
    QHash<TileId, QImage> tiles;
    for (const MapViewport::PlacedTile &placed : job.viewport.visibleTiles()) {
        const QImage image = m_tiles->tile(placed.tile);
        if (image.isNull())
            continue;
        tiles.insert(placed.tile, image);
    }
    // A tile may have left the cache's memory between settling and now. Say six tiles are visible
    // and five are found: the picture is drawn from the five and not kept.
    const bool complete = job.complete && tiles.size() == job.viewport.visibleTiles().size();
    // An empty path tells the worker not to write a file.
    const QString path = complete ? picturePath(job.key) : QString();
    // The count rises when composing starts, whether or not the file is written later.
    ++m_composed;
    runMapWorkOffMainThread<QImage>(
        this,
        [job, tiles, path, disk = m_disk] {
            const QImage picture = renderMapPicture(job.viewport, tiles, job.ratio, job.options);
            if (!path.isEmpty()) {
                QByteArray png;
                QBuffer buffer(&png);
                buffer.open(QIODevice::WriteOnly);
                // The picture is encoded into memory first, so a failed encode creates no file.
                // QSaveFile replaces the file only on commit, so a reader never finds a
                // half-written PNG.
                if (picture.save(&buffer, "PNG")) {
                    QDir().mkpath(QFileInfo(path).absolutePath());
                    QSaveFile file(path);
                    if (file.open(QIODevice::WriteOnly)) {
                        file.write(png);
                        if (file.commit())
                            disk->written(baseOf(path));
                    }
                }
            }
            return picture;
        },
        [this, id, key = job.key](const QImage &picture) {
            // The picture is delivered even when it was not kept on disk.
            m_jobs.remove(id);
            emit snapshotReady(id, key, picture);
        });
}

} // namespace tarnel::maps
