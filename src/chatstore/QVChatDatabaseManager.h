#pragma once

#include "chatstore/QVAttachment.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"

#include <QObject>
#include <QSet>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>
#include <vector>

namespace tarnel::chatstore {

// Notifications of the manager, posted synchronously on the calling thread with the manager as object.
inline constexpr const char *kConversationDidUpdateNotification = "com.corvanta.notification.conversation.did.update";
inline constexpr const char *kConversationDidRemoveNotification =
    "com.corvanta.zelvo.notification.conversation.did.remove";
inline constexpr const char *kReadStatusDidUpdateNotification =
    "com.corvanta.zelvo.notification.read.status.did.update";
inline constexpr const char *kConversationDidClearAllMessagesNotification =
    "com.corvanta.notification.conversation.did.clear.all.messages";
// User-info key: the conversation's ObjectId.
inline constexpr const char *kManagedObjectIdKey = "com.corvanta.key.managed.object.id";

// The user info of kConversationDidUpdateNotification and kConversationDidClearAllMessagesNotification,
// shared by the manager and its observers (the other two carry none). A missing key reads as a null id.
struct ConversationNotificationInfo {
    ObjectId conversation; // kManagedObjectIdKey

    QVariantMap toUserInfo() const { return {{QLatin1String(kManagedObjectIdKey), QVariant::fromValue(conversation)}}; }
    static ConversationNotificationInfo fromUserInfo(const QVariantMap &userInfo)
    {
        return {userInfo.value(QLatin1String(kManagedObjectIdKey)).value<ObjectId>()};
    }
};

// Standard user-defaults keys. The remembered last message of deleted conversations ({"uid", "time"}) tells
// the unread synchronisation where the user's deletions end; one record for one-to-one conversations, one
// for the user's own server's groups and one per linked server's groups ("<group key>.<server name>").
inline constexpr const char *kLastMessageOfDeletedConversationKey =
    "com.corvanta.mobile.last.message.of.deleted.conversation";
inline constexpr const char *kLastMessageOfDeletedGroupConversationKey =
    "com.corvanta.mobile.last.message.of.deleted.group.conversation";
inline constexpr const char *kDeletedMessagesKeySuffix = "com.corvanta.key.deleted.messages";
inline constexpr const char *kDatabaseMigratedKeyPrefix = "com.corvanta.database.migrated.";

// The query and maintenance facade of the chat store for one signed-in user (the local contact) on one
// server. Made on the main thread after sign-in (and, briefly, for a remote wipe); everything that touches
// the main context runs on the main thread, except deleteConversation and updateReadStatus, which do their
// store work inside a synchronous perform on the main context and so may be called from any thread.
//
// Conventions as in the entity classes: objects are taken as raw pointers (null: nothing happens) and are
// looked up by id in the context the operation works in; results belong to the main context unless a
// context is given.
class QVChatDatabaseManager : public QObject
{
    Q_OBJECT
public:
    // initWithDatabaseIdentifier:localContactUserId: — the server's name and the extension.
    QVChatDatabaseManager(const QString &databaseIdentifier, const QString &localContactUserId,
                          QObject *parent = nullptr);
    // initWithPersistenceController:localContactUserId: — runs the start-up migrations and finds or creates
    // the local contact.
    QVChatDatabaseManager(std::shared_ptr<QVXPersistenceController> persistenceController,
                          const QString &localContactUserId, QObject *parent = nullptr);
    ~QVChatDatabaseManager() override;

    QVContactPtr localContact() const { return m_localContact; }
    void setLocalContact(QVContactPtr contact) { m_localContact = std::move(contact); }
    const std::shared_ptr<QVXPersistenceController> &persistenceController() const { return m_persistenceController; }
    QString databaseIdentifier() const { return m_databaseIdentifier; }
    // Whether the one-time contact migration has run for this store.
    bool contactMigrated() const;
    void setContactMigrated(bool migrated);

    // ---- queries (QVChatDatabaseManager.cpp), main thread
    //
    // The listed conversations of the local contact (groups included) not deleted by the user, newest last
    // message first; empty without a local contact.
    std::vector<QVConversationPtr> allConversations();
    // The same without the groups the local contact is no longer a participant of.
    std::vector<QVConversationPtr> allConversationsWithoutLeftGroup();
    // The menu badge: the server's unread counts of the listed conversations plus the unread messages of
    // every conversation of the local contact, counted on a background context. The completion always runs
    // later, on the main thread.
    void getUnreadMessagesCountWithCompletion(std::function<void(qint64)> completion);
    // Unread messages (system messages included) of one conversation; 0 when the count fails.
    quint64 unreadMessageCountInConversation(const QVConversation *conversation);
    // Messages of conversations the user did not delete whose text contains the search text apart from letter
    // case (Unicode case folding; every character literal). Unsorted. Empty for an empty search text, without
    // a local contact and when the fetch fails (logged).
    std::vector<QVMessagePtr> messagesContaining(const QString &text);
    bool hasAnyMessage();
    // The uids of messages the user deleted, from the standard user defaults.
    QSet<QString> deletedMessageIds() const;
    // "<server>/<extension>/com.corvanta.key.deleted.messages".
    QString deletedMessagesKey() const;
    // The newest message that shows how far the store is synchronised with one server (nil: the user's own):
    // incoming, or outgoing and acknowledged (state 1), in the local contact's group conversations (isGroup)
    // or one-to-one conversations of that server. Runs in the given context on its thread.
    QVMessagePtr lastMessageOnServer(const QString &serverName, bool isGroup, Context *context);

