#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

namespace tarnel {

// How much of one turn of the main thread's event loop a piece of work split over turns may take. A fixed
// number of records per turn was not enough: copying or allocating for 2,000 records took 1 ms on one machine
// and 20–40 ms on another where fresh memory pages cost dearly, so the work goes on until the turn's time
// is spent (checked every few items, so a check costs next to nothing) and yields.
class TurnBudget
{
public:
    static constexpr qint64 kTurnNs = 4'000'000;

    TurnBudget() { m_clock.start(); }
    // Tests make every turn as short as it can be (32 items), so work over turns meets what happens between.
    static void setTurnNsForTesting(qint64 ns) { turnNs() = ns; }
    static void resetForTesting() { turnNs() = kTurnNs; }
    // Asked after each item with the number done so far in this turn: true when the turn's time is spent.
    // Never before an item is done, so every turn gets on.
    bool spent(qsizetype done) const
    {
        return done > 0 && (done & 31) == 0 && m_clock.nsecsElapsed() >= turnNs();
    }

private:
    // Main thread only, like the work it paces.
    static qint64 &turnNs()
    {
        static qint64 ns = kTurnNs;
        return ns;
    }

    QElapsedTimer m_clock;
};

} // namespace tarnel
