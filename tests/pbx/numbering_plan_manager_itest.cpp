// The numbering-plan data manager against the fake platform server: the form → schedule chain and its
// notifications, the status in force at chosen instants and time zones, forwarding all calls on and off
// again, and replies that must leave the plan as it was.
#include "account/QVXNetworkTokenRequest.h"
#include "account/QVXUserProfile.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "pbx/QVNumberingPlanDataManager.h"
#include "pbx/QVXCreateForwardingRequest.h"
#include "pbx/QVXDeleteForwardingRequest.h"
#include "support/FakeNumberingPlan.h"
#include "support/FakePlatformServer.h"
#include "support/LogCapture.h"
#include "support/RecordingRequestDelegate.h"
#include "support/TestKit.h"

#include <QJsonArray>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Runs the numbering-plan data manager against a local fake platform server. The fake holds one
// time slot, three statuses and a five-entry Berlin timeline for a single day. The fixture
// observes the manager's four update and failure notifications, records each name and sender, and
// can call an onPost hook so a test can read the manager's state at the moment of each post. A
// full refresh posts the form notification and then the schedule one, while a schedule refresh
// posts one notification. Managers read the fixture's `now` through an injected clock in a chosen
// zone, so tests move time by assigning `now` before a load.
const QTimeZone kBerlin("Europe/Berlin");
const QTimeZone kNewYork("America/New_York");

// Gives a wall-clock time in Berlin, on the fixture day unless another day is passed; every
// timeline entry below is built from it.
QDateTime berlinAt(int h, int m, const QDate &day = QDate(2024, 6, 3)) { return QDateTime(day, QTime(h, m), kBerlin); }

class NumberingPlanManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        // Paired with QVXNetworkAgent::resetSharedForTesting in TearDown.
        server.useAsSharedAgentSite();
        // Owner id "12" is what ownerId() reports and what the forwarding request sends as
        // number_id.
        plan->setUserNumber("12", "201");
        // The single slot "3" has matching status "7", which is checked at 325.
        plan->setTimeSlots({timeSlotJson("3", "Office hours", {slotDetailJson({{"time", "08:00-18:00"}})}, "5", "7")});
        // Status 7 has a dial step (dialDeskAndSoft is checked at 327), 8 has voicemail and 5 has
        // hangup.
        plan->setStatuses({numberStatusJson("7", "Office", {routingStepJson(1, "dial", "20,0,0,0,0,,,,{SELFEXT}")}),
                           numberStatusJson("8", "Home", {routingStepJson(1, "voicemail", "0,u")}),
                           numberStatusJson("5", "Lunch", {routingStepJson(1, "hangup", "")})});
        // 00:00–08:00 Home, 08:00–12:00 Office, 12:00–13:00 Lunch, 14:00–18:00 Office, 18:00–midnight Home.
        plan->setTimeline({timelineEntryJson(berlinAt(0, 0), berlinAt(8, 0), "8", "Home"),
                           timelineEntryJson(berlinAt(8, 0), berlinAt(12, 0), "7", "Office"),
                           timelineEntryJson(berlinAt(12, 0), berlinAt(13, 0), "5", "Lunch"),
                           timelineEntryJson(berlinAt(14, 0), berlinAt(18, 0), "7", "Office"),
                           timelineEntryJson(berlinAt(18, 0), QDate(2024, 6, 4).startOfDay(kBerlin), "8", "Home")});
        // Called again at 567 to replace routes that a test has overridden with server.rest.
        installNumberingPlanSite(server, plan);

        for (const QString &name :
             {QVNumberingDataDidUpdateNotification, QVNumberingDataFailedToUpdateNotification,
              QVTodaysScheduleDidUpdateNotification, QVTodaysScheduleFailedToUpdateNotification}) {
            NotificationCenter::defaultCenter().addObserver(name, &context, [this](const Notification &n) {
                posts.append(n.name);
                // Records the sender so tests can check that each post came from their own
                // manager.
                objects.append(n.object.value<QVNumberingPlanDataManager *>());
                // The hook runs after the post is recorded, so it sees the manager's state as
                // observers do.
                if (onPost)
                    onPost(n);
            });
        }
    }
    void TearDown() override
    {
        // Removing by context also drops the token-invalid observer added in the expired-token
        // test, which uses the same context.
        NotificationCenter::defaultCenter().removeObserver(&context);
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }

    // The default token is what the server expects to see in the app-token header; a null token is
    // used for the tokenless case.
    std::shared_ptr<QVXUserProfile> makeProfile(const QString &token = "tok-np")
    {
        auto p = std::make_shared<QVXUserProfile>();
        p->setServer("pbx.example.com");
        p->setExtension("201");
        p->setNetworkToken(token);
        return p;
    }

    // A manager whose clock stands at `now` (changed by assigning it), read in `zone`.
    std::unique_ptr<QVNumberingPlanDataManager> makeManager(const QTimeZone &zone = kBerlin,
                                                            std::shared_ptr<QVXUserProfile> p = nullptr)
    {
        // create returns null for a null profile (checked at 616), so the fallback profile keeps
        // it non-null here.
        auto m = QVNumberingPlanDataManager::create(p ? p : makeProfile());
        // The lambda reads `now` on every call, so assigning `now` affects the next load without
        // building a new manager.
        m->setClock(LocalClock([this] { return now; }, zone));
        return m;
    }

    testing::AssertionResult waitForPosts(qsizetype n)
    {
        // Waits up to 30000 ms for at least n posts and returns an AssertionResult, so a timeout
        // message reaches the caller's ASSERT.
        return waitFor("the posted notification count", [&] { return posts.size(); }, testing::Ge(n), 30000);
    }

    void fullLoad(QVNumberingPlanDataManager &m)
    {
        const qsizetype before = posts.size();
        m.refreshTimeSlotsAndStatuses();
        // A full refresh is expected to post twice: the form notification and then the schedule
        // one.
        ASSERT_TRUE(waitForPosts(before + 2));
    }

    void scheduleLoad(QVNumberingPlanDataManager &m)
    {
        const qsizetype before = posts.size();
        m.refreshSchedules();
        ASSERT_TRUE(waitForPosts(before + 1));
    }

    FakePlatformServer server;
    std::shared_ptr<FakeNumberingPlan> plan = std::make_shared<FakeNumberingPlan>();
    QObject context;
    QStringList posts;
    QList<QVNumberingPlanDataManager *> objects;
    std::function<void(const Notification &)> onPost;
    // 10:00 falls inside the 08:00–12:00 Office entry, so the default status in force is "7".
    QDateTime now = berlinAt(10, 0);
};

} // namespace

