/*
 * Keeps the process-wide avatar object, which is made lazily under a mutex, and the one-time move
 * of the previous avatar image cache that its constructor runs. The base URL and the header map
 * are guarded by the object's own mutex, so any thread may set them, and readers get copies.
 */
#include "directory/QVXAvatarManager.h"

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/UserDefaults.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include <memory>

namespace tarnel {

namespace {

const Logger kQVXAvatarManagerLog("QVXAvatarManager");
const QString kFolderName = QStringLiteral("AvatarImageCache");

QMutex gSharedMutex;
std::unique_ptr<QVXAvatarManager> gShared;

} // namespace

QVXAvatarManager::QVXAvatarManager() { migrateAvatarCacheIfNeeded(); }

QVXAvatarManager &QVXAvatarManager::sharedInstance()
{
    QMutexLocker lock(&gSharedMutex);
    // Made on the first call, so the constructor's migration runs inside this lock, and concurrent
    // first calls run it only once.
    if (!gShared)
        gShared.reset(new QVXAvatarManager);
    return *gShared;
}

void QVXAvatarManager::resetSharedForTesting()
{
    QMutexLocker lock(&gSharedMutex);
    gShared.reset();
}

QString QVXAvatarManager::migratedSettingKey() { return QStringLiteral("com.corvanta.key.avatar.migrated"); }
QString QVXAvatarManager::previousCacheFolder() { return Paths::documentsDir() + QLatin1Char('/') + kFolderName; }
QString QVXAvatarManager::migratedCacheFolder() { return Paths::cacheDir() + QLatin1Char('/') + kFolderName; }

int QVXAvatarManager::migrateAvatarCacheIfNeeded()
{
    UserDefaults &defaults = UserDefaults::standard();
    // Once the flag is set the migration never runs again, even if the old folder appears again
    // later.
    if (defaults.boolValue(migratedSettingKey()))
        return 0;
    int moved = 0;
    // No previous cache, nothing to move: the folder is not made just to be found empty.
    const QDir source(previousCacheFolder());
    if (source.exists()) {
        const QString destination = migratedCacheFolder();
        // A folder that cannot be made is only logged; the moves below are still tried and then
        // fail one by one.
        if (!Paths::makePrivateFolder(destination))
            kQVXAvatarManagerLog.error("Migrating error : cannot make {}", destination);
        const QStringList names =
            source.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        for (const QString &name : names) {
            const QString target = destination + QLatin1Char('/') + name;
            // An entry already at the destination, or a symbolic link there even if it is
            // dangling, stays in the old folder rather than being overwritten.
            if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
                kQVXAvatarManagerLog.info("{} already migrated to container directory", name);
                continue;
            }
            if (QDir().rename(source.filePath(name), target))
                ++moved;
            else
                kQVXAvatarManagerLog.error("Migrating error : cannot move {}", name);
        }
    }
    // Set even when moves failed or there was nothing to move, so an entry that failed is not
    // tried again on the next start.
    defaults.setBool(migratedSettingKey(), true);
    return moved;
}

void QVXAvatarManager::configureWithBaseURL(const QUrl &baseURL)
{
    QMutexLocker lock(&m_mutex);
    m_baseURL = baseURL;
}

QUrl QVXAvatarManager::baseURL() const
{
    QMutexLocker lock(&m_mutex);
    return m_baseURL;
}

void QVXAvatarManager::setValueForHTTPHeaderField(const QString &value, const QString &field)
{
    QMutexLocker lock(&m_mutex);
    // Only a null string removes the field; an empty but non-null string is stored as an empty
    // header value.
    if (value.isNull())
        m_headers.remove(field);
    else
        m_headers.insert(field, value);
}

QMap<QString, QString> QVXAvatarManager::HTTPHeaders() const
{
    QMutexLocker lock(&m_mutex);
    return m_headers;
}

} // namespace tarnel
