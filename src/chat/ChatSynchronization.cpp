/*
 * Catches chat up after each connection and turns fetched history into stored messages. After
 * online presence, it resends failed unread requests. It then runs either the unread fetcher or an
 * init request, which is old-style or the manager's own depending on the server version. Succeeded
 * requests are dispatched through a table keyed by the request's dynamic class. Their responses
 * become stanzas, which are filtered of ids already stored or deleted in the background context
 * and then parsed in batches. The asynchronous steps compare the manager's run counter, and most
 * also check that it is running, so results from a stopped run are dropped.
 */
#include "chat/ChatSynchronization.h"

#include "chat/ChatRequestJson.h"
#include "chat/QVChatManager.h"
#include "chat/QVConnectionTimer.h"
#include "chat/QVXGetMessageRequest.h"
#include "chat/QVXGetMessageStateRequest.h"
#include "chat/QVXInitMessagesRequest.h"
#include "chatstore/DatabaseManagerQueries.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <QHash>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace tarnel::chat {

using namespace tarnel::chatstore;

namespace {

const tarnel::Logger kChatSynchronizationLog("QVChatManager");

// Shared by every synchronizer; setUnreadRetryDelayForTesting changes it.
std::atomic<int> g_unreadRetryDelayMs{ChatSynchronization::kUnreadRetryDelayMs};

} // namespace

// How the synchronisation completes the requests of one of its classes.
struct ChatSynchronization::RequestCompletion {
    // Takes the request as its own class: the table is looked up by the request's class, so the cast cannot
    // fail.
    std::function<void(ChatSynchronization &, QVXNetworkRequest &)> succeeded;
    // Set only for the init request; retriesAtNextPresence reads it.
    bool retriedAtNextPresence = false;
};

const ChatSynchronization::RequestCompletion *ChatSynchronization::completionFor(const QVXNetworkRequest *request)
{
    // Built once, on first use, under the language's rules for static locals.
    static const std::unordered_map<std::type_index, RequestCompletion> completions = [] {
        std::unordered_map<std::type_index, RequestCompletion> table;
        RequestCompletion &init = table[typeid(QVXInitMessagesRequest)];
        init.succeeded = [](ChatSynchronization &sync, QVXNetworkRequest &r) {
            sync.initMessagesRequestDidSucceed(static_cast<QVXInitMessagesRequest &>(r));
        };
        init.retriedAtNextPresence = true;
        table[typeid(QVXGetMessageRequest)].succeeded = [](ChatSynchronization &sync, QVXNetworkRequest &r) {
            sync.historyRequestDidSucceed(static_cast<QVXGetMessageRequest &>(r));
        };
        return table;
    }();
    if (!request)
        return nullptr;
    // Keyed by the exact dynamic type: a subclass of a listed request finds no entry and gets
    // null.
    const auto it = completions.find(std::type_index(typeid(*request)));
    return it == completions.end() ? nullptr : &it->second;
}

ChatSynchronization::ChatSynchronization(QVChatManager &manager) : m_manager(manager) {}

ChatSynchronization::~ChatSynchronization()
{
    // The helper is detached before its requests are cancelled, so nothing it finishes later calls
    // into this destroyed object.
    if (m_getUnreadHelper) {
        m_getUnreadHelper->setDelegate(nullptr);
        m_getUnreadHelper->cancelAll();
    }
}

void ChatSynchronization::setUnreadRetryDelayForTesting(int ms)
{
    // Zero or a negative value restores the default pause.
    g_unreadRetryDelayMs = ms > 0 ? ms : kUnreadRetryDelayMs;
}

// ---- after every connection ----------------------------------------------------------------------------

void ChatSynchronization::onlinePresenceDidSend() { qv_fetchChatLog(); }

