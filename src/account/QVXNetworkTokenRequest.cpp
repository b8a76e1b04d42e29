/*
 * Gives token-bearing requests their headers, a pre-send token check, and a failure filter that
 * signals an expired token. Two process-wide hooks, the token source and the test clock, sit in
 * one static guarded by a mutex.
 */
#include "account/QVXNetworkTokenRequest.h"

#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <QDateTime>
#include <QMutex>

namespace tarnel {

const QString QVXTokenInvalidNotification = QStringLiteral("com.corvanta.notification.token.invalid");

namespace {

const tarnel::Logger kQVXNetworkTokenRequestLog("QVXNetworkTokenRequest");

struct Hooks {
    QMutex mutex;
    QVXNetworkTokenRequest::TokenSource tokenSource;
    QVXNetworkTokenRequest::Clock clock;
};

// A function-local static, built on first use; C++ makes that first construction thread-safe.
Hooks &hooks()
{
    static Hooks h;
    return h;
}

} // namespace

QVXNetworkTokenRequest::QVXNetworkTokenRequest(const QString &token) : m_token(token) {}

QMap<QString, QString> QVXNetworkTokenRequest::requestHeaderFields() const
{
    qint64 now;
    {
        Hooks &h = hooks();
        QMutexLocker lock(&h.mutex);
        // Read under the lock. Without a test clock this is the system time in whole seconds since
        // 1970, UTC.
        now = h.clock ? h.clock() : QDateTime::currentSecsSinceEpoch();
    }
    return {
        {QStringLiteral("X-zelvo-Mobile"), QStringLiteral("1")},
        {QStringLiteral("X-zelvo-App-Token"), m_token},
        {QStringLiteral("X-Client-Timestamp"), QString::number(now)},
    };
}

tarnel::Error QVXNetworkTokenRequest::checkBeforeSending() const
{
    // create() never makes one without a token, but a token can be cleared after creation.
    if (m_token.isEmpty())
        return tarnel::net::makeNetworkError(QVXNetworkErrorMissingToken);
    // A default Error means there is nothing to stop the send.
    return {};
}

void QVXNetworkTokenRequest::requestFailureFilter()
{
    kQVXNetworkTokenRequestLog.error("error : {}", responseError().toString());
    // Only a 401 posts the notification. Every other failure is just logged.
    if (responseStatusCode() == 401)
        tarnel::NotificationCenter::defaultCenter().post(QVXTokenInvalidNotification,
                                                         QVariant::fromValue(static_cast<QVXNetworkRequest *>(this)));
}

void QVXNetworkTokenRequest::setTokenSource(TokenSource source)
{
    Hooks &h = hooks();
    QMutexLocker lock(&h.mutex);
    h.tokenSource = std::move(source);
}

QString QVXNetworkTokenRequest::currentToken()
{
    // The source is copied under the lock and called after the lock is released. A source that
    // itself calls setTokenSource therefore cannot deadlock on the non-recursive mutex.
    TokenSource source;
    {
        Hooks &h = hooks();
        QMutexLocker lock(&h.mutex);
        source = h.tokenSource;
    }
    return source ? source() : QString();
}

void QVXNetworkTokenRequest::setClockForTesting(Clock clock)
{
    Hooks &h = hooks();
    QMutexLocker lock(&h.mutex);
    h.clock = std::move(clock);
}

} // namespace tarnel
