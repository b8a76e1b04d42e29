#pragma once

#include "pbx/LocalClock.h"
#include "pbx/ZelvoTimeString.h"

#include <QJsonObject>
#include <QLocale>
#include <QString>
#include <QStringList>

namespace tarnel {

// One entry of the user's schedule for today, as the PBX's schedule reply lists it in its "timeline": from
// when to when (times of day in the user's time zone) a status is in force, which time slots make it so,
// and whether it is the override's.
//
// Read from a timeline entry:
//   {"start": 1711872000, "end": 1711900800,          seconds since 1970 (numbers or numeric texts)
//    "displaystart": "08:00", "displayend": "16:00",   used only when "start" or "end" is missing
//    "status": {"status_name": "Office", "id": "7"},
//    "activeTimeSlots": [{"id": "3", "start": …, "end": …}, …]}
// An entry whose status is the override's (a non-empty override status id equal to the entry's status id)
// names the slot "-1" and its own time range instead of its slots, and is marked "yes".
class ZelvoSchedule
{
public:
    ZelvoSchedule() = default;
    // `clock` gives the time zone the instants are read in; `locale` the short time format of the ranges.
    ZelvoSchedule(const QJsonObject &json, const QString &overrideStatudId, const LocalClock &clock = LocalClock(),
                  const QLocale &locale = QLocale());

    const ZelvoTimeString &startTime() const { return m_startTime; }
    void setStartTime(const ZelvoTimeString &time) { m_startTime = time; }
    // "00:00" when the end instant is local midnight.
    const ZelvoTimeString &endTime() const { return m_endTime; }
    void setEndTime(const ZelvoTimeString &time) { m_endTime = time; }
    const QString &statusName() const { return m_statusName; }
    const QString &statusId() const { return m_statusId; }
    // The active slots' identifiers; "-1" alone for the override's entry.
    const QStringList &timeSlotIds() const { return m_timeSlotIds; }
    // For each active slot its time range for display ("9:00 AM - 5:00 PM" in an English locale); for the
    // override's entry its own range.
    const QStringList &timePeriods() const { return m_timePeriods; }
    void setTimePeriods(const QStringList &periods) { m_timePeriods = periods; }
    // "yes" for the override's entry, null otherwise.
    const QString &isOverride() const { return m_isOverride; }

    // Whether the entry runs to the end of its day: its end is midnight ("00:00", how an end instant at the
    // next midnight reads) or, in general, not after its start. Read literally such an end would make the
    // day's last entry stop covering anything from its start on.
    bool lastsToEndOfDay() const;
    // Whether the entry is in force at the time of day `now`: start ≤ now ≤ end, both ends included, to the
    // minute, with an end as lastsToEndOfDay() says running to 23:59.
    bool coversTimeOfDay(const ZelvoTimeString &now) const;

private:
    ZelvoTimeString m_startTime;
    ZelvoTimeString m_endTime;
    QString m_statusName;
    QString m_statusId;
    QStringList m_timeSlotIds;
    QStringList m_timePeriods;
    QString m_isOverride;
};

} // namespace tarnel
