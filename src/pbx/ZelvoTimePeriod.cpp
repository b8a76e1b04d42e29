/*
 * Turns one schedule-form period entry into a ZelvoTimePeriod. timePeriodWithJSON reads the fields
 * as text and fills the window, days, occurrence and months from whichever are set. It then picks
 * the kind. Times go through setStartTime and setEndTime, which turn them into "HH:mm" with
 * convertTimeToHourMinute. A set once field replaces the months and days and makes the period
 * Once.
 */
#include "pbx/ZelvoTimePeriod.h"

#include "foundation/TextNumbers.h"
#include "pbx/NumberingPlanJson.h"

#include <algorithm>

namespace tarnel {
namespace {

const QString kNoOnce = QStringLiteral("0000-00-00 00:00:00");

// An index past the end gives a null text, so short input never reads out of range:
// field({"8:00"}, 1) is null.
QString field(const QStringList &parts, qsizetype i) { return i < parts.size() ? parts.at(i) : QString(); }

// Pins the 64-bit parsed value to ±999999999 before it is formatted as an int.
int clampedInt(qint64 n) { return int(std::clamp<qint64>(n, -999999999, 999999999)); }

struct OnceStamp {
    QString year;
    QString month;
    QString day;
    QString time;
};

// "year-month-day hours:minutes:seconds"; missing parts stay null.
OnceStamp onceStamp(const QString &text)
{
    const QStringList dateAndTime = text.split(u' ');
    const QStringList date = field(dateAndTime, 0).split(u'-');
    // "2024-05-01 09:00:00" gives year "2024", month "05", day "01" and time "09:00:00".
    return OnceStamp{field(date, 0), field(date, 1), field(date, 2), field(dateAndTime, 1)};
}

bool isNoOnce(const QString &text) { return text.isEmpty() || text == kNoOnce; }

} // namespace

QString ZelvoTimePeriod::convertTimeToHourMinute(const QString &time)
{
    const QStringList parts = time.split(u':');
    // Both hour and minute are needed; a third field such as seconds is ignored.
    if (parts.size() < 2)
        return QString();
    return QString::asprintf("%02d:%02d", clampedInt(integerValueOfText(parts.at(0))),
                             clampedInt(integerValueOfText(parts.at(1))));
}

ZelvoTimePeriod ZelvoTimePeriod::timePeriodWithJSON(const QJsonObject &json)
{
    using pbx::jsonText;
    ZelvoTimePeriod period(None);

    const QString time = jsonText(json.value(QLatin1String("time")));
    const QString day = jsonText(json.value(QLatin1String("day")));
    const QString week = jsonText(json.value(QLatin1String("week")));
    const QString month = jsonText(json.value(QLatin1String("month")));
    const QString onceStart = jsonText(json.value(QLatin1String("once_start")));
    const QString onceEnd = jsonText(json.value(QLatin1String("once_end")));

    if (!time.isEmpty()) {
        // "8:00-12:00" gives start "08:00" and end "12:00" once the setters turn each into
        // "HH:mm".
        const QStringList parts = time.split(u'-');
        period.setStartTime(field(parts, 0));
        period.setEndTime(field(parts, 1));
    }
    if (!day.isEmpty())
        period.m_days = day.split(u'-');
    if (!week.isEmpty()) {
        const QStringList parts = week.split(u':');
        // "1,3,5:2" gives days 1, 3 and 5 and occurrence "1".
        period.m_days = field(parts, 0).split(u',');
        // The reply counts the occurrence from 1, the model from 0.
        if (parts.size() > 1)
            period.m_dayAppearance = QString::number(integerValueOfText(parts.at(1)) - 1);
    }
    if (!month.isEmpty()) {
        const QStringList parts = month.split(u'-');
        period.m_startMonth = field(parts, 0);
        period.m_endMonth = field(parts, 1);
    }

    // With month, week and day all set, the period is Yearly. A week without a ":" part keeps a
    // null occurrence and reads as Weekly.
    if (isNoOnce(onceStart) && isNoOnce(onceEnd)) {
        if (!month.isEmpty())
            period.m_type = Yearly;
        else if (!week.isEmpty())
            period.m_type = period.m_dayAppearance.isNull() ? Weekly : MonthlyByWeekday;
        else if (!day.isEmpty())
            period.m_type = MonthlyByDay;
        else if (!time.isEmpty())
            period.m_type = Daily;
    } else {
        // Once overwrites the month range and days parsed above with the stamps' months and days;
        // a missing stamp leaves them null.
        period.m_type = Once;
        const OnceStamp from = onceStamp(onceStart);
        const OnceStamp to = onceStamp(onceEnd);
        period.m_startYear = from.year;
        period.m_startMonth = from.month;
        period.setStartTime(from.time);
        period.m_endYear = to.year;
        period.m_endMonth = to.month;
        period.setEndTime(to.time);
        period.m_days = QStringList{from.day, to.day};
    }

    period.m_name = jsonText(json.value(QLatin1String("detail_name")));
    return period;
}

} // namespace tarnel
