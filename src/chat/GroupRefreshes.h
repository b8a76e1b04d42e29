#pragma once

#include <QHash>
#include <QString>

#include <functional>

namespace tarnel::chat {

// At most one refresh of a group in flight (by group id and server; sign-in's merge of its member list counts as
// one, so that two merges of one list never run at once). An ask meanwhile (a leave, a command, an invitation)
// joins it as one more refresh once it ends, which reads what the server holds by then; the action id an
// invitation or a join carries goes with that refresh (the newest one given). A change of the group made here and
// taken by the server while a refresh is on its way makes that refresh's reply older than the store: it is not
// merged, and the group is asked again. Main thread only.
class GroupRefreshes
{
public:
    // Asks for the refresh that follows one that ended, with the action id it carries (null: none).
    using AskAgain = std::function<void(const QString &groupId, const QString &groupServerName,
                                        const QString &groupActionMessageId)>;
    explicit GroupRefreshes(AskAgain askAgain) : m_askAgain(std::move(askAgain)) {}

    // Claims the group: false when a refresh is in flight, which the ask then joins.
    bool begin(const QString &groupId, const QString &groupServerName, const QString &groupActionMessageId = {});
    // The server took a change of the group made here (a rename, a member added or removed, an admin made).
    void changedHere(const QString &groupId, const QString &groupServerName);
    // Whether the reply of the refresh in flight describes the group before a change made here: the refresh then
    // ends unmerged, and is asked again with its action id (when none newer was given).
    bool endIfStale(const QString &groupId, const QString &groupServerName, const QString &replyActionMessageId);
    // The refresh ended (merged or failed): one asked for meanwhile is asked now.
    void end(const QString &groupId, const QString &groupServerName);
    // Lets the claim go without asking again (the refresh could not be sent).
    void abandon(const QString &groupId, const QString &groupServerName);
    bool isInFlight(const QString &groupId, const QString &groupServerName) const;
    // A new run: the ends of the last run's refreshes are not heard, and must not hold back this run's.
    void clear() { m_running.clear(); }

private:
    struct Running {
        bool again = false;
        bool stale = false;
        QString groupActionMessageId;
    };
    // A request treats an empty server name as none: so does the key, or two refreshes of one group could run.
    static QString keyOf(const QString &groupId, const QString &groupServerName);

    AskAgain m_askAgain;
    QHash<QString, Running> m_running;
};

} // namespace tarnel::chat
