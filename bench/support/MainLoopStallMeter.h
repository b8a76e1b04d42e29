#pragma once

// How late a 2 ms timer on the main loop fires, at worst: the longest the main thread was held by one pass of
// its event loop (what it ran, or a wait for a core on a busy machine). Set TARNEL_BENCH_STALLS to have every
// stall over 16 ms listed on stderr with its time.
#include <QElapsedTimer>
#include <QObject>
#include <QTime>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace tarnel::bench {

class MainLoopStallMeter
{
public:
    static constexpr int kIntervalMs = 2;
    MainLoopStallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kIntervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            const qint64 late = now - m_lastNs - qint64(kIntervalMs) * 1000000;
            if (late > 16000000 && qEnvironmentVariableIsSet("TARNEL_BENCH_STALLS"))
                fprintf(stderr, "%s stall %.1f ms\n", qPrintable(QTime::currentTime().toString("hh:mm:ss.zzz")),
                        late / 1e6);
            m_worstNs = std::max(m_worstNs, late);
            m_lastNs = now;
        });
    }
    void start()
    {
        m_worstNs = 0;
        m_clock.start();
        m_lastNs = 0;
        m_timer.start();
    }
    // The worst lateness since start(), in milliseconds.
    double stopMs()
    {
        m_timer.stop();
        return double(m_worstNs) / 1e6;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastNs = 0;
    qint64 m_worstNs = 0;
};

} // namespace tarnel::bench
