#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace tarnel {

// One calendar period of a time slot, from one "slot_details" entry of the PBX's schedule form:
//   {"time": "8:00-12:00", "day": "1-15", "week": "1,3,5:2", "month": "3-10",
//    "once_start": "2024-05-01 09:00:00", "once_end": "2024-05-03 18:30:00", "detail_name": "Mornings"}
// The once fields hold "0000-00-00 00:00:00" when the period is none (a missing one counts the same).
// The kind is decided from the fields set, the once fields first, then month, week, day and time.
class ZelvoTimePeriod
{
public:
    enum Type : unsigned {
        None = 0,
        Daily = 1,            // "time": a daily window
        Weekly = 2,           // "week" without an occurrence: certain weekdays
        MonthlyByDay = 3,     // "day": a range of days of each month
        MonthlyByWeekday = 4, // "week" with an occurrence: those weekdays in that week of the month
        Yearly = 5,           // "month": a range of months
        Once = 6,             // the once fields: one stretch between two dates
    };

    ZelvoTimePeriod() = default;
    explicit ZelvoTimePeriod(unsigned type) : m_type(type) {}
    static ZelvoTimePeriod timePeriodWithJSON(const QJsonObject &json);

    // "HH:mm" from "h:m" ("9:5" → "09:05", "09:00:00" → "09:00"); null when the text has no ":".
    static QString convertTimeToHourMinute(const QString &time);

    unsigned type() const { return m_type; }
    void setType(unsigned type) { m_type = type; }
    const QString &name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }
    const QString &owner() const { return m_owner; }
    void setOwner(const QString &owner) { m_owner = owner; }
    // The daily window (for a once period: the start and end instants' times of day), always "HH:mm" or null.
    const QString &startTime() const { return m_startTime; }
    void setStartTime(const QString &time) { m_startTime = convertTimeToHourMinute(time); }
    const QString &endTime() const { return m_endTime; }
    void setEndTime(const QString &time) { m_endTime = convertTimeToHourMinute(time); }
    // Weekly and monthly by weekday: weekday numbers, 0 Sunday to 6 Saturday. Monthly by day and yearly: the
    // first and last day of the range. Once: the start and end day of the month.
    const QStringList &days() const { return m_days; }
    // Monthly by weekday: which occurrence in the month, from 0.
    const QString &dayAppearance() const { return m_dayAppearance; }
    const QString &startMonth() const { return m_startMonth; }
    const QString &endMonth() const { return m_endMonth; }
    const QString &startYear() const { return m_startYear; }
    const QString &endYear() const { return m_endYear; }

private:
    unsigned m_type = None;
    QString m_name;
    QString m_owner;
    QString m_startTime;
    QString m_endTime;
    QStringList m_days;
    QString m_dayAppearance;
    QString m_startMonth;
    QString m_endMonth;
    QString m_startYear;
    QString m_endYear;
};

} // namespace tarnel
