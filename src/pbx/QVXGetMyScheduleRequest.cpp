/*
 * Request that fetches today's schedule, with the day's bounds computed from an injected
 * LocalClock when parameters are built. After validation, the accessors re-read the stored reply
 * for the timeline, override ids and forward number. The call_forward key switches resultSchedule
 * off entirely.
 */
#include "pbx/QVXGetMyScheduleRequest.h"

#include "pbx/NumberingPlanJson.h"

#include <QJsonArray>

namespace tarnel {

QString QVXGetMyScheduleRequest::requestURL() const { return QStringLiteral("get/ziduzazadarodizi/schedule"); }

std::pair<QDateTime, QDateTime> QVXGetMyScheduleRequest::dayBounds(const QDateTime &now, const LocalClock &clock)
{
    const QDateTime local = clock.toLocal(now);
    const QDateTime start = clock.startOfDay(local.date());
    // The next day's start rather than start + 24 h: the calendar knows the days the clocks move.
    const QDateTime end = clock.startOfDay(local.date().addDays(1)).addSecs(-1);
    return {start, end};
}

QVariantMap QVXGetMyScheduleRequest::requestParameters() const
{
    // Worked out at call time, so parameters built just after midnight carry the new day's bounds,
    // not those of when the request was made.
    const auto [start, end] = dayBounds(m_clock.now(), m_clock);
    return QVariantMap{
        {QStringLiteral("ignoreoverride"), 0},
        {QStringLiteral("todaystart"), double(start.toMSecsSinceEpoch()) / 1000.0},
        {QStringLiteral("todayend"), double(end.toMSecsSinceEpoch()) / 1000.0},
    };
}

bool QVXGetMyScheduleRequest::isScheduleReply(const QJsonValue &reply)
{
    return reply.isObject() && pbx::isListOrAbsent(reply.toObject().value(QLatin1String("timeline")));
}

bool QVXGetMyScheduleRequest::validateResponse()
{
    return QVXNumberingPlanRequest::validateResponse() && isScheduleReply(responseJSON());
}

QJsonObject QVXGetMyScheduleRequest::reply() const { return responseJSON().toObject(); }

std::optional<QList<ZelvoSchedule>> QVXGetMyScheduleRequest::resultSchedule() const
{
    const QJsonObject object = reply();
    // Only the key's presence counts; even a null value means forwarding and no schedule.
    if (object.contains(QLatin1String("call_forward")))
        return std::nullopt;
    const QString overrideStatusId =
        pbx::jsonText(object.value(QLatin1String("override")).toObject().value(QLatin1String("id")));
    QList<ZelvoSchedule> schedule;
    for (const QJsonValue &element : object.value(QLatin1String("timeline")).toArray()) {
        // Elements that are not objects are dropped, so the list can be shorter than the timeline.
        if (element.isObject())
            schedule.append(ZelvoSchedule(element.toObject(), overrideStatusId, m_clock));
    }
    return schedule;
}

QString QVXGetMyScheduleRequest::simpleModeStatusId() const
{
    const QJsonObject object = reply();
    // Presence of "simplemode" with any value selects the override's status.
    if (!object.contains(QLatin1String("simplemode")))
        return QString();
    return pbx::jsonText(object.value(QLatin1String("override")).toObject().value(QLatin1String("id")));
}

QString QVXGetMyScheduleRequest::overrideId() const
{
    // Top-level "overrideId" is the forward id, distinct from "override"."id", which is a status
    // id.
    return pbx::jsonText(reply().value(QLatin1String("overrideId")));
}

QString QVXGetMyScheduleRequest::forwardToNumber() const
{
    return pbx::jsonText(reply().value(QLatin1String("call_forward_to")));
}

} // namespace tarnel
