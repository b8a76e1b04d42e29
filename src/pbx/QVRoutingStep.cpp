/*
 * Parses routing steps from step entries. The step type chooses which comma-separated parameter
 * positions are read. routingFromJson builds the steps of a list and orders them by their "step"
 * index.
 */
#include "pbx/QVRoutingStep.h"

#include "foundation/TextNumbers.h"
#include "pbx/NumberingPlanJson.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace tarnel {
namespace {

// Positions past the end read as a null string, so a short parameter turns settings off instead of
// failing.
QString position(const QStringList &fields, qsizetype i) { return i < fields.size() ? fields.at(i) : QString(); }

bool on(const QStringList &fields, qsizetype i) { return position(fields, i) == QLatin1String("1"); }

} // namespace

QVRoutingStep QVRoutingStep::fromJson(const QJsonObject &json, const QString &extension)
{
    QVRoutingStep step;
    step.m_index = pbx::jsonInteger(json.value(QLatin1String("step")));
    const QString parameter = pbx::jsonText(json.value(QLatin1String("parameter")));
    // A missing parameter gives no fields rather than one empty field, and every position then
    // reads as empty.
    const QStringList fields = parameter.isNull() ? QStringList() : parameter.split(u',');
    const QString type = pbx::jsonText(json.value(QLatin1String("step_type")));

    if (type == QLatin1String("dial")) {
        step.m_type = Dial;
        step.m_dialRingTime = integerValueOfText(position(fields, 0));
        step.m_maskRintoneWithMusic = on(fields, 1);
        step.m_dialCallScreening = on(fields, 2);
        step.m_dialMobile = on(fields, 4);
        const QString others = position(fields, 6);
        // An empty position 6 leaves the list absent, while "555;556" gives two numbers.
        if (!others.isEmpty())
            step.setDialOtherNum(others.split(u';'));
        if (fields.size() >= 12)
            step.m_dialSfbAccount = on(fields, 11);
        // An empty position 8 splits into one empty entry. That could only match an empty
        // extension, which the check excludes.
        const QStringList devices = position(fields, 8).split(u';');
        step.m_dialDeskAndSoft =
            devices.contains(QStringLiteral("{SELFEXT}")) || (!extension.isEmpty() && devices.contains(extension));
    } else if (type == QLatin1String("voicemail")) {
        step.m_type = Voicemail;
        const QString greeting = position(fields, 1);
        // Any other letter, or a missing field, becomes OtherGreeting.
        step.m_vmGreetingType = greeting == QLatin1String("u") ? UnavailableGreeting
            : greeting == QLatin1String("b")                   ? BusyGreeting
                                                               : OtherGreeting;
    } else if (type == QLatin1String("hangup")) {
        step.m_type = Hangup;
    }
    // A step_type other than the three keeps the default Dial type with every setting off.
    return step;
}

QList<QVRoutingStep> QVRoutingStep::routingFromJson(const QJsonValue &steps, const QString &extension)
{
    QList<QVRoutingStep> routing;
    for (const QJsonValue &element : steps.toArray()) {
        if (element.isObject())
            routing.append(fromJson(element.toObject(), extension));
    }
    // Indexes [3, 1, 1'] come out as [1, 1', 3].
    std::stable_sort(routing.begin(), routing.end(),
                     [](const QVRoutingStep &a, const QVRoutingStep &b) { return a.index() < b.index(); });
    return routing;
}

} // namespace tarnel
