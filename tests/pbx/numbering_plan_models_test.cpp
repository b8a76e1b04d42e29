// The numbering plan's models: times of day and today's schedule entries (read in fixed time zones, on the
// days the clocks move too), the six kinds of time period, and the positions of routing steps.
#include "pbx/QVRoutingStep.h"
#include "pbx/QVStatus.h"
#include "pbx/ZelvoSchedule.h"
#include "pbx/ZelvoTimePeriod.h"
#include "pbx/ZelvoTimeString.h"
#include "pbx/ZelvoTimeslot.h"
#include "support/FakeNumberingPlan.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

QTimeZone modelsZone(const char *id) { return QTimeZone(QByteArray(id)); }

QDateTime modelsUtc(int y, int mo, int d, int h, int mi, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

LocalClock modelsClockIn(const char *zone) { return LocalClock::fixed(modelsUtc(2024, 1, 1, 0, 0), modelsZone(zone)); }

const QLocale kGerman(QLocale::German, QLocale::Germany);

} // namespace

// ---- times of day -------------------------------------------------------------------------------------------

TEST(ZelvoTimeStringTest, ComparesToTheMinuteBothWaysInclusive)
{
    struct Case {
        const char *a;
        const char *b;
        bool earlierOrEqual;
        bool laterOrEqual;
    };
    // When either side fails to parse, both methods give false, so text that is no time of day is
    // never earlier, later or equal. "23:59" against "00:00" shows there is no wrap past midnight:
    // 23:59 is simply later. "24:00" and "12:60" are out of range and count as unparsable, as does
    // "7" with no minute.
    const Case cases[] = {
        {"12:00", "12:00", true, true}, // equal times satisfy both
        {"9:05", "09:10", true, false}, // unpadded hour
        {"09:10", "9:05", false, true},   {"23:59", "00:00", false, true},
        {"8:0", "08:00", true, true},                                       // the same time written two ways
        {"00:00", "23:59", true, false},  {"ab:00", "12:00", false, false}, // no time of day: compares with nothing
        {"12:00", "24:00", false, false}, {"12:60", "12:00", false, false},
        {"7", "07:00", false, false}, // no minute
    };
    for (const Case &c : cases) {
        const ZelvoTimeString a{QString::fromLatin1(c.a)};
        const ZelvoTimeString b{QString::fromLatin1(c.b)};
        EXPECT_EQ(a.isEarlierThanOrEqualTo(b), c.earlierOrEqual) << c.a << " <= " << c.b;
        EXPECT_EQ(a.isLaterThanOrEqualTo(b), c.laterOrEqual) << c.a << " >= " << c.b;
    }
}

// The text is kept as given, so "9:5" stays "9:5", while dateReperesentation parses it to 09:05. A
// third colon field such as seconds is ignored by hour() and minute(). A null input gives null
// parts, not empty ones, and an invalid QTime.
TEST(ZelvoTimeStringTest, SplitsTextAtTheColonAndKeepsItAsGiven)
{
    const ZelvoTimeString padded{QStringLiteral("09:30")};
    EXPECT_EQ(padded.hour(), "09");
    EXPECT_EQ(padded.minute(), "30");
    EXPECT_EQ(padded.stringRepresentation(), "09:30");
    EXPECT_EQ(ZelvoTimeString(QStringLiteral("9:5")).stringRepresentation(), "9:5");
    EXPECT_EQ(ZelvoTimeString(QStringLiteral("9:5")).dateReperesentation(), QTime(9, 5));
    const ZelvoTimeString seconds{QStringLiteral("18:45:10")};
    EXPECT_EQ(seconds.hour(), "18");
    EXPECT_EQ(seconds.minute(), "45");
    const ZelvoTimeString absent{QString()};
    EXPECT_TRUE(absent.hour().isNull());
    EXPECT_TRUE(absent.minute().isNull());
    EXPECT_FALSE(absent.dateReperesentation().isValid());
    // The two-argument form joins hour and minute with a colon and pads neither, so "7" and "05"
    // describe "7:05", not "07:05".
    EXPECT_EQ(ZelvoTimeString(QStringLiteral("7"), QStringLiteral("05")).description(), "7:05");
}

