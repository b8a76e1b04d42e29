#pragma once

#include "ui/maps/MapProjection.h"

#include <QByteArray>
#include <QCache>
#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>

#include <deque>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace tarnel::maps {

class BoundedFolder;

// When a stored tile must be asked for again, from the server's cache headers.
struct TileFreshness {
    QByteArray etag;
    QByteArray lastModified;
    QDateTime expires;    // UTC; invalid: must be revalidated before use
    bool storable = true; // false for "no-store": kept in memory only
};
// Cache-Control (no-store, no-cache, max-age) before Expires; without either a day from `now`.
TileFreshness tileFreshness(const QByteArray &cacheControl, const QByteArray &expires, const QByteArray &etag,
                            const QByteArray &lastModified, const QDateTime &now);

// A tile's picture from the bytes a server sent or the disk kept, 256 pixels square: the size in the PNG's
// header is read before anything is decoded, a tile of twice the size (a high-density server's) is decoded
// scaled down, and anything else (another size, not a PNG, a broken file) gives a null image. A server cannot
// make the map hold more than a tile's worth of memory per tile.
QImage decodeTile(const QByteArray &bytes);
QImage decodeTileFile(const QString &path);
// The most bytes a tile's download may have (a tile is tens of kilobytes).
inline constexpr qint64 kMaxTileBytes = 2 * 1024 * 1024;

// The tiles of one tile server, fetched as the map needs them and kept on disk under the server's cache headers
// (each tile's PNG and a small record of its ETag, Last-Modified and expiry). Only tiles a view shows are asked
// for, at most two at a time, never a region in bulk. A stale tile is shown while it is revalidated with
// If-None-Match / If-Modified-Since; a 304 renews it without a download. Disk reads and decoding run on the
// thread pool; the decoded tiles of the last few views stay in memory, each with its freshness. The folder
// keeps at most `diskBytes`: the tiles used least recently (written or read) go first. Main thread.
class MapTileCache : public QObject
{
    Q_OBJECT
public:
    struct Options {
        QString urlTemplate; // "{z}", "{x}", "{y}" (and "{s}")
        QString folder;      // where the tiles are kept
        QByteArray userAgent;
        int maxConcurrentRequests = 2;
        int memoryTiles = 256; // the decoded tiles kept: as many bytes as that many full tiles take
        int retryAfterFailureMs = 30000;
        qint64 diskBytes = 64 * 1024 * 1024; // the most the tile folder holds
    };
    explicit MapTileCache(Options options, QObject *parent = nullptr);
    ~MapTileCache() override;

    // The tile as decoded now, or a null image while it is loaded (tileAvailable follows) or cannot be had.
    // Starts whatever loading and revalidation it needs.
    QImage tile(const TileId &tile);
    // The tile's URL from the template.
    QUrl tileUrl(const TileId &tile) const;
    // Whether the last attempt to reach the server failed (the map then says where it is instead).
    bool isOffline() const { return m_offline; }
    QString attribution() const { return m_attribution; }
    void setAttribution(const QString &text) { m_attribution = text; }
    // How many requests went to the server (tests and benchmarks).
    int requestsSent() const { return m_sent; }
    // Whether the tile failed a moment ago (it is not asked for again until a while has passed).
    bool recentlyFailed(const TileId &tile) const;
    // Drops the decoded tiles (tests: what comes next is read from disk).
    void clearMemory();
    // The bytes the decoded tiles kept in memory take, and the most they may (tests).
    qint64 memoryBytes() const { return qint64(m_memory.totalCost()) * 1024; }
    qint64 memoryLimitBytes() const { return qint64(m_memory.maxCost()) * 1024; }

signals:
    void tileAvailable(const tarnel::maps::TileId &tile);
    void tileFailed(const tarnel::maps::TileId &tile);
    void offlineChanged(bool offline);

private:
    struct Stored;
    // A decoded tile and when it must be asked for again: the freshness of a tile that is not in memory is
    // on disk beside it, read with it.
    struct Kept {
        QImage image;
        TileFreshness freshness;
    };
    void loadFromDisk(const TileId &tile);
    void diskLoaded(const TileId &tile, const QImage &image, const std::shared_ptr<Stored> &stored);
    void enqueueFetch(const TileId &tile, const std::shared_ptr<Stored> &stored);
    void sendNext();
    void fetched(QNetworkReply *reply, const TileId &tile, const std::shared_ptr<Stored> &stored);
    void setOffline(bool offline);
    void keep(const TileId &tile, const QImage &image, const TileFreshness &freshness);
    void fail(const TileId &tile);
    QString tilePath(const TileId &tile) const;

    Options m_options;
    QString m_attribution;
    QNetworkAccessManager *m_network;
    QCache<TileId, Kept> m_memory; // cost: kibibytes
    std::shared_ptr<BoundedFolder> m_disk; // the folder's bound, kept on the thread pool
    QSet<TileId> m_loading;                   // read from disk or fetched now
    QHash<TileId, qint64> m_failedAt;         // monotonic ms of the last failure
    std::deque<std::pair<TileId, std::shared_ptr<Stored>>> m_queue;
    int m_inFlight = 0;
    int m_sent = 0;
    bool m_offline = false;
};

} // namespace tarnel::maps