void ChatSynchronization::qv_fetchChatLog()
{
    // Earlier failed unread requests are resent first, before the fetch state moves to 2.
    const auto failed = m_manager.failedGetUnreadMessageRequests();
    if (!failed.empty()) {
        kChatSynchronizationLog.info("Has failed get unread message requests: {}. Resend now", failed.size());
        // They stay listed until they succeed.
        for (const auto &request : failed)
            request->start();
    }
    // The state is set even when the steps below stop early for want of a local contact or
    // database.
    m_manager.setFetchMessageState(2);

    const QVContactPtr local = m_manager.localContact();
    const auto database = m_manager.databaseManager();
    if (!local || !database)
        return;
    // The unread fetcher runs only when a connection timestamp is stored for this user and the
    // database holds a message. Otherwise the init request fetches the first messages.
    if (QVConnectionTimer::hasTimestampForUser(local->userId()) && database->hasAnyMessage()) {
        // An existing fetcher retries instead of a second one being made.
        if (m_getUnreadHelper) {
            m_getUnreadHelper->retry();
            return;
        }
        m_getUnreadHelper = std::make_shared<QVXGetUnreadHelper>(local, database, m_manager.currentUserProfile());
        m_getUnreadHelper->setDelegate(this);
        m_getUnreadHelper->getUnreadMessages();
        return;
    }
    qv_initChatLog();
}

void ChatSynchronization::qv_initChatLog()
{
    const QString version = m_manager.serverVersion();
    xmpp::XmppStream *stream = m_manager.xmppStream();
    const Jid myJID = stream ? stream->myJID() : Jid();
    // Servers below 5.1 use the older init messages request for kInitMessagesCount messages.
    // Example: "5.0.3" takes this path, while "5.10" does not, since 10 > 1.
    if (isServerVersionBelow(version, QStringLiteral("5.1"))) {
        auto request = QVXNetworkTokenRequest::create<QVXInitMessagesRequest>(m_manager.networkToken(), myJID,
                                                                              quint64(kInitMessagesCount), version);
        if (!request)
            return;
        request->setDelegate(&m_manager);
        // Below 4.4 the request also ignores foreign JIDs; newer servers go on to the manager's
        // init request with the flag off.
        request->setIgnoreForeignJid(isServerVersionBelow(version, QStringLiteral("4.4")));
        request->start();
        return;
    }
    const std::shared_ptr<QVXInitRequest> init = m_manager.initRequest();
    QVXPersistenceController *controller = m_manager.persistenceController();
    if (!init || !controller)
        return;
    init->setMyJID(myJID);
    init->setLocalContact(m_manager.localContact());
    init->setIgnoreForeignJid(false);
    // The conversion may end after the manager is gone, so only a guarded pointer is captured and
    // the result is sent back to the main thread.
    QPointer<QVChatManager> manager(&m_manager);
    init->convertResponseToXmlArrayWithPersistenceController(
        controller, [manager](std::optional<QList<MessageStanza>> stanzas) {
            runOnMainThread([manager, stanzas = std::move(stanzas)] {
                // The synchronizer is looked up again there, because this one may have been
                // replaced by then.
                if (manager && manager->synchronizer())
                    manager->synchronizer()->processFetchedMessages(stanzas.value_or(QList<MessageStanza>()),
                                                                    std::nullopt);
            });
        });
}

void ChatSynchronization::didJoinAllExistingGroups()
{
    kChatSynchronizationLog.trace("{}", "roomManagerDidJoinAllExistingGroup:");
    const QVContactPtr local = m_manager.localContact();
    if (!local)
        return;
    const QString userId = local->userId();
    // Asked before the clock starts again: the states changed since the last second of the last connection.
    if (auto request = QVXNetworkTokenRequest::create<QVXGetMessageStateRequest>(
            m_manager.networkToken(), userId, QVConnectionTimer::latestTimestampForUser(userId),
            m_manager.currentUserProfile())) {
        request->setDelegate(&m_manager);
        request->setNumberOfAttemptsLeft(1);
        request->start();
    }
    QVConnectionTimer::startTimerForUser(userId);
}