// Built from a QDateTime, the string is the wall time in the clock's zone, with seconds dropped
// rather than rounded: 11:59:40 in Berlin gives "11:59".
TEST(ZelvoTimeStringTest, DateGivesTheLocalTimeOfDayWithoutSeconds)
{
    struct Case {
        const char *zone;
        QDateTime instant;
        const char *expected;
    };
    // Instants are written in UTC wherever the local wall time would be missing or repeated. 18:29
    // UTC plus Kolkata's 5:30 offset gives 23:59. 07:00 UTC on New York's spring day is 03:00 EDT,
    // the first minute after the skipped hour.
    const Case cases[] = {
        {"Europe/Berlin", QDateTime(QDate(2024, 6, 3), QTime(11, 59, 40), modelsZone("Europe/Berlin")), "11:59"},
        // Spring forward in Berlin: 01:59:59 UTC is 03:59 CEST, one second after 00:59:59 UTC = 01:59 CET.
        {"Europe/Berlin", modelsUtc(2024, 3, 31, 0, 59, 59), "01:59"},
        {"Europe/Berlin", modelsUtc(2024, 3, 31, 1, 0, 0), "03:00"},
        // Fall back in New York: 01:30 happens twice, in EDT and then in EST.
        {"America/New_York", modelsUtc(2024, 11, 3, 5, 30), "01:30"},
        {"America/New_York", modelsUtc(2024, 11, 3, 6, 30), "01:30"},
        {"America/New_York", modelsUtc(2024, 3, 10, 7, 0), "03:00"},
        {"Asia/Kolkata", modelsUtc(2024, 1, 1, 18, 29), "23:59"},
    };
    // The expected text comes from now() read in the case's zone. The two New York instants an
    // hour apart both read "01:30", so the text alone cannot tell EDT from EST.
    for (const Case &c : cases) {
        const LocalClock clock = LocalClock::fixed(c.instant, modelsZone(c.zone));
        EXPECT_EQ(ZelvoTimeString(clock.now()).stringRepresentation(), c.expected) << c.zone;
    }
}

// ---- schedule entries ---------------------------------------------------------------------------------------

TEST(ZelvoScheduleTest, EntriesFromInstantsReadInTheClocksZone)
{
    // start and end are instants that may be written in any zone; startTime and endTime are the
    // wall times expected in the clock's zone.
    struct Case {
        const char *zone;
        QDateTime start;
        QDateTime end;
        const char *startTime;
        const char *endTime;
    };
    const QTimeZone berlin = modelsZone("Europe/Berlin");
    const QTimeZone newYork = modelsZone("America/New_York");
    // The second case shows the conversion: 08:00 CEST is 06:00 UTC, which is 02:00 EDT, so the
    // same JSON reads "02:00" to "06:30" under a New York clock. The spring case spans one real
    // hour, 00:30 to 01:30 UTC, yet reads 01:30 to 03:30. On the 23-hour day, 16:00 UTC is 18:00
    // CEST.
    const Case cases[] = {
        {"Europe/Berlin", QDateTime(QDate(2024, 6, 3), QTime(8, 0), berlin),
         QDateTime(QDate(2024, 6, 3), QTime(12, 30), berlin), "08:00", "12:30"},
        // The same instants read in New York.
        {"America/New_York", QDateTime(QDate(2024, 6, 3), QTime(8, 0), berlin),
         QDateTime(QDate(2024, 6, 3), QTime(12, 30), berlin), "02:00", "06:30"},
        // An end at the next local midnight reads "00:00".
        {"Europe/Berlin", QDateTime(QDate(2024, 6, 3), QTime(18, 0), berlin), QDate(2024, 6, 4).startOfDay(berlin),
         "18:00", "00:00"},
        // Across the spring change in Berlin: 01:30 CET to 03:30 CEST is one hour.
        {"Europe/Berlin", modelsUtc(2024, 3, 31, 0, 30), modelsUtc(2024, 3, 31, 1, 30), "01:30", "03:30"},
        // The evening of the 23-hour day ends at midnight too.
        {"Europe/Berlin", modelsUtc(2024, 3, 31, 16, 0), QDate(2024, 4, 1).startOfDay(berlin), "18:00", "00:00"},
        // Across the autumn change in New York: 01:30 EDT to 01:30 EST.
        {"America/New_York", modelsUtc(2024, 11, 3, 5, 30), modelsUtc(2024, 11, 3, 6, 30), "01:30", "01:30"},
        {"America/New_York", QDateTime(QDate(2024, 11, 3), QTime(20, 0), newYork),
         QDate(2024, 11, 4).startOfDay(newYork), "20:00", "00:00"},
    };
    for (const Case &c : cases) {
        const QJsonObject json = timelineEntryJson(c.start, c.end, "7", "Office");
        // The null override id leaves every entry plain, so isOverride() stays null whichever zone
        // reads the instants.
        const ZelvoSchedule entry(json, QString(), modelsClockIn(c.zone), kGerman);
        EXPECT_EQ(entry.startTime().stringRepresentation(), c.startTime) << c.zone << " " << c.startTime;
        EXPECT_EQ(entry.endTime().stringRepresentation(), c.endTime) << c.zone << " " << c.endTime;
        EXPECT_EQ(entry.statusId(), "7");
        EXPECT_EQ(entry.statusName(), "Office");
        EXPECT_TRUE(entry.isOverride().isNull());
    }
}

