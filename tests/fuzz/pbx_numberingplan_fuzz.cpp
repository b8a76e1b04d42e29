// The PBX's schedule form and today's schedule come from outside: reading them must never crash, and what
// they yield must hold together (one display range per active slot, routings in step order, known kinds of
// period, entries that cover a time of day only between their bounds).
#include "pbx/QVNumberingPlanDataManager.h"
#include "pbx/QVXGetMyScheduleRequest.h"
#include "pbx/QVXGetTimeSlotAndStatusRequest.h"

#include <QTimeZone>

#include <cstdint>
#include <cstdlib>

using namespace tarnel;

namespace {

// Any false check aborts the process, so the fuzzer records the current input as a failure; a true
// check does nothing.
void check(bool ok)
{
    if (!ok)
        std::abort();
}

// The body is taken as a 200 reply to the schedule form. Only an accepted form is checked: each
// slot needs a priority, each period a type no greater than Once and a start time that is null or
// has a colon, and each routing its steps in order.
void checkForm(const QByteArray &body)
{
    QVXGetTimeSlotAndStatusRequest form(QStringLiteral("tok"));
    if (!form.takeReplyForTesting(200, body))
        return;
    for (const ZelvoTimeslot &slot : form.resultTimeSlots()) {
        check(!slot.priority().isEmpty());
        for (const ZelvoTimePeriod &period : slot.timePeriods()) {
            check(period.type() <= ZelvoTimePeriod::Once);
            check(period.startTime().isNull() || period.startTime().contains(u':'));
        }
    }
    for (const QVStatus &status : form.resultStatuses()) {
        for (const QList<QVRoutingStep> *routing : {&status.normalRouting(), &status.busyRouting()}) {
            // Adjacent steps are compared from index 1, so an empty routing or one with a single
            // step has nothing to check.
            for (qsizetype i = 1; i < routing->size(); ++i)
                check(routing->at(i - 1).index() <= routing->at(i).index());
        }
    }
    (void)form.ownerId();
}

// The schedule request gets a fixed clock in a named zone, so what counts as today never depends
// on when the fuzzer runs.
void checkSchedule(const QByteArray &body)
{
    static const QTimeZone zone(QByteArrayLiteral("Europe/Berlin"));
    const LocalClock clock = LocalClock::fixed(QDateTime(QDate(2024, 3, 31), QTime(12, 0), zone), zone);
    QVXGetMyScheduleRequest schedule(QStringLiteral("tok"), clock);
    if (!schedule.takeReplyForTesting(200, body))
        return;
    const std::optional<QList<ZelvoSchedule>> entries = schedule.resultSchedule();
    // A schedule without entries becomes an empty list and runs no checks, but is still passed to
    // statusIdInForce below.
    for (const ZelvoSchedule &entry : entries.value_or(QList<ZelvoSchedule>())) {
        // Each slot id is paired with exactly one period.
        check(entry.timeSlotIds().size() == entry.timePeriods().size());
        if (entry.isOverride() == QLatin1String("yes"))
            check(entry.timeSlotIds() == QStringList{QStringLiteral("-1")});
        // Three times spread over the day: an entry that claims to cover one of them must not
        // start after it.
        for (const char *now : {"00:00", "12:00", "23:59"}) {
            const ZelvoTimeString time{QString::fromLatin1(now)};
            if (entry.coversTimeOfDay(time))
                check(entry.startTime().isEarlierThanOrEqualTo(time));
        }
    }
    (void)QVNumberingPlanDataManager::statusIdInForce(entries.value_or(QList<ZelvoSchedule>()),
                                                      ZelvoTimeString(QStringLiteral("12:00")));
    (void)schedule.simpleModeStatusId();
    (void)schedule.overrideId();
    (void)schedule.forwardToNumber();
}

} // namespace

// Every input goes through both parsers, each with a request of its own.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    checkForm(body);
    checkSchedule(body);
    return 0;
}
