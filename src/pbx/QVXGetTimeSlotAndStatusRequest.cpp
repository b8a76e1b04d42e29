/*
 * Request that fetches the schedule form: viewable time slots, the number statuses, and the user's
 * plan number. validateResponse checks only the shape, and each accessor rebuilds its list from
 * the stored reply on every call.
 */
#include "pbx/QVXGetTimeSlotAndStatusRequest.h"

#include "pbx/NumberingPlanJson.h"

#include <QJsonArray>

namespace tarnel {

QString QVXGetTimeSlotAndStatusRequest::requestURL() const
{
    return QStringLiteral("get/ziduzazadarodizi/schedule/view/form");
}

bool QVXGetTimeSlotAndStatusRequest::isFormReply(const QJsonValue &reply)
{
    if (!reply.isObject())
        return false;
    const QJsonObject object = reply.toObject();
    // Absent lists pass; a present value of any other type, such as an object or string, fails the
    // whole reply.
    return pbx::isListOrAbsent(object.value(QLatin1String("viewableTimeSlots")))
        && pbx::isListOrAbsent(object.value(QLatin1String("numberStatusList")));
}

bool QVXGetTimeSlotAndStatusRequest::validateResponse()
{
    return QVXNumberingPlanRequest::validateResponse() && isFormReply(responseJSON());
}

// A non-object response gives an empty object here, so accessors called before validation return
// empty results.
QJsonObject QVXGetTimeSlotAndStatusRequest::reply() const { return responseJSON().toObject(); }

QList<ZelvoTimeslot> QVXGetTimeSlotAndStatusRequest::resultTimeSlots() const
{
    QList<ZelvoTimeslot> timeSlots;
    for (const QJsonValue &element : reply().value(QLatin1String("viewableTimeSlots")).toArray()) {
        // Non-object slots are skipped.
        if (element.isObject())
            timeSlots.append(ZelvoTimeslot::fromJson(element.toObject()));
    }
    return timeSlots;
}

QList<QVStatus> QVXGetTimeSlotAndStatusRequest::resultStatuses() const
{
    const QJsonObject object = reply();
    // The extension is read once and given to every status; a missing "userNumber" gives the same
    // extension to all.
    const QString extension =
        pbx::jsonText(object.value(QLatin1String("userNumber")).toObject().value(QLatin1String("extension")));
    QList<QVStatus> statuses;
    for (const QJsonValue &element : object.value(QLatin1String("numberStatusList")).toArray()) {
        if (element.isObject())
            statuses.append(QVStatus::fromJson(element.toObject(), extension));
    }
    return statuses;
}

QString QVXGetTimeSlotAndStatusRequest::ownerId() const
{
    return pbx::jsonText(reply().value(QLatin1String("userNumber")).toObject().value(QLatin1String("id")));
}

} // namespace tarnel