TEST(ZelvoScheduleTest, DisplayTimesOnlyWithoutBothInstants)
{
    struct Case {
        QJsonObject json;
        const char *startTime;
        const char *endTime;
    };
    // All cases share this status, so statusId must be "3" whichever source the times come from.
    const QJsonObject status{{"status_name", "Home"}, {"id", "3"}};
    // The display pair is used unless both "start" and "end" read as numbers. When both do, they
    // are instants: 1717394400 is 06:00 UTC, 08:00 in Berlin summer time, and they replace the
    // display pair "01:00"/"02:00". A single instant, or a non-numeric text such as "soon", leaves
    // the display times in force. A display end of "00:00" becomes 23:59, while an instant at
    // midnight reads "00:00".
    const Case cases[] = {
        // The display form writes the end of the day "00:00": it becomes 23:59.
        {QJsonObject{{"displaystart", "18:00"}, {"displayend", "00:00"}, {"status", status}}, "18:00", "23:59"},
        {QJsonObject{{"start", 1717394400}, {"displaystart", "08:00"}, {"displayend", "12:00"}, {"status", status}},
         "08:00", "12:00"},
        {QJsonObject{{"end", 1717394400}, {"displaystart", "9:15"}, {"displayend", "10:00"}, {"status", status}},
         "9:15", "10:00"},
        // Numeric texts are instants as well (2024-06-03 06:00 and 10:00 UTC, Berlin summer time).
        {QJsonObject{{"start", "1717394400"},
                     {"end", "1717408800.0"},
                     {"displaystart", "01:00"},
                     {"displayend", "02:00"},
                     {"status", status}},
         "08:00", "12:00"},
        // A start that is no number does not count as one.
        {QJsonObject{{"start", "soon"},
                     {"end", 1717408800},
                     {"displaystart", "07:00"},
                     {"displayend", "08:00"},
                     {"status", status}},
         "07:00", "08:00"},
    };
    for (const Case &c : cases) {
        // The Berlin clock matters only where both instants are numbers; the display times are
        // taken as written.
        const ZelvoSchedule entry(c.json, QString(), modelsClockIn("Europe/Berlin"), kGerman);
        EXPECT_EQ(entry.startTime().stringRepresentation(), c.startTime);
        EXPECT_EQ(entry.endTime().stringRepresentation(), c.endTime);
        EXPECT_EQ(entry.statusId(), "3");
    }
}

TEST(ZelvoScheduleTest, ActiveSlotsGiveIdsAndShortTimeRanges)
{
    const QTimeZone berlin = modelsZone("Europe/Berlin");
    const auto at = [&](int h, int m) { return QDateTime(QDate(2024, 6, 3), QTime(h, m), berlin); };
    // The text value between the two slots is not an object and is skipped, so only slots "3" and
    // "4" appear.
    const QJsonObject json =
        timelineEntryJson(at(8, 0), at(17, 0), "7", "Office",
                          QJsonArray{activeSlotJson("3", at(8, 0), at(12, 0)), QJsonValue("not a slot"),
                                     activeSlotJson("4", at(13, 0), at(17, 0))});
    // Override id "9" differs from the entry's status "7", so the entry stays plain and lists its
    // active slots.
    const ZelvoSchedule entry(json, QStringLiteral("9"), modelsClockIn("Europe/Berlin"), kGerman);
    EXPECT_EQ(entry.timeSlotIds(), QStringList({"3", "4"}));
    EXPECT_EQ(entry.timePeriods(), QStringList({"08:00 - 12:00", "13:00 - 17:00"}));
    EXPECT_TRUE(entry.isOverride().isNull());

    // The user's locale decides the short form.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // The expected text is built with QLocale's own short format rather than written as a literal,
    // so it does not depend on the platform's locale data.
    const ZelvoSchedule inEnglish(json, QString(), modelsClockIn("Europe/Berlin"), english);
    EXPECT_EQ(inEnglish.timePeriods().value(0),
              english.toString(QTime(8, 0), QLocale::ShortFormat) + " - "
                  + english.toString(QTime(12, 0), QLocale::ShortFormat));

    // With no status and no active slots, both lists are empty and the status id is null.
    const ZelvoSchedule bare(QJsonObject{{"displaystart", "08:00"}, {"displayend", "09:00"}}, QString(),
                             modelsClockIn("Europe/Berlin"), kGerman);
    EXPECT_TRUE(bare.timeSlotIds().isEmpty());
    EXPECT_TRUE(bare.timePeriods().isEmpty());
    EXPECT_TRUE(bare.statusId().isNull());
}

