#pragma once

#include <QDate>
#include <QDateTime>
#include <QTimeZone>

#include <functional>
#include <optional>

namespace tarnel {

// The wall clock of the numbering plan: the present instant and the time zone in which the PBX's schedule is
// read as times of day. The plan's times are the user's own local times, so by default this is the
// machine's clock in the machine's time zone; tests stand it at any instant in any zone:
//
//   LocalClock clock = LocalClock::fixed(QDateTime(QDate(2024, 3, 31), QTime(12, 0), berlin), berlin);
//
// A copyable value; the function that tells the time is called on whichever thread asks (the main thread).
class LocalClock
{
public:
    using Source = std::function<QDateTime()>;

    // The machine's clock and time zone (Qt's local time, whatever TZ says).
    LocalClock();
    // Times from `now`, read in `zone`. An invalid zone means the machine's local time.
    LocalClock(Source now, const QTimeZone &zone);
    // Always the same instant.
    static LocalClock fixed(const QDateTime &instant, const QTimeZone &zone);

    // The present instant, expressed in this clock's time zone.
    QDateTime now() const;
    // The same instant, expressed in this clock's time zone.
    QDateTime toLocal(const QDateTime &instant) const;
    // An instant given as seconds since 1970 (fractions kept to the millisecond), in this clock's time zone;
    // invalid for a value that is no finite number or lies beyond the years 1 to 9999.
    QDateTime fromSecondsSinceEpoch(double seconds) const;
    // The first instant of the day in this clock's time zone (midnight, or the first hour of a day whose
    // midnight the clocks skip).
    QDateTime startOfDay(const QDate &day) const;
    // The zone given, or nothing for the machine's local time.
    const std::optional<QTimeZone> &timeZone() const { return m_zone; }

private:
    Source m_now;
    std::optional<QTimeZone> m_zone;
};

} // namespace tarnel
