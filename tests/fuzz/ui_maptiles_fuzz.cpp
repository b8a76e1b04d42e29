// What the tile server sends and what the tile cache kept on disk: the cache headers of a reply, the record
// stored beside a tile, and the tile's bytes. Reading them never crashes; a header set always gives an expiry,
// "no-store" is never stored; a tile is shown only when its bytes are a picture.
//
// Input: four header lines (Cache-Control, Expires, ETag, Last-Modified), then the tile's bytes. The headers'
// freshness is worked out; the tile goes to disk with a record made of the same texts, and the cache, with no
// server to ask, loads it from there.
#include "ui/maps/MapTileCache.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace tarnel::maps;

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "map tile fuzz: %s\n", what);
        std::abort();
    }
}

struct TileFuzz {
    TileFuzz()
    {
        MapTileCache::Options options;
        options.folder = dir.path();
        options.urlTemplate = QString(); // no server: a tile that is not on disk fails at once
        options.retryAfterFailureMs = 0;
        cache = std::make_unique<MapTileCache>(options);
        QObject::connect(cache.get(), &MapTileCache::tileAvailable, [this](const TileId &t) {
            if (t == current)
                outcome = 1;
        });
        QObject::connect(cache.get(), &MapTileCache::tileFailed, [this](const TileId &t) {
            if (t == current)
                outcome = 2;
        });
    }
    QTemporaryDir dir;
    std::unique_ptr<MapTileCache> cache;
    TileId current;
    int outcome = 0;
    int next = 0;
};

TileFuzz &tiles()
{
    static TileFuzz fuzz;
    return fuzz;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    if (qEnvironmentVariableIsEmpty("TARNEL_LOG_LEVEL"))
        qputenv("TARNEL_LOG_LEVEL", "off");
    if (!QCoreApplication::instance())
        new QCoreApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    QList<QByteArray> headers;
    qsizetype at = 0;
    while (headers.size() < 4) {
        const qsizetype end = input.indexOf('\n', at);
        if (end < 0)
            break;
        headers << input.mid(at, end - at);
        at = end + 1;
    }
    if (headers.size() < 4)
        return 0;
    const QByteArray body = input.mid(at);

    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-01T12:00:00Z"), Qt::ISODate);
    const TileFreshness f = tileFreshness(headers[0], headers[1], headers[2], headers[3], now);
    check(f.expires.isValid(), "no expiry");
    check(f.etag == headers[2] && f.lastModified == headers[3], "validators changed");
    if (headers[0].toLower().contains("no-store"))
        check(!f.storable, "no-store stored");

    TileFuzz &t = tiles();
    t.current = TileId{12, t.next++, 7};
    const QString base = QStringLiteral("%1/%2/%3/%4").arg(t.dir.path()).arg(12).arg(t.current.x).arg(7);
    QDir().mkpath(QFileInfo(base).absolutePath());
    {
        QFile png(base + QStringLiteral(".png"));
        check(png.open(QIODevice::WriteOnly), "cannot write the tile");
        png.write(body);
        QFile record(base + QStringLiteral(".json"));
        check(record.open(QIODevice::WriteOnly), "cannot write the record");
        record.write(QJsonDocument(QJsonObject{{QStringLiteral("etag"), QString::fromLatin1(headers[2])},
                                               {QStringLiteral("lastModified"), QString::fromLatin1(headers[3])},
                                               {QStringLiteral("expires"), QString::fromLatin1(headers[1])}})
                         .toJson());
    }
    t.outcome = 0;
    check(t.cache->tile(t.current).isNull(), "a tile shown before it was read");
    while (t.outcome == 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const bool picture = !QImage::fromData(body, "PNG").isNull();
    // A picture may still be refused (a tile of a size the map does not use); what shows is always one.
    if (t.outcome == 1)
        check(picture && !t.cache->tile(t.current).isNull(), "a tile shown that is no picture");
    t.cache->clearMemory();
    QFile::remove(base + QStringLiteral(".png"));
    QFile::remove(base + QStringLiteral(".json"));
    return 0;
}
