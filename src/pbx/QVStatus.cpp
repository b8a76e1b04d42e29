/*
 * Builds a status from one form entry: the name, id and description texts, then the normal and
 * busy routings parsed from "steps" and "busysteps" with the user's extension.
 */
#include "pbx/QVStatus.h"

#include "pbx/NumberingPlanJson.h"

namespace tarnel {

QVStatus QVStatus::fromJson(const QJsonObject &json, const QString &extension)
{
    QVStatus status;
    status.m_name = pbx::jsonText(json.value(QLatin1String("display")));
    status.m_sid = pbx::jsonText(json.value(QLatin1String("value")));
    status.m_desc = pbx::jsonText(json.value(QLatin1String("desc")));
    status.m_normalRouting = QVRoutingStep::routingFromJson(json.value(QLatin1String("steps")), extension);
    status.m_busyRouting = QVRoutingStep::routingFromJson(json.value(QLatin1String("busysteps")), extension);
    return status;
}

} // namespace tarnel
