// The screens' times in one style per kind from the user's locale: a short time never shows seconds, whether
// the side menu's clock, a message bubble's time or a contact's "last seen".
#include "support/TestKit.h"
#include "ui/calls/CallHistory.h"
#include "ui/chat/bubbles/BubbleContent.h"
#include "ui/chat/room/LastSeen.h"
#include "ui/common/DateTimeText.h"
#include "ui/main/SideMenuState.h"
#include "ui/meetme/MeetMeLogic.h"

#include <QDateTime>
#include <QLocale>

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

// The default locale for one test, put back after it.
class DefaultLocale
{
public:
    explicit DefaultLocale(const QLocale &locale) { QLocale::setDefault(locale); }
    ~DefaultLocale() { QLocale::setDefault(m_before); }

private:
    QLocale m_before = QLocale();
};

} // namespace

TEST(DateTimeTextTest, AShortTimeHasNoSecondsInAnyLocale)
{
    for (const char *name : {"C", "en_GB", "en_US", "de_DE", "fr_FR", "ja_JP", "zh_CN", "ar_EG", "pt_BR", "fi_FI",
                             "it_IT", "ko_KR", "ru_RU"}) {
        const QLocale locale(QString::fromLatin1(name));
        const QString format = shortTimeFormat(locale);
        EXPECT_FALSE(format.contains(QLatin1Char('s'))) << name << " " << format.toStdString();
        EXPECT_TRUE(format.contains(QLatin1Char('m'))) << name;
        EXPECT_TRUE(format.contains(QLatin1Char('h')) || format.contains(QLatin1Char('H'))) << name;
        EXPECT_FALSE(shortDateTimeFormat(locale).contains(QStringLiteral("ss"))) << name;
    }
}

TEST(DateTimeTextTest, BubblesAndLastSeenShowTheShortTimeWithoutSeconds)
{
    const DefaultLocale c(QLocale::c());
    const QDateTime sent(QDate(2026, 12, 14), QTime(21, 26, 41));
    EXPECT_EQ(bubbles::BubbleContent::timeTextOf(sent), "21:26");
    const QDateTime now(QDate(2026, 12, 14), QTime(21, 30, 41));
    EXPECT_EQ(LastSeenTracker::lastSeenTimeText(4 * 60, now), "21:26");
    const QString dayAgo = LastSeenTracker::lastSeenTimeText(2 * 24 * 60 * 60, now);
    EXPECT_TRUE(dayAgo.endsWith(QStringLiteral("21:30"))) << dayAgo.toStdString();
    EXPECT_TRUE(dayAgo.contains(QStringLiteral("12"))) << "the date too: " << dayAgo.toStdString();
}

// One clock on every screen: each place that shows a time of day, on a desktop with a 12-hour and one with a
// 24-hour clock. Where the pattern is fixed (the call history, meet-me join times) it keeps its day word and
// two-digit hour; its clock is the desktop's.
TEST(DateTimeTextTest, EveryPlaceTellsTheTimeOnTheDesktopsClock)
{
    const QDateTime now(QDate(2026, 12, 14), QTime(13, 31, 12));
    const QDateTime sent(QDate(2026, 12, 14), QTime(13, 30, 12));
    const QDateTime yesterday(QDate(2026, 12, 13), QTime(9, 5));
    const QDateTime earlier(QDate(2026, 11, 30), QTime(21, 45));
    const struct {
        const char *locale;
        bool twelveHour;
        const char *clock; // the side menu, a message's time, "last seen" today
        const char *today; // the call history and a meet-me join, today
        const char *yesterday;
        const char *earlier;
    } cases[] = {
        {"en_US", true, "1:30 PM", "Today 01:30 PM", "Yesterday 09:05 AM", "30-Nov-2026 09:45 PM"},
        {"en_GB", false, "13:30", "Today 13:30", "Yesterday 09:05", "30-Nov-2026 21:45"},
        {"de_DE", false, "13:30", "Today 13:30", "Yesterday 09:05", "30-Nov.-2026 21:45"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale);
        const QLocale locale{QString::fromLatin1(c.locale)};
        const DefaultLocale scoped(locale);
        EXPECT_EQ(usesTwelveHourClock(locale), c.twelveHour);
        const QString clock = QString::fromUtf8(c.clock);
        EXPECT_EQ(locale.toString(sent.time(), SideMenuState::shortTimeFormat(locale)), clock) << "the side menu";
        EXPECT_EQ(bubbles::BubbleContent::timeTextOf(sent), clock) << "a message's time";
        EXPECT_EQ(LastSeenTracker::lastSeenTimeText(60, now), clock) << "last seen";
        const QDateTime moments[] = {sent, yesterday, earlier};
        const char *texts[] = {c.today, c.yesterday, c.earlier};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(texts[i]);
            EXPECT_EQ(callHistoryDateText(moments[i].toSecsSinceEpoch(), now, locale), texts[i]) << "the history";
            EXPECT_EQ(meetme::joinTimeText(moments[i], now), texts[i]) << "a meet-me join";
        }
    }
}
