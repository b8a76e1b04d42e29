/*
 * Tracks at most one refresh per group key in m_running. begin either claims the key or marks the
 * running entry to be asked again. changedHere marks a running entry stale. endIfStale ends a
 * stale entry without merging it. end erases the entry and, when an ask came meanwhile, passes the
 * carried action id to the AskAgain callback. abandon drops the claim and never calls back.
 */
#include "chat/GroupRefreshes.h"

namespace tarnel::chat {

QString GroupRefreshes::keyOf(const QString &groupId, const QString &groupServerName)
{
    // Empty and null server names both give the bare group id, so "g" with "" and "g" with a null
    // name share one key. A non-empty server name is joined to the id with a separator.
    return groupServerName.isEmpty() ? groupId : groupId + QChar(0x1E) + groupServerName;
}

bool GroupRefreshes::begin(const QString &groupId, const QString &groupServerName,
                           const QString &groupActionMessageId)
{
    const QString key = keyOf(groupId, groupServerName);
    if (auto running = m_running.find(key); running != m_running.end()) {
        // The ask joins the running refresh. A null action id keeps the one already carried, so
        // the newest non-null id given wins.
        running->again = true;
        if (!groupActionMessageId.isNull())
            running->groupActionMessageId = groupActionMessageId;
        return false;
    }
    // A fresh claim starts with again and stale false and a null action id.
    m_running.insert(key, {});
    return true;
}

void GroupRefreshes::changedHere(const QString &groupId, const QString &groupServerName)
{
    const auto running = m_running.find(keyOf(groupId, groupServerName));
    if (running == m_running.end())
        return;
    // Setting again as well makes end ask once more, even when no one else asked meanwhile.
    running->stale = true;
    running->again = true;
}

bool GroupRefreshes::endIfStale(const QString &groupId, const QString &groupServerName,
                                const QString &replyActionMessageId)
{
    const auto running = m_running.find(keyOf(groupId, groupServerName));
    if (running == m_running.end() || !running->stale)
        return false;
    // The reply's action id is taken only when no ask supplied one, so an id given to begin is
    // kept over the reply's.
    if (running->groupActionMessageId.isNull())
        running->groupActionMessageId = replyActionMessageId;
    // end sees again set by changedHere, so the group is always asked again here.
    end(groupId, groupServerName);
    return true;
}

void GroupRefreshes::end(const QString &groupId, const QString &groupServerName)
{
    const auto running = m_running.find(keyOf(groupId, groupServerName));
    if (running == m_running.end())
        return;
    // The entry is copied and erased before the callback, so an AskAgain that calls begin for the
    // same group finds no entry and claims it anew.
    const Running ended = *running;
    m_running.erase(running);
    if (ended.again && m_askAgain)
        m_askAgain(groupId, groupServerName, ended.groupActionMessageId);
}

void GroupRefreshes::abandon(const QString &groupId, const QString &groupServerName)
{
    // An ask that joined meanwhile is dropped with the claim.
    m_running.remove(keyOf(groupId, groupServerName));
}

bool GroupRefreshes::isInFlight(const QString &groupId, const QString &groupServerName) const
{
    return m_running.contains(keyOf(groupId, groupServerName));
}

} // namespace tarnel::chat
