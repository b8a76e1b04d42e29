#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

namespace tarnel::chat {

// The chat start (the init request) until it succeeds. A start that failed, for whatever reason (a reply too
// large, a server error, a time-out, a reply that does not parse), is tried again by itself after a pause that
// doubles with each failure up to a maximum; meanwhile hasFailed() says so, for where chat shows its state. A
// success, or the end of the run, resets it. Main thread only.
class ChatStartRetry : public QObject
{
    Q_OBJECT
public:
    explicit ChatStartRetry(std::function<void()> startAgain, QObject *parent = nullptr);

    // The first pause and the longest (by default those of the shared network agent's retries).
    void setPauses(int firstMs, int longestMs);
    void failed();
    void succeeded();
    // The run ended: nothing is tried again.
    void reset();

    bool hasFailed() const { return m_failures > 0; }
    int failures() const { return m_failures; }
    // The pause before the attempt now waiting (0 when none waits).
    int pendingPauseMs() const { return m_timer.isActive() ? m_timer.interval() : 0; }

private:
    std::function<void()> m_startAgain;
    QTimer m_timer;
    int m_failures = 0;
    int m_firstMs = -1;
    int m_longestMs = -1;
};

} // namespace tarnel::chat
