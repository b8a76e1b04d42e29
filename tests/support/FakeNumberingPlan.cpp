/*
 * Holds a fake numbering plan whose form, schedule and call-forward state the fake platform server
 * serves as JSON. Tests set the state through the setters, and the routes from
 * installNumberingPlanSite read or change it from the server thread, each under the one mutex. The
 * free helpers build entries in the shapes the form and schedule replies carry. createForward and
 * deleteForward are the only calls that change state on a client's request.
 */
#include "support/FakeNumberingPlan.h"

#include <QMutexLocker>

namespace tarnel::test {
namespace {

// The body every forward route answers with, e.g. {"success":false} when a check fails.
QJsonObject success(bool ok) { return QJsonObject{{QStringLiteral("success"), ok}}; }

// Converts to fractional seconds since the epoch, e.g. 1500 ms after the epoch gives 1.5.
double seconds(const QDateTime &instant) { return double(instant.toMSecsSinceEpoch()) / 1000.0; }

} // namespace

void FakeNumberingPlan::setTimeSlots(const QJsonArray &slotEntries)
{
    QMutexLocker lock(&m_mutex);
    m_timeSlots = slotEntries;
}

void FakeNumberingPlan::setStatuses(const QJsonArray &statusEntries)
{
    QMutexLocker lock(&m_mutex);
    m_statuses = statusEntries;
}

void FakeNumberingPlan::setUserNumber(const QString &id, const QString &extension)
{
    QMutexLocker lock(&m_mutex);
    m_userNumber = QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("extension"), extension}};
}

void FakeNumberingPlan::setTimeline(const QJsonArray &entries)
{
    QMutexLocker lock(&m_mutex);
    m_timeline = entries;
}

void FakeNumberingPlan::setOverride(const QString &statusId, const QString &overrideId)
{
    QMutexLocker lock(&m_mutex);
    m_overrideStatusId = statusId;
    m_overrideId = overrideId;
}

void FakeNumberingPlan::setSimpleMode(bool on)
{
    QMutexLocker lock(&m_mutex);
    m_simpleMode = on;
}

void FakeNumberingPlan::setForwardStatusId(const QString &statusId)
{
    QMutexLocker lock(&m_mutex);
    m_forwardStatusId = statusId;
}

void FakeNumberingPlan::setForward(const QString &number, const QString &forwardId)
{
    QMutexLocker lock(&m_mutex);
    m_forwardNumber = number;
    m_forwardId = forwardId;
}

// Goes through setForward rather than locking here, so the mutex is taken only once.
void FakeNumberingPlan::clearForward() { setForward(QString(), QString()); }

bool FakeNumberingPlan::isForwarding() const
{
    QMutexLocker lock(&m_mutex);
    // Forwarding is judged by the id alone, so a forward set with a number but an empty id does
    // not count.
    return !m_forwardId.isEmpty();
}

QString FakeNumberingPlan::forwardNumber() const
{
    QMutexLocker lock(&m_mutex);
    return m_forwardNumber;
}

QString FakeNumberingPlan::forwardId() const
{
    QMutexLocker lock(&m_mutex);
    return m_forwardId;
}

QJsonObject FakeNumberingPlan::formReply() const
{
    QMutexLocker lock(&m_mutex);
    QJsonObject reply{{QStringLiteral("viewableTimeSlots"), m_timeSlots},
                      {QStringLiteral("numberStatusList"), m_statuses}};
    // An unset user number leaves the key out entirely rather than sending an empty object.
    if (!m_userNumber.isEmpty())
        reply.insert(QStringLiteral("userNumber"), m_userNumber);
    return reply;
}

QJsonObject FakeNumberingPlan::scheduleReply() const
{
    QMutexLocker lock(&m_mutex);
    QJsonObject reply;
    // While a forward exists the reply returns early, so the timeline, the set override and simple
    // mode are all hidden; the override id comes from m_forwardStatusId, "99" unless set.
    if (!m_forwardId.isEmpty()) {
        reply.insert(QStringLiteral("call_forward"), true);
        reply.insert(QStringLiteral("call_forward_to"), m_forwardNumber);
        reply.insert(QStringLiteral("overrideId"), m_forwardId);
        reply.insert(QStringLiteral("override"), QJsonObject{{QStringLiteral("id"), m_forwardStatusId}});
        return reply;
    }
    reply.insert(QStringLiteral("timeline"), m_timeline);
    // Null strings leave the keys out, but an empty non-null string still adds them with an empty
    // value.
    if (!m_overrideStatusId.isNull())
        reply.insert(QStringLiteral("override"), QJsonObject{{QStringLiteral("id"), m_overrideStatusId}});
    if (!m_overrideId.isNull())
        reply.insert(QStringLiteral("overrideId"), m_overrideId);
    if (m_simpleMode)
        reply.insert(QStringLiteral("simplemode"), true);
    return reply;
}

