#include "chatstore/QVSpecialConversation.h"

#include "chatstore/QVMessage.h"

namespace tarnel::chatstore {

std::shared_ptr<QVMessage> QVSpecialConversation::lastPreviewMessage() const
{
    return referencedAs<QVMessage>(ConversationCol::lastPreviewMessage);
}

void QVSpecialConversation::setLastPreviewMessage(const QVMessage *message)
{
    setReferenced(ConversationCol::lastPreviewMessage, message);
}

} // namespace tarnel::chatstore
