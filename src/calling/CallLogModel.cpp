#include "calling/CallLogModel.h"

#include "calling/AppCoreDelegate.h"
#include "calling/CallManager.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <linphone++/linphone.hh>

#include <QDeadlineTimer>
#include <QTimer>

#include <algorithm>
#include <string>
#include <unordered_set>

namespace tarnel {
namespace {

const Logger kCallLogModelLog("CallLogModel");

CallLogEntry::Status statusOf(linphone::Call::Status status)
{
    using S = linphone::Call::Status;
    switch (status) {
    case S::Success: return CallLogEntry::Status::Success;
    case S::Aborted: return CallLogEntry::Status::Aborted;
    case S::Missed: return CallLogEntry::Status::Missed;
    case S::Declined: return CallLogEntry::Status::Declined;
    case S::EarlyAborted: return CallLogEntry::Status::EarlyAborted;
    case S::AcceptedElsewhere: return CallLogEntry::Status::AcceptedElsewhere;
    case S::DeclinedElsewhere: return CallLogEntry::Status::DeclinedElsewhere;
    }
    return CallLogEntry::Status::Success;
}

} // namespace

CallLogModel::CallLogModel(CallManager *manager, QObject *parent) : QAbstractListModel(parent), m_manager(manager)
{
    NotificationCenter::defaultCenter().addObserver(
        AppCoreDelegate::kCallLogDidUpdate, this, [this](const Notification &n) {
            // Another engine's log (a second core in the process)
            // is not this user's.
            if (!m_manager || n.object.value<AppCoreDelegate *>() != m_manager->coreDelegate())
                return;
            insert(CallLogDidUpdateInfo::fromUserInfo(n.userInfo).callLog);
        });
    // A session whose engine starts after its screens (the start paints the main screen first).
    if (manager)
        connect(manager, &CallManager::coreStarted, this, &CallLogModel::reload);
    reload();
}

CallLogModel::~CallLogModel()
{
    NotificationCenter::defaultCenter().removeObserver(this);
    // Logs the user cleared are gone from the engine too, even when the page goes first.
    while (m_manager && !m_pendingRemovals.empty()) {
        m_manager->removeCallLogs(m_pendingRemovals);
        m_pendingRemovals.clear();
        takeOlderLogsToClear();
    }
}

int CallLogModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

CallLogEntry CallLogModel::entryAt(int row) const
{
    return isValidRow(row) ? m_rows[size_t(row)].entry : CallLogEntry();
}

QVariant CallLogModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.parent().isValid() || !isValidRow(index.row()))
        return {};
    const CallLogEntry &e = m_rows[size_t(index.row())].entry;
    switch (role) {
    case Qt::DisplayRole:
    case RemoteUserRole: return e.remoteUser;
    case CallIdRole: return e.callId;
    case RemoteDisplayNameRole: return e.remoteDisplayName;
    case StartDateRole: return e.startDate;
    case DurationRole: return e.duration;
    case DirectionRole: return int(e.direction);
    case StatusRole: return int(e.status);
    case VideoRole: return e.videoEnabled;
    default: return {};
    }
}

QHash<int, QByteArray> CallLogModel::roleNames() const
{
    return {
        {Qt::DisplayRole, "display"},   {CallIdRole, "callId"},
        {RemoteUserRole, "remoteUser"}, {RemoteDisplayNameRole, "remoteDisplayName"},
        {StartDateRole, "startDate"},   {DurationRole, "duration"},
        {DirectionRole, "direction"},   {StatusRole, "status"},
        {VideoRole, "video"},
    };
}

CallLogModel::Row CallLogModel::rowOf(const std::shared_ptr<linphone::CallLog> &log)
{
    Row row;
    row.log = log;
    CallLogEntry &e = row.entry;
    e.callId = QString::fromStdString(log->getCallId());
    e.direction = log->getDir() == linphone::Call::Dir::Incoming ? CallLogEntry::Direction::Incoming
                                                                 : CallLogEntry::Direction::Outgoing;
    const auto address = e.direction == CallLogEntry::Direction::Incoming ? log->getFromAddress() : log->getToAddress();
    if (address) {
        e.remoteUser = QString::fromStdString(address->getUsername());
        e.remoteDisplayName = QString::fromStdString(address->getDisplayName());
    }
    e.startDate = qint64(log->getStartDate());
    e.duration = log->getDuration();
    e.status = statusOf(log->getStatus());
    e.videoEnabled = log->videoEnabled();
    return row;
}

