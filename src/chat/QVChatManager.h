#pragma once

#include "account/QVXUserProfile.h"
#include "chat/ChatEngineSeams.h"
#include "chat/ChatRoles.h"
#include "chat/ChatStartRetry.h"
#include "chat/GroupActionSender.h"
#include "chat/GroupRefreshes.h"
#include "chat/QVChatRoomManager.h"
#include "chat/QVChatStreamManager.h"
#include "chat/QVXInitRequest.h"
#include "chatstore/QVBlockItem.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "directory/QVKAvatarManager.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/NotificationCenter.h"
#include "foundation/net/QVXNetworkRequest.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tarnel::chatstore {
class QVXDownloadAttachmentRequest;
class QVXFetchThumbnailRequest;
class QVXUploadAttachmentRequest;
} // namespace tarnel::chatstore

namespace tarnel::chat {

class QVXGetGroupRequest;
class QVXGetMessageStateRequest;
class QVXGetUnreadMessagesRequest;
class QVXGetUserContactRequest;
struct ServerGroupList;

// The centre of the chat engine: one shared instance that the shell starts after sign-in with the store's
// database manager, a stream manager, the phonebook and the signed-in account, and stops at sign-out.
//
// A run: start (settings defaults, unsent messages of the last run marked failed, rooms, observers), the
// chat init request, whose reply may bring another XMPP account (then the stream manager and the room
// manager are replaced, keeping host and port), the server's group list merged into the store, and the
// stream connected. It is the delegate of the stream manager, the room manager, the stanza parser and every
// chat REST request, and it sends every stanza the engine writes itself (messages, commands, group actions,
// invitations, subjects, receipts).
//
// Everything runs on the main thread, except the thumbnail bookkeeping and the parser's token questions,
// which any thread may use. Chat content never reaches a log: lines carry message ids and kinds.
class QVChatManager : public QObject,
                      public QVChatStreamManagerDelegate,
                      public QVChatRoomManagerDelegate,
                      public QVXNetworkRequestDelegate,
                      public GroupActionSender,
                      public StanzaParserDelegate,
                      public ChatFetching,
                      public ChatSending,
                      public RoomAdministering
{
    Q_OBJECT
public:
    // Announcements of the manager (user info key kManagedObjectIdKey unless said otherwise).
    static inline const QString kDidUpdateXmppInfoNotification =
        QStringLiteral("com.corvanta.notification.did.update.xmpp.info");
    static inline const QString kFetchMessageDidUpdateNotification =
        QStringLiteral("com.corvanta.fetch.message.did.update.notification");
    static inline const QString kMessageDidReceiveNotification =
        QStringLiteral("com.corvanta.notification.message.did.receive");
    static inline const QString kMessageThroughSocketParsedNotification =
        QStringLiteral("com.corvanta.notification.message.through.socket.parsed");
    static inline const QString kMessageStateDidUpdateNotification =
        QStringLiteral("com.corvanta.notification.message.state.did.update");
    static inline const QString kMessageStateDidUpdateMessagesKey =
        QStringLiteral("com.corvanta.notification.message.state.did.update.messages.key");
    static inline const QString kErrorDomain = QStringLiteral("com.corvanta.zelvo-mobile");

    // Account-suite settings the manager writes or clears.
    static inline const QString kServerDomainKey = QStringLiteral("com.corvanta.zelvo.server.domain");
    static inline const QString kSimRingKey = QStringLiteral("com.corvanta.zelvo.key.simring");
    static inline const QString kCallTypeKey = QStringLiteral("com.corvanta.zelvo.chat.call.type");
    static const QStringList &defaultOnSettingKeys();
    static const QStringList &accountSuiteKeysClearedAtStop();
    static const QStringList &standardKeysClearedAtStop();

    // Live stanzas are parsed in batches of this size.
    static constexpr int kParseBatchSize = 256;

    // sharedManager; resetSharedForTesting stops and drops it.
    static QVChatManager &sharedManager();
    static void resetSharedForTesting();

    // The parts the manager drives but does not build (see ChatEngineSeams.h). The parser factory is used
    // at each start (none given: QVXParseXmppOperation); the synchronizer is kept across runs (a new
    // manager has a ChatSynchronization; tests may replace it, or set none).
    static void setStanzaParserFactory(StanzaParser::Factory factory);
    void setSynchronizer(std::unique_ptr<ChatSynchronizer> synchronizer);
    ChatSynchronizer *synchronizer() const { return m_synchronizer.get(); }

    // ---- lifecycle
    void start(std::shared_ptr<chatstore::QVChatDatabaseManager> databaseManager,
               std::shared_ptr<QVChatStreamManager> streamManager, QVXPhonebookManager *phonebookManager,
               std::shared_ptr<const QVXUserProfile> currentUserProfile);
    // Sends the init request, unless one is on its way (its reply may still be being read).
    void sendInitRequest() override;
    // The init reply: contacts kept, groups merged, stream connected. The reply of the request is read off the
    // main thread first; a reply given here is read here.
    void processInitializeResponse(const QVariant &response);
    // The last start failed, and is tried again by itself (QVChatManagerStart.cpp).
    bool startFailed() const override { return m_startRetry.hasFailed(); }
    void stop();
    bool isRunning() const { return m_databaseManager != nullptr; }
    // Which run this is (one more at each stop): work begun in a run that ends after a stop compares it and
    // touches nothing of the next run.
    quint64 run() const { return m_liveRun; }

    // ---- getters (empty before start and after stop)
    chatstore::QVContactPtr localContact() const override;
    xmpp::XmppStream *xmppStream() const;
    chatstore::QVXPersistenceController *persistenceController() const override;
    QString networkToken() const override;
    QString serverVersion() const override;
    std::shared_ptr<const QVXUserProfile> currentUserProfile() const override { return m_profile; }
    std::shared_ptr<chatstore::QVChatDatabaseManager> databaseManager() const { return m_databaseManager; }
    std::shared_ptr<QVChatStreamManager> streamManager() const override { return m_streamManager; }
    QVChatRoomManager *roomManager() const { return m_roomManager.get(); }
    QVXPhonebookManager *phonebookManager() const { return m_phonebookManager; }
    // The session's avatar manager, which the store's conversations take their pictures from; set before
    // start by whoever owns it (none: the default pictures).
    void setAvatarManager(QVKAvatarManager *avatars) { m_avatarManager = avatars; }
    QVKAvatarManager *avatarManager() const { return m_avatarManager; }
    StanzaParser *xmppParser() const { return m_xmppParser.get(); }
    bool isInitSuccess() const override { return m_isInitSuccess; }
    std::shared_ptr<QVXInitRequest> initRequest() const { return m_initRequest; }
    std::vector<chatstore::QVGroupConversationPtr> joinedGroup() const { return m_joinedGroup; }
    qint64 fetchMessageState() const override { return m_fetchMessageState; }
    // Every assignment (also of the same value) is announced with kFetchMessageDidUpdateNotification.
    void setFetchMessageState(qint64 state);
    // Failed history requests, started again after the next online presence.
    std::vector<std::shared_ptr<QVXNetworkRequest>> failedGetUnreadMessageRequests() const;
    // A listed request succeeded: it is no longer started again.
    void removeFailedGetUnreadMessageRequest(const QVXNetworkRequest *request);

    // ---- small utilities
    void addFileIdOfFetchingThumbnail(const QString &fileId);
    void removeFileIdOfFetchingThumbnail(const QString &fileId);
    bool isFileIdFetchingThumbnail(const QString &fileId) const;
    void setImageUploadProgress(double progress, const QString &messageUid);
    std::optional<double> imageUploadProgressForMessageUID(const QString &messageUid) const;
    void removeImageUploadProgressForMessageUID(const QString &messageUid);
    static int groupParticipantsLimit(bool flag) { return flag ? 10 : 50; }
    static int groupParticipantsCountToShowLimit(bool flag) { return flag ? 5 : 45; }

    // ---- the screens' roles (ChatRoles.h; QVChatManagerRoles.cpp). The getters above and the sending below
    // that carry the same names are the rest of these roles.
    std::optional<int> chatStreamState() const override;
    void connectChatStream() override;
    void reconnectChatStream() override;
    std::shared_ptr<chatstore::QVXPersistenceController> sharedPersistenceController() const override;
    std::optional<QString> chatDomain() const override;
    bool createOrJoinRoom(const QString &roomJid) override;

    // ---- sending (QVChatManagerSending.cpp)
    //
    // sendMessageWithQVMessage:to:type: — kind 0 one-to-one, 1 group; the other kinds (calls, screen sharing,
    // bare notices) as ruleOfKind in QVChatManagerSending.cpp lays them out.
    void sendMessageWithQVMessage(const chatstore::QVMessage *message, const QStringList &to, int kind);
    void sendCommandWithType(int type, const QString &to, const QString &stringValue) override;
    static QString qv_stringFromCommandType(int type);
    void sendGroupActionMessageWithElementId(const QString &elementId, const QString &action,
                                             const chatstore::QVGroupConversation *group) override;
    void xmppInviteContacts(const std::vector<chatstore::QVContactPtr> &contacts, const QString &roomJid,
                            bool sendMucJoin) override;
    void qv_sendMucMessageWithAction(const QString &action, const QString &roomJid, const QString &messageId);
    void changeRoomSubject(const QString &subject, const chatstore::QVGroupConversation *group) override;
    void qv_sendReceivedResponseForMessage(const MessageStanza &message);
    bool isLocalContactAdminOfGroupConversation(const chatstore::QVGroupConversation *group) const;
    bool isRoomExists(const QString &roomJid) const;

    // ---- group set-up from the init reply (QVChatManagerStart.cpp)
    // The merge key of a server group entry ("id", or "id@<server name>" for a linked site's group); none
    // without a "unique_id" text.
    static std::optional<QString> groupMergeKey(const QVariantMap &group);

    // ---- QVChatStreamManagerDelegate
    void didReceiveMessage(QVChatStreamManager *manager, const MessageStanza &message) override;
    void didSendMessage(QVChatStreamManager *manager, const MessageStanza &message) override;
    void didFailToSendMessage(QVChatStreamManager *manager, const MessageStanza &message, const Error &error) override;
    void onlinePresenceDidSend(QVChatStreamManager *manager) override;
    void didDisconnectWithError(QVChatStreamManager *manager, const Error &error) override;

    // ---- QVChatRoomManagerDelegate
    void didReceiveMessage(QVChatRoomManager *manager, const MessageStanza &message, xmpp::XmppRoom *room) override;
    void roomManagerDidJoinAllExistingGroup(QVChatRoomManager *manager) override;

    // ---- QVXNetworkRequestDelegate (QVChatManagerResults.cpp)
    void qvxRequestDidSuccess(QVXNetworkRequest *request) override;
    void qvxRequestDidFail(QVXNetworkRequest *request) override;
    bool qvxRequestShouldContinueToRetry(QVXNetworkRequest *request) override;
    void qvxRequestDidSendBytes(QVXNetworkRequest *request, qint64 bytesSent, qint64 totalBytesSent,
                                qint64 totalBytesExpectedToSend) override;

    // ---- StanzaParserDelegate
    QString networkTokenForFetchingThumbnail() const override;
    QString networkTokenForDownloadingAttachmentOfType(int attachmentType) const override;
    void didStartFetchingThumbnail(const QString &fileId) override;
    void sendReceivedResponseForMessage(const MessageStanza &message) override;
    bool hasGroupMessageStateChange() const override;
    void didReceiveUpdateGroupCommand(const QString &roomJid) override;
    void didReceiveBeKickedFromGroup(const QString &roomJid) override;
    void didReceiveInviteToGroup(const QString &roomJid, const QString &groupActionMessageId) override;
    void didReceiveLeaveFromGroup(const QString &roomJid) override;
    void didReceiveMucJoinFromGroup(const QString &roomJid, const QString &mucActionMessageId) override;
    void didReceiveMucLeaveFromGroup(const QString &roomJid) override;
    void updateAvatarForGroup(chatstore::ObjectId group) override;


    // Room bookkeeping (room bare JID texts).
    QStringList beingKickedArray() const { return m_beingKicked; }
    QStringList leaveRoomCompletionJids() const { return m_leaveRoomCompletion.keys(); }

    // ---- older unread fetches (QVChatManagerOlderFetches.cpp). The unread fetcher took their place after
    // every connection; they remain for callers of the older interface. Each starts one unread request of
    // its kind with the manager as delegate (its answer is parsed like the fetcher's) and keeps it listed.
    void fetchOneToOneUnreadMessages();
    void fetchGroupUnreadMessages();
    std::vector<std::shared_ptr<QVXNetworkRequest>> messageFetchingRequests() const
    {
        return m_messageFetchingRequests;
    }
    // The local contact's remembered one-to-one start point (standard defaults); none before start.
    void setLastOneToOneMessageInfoForFetching(const QVariant &info);
    QVariant lastOneToOneMessageInfoForFetching() const;
    // The resource dictionary of the standard defaults (empty when none is kept).
    static void setResourceDictionary(const QVariantMap &resources);
    static QVariantMap resourceDictionary();

    // ---- handlers of the server's older command replies, and room upkeep (QVChatManagerCommands.cpp)
    //
    // The block list from the server's "blocklist" entries: the local contact's block items and block-all
    // items are replaced by them, and saved.
    void qv_initBlocklist(const QVariantList &entries);
    // Whether a received stanza (a dialling call, or a chat message with a body) comes from a sender the
    // local contact blocked for that kind; a blocked call is answered "rejected". Our own account is never
    // blocked.
    bool qv_checkAndHandleBlocklist(const MessageStanza &stanza);
    // The block auto-reply was never sent: nothing happens.
    void qv_constructAndSendBlockMessage(const QString &blockMessageId, const QString &autoReplyMessage,
                                         const QString &to);
    // The groups of the server's broadcast list become the local contact's broadcast list; saved.
    void qv_initBroadcastList(const QVariantList &groups);
    // The sim-ring switch from the server's extra settings ("disableSimRing" "1" turns it off).
    void qv_initExtra(const QVariant &extra);
    void qv_initPermission(const QVariant &permission);
    // Removes the aggregate rows of the older conversation list.
    void qv_init();
    // Every block item (block-all items too), by from value.
    std::vector<chatstore::QVBlockItemPtr> allBlockItems() const;
    // Hotlines are no longer announced: the list stays empty unless set.
    void setHotlineList(const QVariantList &hotlines) { m_hotlineList = hotlines; }
    QStringList agentListForHotline(const QString &hotlineId) const;
    void setDefaultAutoReplyMessage(const QString &text) { m_defaultAutoReplyMessage = text; }
    // The newest message of the local contact's group (isGroup) or one-to-one conversations: incoming only,
    // or else only those that reached a final state (neither new nor 3).
    chatstore::QVMessagePtr lastMessage(bool isGroup, bool isIncoming, chatstore::Context *context) const;
    // The refreshes of groups in flight (GroupRefreshes.h): a change made here is told there.
    GroupRefreshes &groupRefreshes() { return m_groupRefreshes; }
    // Leaves and joins again the rooms of the joined groups of one server (empty: the local server).
    void rejoinGroupChatOnServer(const QString &serverName);
    // Joins every joined group whose room is not joined, while the stream is connected and signed in.
    void verifyAllJoinedGroup();
    void appDidEnterBackground() { m_shouldShowNewVMNotification = true; }
    bool shouldShowNewVMNotification() const { return m_shouldShowNewVMNotification; }
    static QStringList qv_arrayWithDomainRemovedJIDsFromArray(const QStringList &jids);
    // Older interface that does nothing.
    std::vector<chatstore::QVMessagePtr> listMessagesinConversation(const chatstore::QVConversation *) const
    {
        return {};
    }
    static void readConversation(const chatstore::QVConversation *) {}
    void qv_initAccout(const QVariant &) {}
    void qv_writeError(const QString &, const QString &) {}

private:
    QVChatManager();
    ~QVChatManager() override;

    void qv_internalInit();
    void addNotifications();
    void createRoomManager();
    // The stanza parser, made by the installed factory (by default QVXParseXmppOperation).
    void makeStanzaParser();
    void handleInitReply(QVXInitRequest *request);
    void initRequestDidFail(QVXInitRequest &request);
    // The init reply's group list read (none: the reply had none): the groups merged, the joined ones kept,
    // and the stream connected.
    void finishInit(const ServerGroupList *groups);
    // Merges the server's group list into the store and answers the resulting groups (in key order).
    // listsLocal hears per group whose member list came with it whether that list names the local contact: the
    // lists themselves are merged off the main thread after the call.
    std::vector<chatstore::QVGroupConversationPtr> setupServerGroups(const ServerGroupList &groups,
                                                                     QHash<chatstore::ObjectId, bool> *listsLocal);
    void mergeMemberListsOffMainThread(
        const std::vector<std::pair<chatstore::QVGroupConversationPtr, QVariantList>> &lists);
    void userLookUpDidSucceed(const QVXGetUserContactRequest &lookUp);
    void parseLiveMessage(MessageStanza message);
    // Parses the live stanzas queued so far, off the main thread in the store's child context, as a catch-up's.
    void parseLiveMessages();
    // Announces the live messages a parsed batch stored (kMessageThroughSocketParsedNotification).
    void announceLiveMessages(const QVariantList &ids);
    void postOnMainThread(const QString &name, const QVariantMap &userInfo = {});
    void post(const QString &name, const QVariantMap &userInfo = {});
    void sendStanza(const MessageStanza &stanza) override;
    QString ownBareJid() const;

    // Notification handlers.
    void didJoinXmppRoom(const QVariant &room);
    void didCreateXmppRoom(const QVariant &room);
    void didLeaveXmppRoom(const QVariant &room);
    void imageUploadSuccess(const QVariant &attachment);
    void imageUploadFailed(const QVariant &attachment);
    void thumbnailDownloaded(const QVariant &object, const QVariantMap &userInfo);
    void blockListDidUpdate();
    void messageBatchDidParse(const Notification &notification);
    // Group refresh: the group's details fetched again (and, for an action message id, the group joined
    // and its history fetched once the server lists the user as member).
    void qv_refreshGroup(const QString &groupId, const QString &groupServerName,
                         const QString &groupActionMessageId = QString());

    // The outcome of a request goes to the completion of its class (QVChatManagerResults.cpp): one entry per
    // request class the manager is the delegate of; a request of any other class goes to the synchronizer.
    struct RequestCompletion;
    static const RequestCompletion *completionFor(const QVXNetworkRequest *request);
    void groupRequestDidSucceed(QVXGetGroupRequest &request);
    void groupRequestDidFail(QVXGetGroupRequest &request);
    // On the main thread, once the reply is merged into the file off it: what the refresh's asker waits for.
    void groupRefreshMerged(const QString &groupId, const QString &groupServerName,
                            const QString &groupActionMessageId, chatstore::ObjectId group);

    void unreadRequestDidSucceed(QVXGetUnreadMessagesRequest &request);
    void thumbnailRequestDidSucceed(chatstore::QVXFetchThumbnailRequest &request);
    void thumbnailRequestDidFail(chatstore::QVXFetchThumbnailRequest &request);
    void downloadRequestDidSucceed(chatstore::QVXDownloadAttachmentRequest &request);
    void messageStateRequestDidSucceed(QVXGetMessageStateRequest &request);
    void uploadRequestDidSucceed(chatstore::QVXUploadAttachmentRequest &request);
    void uploadRequestDidFail(chatstore::QVXUploadAttachmentRequest &request);
    void uploadRequestDidSendBytes(chatstore::QVXUploadAttachmentRequest &request, qint64 totalBytesSent,
                                   qint64 totalBytesExpectedToSend);
    bool isRetriedAtNextPresence(const QVXNetworkRequest *request) const;

    std::shared_ptr<chatstore::QVChatDatabaseManager> m_databaseManager;
    std::shared_ptr<QVChatStreamManager> m_streamManager;
    std::unique_ptr<QVChatRoomManager> m_roomManager;
    QPointer<QVXPhonebookManager> m_phonebookManager;
    QPointer<QVKAvatarManager> m_avatarManager;
    std::shared_ptr<const QVXUserProfile> m_profile;
    std::unique_ptr<StanzaParser> m_xmppParser;
    std::unique_ptr<ChatSynchronizer> m_synchronizer;
    QObject *m_observerContext = nullptr; // the notification registrations of one run

    bool m_isInitSuccess = false;
    // An init reply being read off the main thread: a second request is not sent meanwhile.
    bool m_initReading = false;
    ChatStartRetry m_startRetry{[this] { sendInitRequest(); }};
    std::shared_ptr<QVXInitRequest> m_initRequest;
    std::vector<chatstore::QVGroupConversationPtr> m_joinedGroup;
    qint64 m_fetchMessageState = 0;
    std::vector<std::shared_ptr<QVXNetworkRequest>> m_failedGetUnreadMessageRequests;

    mutable QMutex m_lock; // the thumbnail set; the parser uses it from its own thread
    std::optional<QSet<QString>> m_fetchingThumbnailFileIds;
    std::optional<QHash<QString, double>> m_imageUploadProgressDic;

    QStringList m_beingKicked;
    QStringList m_noNeedMucMessage;
    QStringList m_beingInvited;
    QHash<QString, std::function<void()>> m_leaveRoomCompletion;
    // Live stanzas waiting for the parse running now to end: a burst is parsed and saved in batches, never one
    // parse and save per stanza on the main thread. m_liveRun counts the runs of the manager, so a parse of
    // an earlier run that ends late starts nothing.
    QList<MessageStanza> m_liveStanzas;
    bool m_liveParsing = false;
    quint64 m_liveRun = 0;
    QHash<QString, std::function<void(const chatstore::QVGroupConversationPtr &)>> m_createRoomCompletion;
    GroupRefreshes m_groupRefreshes{[this](const QString &groupId, const QString &server, const QString &actionId) {
        if (isRunning())
            qv_refreshGroup(groupId, server, actionId);
    }};

    // Older interface (QVChatManagerOlderFetches.cpp, QVChatManagerCommands.cpp).
    std::vector<std::shared_ptr<QVXNetworkRequest>> m_messageFetchingRequests;
    QVariantList m_hotlineList;
    QString m_defaultAutoReplyMessage;
    bool m_shouldShowNewVMNotification = false;
};

} // namespace tarnel::chat
