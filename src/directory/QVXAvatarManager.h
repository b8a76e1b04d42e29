#pragma once

#include <QMap>
#include <QMutex>
#include <QString>
#include <QUrl>

namespace tarnel {

// The older process-wide avatar object. Creating it moves the pictures of the previous avatar image cache
// ("<documents>/AvatarImageCache") into the cache folder ("<cache>/AvatarImageCache") once per installation:
// the standard store's "com.corvanta.key.avatar.migrated" records that it ran, even when single moves failed,
// so a second start moves nothing. The chat engine also gives it the REST base URL and the token header,
// which nothing reads any more.
class QVXAvatarManager
{
public:
    static QVXAvatarManager &sharedInstance();
    // Drops the shared object, so the next sharedInstance() runs the migration check again (tests).
    static void resetSharedForTesting();

    void configureWithBaseURL(const QUrl &baseURL);
    QUrl baseURL() const;
    // A null value removes the header.
    void setValueForHTTPHeaderField(const QString &value, const QString &field);
    QMap<QString, QString> HTTPHeaders() const;

    // The migration itself; answers how many entries were moved.
    static int migrateAvatarCacheIfNeeded();
    static QString migratedSettingKey(); // "com.corvanta.key.avatar.migrated"
    static QString previousCacheFolder();
    static QString migratedCacheFolder();

private:
    QVXAvatarManager();

    mutable QMutex m_mutex;
    QUrl m_baseURL;
    QMap<QString, QString> m_headers;
};

} // namespace tarnel
