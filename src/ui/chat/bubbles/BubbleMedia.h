#pragma once

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QString>

#include <functional>
#include <optional>

namespace tarnel {

namespace maps {
class MapSnapshotter;
}

namespace bubbles {

// A picture file decoded to fill `size` (scaled while decoding, the overflow cropped from the middle); the whole
// picture for an empty size; a null image for what is no picture. Any thread.
QImage decodeFilling(const QString &path, const QSize &size);

// What bubbles draw besides text: pictures (attachments, thumbnails, reply thumbnails) decoded and scaled off the
// main thread, clip lengths read off the main thread, map pictures from the snapshot maker, the senders'
// avatars. Each is cached by message (or sender) and size; a first ask answers nothing and starts the work, and
// `ready(uid)` tells when the message's bubble can draw it. Main thread.
class BubbleMedia : public QObject
{
    Q_OBJECT
public:
    explicit BubbleMedia(QObject *parent = nullptr);
    ~BubbleMedia() override;

    // The picture of a file scaled to fill `size` (device pixels), proportions kept and the overflow cropped;
    // null until decoded (and for a file that is no picture).
    QImage picture(const QString &uid, const QString &path, const QSize &size);
    // The length of a message's clip in seconds: nullopt while it is read or when it cannot be read (see
    // `clipKnown`).
    std::optional<qint64> clipSeconds(const QString &uid, const QString &path);
    bool clipKnown(const QString &uid, const QString &path) const;
    // The map picture of a location message at this size; null while it is made (or without a snapshot maker).
    QImage mapPicture(const QString &uid, double latitude, double longitude, const QSize &size, qreal ratio);
    void setSnapshotter(maps::MapSnapshotter *snapshotter);

    // A person's cached avatar: the lookup runs on the main thread, once per person, and answers a loader (none
    // without an avatar), which reads and decodes the picture off the main thread; `avatarReady` follows.
    using AvatarLoader = std::function<QImage()>;
    using AvatarLookup = std::function<AvatarLoader(const QString &userId)>;
    void setAvatarLookup(AvatarLookup lookup);
    // Null until decoded (and for a person without an avatar).
    QImage avatar(const QString &userId);

    // Work started and not yet answered (pictures, clips, maps and avatars).
    int pending() const
    {
        return m_pendingPictures.size() + m_pendingClips.size() + m_mapRequests.size() + m_pendingAvatars.size();
    }

signals:
    void ready(const QString &uid);
    void avatarReady(const QString &userId);

private:
    QCache<QString, QImage> m_pictures;
    QSet<QString> m_pendingPictures;
    QHash<QString, std::optional<qint64>> m_clips;
    QSet<QString> m_pendingClips;
    QPointer<maps::MapSnapshotter> m_snapshotter;
    struct MapRequest {
        QString uid;
        QString key;
    };
    QHash<quint64, MapRequest> m_mapRequests;
    QSet<QString> m_pendingMaps;
    QCache<QString, QImage> m_maps;
    AvatarLookup m_avatarLookup;
    QHash<QString, QImage> m_avatars;
    QSet<QString> m_pendingAvatars;
    quint64 m_avatarGeneration = 0;
    std::shared_ptr<bool> m_alive;
};

} // namespace bubbles
} // namespace tarnel
