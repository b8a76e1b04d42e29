/*
 * Fetches map tiles from one server and keeps them decoded in memory and as files on disk. tile()
 * answers from the QCache; otherwise it marks the tile as loading and reads its PNG and JSON
 * freshness record on the thread pool. diskLoaded() keeps an image it finds and queues a network
 * fetch when the image is missing or stale. sendNext() sends queued fetches up to the concurrency
 * limit, with conditional headers when a copy exists. fetched() turns the reply into freshness,
 * stores the body and record off the main thread, and emits tileAvailable or tileFailed. m_loading
 * allows one load per tile at a time, and m_failedAt holds back retries.
 */
#include "ui/maps/MapTileCache.h"

#include "foundation/Log.h"
#include "foundation/net/TlsTrust.h"
#include "ui/maps/BoundedFolder.h"
#include "ui/maps/OffMainThread.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTimeZone>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThreadPool>



namespace tarnel::maps {

namespace {

const tarnel::Logger kMapTileCacheLog("MapTileCache");

// One day: the lifetime given to a reply that has neither a Cache-Control lifetime nor an Expires
// header.
constexpr qint64 kTileHeuristicLifetimeSecs = 24 * 3600;

// Milliseconds since the first call, on a monotonic clock, so failure times do not move when the
// wall clock is changed. The function-local static is initialised once, which C++ makes
// thread-safe.
qint64 tileClockMs()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

QJsonObject freshnessJson(const TileFreshness &f)
{
    // An invalid expiry is written as an empty string, which parses back as an invalid date, so
    // the tile counts as stale.
    return QJsonObject{
        {QStringLiteral("etag"), QString::fromLatin1(f.etag)},
        {QStringLiteral("lastModified"), QString::fromLatin1(f.lastModified)},
        {QStringLiteral("expires"), f.expires.isValid() ? f.expires.toString(Qt::ISODateWithMs) : QString()}};
}

TileFreshness freshnessFromJson(const QByteArray &bytes)
{
    // Missing or malformed JSON gives an empty object. Every field then comes out empty and the
    // expiry invalid, so the tile is stale and has no validators.
    const QJsonObject o = QJsonDocument::fromJson(bytes).object();
    TileFreshness f;
    f.etag = o.value(QLatin1String("etag")).toString().toLatin1();
    f.lastModified = o.value(QLatin1String("lastModified")).toString().toLatin1();
    f.expires = QDateTime::fromString(o.value(QLatin1String("expires")).toString(), Qt::ISODateWithMs);
    return f;
}

// A tile whose expiry is invalid is never fresh.
bool tileIsFresh(const TileFreshness &f) { return f.expires.isValid() && f.expires > QDateTime::currentDateTimeUtc(); }

bool writeTileFile(const QString &path, const QByteArray &bytes)
{
    // This creates the "<zoom>/<x>" folders the tile path needs.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(bytes);
    return file.commit();
}

// The decoded size of a full tile, in the cache's unit (KiB).
constexpr int kTileKiB = projection::kTileSize * projection::kTileSize * 4 / 1024;

// The cost is in KiB and never less than 1, so even a tiny image takes up room. A 256×256 image at
// 4 bytes per pixel is 262144 bytes, which costs 256.
int costOf(const QImage &image) { return int(std::max<qint64>(1, image.sizeInBytes() / 1024)); }

QImage readTile(QImageReader &reader)
{
    // size() reads only the image header, so the size is checked before any decoding. A 512×512
    // tile is decoded at 256×256, and a 300×300 one is rejected.
    const QSize size = reader.size();
    const QSize tile(projection::kTileSize, projection::kTileSize);
    if (size == tile * 2)
        reader.setScaledSize(tile);
    else if (size != tile)
        return QImage();
    QImage image = reader.read();
    if (image.isNull())
        return QImage();
    if (image.size() != tile)
        image = image.scaled(tile, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace

QImage decodeTile(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    // The format is forced to PNG, whatever the bytes claim.
    QImageReader reader(&buffer, "PNG");
    return readTile(reader);
}

QImage decodeTileFile(const QString &path)
{
    QImageReader reader(path, "PNG");
    return readTile(reader);
}

TileFreshness tileFreshness(const QByteArray &cacheControl, const QByteArray &expires, const QByteArray &etag,
                            const QByteArray &lastModified, const QDateTime &now)
{
    TileFreshness f;
    f.etag = etag;
    f.lastModified = lastModified;
    // The header is lowercased so directives match whatever their case.
    const QString control = QString::fromLatin1(cacheControl).toLower();
    // This matches max-age at the start or after a space or comma, with an optional quote.
    // "public, max-age=3600" gives an expiry one hour after now.
    static const QRegularExpression maxAge(QStringLiteral("(?:^|[ ,])max-age\\s*=\\s*\"?(\\d+)"));
    if (control.contains(QLatin1String("no-store")))
        f.storable = false;
    // no-store and no-cache both make the tile stale at once, so every use revalidates it.
    // no-store also keeps it off disk.
    if (control.contains(QLatin1String("no-store")) || control.contains(QLatin1String("no-cache"))) {
        f.expires = now;
        return f;
    }
    if (const auto match = maxAge.match(control); match.hasMatch()) {
        f.expires = now.addSecs(match.captured(1).toLongLong());
        return f;
    }
    if (!expires.isEmpty()) {
        const QString text = QString::fromLatin1(expires).trimmed();
        // The C locale lets the English day and month names parse. The 'GMT' literal carries no
        // zone, so UTC is set explicitly. The RFC 2822 parse is the fallback for other forms.
        QDateTime at = QLocale::c().toDateTime(text, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
        at.setTimeZone(QTimeZone::utc());
        if (!at.isValid())
            at = QDateTime::fromString(text, Qt::RFC2822Date);
        f.expires = at.isValid() ? at.toUTC() : now; // an unreadable date is a past one
        return f;
    }
    // Without Cache-Control or Expires, the tile is treated as fresh for a day.
    f.expires = now.addSecs(kTileHeuristicLifetimeSecs);
    return f;
}

// This is shared between the fetch queue and the reply handler. hasData says a copy exists to fall
// back on, and it decides whether conditional headers are sent.
struct MapTileCache::Stored {
    TileFreshness freshness;
    bool hasData = false;
};

MapTileCache::MapTileCache(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_network(new QNetworkAccessManager(this)),
      m_disk(std::make_shared<BoundedFolder>(m_options.folder, m_options.diskBytes,
                                            QStringList{QStringLiteral(".png"), QStringLiteral(".json")}))
{
    // The limit is memoryTiles full tiles in KiB; 256 tiles of 256 KiB give 65536 KiB. max(1, …)
    // keeps room for at least one tile when the option is zero or negative.
    m_memory.setMaxCost(std::max(1, m_options.memoryTiles) * kTileKiB);
}

MapTileCache::~MapTileCache() = default;

QUrl MapTileCache::tileUrl(const TileId &tile) const
{
    QString text = m_options.urlTemplate;
    text.replace(QLatin1String("{z}"), QString::number(tile.zoom));
    text.replace(QLatin1String("{x}"), QString::number(tile.x));
    text.replace(QLatin1String("{y}"), QString::number(tile.y));
    // With zoom 3, x 4 and y 2, the template "…/{z}/{x}/{y}.png" gives "…/3/4/2.png". "{s}" always
    // becomes "a".
    text.replace(QLatin1String("{s}"), QLatin1String("a"));
    return QUrl(text);
}

QString MapTileCache::tilePath(const TileId &tile) const
{
    // This base path has no extension. ".png" and ".json" are added beside it, and the same base
    // is reported to the folder's bound.
    return QStringLiteral("%1/%2/%3/%4").arg(m_options.folder).arg(tile.zoom).arg(tile.x).arg(tile.y);
}

void MapTileCache::clearMemory() { m_memory.clear(); }

QImage MapTileCache::tile(const TileId &tile)
{
    if (const Kept *kept = m_memory.object(tile)) {
        // hasData is true here, so revalidating this tile sends its validators.
        const auto stored = std::make_shared<Stored>(Stored{kept->freshness, true});
        // A stale tile in memory is still returned. It is revalidated once, unless it is already
        // loading or failed within the retry pause.
        if (!tileIsFresh(stored->freshness) && !m_loading.contains(tile) && !recentlyFailed(tile)) {
            m_loading.insert(tile);
            enqueueFetch(tile, stored);
        }
        return kept->image;
    }
    // The result is null while the tile loads and during the retry pause. tileAvailable follows
    // only an actual load.
    if (m_loading.contains(tile) || recentlyFailed(tile))
        return QImage();
    m_loading.insert(tile);
    loadFromDisk(tile);
    return QImage();
}

bool MapTileCache::recentlyFailed(const TileId &tile) const
{
    const auto at = m_failedAt.constFind(tile);
    // A tile that failed at 10000 ms, with the default 30000 ms pause, counts as recently failed
    // until 40000 ms.
    return at != m_failedAt.cend() && tileClockMs() - *at < m_options.retryAfterFailureMs;
}

void MapTileCache::loadFromDisk(const TileId &tile)
{
    const QString path = tilePath(tile);
    using Loaded = std::pair<QImage, std::shared_ptr<Stored>>;
    runMapWorkOffMainThread<Loaded>(
        this,
        [path, disk = m_disk] {
            auto stored = std::make_shared<Stored>();
            QFile meta(path + QStringLiteral(".json"));
            // Without a record, the freshness keeps its defaults and the expiry is invalid. A PNG
            // found without a record is shown and revalidated.
            if (meta.open(QIODevice::ReadOnly))
                stored->freshness = freshnessFromJson(meta.readAll());
            QImage image = decodeTileFile(path + QStringLiteral(".png"));
            stored->hasData = !image.isNull();
            // The tile is marked used only when the PNG decoded.
            if (stored->hasData)
                disk->used(path);
            return Loaded{image, stored};
        },
        [this, tile](const Loaded &loaded) { diskLoaded(tile, loaded.first, loaded.second); });
}

void MapTileCache::diskLoaded(const TileId &tile, const QImage &image, const std::shared_ptr<Stored> &stored)
{
    if (!image.isNull()) {
        keep(tile, image, stored->freshness);
        // For a fresh tile, loading ends here. For a stale one, m_loading stays set until the
        // fetch ends, so tile() does not queue it twice.
        if (tileIsFresh(stored->freshness))
            m_loading.remove(tile);
        else
            enqueueFetch(tile, stored); // shown now, revalidated behind it
        emit tileAvailable(tile);
        return;
    }
    // With no usable PNG on disk, hasData is false, so the fetch is unconditional even if the
    // record held validators.
    enqueueFetch(tile, stored);
}

void MapTileCache::enqueueFetch(const TileId &tile, const std::shared_ptr<Stored> &stored)
{
    m_queue.emplace_back(tile, stored);
    sendNext();
}

void MapTileCache::sendNext()
{
    // The queue is first in, first out. A reply's end calls this again to fill the freed slot.
    while (m_inFlight < m_options.maxConcurrentRequests && !m_queue.empty()) {
        // Named copies, not a structured binding: the reply's handler captures them.
        const auto next = m_queue.front();
        m_queue.pop_front();
        const auto tile = std::get<0>(next);
        const auto stored = std::get<1>(next);
        QNetworkRequest request(tileUrl(tile));
        request.setSslConfiguration(net::trustedSslConfiguration());
        request.setHeader(QNetworkRequest::UserAgentHeader, m_options.userAgent);
        // AlwaysNetwork bypasses the network manager's own cache, because this class does the
        // caching under the server's headers.
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setTransferTimeout(20000);
        // Validators are sent only when a copy exists, because a 304 gives no image of its own.
        if (stored->hasData) {
            if (!stored->freshness.etag.isEmpty())
                request.setRawHeader("If-None-Match", stored->freshness.etag);
            if (!stored->freshness.lastModified.isEmpty())
                request.setRawHeader("If-Modified-Since", stored->freshness.lastModified);
        }
        ++m_inFlight;
        ++m_sent;
        QNetworkReply *reply = m_network->get(request);
        // A reply far larger than any tile is cut off rather than held.
        connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
            if (received > kMaxTileBytes || total > kMaxTileBytes)
                reply->abort();
        });
        connect(reply, &QNetworkReply::finished, this, [this, reply, tile, stored] { fetched(reply, tile, stored); });
    }
}

void MapTileCache::fetched(QNetworkReply *reply, const TileId &tile, const std::shared_ptr<Stored> &stored)
{
    // deleteLater is used because this runs inside the reply's finished signal.
    reply->deleteLater();
    --m_inFlight;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Status 0 means no HTTP response came, which marks the cache offline. Any HTTP status, even
    // 404, counts as reaching the server.
    const bool reached = status != 0;
    setOffline(!reached);
    const bool cutOff = reply->error() == QNetworkReply::OperationCanceledError;
    if (!reached || (status != 200 && status != 304) || cutOff) {
        // Which tile stays out of the log: its numbers say where the user looks.
        kMapTileCacheLog.info("tile not loaded: status {}, error {}", status, int(reply->error()));
        // A stale copy in memory stays on show and no tileFailed is emitted. Either way the
        // failure time is recorded, so the tile waits out the retry pause.
        if (stored->hasData && m_memory.contains(tile))
            m_loading.remove(tile); // the stored tile stays on show
        else
            fail(tile);
        m_failedAt.insert(tile, tileClockMs());
        sendNext();
        return;
    }
    TileFreshness freshness =
        tileFreshness(reply->rawHeader("Cache-Control"), reply->rawHeader("Expires"), reply->rawHeader("ETag"),
                      reply->rawHeader("Last-Modified"), QDateTime::currentDateTimeUtc());
    // On a 304, the server's cache headers still set the new expiry.
    if (status == 304) {
        // The validators stay the stored ones unless the server sent new ones.
        if (freshness.etag.isEmpty())
            freshness.etag = stored->freshness.etag;
        if (freshness.lastModified.isEmpty())
            freshness.lastModified = stored->freshness.lastModified;
    }
    // Only a 200 carries a body worth reading.
    const QByteArray body = status == 200 ? reply->readAll() : QByteArray();
    const QString path = tilePath(tile);
    // On a 304 with the tile in memory, only its freshness changes. On a 304 without it, the PNG
    // is decoded again from disk.
    const bool inMemory = status == 304 && m_memory.contains(tile);
    runMapWorkOffMainThread<QImage>(
        this,
        [path, body, freshness, inMemory, status, disk = m_disk] {
            QImage image;
            if (status == 200) {
                image = decodeTile(body);
                // The body is written only when it decodes as a proper tile and may be stored.
                if (!image.isNull() && freshness.storable)
                    writeTileFile(path + QStringLiteral(".png"), body);
            } else if (!inMemory) {
                image = decodeTileFile(path + QStringLiteral(".png"));
            }
            if (freshness.storable) {
                writeTileFile(path + QStringLiteral(".json"), QJsonDocument(freshnessJson(freshness)).toJson());
                // The record, written for a 200 or a 304, marks the tile's base path as written to
                // the folder's bound.
                disk->written(path);
            }
            return image;
        },
        [this, tile, freshness, inMemory](const QImage &image) {
            m_loading.remove(tile);
            // The image is already on show, so no signal is sent. The entry may have been evicted
            // meanwhile, hence the null check.
            if (inMemory) {
                if (Kept *kept = m_memory.object(tile))
                    kept->freshness = freshness;
                return;
            }
            // A body that did not decode, or a disk PNG that is gone, ends as a failure with a new
            // failure time.
            if (image.isNull()) {
                m_failedAt.insert(tile, tileClockMs());
                emit tileFailed(tile);
                return;
            }
            // Success clears any earlier failure, so retries are no longer held back.
            m_failedAt.remove(tile);
            keep(tile, image, freshness);
            emit tileAvailable(tile);
        });
    sendNext();
}

void MapTileCache::keep(const TileId &tile, const QImage &image, const TileFreshness &freshness)
{
    // QCache takes ownership of Kept, replaces an existing entry for the tile, and evicts the
    // least recently used entries past the cost limit.
    m_memory.insert(tile, new Kept{image, freshness}, costOf(image));
}

void MapTileCache::fail(const TileId &tile)
{
    m_loading.remove(tile);
    emit tileFailed(tile);
}

void MapTileCache::setOffline(bool offline)
{
    // Only a change of state is signalled.
    if (m_offline == offline)
        return;
    m_offline = offline;
    emit offlineChanged(offline);
}

} // namespace tarnel::maps