TEST_F(NumberingPlanManagerTest, FullLoadIsFormThenScheduleWithTheirNotifications)
{
    auto m = makeManager();
    // What observers see when each notification arrives.
    QList<bool> scheduleAbsent;
    // At the form notification the schedule is not yet loaded (true); at the schedule notification
    // it is (false).
    onPost = [&](const Notification &) { scheduleAbsent.append(!m->schedules().has_value()); };
    fullLoad(*m);

    EXPECT_EQ(posts, QStringList({QVNumberingDataDidUpdateNotification, QVTodaysScheduleDidUpdateNotification}));
    EXPECT_EQ(objects, QList<QVNumberingPlanDataManager *>({m.get(), m.get()}));
    EXPECT_EQ(scheduleAbsent, QList<bool>({true, false}));

    ASSERT_EQ(m->timeSlots().size(), 1);
    EXPECT_EQ(m->timeSlots().at(0).matchingStatusId(), "7");
    ASSERT_EQ(m->statuses().size(), 3);
    EXPECT_TRUE(m->statuses().at(0).normalRouting().at(0).dialDeskAndSoft());
    EXPECT_EQ(m->ownerId(), "12");
    ASSERT_TRUE(m->schedules().has_value());
    // One schedule for each of the five timeline entries.
    EXPECT_EQ(m->schedules()->size(), 5);
    EXPECT_EQ(m->currentModeStatusId(), "7");
    EXPECT_TRUE(m->simpleModeStatusId().isEmpty());
    EXPECT_TRUE(m->forwardToNumber().isEmpty());

    const QList<RecordedRequest> requests = server.requests();
    // Exactly two requests are made, the form and then the schedule, and nothing else.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests.at(0).method, "GET");
    EXPECT_EQ(requests.at(0).path, "/RESTful/index.php/get/ziduzazadarodizi/schedule/view/form");
    EXPECT_EQ(requests.at(0).header("X-zelvo-App-Token"), "tok-np");
    EXPECT_EQ(requests.at(1).method, "GET");
    EXPECT_EQ(requests.at(1).path, "/RESTful/index.php/get/ziduzazadarodizi/schedule");
    EXPECT_EQ(requests.at(1).parameter("ignoreoverride"), "0");
    // todaystart is Berlin midnight of the clock's day, and todayend is the next midnight minus
    // one second, both in epoch seconds; on a 24-hour day that is a span of 86399.
    EXPECT_EQ(requests.at(1).parameter("todaystart"),
              QString::number(QDate(2024, 6, 3).startOfDay(kBerlin).toSecsSinceEpoch()));
    EXPECT_EQ(requests.at(1).parameter("todayend"),
              QString::number(QDate(2024, 6, 4).startOfDay(kBerlin).toSecsSinceEpoch() - 1));
    EXPECT_EQ(requests.at(1).header("X-zelvo-Mobile"), "1");
}

