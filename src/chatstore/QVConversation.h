#pragma once

#include "chatstore/FetchRequest.h"
#include "chatstore/ManagedObject.h"

namespace tarnel::chatstore {

class QVContact;
class QVMessage;

// A conversation of the local contact: one-to-one with a remote contact, or a group through the
// QVGroupConversation sub-entity. Objects of the older hotline entities are of this class too; their own
// attributes (createdAt, agent, student) are reached through valueForKey().
class QVConversation : public ManagedObject
{
public:
    static constexpr Entity kEntity = Entity::Conversation;
    static QString entityName() { return schema::entityName(kEntity); }
    static FetchRequest fetchRequest() { return FetchRequest(kEntity); }
    explicit QVConversation(ObjectInit &&init) : ManagedObject(std::move(init)) {}

    NumberValue overview() const { return numberValue(ConversationCol::overview); }
    void setOverview(const NumberValue &v) { setNumberValue(ConversationCol::overview, v); }
    NumberValue deletedByUser() const { return numberValue(ConversationCol::deletedByUser); }
    void setDeletedByUser(const NumberValue &v) { setNumberValue(ConversationCol::deletedByUser, v); }
    NumberValue messageInitCount() const { return numberValue(ConversationCol::messageInitCount); }
    void setMessageInitCount(const NumberValue &v) { setNumberValue(ConversationCol::messageInitCount, v); }
    NumberValue hasMoreMessagesOnRemote() const { return numberValue(ConversationCol::hasMoreMessagesOnRemote); }
    void setHasMoreMessagesOnRemote(const NumberValue &v) { setNumberValue(ConversationCol::hasMoreMessagesOnRemote, v); }
    QString screenSharingId() const { return textValue(ConversationCol::screenSharingId); }
    void setScreenSharingId(const QString &v) { setTextValue(ConversationCol::screenSharingId, v); }
    NumberValue callState() const { return numberValue(ConversationCol::callState); }
    void setCallState(const NumberValue &v) { setNumberValue(ConversationCol::callState, v); }

    std::shared_ptr<QVContact> localContact() const;
    void setLocalContact(const QVContact *contact);
    std::shared_ptr<QVContact> remoteContact() const;
    void setRemoteContact(const QVContact *contact);
    // Every message of the conversation, in no particular order (fetch with a sort for pages).
    std::vector<std::shared_ptr<QVMessage>> messages() const;
    std::shared_ptr<QVMessage> lastMessage() const;
    // A message is the last message of at most one conversation; setting it here takes it from another.
    void setLastMessage(const QVMessage *message);
    ObjectId lastMessageId() const { return referenceId(ConversationCol::lastMessage); }
};

using QVConversationPtr = std::shared_ptr<QVConversation>;

} // namespace tarnel::chatstore
