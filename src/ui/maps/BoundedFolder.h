#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <list>
#include <mutex>

namespace tarnel::maps {

// A cache folder with a bound in bytes. An entry is one base path with a file per suffix (the first suffix's file
// is the one whose modification time says when the entry was last used). The folder's entries are kept in the
// order of their last use, oldest first: read from the folder by the first call (ordered by those modification
// times, which each use renews), then kept as entries are written and read; whatever takes the folder beyond its
// bound is removed, least recently used first, the entry used last staying even alone beyond it. Meant for the
// thread pool (never the main thread: the first call walks the folder); any thread may call it.
class BoundedFolder
{
public:
    BoundedFolder(QString folder, qint64 bound, QStringList suffixes);

    // An entry read from the folder: used now.
    void used(const QString &base);
    // An entry's files written: counted at their sizes, used now, and the oldest removed while beyond the bound.
    void written(const QString &base);

private:
    struct Entry {
        std::list<QString>::iterator place;
        qint64 bytes = 0;
    };

    void scan();
    void trim();
    qint64 bytesOf(const QString &base) const;

    std::mutex m_mutex;
    const QString m_folder;
    const qint64 m_bound;
    const QStringList m_suffixes; // each with its dot: ".png"
    bool m_scanned = false;
    qint64 m_bytes = 0;
    std::list<QString> m_order;
    QHash<QString, Entry> m_entries;
};

} // namespace tarnel::maps