void ChatSynchronization::chatDidStop()
{
    // Deleting the children stops the pending unread retry timers, so none fires after the stop.
    for (QObject *child : m_timerContext.children())
        delete child;
    if (m_getUnreadHelper) {
        // A conversion under way keeps the fetcher alive past this point: it must find nobody to tell, since
        // this synchronizer may be gone by the time it ends.
        m_getUnreadHelper->setDelegate(nullptr);
        m_getUnreadHelper->cancelAll();
        m_getUnreadHelper.reset();
    }
    // A request still converting stays alive through the copy that its delivery lambda holds.
    m_requestHolder.clear();
}

// ---- the unread fetcher ---------------------------------------------------------------------------------

void ChatSynchronization::getUnreadHelper(QVXGetUnreadHelper *helper,
                                          const std::optional<QList<MessageStanza>> &messages)
{
    // The read status is read before the helper may be released just below.
    const QVariantList readStatus = helper->readStatus();
    if (helper == m_getUnreadHelper.get())
        m_getUnreadHelper.reset(); // the conversion keeps it alive until this call returns
    qv_checkAndProcessMessages(messages.value_or(QList<MessageStanza>()), readStatus);
}

void ChatSynchronization::getUnreadHelperRequestDidFail(QVXGetUnreadHelper *helper)
{
    // A helper other than the current one is held as an empty pointer, so its retry never runs.
    const std::weak_ptr<QVXGetUnreadHelper> failing =
        helper == m_getUnreadHelper.get() ? m_getUnreadHelper : std::shared_ptr<QVXGetUnreadHelper>();
    auto *timer = new QTimer(&m_timerContext);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [this, timer, failing] {
        timer->deleteLater();
        const std::shared_ptr<QVXGetUnreadHelper> still = failing.lock();
        // The retry runs only if the same helper is still current after the pause; a stop, or a
        // finished fetch, in between drops it.
        if (still && still == m_getUnreadHelper)
            still->retry();
    });
    // The pause is the shared delay as it stands at the moment of the failure.
    timer->start(g_unreadRetryDelayMs.load());
}

// ---- fetched history --------------------------------------------------------------------------------------

void ChatSynchronization::fetchGroupHistory(const QString &groupId, const QString &groupServerName,
                                            const QString &messageId)
{
    const QString version = m_manager.serverVersion();
    xmpp::XmppStream *stream = m_manager.xmppStream();
    auto request = QVXNetworkTokenRequest::create<QVXGetMessageRequest>(
        m_manager.networkToken(), stream ? stream->myJID() : Jid(), true, version);
    if (!request)
        return;
    request->setGroupId(groupId);
    // The group's server name is set only when one is given.
    if (!groupServerName.isEmpty())
        request->setGroupServerName(groupServerName);
    request->setMessageId(messageId);
    request->setDisplayable(true);
    // Like the init request, servers below 4.4 ignore foreign JIDs here.
    request->setIgnoreForeignJid(isServerVersionBelow(version, QStringLiteral("4.4")));
    request->setDelegate(&m_manager);
    request->start();
}

bool ChatSynchronization::requestDidSucceed(QVXNetworkRequest *request)
{
    const RequestCompletion *completion = completionFor(request);
    if (!completion)
        return false;
    // Returns true only for the classes in the table, the init and history requests; any other
    // request returns false to the caller.
    completion->succeeded(*this, *request);
    return true;
}

std::function<void(std::optional<QList<MessageStanza>>)> ChatSynchronization::deliveryOf(QVXNetworkRequest &request)
{
    // shared_from_this needs the request to be owned by a shared_ptr. The holder keeps the request
    // alive until its stanzas are processed.
    auto held = request.shared_from_this();
    m_requestHolder.push_back(held);
    // The weak pointer to m_alive expires with this synchronizer, and the delivery then does
    // nothing.
    return [this, alive = std::weak_ptr<bool>(m_alive), held](std::optional<QList<MessageStanza>> stanzas) {
        // On the main thread already (the conversions hand back there); this synchronizer may have been
        // replaced meanwhile.
        if (!alive.lock())
            return;
        processFetchedMessages(stanzas.value_or(QList<MessageStanza>()), std::nullopt);
        // Each delivery removes only its own request from the holder, after processing.
        m_requestHolder.erase(std::remove(m_requestHolder.begin(), m_requestHolder.end(), held), m_requestHolder.end());
    };
}

