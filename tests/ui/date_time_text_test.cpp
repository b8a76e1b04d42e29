// The screens' times in one style per kind from the user's locale: a short time never shows seconds, whether
// the side menu's clock, a message bubble's time or a contact's "last seen".
#include "support/TestKit.h"
#include "ui/chat/bubbles/BubbleContent.h"
#include "ui/chat/room/LastSeen.h"
#include "ui/common/DateTimeText.h"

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