TEST_F(NumberingPlanManagerTest, StatusInForceAtChosenInstants)
{
    struct Case {
        QDateTime at;
        QString expected; // null: none in force
        const char *label;
    };
    // 12:00 is covered by both 08–12 and 12–13, and the entry listed later wins. 13:00:59 still
    // counts as 13:00, the end minute of Lunch. 13:30 lies in the gap, so the status is null.
    const Case cases[] = {
        {berlinAt(7, 59), "8", "inside the first entry"},
        {berlinAt(11, 59), "7", "inside"},
        {berlinAt(12, 0), "5", "two entries cover 12:00: the later wins"},
        {QDateTime(QDate(2024, 6, 3), QTime(13, 0, 59), kBerlin), "5", "the end's minute still counts"},
        {berlinAt(13, 30), QString(), "between entries"},
        {berlinAt(21, 45), "8", "the evening after a midnight end"},
        {berlinAt(23, 59), "8", "the day's last minute"},
    };
    for (const Case &c : cases) {
        now = c.at;
        // A fresh manager for each case, because a schedule load with no covering entry keeps
        // whatever status it had before (see 416).
        auto m = makeManager();
        scheduleLoad(*m);
        EXPECT_EQ(m->currentModeStatusId(), c.expected) << c.label;
        // Checks null as well as the value, since "none in force" must be a null string.
        EXPECT_EQ(m->currentModeStatusId().isNull(), c.expected.isNull()) << c.label;
    }

    // Before the first entry and after the last one of a day that ends early.
    plan->setTimeline({timelineEntryJson(berlinAt(8, 0), berlinAt(12, 0), "7", "Office"),
                       timelineEntryJson(berlinAt(14, 0), berlinAt(18, 0), "7", "Office")});
    for (const QDateTime &at : {berlinAt(7, 0), berlinAt(18, 1)}) {
        now = at;
        auto m = makeManager();
        scheduleLoad(*m);
        EXPECT_TRUE(m->currentModeStatusId().isNull()) << at.toString().toStdString();
    }
}

TEST_F(NumberingPlanManagerTest, TheClocksZoneDecidesTheTimeOfDay)
{
    // 2024-03-10 in New York: the clocks go from 02:00 EST to 03:00 EDT. Entries 00:00–03:30 and 03:30–
    // midnight local; at 07:45 UTC it is 03:45 EDT (02:45 by standard time).
    const QDate day(2024, 3, 10);
    // Both entries are given in New York local time, and the second ends at the next local
    // midnight.
    plan->setTimeline({timelineEntryJson(day.startOfDay(kNewYork), QDateTime(day, QTime(3, 30), kNewYork), "8", "Home"),
                       timelineEntryJson(QDateTime(day, QTime(3, 30), kNewYork), day.addDays(1).startOfDay(kNewYork),
                                         "7", "Office")});
    now = QDateTime(day, QTime(7, 45), Qt::UTC);
    auto m = makeManager(kNewYork);
    scheduleLoad(*m);
    EXPECT_EQ(m->currentModeStatusId(), "7");
    // The second entry's end, the next midnight, is shown as "00:00".
    EXPECT_EQ(m->schedules()->at(1).endTime().stringRepresentation(), "00:00");
    // The 23-hour day is what the request asked for.
    const RecordedRequest r = server.lastRequest();
    // The spring-forward day has 23 hours, so end minus start is 23 × 3600 − 1 = 82799 seconds.
    EXPECT_EQ(r.parameter("todayend").toLongLong() - r.parameter("todaystart").toLongLong(), 23 * 3600 - 1);

    // Read in Berlin the same entries are 06:00–08:30 and 08:30–05:00 (the next morning): an end before the
    // start runs to the end of the day, so at 08:45 the second entry is in force.
    auto inBerlin = makeManager(kBerlin);
    scheduleLoad(*inBerlin);
    ASSERT_EQ(inBerlin->schedules()->size(), 2);
    EXPECT_EQ(inBerlin->schedules()->at(0).startTime().stringRepresentation(), "06:00");
    EXPECT_EQ(inBerlin->schedules()->at(0).endTime().stringRepresentation(), "08:30");
    EXPECT_EQ(inBerlin->schedules()->at(1).endTime().stringRepresentation(), "05:00");
    EXPECT_EQ(inBerlin->currentModeStatusId(), "7");
    // 07:00 UTC is 08:00 in Berlin on this day, before the 08:30 start of the second entry; the
    // same manager reloads and reads the new `now`.
    now = QDateTime(day, QTime(7, 0), Qt::UTC);
    scheduleLoad(*inBerlin);
    EXPECT_EQ(inBerlin->currentModeStatusId(), "8") << "08:00 in Berlin";
}

