#pragma once

#include <QDateTime>
#include <QHashFunctions>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tarnel {

// One caller in a meet-me room. Two participants are equal when they are the same object or share a
// non-null identifier (the caller's user number on the bridge), so removing one from a list removes every
// entry for that caller; a participant without an identifier equals only itself.
class MMParticipant
{
public:
    enum JoinRole { JoinRoleUser = 0, JoinRoleAdministrator = 1 };
    enum JoinOption { JoinOptionListenAndTalk = 0, JoinOptionListenOnly = 1, JoinOptionTalkOnly = 2 };

    const QString &identifier() const { return m_identifier; }
    void setIdentifier(const QString &v) { m_identifier = v; }
    const QString &callerIdName() const { return m_callerIdName; }
    void setCallerIdName(const QString &v) { m_callerIdName = v; }
    const QString &callerIdNumber() const { return m_callerIdNumber; }
    void setCallerIdNumber(const QString &v) { m_callerIdNumber = v; }
    qint64 joinRole() const { return m_joinRole; }
    void setJoinRole(qint64 v) { m_joinRole = v; }
    qint64 joinOption() const { return m_joinOption; }
    void setJoinOption(qint64 v) { m_joinOption = v; }
    const QDateTime &joinTime() const { return m_joinTime; }
    void setJoinTime(const QDateTime &v) { m_joinTime = v; }
    bool muted() const { return m_muted; }
    void setMuted(bool v) { m_muted = v; }

    bool isEqualToParticipant(const MMParticipant &other) const;
    bool operator==(const MMParticipant &other) const { return isEqualToParticipant(other); }

    // How the codes go out when inviting: role 0 "user", any other "admin"; option 1 "listenOnly", 2
    // "talkOnly", anything else "listenAndTalk".
    static QString joinRoleText(qint64 role);
    static QString joinOptionText(qint64 option);

private:
    QString m_identifier; // null: absent
    QString m_callerIdName;
    QString m_callerIdNumber;
    qint64 m_joinRole = 0;
    qint64 m_joinOption = 0;
    QDateTime m_joinTime;
    bool m_muted = false;
};

// Equal participants hash alike.
inline size_t qHash(const MMParticipant &participant, size_t seed = 0) { return qHash(participant.identifier(), seed); }

// One meet-me room of the user's PBX. One instance per room, shared by the conference manager's table and the
// screens (std::shared_ptr), which therefore see every later change; equality is identity.
class MMConference
{
public:
    const QString &number() const { return m_number; }
    void setNumber(const QString &v) { m_number = v; }
    // Absent until the first full reply or event for the room; screens count it as empty.
    const std::optional<QList<std::shared_ptr<MMParticipant>>> &participants() const { return m_participants; }
    void setParticipants(std::optional<QList<std::shared_ptr<MMParticipant>>> v) { m_participants = std::move(v); }
    bool locked() const { return m_locked; }
    void setLocked(bool v) { m_locked = v; }
    // The most callers the room admits; 0 means no limit.
    qint64 participantLimit() const { return m_participantLimit; }
    void setParticipantLimit(qint64 v) { m_participantLimit = v; }

private:
    QString m_number;
    std::optional<QList<std::shared_ptr<MMParticipant>>> m_participants;
    bool m_locked = false;
    qint64 m_participantLimit = 0;
};

// A named list of numbers that can be invited into a room in one step, as the recipient-group list gives it.
// Immutable; equality is identity.
class MMRecipientGroup
{
public:
    MMRecipientGroup(const QString &groupId, const QString &groupName, const QStringList &numbersInGroup)
        : m_groupId(groupId), m_groupName(groupName), m_numbersInGroup(numbersInGroup)
    {}

    const QString &groupId() const { return m_groupId; }
    const QString &groupName() const { return m_groupName; }
    const QStringList &numbersInGroup() const { return m_numbersInGroup; }

private:
    QString m_groupId;
    QString m_groupName;
    QStringList m_numbersInGroup;
};

} // namespace tarnel
