/*
 * Implements a group conversation's combined address and its links to contacts. Participants and
 * admins are many-to-many links, and the broadcast list is a single contact reference; each of
 * these methods passes straight to ManagedObject's link and reference helpers. The combined
 * address is built on first read and kept in m_groupIdAtServerName. columnsDidChange drops it
 * whenever groupId or inServerName changes, so the next read rebuilds it from the new values.
 */
#include "chatstore/QVGroupConversation.h"

#include "chatstore/QVContact.h"

namespace tarnel::chatstore {

QString QVGroupConversation::groupIdAtServerNameIfNonNil() const
{
    if (!m_groupIdAtServerName) {
        const QString server = inServerName();
        // A null server name gives the bare id. An empty but non-null one still appends: "g1" with
        // "" gives "g1@".
        m_groupIdAtServerName = server.isNull() ? groupId() : groupId() + QLatin1Char('@') + server;
    }
    return *m_groupIdAtServerName;
}

void QVGroupConversation::columnsDidChange(quint64 columns)
{
    // Only these two columns make up the address, so changes to any other column keep the cached
    // value.
    if (columns & (bitOf(ConversationCol::groupId) | bitOf(ConversationCol::inServerName)))
        m_groupIdAtServerName.reset();
}

std::vector<std::shared_ptr<QVContact>> QVGroupConversation::participants() const
{
    return linkedAs<QVContact>(Link::GroupParticipants);
}

void QVGroupConversation::setParticipants(const std::vector<std::shared_ptr<QVContact>> &list)
{
    setLinkedAs(Link::GroupParticipants, list);
}

void QVGroupConversation::addParticipant(const QVContact *contact)
{
    setLinked(Link::GroupParticipants, contact, true);
}
void QVGroupConversation::addParticipants(const std::vector<std::shared_ptr<QVContact>> &contacts)
{
    setLinkedAs(Link::GroupParticipants, contacts, true);
}
void QVGroupConversation::removeParticipant(const QVContact *contact)
{
    setLinked(Link::GroupParticipants, contact, false);
}

bool QVGroupConversation::hasParticipant(const QVContact *contact) const
{
    return isLinked(Link::GroupParticipants, contact);
}

std::vector<std::shared_ptr<QVContact>> QVGroupConversation::admins() const
{
    return linkedAs<QVContact>(Link::GroupAdmins);
}

void QVGroupConversation::setAdmins(const std::vector<std::shared_ptr<QVContact>> &list)
{
    setLinkedAs(Link::GroupAdmins, list);
}

void QVGroupConversation::addAdmin(const QVContact *contact) { setLinked(Link::GroupAdmins, contact, true); }
bool QVGroupConversation::hasAdmin(const QVContact *contact) const { return isLinked(Link::GroupAdmins, contact); }

std::shared_ptr<QVContact> QVGroupConversation::inBroadcastList() const
{
    return referencedAs<QVContact>(ConversationCol::inBroadcastList);
}

void QVGroupConversation::setInBroadcastList(const QVContact *contact)
{
    setReferenced(ConversationCol::inBroadcastList, contact);
}

} // namespace tarnel::chatstore