    // One message of a conversation by time (limit 1); nil when it has none or the fetch fails.
    static QVMessagePtr firstMessageInConversation(const QVConversation *conversation, bool sortByTimeAscending,
                                                   Context *context);
    QVMessagePtr newestMessageInConversation(const QVConversation *conversation, Context *context);
    QVMessagePtr oldestMessageInConversation(const QVConversation *conversation, Context *context);
    // The attachments of a conversation's messages, oldest message first.
    std::vector<QVAttachmentPtr> attachmentsInConversation(const QVConversation *conversation);
    // The last message of the list with this uid; nil for an empty uid.
    static QVMessagePtr qvx_messageWithId(const QString &uid, const std::vector<QVMessagePtr> &messages);
    // The local contact's messages with these uids.
    std::vector<QVMessagePtr> qvx_fetchedMessagesWithIds(const QStringList &uids);
    // Bytes on disk of the attachment and thumbnail files of a local contact's messages; -1 when the
    // messages cannot be fetched.
    qint64 fileSizeForAllAttachmentsOf(const QVContact *contact, Context *context);

    // ---- updates and maintenance (QVChatDatabaseManagerUpdates.cpp)
    //
    // Marks every unread message of the conversation read in one batch update and posts
    // kConversationDidUpdateNotification (also when nothing was unread). Main thread.
    void readAllMessagesInConversation(const QVConversation *conversation);
    // Applies read statuses from the server: each entry {"msgId", "toJid", ...} naming a message of the local
    // contact marks that message and every earlier unread message of its conversation read, and clears the
    // conversation's server unread count. Entries without "toJid" are ignored.
    // Posts kReadStatusDidUpdateNotification in every case. Any thread.
    void updateReadStatus(const QVariantList &statuses);
    // Batch-marks read the conversation's unread messages not newer than the message.
    void qvx_markMessagesAsReadBeforeMessage(const QVMessage *message, const QVConversation *conversation);
    // Remembers the conversation's last message, deletes its messages and marks it deleted by the user (the
    // row stays); posts kConversationDidRemoveNotification. Attachment files stay. Any thread.
    void deleteConversation(const QVConversation *conversation);
    // The first step of deleteConversation: the remembered record keeps the newest last message.
    void saveLastDeletedMessageOfConversation(const QVConversation *conversation);
    // Marks the local contact's messages with these uids failed (state 2) and saves.
    void markMessagesAsFailed(const QStringList &uids);
    // Marks failed every outgoing message of the local contact that the server never acknowledged (state 0);
    // incoming messages and other local contacts' messages stay as they are.
    void markAllSendingStateMessageAsFail();
    // Removes a local contact's chat content: the attachment and thumbnail files of its messages (never a file
    // another local contact's message uses), then, in one write transaction that overwrites what it frees,
    // the attachments, messages, group memberships and conversations. Nothing else is touched. Runs in the
    // given context on its thread.
    void deleteAllContentOf(const QVContact *contact, Context *context);

    // Deletes every message of the conversation, saves and posts kConversationDidClearAllMessagesNotification.
    void clearMessagesInConversation(const QVConversation *conversation);
    // Removes the message's attachment files, deletes it, saves and remembers its uid as deleted.
    void deleteMessage(const QVMessage *message);
    // Remembers the last message, then deletes the conversation itself (with its messages) and saves.
    void deleteConversationFromDatabase(const QVConversation *conversation);
    void deleteContactFromDatabase(const QVContact *contact);
    void deleteExternalNumbersOfContact(const QVContact *contact);
    // Sets the conversation's last message to its newest message (nil when it has none) and saves.
    void updateLastMessageForConversation(const QVConversation *conversation);

    // The key of the remembered last message for a conversation (see above).
    static QString lastDeletedMessageKey(const QVConversation &conversation);

private:
    Context *mainContext() const;
    void qvx_handleContactMigration();
    void qvx_handleGroupMigration();
    void qvx_handleLastMessageMigration();
    void post(const char *name, const QVariantMap &userInfo = {});
    void removeFile(const QString &path, const char *failureText);
    // deleteAllContentOf's file step.
    void removeAttachmentFiles(const std::vector<QVMessagePtr> &messages, const QSet<QString> &sharedPaths);

    std::shared_ptr<QVXPersistenceController> m_persistenceController;
    QString m_databaseIdentifier;
    QVContactPtr m_localContact;
};

} // namespace tarnel::chatstore
