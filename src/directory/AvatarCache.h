#pragma once

#include <QByteArray>
#include <QCache>
#include <QImage>
#include <QMutex>
#include <QString>

#include <optional>

namespace tarnel {

// The downloaded pictures of people and group chats, kept across sign-ins: one entry per avatar address
// (the address text with its size items, never with "md5"), holding the picture's bytes and the MD5 of those
// bytes as 32 lower-case hexadecimal digits, which goes along with the next request for the same picture.
//
// Each entry is a file of its own in one folder, named by a digest of its key, so storing a picture writes
// that picture only, whatever the cache holds. A file is written beside its final name and renamed over it:
// a reader sees the old entry or the new one, never half of one. A file that does not check out (wrong key,
// torn or foreign content) reads as no entry. Pictures read lately are also kept decoded in memory (a few
// tens of MiB at most), so a screen showing the same picture again does not decode it again.
//
// Safe from any thread: downloads write on the avatar manager's queue while screens read on the main thread.
// No expiry and no size limit: an entry goes when a download replaces or drops it, or with clear().
class AvatarCache
{
public:
    struct Entry {
        QByteArray data;
        QString md5;
    };

    // The folder is made when missing. The program's cache lives in defaultFolder().
    explicit AvatarCache(QString folder);
    AvatarCache(const AvatarCache &) = delete;
    AvatarCache &operator=(const AvatarCache &) = delete;

    static QString defaultFolder();
    const QString &folder() const { return m_folder; }

    std::optional<Entry> entry(const QString &key) const;
    // The stored MD5 alone (reads only the start of the file); null when there is no entry.
    QString md5(const QString &key) const;
    // The stored picture decoded; null when there is no entry or its bytes are no picture.
    QImage image(const QString &key) const;

    // Replaces the entry with these bytes and their MD5. `decoded`, when the caller has already decoded the
    // bytes, is kept for image(). False when the file cannot be written (the old entry then stays).
    bool store(const QString &key, const QByteArray &data, const QImage &decoded = QImage());
    void remove(const QString &key);
    // Every entry goes (a remote wipe).
    void clear();

    // The file of a key's entry.
    QString filePath(const QString &key) const;
    // How many decoded pictures memory holds at most, in KiB (default 64 MiB).
    void setMemoryLimitKiB(qsizetype kib);

private:
    void remember(const QString &key, const QImage &image) const;
    void forget(const QString &key) const;

    QString m_folder;
    mutable QMutex m_mutex;
    mutable QCache<QString, QImage> m_images;
    // Counts every change of the entries, so a read that raced with one does not keep a stale picture.
    mutable quint64 m_generation = 0;
};

} // namespace tarnel
