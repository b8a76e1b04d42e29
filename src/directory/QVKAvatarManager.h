#pragma once

#include "account/QVXUserProfile.h"
#include "directory/AvatarCache.h"
#include "directory/AvatarImageSource.h"
#include "foundation/PooledSerialQueue.h"
#include "foundation/net/QVXNetworkRequest.h"

#include <QMutex>
#include <QObject>
#include <QPointer>

#include <memory>

namespace tarnel {

class QVXNetworkAgent;

// The pictures of people and group chats for the signed-in session. The root manager makes one at sign-in
// with the REST base URL and points it at the new host after every host switch; screens take it from there.
//
// Address: <base URL>get/im/user/<chat user>/avatar or …/im/group/<group id>/avatar, the identifier
// percent-encoded as one segment; a thumbnail adds "maxWidth" and "maxHeight", both 80 times the main screen's
// whole scale factor (160 on a double-density screen), the full-size picture has no query.
//
// Downloads go out on an agent of the manager's own (no token, nothing of the REST session), over TLS checked
// like every connection of the program. The stored MD5 of a thumbnail goes along as "md5", so the server can
// answer "unchanged" with an empty body or 304. What a reply does to the cache:
//   2xx with bytes that decode as a picture   stored (replacing the entry), completion called with it
//   2xx empty, 304, 2xx that is no picture    nothing: the cached picture stays
//   404                                       the entry is dropped: the person has no picture any more
//   any other status or failure               nothing
// Cache writes, picture decoding and the completion run on the manager's serial queue: callers move to the
// main thread themselves. Everything else runs on the main thread.
class QVKAvatarManager : public QObject, public AvatarImageSource, private QVXNetworkRequestDelegate
{
    Q_OBJECT
public:
    // The profile is kept for the session but read by nothing here. The cache is the program's shared one
    // unless a test hands in its own.
    QVKAvatarManager(std::shared_ptr<const QVXUserProfile> userProfile, const QUrl &baseURL,
                     std::shared_ptr<AvatarCache> cache = nullptr, QObject *parent = nullptr);
    ~QVKAvatarManager() override;

    const std::shared_ptr<const QVXUserProfile> &userProfile() const { return m_profile; }
    QUrl baseURL() const;
    void setBaseURL(const QUrl &baseURL);

    // Empty when there is no base URL or the identifier cannot be one path segment ("", ".", "..").
    QUrl avatarURL(const QString &identifier, bool isGroup, bool fullSize) const override;
    // The cached picture of that address; null when none. Never touches the network.
    QImage cachedAvatar(const QString &identifier, bool isGroup, bool fullSize) const;
    QImage cachedAvatarImage(const QString &key) const override;
    void downloadAvatar(const QString &identifier, bool isGroup, bool fullSize,
                        std::function<void(const QImage &)> completion) override;

    // The cache key of an address: its full text.
    static QString cacheKey(const QUrl &avatarURL) { return avatarURL.toString(QUrl::FullyEncoded); }
    AvatarCache &cache() const { return *m_cache; }

    // The whole-number scale factor of the main screen (at least 1); tests pin it (0 reads the screen again).
    static int screenScale();
    static void setScreenScaleForTesting(int scale);

    // The session ended: downloads still running are cancelled and none starts any more (a screen still up
    // asks nothing of the ended session's server). The next session has a manager of its own.
    void stopDownloads();
    // Downloads sent and not answered yet.
    int pendingDownloadCount() const { return m_pendingDownloads; }
    // Blocks until the cache work and completions of the replies received so far have run (tests).
    void waitForCacheWork();

private:
    void qvxRequestDidSuccess(QVXNetworkRequest *request) override;
    void qvxRequestDidFail(QVXNetworkRequest *request) override;
    // Counts a download of ours off; on a 404 (no picture any more) drops the cached one and says true.
    bool downloadEnded(int status, const QString &key);

    std::shared_ptr<const QVXUserProfile> m_profile;
    mutable QMutex m_mutex;
    QUrl m_baseURL;
    std::shared_ptr<AvatarCache> m_cache;
    QPointer<QVXNetworkAgent> m_agent;
    int m_pendingDownloads = 0;
    bool m_stopped = false;
    // Last: destroyed first, so no queued cache work outlives the members it uses.
    PooledSerialQueue m_queue;
};

} // namespace tarnel
