#include "directory/AvatarCache.h"

#include "foundation/Crypto.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QtEndian>

#include <atomic>
#include <cstdio>

namespace tarnel {

namespace {

const Logger kAvatarCacheLog("AvatarCache");

// File layout: "TAV1", the MD5 text (32 bytes), the key's length (4 bytes) and the data's length (8 bytes),
// both big-endian, the key in UTF-8, then the data. The lengths let a reader tell a whole file from a torn one.
constexpr char kMagic[4] = {'T', 'A', 'V', '1'};
constexpr qsizetype kMd5Size = 32;
constexpr qsizetype kHeaderSize = 4 + kMd5Size + 4 + 8;
// Keys are avatar addresses; anything longer is not one of ours.
constexpr quint32 kMaxKeyBytes = 64 * 1024;

struct Header {
    QString md5;
    qint64 dataSize = 0;
    qint64 dataOffset = 0;
};

// Reads and checks the header of an open entry file; nullopt when it is not the entry of this key.
std::optional<Header> readHeader(QFile &file, const QByteArray &key)
{
    char fixed[kHeaderSize];
    if (file.read(fixed, kHeaderSize) != kHeaderSize || memcmp(fixed, kMagic, 4) != 0)
        return std::nullopt;
    const quint32 keySize = qFromBigEndian<quint32>(fixed + 4 + kMd5Size);
    const qint64 dataSize = qFromBigEndian<qint64>(fixed + 4 + kMd5Size + 4);
    if (keySize != quint32(key.size()) || keySize > kMaxKeyBytes || dataSize < 0)
        return std::nullopt;
    if (file.read(keySize) != key)
        return std::nullopt;
    Header h;
    h.dataOffset = kHeaderSize + keySize;
    h.dataSize = dataSize;
    if (file.size() != h.dataOffset + dataSize)
        return std::nullopt;
    h.md5 = QString::fromLatin1(fixed + 4, kMd5Size);
    return h;
}

} // namespace

AvatarCache::AvatarCache(QString folder) : m_folder(std::move(folder)), m_images(64 * 1024)
{
    // Whose pictures a user has, and the user's own: private, also what an older version left open. The
    // entries are looked at only while the folder is still open: a cache of thousands of pictures is made at
    // every sign-in, and once the folder is private nobody else reaches them.
    const bool leftOpen = QFileInfo(m_folder).isDir() && !Paths::isPrivateFolder(m_folder);
    if (!Paths::makePrivateFolder(m_folder))
        kAvatarCacheLog.error("cannot make the avatar cache folder");
    if (leftOpen)
        Paths::makePrivateFiles(m_folder);
}

QString AvatarCache::defaultFolder() { return Paths::cacheDir() + QStringLiteral("/avatars"); }

QString AvatarCache::filePath(const QString &key) const
{
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256);
    return m_folder + QLatin1Char('/') + QString::fromLatin1(digest.left(20).toHex()) + QStringLiteral(".avatar");
}

void AvatarCache::setMemoryLimitKiB(qsizetype kib)
{
    QMutexLocker lock(&m_mutex);
    m_images.setMaxCost(kib);
}

std::optional<AvatarCache::Entry> AvatarCache::entry(const QString &key) const
{
    QFile file(filePath(key));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const std::optional<Header> header = readHeader(file, key.toUtf8());
    if (!header)
        return std::nullopt;
    Entry e;
    e.md5 = header->md5;
    e.data = file.read(header->dataSize);
    if (e.data.size() != header->dataSize)
        return std::nullopt;
    return e;
}

QString AvatarCache::md5(const QString &key) const
{
    QFile file(filePath(key));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const std::optional<Header> header = readHeader(file, key.toUtf8());
    return header ? header->md5 : QString();
}

QImage AvatarCache::image(const QString &key) const
{
    quint64 generation;
    {
        QMutexLocker lock(&m_mutex);
        if (const QImage *kept = m_images.object(key))
            return *kept;
        generation = m_generation;
    }
    const std::optional<Entry> e = entry(key);
    if (!e || e->data.isEmpty())
        return {};
    const QImage decoded = QImage::fromData(e->data);
    if (!decoded.isNull()) {
        // A store or removal that ran meanwhile may have made what was read stale: keep it out of memory.
        QMutexLocker lock(&m_mutex);
        if (generation == m_generation)
            m_images.insert(key, new QImage(decoded), qMax<qsizetype>(1, decoded.sizeInBytes() / 1024));
    }
    return decoded;
}

bool AvatarCache::store(const QString &key, const QByteArray &data, const QImage &decoded)
{
    static std::atomic<quint64> counter{0};
    const QByteArray keyBytes = key.toUtf8();
    if (quint32(keyBytes.size()) > kMaxKeyBytes)
        return false;
    const QByteArray md5 = crypto::hex(crypto::md5(data)).toLatin1();

    QByteArray header(kHeaderSize, Qt::Uninitialized);
    memcpy(header.data(), kMagic, 4);
    memcpy(header.data() + 4, md5.constData(), kMd5Size);
    qToBigEndian<quint32>(quint32(keyBytes.size()), header.data() + 4 + kMd5Size);
    qToBigEndian<qint64>(data.size(), header.data() + 4 + kMd5Size + 4);

    // A private name beside the final one, renamed over it once complete. No sync to disk: losing the last
    // pictures in a crash costs one download each, and the length check turns a torn file into no entry.
    const QString target = filePath(key);
    const QString temporary = target + QStringLiteral(".%1.tmp").arg(counter.fetch_add(1));
    {
        QFile file(temporary);
        // The folder may have gone since (the user emptying their cache folder): make it again once.
        constexpr QIODevice::OpenMode kWrite = QIODevice::WriteOnly | QIODevice::Truncate;
        if (!file.open(kWrite, Paths::kPrivateFilePermissions)
            && !(Paths::makePrivateFolder(m_folder) && file.open(kWrite, Paths::kPrivateFilePermissions))) {
            kAvatarCacheLog.error("cannot write an avatar cache entry");
            return false;
        }
        const bool written = file.write(header) == header.size() && file.write(keyBytes) == keyBytes.size()
            && file.write(data) == data.size();
        file.close();
        if (!written || file.error() != QFileDevice::NoError) {
            QFile::remove(temporary);
            kAvatarCacheLog.error("cannot write an avatar cache entry");
            return false;
        }
    }
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0) {
        QFile::remove(temporary);
        kAvatarCacheLog.error("cannot replace an avatar cache entry");
        return false;
    }
    if (decoded.isNull())
        forget(key);
    else
        remember(key, decoded);
    return true;
}

void AvatarCache::remove(const QString &key)
{
    QFile::remove(filePath(key));
    forget(key);
}

void AvatarCache::clear()
{
    QDir dir(m_folder);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
        dir.remove(name);
    QMutexLocker lock(&m_mutex);
    ++m_generation;
    m_images.clear();
}

void AvatarCache::remember(const QString &key, const QImage &image) const
{
    QMutexLocker lock(&m_mutex);
    ++m_generation;
    m_images.insert(key, new QImage(image), qMax<qsizetype>(1, image.sizeInBytes() / 1024));
}

void AvatarCache::forget(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    ++m_generation;
    m_images.remove(key);
}

} // namespace tarnel
