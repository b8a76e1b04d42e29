/*
 * Exposes the meet-me rooms and one room's participants as Qt list models. ConferenceRoomListModel
 * keeps only the sorted room numbers as its rows. It reads each room from the conference manager
 * whenever a role is asked and reconciles the numbers on every list update. ParticipantListModel
 * keeps no list of its own: it forwards ConferenceControl's paired change signals to the model's
 * begin and end calls and reads the control's shown participants, so the control's diff decides
 * every row change. The accessible texts join the drawn parts with commas, splitting
 * bullet-separated lines into their parts.
 */
#include "ui/meetme/MeetMeModels.h"

#include "pbx/MMConferenceManager.h"
#include "pbx/PbxEvents.h"
#include "ui/common/PbxText.h"
#include "ui/meetme/MeetMeLogic.h"

namespace tarnel {

namespace {

// The parts of a drawn line kept apart by bullets, as a reader says them: each on its own, none empty.
QStringList meetMeSpokenParts(const QString &line)
{
    QStringList parts;
    // Splitting on the blank-bullet-blank separator turns "Participants: 3 • Unlimited" into
    // "Participants: 3" and "Unlimited"; parts of only blanks are dropped.
    for (const QString &part : line.split(QStringLiteral(" \u2022 ")))
        if (!part.trimmed().isEmpty())
            parts << part.trimmed();
    return parts;
}

} // namespace

ConferenceRoomListModel::ConferenceRoomListModel(MMConferenceManager *manager, QObject *parent)
    : QAbstractListModel(parent), m_manager(manager)
{
    // Without a manager the rows start empty, and reload finds none either.
    if (m_manager)
        m_keys = meetme::sortedRoomNumbers(m_manager->conferences().keys());
    auto *events = new PbxEvents(this);
    connect(events, &PbxEvents::conferenceListDidUpdate, this, &ConferenceRoomListModel::reload);
    // A single-room update repaints just that room's row; a null room, or one not among the rows,
    // is ignored.
    connect(events, &PbxEvents::conferenceDidUpdate, this, [this](const std::shared_ptr<MMConference> &room) {
        const int row = room ? rowOf(room->number()) : -1;
        if (row >= 0)
            emit dataChanged(index(row), index(row));
    });
}

ConferenceRoomListModel::~ConferenceRoomListModel() = default;

void ConferenceRoomListModel::reload()
{
    const QStringList now = m_manager ? meetme::sortedRoomNumbers(m_manager->conferences().keys()) : QStringList();
    // Both lists are sorted: rooms that went are removed, new ones inserted where they sort.
    for (int i = int(m_keys.size()) - 1; i >= 0; --i) {
        if (now.contains(m_keys[i]))
            continue;
        beginRemoveRows({}, i, i);
        m_keys.removeAt(i);
        endRemoveRows();
    }
    // After the removals the rows are an ordered subset of now, so walking now forward and
    // inserting at each mismatch rebuilds it: rows [1000, 300] and now [1000, 200, 300] insert 200
    // at row 1 only.
    for (int i = 0; i < now.size(); ++i) {
        if (i < m_keys.size() && m_keys[i] == now[i])
            continue;
        beginInsertRows({}, i, i);
        m_keys.insert(i, now[i]);
        endInsertRows();
    }
    // All rows are reported changed, because a list update may change any room's lock or count.
    if (!m_keys.isEmpty())
        emit dataChanged(index(0), index(int(m_keys.size()) - 1));
    // The count is sent on every reload, changed or not.
    emit roomCountChanged(int(m_keys.size()));
}

int ConferenceRoomListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_keys.size());
}

QVariant ConferenceRoomListModel::data(const QModelIndex &index, int role) const
{
    // A model without a manager answers nothing, not even the number.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) || !m_manager)
        return QVariant();
    const QString &number = m_keys.at(index.row());
    // The number is answered before the room lookup, so it is there even for a room the manager no
    // longer holds.
    if (role == NumberRole)
        return number;
    const auto room = m_manager->conferences().value(number);
    if (!room)
        return QVariant();
    switch (role) {
    case Qt::DisplayRole: return meetme::roomTitle(*room);
    case Qt::AccessibleTextRole: {
        // As the row reads: the number, the padlock said in words (the title's lock character is a glyph a
        // reader may spell out or skip), then the count line.
        QStringList said{room->number()};
        if (room->locked())
            said << pbxText(QStringLiteral("com.corvanta.tarnel.conference.locked"));
        said << meetMeSpokenParts(meetme::participantInfo(*room));
        return said.join(QStringLiteral(", "));
    }
    case InfoRole: return meetme::participantInfo(*room);
    case LockedRole: return room->locked();
    default: return QVariant();
    }
}

