/*
 * Resolves the special conversation's last preview message by following its lastPreviewMessage
 * reference, typed as a message.
 */
#include "chatstore/QVSpecialConversation.h"

#include "chatstore/QVMessage.h"

namespace tarnel::chatstore {

std::shared_ptr<QVMessage> QVSpecialConversation::lastPreviewMessage() const
{
    return referencedAs<QVMessage>(ConversationCol::lastPreviewMessage);
}

} // namespace tarnel::chatstore
