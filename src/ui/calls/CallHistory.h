#pragma once

#include "calling/CallLogModel.h"

#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace tarnel {

// The icon of a history row: missed (by the caller's video offer) or the direction, by the log's media.
enum class CallHistoryIcon { VideoMissed, AudioMissed, VideoIncoming, AudioIncoming, VideoOutgoing, AudioOutgoing };

// The image name of the icon ("Video Call Missed", …, "Audio Call Outgoing").
QString callHistoryIconName(CallHistoryIcon icon);
// Only a missed call counts as missed; declined, aborted and the others show their direction.
CallHistoryIcon callHistoryIcon(const CallLogEntry &log, bool missedWithVideo);

// The date pattern of a call that started on `day`: the today / yesterday word as quoted literal text then
// "hh:mm AP", else "dd-MMM-yyyy hh:mm AP"; on a locale with a 24-hour clock the time is "HH:mm"
// (fixedPatternTimeFormat). An apostrophe inside the word is doubled, so a translated word ("Aujourd'hui")
// stays literal text instead of closing the quote early.
QString callHistoryDatePattern(const QDate &day, const QDate &today, const QLocale &locale = QLocale());
// The row's date text: the start (seconds since 1970) in the local time zone, in that pattern.
QString callHistoryDateText(qint64 startDate, const QDateTime &now, const QLocale &locale);
// "mm:ss" with minutes not capped ("75:00"); negative durations count as 0.
QString callDurationText(int seconds);
// The direction, and the outcome in parentheses unless the call succeeded.
QString callTypeText(const CallLogEntry &log);

// What a row shows.
struct CallHistoryRow {
    QString name;   // the directory's name for the number, else the display name, else the number
    QString number; // the number (user part)
    QString time;   // callHistoryDateText
    CallHistoryIcon icon = CallHistoryIcon::AudioOutgoing;
};

// What a screen reader says of a row, in the order it is drawn: who, the number (unless it is the name), when,
// the direction and medium, and "missed" for a missed call ("Bob, 2002, Today 10:42 AM, incoming audio call,
// missed").
QString callHistoryAccessibleText(const CallHistoryRow &row);

// What the details popover shows of one log.
struct CallHistoryDetails {
    QString username; // the display name, empty when the log has none
    QString extensionNumber;
    QString dateText;
    QString durationText;
    QString typeText;

    // The name line shows the name, else the number; the number line shows only under a name.
    QString nameLine() const { return username.isEmpty() ? extensionNumber : username; }
    bool numberLineShown() const { return !username.isEmpty(); }
};

// The call history page's state and rules, over the engine's logs (CallLogModel). The actions of the row menu
// act on the row the user clicked; a menu opened on the empty area below the rows has none (-1), and its
// actions then do nothing.
class CallHistoryLogic : public QObject
{
    Q_OBJECT
public:
    struct Sources {
        CallLogModel *model = nullptr;
        // The clock the date texts are taken against.
        std::function<QDateTime()> now;
        // The directory's name for a number; empty = unknown.
        std::function<QString(const QString &number)> resolveName;
        // The dial pad's call path (CallListModel::placeCall).
        std::function<bool(const QString &to, const QString &displayName, bool video)> placeCall;
        // The flag the incoming-call handling wrote when the caller offered video; none = no flag.
        std::function<std::optional<bool>(const QString &callId)> missedWithVideo;
        // The side menu's history badge back to 0 (the missed calls seen).
        std::function<void()> resetHistoryBadge;
        QLocale locale;
    };

    explicit CallHistoryLogic(Sources sources, QObject *parent = nullptr);

    CallLogModel *model() const { return m_sources.model; }
    int count() const;
    CallHistoryRow rowAt(int row) const;
    QString dateTextAt(int row) const;
    // Whether the clear-all button shows: hidden while the list is empty at the start and after deletes, shown
    // once a new log comes in or the engine first lists its logs. Reading the list anew (willAppear) leaves it
    // as it is.
    bool clearShown() const { return m_clearShown; }

    // The page is about to show: the engine's logs read anew.
    void willAppear();
    // The row menu's call-back items: the row's number with its display name (not the directory's name).
    bool callBack(int clickedRow, bool video);
    // The row's log leaves the engine and the list; the history badge goes to 0.
    bool remove(int clickedRow);
    // After the user's answer to the clear-all question: only "Delete" removes every log.
    void clearAll(bool confirmed);
    // The details of the row; none for no row.
    std::optional<CallHistoryDetails> details(int clickedRow) const;
    // The details popover's call buttons: the number with the directory's name.
    bool callBackFromDetails(const CallHistoryDetails &details, bool video);

signals:
    void clearShownChanged(bool shown);

private:
    void setClearShown(bool shown);
    QDateTime now() const;

    Sources m_sources;
    bool m_clearShown = false;
    bool m_reloadingToAppear = false;
};

} // namespace tarnel
