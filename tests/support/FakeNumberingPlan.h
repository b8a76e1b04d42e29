#pragma once

#include "support/FakePlatformServer.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <memory>

namespace tarnel::test {

// The numbering plan of a fake platform site: the user's schedule form, today's schedule and the forward of
// all calls, which the forwarding routes set and clear. Tests shape it before or between requests; the
// server thread reads it, so every member locks.
//
//   auto plan = std::make_shared<FakeNumberingPlan>();
//   plan->setUserNumber("12", "201");
//   plan->setStatuses({numberStatusJson("7", "Office", {dialStepJson(1, "20,0,0,0,0,,,,{SELFEXT}")})});
//   plan->setTimeline({timelineEntryJson(from, to, "7", "Office")});
//   installNumberingPlanSite(server, plan);
class FakeNumberingPlan
{
public:
    void setTimeSlots(const QJsonArray &slotEntries);                // "viewableTimeSlots"
    void setStatuses(const QJsonArray &statusEntries);               // "numberStatusList"
    void setUserNumber(const QString &id, const QString &extension); // "userNumber"
    void setTimeline(const QJsonArray &entries);                     // "timeline"
    // "override": {"id": statusId} (left out when null) and "overrideId" (left out when null).
    void setOverride(const QString &statusId, const QString &overrideId);
    void setSimpleMode(bool on); // "simplemode" present
    // The status the schedule names as the override while all calls are forwarded.
    void setForwardStatusId(const QString &statusId);

    // The forward of all calls as if one were set already; its id is what the delete route takes.
    void setForward(const QString &number, const QString &forwardId);
    void clearForward();
    bool isForwarding() const;
    QString forwardNumber() const;
    QString forwardId() const;

    QJsonObject formReply() const;
    // While forwarding: "call_forward", "call_forward_to", "overrideId" and "override", no timeline.
    QJsonObject scheduleReply() const;

    // Create: the number id must be the user's, "overwrite" "1" and the number non-empty; else "success"
    // false. Each forward created gets the next id, from 345 on. Delete: the id must be the current
    // forward's; else "success" false.
    QJsonObject createForward(const QString &numberId, const QString &number, const QString &overwrite);
    QJsonObject deleteForward(const QString &forwardId);

private:
    mutable QMutex m_mutex;
    QJsonArray m_timeSlots;
    QJsonArray m_statuses;
    QJsonObject m_userNumber;
    QJsonArray m_timeline;
    QString m_overrideStatusId;
    QString m_overrideId;
    bool m_simpleMode = false;
    QString m_forwardStatusId = QStringLiteral("99");
    QString m_forwardNumber;
    QString m_forwardId;
    int m_nextForwardId = 345;
};

// Installs on the server (a test can override any route afterwards):
//  - GET get/ziduzazadarodizi/schedule/view/form → plan->formReply()
//  - GET get/ziduzazadarodizi/schedule → plan->scheduleReply()
//  - POST post/numberingplan/numbercallforward → plan->createForward(number_id, call_forward, overwrite)
//  - POST delete/numberingplan/numbercallforward/* → plan->deleteForward(the decoded id)
void installNumberingPlanSite(FakePlatformServer &server, std::shared_ptr<FakeNumberingPlan> plan);

// Entries in the PBX's shapes.
QJsonObject timeSlotJson(const QString &id, const QString &name, const QJsonArray &details,
                         const QString &priority = QString(), const QString &matchingStatusId = QString());
// A slot detail with only the given keys set and both once fields at the zero timestamp.
QJsonObject slotDetailJson(const QJsonObject &keys);
QJsonObject numberStatusJson(const QString &value, const QString &display, const QJsonArray &steps,
                             const QJsonArray &busySteps = QJsonArray());
QJsonObject routingStepJson(int step, const QString &type, const QString &parameter);
// A timeline entry from two instants (seconds since 1970), with the active slots' ids and ranges.
QJsonObject timelineEntryJson(const QDateTime &start, const QDateTime &end, const QString &statusId,
                              const QString &statusName, const QJsonArray &activeSlots = QJsonArray());
QJsonObject activeSlotJson(const QString &id, const QDateTime &start, const QDateTime &end);

} // namespace tarnel::test
