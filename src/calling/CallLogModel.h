#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QString>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace linphone {
class CallLog;
}

namespace tarnel {

class CallManager;

// One call log of the engine in Qt types. The remote party is the log's From (incoming) or To (outgoing).
struct CallLogEntry {
    enum class Direction { Outgoing, Incoming };
    enum class Status { Success, Aborted, Missed, Declined, EarlyAborted, AcceptedElsewhere, DeclinedElsewhere };

    QString callId;
    QString remoteUser;        // the address's user part (the number)
    QString remoteDisplayName; // empty when the address carries none
    qint64 startDate = 0;      // seconds since 1970
    int duration = 0;          // seconds
    Direction direction = Direction::Outgoing;
    Status status = Status::Success;
    bool videoEnabled = false;
};

// The signed-in user's call logs (CallManager::callLogs()) as an item model for the call history: newest first,
// read once when made and again on reload(). A log the engine writes ("LinphoneCallLogDidUpdate" of this
// manager's engine) is inserted with rowsInserted where a stable sort by start date would put it when it was
// put first: after every log that started later, before those that started at the same second or earlier. It is
// taken as it comes, as the engine wrote it. Removing rows removes the logs from the engine's database too.
// Main thread only; includes no SIP library header, so the screens name no SIP type.
class CallLogModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    enum Role {
        CallIdRole = Qt::UserRole + 1,
        RemoteUserRole, // also Qt::DisplayRole
        RemoteDisplayNameRole,
        StartDateRole, // qint64, seconds since 1970
        DurationRole,  // int, seconds
        DirectionRole, // CallLogEntry::Direction as int
        StatusRole,    // CallLogEntry::Status as int
        VideoRole,
    };
    Q_ENUM(Role)

    explicit CallLogModel(CallManager *manager, QObject *parent = nullptr);
    ~CallLogModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The row's log; a default entry (and false from isValidRow) outside the list.
    CallLogEntry entryAt(int row) const;
    bool isValidRow(int row) const { return row >= 0 && row < int(m_rows.size()); }

    // Reads the engine's logs anew (a model reset); empty without an engine.
    void reload();
    // Deletes the row's log from the engine and the row from the list; false for no such row.
    bool removeLog(int row);
    // Empties the list in one step and deletes every log of the user from the engine: in one pass when the
    // database holds the user's alone, else a few at a time on later turns of the event loop (never blocking the
    // loop for long), the listed ones first, then the older ones the library lists as those go.
    void removeAllLogs();
    // Whether logs cleared from the list are still being deleted from the engine.
    bool removingLogs() const { return !m_pendingRemovals.empty(); }
    // How long one turn of the event loop spends removing logs (at least one goes each turn).
    static constexpr int kRemovalSliceMs = 4;
    void setRemovalSliceMs(int ms) { m_removalSliceMs = ms; }

    // Where a log that started at `start` goes into a list whose start dates are newest first.
    static int insertionRow(const std::vector<qint64> &startDates, qint64 start);

signals:
    void countChanged();
    // A log the engine wrote was inserted at this row.
    void logInserted(int row);

private:
    struct Row {
        std::shared_ptr<linphone::CallLog> log;
        CallLogEntry entry;
    };
    static Row rowOf(const std::shared_ptr<linphone::CallLog> &log);
    void insert(const std::shared_ptr<linphone::CallLog> &log);
    void removePendingSlice();
    // Queues the listed logs that are among m_olderToClear; forgets the rest of it when none is listed.
    void takeOlderLogsToClear();

    QPointer<CallManager> m_manager;
    std::vector<Row> m_rows;
    std::vector<qint64> m_starts; // m_rows' start dates, for the insertion search
    std::vector<std::shared_ptr<linphone::CallLog>> m_pendingRemovals;
    // Call ids of the user's logs a Clear All found in the database beyond the listed ones, still to go.
    std::unordered_set<std::string> m_olderToClear;
    bool m_removalScheduled = false;
    int m_removalSliceMs = kRemovalSliceMs;
};

} // namespace tarnel