TEST_F(NumberingPlanManagerTest, AScheduleWithoutACoveringEntryKeepsTheStatusAndAFormLoadClearsIt)
{
    auto m = makeManager();
    fullLoad(*m);
    EXPECT_EQ(m->currentModeStatusId(), "7");
    // On the same manager, move into the 13:00–14:00 gap.
    now = berlinAt(13, 30);
    scheduleLoad(*m);
    EXPECT_EQ(m->currentModeStatusId(), "7") << "no entry covers 13:30: the status stays";
    fullLoad(*m);
    EXPECT_TRUE(m->currentModeStatusId().isNull()) << "the form cleared it and no entry set it again";
}

TEST_F(NumberingPlanManagerTest, SimpleModeSkipsTheWalk)
{
    // The fake reports override id "77" and simple-mode status "9".
    plan->setOverride("9", "77");
    plan->setSimpleMode(true);
    auto m = makeManager();
    fullLoad(*m);
    EXPECT_EQ(m->simpleModeStatusId(), "9");
    EXPECT_EQ(m->overrideId(), "77");
    // In simple mode no status is taken from the timeline, but all five schedules are still
    // loaded.
    EXPECT_TRUE(m->currentModeStatusId().isNull());
    ASSERT_TRUE(m->schedules().has_value());
    EXPECT_EQ(m->schedules()->size(), 5);
}

TEST_F(NumberingPlanManagerTest, ForwardAllOnAndOffAgain)
{
    // Cleared first so that the check at 468 shows the schedule load wrote the number.
    StandardDefaults().remove(QVNumberingPlanDataManager::kForwardNumberKey);
    auto m = makeManager();
    fullLoad(*m);
    ASSERT_EQ(m->ownerId(), "12");
    EXPECT_TRUE(m->overrideId().isNull());

    // On: the forwarding sheet's request, then a schedule reload.
    RecordingRequestDelegate delegate;
    // The create call is given token, owner "12" and the target number; the ASSERT on the next
    // line covers a null result.
    auto create = QVXNetworkTokenRequest::create<QVXCreateForwardingRequest>(m->requestToken(), m->ownerId(),
                                                                             QStringLiteral("98765"));
    ASSERT_TRUE(create);
    create->setDelegate(&delegate);
    create->start();
    ASSERT_TRUE(delegate.waitForOutcomes(1));
    ASSERT_TRUE(delegate.last().success);
    const RecordedRequest sent = server.lastRequest();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/RESTful/index.php/post/numberingplan/numbercallforward");
    // The body carries the owner as number_id, the target as call_forward, and overwrite "1".
    EXPECT_EQ(sent.parameters(), (QVariantMap{{"number_id", "12"}, {"call_forward", "98765"}, {"overwrite", "1"}}));
    EXPECT_EQ(sent.header("X-zelvo-App-Token"), "tok-np");

    scheduleLoad(*m);
    EXPECT_EQ(m->forwardToNumber(), "98765");
    // The fake plan reports the new forward under override id "345".
    EXPECT_EQ(m->overrideId(), "345");
    EXPECT_FALSE(m->schedules().has_value()) << "while all calls are forwarded there is no timeline";
    EXPECT_EQ(StandardDefaults().string(QVNumberingPlanDataManager::kForwardNumberKey), "98765");

    // A full load clears the number at once; the schedule brings it back.
    QStringList numbersSeen;
    // The hook records the number at each post: the form load clears it (null), and the schedule
    // load that follows restores it.
    onPost = [&](const Notification &) { numbersSeen.append(m->forwardToNumber()); };
    fullLoad(*m);
    EXPECT_EQ(numbersSeen, QStringList({QString(), "98765"}));
    onPost = nullptr;

    // Off.
    auto remove = QVXNetworkTokenRequest::create<QVXDeleteForwardingRequest>(m->requestToken(), m->overrideId());
    ASSERT_TRUE(remove);
    remove->setDelegate(&delegate);
    remove->start();
    ASSERT_TRUE(delegate.waitForOutcomes(2));
    ASSERT_TRUE(delegate.last().success);
    EXPECT_EQ(server.lastRequest().path, "/RESTful/index.php/delete/numberingplan/numbercallforward/345");
    EXPECT_TRUE(server.lastRequest().parameters().isEmpty());
    EXPECT_FALSE(plan->isForwarding());

    scheduleLoad(*m);
    EXPECT_TRUE(m->forwardToNumber().isEmpty());
    EXPECT_TRUE(m->overrideId().isNull());
    ASSERT_TRUE(m->schedules().has_value());
    EXPECT_EQ(m->schedules()->size(), 5);
    EXPECT_EQ(m->currentModeStatusId(), "7");
    // The stored number stays at its last non-empty value.
    EXPECT_EQ(StandardDefaults().string(QVNumberingPlanDataManager::kForwardNumberKey), "98765");

    // Six posts in order: full load (2), schedule after switching on (1), full load (2), schedule
    // after switching off (1). The forwarding requests themselves post nothing.
    EXPECT_EQ(posts,
              QStringList({QVNumberingDataDidUpdateNotification, QVTodaysScheduleDidUpdateNotification,
                           QVTodaysScheduleDidUpdateNotification, QVNumberingDataDidUpdateNotification,
                           QVTodaysScheduleDidUpdateNotification, QVTodaysScheduleDidUpdateNotification}));

    // Clearing a forward that is no longer there is a failure the sheet hears of.
    auto again = QVXNetworkTokenRequest::create<QVXDeleteForwardingRequest>(m->requestToken(), QStringLiteral("345"));
    again->setDelegate(&delegate);
    again->start();
    ASSERT_TRUE(delegate.waitForOutcomes(3));
    EXPECT_FALSE(delegate.last().success);
}

