/*
 * Reads and writes the conversation's links to its local contact, remote contact and last message,
 * each stored in its own reference column through the ManagedObject helpers. The message list is
 * found the other way round, by every Message row whose inConversation column points here.
 */
#include "chatstore/QVConversation.h"

#include "chatstore/QVContact.h"
#include "chatstore/QVMessage.h"

namespace tarnel::chatstore {

std::shared_ptr<QVContact> QVConversation::localContact() const
{
    return referencedAs<QVContact>(ConversationCol::localContact);
}

void QVConversation::setLocalContact(const QVContact *contact)
{
    setReferenced(ConversationCol::localContact, contact);
}

std::shared_ptr<QVContact> QVConversation::remoteContact() const
{
    return referencedAs<QVContact>(ConversationCol::remoteContact);
}

void QVConversation::setRemoteContact(const QVContact *contact)
{
    setReferenced(ConversationCol::remoteContact, contact);
}

std::vector<std::shared_ptr<QVMessage>> QVConversation::messages() const
{
    return referencingAs<QVMessage>(Table::Message, MessageCol::inConversation);
}

std::shared_ptr<QVMessage> QVConversation::lastMessage() const
{
    return referencedAs<QVMessage>(ConversationCol::lastMessage);
}

void QVConversation::setLastMessage(const QVMessage *message) { setReferenced(ConversationCol::lastMessage, message); }

} // namespace tarnel::chatstore
