#include "ui/chat/composer/PastedPictures.h"

#include "foundation/Log.h"
#include "ui/chat/composer/PendingAttachments.h"

#include <QFile>
#include <QPointer>
#include <QSaveFile>
#include <QThreadPool>
#include <QUuid>

namespace tarnel {

namespace {
const Logger kPastedPicturesLog("PastedPictures");
}

PastedPictures::PastedPictures(QString folder, QObject *parent)
    : QObject(parent), m_folder(std::move(folder)), m_alive(std::make_shared<bool>(true))
{}

PastedPictures::~PastedPictures()
{
    *m_alive = false;
    for (const QString &file : std::as_const(m_files))
        QFile::remove(file);
}

QString PastedPictures::writePicture(const QImage &image, const QString &folder)
{
    if (image.isNull() || folder.isEmpty())
        return QString();
    const QString path =
        folder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".png");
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
    if (m_folder.isEmpty())
        m_folder = privateComposerFolder(QStringLiteral("pasted"));
    const QString folder = m_folder;
    const std::weak_ptr<bool> alive = m_alive;
    QPointer<PastedPictures> self(this);
    QThreadPool::globalInstance()->start([alive, self, images, folder] {
        QStringList paths;
        for (const QImage &image : images) {
            const QString path = writePicture(image, folder);
            if (path.isEmpty())
                kPastedPicturesLog.warn("a pasted picture could not be written");
            else
                paths << path;
        }
        if (alive.expired()) {
            for (const QString &path : paths)
                QFile::remove(path);
            return;
        }
        QMetaObject::invokeMethod(
            self.data(),
            [self, paths] {
                if (!self) {
                    for (const QString &path : paths)
                        QFile::remove(path);
                    return;
                }
                QList<QUrl> urls;
                for (const QString &path : paths) {
                    self->m_files.insert(path);
                    urls << QUrl::fromLocalFile(path);
                }
                emit self->written(urls);
            },
            Qt::QueuedConnection);
    });
}

void PastedPictures::release(const QList<QUrl> &pending)
{
    QSet<QString> keep;
    for (const QUrl &url : pending)
        keep.insert(url.toLocalFile());
    for (auto it = m_files.begin(); it != m_files.end();) {
        if (keep.contains(*it)) {
            ++it;
            continue;
        }
        QFile::remove(*it);
        it = m_files.erase(it);
    }
}

} // namespace tarnel