QJsonObject FakeNumberingPlan::createForward(const QString &numberId, const QString &number, const QString &overwrite)
{
    QMutexLocker lock(&m_mutex);
    // With no user number set, the stored id reads as empty, and an empty numberId is rejected, so
    // every create fails until setUserNumber is called.
    if (numberId.isEmpty() || numberId != m_userNumber.value(QStringLiteral("id")).toString()
        || overwrite != QLatin1String("1") || number.isEmpty())
        return success(false);
    m_forwardNumber = number;
    // An existing forward is replaced, not refused, because "overwrite" must be "1"; e.g. two
    // creates give ids "345" then "346", and the first id no longer deletes.
    m_forwardId = QString::number(m_nextForwardId++);
    return success(true);
}

QJsonObject FakeNumberingPlan::deleteForward(const QString &forwardId)
{
    QMutexLocker lock(&m_mutex);
    // A missing capture arrives as an empty id, which never matches: either no forward exists or
    // its id is non-empty.
    if (m_forwardId.isEmpty() || forwardId != m_forwardId)
        return success(false);
    m_forwardId.clear();
    m_forwardNumber.clear();
    return success(true);
}

void installNumberingPlanSite(FakePlatformServer &server, std::shared_ptr<FakeNumberingPlan> plan)
{
    // Each route holds its own copy of the shared pointer, so the plan lives as long as the server
    // keeps these routes.
    server.rest("GET", "get/ziduzazadarodizi/schedule/view/form",
                [plan](const RecordedRequest &) { return FakeResponse::json(plan->formReply()); });
    server.rest("GET", "get/ziduzazadarodizi/schedule",
                [plan](const RecordedRequest &) { return FakeResponse::json(plan->scheduleReply()); });
    server.rest("POST", "post/numberingplan/numbercallforward", [plan](const RecordedRequest &r) {
        return FakeResponse::json(
            plan->createForward(r.parameter("number_id"), r.parameter("call_forward"), r.parameter("overwrite")));
    });
    server.rest("POST", "delete/numberingplan/numbercallforward/*", [plan](const RecordedRequest &r) {
        // The first wildcard capture is the id from the path.
        return FakeResponse::json(plan->deleteForward(r.captures.value(0)));
    });
}

QJsonObject timeSlotJson(const QString &id, const QString &name, const QJsonArray &details, const QString &priority,
                         const QString &matchingStatusId)
{
    // The description is derived from the name, e.g. "Lunch" gives "Lunch slot"; the owner is
    // always "12" of type "user".
    QJsonObject slot{{QStringLiteral("time_slot_id"), id},
                     {QStringLiteral("slot_name"), name},
                     {QStringLiteral("slot_desc"), name + QStringLiteral(" slot")},
                     {QStringLiteral("owner"), QStringLiteral("12")},
                     {QStringLiteral("slot_owner_type"), QStringLiteral("user")},
                     {QStringLiteral("slot_details"), details}};
    // Null optional arguments leave their keys out, as with the defaults in the declaration.
    if (!priority.isNull())
        slot.insert(QStringLiteral("time_slot_priority"), priority);
    if (!matchingStatusId.isNull())
        slot.insert(QStringLiteral("number_status_id"), matchingStatusId);
    return slot;
}

QJsonObject slotDetailJson(const QJsonObject &keys)
{
    QJsonObject detail{{QStringLiteral("once_start"), QStringLiteral("0000-00-00 00:00:00")},
                       {QStringLiteral("once_end"), QStringLiteral("0000-00-00 00:00:00")}};
    // Given keys are inserted after the defaults, so a key named once_start or once_end replaces
    // the zero timestamp.
    for (auto it = keys.begin(); it != keys.end(); ++it)
        detail.insert(it.key(), it.value());
    return detail;
}

QJsonObject numberStatusJson(const QString &value, const QString &display, const QJsonArray &steps,
                             const QJsonArray &busySteps)
{
    return QJsonObject{{QStringLiteral("value"), value},
                       {QStringLiteral("display"), display},
                       {QStringLiteral("desc"), display + QStringLiteral(" status")},
                       {QStringLiteral("steps"), steps},
                       {QStringLiteral("busysteps"), busySteps}};
}

QJsonObject routingStepJson(int step, const QString &type, const QString &parameter)
{
    return QJsonObject{
        {QStringLiteral("step"), step}, {QStringLiteral("step_type"), type}, {QStringLiteral("parameter"), parameter}};
}

QJsonObject timelineEntryJson(const QDateTime &start, const QDateTime &end, const QString &statusId,
                              const QString &statusName, const QJsonArray &activeSlots)
{
    // Start and end appear twice, as epoch seconds for computing and as "HH:mm" local text for
    // display.
    return QJsonObject{{QStringLiteral("start"), seconds(start)},
                       {QStringLiteral("end"), seconds(end)},
                       {QStringLiteral("displaystart"), start.toString(QStringLiteral("HH:mm"))},
                       {QStringLiteral("displayend"), end.toString(QStringLiteral("HH:mm"))},
                       {QStringLiteral("status"),
                        QJsonObject{{QStringLiteral("status_name"), statusName}, {QStringLiteral("id"), statusId}}},
                       {QStringLiteral("activeTimeSlots"), activeSlots}};
}

QJsonObject activeSlotJson(const QString &id, const QDateTime &start, const QDateTime &end)
{
    return QJsonObject{
        {QStringLiteral("id"), id}, {QStringLiteral("start"), seconds(start)}, {QStringLiteral("end"), seconds(end)}};
}

} // namespace tarnel::test