QHash<int, QByteArray> ConferenceRoomListModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(InfoRole, "info");
    names.insert(NumberRole, "number");
    names.insert(LockedRole, "locked");
    return names;
}

ParticipantListModel::ParticipantListModel(ConferenceControl *control, QObject *parent)
    : QAbstractListModel(parent), m_control(control)
{
    // Each begin call arrives while the control's shown list is still the old one, and each end
    // call after it changed, which is the order the base model requires.
    connect(control, &ConferenceControl::participantsAboutToReset, this, [this] { beginResetModel(); });
    connect(control, &ConferenceControl::participantsReset, this, [this] { endResetModel(); });
    connect(control, &ConferenceControl::participantsAboutToBeInserted, this,
            [this](int first, int last) { beginInsertRows({}, first, last); });
    connect(control, &ConferenceControl::participantsInserted, this, [this] { endInsertRows(); });
    connect(control, &ConferenceControl::participantsAboutToBeRemoved, this,
            [this](int first, int last) { beginRemoveRows({}, first, last); });
    connect(control, &ConferenceControl::participantsRemoved, this, [this] { endRemoveRows(); });
    connect(control, &ConferenceControl::participantsChanged, this,
            [this](int first, int last) { emit dataChanged(index(first), index(last)); });
}

int ParticipantListModel::rowCount(const QModelIndex &parent) const
{
    // Without a control there are no rows.
    return parent.isValid() || !m_control ? 0 : int(m_control->shownParticipants().size());
}

QVariant ParticipantListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) || !m_control)
        return QVariant();
    // Works on a copy of the shown list and checks the row again; a null entry yields nothing.
    const auto participants = m_control->shownParticipants();
    if (index.row() >= participants.size() || !participants[index.row()])
        return QVariant();
    const MMParticipant &p = *participants[index.row()];
    switch (role) {
    case Qt::DisplayRole: return meetme::participantLine(p);
    // Both lines the row draws: who, then when they joined and whether they only listen or are muted.
    case Qt::AccessibleTextRole: {
        QStringList said{meetme::participantLine(p).trimmed()};
        said << meetMeSpokenParts(data(index, DetailRole).toString());
        return said.join(QStringLiteral(", "));
    }
    // Both time roles read the clock on each call, so "Today" only becomes "Yesterday" when the
    // row is asked again.
    case JoinTimeRole: return meetme::joinTimeText(p.joinTime(), QDateTime::currentDateTime());
    case DetailRole: {
        QString detail = meetme::joinTimeText(p.joinTime(), QDateTime::currentDateTime());
        // Listen-only wins over muted: a listen-only participant who is also muted shows only the
        // listen-only text.
        if (p.joinOption() == MMParticipant::JoinOptionListenOnly)
            detail += QStringLiteral(" \u2022 ") + pbxText(QStringLiteral("com.corvanta.meetme.listen.only"));
        else if (p.muted())
            detail += QStringLiteral(" \u2022 ") + pbxText(QStringLiteral("com.corvanta.tarnel.conference.muted"));
        return detail;
    }
    case MutedRole: return p.muted();
    case JoinOptionRole: return p.joinOption();
    case AdminRole: return p.joinRole() == MMParticipant::JoinRoleAdministrator;
    case IdentifierRole: return p.identifier();
    default: return QVariant();
    }
}

QHash<int, QByteArray> ParticipantListModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(JoinTimeRole, "joinTime");
    names.insert(MutedRole, "muted");
    names.insert(JoinOptionRole, "joinOption");
    names.insert(AdminRole, "admin");
    names.insert(IdentifierRole, "identifier");
    names.insert(DetailRole, "detail");
    return names;
}

} // namespace tarnel
