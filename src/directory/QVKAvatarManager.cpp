/*
 * Builds avatar addresses from the base URL, sends picture downloads on the manager's own network
 * agent, and turns each reply into cache work. downloadAvatar makes an AvatarDownloadRequest that
 * carries the cache key and the completion, counts it as pending and names the manager its
 * delegate. Both delegate callbacks count it off through downloadEnded, which also drops the
 * cached entry on a 404. The bytes of any other successful reply go to the serial queue, where
 * they are decoded, stored and handed to the completion. The base URL is read and written under
 * the mutex.
 */
#include "directory/QVKAvatarManager.h"

#include "foundation/Console.h"
#include "foundation/Log.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/UrlEncoding.h"

#include <QGuiApplication>
#include <QMutexLocker>
#include <QScreen>
#include <QUrlQuery>

#include <atomic>
#include <cmath>

namespace tarnel {

namespace {

const Logger kQVKAvatarManagerLog("QVKAvatarManager");
// 0 means no pinned scale, so screenScale reads the main screen.
std::atomic<int> gScaleForTesting{0};

// One picture download: a plain GET of an absolute address, no token, the body kept in memory.
class AvatarDownloadRequest final : public QVXNetworkRequest
{
public:
    AvatarDownloadRequest(QUrl url, QString key, std::function<void(const QImage &)> completion)
        : m_url(std::move(url)), m_key(std::move(key)), m_completion(std::move(completion))
    {}
    QString requestURL() const override { return m_url.toString(QUrl::FullyEncoded); }
    int requestType() const override { return QVXRequestTypeGET; }
    int responseType() const override { return QVXResponseTypeFile; }
    // 304: the picture sent along as "md5" is the current one; an answer, like an empty 200. 404: the person
    // has no picture, which is normal (most people): an answer too, not a failure to log.
    bool expectsStatus(int status) const override { return status == 304 || status == 404; }
    // 304 and 404 pass as valid answers, so downloadEnded sorts them out later; any other status
    // is judged by the base request.
    bool validateResponse() override
    {
        return responseStatusCode() == 304 || responseStatusCode() == 404 || QVXNetworkRequest::validateResponse();
    }

    const QString &key() const { return m_key; }
    // Moves the completion out, so the queued job owns it and the request no longer holds it.
    std::function<void(const QImage &)> takeCompletion() { return std::move(m_completion); }

private:
    QUrl m_url;
    QString m_key;
    std::function<void(const QImage &)> m_completion;
};

} // namespace

QVKAvatarManager::QVKAvatarManager(std::shared_ptr<const QVXUserProfile> userProfile, const QUrl &baseURL,
                                   std::shared_ptr<AvatarCache> cache, QObject *parent)
    : QObject(parent), m_profile(std::move(userProfile)), m_baseURL(baseURL),
      m_cache(cache ? std::move(cache) : std::make_shared<AvatarCache>(AvatarCache::defaultFolder())),
      m_agent(new QVXNetworkAgent(this)), m_queue(QStringLiteral("avatar cache"))
{
    // An agent of our own: its connections and cancellations are apart from the REST session's.
    m_agent->configure(QVXNetworkAgent::sharedInstance()->currentConfig());
}

QVKAvatarManager::~QVKAvatarManager()
{
    // Downloads still running end here, unreported: their delegate is going.
    delete m_agent.data();
}

QUrl QVKAvatarManager::baseURL() const
{
    QMutexLocker lock(&m_mutex);
    return m_baseURL;
}

void QVKAvatarManager::setBaseURL(const QUrl &baseURL)
{
    QMutexLocker lock(&m_mutex);
    m_baseURL = baseURL;
}

int QVKAvatarManager::screenScale()
{
    // A pinned, non-zero scale wins over the screen.
    if (const int pinned = gScaleForTesting.load())
        return pinned;
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    const QScreen *screen = app ? QGuiApplication::primaryScreen() : nullptr;
    // The ratio is floored and kept at least 1: 1.5 gives 1 and 2.0 gives 2. Without a
    // QGuiApplication or a primary screen, the scale is 1.
    return screen ? qMax(1, int(std::floor(screen->devicePixelRatio()))) : 1;
}

void QVKAvatarManager::setScreenScaleForTesting(int scale) { gScaleForTesting = scale; }

QUrl QVKAvatarManager::avatarURL(const QString &identifier, bool isGroup, bool fullSize) const
{
    const QUrl base = baseURL();
    // Without a usable base URL there is no address, and callers take the empty URL as none.
    if (!base.isValid() || base.isEmpty())
        return {};
    const QString path =
        net::formatPath(QStringLiteral("get/%@/%@/%@/avatar"),
                        {QStringLiteral("im"), isGroup ? QStringLiteral("group") : QStringLiteral("user"), identifier});
    // A null path means the identifier cannot be one path segment.
    if (path.isNull())
        return {};
    QString text = base.toString(QUrl::FullyEncoded);
    if (!text.endsWith(QLatin1Char('/')))
        text += QLatin1Char('/');
    QUrl url(text + path, QUrl::StrictMode);
    if (!url.isValid())
        return {};
    if (!fullSize) {
        // Both bounds are the same side: a scale of 2 gives "160".
        const QString side = QString::number(screenScale() * 80);
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("maxWidth"), side);
        query.addQueryItem(QStringLiteral("maxHeight"), side);
        url.setQuery(query);
    }
    return url;
}

