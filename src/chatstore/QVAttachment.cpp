#include "chatstore/QVAttachment.h"

#include "chatstore/QVMessage.h"

namespace tarnel::chatstore {

std::shared_ptr<QVMessage> QVAttachment::inMessage() const
{
    return referencingOneAs<QVMessage>(Table::Message, MessageCol::attachment);
}

void QVAttachment::setInMessage(QVMessage *message)
{
    if (message) {
        message->setAttachment(this);
        return;
    }
    if (auto current = inMessage())
        current->setAttachment(nullptr);
}

} // namespace tarnel::chatstore
