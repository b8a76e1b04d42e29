/*
 * Stores a chat contact's cached "user@server" text and answers, for each relationship, which
 * conversations, messages, groups, external numbers and block items point at this contact. The
 * cached text lives in m_userIdAtServerName, is filled on first read and is dropped by
 * columnsDidChange when its inputs change. The relationship getters run a fresh reverse lookup on
 * every call and cache nothing.
 */
#include "chatstore/QVContact.h"

#include "chatstore/QVBlockAllItem.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVExternalNumber.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"

namespace tarnel::chatstore {

QString QVContact::userIdAtServerNameIfNonNil() const
{
    // The cache is filled only here and emptied only by columnsDidChange, so a value built before
    // a change is never returned afterwards.
    if (!m_userIdAtServerName) {
        const QString server = inServerName();
        // Only a null server gives the bare userId; an empty but non-null server still appends
        // "@". For example, "ann" on server "srv" gives "ann@srv".
        m_userIdAtServerName = server.isNull() ? userId() : userId() + QLatin1Char('@') + server;
    }
    return *m_userIdAtServerName;
}

void QVContact::columnsDidChange(quint64 columns)
{
    // A change to any other column, such as nickname, leaves the cached text in place.
    if (columns & (bitOf(ContactCol::userId) | bitOf(ContactCol::inServerName)))
        m_userIdAtServerName.reset();
}

std::vector<std::shared_ptr<QVConversation>> QVContact::localConversations() const
{
    return referencingAs<QVConversation>(Table::Conversation, ConversationCol::localContact);
}

std::vector<std::shared_ptr<QVConversation>> QVContact::remoteConversations() const
{
    return referencingAs<QVConversation>(Table::Conversation, ConversationCol::remoteContact);
}

std::vector<std::shared_ptr<QVMessage>> QVContact::messagesSent() const
{
    return referencingAs<QVMessage>(Table::Message, MessageCol::senderContact);
}

std::vector<std::shared_ptr<QVGroupConversation>> QVContact::groups() const
{
    return linkedAs<QVGroupConversation>(Link::GroupParticipants);
}

std::vector<std::shared_ptr<QVGroupConversation>> QVContact::adminGroups() const
{
    return linkedAs<QVGroupConversation>(Link::GroupAdmins);
}

std::vector<std::shared_ptr<QVGroupConversation>> QVContact::broadcastList() const
{
    return referencingAs<QVGroupConversation>(Table::Conversation, ConversationCol::inBroadcastList);
}

std::vector<std::shared_ptr<QVExternalNumber>> QVContact::externalNumbers() const
{
    return referencingAs<QVExternalNumber>(Table::ExternalNumber, ExternalNumberCol::user);
}

std::vector<std::shared_ptr<QVBlockItem>> QVContact::blocklist() const
{
    return referencingAs<QVBlockItem>(Table::BlockItem, BlockItemCol::affectContact);
}

std::vector<std::shared_ptr<QVBlockAllItem>> QVContact::blockAllList() const
{
    // Same table as blocklist, but it follows the ofContact column instead of affectContact.
    return referencingAs<QVBlockAllItem>(Table::BlockItem, BlockItemCol::ofContact);
}

std::vector<std::shared_ptr<QVConversation>> QVContact::agentConversations() const
{
    return referencingAs<QVConversation>(Table::Conversation, ConversationCol::agent);
}

std::shared_ptr<QVConversation> QVContact::studentConversation() const
{
    return referencingOneAs<QVConversation>(Table::Conversation, ConversationCol::student);
}

} // namespace tarnel::chatstore
