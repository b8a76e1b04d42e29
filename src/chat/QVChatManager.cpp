/*
 * Runs one chat session at a time as a lazily created process-wide instance: start wires a
 * database manager, stream manager, phonebook and account profile into delegates, notification
 * observers, a stanza parser and the store's entity environment, and stop tears them down and
 * clears the per-run state. Live stanzas from the stream or from rooms are queued and parsed in
 * batches on the store's background context. A run counter, bumped by stop, makes callbacks
 * scheduled in an earlier run do nothing. Room join, create and leave notices become system
 * messages, group action messages and completions keyed by bare room JID. The profile and the
 * thumbnail set are read under m_lock because the parser's thread asks for them.
 */
#include "chat/QVChatManager.h"

#include "chat/ChatSynchronization.h"
#include "chat/JidHelpers.h"
#include "chat/QVConnectionTimer.h"
#include "chat/QVXParseXmppOperation.h"
#include "chat/QVXXmppDomainManager.h"
#include "chatstore/EntityEnvironment.h"
#include "chatstore/QVSystemMessage.h"
#include "chatstore/PersistentContainer.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/QVXMessageSettings.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"

#include <QElapsedTimer>
#include <QMutexLocker>

#include <algorithm>
#include <mutex>

namespace tarnel::chat {

using namespace tarnel::chatstore;

namespace {

const Logger kQVChatManagerLog("QVChatManager");

// Created by sharedManager on first use and deleted only by resetSharedForTesting.
QVChatManager *g_shared = nullptr;
// When empty, makeStanzaParser falls back to QVXParseXmppOperation::make; it is read when a parser
// is made, so setting it after start has no effect on that run's parser.
StanzaParser::Factory g_parserFactory;

const QString kUniqueIdKey = QStringLiteral("unique_id");

// What the store's entities read of the running chat: the phonebook, the local contact, the account, the
// token, who hears of uploads and the thumbnail bookkeeping. Fixed for one run; the token and the thumbnail
// set are read through the manager's lock, so any thread may ask.
class ChatEnvironment final : public EntityEnvironment
{
public:
    // The phonebook names are taken once, here; a null phonebook gives null names for the whole
    // run.
    ChatEnvironment(QVChatManager *manager, QVXPhonebookManager *phonebook, ObjectId localContact,
                    std::shared_ptr<const QVXUserProfile> profile, std::shared_ptr<QVXPersistenceController> controller)
        : m_manager(manager), m_phonebook(phonebook), m_names(phonebook ? phonebook->names() : nullptr),
          m_localContact(localContact), m_profile(std::move(profile)), m_controller(std::move(controller))
    {}
    // Returns the snapshot taken at construction, not a fresh read of the phonebook.
    std::shared_ptr<const PhonebookNames> phonebookNames() const override { return m_names; }
    AvatarImageSource *avatarManager() const override { return m_manager->avatarManager(); }
    ObjectId localContactId() const override { return m_localContact; }
    std::shared_ptr<const QVXUserProfile> userProfile() const override { return m_profile; }
    // Goes through the manager's lock, so a thread other than the main one may call it.
    QString networkToken() const override { return m_manager->networkTokenForFetchingThumbnail(); }
    // The manager itself is the delegate told of attachment uploads.
    QVXNetworkRequestDelegate *attachmentUploadDelegate() const override { return m_manager; }
    QVXPersistenceController *persistenceController() const override { return m_controller.get(); }
    void addFileIdOfFetchingThumbnail(const QString &fileId) const override
    {
        m_manager->addFileIdOfFetchingThumbnail(fileId);
    }
    void removeFileIdOfFetchingThumbnail(const QString &fileId) const override
    {
        m_manager->removeFileIdOfFetchingThumbnail(fileId);
    }

protected:
    // Null once the phonebook object is destroyed, because m_phonebook is a QPointer.
    QVXPhonebookManager *mainThreadPhonebook() const override { return m_phonebook; }

private:
    // Not owned; stop installs a null environment before it releases the run's managers.
    QVChatManager *m_manager;
    QPointer<QVXPhonebookManager> m_phonebook;
    std::shared_ptr<const PhonebookNames> m_names;
    ObjectId m_localContact;
    std::shared_ptr<const QVXUserProfile> m_profile;
    // Shared ownership keeps the persistence controller alive for as long as this environment is
    // held.
    std::shared_ptr<QVXPersistenceController> m_controller;
};

// Gives null when the variant holds no QObject or one that is not an XmppRoom; every caller logs
// and returns on null.
xmpp::XmppRoom *roomOf(const QVariant &object) { return qobject_cast<xmpp::XmppRoom *>(object.value<QObject *>()); }

} // namespace

// ---- shared instance ---------------------------------------------------------------------------------------

QVChatManager &QVChatManager::sharedManager()
{
    // The function-local mutex serialises concurrent first callers, so only one instance is
    // created.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (!g_shared)
        g_shared = new QVChatManager();
    return *g_shared;
}

// A running instance is stopped first, so its observers and delegates are detached before
// deletion; the next sharedManager call builds a new instance.
void QVChatManager::resetSharedForTesting()
{
    if (!g_shared)
        return;
    if (g_shared->isRunning())
        g_shared->stop();
    delete g_shared;
    g_shared = nullptr;
}

// Affects every later makeStanzaParser call; a parser that already exists keeps running.
void QVChatManager::setStanzaParserFactory(StanzaParser::Factory factory) { g_parserFactory = std::move(factory); }

// Replaces the ChatSynchronization the constructor builds, destroying the previous synchronizer.
void QVChatManager::setSynchronizer(std::unique_ptr<ChatSynchronizer> synchronizer)
{
    m_synchronizer = std::move(synchronizer);
}

QVChatManager::QVChatManager() : m_synchronizer(std::make_unique<ChatSynchronization>(*this))
{
    // Written only when absent, so a value the user already chose survives a new manager.
    if (!QVXMessageSettings::hasObjectForKeyInUserDefaults(kSimRingKey))
        QVXMessageSettings::setBOOL(true, kSimRingKey);
}

// After stop m_observerContext is null, so this delete matters only for a manager destroyed while
// running.
QVChatManager::~QVChatManager() { delete m_observerContext; }

// Each of these is set to true at start when it has no stored value.
const QStringList &QVChatManager::defaultOnSettingKeys()
{
    static const QStringList keys{QStringLiteral("com.corvanta.zelvo.key.cellular.call"),
                                  QStringLiteral("com.corvanta.zelvo.key.cellular.attachment"),
                                  QStringLiteral("com.corvanta.zelvo.key.notification.setting.sound"),
                                  QStringLiteral("com.corvanta.zelvo.key.notification.setting.vibrate")};
    return keys;
}

// Removed from the account suite at stop; start writes the server domain key again.
const QStringList &QVChatManager::accountSuiteKeysClearedAtStop()
{
    static const QStringList keys{kServerDomainKey, QStringLiteral("com.corvanta.zelvo.login.username"),
                                  QStringLiteral("com.corvanta.zelvo.sip.username"),
                                  QStringLiteral("com.corvanta.zelvo.key.device.token"),
                                  QStringLiteral("com.corvanta.zelvo.key.voip.token")};
    return keys;
}

// Removed from the standard defaults at stop.
const QStringList &QVChatManager::standardKeysClearedAtStop()
{
    static const QStringList keys{QStringLiteral("zelvo_username_preference"),
                                  QStringLiteral("zelvo_password_preference")};
    return keys;
}

// ---- start and stop --------------------------------------------------------------------------------------

void QVChatManager::start(std::shared_ptr<QVChatDatabaseManager> databaseManager,
                          std::shared_ptr<QVChatStreamManager> streamManager, QVXPhonebookManager *phonebookManager,
                          std::shared_ptr<const QVXUserProfile> currentUserProfile)
{
    kQVChatManagerLog.info("{}", "startWithDatabaseManager:streamManager:phonebookManager:currentUserProfile:");
    // The phonebook may be null, but these three must be present; on failure nothing is changed
    // and the manager stays as it was.
    if (!databaseManager || !streamManager || !currentUserProfile) {
        kQVChatManagerLog.error("start needs a database manager, a stream manager and the account; chat not started");
        return;
    }
    // Restarting stops the old run first, so its observers, parser and delegates are gone before
    // new ones are added.
    if (isRunning()) {
        kQVChatManagerLog.warn("started again while running; stopping the previous run first");
        stop();
    }
    // Per-run state is reset before any new observer can fire into it.
    qv_internalInit();

    AccountSuite().setString(kServerDomainKey, streamManager->xmppDomain());

    m_databaseManager = std::move(databaseManager);
    m_streamManager = std::move(streamManager);
    // From here the stream manager reports received, sent and failed messages to this manager.
    m_streamManager->setDelegate(this);
    {
        // Locked because networkTokenForFetchingThumbnail and hasGroupMessageStateChange read the
        // profile from the parser's thread.
        QMutexLocker lock(&m_lock);
        m_profile = std::move(currentUserProfile);
    }
    m_phonebookManager = phonebookManager;

    // Needs m_streamManager, so it must follow the assignment above.
    createRoomManager();

    // All observers of this run are registered against this context; stop deletes it.
    m_observerContext = new QObject;
    auto &nc = NotificationCenter::defaultCenter();
    nc.addObserver(QVChatRoomManager::kRoomDidJoinNotification, m_observerContext,
                   [this](const Notification &n) { didJoinXmppRoom(n.object); });
    nc.addObserver(QVChatRoomManager::kRoomDidCreateNotification, m_observerContext,
                   [this](const Notification &n) { didCreateXmppRoom(n.object); });
    nc.addObserver(QVChatRoomManager::kRoomDidLeaveNotification, m_observerContext,
                   [this](const Notification &n) { didLeaveXmppRoom(n.object); });

    // What the last run left unsent never reached the server: it shows as failed.
    if (XMPPResendManager *resend = m_streamManager->xmppResendManager()) {
        // Ids are marked failed first and then the list is cleared, so a later start does not mark
        // them again.
        const QStringList pending = resend->resendingMessagesIdInUserDefaults();
        if (!pending.isEmpty())
            m_databaseManager->markMessagesAsFailed(pending);
        resend->clearResendingMessagesIdInUserDefaults();
    }
    // Any message still in a sending state is also marked failed, since no send from the last run
    // is still in flight.
    m_databaseManager->markAllSendingStateMessageAsFail();

    addNotifications();

    // The parser needs the local contact and persistence controller, so it follows the database
    // manager assignment.
    makeStanzaParser();

    const QVContactPtr local = localContact();
    // An empty ObjectId is passed when the store has no local contact.
    const ObjectId localId = local ? local->objectID() : ObjectId();
    // Built after m_profile is set, since the environment holds its own reference to that profile.
    EntityEnvironment::install(std::make_shared<ChatEnvironment>(this, m_phonebookManager, localId, m_profile,
                                                                 m_databaseManager->persistenceController()));
    GroupActionSender::install(this);
}

void QVChatManager::makeStanzaParser()
{
    const QVContactPtr local = localContact();
    // The parser gets this manager as its delegate, which is how it reaches the "parser's
    // questions" methods below.
    m_xmppParser = (g_parserFactory ? g_parserFactory : QVXParseXmppOperation::make)(
        local ? local->objectID() : ObjectId(), m_databaseManager->persistenceController(), this);
}

void QVChatManager::qv_internalInit()
{
    m_isInitSuccess = false;
    {
        QMutexLocker lock(&m_lock);
        // Fresh empty containers, not disengaged ones: while they are engaged, adds are accepted;
        // stop disengages them so later adds are ignored.
        m_fetchingThumbnailFileIds = QSet<QString>();
        m_imageUploadProgressDic = QHash<QString, double>();
    }
    m_failedGetUnreadMessageRequests.clear();
    m_beingInvited.clear();
    m_beingKicked.clear();
    // Their ends are not heard after a stop (the run changed): left here, they would hold back the next run's.
    m_groupRefreshes.clear();
    m_initReading = false;
    m_startRetry.reset();
    m_noNeedMucMessage.clear();
    m_leaveRoomCompletion.clear();
    m_createRoomCompletion.clear();
    // Same rule as the sim ring key: only missing values are set to true.
    for (const QString &key : defaultOnSettingKeys())
        if (!QVXMessageSettings::hasObjectForKeyInUserDefaults(key))
            QVXMessageSettings::setBOOL(true, key);
}

void QVChatManager::createRoomManager()
{
    // Replaced on every start, so the previous run's room manager is destroyed here if stop did
    // not already do it.
    m_roomManager = std::make_unique<QVChatRoomManager>(m_streamManager.get());
    m_roomManager->setDelegate(this);
}

void QVChatManager::addNotifications()
{
    auto &nc = NotificationCenter::defaultCenter();
    // Every observer here uses m_observerContext, so addNotifications must run after start creates
    // it.
    nc.addObserver(kAttachmentUploadDidSuccessNotification, m_observerContext,
                   [this](const Notification &n) { imageUploadSuccess(n.object); });
    nc.addObserver(kAttachmentUploadDidFailNotification, m_observerContext,
                   [this](const Notification &n) { imageUploadFailed(n.object); });
    nc.addObserver(kAttachmentThumbnailDidFetchNotification, m_observerContext,
                   [this](const Notification &n) { thumbnailDownloaded(n.object, n.userInfo); });
    nc.addObserver(QVChatStreamManager::kBlockListDidUpdateNotification, m_observerContext,
                   [this](const Notification &) { blockListDidUpdate(); });
    nc.addObserver(QVXParseXmppOperation::kMessageBatchParsedNotification, m_observerContext,
                   [this](const Notification &n) { messageBatchDidParse(n); });
}

// The synchronizer hears of the stop first; the store is saved while the database manager is still
// held, because persistenceController() returns null after that manager is released.
void QVChatManager::stop()
{
    kQVChatManagerLog.info("{}", "stop");
    if (m_synchronizer)
        m_synchronizer->chatDidStop();
    m_startRetry.reset();
    // Cancels every request of the shared network agent, not only the chat's.
    QVXNetworkAgent::sharedInstance()->cancelAllRequests();
    {
        QMutexLocker lock(&m_lock);
        // Cleared under the lock so a parser-thread read sees either the old profile or none.
        m_profile.reset();
    }
    delete m_observerContext;
    m_observerContext = nullptr;
    if (m_roomManager)
        m_roomManager->cleanup();
    QVConnectionTimer::stopTimer();
    // Account keys go here; the server domain is written again at the next start.
    AccountSuite().remove(accountSuiteKeysClearedAtStop());
    StandardDefaults().remove(standardKeysClearedAtStop());
    if (m_streamManager)
        m_streamManager->disconnect();
    m_xmppParser.reset();
    // Any parse callback captured with the previous run value now sees a mismatch and returns.
    ++m_liveRun;
    m_liveParsing = false;
    m_liveStanzas.clear();
    if (QVXPersistenceController *controller = persistenceController())
        controller->save();

    EntityEnvironment::install(nullptr);
    // Uninstalled only if still this manager, so a sender installed by someone else is left in
    // place.
    if (GroupActionSender::installed() == this)
        GroupActionSender::install(nullptr);
    {
        QMutexLocker lock(&m_lock);
        // Disengaged rather than emptied: addFileIdOfFetchingThumbnail and setImageUploadProgress
        // then do nothing and the lookups report nothing.
        m_fetchingThumbnailFileIds.reset();
        m_imageUploadProgressDic.reset();
    }
    m_beingInvited.clear();
    m_beingKicked.clear();
    m_leaveRoomCompletion.clear();
    m_createRoomCompletion.clear();
    m_failedGetUnreadMessageRequests.clear();
    m_messageFetchingRequests.clear();
    // The delegate is detached before the room manager is destroyed.
    if (m_roomManager)
        m_roomManager->setDelegate(nullptr);
    m_roomManager.reset();
    m_databaseManager.reset();
    // The delegate is cleared only if it still points here, so another delegate set on the stream
    // manager is left alone.
    if (m_streamManager && m_streamManager->delegate() == this)
        m_streamManager->setDelegate(nullptr);
    m_streamManager.reset();
    m_phonebookManager = nullptr;
}

// ---- getters ------------------------------------------------------------------------------------------------

QVContactPtr QVChatManager::localContact() const
{
    // Null before start and after stop, since the database manager is held only during a run.
    return m_databaseManager ? m_databaseManager->localContact() : nullptr;
}

xmpp::XmppStream *QVChatManager::xmppStream() const
{
    return m_streamManager ? m_streamManager->xmppStream() : nullptr;
}

QVXPersistenceController *QVChatManager::persistenceController() const
{
    // Null outside a run; several callers treat null as "not running" and return.
    return m_databaseManager ? m_databaseManager->persistenceController().get() : nullptr;
}

QString QVChatManager::networkToken() const { return m_profile ? m_profile->networkToken() : QString(); }

QString QVChatManager::serverVersion() const { return m_profile ? m_profile->serverVersion() : QString(); }

void QVChatManager::setFetchMessageState(qint64 state)
{
    // The state is stored before the post, so observers read the new value.
    m_fetchMessageState = state;
    NotificationCenter::defaultCenter().post(kFetchMessageDidUpdateNotification);
}

std::vector<std::shared_ptr<QVXNetworkRequest>> QVChatManager::failedGetUnreadMessageRequests() const
{
    // Returns a copy; later removals do not change a vector already handed out.
    return m_failedGetUnreadMessageRequests;
}

void QVChatManager::removeFailedGetUnreadMessageRequest(const QVXNetworkRequest *request)
{
    // Matches by pointer identity and removes every entry holding that request; an unknown pointer
    // leaves the list unchanged.
    std::erase_if(m_failedGetUnreadMessageRequests, [&](const auto &held) { return held.get() == request; });
}

void QVChatManager::addFileIdOfFetchingThumbnail(const QString &fileId)
{
    QMutexLocker lock(&m_lock);
    // Empty ids are ignored, and so is every id while the set is disengaged (before start or after
    // stop).
    if (m_fetchingThumbnailFileIds && !fileId.isEmpty())
        m_fetchingThumbnailFileIds->insert(fileId);
}

void QVChatManager::removeFileIdOfFetchingThumbnail(const QString &fileId)
{
    QMutexLocker lock(&m_lock);
    if (m_fetchingThumbnailFileIds)
        m_fetchingThumbnailFileIds->remove(fileId);
}

bool QVChatManager::isFileIdFetchingThumbnail(const QString &fileId) const
{
    QMutexLocker lock(&m_lock);
    // False outside a run, because the set is disengaged then.
    return m_fetchingThumbnailFileIds && m_fetchingThumbnailFileIds->contains(fileId);
}

void QVChatManager::setImageUploadProgress(double progress, const QString &messageUid)
{
    // Ignored for an empty uid or outside a run; a later call for the same uid overwrites the
    // earlier progress.
    if (m_imageUploadProgressDic && !messageUid.isEmpty())
        m_imageUploadProgressDic->insert(messageUid, progress);
}

std::optional<double> QVChatManager::imageUploadProgressForMessageUID(const QString &messageUid) const
{
    // nullopt means no record, which keeps it apart from a recorded progress of 0.0.
    if (!m_imageUploadProgressDic)
        return std::nullopt;
    const auto it = m_imageUploadProgressDic->constFind(messageUid);
    if (it == m_imageUploadProgressDic->constEnd())
        return std::nullopt;
    return *it;
}

void QVChatManager::removeImageUploadProgressForMessageUID(const QString &messageUid)
{
    if (m_imageUploadProgressDic)
        m_imageUploadProgressDic->remove(messageUid);
}

void QVChatManager::post(const QString &name, const QVariantMap &userInfo)
{
    // The manager is the notification's object; the observers get it along with userInfo.
    NotificationCenter::defaultCenter().post(name, QVariant::fromValue(this), userInfo);
}

void QVChatManager::postOnMainThread(const QString &name, const QVariantMap &userInfo)
{
    NotificationCenter::defaultCenter().postNotificationNameOnMainThread(name, QVariant::fromValue(this), userInfo);
}

// ---- stream and rooms ----------------------------------------------------------------------------------------

void QVChatManager::parseLiveMessage(MessageStanza message)
{
    // The stanza is tagged as coming from the socket before any check, so the parser sees that
    // source on every message it gets from here.
    message.addSourceWithType(MessageSourceType::Socket);
    QVXPersistenceController *controller = persistenceController();
    // Without a parser or main context (not started or already stopped) the stanza is dropped.
    if (!m_xmppParser || !controller || !controller->mainContext()) {
        kQVChatManagerLog.debug("no stanza parser: message {} not stored", message.elementID());
        return;
    }
    m_liveStanzas.append(std::move(message));
    // Only one parse is in flight: for example, three stanzas that arrive in one event-loop pass
    // give one scheduled call, and that call parses all three.
    if (m_liveParsing)
        return; // parsed with the others that wait, once the running parse ends
    m_liveParsing = true;
    // In the next pass of the event loop: what the stream read together with this stanza joins its parse.
    QPointer<QVChatManager> self(this);
    // The captured run value and the QPointer make the call do nothing after a stop or after the
    // manager is deleted.
    runOnMainThread([self, run = m_liveRun] {
        if (self && self->m_liveRun == run)
            self->parseLiveMessages();
    });
}

void QVChatManager::parseLiveMessages()
{
    QVXPersistenceController *controller = persistenceController();
    Context *child = controller ? controller->backgroundContext() : nullptr;
    // With nothing to parse or nowhere to parse it, the flag is cleared so the next arrival can
    // schedule a parse again.
    if (!m_xmppParser || !child || m_liveStanzas.isEmpty()) {
        m_liveParsing = false;
        m_liveStanzas.clear();
        return;
    }
    // The batches are saved through the main context on the store's writer thread and announced once the file
    // has them (kMessageBatchParsedNotification, whose live messages messageBatchDidParse announces); receipts
    // are sent then too, never for a message that is not stored.
    const QList<MessageStanza> stanzas = std::exchange(m_liveStanzas, {});
    kQVChatManagerLog.debug("parsing {} live messages", stanzas.size());
    QPointer<QVChatManager> self(this);
    // When the parse ends, a non-empty queue starts another round; otherwise the flag is cleared
    // so the next arrival schedules a fresh parse.
    m_xmppParser->parseMessages(stanzas, kParseBatchSize, child, [self, run = m_liveRun] {
        if (!self || self->m_liveRun != run)
            return;
        if (self->m_liveStanzas.isEmpty()) {
            self->m_liveParsing = false;
            return;
        }
        self->parseLiveMessages();
    });
}

void QVChatManager::announceLiveMessages(const QVariantList &ids)
{
    QVXPersistenceController *controller = persistenceController();
    Context *main = controller ? controller->mainContext() : nullptr;
    // Nothing is announced after stop, even if a batch finishes late.
    if (!main || !isRunning())
        return;
    for (const QVariant &id : ids) {
        const QVMessagePtr stored = main->existing<QVMessage>(id.value<ObjectId>());
        // Ids that are no longer in the store are skipped.
        if (!stored)
            continue;
        kQVChatManagerLog.debug("Completed parsing message {} from stream. Posting notification.", stored->uid());
        NotificationCenter::defaultCenter().post(kMessageThroughSocketParsedNotification, QVariant::fromValue(stored));
    }
}

void QVChatManager::didReceiveMessage(QVChatStreamManager *, const MessageStanza &message)
{
    parseLiveMessage(message);
}

void QVChatManager::didReceiveMessage(QVChatRoomManager *, const MessageStanza &message, xmpp::XmppRoom *)
{
    parseLiveMessage(message);
}

void QVChatManager::didSendMessage(QVChatStreamManager *, const MessageStanza &message)
{
    // Only a sent group action named "leave" is acted on here.
    if (!message.isGroupAction() || message.groupActionString() != QLatin1String("leave"))
        return;
    kQVChatManagerLog.trace("group action leave");
    const QString room = message.toJid().bare();
    // The empty completion is what lets didLeaveXmppRoom handle this room's leave; it replaces any
    // completion already waiting for that room.
    m_leaveRoomCompletion.insert(room, [] {});
    if (m_roomManager)
        if (xmpp::XmppRoom *r = m_roomManager->XMPPRoomWithJIDString(room))
            r->leaveRoom();
}

void QVChatManager::didFailToSendMessage(QVChatStreamManager *, const MessageStanza &, const Error &)
{
    // The stream manager has already handed it to the resend module.
}

void QVChatManager::onlinePresenceDidSend(QVChatStreamManager *)
{
    // The synchronizer is told before the rooms are rejoined, and it hears of the last join
    // through roomManagerDidJoinAllExistingGroup.
    if (m_synchronizer)
        m_synchronizer->onlinePresenceDidSend();
    // Every stored group's room again; when the last is in, the synchronisation goes on.
    QStringList rooms;
    // Null entries are skipped, so they add no room to the join list.
    for (const QVGroupConversationPtr &group : m_joinedGroup)
        if (group)
            rooms << jidWithGroup(*group).bare();
    if (m_roomManager)
        m_roomManager->joinExistingGroupChat(rooms);
}

// Stopping the connection timer is the only response to a disconnect here.
void QVChatManager::didDisconnectWithError(QVChatStreamManager *, const Error &) { QVConnectionTimer::stopTimer(); }

void QVChatManager::roomManagerDidJoinAllExistingGroup(QVChatRoomManager *)
{
    if (m_synchronizer)
        m_synchronizer->didJoinAllExistingGroups();
}

void QVChatManager::didJoinXmppRoom(const QVariant &object)
{
    xmpp::XmppRoom *room = roomOf(object);
    if (!room) {
        kQVChatManagerLog.error("room joined notification without a room");
        return;
    }
    const QString jid = room->roomJID().bare();
    // Only rooms this manager is being invited to react; the jid is removed so a second join
    // notice for the same room does nothing.
    if (!m_beingInvited.contains(jid))
        return;
    m_beingInvited.removeAll(jid);
    Context *context = persistenceController()->mainContext();
    const QVContactPtr local = localContact();
    auto group = QVGroupConversation::groupConversationWithRoomJIDString(jid, local.get(), context, false);
    // Public groups get no system note and no join action.
    if (!group || group->groupType().integerValue() == GroupType::Public)
        return;
    auto note = QVSystemMessage::newSystemMessageWithUid(QString(), QStringLiteral("You have joined the group"),
                                                         QDateTime::currentDateTimeUtc(), false, group.get(), context);
    if (!note)
        return;
    // The join action reuses the note's uid as its element id.
    sendGroupActionMessageWithElementId(note->uid(), QStringLiteral("join"), group.get());
    postOnMainThread(kMessageDidReceiveNotification,
                     {{QLatin1String(kManagedObjectIdKey), QVariant::fromValue(note->objectID())}});
}

void QVChatManager::didCreateXmppRoom(const QVariant &object)
{
    xmpp::XmppRoom *room = roomOf(object);
    if (!room) {
        kQVChatManagerLog.error("room created notification without a room");
        return;
    }
    const QString jid = room->roomJID().bare();
    Context *context = persistenceController()->mainContext();
    const QVContactPtr local = localContact();
    auto group = QVGroupConversation::groupConversationWithRoomJIDString(jid, local.get(), context, true);
    if (!group)
        return;
    const QString text =
        QVXLocalizationDefs::LocalizedStringInMessage(QStringLiteral("com.corvanta.message.group.created"));
    if (auto note = QVSystemMessage::newSystemMessageWithUid(QString(), text, QDateTime::currentDateTimeUtc(), false,
                                                             group.get(), context))
        postOnMainThread(kMessageDidReceiveNotification,
                         {{QLatin1String(kManagedObjectIdKey), QVariant::fromValue(note->objectID())}});
    // A group joined through a group action is already listed; it is listed once.
    const bool listed = std::any_of(m_joinedGroup.begin(), m_joinedGroup.end(), [&](const QVGroupConversationPtr &g) {
        return g->objectID() == group->objectID();
    });
    if (!listed) {
        // The vector is replaced as a whole rather than appended to in place, so a copy of the old
        // vector held elsewhere is unchanged.
        std::vector<QVGroupConversationPtr> joined = m_joinedGroup;
        joined.push_back(group);
        m_joinedGroup = std::move(joined);
    }
    // take removes the completion, so it runs once, in a later main-thread pass, with the group
    // found here.
    if (auto completion = m_createRoomCompletion.take(jid))
        runOnMainThread([completion, group] { completion(group); });
}

void QVChatManager::didLeaveXmppRoom(const QVariant &object)
{
    xmpp::XmppRoom *room = roomOf(object);
    if (!room) {
        kQVChatManagerLog.error("room left notification without a room");
        return;
    }
    const QString jid = room->roomJID().bare();
    Context *context = persistenceController()->mainContext();
    const QVContactPtr local = localContact();
    // A kick only posts an update: no participant removal, no save, no leave message and no
    // completion.
    if (m_beingKicked.contains(jid)) {
        kQVChatManagerLog.info("{} - {}", "didLeaveXmppRoom:", jid);
        kQVChatManagerLog.info("Being kicked. remove from data structure and return");
        m_beingKicked.removeAll(jid);
        if (auto group = QVGroupConversation::groupConversationWithRoomJIDString(jid, local.get(), context, false))
            postOnMainThread(QLatin1String(kConversationDidUpdateNotification),
                             {{QLatin1String(kManagedObjectIdKey), QVariant::fromValue(group->objectID())}});
        return;
    }
    // A leave with no stored completion was not started through this manager, so it is ignored.
    auto completion = m_leaveRoomCompletion.value(jid);
    if (!completion)
        return;
    if (auto group = QVGroupConversation::groupConversationWithRoomJIDString(jid, local.get(), context, false)) {
        // The local contact is removed from the group's participants, and the store is saved
        // below.
        group->removeParticipant(local.get());
        postOnMainThread(QLatin1String(kConversationDidUpdateNotification),
                         {{QLatin1String(kManagedObjectIdKey), QVariant::fromValue(group->objectID())}});
    }
    persistenceController()->save();
    // A room listed in m_noNeedMucMessage skips the leave message once and is then taken off that
    // list.
    if (m_noNeedMucMessage.contains(jid))
        m_noNeedMucMessage.removeAll(jid);
    else
        qv_sendMucMessageWithAction(QStringLiteral("leave"), jid, QString());
    // The completion runs before its entry is removed from m_leaveRoomCompletion.
    completion();
    m_leaveRoomCompletion.remove(jid);
}

void QVChatManager::blockListDidUpdate()
{
    // The parser gets the stream manager's current blocking info each time the block list changes.
    if (m_xmppParser && m_streamManager)
        m_xmppParser->setBlockingInfo(m_streamManager->blockingInfo());
}

// ---- the parser's questions --------------------------------------------------------------------------------

QString QVChatManager::networkTokenForFetchingThumbnail() const
{
    // Asked from the parser's thread: the account record is only replaced on the main thread, so read a copy.
    QMutexLocker lock(&m_lock);
    return m_profile ? m_profile->networkToken() : QString();
}

QString QVChatManager::networkTokenForDownloadingAttachmentOfType(int attachmentType) const
{
    // Only audio clips get a token; every other attachment type gets an empty string.
    return attachmentType == AttachmentType::AudioClip ? networkTokenForFetchingThumbnail() : QString();
}

bool QVChatManager::hasGroupMessageStateChange() const
{
    QMutexLocker lock(&m_lock);
    // False outside a run, because stop clears the profile.
    return m_profile && m_profile->hasGroupMessageStateChange();
}

// Shares the thumbnail set with the entity environment, so the same rule applies: ignored outside
// a run.
void QVChatManager::didStartFetchingThumbnail(const QString &fileId) { addFileIdOfFetchingThumbnail(fileId); }

void QVChatManager::sendReceivedResponseForMessage(const MessageStanza &message)
{
    // The parser asks for a receipt through this delegate method, and the manager's own sender
    // does the work.
    qv_sendReceivedResponseForMessage(message);
}

} // namespace tarnel::chat
