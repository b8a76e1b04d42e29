/*
 * Turns the engine's call logs into what the history page shows: per-row names, icons, spoken
 * text, date and duration text, and the details sheet. CallHistoryLogic reads every row from the
 * model in its Sources and places calls through the callbacks given there. It tracks whether the
 * clear-all button is shown. That flag is recomputed on each model reset outside willAppear(), set
 * by each inserted log, and dropped when remove() or clearAll() empties the list. setClearShown()
 * emits clearShownChanged only when the flag actually flips.
 */
#include "ui/calls/CallHistory.h"

#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "ui/common/DateTimeText.h"

#include <QStringList>

namespace tarnel {
namespace {

const Logger kCallHistoryLog("Call History");

// Qt's date patterns take text between apostrophes literally, and two apostrophes in a row as one.
QString quotedLiteral(const QString &text)
{
    // Example: the text Aujourd'hui becomes 'Aujourd''hui', which the date formatter prints back
    // as Aujourd'hui.
    QString doubled = text;
    doubled.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + doubled + QLatin1Char('\'');
}

} // namespace

QString callHistoryIconName(CallHistoryIcon icon)
{
    switch (icon) {
    case CallHistoryIcon::VideoMissed: return QStringLiteral("Video Call Missed");
    case CallHistoryIcon::AudioMissed: return QStringLiteral("Audio Call Missed");
    case CallHistoryIcon::VideoIncoming: return QStringLiteral("Video Call Incoming");
    case CallHistoryIcon::AudioIncoming: return QStringLiteral("Audio Call Incoming");
    case CallHistoryIcon::VideoOutgoing: return QStringLiteral("Video Call Outgoing");
    case CallHistoryIcon::AudioOutgoing: return QStringLiteral("Audio Call Outgoing");
    }
    return {};
}

CallHistoryIcon callHistoryIcon(const CallLogEntry &log, bool missedWithVideo)
{
    // A missed call takes its video look from the caller's flag, not from the log's videoEnabled,
    // which is tested only for answered or outgoing calls.
    if (log.status == CallLogEntry::Status::Missed)
        return missedWithVideo ? CallHistoryIcon::VideoMissed : CallHistoryIcon::AudioMissed;
    if (log.direction == CallLogEntry::Direction::Incoming)
        return log.videoEnabled ? CallHistoryIcon::VideoIncoming : CallHistoryIcon::AudioIncoming;
    return log.videoEnabled ? CallHistoryIcon::VideoOutgoing : CallHistoryIcon::AudioOutgoing;
}

QString callHistoryAccessibleText(const CallHistoryRow &row)
{
    QStringList parts;
    if (!row.name.isEmpty())
        parts << row.name;
    // A row whose name fell back to the number (no directory or display name) says the number only
    // once.
    if (!row.number.isEmpty() && row.number != row.name)
        parts << row.number;
    if (!row.time.isEmpty())
        parts << row.time;
    // Missed icons read as incoming plus a separate "missed" part, so the switch only picks
    // direction and media.
    const char *kind = "com.corvanta.tarnel.callHistory.row.outgoingAudio";
    switch (row.icon) {
    case CallHistoryIcon::VideoMissed:
    case CallHistoryIcon::VideoIncoming: kind = "com.corvanta.tarnel.callHistory.row.incomingVideo"; break;
    case CallHistoryIcon::AudioMissed:
    case CallHistoryIcon::AudioIncoming: kind = "com.corvanta.tarnel.callHistory.row.incomingAudio"; break;
    case CallHistoryIcon::VideoOutgoing: kind = "com.corvanta.tarnel.callHistory.row.outgoingVideo"; break;
    case CallHistoryIcon::AudioOutgoing: break;
    }
    parts << localizedString(QString::fromLatin1(kind));
    if (row.icon == CallHistoryIcon::VideoMissed || row.icon == CallHistoryIcon::AudioMissed)
        parts << localizedString(QStringLiteral("com.corvanta.tarnel.callHistory.row.missed"));
    return parts.join(QStringLiteral(", "));
}

QString callHistoryDatePattern(const QDate &day, const QDate &today, const QLocale &locale)
{
    // The time part is appended after a literal space in every branch; only the day part differs.
    const QString time = QLatin1Char(' ') + fixedPatternTimeFormat(locale);
    if (day == today)
        return quotedLiteral(localizedString(QStringLiteral("com.corvanta.tarnel.date.today"))) + time;
    if (day == today.addDays(-1))
        return quotedLiteral(localizedString(QStringLiteral("com.corvanta.tarnel.date.yesterday"))) + time;
    // Days before yesterday show as a date, for example 05-Mar-2024 14:07, with the month
    // abbreviation in the locale's language.
    return QStringLiteral("dd-MMM-yyyy") + time;
}

QString callHistoryDateText(qint64 startDate, const QDateTime &now, const QLocale &locale)
{
    // The stored start is in seconds since the epoch; it and now are both taken to local time so
    // "today" means the user's calendar day.
    const QDateTime start = QDateTime::fromSecsSinceEpoch(startDate).toLocalTime();
    return locale.toString(start, callHistoryDatePattern(start.date(), now.toLocalTime().date(), locale));
}

QString callDurationText(int seconds)
{
    // Negative durations show as 00:00; minutes are not capped, so 125 gives 02:05 and 6000 gives
    // 100:00.
    const int d = qMax(0, seconds);
    const int minutes = d / 60;
    return QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(d - 60 * minutes, 2, 10, QLatin1Char('0'));
}

QString callTypeText(const CallLogEntry &log)
{
    const QString direction = localizedString(log.direction == CallLogEntry::Direction::Incoming
                                                  ? QStringLiteral("com.corvanta.history.call.incoming")
                                                  : QStringLiteral("com.corvanta.history.call.outgoing"));
    QString outcome;
    switch (log.status) {
    // A successful call shows the direction alone; every other outcome appends it in parentheses,
    // e.g. Incoming (Missed).
    case CallLogEntry::Status::Success: return direction;
    case CallLogEntry::Status::Aborted:
    case CallLogEntry::Status::EarlyAborted: outcome = QStringLiteral("com.corvanta.history.call.aborted"); break;
    case CallLogEntry::Status::Missed:
    // A call answered on another device is shown as missed here.
    case CallLogEntry::Status::AcceptedElsewhere: outcome = QStringLiteral("com.corvanta.history.call.missed"); break;
    case CallLogEntry::Status::Declined:
    case CallLogEntry::Status::DeclinedElsewhere: outcome = QStringLiteral("com.corvanta.history.call.declined"); break;
    }
    return direction + QStringLiteral(" (") + localizedString(outcome) + QLatin1Char(')');
}

CallHistoryLogic::CallHistoryLogic(Sources sources, QObject *parent) : QObject(parent), m_sources(std::move(sources))
{
    // Starts from whatever the model already holds, so a page made after the logs were listed
    // shows the button at once.
    m_clearShown = count() > 0;
    if (m_sources.model) {
        // The engine may list its logs only after the page was made (a start paints the main screen before the
        // engine starts): the button follows that first listing.
        connect(m_sources.model, &QAbstractItemModel::modelReset, this, [this] {
            // A reset caused by willAppear()'s own reload does not move the button; only resets
            // from elsewhere do.
            if (!m_reloadingToAppear)
                setClearShown(count() > 0);
        });
    }
    if (m_sources.model)
        connect(m_sources.model, &CallLogModel::logInserted, this, [this](int) {
            // Any new log means the list is not empty, so no count is needed here.
            setClearShown(true);
            kCallHistoryLog.info("callManagerDidUpdateCallLog, allCallLogs.count = {}", count());
        });
}

int CallHistoryLogic::count() const { return m_sources.model ? m_sources.model->rowCount() : 0; }

QDateTime CallHistoryLogic::now() const { return m_sources.now ? m_sources.now() : QDateTime::currentDateTime(); }

QString CallHistoryLogic::dateTextAt(int row) const
{
    if (!m_sources.model || !m_sources.model->isValidRow(row))
        return {};
    // Out-of-range rows or a missing model give empty text rather than a date.
    return callHistoryDateText(m_sources.model->entryAt(row).startDate, now(), m_sources.locale);
}

CallHistoryRow CallHistoryLogic::rowAt(int row) const
{
    CallHistoryRow out;
    if (!m_sources.model || !m_sources.model->isValidRow(row))
        return out;
    const CallLogEntry log = m_sources.model->entryAt(row);
    // Name order: the directory's current name, then the name the log recorded, then the bare
    // user, so a row is never blank while the log has a user.
    const QString resolved = m_sources.resolveName ? m_sources.resolveName(log.remoteUser) : QString();
    out.name = !resolved.isEmpty()         ? resolved
        : !log.remoteDisplayName.isEmpty() ? log.remoteDisplayName
                                           : log.remoteUser;
    out.number = log.remoteUser;
    out.time = callHistoryDateText(log.startDate, now(), m_sources.locale);
    const std::optional<bool> flag =
        m_sources.missedWithVideo ? m_sources.missedWithVideo(log.callId) : std::optional<bool>();
    out.icon = callHistoryIcon(log, flag.value_or(false));
    return out;
}

void CallHistoryLogic::willAppear()
{
    if (m_sources.model) {
        // The flag is raised only for the reload's duration; the reset handler checks it, so it
        // must be cleared before returning.
        m_reloadingToAppear = true;
        m_sources.model->reload();
        m_reloadingToAppear = false;
    }
    kCallHistoryLog.info("update all callLogs, allCallLogs.count = {}", count());
}

bool CallHistoryLogic::callBack(int clickedRow, bool video)
{
    // Returns false only when nothing could be attempted; with a valid row it returns true
    // whatever placeCall does.
    if (!m_sources.model || !m_sources.model->isValidRow(clickedRow) || !m_sources.placeCall)
        return false;
    const CallLogEntry log = m_sources.model->entryAt(clickedRow);
    // Calls back with the name the log recorded, unlike callBackFromDetails, which asks the
    // directory again.
    m_sources.placeCall(log.remoteUser, log.remoteDisplayName, video);
    return true;
}

bool CallHistoryLogic::remove(int clickedRow)
{
    if (!m_sources.model || !m_sources.model->removeLog(clickedRow))
        return false;
    // Removing the last row hides the clear button; removing any row resets the history badge.
    if (count() == 0)
        setClearShown(false);
    if (m_sources.resetHistoryBadge)
        m_sources.resetHistoryBadge();
    return true;
}

void CallHistoryLogic::clearAll(bool confirmed)
{
    // Without the user's confirmation nothing is removed and the button stays.
    if (!confirmed || !m_sources.model)
        return;
    m_sources.model->removeAllLogs();
    setClearShown(false);
    if (m_sources.resetHistoryBadge)
        m_sources.resetHistoryBadge();
}

std::optional<CallHistoryDetails> CallHistoryLogic::details(int clickedRow) const
{
    if (!m_sources.model || !m_sources.model->isValidRow(clickedRow))
        return std::nullopt;
    const CallLogEntry log = m_sources.model->entryAt(clickedRow);
    CallHistoryDetails d;
    d.username = log.remoteDisplayName;
    d.extensionNumber = log.remoteUser;
    // The date goes through dateTextAt so the sheet and the row use the same clock and locale.
    d.dateText = dateTextAt(clickedRow);
    d.durationText = callDurationText(log.duration);
    d.typeText = callTypeText(log);
    return d;
}

bool CallHistoryLogic::callBackFromDetails(const CallHistoryDetails &details, bool video)
{
    // The details sheet can be stale, so the number is checked here rather than the row index.
    if (details.extensionNumber.isEmpty() || !m_sources.placeCall)
        return false;
    const QString name = m_sources.resolveName ? m_sources.resolveName(details.extensionNumber) : QString();
    m_sources.placeCall(details.extensionNumber, name, video);
    return true;
}

void CallHistoryLogic::setClearShown(bool shown)
{
    // Repeated calls with the same value emit nothing, so listeners see only real changes.
    if (m_clearShown == shown)
        return;
    m_clearShown = shown;
    emit clearShownChanged(shown);
}

} // namespace tarnel