TEST(ZelvoScheduleTest, TheOverridesEntryNamesItsOwnRange)
{
    const QTimeZone newYork = modelsZone("America/New_York");
    const auto at = [&](int h, int m) { return QDateTime(QDate(2024, 6, 3), QTime(h, m), newYork); };
    const QJsonObject json =
        timelineEntryJson(at(9, 30), at(11, 0), "9", "Away", QJsonArray{activeSlotJson("3", at(8, 0), at(12, 0))});

    // The entry's status "9" equals the override id, so the entry is the override. Its active slot
    // "3" is replaced by the single id "-1", and its period becomes the entry's own 09:30 - 11:00
    // instead of the slot's 08:00 - 12:00.
    const ZelvoSchedule overridden(json, QStringLiteral("9"), modelsClockIn("America/New_York"), kGerman);
    EXPECT_EQ(overridden.timeSlotIds(), QStringList({"-1"}));
    EXPECT_EQ(overridden.timePeriods(), QStringList({"09:30 - 11:00"}));
    // isOverride is text rather than a bool: "yes" marks the override, and a null string means not
    // one.
    EXPECT_EQ(overridden.isOverride(), "yes");

    // A display-form entry's own range comes from its display times.
    const ZelvoSchedule display(
        QJsonObject{{"displaystart", "18:00"}, {"displayend", "00:00"}, {"status", QJsonObject{{"id", "9"}}}},
        QStringLiteral("9"), modelsClockIn("America/New_York"), kGerman);
    // The own range of a display-form override also turns the "00:00" end into 23:59.
    EXPECT_EQ(display.timePeriods(), QStringList({"18:00 - 23:59"}));

    // A null and an empty override id both leave the same entry plain, with slot id "3", although
    // its status is "9".
    for (const QString &none : {QString(), QStringLiteral("")}) {
        const ZelvoSchedule plain(json, none, modelsClockIn("America/New_York"), kGerman);
        EXPECT_EQ(plain.timeSlotIds(), QStringList({"3"}));
        EXPECT_TRUE(plain.isOverride().isNull());
    }
    // An entry without a status is no override, even for an empty override id.
    const ZelvoSchedule noStatus(QJsonObject{{"displaystart", "08:00"}, {"displayend", "09:00"}}, QString(),
                                 modelsClockIn("America/New_York"), kGerman);
    // The status id and the override id are both null here, yet they do not count as a match.
    EXPECT_TRUE(noStatus.isOverride().isNull());
}

TEST(ZelvoScheduleTest, CoversTimesOfDayWithTheEveningAfterAMidnightEnd)
{
    struct Case {
        const char *start;
        const char *end;
        const char *now;
        bool covers;
    };
    // When the end is later than the start, both ends are included. An end at or before the start,
    // "00:00" included, runs to 23:59 of the same day. So 22:00-02:00 covers 23:00 but not 01:00,
    // and 12:00-12:00 covers 18:00. A start that does not parse covers nothing.
    const Case cases[] = {
        {"08:00", "12:00", "07:59", false},
        {"08:00", "12:00", "08:00", true}, // both ends included
        {"08:00", "12:00", "12:00", true},
        {"08:00", "12:00", "12:01", false},
        {"18:00", "00:00", "21:30", true}, // an end at midnight runs to the end of the day
        {"18:00", "00:00", "23:59", true},
        {"18:00", "00:00", "17:59", false},
        {"18:00", "00:00", "00:00", false}, // ... but not into the small hours before its start
        {"00:00", "00:00", "13:00", true},  // the whole day
        {"22:00", "02:00", "23:00", true},  // an end before the start: to the end of the day
        {"22:00", "02:00", "01:00", false},
        {"12:00", "12:00", "12:00", true},
        {"12:00", "12:00", "18:00", true},
        {"xx:00", "12:00", "10:00", false}, // a start that is no time covers nothing
    };
    for (const Case &c : cases) {
        // A default entry filled only through the setters, so no JSON, clock or locale is
        // involved.
        ZelvoSchedule entry;
        entry.setStartTime(ZelvoTimeString(QString::fromLatin1(c.start)));
        entry.setEndTime(ZelvoTimeString(QString::fromLatin1(c.end)));
        EXPECT_EQ(entry.coversTimeOfDay(ZelvoTimeString(QString::fromLatin1(c.now))), c.covers)
            << c.start << "-" << c.end << " at " << c.now;
    }
}

// ---- time slots and periods ---------------------------------------------------------------------------------

