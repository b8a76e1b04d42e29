#pragma once

#include "pbx/QVStatus.h"
#include "pbx/QVXNumberingPlanRequest.h"
#include "pbx/ZelvoTimeslot.h"

#include <QList>

namespace tarnel {

// GET "get/ziduzazadarodizi/schedule/view/form": the user's schedule form.
//   {"viewableTimeSlots": [slot, …], "numberStatusList": [status, …],
//    "userNumber": {"id": "12", "extension": "201"}}
// A reply counts only as a JSON object whose two lists, when present, are lists; missing keys give empty
// lists and absent values. The results are read from the reply each time they are asked for.
class QVXGetTimeSlotAndStatusRequest : public QVXNumberingPlanRequest
{
public:
    explicit QVXGetTimeSlotAndStatusRequest(const QString &token) : QVXNumberingPlanRequest(token) {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypeGET; }
    bool validateResponse() override;

    QList<ZelvoTimeslot> resultTimeSlots() const;
    // Routings read with the reply's "userNumber"."extension".
    QList<QVStatus> resultStatuses() const;
    // "userNumber"."id": the user's number in the plan, what a forward is set from.
    QString ownerId() const;

    // The shape check of validateResponse(), on its own for tests and fuzzing.
    static bool isFormReply(const QJsonValue &reply);

private:
    QJsonObject reply() const;
};

} // namespace tarnel
