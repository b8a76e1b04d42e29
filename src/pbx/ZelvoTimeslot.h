#pragma once

#include "pbx/ZelvoTimePeriod.h"

#include <QJsonObject>
#include <QList>
#include <QString>

namespace tarnel {

// A named set of calendar periods on the PBX, one "viewableTimeSlots" entry of the user's schedule form:
//   {"slot_name": "Office hours", "slot_desc": "…", "time_slot_id": "3", "owner": "12",
//    "slot_owner_type": "user", "time_slot_priority": "5", "number_status_id": "7",
//    "slot_details": [period, …]}
// Values are kept as text (numbers in decimal).
class ZelvoTimeslot
{
public:
    // The priority of a slot whose entry gives none: the largest 32-bit signed integer.
    static const QString kDefaultPriority; // "2147483647"

    ZelvoTimeslot() = default;
    // The whole slot: the fields, the default priority, the periods in reply order (elements that are no
    // objects skipped).
    static ZelvoTimeslot fromJson(const QJsonObject &json);

    const QString &name() const { return m_name; }
    void setName(const QString &v) { m_name = v; }
    const QString &desc() const { return m_desc; }
    void setDesc(const QString &v) { m_desc = v; }
    const QString &tid() const { return m_tid; }
    const QString &owner() const { return m_owner; }
    void setOwner(const QString &v) { m_owner = v; }
    const QString &ownerType() const { return m_ownerType; }
    const QList<ZelvoTimePeriod> &timePeriods() const { return m_timePeriods; }
    void setTimePeriods(const QList<ZelvoTimePeriod> &v) { m_timePeriods = v; }
    const QString &priority() const { return m_priority; }
    const QString &matchingStatusId() const { return m_matchingStatusId; }

private:
    QString m_name;
    QString m_desc;
    QString m_tid;
    QString m_owner;
    QString m_ownerType;
    QList<ZelvoTimePeriod> m_timePeriods;
    QString m_priority;
    QString m_matchingStatusId;
};

} // namespace tarnel