TEST(ZelvoTimePeriodTest, EveryKindOfPeriod)
{
    struct Case {
        const char *label;
        QJsonObject keys;
        unsigned type;
        QStringList days;
        QString dayAppearance;
        QString startTime;
        QString endTime;
        QString startMonth;
        QString endMonth;
    };
    // In these cases "time" alone gives daily, and adding "week" gives weekly. "day" as a range
    // gives monthly by day, keeping only its two ends ("1-15" gives {"1","15"}). A "week" with a
    // ":n" suffix gives monthly by weekday, with the appearance stored one lower: ":2" gives "1"
    // and ":5" gives "4"; the weekdays win over a "day" key. "month" gives yearly and keeps days
    // from "day" or weekdays from "week". Times are padded, so "9:5" becomes "09:05".
    const Case cases[] = {
        {"none", QJsonObject{{"detail_name", "nothing"}}, ZelvoTimePeriod::None, {}, {}, {}, {}, {}, {}},
        {"daily", QJsonObject{{"time", "08:00-12:00"}}, ZelvoTimePeriod::Daily, {}, {}, "08:00", "12:00", {}, {}},
        {"daily unpadded",
         QJsonObject{{"time", "9:5-17:30"}},
         ZelvoTimePeriod::Daily,
         {},
         {},
         "09:05",
         "17:30",
         {},
         {}},
        {"weekly",
         QJsonObject{{"week", "1,3,5"}, {"time", "08:00-12:00"}},
         ZelvoTimePeriod::Weekly,
         {"1", "3", "5"},
         {},
         "08:00",
         "12:00",
         {},
         {}},
        {"monthly by day",
         QJsonObject{{"day", "1-15"}},
         ZelvoTimePeriod::MonthlyByDay,
         {"1", "15"},
         {},
         {},
         {},
         {},
         {}},
        {"monthly by weekday",
         QJsonObject{{"week", "1,3,5:2"}},
         ZelvoTimePeriod::MonthlyByWeekday,
         {"1", "3", "5"},
         "1",
         {},
         {},
         {},
         {}},
        {"fifth weekday",
         QJsonObject{{"week", "0:5"}, {"day", "1-7"}},
         ZelvoTimePeriod::MonthlyByWeekday,
         {"0"},
         "4",
         {},
         {},
         {},
         {}},
        {"yearly",
         QJsonObject{{"month", "3-10"}, {"day", "1-31"}},
         ZelvoTimePeriod::Yearly,
         {"1", "31"},
         {},
         {},
         {},
         "3",
         "10"},
        // Month and week: yearly, keeping the weekdays.
        {"yearly with weekdays",
         QJsonObject{{"month", "12-12"}, {"week", "6,0"}},
         ZelvoTimePeriod::Yearly,
         {"6", "0"},
         {},
         {},
         {},
         "12",
         "12"},
    };
    for (const Case &c : cases) {
        const ZelvoTimePeriod p = ZelvoTimePeriod::timePeriodWithJSON(slotDetailJson(c.keys));
        EXPECT_EQ(p.type(), c.type) << c.label;
        EXPECT_EQ(p.days(), c.days) << c.label;
        EXPECT_EQ(p.dayAppearance(), c.dayAppearance) << c.label;
        // QString equality treats null and empty alike, so nullness is checked on its own. Kinds
        // without an appearance must leave it null, not empty.
        EXPECT_EQ(p.dayAppearance().isNull(), c.dayAppearance.isNull()) << c.label;
        EXPECT_EQ(p.startTime(), c.startTime) << c.label;
        EXPECT_EQ(p.endTime(), c.endTime) << c.label;
        EXPECT_EQ(p.startMonth(), c.startMonth) << c.label;
        EXPECT_EQ(p.endMonth(), c.endMonth) << c.label;
        // None of these kinds sets a year.
        EXPECT_TRUE(p.startYear().isNull()) << c.label;
    }
}

