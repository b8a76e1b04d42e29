#pragma once

#include "pbx/QVRoutingStep.h"

#include <QJsonObject>
#include <QList>
#include <QString>

namespace tarnel {

// One of the user's call-handling modes on the PBX, one "numberStatusList" entry of the schedule form:
//   {"display": "Office", "value": "7", "desc": "…", "steps": [step, …], "busysteps": [step, …]}
// While it is in force, calls go through the normal routing, or the busy routing when the user is busy.
class QVStatus
{
public:
    QVStatus() = default;
    // The status and both routings; `extension` is the user's own (dial steps that ring it ring the desk and
    // soft phones).
    static QVStatus fromJson(const QJsonObject &json, const QString &extension);

    const QString &name() const { return m_name; }
    void setName(const QString &v) { m_name = v; }
    const QString &sid() const { return m_sid; }
    const QString &desc() const { return m_desc; }
    void setDesc(const QString &v) { m_desc = v; }
    const QList<QVRoutingStep> &normalRouting() const { return m_normalRouting; }
    const QList<QVRoutingStep> &busyRouting() const { return m_busyRouting; }

private:
    QString m_name;
    QString m_sid;
    QString m_desc;
    QList<QVRoutingStep> m_normalRouting;
    QList<QVRoutingStep> m_busyRouting;
};

} // namespace tarnel
