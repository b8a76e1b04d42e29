#pragma once

#include <QDateTime>
#include <QString>
#include <QTime>

namespace tarnel {

// A time of day as the PBX's schedule writes it: an hour text and a minute text, kept as given (neither
// padded nor checked: "09" and "9" are both possible). Comparisons go through the "HH:mm" time the two
// make, to the minute; equal times are both earlier-or-equal and later-or-equal.
//
// A time that is no "HH:mm" (hours 0–23, minutes 0–59, one or two digits each; absent parts) has no time
// of day: it is neither earlier nor later than anything, so a schedule entry holding one never covers now.
class ZelvoTimeString
{
public:
    ZelvoTimeString() = default;
    ZelvoTimeString(const QString &hour, const QString &minute);
    // "hour:minute", split at the first ":"; the hour alone when there is none; a null text gives absent
    // parts.
    explicit ZelvoTimeString(const QString &text);
    // The date's time of day ("HH:mm", seconds dropped) in the date's own time zone; give it a date already
    // in the zone that counts (LocalClock::now()).
    explicit ZelvoTimeString(const QDateTime &date);

    const QString &hour() const { return m_hour; }
    const QString &minute() const { return m_minute; }

    // "hour:minute" (also what description() says).
    QString stringRepresentation() const;
    QString description() const { return stringRepresentation(); }
    // The time of day, to the minute; invalid when the text is no "HH:mm".
    QTime dateReperesentation() const;

    bool isEarlierThanOrEqualTo(const ZelvoTimeString &other) const;
    bool isLaterThanOrEqualTo(const ZelvoTimeString &other) const;

    bool operator==(const ZelvoTimeString &other) const = default;

private:
    QString m_hour;
    QString m_minute;
};

} // namespace tarnel