TEST(ZelvoTimePeriodTest, OncePeriodReplacesTheOtherFields)
{
    // The once fields win over all others. Each date-time text is split into year, month, day and
    // hours:minutes, so "2024-05-01 09:00:00" gives "2024", "05", "01" and "09:00", and days holds
    // the start and end day. The "time" and "month" keys are overwritten, but the appearance read
    // from "week" "1:3" ("2") survives.
    const ZelvoTimePeriod p = ZelvoTimePeriod::timePeriodWithJSON(QJsonObject{
        {"once_start", "2024-05-01 09:00:00"},
        {"once_end", "2024-05-03 18:30:00"},
        {"time", "07:00-08:00"},
        {"month", "1-2"},
        {"week", "1:3"},
        {"detail_name", "Trade fair"},
    });
    EXPECT_EQ(p.type(), unsigned(ZelvoTimePeriod::Once));
    EXPECT_EQ(p.startYear(), "2024");
    EXPECT_EQ(p.endYear(), "2024");
    EXPECT_EQ(p.startMonth(), "05");
    EXPECT_EQ(p.endMonth(), "05");
    EXPECT_EQ(p.days(), QStringList({"01", "03"}));
    EXPECT_EQ(p.startTime(), "09:00");
    EXPECT_EQ(p.endTime(), "18:30");
    EXPECT_EQ(p.dayAppearance(), "2") << "an occurrence read from the week stays";
    EXPECT_EQ(p.name(), "Trade fair");
    EXPECT_TRUE(p.owner().isNull());

    // Without the once fields at all the period is an ordinary one.
    EXPECT_EQ(ZelvoTimePeriod::timePeriodWithJSON(QJsonObject{{"time", "08:00-09:00"}}).type(),
              unsigned(ZelvoTimePeriod::Daily));
}

TEST(ZelvoTimePeriodTest, TimesAreStoredAsHoursAndMinutes)
{
    // convertTimeToHourMinute pads and cuts to hours:minutes: "9:5" gives "09:05" and "09:00:00"
    // gives "09:00". In these cases, text without a colon ("0900", "") gives a null string, while
    // "x:y" has a colon but no digits and gives "00:00".
    const std::pair<const char *, QString> cases[] = {
        {"9:5", "09:05"},    {"09:00:00", "09:00"}, {"23:59", "23:59"}, {"0:0", "00:00"},
        {"0900", QString()}, {"", QString()},       {"x:y", "00:00"},
    };
    for (const auto &[in, out] : cases) {
        EXPECT_EQ(ZelvoTimePeriod::convertTimeToHourMinute(QString::fromLatin1(in)), out) << in;
        ZelvoTimePeriod p;
        p.setStartTime(QString::fromLatin1(in));
        // The start set through setStartTime is null exactly when the converted text is null.
        EXPECT_EQ(p.startTime().isNull(), out.isNull()) << in;
    }
    // A default period has kind None; the one-argument constructor sets the kind given.
    EXPECT_EQ(ZelvoTimePeriod().type(), unsigned(ZelvoTimePeriod::None));
    EXPECT_EQ(ZelvoTimePeriod(ZelvoTimePeriod::Yearly).type(), unsigned(ZelvoTimePeriod::Yearly));
}

TEST(ZelvoTimeslotTest, SlotFieldsPeriodsAndTheDefaultPriority)
{
    // The details array holds a bare number between two detail objects. It is skipped, leaving one
    // daily and one weekly period, and the asserts tie the two trailing arguments to priority "5"
    // and matching status "7".
    const QJsonObject json = timeSlotJson(
        "3", "Office hours",
        QJsonArray{slotDetailJson({{"time", "08:00-12:00"}}), QJsonValue(5), slotDetailJson({{"week", "1,2,3,4,5"}})},
        "5", "7");
    const ZelvoTimeslot slot = ZelvoTimeslot::fromJson(json);
    EXPECT_EQ(slot.tid(), "3");
    EXPECT_EQ(slot.name(), "Office hours");
    EXPECT_EQ(slot.desc(), "Office hours slot");
    EXPECT_EQ(slot.owner(), "12");
    EXPECT_EQ(slot.ownerType(), "user");
    EXPECT_EQ(slot.priority(), "5");
    EXPECT_EQ(slot.matchingStatusId(), "7");
    ASSERT_EQ(slot.timePeriods().size(), 2);
    EXPECT_EQ(slot.timePeriods().at(0).type(), unsigned(ZelvoTimePeriod::Daily));
    EXPECT_EQ(slot.timePeriods().at(1).type(), unsigned(ZelvoTimePeriod::Weekly));

    // A missing, empty or null priority each reads as "2147483647", the largest signed 32-bit
    // value.
    for (const QJsonValue &priority : {QJsonValue(QJsonValue::Undefined), QJsonValue(""), QJsonValue()}) {
        QJsonObject entry = timeSlotJson("4", "Nights", {});
        // Undefined stands for leaving the key out, so the first pass checks an absent key rather
        // than an inserted value.
        if (!priority.isUndefined())
            entry.insert("time_slot_priority", priority);
        EXPECT_EQ(ZelvoTimeslot::fromJson(entry).priority(), "2147483647");
    }
    // Numbers where texts are expected read in decimal.
    const ZelvoTimeslot numeric =
        ZelvoTimeslot::fromJson(QJsonObject{{"time_slot_id", 8}, {"time_slot_priority", 2}, {"number_status_id", 7}});
    // JSON numbers for id, priority and status id come back as decimal text, 8 as "8". Without a
    // details key, the period list is empty.
    EXPECT_EQ(numeric.tid(), "8");
    EXPECT_EQ(numeric.priority(), "2");
    EXPECT_EQ(numeric.matchingStatusId(), "7");
    EXPECT_TRUE(numeric.timePeriods().isEmpty());
}

