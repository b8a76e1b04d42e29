/*
 * Builds a system notice in the given context: the conversation is resolved there, a message is
 * inserted and filled, and the system contact becomes its sender when one exists. The conversation
 * may then adopt the message as its last one; nothing is saved here.
 */
#include "chatstore/QVSystemMessage.h"

#include "chatstore/Context.h"
#include "chatstore/EntityHelpers.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "foundation/Log.h"

namespace tarnel::chatstore {

namespace {
const Logger kQVSystemMessageCreateLog("QVSystemMessage");
}

QVSystemMessagePtr QVSystemMessage::newSystemMessageWithUid(const QString &uid, const QString &content,
                                                            const QDateTime &time, bool isRead,
                                                            const QVConversation *inConversation, Context *context)
{
    // When the conversation cannot be resolved in `context`, the call returns null before anything
    // is inserted.
    const QVConversationPtr conversation = entity::inContext(inConversation, context);
    if (!conversation)
        return nullptr;
    // A public group only causes an alert in the log; the notice is still inserted.
    if (const auto *group = dynamic_cast<const QVGroupConversation *>(conversation.get());
        group && group->groupType().integerValue() == GroupType::Public)
        kQVSystemMessageCreateLog.info("Alert: inserting system message to public group");
    auto message = context->insert<QVSystemMessage>();
    // An empty uid gets a fresh one from newMessageUID, so every notice carries a uid.
    message->setUid(uid.isEmpty() ? newMessageUID() : uid);
    message->setIsBroadcastMessage(false);
    message->setText(content);
    message->setInConversation(conversation.get());
    // Without a system contact the message keeps no sender.
    if (const QVContactPtr system = QVContact::systemContactInManagedObjectContext(context))
        message->setSenderContact(system.get());
    message->setTime(time);
    message->setIsRead(isRead);
    entity::adoptAsLastMessageIfNewer(*conversation, *message);
    return message;
}

} // namespace tarnel::chatstore
