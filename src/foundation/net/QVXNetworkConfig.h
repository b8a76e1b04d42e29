#pragma once

#include <QUrl>

namespace tarnel {

// The settings of one agent: the base URL relative request paths are resolved against, and the timings of
// its requests (defaults that tests shorten).
class QVXNetworkConfig
{
public:
    QVXNetworkConfig() = default;
    explicit QVXNetworkConfig(const QUrl &baseURL) : m_baseURL(baseURL) {}

    QUrl baseURL() const { return m_baseURL; }
    void setBaseURL(const QUrl &url) { m_baseURL = url; }

    // A request fails with a time-out when no byte moves for this long.
    int timeoutIntervalMs() const { return m_timeoutMs; }
    void setTimeoutIntervalMs(int ms) { m_timeoutMs = ms; }

    // The pause before the first retry; it doubles with each further retry up to the maximum.
    int retryIntervalMs() const { return m_retryMs; }
    void setRetryIntervalMs(int ms) { m_retryMs = ms; }
    int maxRetryIntervalMs() const { return m_maxRetryMs; }

private:
    QUrl m_baseURL;
    int m_timeoutMs = 60000;
    int m_retryMs = 1000;
    int m_maxRetryMs = 30000;
};

} // namespace tarnel
