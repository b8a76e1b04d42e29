#include "ui/chat/bubbles/BubbleMedia.h"

#include "foundation/HandOver.h"
#include "foundation/NotificationCenter.h"
#include "ui/chat/bubbles/BubbleContent.h"
#include "ui/maps/MapSnapshotter.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImageReader>
#include <QPalette>
#include <QThreadPool>

namespace tarnel::bubbles {

namespace {

QString sizedKey(const QString &uid, const QString &path, const QSize &size)
{
    return uid + QLatin1Char('|') + QString::number(size.width()) + QLatin1Char('x') + QString::number(size.height())
        + QLatin1Char('|') + path;
}

// Runs work on the thread pool and its answer on the main thread while the media object lives.
template<typename Result, typename Work, typename Done>
void offMainThread(const std::shared_ptr<bool> &alive, QObject *context, Work work, Done done)
{
    std::weak_ptr<bool> weak = alive;
    runOnThreadPool([weak, context, work = std::move(work), done = std::move(done)]() mutable {
        Result result = work();
        runOnMainThread([weak, context, done = std::move(done), result = std::move(result)]() mutable {
            if (weak.lock())
                done(std::move(result));
            Q_UNUSED(context);
        });
    });
}

} // namespace

// Decodes only as many pixels as the bubble shows (the reader scales while decoding), then crops the overflow.
QImage decodeFilling(const QString &path, const QSize &size)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize source = reader.size();
    const QSize filled = source.isValid() && !size.isEmpty() ? source.scaled(size, Qt::KeepAspectRatioByExpanding)
                                                             : QSize();
    // A picture far longer or taller than the frame would be scaled whole to the frame's width (or height) before
    // the overflow is cut: a peer's picture of 1 by 65,536 pixels would become 80 by 5 million. Such a picture is
    // decoded as it is, cut to the frame's proportions, and only that part scaled.
    if (!filled.isValid() || qint64(filled.width()) * filled.height() > 4 * qint64(size.width()) * size.height()) {
        const QImage whole = reader.read();
        if (whole.isNull() || size.isEmpty())
            return whole;
        const QSize part = size.scaled(whole.size(), Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
        const QRect crop(QPoint((whole.width() - part.width()) / 2, (whole.height() - part.height()) / 2), part);
        return whole.copy(crop)
            .scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    reader.setScaledSize(filled);
    const QImage scaled = reader.read();
    if (scaled.isNull())
        return scaled;
    const QRect crop((scaled.width() - size.width()) / 2, (scaled.height() - size.height()) / 2, size.width(),
                     size.height());
    return scaled.copy(crop).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

BubbleMedia::BubbleMedia(QObject *parent) : QObject(parent), m_alive(std::make_shared<bool>(true))
{
    // About 64 MB of decoded pictures and 32 MB of maps: a few screens' worth either way.
    m_pictures.setMaxCost(64 * 1024 * 1024);
    m_maps.setMaxCost(32 * 1024 * 1024);
}

BubbleMedia::~BubbleMedia() { m_alive.reset(); }

QImage BubbleMedia::picture(const QString &uid, const QString &path, const QSize &size)
{
    if (path.isEmpty() || size.isEmpty())
        return {};
    const QString key = sizedKey(uid, path, size);
    if (const QImage *cached = m_pictures.object(key))
        return *cached;
    if (m_pendingPictures.contains(key))
        return {};
    m_pendingPictures.insert(key);
    offMainThread<QImage>(
        m_alive, this, [path, size] { return decodeFilling(path, size); },
        [this, key, uid](QImage image) {
            m_pendingPictures.remove(key);
            // A file that is no picture is kept as a null image, so it is not decoded again at every paint.
            const qsizetype cost = std::max<qsizetype>(image.sizeInBytes(), 1);
            m_pictures.insert(key, new QImage(std::move(image)), cost);
            emit ready(uid);
        });
    return {};
}

bool BubbleMedia::clipKnown(const QString &uid, const QString &path) const
{
    return m_clips.contains(uid + QLatin1Char('|') + path);
}

std::optional<qint64> BubbleMedia::clipSeconds(const QString &uid, const QString &path)
{
    const QString key = uid + QLatin1Char('|') + path;
    if (auto it = m_clips.constFind(key); it != m_clips.constEnd())
        return *it;
    if (path.isEmpty() || m_pendingClips.contains(key))
        return std::nullopt;
    m_pendingClips.insert(key);
    offMainThread<std::optional<qint64>>(
        m_alive, this, [path] { return clipSecondsOfFile(path); },
        [this, key, uid](std::optional<qint64> seconds) {
            m_pendingClips.remove(key);
            m_clips.insert(key, seconds);
            emit ready(uid);
        });
    return std::nullopt;
}

void BubbleMedia::setSnapshotter(maps::MapSnapshotter *snapshotter)
{
    if (m_snapshotter == snapshotter)
        return;
    if (m_snapshotter)
        disconnect(m_snapshotter, nullptr, this, nullptr);
    m_snapshotter = snapshotter;
    m_mapRequests.clear();
    m_pendingMaps.clear();
    if (!snapshotter)
        return;
    // The picture goes to the message it was made for, whichever row shows that message now (none, when the
    // row was reused for another message: that row draws its own message's picture, never this one).
    connect(snapshotter, &maps::MapSnapshotter::snapshotReady, this,
            [this](quint64 request, const QString &, const QImage &picture) {
                const MapRequest r = m_mapRequests.take(request);
                if (r.uid.isEmpty())
                    return;
                m_pendingMaps.remove(r.key);
                m_maps.insert(r.key, new QImage(picture), std::max<qsizetype>(picture.sizeInBytes(), 1));
                emit ready(r.uid);
            });
    connect(snapshotter, &maps::MapSnapshotter::snapshotFailed, this, [this](quint64 request, const QString &) {
        // A failed picture is asked for again the next time its bubble is drawn.
        const MapRequest r = m_mapRequests.take(request);
        m_pendingMaps.remove(r.key);
    });
}

QImage BubbleMedia::mapPicture(const QString &uid, double latitude, double longitude, const QSize &size, qreal ratio)
{
    if (uid.isEmpty() || size.isEmpty())
        return {};
    const QString key = sizedKey(uid, QString::number(ratio), size);
    if (const QImage *cached = m_maps.object(key))
        return *cached;
    if (!m_snapshotter || m_pendingMaps.contains(key))
        return {};
    const QPalette palette = QGuiApplication::palette();
    const quint64 request = m_snapshotter->requestForMessage(uid, latitude, longitude, size, ratio,
                                                             maps::MapPaintOptions::fromPalette(palette));
    if (request == 0)
        return {};
    m_pendingMaps.insert(key);
    m_mapRequests.insert(request, {uid, key});
    return {};
}

void BubbleMedia::setAvatarLookup(AvatarLookup lookup)
{
    m_avatarLookup = std::move(lookup);
    m_avatars.clear();
    // Answers still on their way belong to the lookup before: they are dropped as they come.
    m_pendingAvatars.clear();
    ++m_avatarGeneration;
}

QImage BubbleMedia::avatar(const QString &userId)
{
    if (userId.isEmpty() || !m_avatarLookup)
        return {};
    if (auto it = m_avatars.constFind(userId); it != m_avatars.constEnd())
        return *it;
    if (m_pendingAvatars.contains(userId))
        return {};
    AvatarLoader load = m_avatarLookup(userId);
    if (!load) {
        m_avatars.insert(userId, QImage());
        return {};
    }
    m_pendingAvatars.insert(userId);
    const quint64 generation = m_avatarGeneration;
    offMainThread<QImage>(m_alive, this, std::move(load), [this, userId, generation](QImage image) {
        if (generation != m_avatarGeneration)
            return;
        m_pendingAvatars.remove(userId);
        m_avatars.insert(userId, std::move(image));
        emit avatarReady(userId);
    });
    return {};
}

} // namespace tarnel::bubbles
