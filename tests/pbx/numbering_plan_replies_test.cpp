// What the numbering-plan and call-forwarding requests make of replies (without the network), the bounds of
// the local day they ask for, and the status in force at chosen times of day.
#include "pbx/QVNumberingPlanDataManager.h"
#include "pbx/QVXCreateForwardingRequest.h"
#include "pbx/QVXDeleteForwardingRequest.h"
#include "pbx/QVXGetMyScheduleRequest.h"
#include "pbx/QVXGetTimeSlotAndStatusRequest.h"
#include "support/FakeNumberingPlan.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

QTimeZone repliesZone(const char *id) { return QTimeZone(QByteArray(id)); }

// Serialises an array or an object as a reply body; any other value passes through toObject() and
// becomes "{}".
QByteArray repliesBody(const QJsonValue &value)
{
    return value.isArray() ? QJsonDocument(value.toArray()).toJson() : QJsonDocument(value.toObject()).toJson();
}

// The slot list mixes in a text value the request must drop. Slot "3" has an empty priority and
// slot "4" the priority "1". Status "7" lists its steps out of order, and only its dial step names
// the extension "201"; status "8" dials "202".
QJsonObject repliesFormJson()
{
    FakeNumberingPlan plan;
    plan.setUserNumber("12", "201");
    plan.setTimeSlots({timeSlotJson("3", "Office hours", {slotDetailJson({{"time", "08:00-17:00"}})}, "", "7"),
                       QJsonValue("garbage"), timeSlotJson("4", "Weekend", {slotDetailJson({{"week", "0,6"}})}, "1")});
    plan.setStatuses(
        {numberStatusJson("7", "Office",
                          {routingStepJson(2, "voicemail", "0,u"), routingStepJson(1, "dial", "20,0,0,0,1,,,,201")}),
         numberStatusJson("8", "Home", {routingStepJson(1, "dial", "20,0,0,0,0,,,,202")})});
    return plan.formReply();
}

} // namespace

TEST(NumberingPlanFormReplyTest, SlotsStatusesAndOwner)
{
    // The form request is a GET with no parameters; "tok" is the token.
    QVXGetTimeSlotAndStatusRequest request("tok");
    EXPECT_EQ(request.requestURL(), "get/ziduzazadarodizi/schedule/view/form");
    EXPECT_EQ(request.httpMethod(), "GET");
    EXPECT_TRUE(request.requestParameters().isEmpty());
    // takeReplyForTesting hands the request an HTTP status and a body without the network, and its
    // result says whether the reply was accepted.
    ASSERT_TRUE(request.takeReplyForTesting(200, repliesBody(repliesFormJson())));

    // Two slots, since the "garbage" value is skipped; slot "3"'s empty priority becomes
    // "2147483647".
    const QList<ZelvoTimeslot> timeSlots = request.resultTimeSlots();
    ASSERT_EQ(timeSlots.size(), 2);
    EXPECT_EQ(timeSlots.at(0).tid(), "3");
    EXPECT_EQ(timeSlots.at(0).priority(), "2147483647");
    EXPECT_EQ(timeSlots.at(0).matchingStatusId(), "7");
    EXPECT_EQ(timeSlots.at(0).timePeriods().at(0).startTime(), "08:00");
    EXPECT_EQ(timeSlots.at(1).priority(), "1");

    const QList<QVStatus> statuses = request.resultStatuses();
    ASSERT_EQ(statuses.size(), 2);
    EXPECT_EQ(statuses.at(0).sid(), "7");
    ASSERT_EQ(statuses.at(0).normalRouting().size(), 2);
    EXPECT_EQ(statuses.at(0).normalRouting().at(0).index(), 1);
    // The reply's own extension (201) decides which dial steps ring the desk and soft phones.
    EXPECT_TRUE(statuses.at(0).normalRouting().at(0).dialDeskAndSoft());
    // Status "8" dials "202", which is not the extension "201".
    EXPECT_FALSE(statuses.at(1).normalRouting().at(0).dialDeskAndSoft());
    EXPECT_EQ(request.ownerId(), "12");
}

TEST(NumberingPlanFormReplyTest, MissingKeysGiveEmptyResults)
{
    QVXGetTimeSlotAndStatusRequest request("tok");
    // A reply with only slots is accepted; the missing statuses and user number give an empty list
    // and a null owner.
    QJsonObject onlySlots{{"viewableTimeSlots", QJsonArray{timeSlotJson("3", "Office", {})}}};
    ASSERT_TRUE(request.takeReplyForTesting(200, repliesBody(onlySlots)));
    EXPECT_EQ(request.resultTimeSlots().size(), 1);
    EXPECT_TRUE(request.resultStatuses().isEmpty());
    EXPECT_TRUE(request.ownerId().isNull());

    // A null "numberStatusList" counts as absent, and the numeric id 12 reads as "12". The first
    // reply's slots are gone, so each reply replaces all earlier results.
    ASSERT_TRUE(request.takeReplyForTesting(200, "{\"userNumber\": {\"id\": 12}, \"numberStatusList\": null}"));
    EXPECT_TRUE(request.resultTimeSlots().isEmpty());
    EXPECT_EQ(request.ownerId(), "12");
}

