/*
 * Builds and compares times of day. The constructors fill the hour and minute texts, and each
 * comparison first turns both sides into a QTime through dateReperesentation, which parses them
 * strictly.
 */
#include "pbx/ZelvoTimeString.h"

namespace tarnel {
namespace {

// One or two ASCII digits, at most `max`; -1 otherwise.
int smallNumber(const QString &text, int max)
{
    // Three or more characters are refused, so "009" has no time of day even though its value
    // fits.
    if (text.isEmpty() || text.size() > 2)
        return -1;
    int n = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return -1;
        n = n * 10 + (c.unicode() - u'0');
    }
    // "7" gives 7; "24" with max 23 gives -1.
    return n <= max ? n : -1;
}

} // namespace

ZelvoTimeString::ZelvoTimeString(const QString &hour, const QString &minute) : m_hour(hour), m_minute(minute) {}

ZelvoTimeString::ZelvoTimeString(const QString &text)
{
    if (text.isNull())
        return;
    const qsizetype colon = text.indexOf(u':');
    if (colon < 0) {
        m_hour = text;
        return;
    }
    m_hour = text.left(colon);
    // The minute is the second field only: "09:00:30" reads as 09 and 00.
    const qsizetype next = text.indexOf(u':', colon + 1);
    // With no second colon the rest of the text is the minute; "9:" gives an empty minute, which
    // has no time of day.
    m_minute = text.mid(colon + 1, next < 0 ? -1 : next - colon - 1);
}

ZelvoTimeString::ZelvoTimeString(const QDateTime &date)
{
    if (!date.isValid())
        return;
    const QTime t = date.time();
    // Pads to two digits, so a date at 9:05 gives "09" and "05".
    m_hour = QStringLiteral("%1").arg(t.hour(), 2, 10, QLatin1Char('0'));
    m_minute = QStringLiteral("%1").arg(t.minute(), 2, 10, QLatin1Char('0'));
}

QString ZelvoTimeString::stringRepresentation() const { return m_hour + QLatin1Char(':') + m_minute; }

QTime ZelvoTimeString::dateReperesentation() const
{
    const int h = smallNumber(m_hour, 23);
    const int m = smallNumber(m_minute, 59);
    if (h < 0 || m < 0)
        return {};
    return QTime(h, m);
}

bool ZelvoTimeString::isEarlierThanOrEqualTo(const ZelvoTimeString &other) const
{
    const QTime mine = dateReperesentation();
    const QTime theirs = other.dateReperesentation();
    return mine.isValid() && theirs.isValid() && mine <= theirs;
}

bool ZelvoTimeString::isLaterThanOrEqualTo(const ZelvoTimeString &other) const
{
    const QTime mine = dateReperesentation();
    const QTime theirs = other.dateReperesentation();
    return mine.isValid() && theirs.isValid() && mine >= theirs;
}

} // namespace tarnel
