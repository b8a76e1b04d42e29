/*
 * Writes pasted images as PNG files on a worker thread and keeps track of which files this
 * composer object owns, so it can delete them. add hands a copy of the folder and the shared
 * Unclaimed record to a worker. The worker writes each image and records the paths in Unclaimed
 * under its lock. It then posts to the main thread, which moves the paths into m_files and emits
 * written. If the object is destroyed first, its destructor closes Unclaimed and deletes what is
 * recorded there, and a worker that finishes later deletes its own files. release deletes every
 * owned file not in the pending list.
 */
#include "ui/chat/composer/PastedPictures.h"

#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "ui/chat/composer/PendingAttachments.h"

#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QPointer>
#include <QSaveFile>
#include <QThreadPool>
#include <QUuid>

namespace tarnel {

namespace {
const Logger kPastedPicturesLog("PastedPictures");
}

// Shared through shared_ptr by this object and every worker task still running, so it lives until
// whichever of them ends last; lock guards both open and files.
struct PastedPictures::Unclaimed {
    QMutex lock;
    bool open = true;
    QSet<QString> files;
};

PastedPictures::PastedPictures(QString folder, QObject *parent)
    : QObject(parent), m_folder(std::move(folder)), m_unclaimed(std::make_shared<Unclaimed>())
{}

PastedPictures::~PastedPictures()
{
    {
        // A worker's hand-over still on its way is dropped with this object: its files go here.
        QMutexLocker locked(&m_unclaimed->lock);
        // Closing under the same lock the worker takes means a worker arriving afterwards sees
        // open false and deletes its files itself, instead of adding them to a set nobody will
        // clear.
        m_unclaimed->open = false;
        for (const QString &file : std::as_const(m_unclaimed->files))
            QFile::remove(file);
        m_unclaimed->files.clear();
    }
    // m_files is only changed on the main thread, so no lock is taken here.
    for (const QString &file : std::as_const(m_files))
        QFile::remove(file);
}

QString PastedPictures::writePicture(const QImage &image, const QString &folder)
{
    // An empty folder means privateComposerFolder failed; the empty result makes add log a warning
    // and skip that picture.
    if (image.isNull() || folder.isEmpty())
        return QString();
    const QString path =
        folder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".png");
    // QSaveFile only puts the file at path on commit, so a failed encode leaves no partial PNG
    // under the UUID name; owner-only permissions are requested before any image data is written.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
        || !image.save(&file, "PNG") || !file.commit())
        return QString();
    return path;
}

void PastedPictures::add(const QList<QImage> &images)
{
    if (images.isEmpty())
        return;
    // The folder is resolved on the first paste and kept; if it comes back empty, the next paste
    // tries again.
    if (m_folder.isEmpty())
        m_folder = privateComposerFolder(QStringLiteral("pasted"));
    // Everything the worker needs is captured by value, so the worker never dereferences this
    // object; self is read only on the main thread.
    const QString folder = m_folder;
    const std::shared_ptr<Unclaimed> unclaimed = m_unclaimed;
    QPointer<PastedPictures> self(this);
    runOnThreadPool([unclaimed, self, images, folder] {
        QStringList paths;
        for (const QImage &image : images) {
            const QString path = writePicture(image, folder);
            if (path.isEmpty())
                kPastedPicturesLog.warn("a pasted picture could not be written");
            else
                paths << path;
        }
        {
            QMutexLocker locked(&unclaimed->lock);
            // The check and the insert share one lock with the destructor, so each path is deleted
            // either here or by the destructor, never left behind.
            if (!unclaimed->open) {
                // The composer went while they were written.
                for (const QString &path : paths)
                    QFile::remove(path);
                return;
            }
            for (const QString &path : paths)
                unclaimed->files.insert(path);
        }
        // Delivered through the application, which outlives the composer: whether this object is still there
        // is only looked at on the main thread.
        runOnMainThread([self, unclaimed, paths] {
            // When self is null, the destructor ran after these paths were recorded in Unclaimed,
            // so it has already deleted them.
            if (!self)
                return; // its destructor removed them
            QList<QUrl> urls;
            {
                QMutexLocker locked(&unclaimed->lock);
                for (const QString &path : paths) {
                    // Paths keep the images' order, so urls follow the pasted order, minus the
                    // pictures that failed.
                    unclaimed->files.remove(path);
                    self->m_files.insert(path);
                    urls << QUrl::fromLocalFile(path);
                }
            }
            emit self->written(urls);
        });
    });
}

void PastedPictures::release(const QList<QUrl> &pending)
{
    // Compared as local paths, the same form that m_files holds.
    QSet<QString> keep;
    for (const QUrl &url : pending)
        keep.insert(url.toLocalFile());
    for (auto it = m_files.begin(); it != m_files.end();) {
        if (keep.contains(*it)) {
            ++it;
            continue;
        }
        QFile::remove(*it);
        // erase returns the following iterator, so the loop advances without ++ on this branch.
        it = m_files.erase(it);
    }
}

} // namespace tarnel