void CallLogModel::reload()
{
    const auto logs = m_manager ? m_manager->callLogs() : std::vector<std::shared_ptr<linphone::CallLog>>();
    // The engine's list is read anew after a removal, in new objects: the call says which log it is.
    std::unordered_set<std::string> pending = m_olderToClear;
    for (const auto &log : m_pendingRemovals)
        pending.insert(log->getCallId());
    beginResetModel();
    m_rows.clear();
    m_starts.clear();
    m_rows.reserve(logs.size());
    m_starts.reserve(logs.size());
    for (const auto &log : logs) {
        if (!pending.empty() && pending.count(log->getCallId()))
            continue;
        m_rows.push_back(rowOf(log));
        m_starts.push_back(m_rows.back().entry.startDate);
    }
    endResetModel();
    emit countChanged();
}

int CallLogModel::insertionRow(const std::vector<qint64> &startDates, qint64 start)
{
    // First position whose start is not later than the new one's.
    return int(std::partition_point(startDates.begin(), startDates.end(), [start](qint64 s) { return s > start; })
               - startDates.begin());
}

void CallLogModel::insert(const std::shared_ptr<linphone::CallLog> &log)
{
    if (!log)
        return;
    Row row = rowOf(log);
    const int at = insertionRow(m_starts, row.entry.startDate);
    beginInsertRows(QModelIndex(), at, at);
    m_starts.insert(m_starts.begin() + at, row.entry.startDate);
    m_rows.insert(m_rows.begin() + at, std::move(row));
    endInsertRows();
    emit countChanged();
    emit logInserted(at);
}

bool CallLogModel::removeLog(int row)
{
    if (!isValidRow(row))
        return false;
    if (m_manager && m_manager->core())
        m_manager->removeCallLogs({m_rows[size_t(row)].log});
    else
        kCallLogModelLog.info("no engine: a call log was dropped from the list only");
    beginRemoveRows(QModelIndex(), row, row);
    m_rows.erase(m_rows.begin() + row);
    m_starts.erase(m_starts.begin() + row);
    endRemoveRows();
    emit countChanged();
    return true;
}

void CallLogModel::removeAllLogs()
{
    if (m_rows.empty())
        return;
    std::vector<std::shared_ptr<linphone::CallLog>> logs;
    logs.reserve(m_rows.size());
    for (const Row &row : m_rows)
        logs.push_back(row.log);
    // The list empties at once, in one step.
    beginRemoveRows(QModelIndex(), 0, int(m_rows.size()) - 1);
    m_rows.clear();
    m_starts.clear();
    endRemoveRows();
    emit countChanged();

    const auto core = m_manager ? m_manager->core() : nullptr;
    if (!core)
        return;
    // The engine removes logs one at a time, each in a database transaction of its own (milliseconds each, so
    // seconds for a long history). When the database holds the user's logs alone, it drops them in one pass;
    // otherwise (another user's logs share it) they go a slice per turn of the event loop.
    if (m_manager->holdsOnlyUserCallLogs()) {
        core->clearCallLogs();
        // The engine's log objects (a thousand in a long history) are freed on the next turn, apart from this one.
        QTimer::singleShot(0, this, [logs = std::move(logs)] {});
        return;
    }
    m_pendingRemovals.insert(m_pendingRemovals.end(), logs.begin(), logs.end());
    // The library lists at most its history size: the user's older logs come up in its list as the newer go,
    // and go after them. A log stored from now on is not among them.
    m_olderToClear.merge(m_manager->storedUserCallIds());
    for (const auto &log : logs)
        m_olderToClear.erase(log->getCallId());
    if (!m_removalScheduled) {
        m_removalScheduled = true;
        QTimer::singleShot(0, this, &CallLogModel::removePendingSlice);
    }
}

void CallLogModel::removePendingSlice()
{
    m_removalScheduled = false;
    if (!m_manager || !m_manager->core()) {
        m_pendingRemovals.clear();
        m_olderToClear.clear();
        return;
    }
    // A slice stays well inside a frame; the engine's list is read back once, after the last.
    const size_t removed = m_manager->removeCallLogs(m_pendingRemovals, QDeadlineTimer(m_removalSliceMs));
    m_pendingRemovals.erase(m_pendingRemovals.begin(), m_pendingRemovals.begin() + qsizetype(removed));
    if (m_pendingRemovals.empty())
        takeOlderLogsToClear();
    if (!m_pendingRemovals.empty()) {
        m_removalScheduled = true;
        QTimer::singleShot(0, this, &CallLogModel::removePendingSlice);
    }
}

void CallLogModel::takeOlderLogsToClear()
{
    if (m_olderToClear.empty() || !m_manager)
        return;
    // Each is taken once: one the engine keeps listing after its removal is not tried again.
    for (const auto &log : m_manager->callLogs())
        if (m_olderToClear.erase(log->getCallId()))
            m_pendingRemovals.push_back(log);
    if (m_pendingRemovals.empty())
        m_olderToClear.clear();
}

} // namespace tarnel
