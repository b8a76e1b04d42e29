/*
 * Reads one viewable time-slot entry. It copies the entry's texts, puts the default priority in
 * place of an empty one, and turns each slot-details object into a ZelvoTimePeriod.
 */
#include "pbx/ZelvoTimeslot.h"

#include "pbx/NumberingPlanJson.h"

#include <QJsonArray>

namespace tarnel {

const QString ZelvoTimeslot::kDefaultPriority = QStringLiteral("2147483647");

ZelvoTimeslot ZelvoTimeslot::fromJson(const QJsonObject &json)
{
    using pbx::jsonText;
    ZelvoTimeslot slot;
    slot.m_name = jsonText(json.value(QLatin1String("slot_name")));
    slot.m_desc = jsonText(json.value(QLatin1String("slot_desc")));
    slot.m_tid = jsonText(json.value(QLatin1String("time_slot_id")));
    slot.m_owner = jsonText(json.value(QLatin1String("owner")));
    slot.m_ownerType = jsonText(json.value(QLatin1String("slot_owner_type")));
    slot.m_priority = jsonText(json.value(QLatin1String("time_slot_priority")));
    slot.m_matchingStatusId = jsonText(json.value(QLatin1String("number_status_id")));
    // Any priority that reads as empty text takes the default.
    if (slot.m_priority.isEmpty())
        slot.m_priority = kDefaultPriority;
    const QJsonValue details = json.value(QLatin1String("slot_details"));
    // toArray() gives an empty array when "slot_details" is missing or is not an array, so such a
    // slot has no periods.
    for (const QJsonValue &element : details.toArray()) {
        if (element.isObject())
            slot.m_timePeriods.append(ZelvoTimePeriod::timePeriodWithJSON(element.toObject()));
    }
    return slot;
}

} // namespace tarnel
