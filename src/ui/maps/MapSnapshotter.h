#pragma once

#include "ui/maps/MapPainter.h"
#include "ui/maps/MapViewport.h"

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>

namespace tarnel::maps {

class BoundedFolder;
class MapTileCache;

// The map pictures of location messages: 1000 m north to south and east to west round the place, the pin at
// the place, at the size and pixel ratio of the bubble's picture. Each is made once per cache key and kept as
// PNG; afterwards it is read from there. The folder keeps at most `diskBytes`, as the tiles' does: the pictures
// shown least recently (made or read) go first, and one gone is made again when its message is shown. The tiles
// come through the tile cache; composing, encoding, reading, writing and removing run on the thread pool. A
// picture missing a tile (no network) is shown but not kept, so the next showing tries again. Main thread.
class MapSnapshotter : public QObject
{
    Q_OBJECT
public:
    // The most the pictures' folder holds by default (a bubble's picture is tens of kilobytes).
    static constexpr qint64 kDefaultDiskBytes = 32 * 1024 * 1024;

    MapSnapshotter(MapTileCache *tiles, QString folder, QObject *parent = nullptr);
    MapSnapshotter(MapTileCache *tiles, QString folder, qint64 diskBytes, QObject *parent = nullptr);

    // The picture of a location message (cache key from the message's uid, as the chat store names it).
    // Nothing happens, and 0 is returned, without a uid or without both coordinates.
    quint64 requestForMessage(const QString &uid, std::optional<double> latitude, std::optional<double> longitude,
                              const QSize &size, qreal devicePixelRatio, const MapPaintOptions &options);
    // The same by cache key: the cached picture when there is one, else one made and cached.
    quint64 request(const QString &cacheKey, const GeoCoordinate &coordinate, const QSize &size, qreal devicePixelRatio,
                    const MapPaintOptions &options);

    // Where the picture of a cache key is kept.
    QString picturePath(const QString &cacheKey) const;
    // How many pictures were composed (not read from the cache) so far.
    int composed() const { return m_composed; }

    // The viewport a picture of this size shows round the coordinate.
    static MapViewport viewportFor(const GeoCoordinate &coordinate, const QSize &size);

signals:
    void snapshotReady(quint64 request, const QString &cacheKey, const QImage &picture);
    void snapshotFailed(quint64 request, const QString &cacheKey);

private:
    struct Job {
        quint64 id;
        QString key;
        MapViewport viewport;
        qreal ratio;
        MapPaintOptions options;
        QSet<TileId> waiting;
        bool complete = true;
    };
    void compose(quint64 id);
    void tileSettled(const TileId &tile, bool available);

    QPointer<MapTileCache> m_tiles;
    QString m_folder;
    std::shared_ptr<BoundedFolder> m_disk; // the folder's bound, kept on the thread pool
    quint64 m_nextId = 1;
    QHash<quint64, Job> m_jobs;
    int m_composed = 0;
};

} // namespace tarnel::maps