// ---- statuses and routing steps -----------------------------------------------------------------------------

TEST(QVRoutingStepTest, ParameterPositionsOfDialAndVoicemailSteps)
{
    struct Case {
        const char *type;
        const char *parameter;
        unsigned stepType;
        qint64 ringTime;
        bool music;
        bool screening;
        bool mobile;
        std::optional<QStringList> others;
        bool deskAndSoft;
        bool sfb;
        unsigned greeting;
    };
    // Dial parameters are read by comma position: 0 is the ring time, 6 a ";"-list of other
    // numbers (empty gives nullopt), 8 a ";"-list of devices in which the own extension or
    // "{SELFEXT}" turns desk-and-soft on, and 11 the dialSfbAccount flag. In the first case,
    // "20,1,0,0,1" gives 20 with music and mobile on. Voicemail reads position 1: "u" gives
    // greeting 1, "b" gives 2, anything else 0. Hangup and unknown kinds, "Dial" with a capital
    // included, read no position.
    const Case cases[] = {
        {"dial", "20,1,0,0,1,,555;556,,{SELFEXT}", QVRoutingStep::Dial, 20, true, false, true,
         QStringList{"555", "556"}, true, false, 0},
        {"dial", "15,0,1,1,0,x,,y,201", QVRoutingStep::Dial, 15, false, true, false, std::nullopt, true, false, 0},
        {"dial", "15,0,0,0,0,,,,202;203", QVRoutingStep::Dial, 15, false, false, false, std::nullopt, false, false, 0},
        {"dial", "30,0,0,0,0,,0612,,301;{SELFEXT};302,0,0,1", QVRoutingStep::Dial, 30, false, false, false,
         QStringList{"0612"}, true, true, 0},
        // Position 11 counts only with twelve fields or more.
        {"dial", "30,0,0,0,0,,,,,0,1", QVRoutingStep::Dial, 30, false, false, false, std::nullopt, false, false, 0},
        // Flags are on only for exactly "1".
        {"dial", "10,true,01,0,yes,,,,", QVRoutingStep::Dial, 10, false, false, false, std::nullopt, false, false, 0},
        // A short parameter reads its missing positions as empty.
        {"dial", "25", QVRoutingStep::Dial, 25, false, false, false, std::nullopt, false, false, 0},
        {"voicemail", "0,u", QVRoutingStep::Voicemail, 0, false, false, false, std::nullopt, false, false, 1},
        {"voicemail", "0,b,1", QVRoutingStep::Voicemail, 0, false, false, false, std::nullopt, false, false, 2},
        {"voicemail", "0,s", QVRoutingStep::Voicemail, 0, false, false, false, std::nullopt, false, false, 0},
        {"voicemail", "0", QVRoutingStep::Voicemail, 0, false, false, false, std::nullopt, false, false, 0},
        {"hangup", "20,1,1,1,1,,555,,{SELFEXT}", QVRoutingStep::Hangup, 0, false, false, false, std::nullopt, false,
         false, 0},
        // Any other kind stays a bare dial step.
        {"forward", "20,1,1,1,1,,555,,{SELFEXT}", QVRoutingStep::Dial, 0, false, false, false, std::nullopt, false,
         false, 0},
        {"Dial", "20,1", QVRoutingStep::Dial, 0, false, false, false, std::nullopt, false, false, 0},
    };
    for (const Case &c : cases) {
        // Every step gets index 4 and own extension "201", and the device entries at position 8
        // are matched against that extension.
        const QVRoutingStep s = QVRoutingStep::fromJson(routingStepJson(4, c.type, c.parameter), "201");
        const std::string label = std::string(c.type) + " " + c.parameter;
        EXPECT_EQ(s.index(), 4) << label;
        EXPECT_EQ(s.type(), c.stepType) << label;
        EXPECT_EQ(s.dialRingTime(), c.ringTime) << label;
        EXPECT_EQ(s.maskRintoneWithMusic(), c.music) << label;
        EXPECT_EQ(s.dialCallScreening(), c.screening) << label;
        EXPECT_EQ(s.dialMobile(), c.mobile) << label;
        // Compared as optional, so an empty position must give no list at all rather than an empty
        // list.
        EXPECT_EQ(s.dialOtherNum(), c.others) << label;
        EXPECT_EQ(s.dialDeskAndSoft(), c.deskAndSoft) << label;
        EXPECT_EQ(s.dialSfbAccount(), c.sfb) << label;
        EXPECT_EQ(s.vmGreetingType(), c.greeting) << label;
    }
}