void ChatSynchronization::initMessagesRequestDidSucceed(QVXInitMessagesRequest &request)
{
    // A succeeded init request leaves the manager's failed list, so the next presence does not
    // resend it.
    m_manager.removeFailedGetUnreadMessageRequest(&request);
    request.convertResponseToXmlArray(deliveryOf(request));
}

void ChatSynchronization::historyRequestDidSucceed(QVXGetMessageRequest &request)
{
    request.convertResponseToXmlArray(deliveryOf(request));
}

bool ChatSynchronization::retriesAtNextPresence(const QVXNetworkRequest *request) const
{
    const RequestCompletion *completion = completionFor(request);
    return completion && completion->retriedAtNextPresence;
}

void ChatSynchronization::processFetchedMessages(const QList<MessageStanza> &stanzas,
                                                 const std::optional<QVariantList> &readStatus)
{
    qv_checkAndProcessMessages(stanzas, readStatus);
}

void ChatSynchronization::qv_checkAndProcessMessages(const QList<MessageStanza> &stanzas,
                                                     const std::optional<QVariantList> &readStatus)
{
    kChatSynchronizationLog.info("qv_checkAndProcessMessages with {} mesages", stanzas.size());
    QVXPersistenceController *controller = m_manager.persistenceController();
    StanzaParser *parser = m_manager.xmppParser();
    const QVContactPtr local = m_manager.localContact();
    if (!controller || !parser || !local) {
        kChatSynchronizationLog.info("qv_checkAndProcessMessages but self.persistenceController is nil. Return.");
        return;
    }
    QPointer<QVChatManager> manager(&m_manager);
    // A parse that ends after a stop tells the next run nothing: its fetch state is that run's own.
    const quint64 run = m_manager.run();
    filterThenParse(
        m_manager, stanzas, QVChatManager::kParseBatchSize,
        [manager, run] {
            // State 3 follows once the stanzas are handed to the parser, and state 4 after parsing
            // ends; both only for the same run.
            if (manager && manager->run() == run)
                manager->setFetchMessageState(3);
        },
        [manager, run, readStatus] {
            kChatSynchronizationLog.info("In completion of self.xmppParser parseMessage:messagesToProcess "
                                         "inBatchSize:QVXMessageBatchDefaultSize completion");
            if (!manager || manager->run() != run || !manager->isRunning())
                return;
            // Read states from the unread fetcher are applied only after the fetched messages have
            // been parsed.
            if (readStatus)
                manager->databaseManager()->updateReadStatus(*readStatus);
            manager->setFetchMessageState(4);
        });
}

