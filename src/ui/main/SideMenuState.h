#pragma once

#include "calling/RegistrationModel.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QLocale>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace tarnel {

class DesktopNotifications;
class LauncherBadge;
class QVXUserProfile;

// What the side menu shows, without a window: the rows the account may use, the three badges and their sum
// on the launcher, the registration line, the forwarding box, and the voicemail count that the SIP server's
// message summaries report. The widget (QVKMenuViewController) only renders this state and forwards clicks.
class SideMenuState : public QObject
{
    Q_OBJECT

public:
    enum class MenuItem { call = 0, conference = 1, chat = 2, phonebook = 3, history = 4, voicemail = 5 };
    static inline const QString kVoicemailCountKey = QStringLiteral("QVKVoicemailCountKey");
    static inline const QString kNewVoicemailTitle = QStringLiteral("New voicemail");

    static std::optional<MenuItem> menuItem(int rawValue);
    static QString cellIdentifier(MenuItem item);
    // Every row the account may use, in table order: chat and conference only when the account allows them.
    static QList<MenuItem> rowsFor(const QVXUserProfile *profile);

    // The voicemail count of a "message-summary" body ("Voice-Message: 2/5 (0/0)" gives 2); none when the
    // body has no such line or the count is not a number.
    static std::optional<qint64> parseMessageSummary(const QString &body);
    // The clock's date line: the locale's long date without the weekday (shown on its own line) and with the
    // month abbreviated, e.g. "13 Dec 2026" or "Dec 13, 2026".
    static QString mediumDateFormat(const QLocale &locale);
    // The clock's time: the locale's short time without seconds (the clock moves by the minute), e.g.
    // "21:24" or "9:24 PM"; the C locale's short time has seconds, which stood still for a minute.
    static QString shortTimeFormat(const QLocale &locale);
    // The count is kept per server and extension, so another account never shows this one's count.
    static QString voicemailCountKey(const QString &server, const QString &extension);

    struct RegistrationStatus {
        QString imageName; // "status_error", "status_connecting", "status_connected"
        QString textKey;   // localisation key of the line
        bool backup = false;
        QString text() const; // the localised line, " (backup)" after it when registered through the backup host
        bool operator==(const RegistrationStatus &) const = default;
    };
    // state: the SIP registration state, none when the announcement carried none; configHost: the registered
    // server's host, none without an account.
    static RegistrationStatus registrationStatus(std::optional<RegistrationModel::State> state,
                                                 std::optional<QString> configHost, bool networkReachable,
                                                 const QString &backupServer);

    // Where the counts come from; any may be empty (no SIP engine, chat not started): its term is 0.
    struct Sources {
        std::function<qint64()> missedCalls;
        std::function<void()> resetMissedCalls;
        // Asks the chat store for the unread count; the answer comes later on the main thread.
        std::function<void(std::function<void(qint64)>)> unreadChats;
        std::function<QString()> forwardToNumber;
        std::function<bool()> networkReachable;
    };

    explicit SideMenuState(QObject *parent = nullptr);
    ~SideMenuState() override;

    void setSources(Sources sources) { m_sources = std::move(sources); }
    void setNotifications(DesktopNotifications *notifications);
    void setLauncherBadge(LauncherBadge *badge);

    // Every assignment rebuilds the rows and reads this account's stored voicemail count.
    void setUserProfile(std::shared_ptr<QVXUserProfile> profile);
    std::shared_ptr<QVXUserProfile> userProfile() const { return m_profile; }
    const QList<MenuItem> &requiredMenuItem() const { return m_rows; }
    int rowOf(MenuItem item) const { return m_rows.indexOf(item); }

    qint64 badge(MenuItem item) const;
    qint64 storedVoicemailCount() const;
    qint64 dockTotal() const { return m_missedCalls + m_unreadChats + m_voicemail; }

    void refreshChatBadge();
    void updateHistoryBadge(qint64 count);
    void updateVoicemailBadge(qint64 count);
    void refreshDockBadge();
    // The missed calls the SIP engine reports changed.
    void callLogDidUpdate();
    // The history row was chosen: the missed calls have been seen.
    void historyWasOpened();

    // A "message-summary" NOTIFY arrived: stores the new count, announces it when it grew.
    void messageSummaryReceived(const QString &body);
    void voicemailCountReported(qint64 count);
    // The voicemail tab read or deleted messages of `server`'s mailbox `extension`: `count` are new now. The
    // badge follows at once; the stored count only goes down, so a later summary still announces a new one.
    void voicemailCountChangedLocally(const QString &server, const QString &extension, qint64 count);

    // The session's registration (the call manager's): its changes become the registration line, its
    // voicemail counts the voicemail badge. None: neither changes.
    void setRegistrationModel(RegistrationModel *model);
    void setRegistrationStatus(const RegistrationStatus &status);
    const RegistrationStatus &registration() const { return m_registration; }

    // Today's schedule changed: the forwarding box shows its forward-to number, or hides.
    void numberingDataDidUpdate();
    const QString &forwardToNumber() const { return m_forwardToNumber; }

    // Listens to the program's announcements (call logs, chat changes, schedule) until the state goes.
    void observeAnnouncements();

signals:
    void rowsChanged();
    void badgeChanged(tarnel::SideMenuState::MenuItem item, qint64 count);
    void dockBadgeChanged(qint64 total);
    void registrationChanged();
    void forwardingChanged();

private:
    void setBadge(MenuItem item, qint64 count);
    void publishDock();
    void registrationDidChange();

    Sources m_sources;
    std::shared_ptr<QVXUserProfile> m_profile;
    QList<MenuItem> m_rows;
    qint64 m_unreadChats = 0;
    qint64 m_missedCalls = 0;
    qint64 m_voicemail = 0;
    RegistrationStatus m_registration;
    QPointer<RegistrationModel> m_registrationModel;
    QString m_forwardToNumber;
    QPointer<DesktopNotifications> m_notifications;
    QPointer<LauncherBadge> m_launcherBadge;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    static constexpr int kStoredChangeRecountMs = 250;
    QTimer m_recount; // the chat badge's count after stored changes
};

} // namespace tarnel
