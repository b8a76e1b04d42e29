/*
 * Request that fetches the user's conference rooms and turns the reply's list into MMConference
 * objects keyed by room number. The parsing is static, so tests can run it on any JSON without a
 * request.
 */
#include "pbx/QVXGetConferenceRoomRequest.h"

#include "pbx/NumberingPlanJson.h"

#include <QJsonArray>
#include <QJsonObject>

namespace tarnel {

bool QVXGetConferenceRoomRequest::validateResponse()
{
    return QVXNetworkTokenRequest::validateResponse() && responseJSON().isObject();
}

QMap<QString, std::shared_ptr<MMConference>> QVXGetConferenceRoomRequest::fetchedConferences() const
{
    // Parses anew on each call, so each call returns fresh, unshared room objects.
    return conferencesFromReply(responseJSON());
}

QMap<QString, std::shared_ptr<MMConference>> QVXGetConferenceRoomRequest::conferencesFromReply(const QJsonValue &reply)
{
    QMap<QString, std::shared_ptr<MMConference>> rooms;
    // A reply that is not an object, or has no "list", yields an empty array and so an empty map.
    const QJsonArray list = reply.toObject().value(QLatin1String("list")).toArray();
    for (const QJsonValue &value : list) {
        if (!value.isObject())
            continue;
        const QJsonObject entry = value.toObject();
        const QString number = pbx::jsonText(entry.value(QLatin1String("confno")));
        if (number.isEmpty())
            continue;
        auto room = std::make_shared<MMConference>();
        room->setNumber(number);
        const QJsonValue locked = entry.value(QLatin1String("locked"));
        // Locked is the default: a missing key, false, "OFF" or 0 all lock; only the exact string
        // "off" unlocks.
        room->setLocked(!(locked.isString() && locked.toString() == QLatin1String("off")));
        room->setParticipantLimit(pbx::jsonInteger(entry.value(QLatin1String("limit"))));
        rooms.insert(number, room);
    }
    return rooms;
}

} // namespace tarnel