TEST(NumberingPlanFormReplyTest, MalformedRepliesAreRefused)
{
    // Refused: a top-level array or text, truncated or empty JSON, and slots or statuses that are
    // present but not arrays.
    const QByteArray bodies[] = {
        "[]",
        "\"form\"",
        "{\"viewableTimeSlots\": ",
        "",
        "{\"viewableTimeSlots\": {\"0\": {}}}",
        "{\"numberStatusList\": \"none\"}",
    };
    for (const QByteArray &body : bodies) {
        QVXGetTimeSlotAndStatusRequest request("tok");
        EXPECT_FALSE(request.takeReplyForTesting(200, body)) << body.constData();
    }
    QVXGetTimeSlotAndStatusRequest request("tok");
    // A non-200 status is refused even with a valid body.
    EXPECT_FALSE(request.takeReplyForTesting(500, repliesBody(repliesFormJson())));
}

TEST(NumberingPlanScheduleReplyTest, TimelineOverrideAndSimpleMode)
{
    const QTimeZone berlin = repliesZone("Europe/Berlin");
    // The clock is fixed at 10:00 Berlin time on the timeline's day, so the entries' instants read
    // as the local times given.
    const LocalClock clock = LocalClock::fixed(QDateTime(QDate(2024, 6, 3), QTime(10, 0), berlin), berlin);
    const auto at = [&](int h, int m) { return QDateTime(QDate(2024, 6, 3), QTime(h, m), berlin); };
    // The number between the entries is not an object and is dropped, leaving three entries.
    const QJsonArray timeline{timelineEntryJson(at(0, 0), at(8, 0), "8", "Home"),
                              timelineEntryJson(at(8, 0), at(12, 0), "9", "Away"), QJsonValue(3),
                              timelineEntryJson(at(12, 0), at(18, 0), "7", "Office")};

    QVXGetMyScheduleRequest request("tok", clock);
    EXPECT_EQ(request.requestURL(), "get/ziduzazadarodizi/schedule");
    EXPECT_EQ(request.httpMethod(), "GET");

    // The override's id "9" matches the second entry's status, so that entry becomes the override
    // with slot id "-1". The numeric overrideId 55 reads as "55".
    QJsonObject reply{{"timeline", timeline}, {"override", QJsonObject{{"id", "9"}}}, {"overrideId", 55}};
    ASSERT_TRUE(request.takeReplyForTesting(200, repliesBody(reply)));
    std::optional<QList<ZelvoSchedule>> schedule = request.resultSchedule();
    ASSERT_TRUE(schedule.has_value());
    ASSERT_EQ(schedule->size(), 3);
    EXPECT_EQ(schedule->at(0).startTime().stringRepresentation(), "00:00");
    EXPECT_EQ(schedule->at(1).isOverride(), "yes");
    EXPECT_EQ(schedule->at(1).timeSlotIds(), QStringList({"-1"}));
    EXPECT_TRUE(schedule->at(2).isOverride().isNull());
    EXPECT_TRUE(request.simpleModeStatusId().isNull()) << "an override alone is no simple mode";
    EXPECT_EQ(request.overrideId(), "55");
    EXPECT_TRUE(request.forwardToNumber().isNull());

    // A "simplemode" key, even with a null value, makes the override's id "9" the simple-mode
    // status.
    reply.insert("simplemode", QJsonValue::Null);
    ASSERT_TRUE(request.takeReplyForTesting(200, repliesBody(reply)));
    EXPECT_EQ(request.simpleModeStatusId(), "9");

    // An empty object is accepted and gives an empty schedule, not an absent one, and clears the
    // earlier overrideId.
    ASSERT_TRUE(request.takeReplyForTesting(200, "{}"));
    ASSERT_TRUE(request.resultSchedule().has_value());
    EXPECT_TRUE(request.resultSchedule()->isEmpty());
    EXPECT_TRUE(request.overrideId().isNull());
}

