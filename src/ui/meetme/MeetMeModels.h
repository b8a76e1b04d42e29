#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QStringList>

namespace tarnel {

class ConferenceControl;
class MMConferenceManager;

// The meet-me rooms of the conference manager, one row per room in plain text order of the room numbers:
// the room title as display text, the participant line in InfoRole. A list update of the manager moves to
// the new rooms (removals and insertions, each exact); a room's update changes its row only. A room that is
// not listed yet waits for the next list update.
class ConferenceRoomListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role { InfoRole = Qt::UserRole + 1, NumberRole, LockedRole };

    explicit ConferenceRoomListModel(MMConferenceManager *manager, QObject *parent = nullptr);
    ~ConferenceRoomListModel() override;

    const QStringList &roomNumbers() const { return m_keys; }
    int rowOf(const QString &number) const { return int(m_keys.indexOf(number)); }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Reads the manager's room table again.
    void reload();

signals:
    void roomCountChanged(int count);

private:
    QPointer<MMConferenceManager> m_manager;
    QStringList m_keys;
};

// The participants of the room a control screen shows, in the manager's order: the participant line as
// display text, the join time, mute state and join option in roles; DetailRole is the row's second line (join
// time, and "Muted" or "Listen only"). Rows follow the control's exact signals.
class ParticipantListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role { JoinTimeRole = Qt::UserRole + 1, MutedRole, JoinOptionRole, AdminRole, IdentifierRole, DetailRole };

    explicit ParticipantListModel(ConferenceControl *control, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QPointer<ConferenceControl> m_control;
};

} // namespace tarnel
