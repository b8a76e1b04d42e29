/*
 * Keeps a cache folder under a byte bound by using it as a least-recently-used list: m_order holds
 * base paths oldest first, and m_entries maps each base to its place in that list and its byte
 * count, so a use moves an entry to the back in constant time. Every public call takes the mutex
 * and runs scan, which fills both from the disk only once; written then recounts one entry, and
 * trim deletes entries from the front.
 */
#include "ui/maps/BoundedFolder.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace tarnel::maps {

BoundedFolder::BoundedFolder(QString folder, qint64 bound, QStringList suffixes)
    : m_folder(std::move(folder)), m_bound(std::max<qint64>(0, bound)), m_suffixes(std::move(suffixes))
{
}

void BoundedFolder::used(const QString &base)
{
    std::lock_guard lock(m_mutex);
    scan();
    const auto at = m_entries.find(base);
    if (at == m_entries.end())
        return;
    m_order.splice(m_order.end(), m_order, at->place);
    ::utimensat(AT_FDCWD, QFile::encodeName(base + m_suffixes.constFirst()).constData(), nullptr, 0);
}

void BoundedFolder::written(const QString &base)
{
    std::lock_guard lock(m_mutex);
    scan();
    const qint64 size = bytesOf(base);
    auto at = m_entries.find(base);
    if (at == m_entries.end()) {
        m_order.push_back(base);
        at = m_entries.insert(base, Entry{std::prev(m_order.end()), 0});
    } else {
        m_order.splice(m_order.end(), m_order, at->place);
    }
    // A new entry was inserted with 0 bytes, so its whole size is added; a rewritten one adds only
    // the change, e.g. going from 300 to 500 bytes adds 200.
    m_bytes += size - at->bytes;
    at->bytes = size;
    trim();
}

qint64 BoundedFolder::bytesOf(const QString &base) const
{
    qint64 size = 0;
    for (const QString &suffix : m_suffixes)
        size += QFileInfo(base + suffix).size();
    return size;
}

void BoundedFolder::scan()
{
    if (std::exchange(m_scanned, true))
        return;
    struct Found {
        qint64 bytes = 0;
        QDateTime used;
    };
    QStringList patterns;
    for (const QString &suffix : m_suffixes)
        patterns << QLatin1Char('*') + suffix;
    const QString usedSuffix = m_suffixes.constFirst().mid(1);
    QHash<QString, Found> found;
    QDirIterator it(m_folder, patterns, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        Found &f = found[info.path() + QLatin1Char('/') + info.completeBaseName()];
        f.bytes += info.size();
        if (info.suffix() == usedSuffix)
            f.used = info.lastModified();
    }
    std::vector<std::pair<QString, Found>> sorted;
    sorted.reserve(found.size());
    for (auto it = found.cbegin(); it != found.cend(); ++it)
        sorted.emplace_back(it.key(), it.value());
    // Ascending times put the least recently used entry at the front of m_order, where trim
    // removes first.
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.second.used < b.second.used; });
    for (const auto &[base, f] : sorted) {
        m_order.push_back(base);
        m_entries.insert(base, Entry{std::prev(m_order.end()), f.bytes});
        m_bytes += f.bytes;
    }
    trim();
}

void BoundedFolder::trim()
{
    // Stopping at one entry keeps the entry at the back, which is the one just written, even when
    // it alone exceeds the bound.
    while (m_bytes > m_bound && m_order.size() > 1) {
        const QString base = m_order.front();
        m_order.pop_front();
        m_bytes -= m_entries.take(base).bytes;
        for (const QString &suffix : m_suffixes)
            QFile::remove(base + suffix);
    }
}

} // namespace tarnel::maps
