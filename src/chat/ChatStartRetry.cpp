/*
 * Retries the chat start after failures with a single-shot timer. The pause doubles with each
 * failure up to a ceiling. When the timer fires, the callback given at construction runs.
 */
#include "chat/ChatStartRetry.h"

#include "foundation/net/QVXNetworkAgent.h"

#include <algorithm>

namespace tarnel::chat {

ChatStartRetry::ChatStartRetry(std::function<void()> startAgain, QObject *parent)
    : QObject(parent), m_startAgain(std::move(startAgain))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_startAgain)
            m_startAgain();
    });
}

void ChatStartRetry::setPauses(int firstMs, int longestMs)
{
    m_firstMs = firstMs;
    m_longestMs = longestMs;
}

void ChatStartRetry::failed()
{
    ++m_failures;
    qint64 first = m_firstMs;
    qint64 longest = m_longestMs;
    // A negative pause means unset, and is then taken from the shared network agent's current
    // config.
    if (first < 0 || longest < 0) {
        const QVXNetworkConfig config = QVXNetworkAgent::sharedInstance()->currentConfig();
        first = first < 0 ? config.retryIntervalMs() : first;
        longest = longest < 0 ? config.maxRetryIntervalMs() : longest;
    }
    qint64 pause = std::max<qint64>(first, 1);
    // Example: first 1000 and longest 8000, on the fourth failure, give 1000→2000→4000→8000. A
    // pause that overshoots is cut to the longest; a first pause above the longest is kept.
    for (int i = 1; i < m_failures && pause < longest; ++i)
        pause *= 2;
    m_timer.start(int(std::min(pause, std::max(longest, first))));
}

void ChatStartRetry::succeeded() { reset(); }

void ChatStartRetry::reset()
{
    m_failures = 0;
    m_timer.stop();
}

} // namespace tarnel::chat