void ChatSynchronization::filterThenParse(QVChatManager &chatManager, const QList<MessageStanza> &stanzas,
                                          int batchSize, std::function<void()> handed, std::function<void()> parsed)
{
    QVXPersistenceController *controller = chatManager.persistenceController();
    const QVContactPtr local = chatManager.localContact();
    if (!controller || !local || !chatManager.xmppParser())
        return;
    // The background context both runs the filter and receives the parsed messages.
    Context *background = controller->backgroundContext();
    const ObjectId localId = local->objectID();
    // Ids the user deleted are filtered too, so fetched history does not bring them back.
    const QSet<QString> deleted = chatManager.databaseManager()->deletedMessageIds();
    // A parser that filters batch by batch starts on the first batch at once.
    if (chatManager.xmppParser()->parseFilteredMessages(stanzas, batchSize, background,
                                                        StanzaParser::KnownIdFilter{localId, deleted},
                                                        parsed)) {
        // handed runs as soon as the parser has taken the stanzas, before parsing ends.
        if (handed)
            handed();
        return;
    }
    QPointer<QVChatManager> manager(&chatManager);
    const quint64 run = chatManager.run();

    // The look-up of known ids runs in the child context, ahead of the batches on the same queue: a large
    // catch-up never holds the main thread, and the child sees what the main context holds unsaved.
    background->perform([manager, run, background, stanzas, localId, deleted, batchSize, handed = std::move(handed),
                         parsed = std::move(parsed)]() mutable {
        std::optional<QList<MessageStanza>> filtered =
            arrayByRemovingExistingElementFromArray(stanzas, localId, deleted, background);
        if (!filtered) {
            // Nothing fetched may be lost on a failed look-up: the parser drops known ids itself.
            kChatSynchronizationLog.error("{} fetch failed; parsing the fetched messages unfiltered",
                                          "arrayByRemovingExistingElementFromArray:");
            // A failed look-up falls back to the whole fetched list rather than dropping it.
            filtered = stanzas;
        }
        // Parsing starts back on the main thread, after the filter ends.
        runOnMainThread([manager, run, background, filtered = std::move(*filtered), batchSize,
                         handed = std::move(handed), parsed = std::move(parsed)] {
            // Stopped meanwhile: the stanzas were fetched for that run, into its store, not the next run's.
            if (!manager || manager->run() != run || !manager->isRunning() || !manager->xmppParser())
                return;
            manager->xmppParser()->parseMessages(filtered, batchSize, background, parsed);
            if (handed)
                handed();
        });
    });
}

std::optional<QList<MessageStanza>>
ChatSynchronization::arrayByRemovingExistingElementFromArray(const QList<MessageStanza> &stanzas, ObjectId localContact,
                                                             const QSet<QString> &deletedIds, Context *context)
{
    if (!context)
        return std::nullopt;
    // Each id maps to its last position in the list. Stanzas with empty ids are never looked up
    // and are always kept.
    QHash<QString, qsizetype> byId; // id -> position of the last stanza with it
    for (qsizetype i = 0; i < stanzas.size(); ++i) {
        const QString id = stanzas.at(i).elementID();
        if (!id.isEmpty())
            byId.insert(id, i);
    }
    QSet<qsizetype> removed;
    const QStringList ids = byId.keys();
    // Ids are queried kFilterChunk at a time to bound each fetch. Any fetch error ends the whole
    // filter with nullopt, and the caller then parses unfiltered.
    for (qsizetype start = 0; start < ids.size(); start += kFilterChunk) {
        const QStringList chunk = ids.mid(start, kFilterChunk);
        QString error;
        const auto stored =
            context->fetchAs<QVMessage>(queries::messagesWithUidsOfLocalContact(chunk, localContact), &error);
        if (!error.isEmpty())
            return std::nullopt;
        for (const QVMessagePtr &message : stored) {
            const auto it = byId.constFind(message->uid());
            if (it == byId.constEnd())
                continue;
            kChatSynchronizationLog.debug("{} : {} exits", "arrayByRemovingExistingElementFromArray:", message->uid());
            removed.insert(*it);
            // Dropping the id keeps another stored message with the same uid from matching again,
            // and spares it the deleted-id pass below.
            byId.remove(message->uid());
        }
    }
    // Ids not found stored are removed when they are in the deleted set.
    for (auto it = byId.constBegin(); it != byId.constEnd(); ++it)
        if (deletedIds.contains(it.key()))
            removed.insert(it.value());
    // When nothing is removed, the input list is returned unchanged.
    if (removed.isEmpty())
        return stanzas;
    QList<MessageStanza> result;
    result.reserve(stanzas.size() - removed.size());
    // Kept stanzas stay in their fetched order.
    for (qsizetype i = 0; i < stanzas.size(); ++i)
        if (!removed.contains(i))
            result.append(stanzas.at(i));
    return result;
}

} // namespace tarnel::chat
