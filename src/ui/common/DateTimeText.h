#pragma once

#include <QLocale>
#include <QRegularExpression>
#include <QString>

namespace tarnel {

// One style per kind of time the screens show, from the user's locale (the desktop's, QLocale::system(), unless
// a test sets another default), where no fixed format is asked for; where a pattern is fixed, its clock still
// follows the locale's 12- or 24-hour choice.

// The short time style: the locale's short time without seconds ("21:24", "9:24 PM"). A short time never
// shows seconds; Qt's C locale's short format has them, which left clocks and message times at "21:24:33".
inline QString shortTimeFormat(const QLocale &locale = QLocale())
{
    QString format = locale.timeFormat(QLocale::ShortFormat);
    // The seconds with the separator before them (":ss", ".ss", " ss"), and any fraction after them.
    static const QRegularExpression seconds(QStringLiteral("[:.\\s]?s{1,2}(\\.z{1,3})?"));
    format.remove(seconds);
    return format.trimmed();
}

// Whether the locale tells the time on a 12-hour clock: its short time has an AM/PM marker outside quoted text.
inline bool usesTwelveHourClock(const QLocale &locale = QLocale())
{
    bool quoted = false;
    for (const QChar c : locale.timeFormat(QLocale::ShortFormat)) {
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        else if (!quoted && (c == QLatin1Char('a') || c == QLatin1Char('A')))
            return true;
    }
    return false;
}

// The time of day of the screens whose pattern is fixed with a 12-hour clock ("hh:mm AP": the call history, the
// meet-me join times): that pattern on a desktop that tells the time on a 12-hour clock, "HH:mm" on one that
// uses 24 hours, so they read as the side menu's clock and the message times do ("Today 13:31" beside 13:31).
inline QString fixedPatternTimeFormat(const QLocale &locale = QLocale())
{
    return usesTwelveHourClock(locale) ? QStringLiteral("hh:mm AP") : QStringLiteral("HH:mm");
}

// The short date and short time styles together.
inline QString shortDateTimeFormat(const QLocale &locale = QLocale())
{
    return locale.dateFormat(QLocale::ShortFormat) + QLatin1Char(' ') + shortTimeFormat(locale);
}

// The medium date style: the locale's long date without the weekday and with the month's short name
// ("15 Dec 2026", "Dec 15, 2026"), as the side menu's date and a conversation's day headers show it.
inline QString mediumDateFormat(const QLocale &locale = QLocale())
{
    QString format = locale.dateFormat(QLocale::LongFormat);
    // The weekday with the separator that joins it to the date ("dddd, " or ", dddd" or a bare "dddd").
    static const QRegularExpression weekday(QStringLiteral("[,\\s]*dddd[,\\s]*"));
    QRegularExpressionMatch match = weekday.match(format);
    if (match.hasMatch()) {
        const bool atStart = match.capturedStart() == 0;
        const bool atEnd = match.capturedEnd() == format.size();
        format.replace(match.capturedStart(), match.capturedLength(),
                       atStart || atEnd ? QString() : QStringLiteral(" "));
    }
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    return format.trimmed();
}

} // namespace tarnel