TEST(QVRoutingStepTest, OwnExtensionRingsDeskAndSoftOnlyAsAWholeEntry)
{
    // Positions 0 to 7 are filled, so the devices text lands at position 8 with the given
    // extension as the step's own.
    const auto deskAndSoft = [](const char *devices, const QString &extension) {
        return QVRoutingStep::fromJson(routingStepJson(1, "dial", QString("20,0,0,0,0,,,,") + devices), extension)
            .dialDeskAndSoft();
    };
    EXPECT_TRUE(deskAndSoft("201", "201"));
    EXPECT_TRUE(deskAndSoft("300;201", "201"));
    // Matching is on whole ";"-separated entries, so "2010" and "20" do not match "201".
    EXPECT_FALSE(deskAndSoft("2010", "201"));
    EXPECT_FALSE(deskAndSoft("20", "201"));
    EXPECT_FALSE(deskAndSoft("202", "201"));
    // An empty extension does not match an empty device position, while "{SELFEXT}" counts for any
    // extension, even an empty one.
    EXPECT_FALSE(deskAndSoft("", "")) << "an unknown extension matches no empty device entry";
    EXPECT_TRUE(deskAndSoft("{SELFEXT}", ""));
}

TEST(QVRoutingStepTest, RoutingsAreSortedByIndexAndSkipNonObjects)
{
    // The array mixes a text and a number in with the steps, plus one step written by hand with
    // its index as the text "1". Non-objects are dropped and the rest are ordered by index, so 3,
    // "1", 2 come back as 1, 2, 3.
    const QJsonArray steps{routingStepJson(3, "hangup", ""), QJsonValue("step"), QJsonValue(7),
                           QJsonObject{{"step", "1"}, {"step_type", "dial"}, {"parameter", "10,0,0,0,0,,,,201"}},
                           routingStepJson(2, "voicemail", "0,u")};
    const QList<QVRoutingStep> routing = QVRoutingStep::routingFromJson(steps, "201");
    ASSERT_EQ(routing.size(), 3);
    EXPECT_EQ(routing.at(0).index(), 1);
    EXPECT_EQ(routing.at(0).type(), unsigned(QVRoutingStep::Dial));
    EXPECT_TRUE(routing.at(0).dialDeskAndSoft());
    EXPECT_EQ(routing.at(1).index(), 2);
    EXPECT_EQ(routing.at(1).type(), unsigned(QVRoutingStep::Voicemail));
    EXPECT_EQ(routing.at(2).index(), 3);
    EXPECT_EQ(routing.at(2).type(), unsigned(QVRoutingStep::Hangup));
    // A value that is not an array gives an empty list rather than a failure.
    EXPECT_TRUE(QVRoutingStep::routingFromJson(QJsonValue("no list"), "201").isEmpty());

    // A default step has index 0, is a Dial step and has no other-number list.
    const QVRoutingStep fresh;
    EXPECT_EQ(fresh.index(), 0);
    EXPECT_EQ(fresh.type(), unsigned(QVRoutingStep::Dial));
    EXPECT_FALSE(fresh.dialOtherNum().has_value());
}

TEST(QVStatusTest, StatusWithBothRoutings)
{
    // The first array gives its steps out of order, 2 before 1, and comes back sorted as the
    // normal routing; the second array becomes the busy routing.
    const QJsonObject json = numberStatusJson(
        "7", "Office",
        QJsonArray{routingStepJson(2, "voicemail", "0,b"), routingStepJson(1, "dial", "20,0,0,0,0,,,,201")},
        QJsonArray{routingStepJson(1, "hangup", "")});
    // "201" is the own extension given to each step, which is why the dial step to "201" rings
    // desk and soft.
    const QVStatus status = QVStatus::fromJson(json, "201");
    EXPECT_EQ(status.sid(), "7");
    EXPECT_EQ(status.name(), "Office");
    EXPECT_EQ(status.desc(), "Office status");
    ASSERT_EQ(status.normalRouting().size(), 2);
    EXPECT_EQ(status.normalRouting().at(0).index(), 1);
    EXPECT_TRUE(status.normalRouting().at(0).dialDeskAndSoft());
    // Step 2's "0,b" gives greeting type 2.
    EXPECT_EQ(status.normalRouting().at(1).vmGreetingType(), 2u);
    ASSERT_EQ(status.busyRouting().size(), 1);
    EXPECT_EQ(status.busyRouting().at(0).type(), unsigned(QVRoutingStep::Hangup));
}