TEST(NumberingPlanScheduleReplyTest, ForwardingLeavesNoSchedule)
{
    const QTimeZone berlin = repliesZone("Europe/Berlin");
    QVXGetMyScheduleRequest request("tok", LocalClock::fixed(QDateTime::currentDateTimeUtc(), berlin));
    const QJsonObject reply{{"call_forward", "1"},
                            {"call_forward_to", "98765"},
                            {"overrideId", "345"},
                            {"timeline",
                             QJsonArray{timelineEntryJson(QDateTime::currentDateTimeUtc(),
                                                          QDateTime::currentDateTimeUtc(), "7", "Office")}}};
    // With "call_forward" set to "1", the schedule is absent even though a timeline was sent,
    // while the forward number and overrideId are still read.
    ASSERT_TRUE(request.takeReplyForTesting(200, repliesBody(reply)));
    EXPECT_FALSE(request.resultSchedule().has_value());
    EXPECT_EQ(request.forwardToNumber(), "98765");
    EXPECT_EQ(request.overrideId(), "345");
}

TEST(NumberingPlanScheduleReplyTest, MalformedRepliesAreRefused)
{
    // Refused: an array, null, truncated JSON, and a timeline that is text or an object.
    const QByteArray bodies[] = {"[]", "null", "{\"timeline\": [", "{\"timeline\": \"today\"}", "{\"timeline\": {}}"};
    for (const QByteArray &body : bodies) {
        QVXGetMyScheduleRequest request("tok");
        EXPECT_FALSE(request.takeReplyForTesting(200, body)) << body.constData();
    }
}

TEST(NumberingPlanScheduleReplyTest, DayBoundsFollowTheLocalCalendar)
{
    struct Case {
        const char *zone;
        QDate day;
        QTime time;
        qint64 start;  // seconds since 1970
        qint64 length; // todayend - todaystart
    };
    // todaystart is the local midnight in seconds since 1970, and todayend is the day's last
    // second, so length is the day's length minus one. That gives 86399 for 24 hours, 82799 on
    // Berlin's 23-hour spring day and 89999 on its 25-hour autumn day. 1717365600 is 22:00 UTC the
    // evening before, midnight in Berlin summer time. Any time of the day, even 23:59:59, gives
    // the same bounds.
    const Case cases[] = {
        {"Europe/Berlin", QDate(2024, 6, 3), QTime(10, 0), 1717365600, 86399},
        {"Europe/Berlin", QDate(2024, 3, 31), QTime(0, 0), 1711839600, 82799}, // 23 hours
        {"Europe/Berlin", QDate(2024, 3, 31), QTime(23, 59, 59), 1711839600, 82799},
        {"Europe/Berlin", QDate(2024, 10, 27), QTime(12, 0), 1729980000, 89999}, // 25 hours
        {"America/New_York", QDate(2024, 3, 10), QTime(15, 0), 1710046800, 82799},
        {"America/New_York", QDate(2024, 11, 3), QTime(1, 30), 1730606400, 89999},
        {"UTC", QDate(2024, 2, 29), QTime(12, 0), 1709164800, 86399},
    };
    for (const Case &c : cases) {
        const QTimeZone zone = repliesZone(c.zone);
        const LocalClock clock = LocalClock::fixed(QDateTime(c.day, c.time, zone), zone);
        const QVariantMap parameters = QVXGetMyScheduleRequest("tok", clock).requestParameters();
        // Each request in these cases sends "ignoreoverride" as 0.
        EXPECT_EQ(parameters.value("ignoreoverride"), QVariant(0));
        const double start = parameters.value("todaystart").toDouble();
        const double end = parameters.value("todayend").toDouble();
        EXPECT_EQ(qint64(start), c.start) << c.zone << " " << c.day.toString(Qt::ISODate).toStdString();
        EXPECT_EQ(qint64(end - start), c.length) << c.zone << " " << c.day.toString(Qt::ISODate).toStdString();
    }
}