TEST_F(NumberingPlanManagerTest, AForwardIdIsOneEncodedPathSegment)
{
    // The override id contains a slash, a space and a question mark.
    plan->setForward("5550100", "7/8 ?9");
    auto m = makeManager();
    fullLoad(*m);
    ASSERT_EQ(m->overrideId(), "7/8 ?9");
    EXPECT_EQ(m->forwardToNumber(), "5550100");

    RecordingRequestDelegate delegate;
    auto remove = QVXNetworkTokenRequest::create<QVXDeleteForwardingRequest>(m->requestToken(), m->overrideId());
    remove->setDelegate(&delegate);
    remove->start();
    ASSERT_TRUE(delegate.waitForOutcomes(1));
    EXPECT_TRUE(delegate.last().success);
    const RecordedRequest r = server.lastRequest();
    // Each of those characters is percent-encoded, so the server sees one segment and captures it
    // decoded.
    EXPECT_EQ(r.path, "/RESTful/index.php/delete/numberingplan/numbercallforward/7%2F8%20%3F9");
    EXPECT_EQ(r.captures, QStringList({"7/8 ?9"}));
    EXPECT_FALSE(plan->isForwarding());
}

TEST_F(NumberingPlanManagerTest, MalformedRepliesLeaveThePreviousPlanInPlace)
{
    // A forward is set so the checks below can show that failures also leave the forward number
    // and override id as they were.
    plan->setForward("98765", "345");
    auto m = makeManager();
    fullLoad(*m);
    ASSERT_EQ(m->timeSlots().size(), 1);
    ASSERT_EQ(m->forwardToNumber(), "98765");

    // A truncated body, a top-level array, a non-array viewableTimeSlots, HTTP 500, and a reply
    // cut off after 5 bytes.
    const QList<FakeResponse> badForms = {
        FakeResponse::jsonText("{\"viewableTimeSlots\": [{\"slot_name\": "),
        FakeResponse::json(QJsonArray{QJsonObject{}}),
        FakeResponse::json(QJsonObject{{"viewableTimeSlots", "none"}}),
        FakeResponse::status(500, "{}"),
        FakeResponse::json(QJsonObject{{"viewableTimeSlots", QJsonArray()}}).cutOffAfter(5),
    };
    for (const FakeResponse &bad : badForms) {
        server.rest("GET", "get/ziduzazadarodizi/schedule/view/form", bad);
        const qsizetype before = posts.size();
        const int requestsBefore = server.requestCount();
        m->refreshTimeSlotsAndStatuses();
        ASSERT_TRUE(waitForPosts(before + 1));
        EXPECT_EQ(posts.last(), QVNumberingDataFailedToUpdateNotification);
        // For 50 ms there is no further post or request: a failed form does not go on to load the
        // schedule, and the earlier plan stays as it was.
        tarnel::test::nothingHappensFor(50, "Nothing more is asked after the failed form", [&] {
            return posts.size() == (before + 1) && server.requestCount() == (requestsBefore + 1)
                && m->timeSlots().size() == 1 && m->statuses().size() == 3 && m->ownerId() == "12"
                && m->forwardToNumber() == "98765" && m->overrideId() == "345";
        });
        EXPECT_EQ(posts.size(), before + 1) << "a failed form goes on to no schedule";
        EXPECT_EQ(server.requestCount(), requestsBefore + 1);
        EXPECT_EQ(m->timeSlots().size(), 1);
        EXPECT_EQ(m->statuses().size(), 3);
        EXPECT_EQ(m->ownerId(), "12");
        EXPECT_EQ(m->forwardToNumber(), "98765");
        EXPECT_EQ(m->overrideId(), "345");
    }

    // Clearing the forward and reinstalling the routes undoes the server.rest override of the
    // form.
    plan->clearForward();
    installNumberingPlanSite(server, plan);
    scheduleLoad(*m);
    ASSERT_EQ(m->schedules()->size(), 5);
    ASSERT_EQ(m->currentModeStatusId(), "7");
    // Broken JSON, a timeline that is an object, and a top-level string.
    for (const FakeResponse &bad :
         {FakeResponse::jsonText("{\"timeline\": [}"), FakeResponse::json(QJsonObject{{"timeline", QJsonObject{}}}),
          FakeResponse::json(QJsonValue("schedule"))}) {
        server.rest("GET", "get/ziduzazadarodizi/schedule", bad);
        // At 12:30 a good reply would give Lunch ("5"), so staying at "7" shows the failed reply
        // changed nothing.
        now = berlinAt(12, 30);
        scheduleLoad(*m);
        EXPECT_EQ(posts.last(), QVTodaysScheduleFailedToUpdateNotification);
        EXPECT_EQ(m->schedules()->size(), 5);
        EXPECT_EQ(m->currentModeStatusId(), "7");
    }
}

