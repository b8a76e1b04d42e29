#pragma once

#include "chatstore/FetchRequest.h"
#include "chatstore/ManagedObject.h"
#include "chatstore/QVOverviewData.h"

#include <QImage>

#include <functional>

namespace tarnel::chatstore {

class QVAttachment;
class QVContact;
class QVMessage;

// A conversation of the local contact: one-to-one with a remote contact, or a group through the
// QVGroupConversation sub-entity. Objects of the older hotline entities are of this class too; their own
// attributes (createdAt, agent, student) are reached through valueForKey().
class QVConversation : public ManagedObject, public QVOverviewData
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
    void setHasMoreMessagesOnRemote(const NumberValue &v)
    {
        setNumberValue(ConversationCol::hasMoreMessagesOnRemote, v);
    }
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

    // ---- find or create (QVConversationHelper.cpp); nil for a missing contact or context. The store keeps
    // one conversation per pair of contacts; while two contexts' copies have not met yet, both answer the
    // copy that will stay.
    //
    // The conversation of the two contacts, unless the user deleted it; when asked to create, a deleted one
    // comes back (no longer deleted), otherwise a new one is inserted (not saved).
    static std::shared_ptr<QVConversation>
    conversationWith(const QVContact *localContact, const QVContact *remoteContact, Context *context, bool create);
    // The conversation of the two contacts, deleted ones included; created (not saved) when there is none.
    static std::shared_ptr<QVConversation>
    conversationWithLocalContact(const QVContact *localContact, const QVContact *remoteContact, Context *context);

    // ---- the conversation list (QVConversationHelper.cpp)
    QString mainText() const override;
    QString detailText() const override;
    // Unread messages in the store plus the unread count the server's chat init reply gave.
    qint64 unreadMessageCount() const override;
    QString serverInfoText() const override;
    QDateTime lastMessageTime() const override;
    // The preview of a message in the list: a clip for a file, the audio-clip text, a pin for a location.
    static QString previewText(const QVMessage &message);
    // The same wording with the message's text given (e.g. only the start of a very long one).
    static QString previewText(const QVMessage &message, const QString &text);
    // The attachments of the conversation's messages, oldest message first.
    std::vector<std::shared_ptr<QVAttachment>> fetchAllAttachments() const;

    // ---- settings of the conversation (QVConversationSettings.cpp)
    // What names the conversation across launches in the keys below; null when it cannot be formed (no
    // local user, or a remote contact without a userId).
    QString conversationKey() const;
    // The unsent text of the input field and the uid of the message it answers (standard user defaults).
    // Only one-to-one and group conversations have a draft text. Setting null removes the entry.
    QString draftText() const;
    void setDraftText(const QString &text);
    QString draftReplyToMessageUid() const;
    void setDraftReplyToMessageUid(const QString &uid);
    // The key of the conversation's "notifications off" switch for the signed-in account; null when none
    // can be formed.
    QString notificationOffKey() const;
    // The switch itself, kept in the SecureSuite under that key (present and true: off).
    bool isNotificationOff() const;
    void setNotificationOff(bool off);
    // The cached picture of the conversation, or the default picture while the download runs; the completion
    // then receives the downloaded picture, on the avatar manager's thread.
    QImage avatarImage(std::function<void(const QImage &)> completion = {}) const;
    static QImage defaultAvatarImage(bool group);
    // SMS helpers.
    bool isSMSChatSelected() const;
    bool hasSupportMultiTypeChat() const;
    bool isLastMessageSMSType() const;
};

using QVConversationPtr = std::shared_ptr<QVConversation>;

} // namespace tarnel::chatstore
