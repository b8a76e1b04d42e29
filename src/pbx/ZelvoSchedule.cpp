#include "pbx/ZelvoSchedule.h"

#include "pbx/NumberingPlanJson.h"

#include <QJsonArray>

#include <optional>

namespace tarnel {
namespace {

using pbx::jsonSeconds;
using pbx::jsonText;

// An instant of the reply in the clock's zone; invalid when the value is missing or no usable number.
QDateTime instantOf(const QJsonValue &value, const LocalClock &clock)
{
    const std::optional<double> seconds = jsonSeconds(value);
    return seconds ? clock.fromSecondsSinceEpoch(*seconds) : QDateTime();
}

QString shortTime(const QDateTime &instant, const QLocale &locale)
{
    return instant.isValid() ? locale.toString(instant.time(), QLocale::ShortFormat) : QString();
}

QString range(const QString &from, const QString &to) { return from + QStringLiteral(" - ") + to; }

// A time of day of the display form in the short format; as written when it is no "HH:mm".
QString shortTime(const ZelvoTimeString &time, const QLocale &locale)
{
    const QTime t = time.dateReperesentation();
    return t.isValid() ? locale.toString(t, QLocale::ShortFormat) : time.stringRepresentation();
}

} // namespace

ZelvoSchedule::ZelvoSchedule(const QJsonObject &json, const QString &overrideStatudId, const LocalClock &clock,
                             const QLocale &locale)
{
    const QDateTime start = instantOf(json.value(QLatin1String("start")), clock);
    const QDateTime end = instantOf(json.value(QLatin1String("end")), clock);
    if (start.isValid() && end.isValid()) {
        m_startTime = ZelvoTimeString(start);
        m_endTime = ZelvoTimeString(end);
    } else {
        m_startTime = ZelvoTimeString(jsonText(json.value(QLatin1String("displaystart"))));
        const QString displayEnd = jsonText(json.value(QLatin1String("displayend")));
        // The display form writes the end of the day as "00:00".
        m_endTime = ZelvoTimeString(displayEnd == QLatin1String("00:00") ? QStringLiteral("23:59") : displayEnd);
    }

    const QJsonObject status = json.value(QLatin1String("status")).toObject();
    m_statusName = jsonText(status.value(QLatin1String("status_name")));
    m_statusId = jsonText(status.value(QLatin1String("id")));

    const QJsonValue activeSlots = json.value(QLatin1String("activeTimeSlots"));
    if (activeSlots.isArray()) {
        for (const QJsonValue &element : activeSlots.toArray()) {
            if (!element.isObject())
                continue;
            const QJsonObject slot = element.toObject();
            m_timeSlotIds.append(jsonText(slot.value(QLatin1String("id"))));
            m_timePeriods.append(range(shortTime(instantOf(slot.value(QLatin1String("start")), clock), locale),
                                       shortTime(instantOf(slot.value(QLatin1String("end")), clock), locale)));
        }
    }

    if (!overrideStatudId.isEmpty() && overrideStatudId == m_statusId) {
        m_timeSlotIds = QStringList{QStringLiteral("-1")};
        const QString from = start.isValid() ? shortTime(start, locale) : shortTime(m_startTime, locale);
        const QString to = end.isValid() ? shortTime(end, locale) : shortTime(m_endTime, locale);
        m_timePeriods = QStringList{range(from, to)};
        m_isOverride = QStringLiteral("yes");
    }
}

bool ZelvoSchedule::lastsToEndOfDay() const
{
    // "00:00" is not after any start, so it needs no rule of its own.
    return m_endTime.isEarlierThanOrEqualTo(m_startTime);
}

bool ZelvoSchedule::coversTimeOfDay(const ZelvoTimeString &now) const
{
    if (!m_startTime.isEarlierThanOrEqualTo(now))
        return false;
    return lastsToEndOfDay() || m_endTime.isLaterThanOrEqualTo(now);
}

} // namespace tarnel