TEST_F(NumberingPlanManagerTest, AnExpiredTokenFailsTheLoadAndIsReported)
{
    // A 401 on the form must produce both the failure notification and exactly one token-invalid
    // notification.
    server.rest("GET", "get/ziduzazadarodizi/schedule/view/form", FakeResponse::status(401));
    int invalid = 0;
    NotificationCenter::defaultCenter().addObserver(QVXTokenInvalidNotification, &context,
                                                    [&](const Notification &) { ++invalid; });
    auto m = makeManager();
    m->refreshTimeSlotsAndStatuses();
    ASSERT_TRUE(waitForPosts(1));
    EXPECT_EQ(posts, QStringList({QVNumberingDataFailedToUpdateNotification}));
    EXPECT_EQ(invalid, 1);
}

TEST_F(NumberingPlanManagerTest, WithoutPermissionOrTokenNothingIsRequested)
{
    LogCapture log;
    auto refused = makeProfile();
    // With NumberingPlan set to "0", both refresh calls log their refusal instead of sending a
    // request.
    refused->setAclPermission({{"NumberingPlan", "0"}});
    auto m = makeManager(kBerlin, refused);
    m->refreshTimeSlotsAndStatuses();
    m->refreshSchedules();
    EXPECT_TRUE(log.contains("-[QVNumberingPlanDataManager refreshTimeSlotsAndStatuses] - "
                             "!self.userProfile.allowNumberingPlan"));
    EXPECT_TRUE(log.contains("-[QVNumberingPlanDataManager refreshSchedules] - !self.userProfile.allowNumberingPlan"));

    // With a null token the refresh calls send nothing either.
    auto tokenless = makeManager(kBerlin, makeProfile(QString()));
    tokenless->refreshTimeSlotsAndStatuses();
    tokenless->refreshSchedules();

    // For 100 ms neither refused manager sends a request or posts any notification, including a
    // failure one.
    tarnel::test::nothingHappensFor(100, "Nothing is sent without a token, and nothing is announced",
                                    [&] { return server.requestCount() == 0 && posts.isEmpty(); });
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(posts.isEmpty());
    EXPECT_EQ(QVNumberingPlanDataManager::create(nullptr), nullptr);
}