QImage QVKAvatarManager::cachedAvatar(const QString &identifier, bool isGroup, bool fullSize) const
{
    const QUrl url = avatarURL(identifier, isGroup, fullSize);
    return url.isEmpty() ? QImage() : m_cache->image(cacheKey(url));
}

QImage QVKAvatarManager::cachedAvatarImage(const QString &key) const { return m_cache->image(key); }

void QVKAvatarManager::downloadAvatar(const QString &identifier, bool isGroup, bool fullSize,
                                      std::function<void(const QImage &)> completion)
{
    if (m_stopped)
        return;
    const QUrl address = avatarURL(identifier, isGroup, fullSize);
    if (address.isEmpty()) {
        console::printLine(QStringLiteral("No download URL for avatar"));
        return;
    }
    // The key comes from the address before "md5" is added, so a download and a cache lookup of
    // the same picture share one key.
    const QString key = cacheKey(address);
    QUrl url = address;
    // The full-size address has no query, so it always downloads the whole picture.
    if (url.hasQuery()) {
        const QString md5 = m_cache->md5(key);
        if (!md5.isEmpty()) {
            QUrlQuery query(url);
            query.addQueryItem(QStringLiteral("md5"), md5);
            url.setQuery(query);
        }
    }
    auto request = std::make_shared<AvatarDownloadRequest>(url, key, std::move(completion));
    request->setDelegate(this);
    ++m_pendingDownloads;
    request->startWithAgent(m_agent.data());
}

void QVKAvatarManager::stopDownloads()
{
    // The flag is set first, so downloadAvatar refuses new downloads while the running ones are
    // cancelled.
    m_stopped = true;
    if (m_agent)
        m_agent->cancelAllRequests();
}

bool QVKAvatarManager::downloadEnded(int status, const QString &key)
{
    --m_pendingDownloads;
    // Any status other than 404 returns false, so the caller goes on handling the reply.
    if (status != 404)
        return false;
    // The person has no picture (any more): not a failure, and the default picture shows from now on.
    kQVKAvatarManagerLog.debug("no avatar on the server; the cached picture is dropped");
    // The removal runs on the serial queue, in order with any store of the same key.
    m_queue.async([cache = m_cache, key] { cache->remove(key); });
    return true;
}

void QVKAvatarManager::qvxRequestDidSuccess(QVXNetworkRequest *request)
{
    auto *download = dynamic_cast<AvatarDownloadRequest *>(request);
    // Requests that are not avatar downloads are ignored without touching the count; a 404 ends
    // here once its entry is queued for removal.
    if (!download || downloadEnded(download->responseStatusCode(), download->key()))
        return;
    const QByteArray bytes = download->responseData();
    if (bytes.isEmpty())
        return; // "unchanged": the cached picture is the current one
    // The job holds its own reference to the cache, so the cache stays alive while queued work
    // runs.
    m_queue.async([cache = m_cache, key = download->key(), bytes, completion = download->takeCompletion()] {
        const QImage image = QImage::fromData(bytes);
        if (image.isNull()) {
            // An error page or a broken body never replaces a picture.
            kQVKAvatarManagerLog.warn("avatar reply is no picture; the cached one stays");
            return;
        }
        cache->store(key, bytes, image);
        if (completion)
            completion(image);
    });
}

void QVKAvatarManager::qvxRequestDidFail(QVXNetworkRequest *request)
{
    auto *download = dynamic_cast<AvatarDownloadRequest *>(request);
    if (!download || downloadEnded(download->responseStatusCode(), download->key()))
        return;
    kQVKAvatarManagerLog.info("avatar download failed ({}); the cached picture stays", download->responseStatusCode());
}

void QVKAvatarManager::waitForCacheWork() { m_queue.waitForAll(); }

} // namespace tarnel