TEST(NumberingPlanStatusInForceTest, LastCoveringEntryAtChosenTimes)
{
    const QTimeZone newYork = repliesZone("America/New_York");
    // The clock's instant plays no part here; it only fixes New York as the zone the entries are
    // read in.
    const LocalClock clock = LocalClock::fixed(QDateTime::currentDateTimeUtc(), newYork);
    const auto at = [&](int h, int m) { return QDateTime(QDate(2024, 6, 3), QTime(h, m), newYork); };
    // 08:00–12:00 Office, 12:00–13:00 Lunch, 14:00–18:00 Office, 18:00–midnight Home.
    QList<ZelvoSchedule> schedule;
    for (const QJsonObject &entry :
         {timelineEntryJson(at(8, 0), at(12, 0), "7", "Office"), timelineEntryJson(at(12, 0), at(13, 0), "5", "Lunch"),
          timelineEntryJson(at(14, 0), at(18, 0), "7", "Office"),
          timelineEntryJson(at(18, 0), QDate(2024, 6, 4).startOfDay(newYork), "8", "Home")})
        schedule.append(ZelvoSchedule(entry, QString(), clock));
    // The evening cases rely on the midnight rule, so this first checks that the last entry really
    // ends at "00:00".
    ASSERT_EQ(schedule.last().endTime().stringRepresentation(), "00:00");

    // statusIdInForce gives the status of the last entry, in list order, that covers the time. At
    // 12:00 both Office, whose end 12:00 is included, and Lunch cover it, and Lunch, later in the
    // list, wins. A time no entry covers gives nullopt.
    const std::pair<const char *, std::optional<QString>> cases[] = {
        {"07:59", std::nullopt}, // before the first entry
        {"08:00", QStringLiteral("7")}, {"11:59", QStringLiteral("7")},
        {"12:00", QStringLiteral("5")},                                 // both cover 12:00: the later entry wins
        {"13:00", QStringLiteral("5")}, {"13:30", std::nullopt},        // between entries
        {"18:00", QStringLiteral("8")}, {"21:45", QStringLiteral("8")}, // the evening after a midnight end
        {"23:59", QStringLiteral("8")},
    };
    for (const auto &[now, expected] : cases)
        EXPECT_EQ(QVNumberingPlanDataManager::statusIdInForce(schedule, ZelvoTimeString(QString::fromLatin1(now))),
                  expected)
            << now;

    // After the last entry of a day that ends before midnight.
    schedule.removeLast();
    // Without the entry that runs to midnight, 18:01 is past Office's 18:00 end.
    EXPECT_EQ(QVNumberingPlanDataManager::statusIdInForce(schedule, ZelvoTimeString(QStringLiteral("18:01"))),
              std::nullopt);
    // An empty schedule gives nullopt for any time.
    EXPECT_EQ(QVNumberingPlanDataManager::statusIdInForce({}, ZelvoTimeString(QStringLiteral("12:00"))), std::nullopt);
}

TEST(CallForwardingRequestTest, PathsParametersAndMethod)
{
    // The number is sent as given, spaces and brackets included, with "overwrite" set to "1".
    QVXCreateForwardingRequest create("tok", "12", "+49 (30) 98765");
    EXPECT_EQ(create.requestURL(), "post/numberingplan/numbercallforward");
    EXPECT_EQ(create.httpMethod(), "POST");
    EXPECT_EQ(create.requestParameters(),
              (QVariantMap{{"number_id", "12"}, {"call_forward", "+49 (30) 98765"}, {"overwrite", "1"}}));

    // Deleting is a POST with the id as the last path segment and no parameters.
    QVXDeleteForwardingRequest remove("tok", "345");
    EXPECT_EQ(remove.requestURL(), "delete/numberingplan/numbercallforward/345");
    EXPECT_EQ(remove.httpMethod(), "POST");
    EXPECT_TRUE(remove.requestParameters().isEmpty());
    // An outside id is always one segment.
    EXPECT_EQ(QVXDeleteForwardingRequest("tok", "3/../4?x#y").requestURL(),
              "delete/numberingplan/numbercallforward/3%2F..%2F4%3Fx%23y");
    EXPECT_TRUE(QVXDeleteForwardingRequest("tok", "..").requestURL().isNull());
    EXPECT_TRUE(QVXDeleteForwardingRequest("tok", "").requestURL().isNull());

    // The create factory gives nullptr for an empty or null token.
    EXPECT_EQ(QVXNetworkTokenRequest::create<QVXCreateForwardingRequest>("", "12", "98765"), nullptr);
    EXPECT_EQ(QVXNetworkTokenRequest::create<QVXDeleteForwardingRequest>(QString(), "345"), nullptr);
}

TEST(CallForwardingRequestTest, OnlyATrueSuccessCounts)
{
    // success must be a JSON true or a nonzero number such as 1 or 2.5. False, 0, the text "true",
    // null, a missing key, an array, a bare true and truncated JSON are refused, by create and
    // delete alike.
    const std::pair<const char *, bool> cases[] = {
        {"{\"success\": true}", true},    {"{\"success\": 1}", true},
        {"{\"success\": 2.5}", true},     {"{\"success\": false}", false},
        {"{\"success\": 0}", false},      {"{\"success\": \"true\"}", false},
        {"{\"success\": null}", false},   {"{}", false},
        {"[{\"success\": true}]", false}, {"true", false},
        {"{\"success\": tru", false},
    };
    for (const auto &[body, ok] : cases) {
        QVXCreateForwardingRequest create("tok", "12", "98765");
        EXPECT_EQ(create.takeReplyForTesting(200, body), ok) << body;
        QVXDeleteForwardingRequest remove("tok", "345");
        EXPECT_EQ(remove.takeReplyForTesting(200, body), ok) << body;
    }
    QVXCreateForwardingRequest create("tok", "12", "98765");
    // A 403 is refused even though the body reports success.
    EXPECT_FALSE(create.takeReplyForTesting(403, "{\"success\": true}"));
}
