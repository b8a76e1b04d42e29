#pragma once

#include "foundation/net/QVXRequestRunner.h"
#include "pbx/MMConference.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace tarnel {

class MMConferenceManager;
class QVXUserProfile;

// Texts of the meet-me tab that do not depend on a widget.
namespace meetme {
// The room list's order: room numbers as plain text, ascending ("1000" before "200").
QStringList sortedRoomNumbers(const QList<QString> &numbers);
// "800 🔒" for a locked room, "800 " otherwise.
QString roomTitle(const MMConference &room);
// "Participants: 3 • Maximum 10 participants" (or "… • Unlimited").
QString participantInfo(const MMConference &room);
// The detail pane's text while no room is open.
QString placeholderText(int roomCount);
// "Name <number> " and, for an admin, "(Admin)".
QString participantLine(const MMParticipant &participant);
// "Today 02:05 PM", "Yesterday …" or "dd-MMM-yyyy hh:mm a", seen from `now` (in its zone); on a locale with a
// 24-hour clock "Today 14:05" (fixedPatternTimeFormat).
QString joinTimeText(const QDateTime &joinTime, const QDateTime &now);
} // namespace meetme

// What the signed-in user may do in a room. The account's conference permission gates every control of the
// room; the user's role in the room restricts none (the server refuses what it must).
struct RoomPermissions {
    bool moderate = false; // mute, unmute, kick (one, all, non-admins), lock, PIN
    bool invite = false;
    bool join = false;

    static RoomPermissions of(const QVXUserProfile *profile, const MMConference *room);
};

// The room control screen's logic for one room of the conference manager: the room's participants as the
// manager reports them (never changed here), the requests that mute, unmute, kick, lock, invite and change
// the PIN, the recipient groups offered to the invite form, and joining by calling the room.
class ConferenceControl : public QObject
{
    Q_OBJECT
public:
    // The identifiers of the action menus' items.
    static inline const QString kMuteAll = QStringLiteral("MMMuteAllMenuItemId");
    static inline const QString kMuteNonAdmin = QStringLiteral("MMMuteNonAdminMenuItemId");
    static inline const QString kUnmuteAll = QStringLiteral("MMUnmuteAllMenuItemId");
    static inline const QString kUnmuteNonAdmin = QStringLiteral("MMUnmuteNonAdminMenuItemId");
    static inline const QString kKickAll = QStringLiteral("MMKickAllMenuItemId");
    static inline const QString kKickNonAdmin = QStringLiteral("MMKickNonAdminMenuItemId");

    ConferenceControl(MMConferenceManager *manager, const QString &roomNumber, QObject *parent = nullptr);
    ~ConferenceControl() override;

    const QString &roomNumber() const { return m_roomNumber; }
    // The room as the manager has it now; null once it left the table.
    std::shared_ptr<MMConference> room() const;
    QList<std::shared_ptr<MMParticipant>> participants() const;
    // The participants as the rows show them (the manager's list as of the last change signal).
    const QList<std::shared_ptr<MMParticipant>> &shownParticipants() const { return m_shown; }
    RoomPermissions permissions() const;
    const QList<MMRecipientGroup> &recipientGroups() const { return m_groups; }

    // "Participants - 800".
    QString title() const;

    // The many-participant actions by menu identifier; false for another identifier or when not allowed.
    bool actionMenuItem(const QString &identifier);
    bool toggleMute(int row);
    bool kick(int row);
    bool setLocked(bool locked);
    bool invite(const QString &number, const QString &recipientGroupId, bool joinAsAdmin, bool muteOnJoin,
                int joinOption);
    // One change at a time: false (nothing sent) while one is under way.
    bool changePin(const QString &adminPin, const QString &adminPinVerify, const QString &pin,
                   const QString &pinVerify);
    // A PIN change is sent and not answered yet (up to the network's time-out).
    bool isChangingPin() const { return m_changingPin; }
    void fetchRecipientGroups();
    // Calls the room: the main screen dials "Conference-<room>".
    void join();

signals:
    // The shown room changed (any room update refreshes it); `participantsChanged` carries the exact rows.
    void roomChanged();
    void participantsAboutToReset();
    void participantsReset();
    void participantsAboutToBeInserted(int first, int last);
    void participantsInserted();
    void participantsAboutToBeRemoved(int first, int last);
    void participantsRemoved();
    void participantsChanged(int first, int last);
    void recipientGroupsChanged();
    // A result the user is told of ("Successfully changed password", or the server error).
    void alert(const QString &text);
    // Join: the room is to be dialled (the main screen does it).
    void joinRequested(const QString &roomNumber);
    // A PIN change started or got its answer.
    void changingPinChanged(bool changing);

private:
    QString token() const;
    // One attempt; a failure is told to the user unless `quietFailure`.
    template<typename R>
    bool send(const std::shared_ptr<R> &request, QVXRequestRunner::Completion<R> succeeded = {},
              bool quietFailure = false);
    void refresh();
    void setChangingPin(bool changing);
    std::shared_ptr<MMParticipant> participantAt(int row) const;

    QPointer<MMConferenceManager> m_manager;
    QString m_roomNumber;
    QList<std::shared_ptr<MMParticipant>> m_shown;
    QList<MMRecipientGroup> m_groups;
    bool m_changingPin = false;
    QVXRequestRunner m_requests;
};

// The room PIN form's check of its four fields. Each check starts from a clean form (every warning cleared);
// a PIN is one or more ASCII digits.
struct RoomPinCheck {
    QString adminPinWarning; // key-less texts, empty when the field is right
    QString adminConfirmWarning;
    QString userPinWarning;
    QString userConfirmWarning;
    QString formWarning; // the admin and user PINs must differ
    bool submit = false;

    static RoomPinCheck of(const QString &adminPin, const QString &adminPinVerify, const QString &pin,
                           const QString &pinVerify);
    static bool isPin(const QString &text);
};

// The invite form: a number (typed or picked) or a recipient group, and the three options.
class InviteForm
{
public:
    enum Mode { NumberMode = 0, GroupMode = 1 };
    struct Invitation {
        QString number;
        QString groupId;
        bool joinAsAdmin = false;
        bool muteOnJoin = false;
        int joinOption = 0;
    };

    Mode mode() const { return m_mode; }
    void setMode(Mode mode);
    const QString &number() const { return m_number; }
    void setNumber(const QString &number) { m_number = number; }
    // A number picked in the contact picker replaces the number (trimmed); an empty one, or one picked while
    // the form is in group mode, is ignored.
    void pickNumber(const QString &number);
    const std::optional<MMRecipientGroup> &group() const { return m_group; }
    void selectGroup(const MMRecipientGroup &group) { m_group = group; }
    bool joinAsAdmin = false;
    bool muteOnJoin = false;
    int joinOption = 0;

    bool numberFieldVisible() const { return m_mode == NumberMode; }
    bool groupButtonVisible() const { return m_mode == GroupMode && !m_group; }
    // What the invite hands to the room control; none when there is nothing to invite.
    std::optional<Invitation> invitation() const;

private:
    Mode m_mode = NumberMode;
    QString m_number;
    std::optional<MMRecipientGroup> m_group;
};

} // namespace tarnel
