// When the SIP library's own timers are due, as the engine's pace follows them.
#include "calling/CorePacer.h"

#include <gtest/gtest.h>

#include <optional>

using namespace tarnel;

namespace {

// Each case arms at most one registration, at most one failed registration and one keep-alive,
// then asks nextDue and requestOutstanding at a single moment.
TEST(EngineTimerSchedule, TheNextDueIsTheFirstOfRefreshRetryAndKeepAlive)
{
    const struct {
        const char *what;
        // A refresh is expected at 90 % of the grant: 60 s gives 54000 ms and 32 s gives 28800 ms.
        std::optional<int> grantAt0;       // seconds, registered at 0
        std::optional<qint64> failedRetry; // ms, failed at 0
        // Keep-alives fall at the anchor plus whole periods: anchor 500 and period 30000 at now
        // 45000 give 60500.
        qint64 keepAliveAnchor;
        // A period of 0 arms no keep-alive in these cases.
        qint64 keepAlivePeriod;
        qint64 now;
        // Empty when nothing is armed, or when the earliest refresh or retry has already come due.
        std::optional<qint64> due;
        // True once now has reached a refresh or retry time, as its request is then taken to be
        // out.
        bool outstanding;
    } cases[] = {
        {"nothing runs", {}, {}, 0, 0, 1000, {}, false},
        {"refresh at 90 % of 60 s", 60, {}, 0, 0, 1000, 54000, false},
        {"refresh at 90 % of 32 s", 32, {}, 0, 0, 0, 28800, false},
        {"refresh due: its request is out", 32, {}, 0, 0, 28800, {}, true},
        {"keep-alive before the refresh", 60, {}, 0, 30000, 1000, 30000, false},
        {"the second keep-alive", 60, {}, 0, 30000, 30000, 54000, false},
        {"keep-alive counted from its anchor", {}, {}, 500, 30000, 45000, 60500, false},
        {"keep-alive just past one", {}, {}, 0, 30000, 30001, 60000, false},
        {"a failed registration's retry", {}, 60000, 0, 0, 100, 60000, false},
        {"retry due", {}, 60000, 0, 0, 60000, {}, true},
        {"retry before a keep-alive", {}, 20000, 0, 30000, 100, 20000, false},
        {"a grant of nothing: no refresh", 0, {}, 0, 0, 100, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EngineTimerSchedule schedule;
        if (c.grantAt0)
            schedule.registered(0, *c.grantAt0);
        if (c.failedRetry)
            schedule.registrationFailed(0, *c.failedRetry);
        schedule.keepAliveArmed(c.keepAliveAnchor, c.keepAlivePeriod);
        // For "the second keep-alive" at 30000, the next keep-alive is 60000 but the refresh is
        // 54000, so 54000 wins.
        EXPECT_EQ(schedule.nextDue(c.now), c.due);
        EXPECT_EQ(schedule.requestOutstanding(c.now), c.outstanding);
    }
}

TEST(EngineTimerSchedule, AnAnswerOrAnEndReplacesWhatWasDue)
{
    EngineTimerSchedule schedule;
    schedule.registered(0, 10);
    // The 10 s grant's refresh came due at 9000.
    EXPECT_TRUE(schedule.requestOutstanding(9000));
    schedule.registered(9100, 10); // the refresh was answered
    EXPECT_FALSE(schedule.requestOutstanding(9100));
    // The new answer restarts the count from 9100: 9100 + 9000 = 18100.
    EXPECT_EQ(schedule.nextDue(9100), 18100);
    schedule.registrationEnded();
    EXPECT_FALSE(schedule.requestOutstanding(20000));
    EXPECT_EQ(schedule.nextDue(20000), std::nullopt);
}

// The smallest of the requested value, the Expires header and every contact's expires parameter
// wins, as with 120, 45 and 300 giving 45. An unreadable value is ignored. A request of 0 takes
// the answer's value, such as 20.
TEST(EngineTimerSchedule, TheGrantIsTheLeastOfWhatWasAskedAndWhatTheAnswerSays)
{
    const struct {
        int requested;
        const char *expires;
        const char *contact;
        int granted;
    } cases[] = {
        {3600, "", "", 3600},
        {3600, "60", "", 60},
        {3600, "", "<sip:1001@192.0.2.1:5060>;expires=32", 32},
        {3600, "120", "<sip:1001@192.0.2.1>;Expires = 45, <sip:1001@192.0.2.9>;expires=300", 45},
        {30, "600", "<sip:1001@192.0.2.1>;expires=900", 30},
        {3600, "soon", "<sip:1001@192.0.2.1>;expires=x", 3600},
        {0, "", "", 0},
        {0, "", "<sip:a@b>;expires=20", 20},
    };
    for (const auto &c : cases) {
        // The contact names the failing case.
        SCOPED_TRACE(c.contact);
        EXPECT_EQ(EngineTimerSchedule::grantedSeconds(c.requested, QString::fromLatin1(c.expires),
                                                      QString::fromLatin1(c.contact)),
                  c.granted);
    }
}

} // namespace
