#pragma once

// The main thread's CPU time of its longest pass of the event loop: a 2 ms timer reads the thread's CPU clock at
// each firing, and the most used between two firings is the longest pass's work (on a loaded machine the wall
// time of a pass also holds its waits for a core; this does not).
#include <QTimer>
#include <QtGlobal>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace tarnel::bench {

inline qint64 threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

class PassCpuMeter
{
public:
    PassCpuMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(2);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { passEnds(); });
        // TARNEL_BENCH_PASS_LOG=<ms>: every pass above that much CPU is written to stderr with its stretch on
        // the monotonic clock, to be matched with `perf record -k CLOCK_MONOTONIC` (`perf report --time a,b`).
        m_logAboveNs = qint64(qEnvironmentVariableIntValue("TARNEL_BENCH_PASS_LOG")) * 1000000;
    }
    void start()
    {
        m_worstNs = 0;
        m_lastNs = threadCpuNs();
        m_lastWallNs = monotonicNs();
        m_timer.start();
    }
    double stopMs()
    {
        passEnds();
        m_timer.stop();
        return double(m_worstNs) / 1e6;
    }

private:
    static qint64 monotonicNs()
    {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
    }
    void passEnds()
    {
        const qint64 now = threadCpuNs();
        const qint64 wall = monotonicNs();
        m_worstNs = std::max(m_worstNs, now - m_lastNs);
        if (m_logAboveNs > 0 && now - m_lastNs > m_logAboveNs)
            std::fprintf(stderr, "long pass: %.1f ms CPU, monotonic %.6f,%.6f\n", double(now - m_lastNs) / 1e6,
                         double(m_lastWallNs) / 1e9, double(wall) / 1e9);
        m_lastNs = now;
        m_lastWallNs = wall;
    }

    QTimer m_timer;
    qint64 m_lastNs = 0;
    qint64 m_lastWallNs = 0;
    qint64 m_worstNs = 0;
    qint64 m_logAboveNs = 0;
};

} // namespace tarnel::bench
