#include "pbx/LocalClock.h"

#include <cmath>

namespace tarnel {

LocalClock::LocalClock() : m_now([] { return QDateTime::currentDateTimeUtc(); }) {}

LocalClock::LocalClock(Source now, const QTimeZone &zone) : m_now(std::move(now))
{
    if (!m_now)
        m_now = [] { return QDateTime::currentDateTimeUtc(); };
    if (zone.isValid())
        m_zone = zone;
}

LocalClock LocalClock::fixed(const QDateTime &instant, const QTimeZone &zone)
{
    return LocalClock([instant] { return instant; }, zone);
}

QDateTime LocalClock::now() const { return toLocal(m_now()); }

QDateTime LocalClock::toLocal(const QDateTime &instant) const
{
    if (!instant.isValid())
        return {};
    return m_zone ? instant.toTimeZone(*m_zone) : instant.toLocalTime();
}

QDateTime LocalClock::fromSecondsSinceEpoch(double seconds) const
{
    // Roughly the years 1 and 9999: beyond them Qt's dates still work, but no schedule lies there and the
    // milliseconds below would overflow long before the double does.
    constexpr double kLimit = 253402300799.0;
    if (!std::isfinite(seconds) || seconds < -62135596800.0 || seconds > kLimit)
        return {};
    const qint64 msecs = qint64(std::llround(seconds * 1000.0));
    return toLocal(QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC));
}

QDateTime LocalClock::startOfDay(const QDate &day) const
{
    return m_zone ? day.startOfDay(*m_zone) : day.startOfDay(Qt::LocalTime);
}

} // namespace tarnel
