#include "ui/session/CalmLoop.h"

#include <QElapsedTimer>
#include <QTimer>

namespace tarnel {

namespace {

// How often the loop is looked at, and how late a look may come and the loop still count as calm.
constexpr int kTickMs = 8;
constexpr qint64 kLateNs = 4'000'000;

class CalmWatch : public QObject
{
public:
    CalmWatch(QObject *context, std::chrono::milliseconds calm, std::chrono::milliseconds latest,
              std::function<void()> then)
        : QObject(context), m_calmNs(std::chrono::nanoseconds(calm).count()),
          m_latestNs(std::chrono::nanoseconds(latest).count()), m_then(std::move(then))
    {
        m_clock.start();
        m_tick.setTimerType(Qt::PreciseTimer);
        m_tick.setInterval(kTickMs);
        connect(&m_tick, &QTimer::timeout, this, &CalmWatch::look);
        m_tick.start();
    }

private:
    void look()
    {
        const qint64 now = m_clock.nsecsElapsed();
        if (now - m_lastNs > kTickMs * 1'000'000LL + kLateNs)
            m_calmSinceNs = now; // this look came late: the loop was held
        m_lastNs = now;
        if (now - m_calmSinceNs < m_calmNs && now < m_latestNs)
            return;
        m_tick.stop();
        auto then = std::move(m_then);
        deleteLater();
        then();
    }

    QElapsedTimer m_clock;
    QTimer m_tick;
    qint64 m_calmNs;
    qint64 m_latestNs;
    qint64 m_lastNs = 0;
    qint64 m_calmSinceNs = 0;
    std::function<void()> m_then;
};

} // namespace

void whenLoopCalm(QObject *context, std::chrono::milliseconds calm, std::chrono::milliseconds latest,
                  std::function<void()> then)
{
    new CalmWatch(context, calm, latest, std::move(then));
}

} // namespace tarnel
