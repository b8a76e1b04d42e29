#pragma once

#include "pbx/LocalClock.h"
#include "pbx/QVXNumberingPlanRequest.h"
#include "pbx/ZelvoSchedule.h"

#include <QList>

#include <optional>
#include <utility>

namespace tarnel {

// GET "get/ziduzazadarodizi/schedule" with "ignoreoverride" = 0 and the bounds of the current local day,
// "todaystart" and "todayend" (seconds since 1970): today's schedule.
//   {"timeline": [entry, …], "override": {"id": "<status id>"}, "overrideId": "<forward id>",
//    "simplemode": …, "call_forward": …, "call_forward_to": "<number>"}
// "call_forward" present: all calls are forwarded and no timeline is read. "simplemode" present: the
// override's status is the one in force. A reply counts only as a JSON object whose "timeline", when
// present, is a list. The results are read from the reply each time they are asked for.
class QVXGetMyScheduleRequest : public QVXNumberingPlanRequest
{
public:
    // The clock gives the day and the time zone the entries' instants are read in.
    explicit QVXGetMyScheduleRequest(const QString &token, const LocalClock &clock = LocalClock())
        : QVXNumberingPlanRequest(token), m_clock(clock)
    {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypeGET; }
    // Worked out each time it is asked for, from the clock at that moment.
    QVariantMap requestParameters() const override;
    bool validateResponse() override;

    // Absent when forwarding is on; otherwise one entry per timeline element, in order.
    std::optional<QList<ZelvoSchedule>> resultSchedule() const;
    // "override"."id" when the reply is in simple mode, else null.
    QString simpleModeStatusId() const;
    QString overrideId() const;
    QString forwardToNumber() const;

    const LocalClock &clock() const { return m_clock; }

    // The first and the last second of the day of `now` in the clock's zone: start of day, and one calendar
    // day later less one second (a day the clocks change is 23 or 25 hours long).
    static std::pair<QDateTime, QDateTime> dayBounds(const QDateTime &now, const LocalClock &clock);
    // The shape check of validateResponse(), on its own for tests and fuzzing.
    static bool isScheduleReply(const QJsonValue &reply);

private:
    QJsonObject reply() const;

    LocalClock m_clock;
};

} // namespace tarnel
