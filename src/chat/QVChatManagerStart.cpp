// The chat start: the init request, a start that failed told and tried again, and the reply's group list read
// off the main thread and merged into the store.
#include "chat/QVChatManager.h"

#include "chat/ServerGroupList.h"
#include "chatstore/PersistentContainer.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "chat/QVXXmppDomainManager.h"
#include "chat/JidHelpers.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QThreadPool>

#include <algorithm>

namespace tarnel::chat {

using namespace tarnel::chatstore;

namespace {

const Logger kQVChatManagerStartLog("QVChatManager");

bool startLocalIsMember(const QVGroupConversation &group, const QVContact *contact)
{
    return contact && group.hasParticipant(contact);
}

} // namespace

// ---- the init request and its reply ------------------------------------------------------------------------

void QVChatManager::sendInitRequest()
{
    kQVChatManagerStartLog.info("{}", "sendInitRequest");
    if (m_initReading) {
        kQVChatManagerStartLog.info("sendInitRequest: the last reply is still being read");
        return;
    }
    setFetchMessageState(0);
    const QVContactPtr local = localContact();
    if (!local) {
        kQVChatManagerStartLog.error("sendInitRequest: chat is not started");
        return;
    }
    auto request = QVXNetworkTokenRequest::create<QVXInitRequest>(networkToken(), local->userId(), serverVersion());
    if (!request) {
        kQVChatManagerStartLog.error("sendInitRequest: no network token");
        return;
    }
    if (!m_databaseManager->hasAnyMessage())
        request->setAlsoInitMessages(true);
    request->setDelegate(this);
    request->start();
}

void QVChatManager::initRequestDidFail(QVXInitRequest &request)
{
    const Error error = request.responseError();
    // A second start while one is on its way (the chat tab showing) ends as a duplicate; the first goes on.
    // A cancelled one ended with the run.
    if (error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorDuplicateRequest)
        || error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorCancelled) || !isRunning())
        return;
    m_startRetry.failed();
    kQVChatManagerStartLog.warn("chat did not start ({}; status {}): trying again in {} ms", error.toString(),
                                request.responseStatusCode(), m_startRetry.pendingPauseMs());
    // Where chat shows its state hears of it with the fetch state.
    setFetchMessageState(0);
}

void QVChatManager::handleInitReply(QVXInitRequest *request)
{
    if (!m_streamManager)
        return;
    const QString account = request->xmppUsername();
    const QString password = request->xmppPassword();
    const QString domain = request->domain();
    m_initRequest = std::static_pointer_cast<QVXInitRequest>(request->shared_from_this());

    const bool sameAccount = m_streamManager->xmppDomain() == domain && m_streamManager->xmppAccount() == account
        && m_streamManager->xmppPassword() == password;
    if (!sameAccount) {
        // The passwords stay out of the line; whether it changed is all a reader needs.
        kQVChatManagerStartLog.info("current streamManager: {}:***-{}. new xmpp info: {}:***-{} (password {})",
                                    m_streamManager->xmppAccount(), m_streamManager->xmppDomain(), account, domain,
                                    m_streamManager->xmppPassword() == password ? "unchanged" : "changed");
        const QString host = m_streamManager->xmppHost();
        const quint16 port = m_streamManager->port();
        std::shared_ptr<QVChatStreamManager> old = std::move(m_streamManager);
        old->disconnect();
        if (old->delegate() == this)
            old->setDelegate(nullptr);
        old.reset();
        m_streamManager = std::make_shared<QVChatStreamManager>(account, password, domain, host, port, serverVersion());
        m_streamManager->setDelegate(this);
        m_roomManager->cleanup();
        m_roomManager->setDelegate(nullptr);
        m_roomManager.reset();
        createRoomManager();
    }

    const QVContactPtr local = localContact();
    const QString ownDomainBefore = local ? jidWithContact(*local).domain : QString();
    QVXXmppDomainManager::sharedInstance().configureWithLocalServerDomain(domain, request->linkedServers());
    // The parser worked out our own address when chat started; on a fresh profile the mapping it needs only
    // exists now, and without it our own copies from other devices would be stored as another sender's.
    if (local && m_xmppParser && jidWithContact(*local).domain != ownDomainBefore) {
        makeStanzaParser();
        blockListDidUpdate();
    }
    m_startRetry.succeeded();
    kQVChatManagerStartLog.info("Init reply received");
    const QJsonValue groups = request->responseJSON().toObject().value(QLatin1String("groupchat"));
    if (!groups.isArray()) {
        finishInit(nullptr);
        post(kDidUpdateXmppInfoNotification);
        return;
    }
    // The list (hundreds of groups, each with its members) is read into the merge's values on a worker; the
    // domain mapping it reads is the one just configured.
    m_initReading = true;
    QPointer<QVChatManager> self(this);
    const QString localKey = local ? local->userIdAtServerNameIfNonNil() : QString();
    QThreadPool::globalInstance()->start([self, run = m_liveRun, list = groups.toArray(), localKey] {
        auto read = std::make_shared<ServerGroupList>(ServerGroupList::read(list, localKey));
        runOnMainThread([self, run, read] {
            if (!self || self->m_liveRun != run)
                return;
            self->m_initReading = false;
            if (!self->isRunning())
                return;
            if (read->withoutKey > 0)
                kQVChatManagerStartLog.warn("{} server groups without a unique_id left out of the merge",
                                            read->withoutKey);
            self->finishInit(read.get());
            self->post(kDidUpdateXmppInfoNotification);
        });
    });
}

void QVChatManager::processInitializeResponse(const QVariant &response)
{
    kQVChatManagerStartLog.info("Init reply received");
    if (!isRunning()) {
        kQVChatManagerStartLog.error("Init reply dropped: chat is not started");
        return;
    }
    const QVariant groups = response.toMap().value(QStringLiteral("groupchat"));
    if (!response.isValid() || response.isNull()) {
        finishInit(nullptr);
        m_isInitSuccess = false;
        return;
    }
    if (groups.typeId() != QMetaType::QVariantList) {
        finishInit(nullptr);
        return;
    }
    const QVContactPtr local = localContact();
    const ServerGroupList read = ServerGroupList::read(QJsonArray::fromVariantList(groups.toList()),
                                                       local ? local->userIdAtServerNameIfNonNil() : QString());
    finishInit(&read);
}

void QVChatManager::finishInit(const ServerGroupList *groups)
{
    if (!isRunning()) {
        kQVChatManagerStartLog.error("Init reply dropped: chat is not started");
        return;
    }
    m_isInitSuccess = true;
    setFetchMessageState(1);
    if (groups) {
        QHash<ObjectId, bool> listsLocal;
        const auto result = setupServerGroups(*groups, &listsLocal);
        const QVContactPtr local = localContact();
        std::vector<QVGroupConversationPtr> joined;
        for (const QVGroupConversationPtr &group : result) {
            // A group whose member list is still being merged off the main thread is announced once it is whole;
            // meanwhile the reply's list says whether we are in it.
            const auto listed = listsLocal.constFind(group->objectID());
            if (listed == listsLocal.cend())
                postOnMainThread(QLatin1String(kConversationDidUpdateNotification),
                                 {{QLatin1String(kManagedObjectIdKey), QVariant::fromValue(group->objectID())}});
            if (listed != listsLocal.cend() ? *listed : startLocalIsMember(*group, local.get()))
                joined.push_back(group);
        }
        m_joinedGroup = std::move(joined);
    }
    m_streamManager->connect();
}

// ---- groups ---------------------------------------------------------------------------------------------------

void QVChatManager::mergeMemberListsOffMainThread(const std::vector<std::pair<QVGroupConversationPtr, QVariantList>> &lists)
{
    QVXPersistenceController *controller = persistenceController();
    const std::shared_ptr<PersistentContainer> container = controller ? controller->persistentContainer() : nullptr;
    if (!container || lists.empty())
        return;
    std::vector<std::pair<ObjectId, QVariantList>> work;
    // Each group's merge is claimed as a refresh of it. A refresh already in flight merges the server's list
    // as it is then: this list is left to it and one more refresh follows it, so two merges of one group never
    // run at once on two contexts; a refresh asked meanwhile starts once this merge ends.
    std::vector<std::pair<QString, QString>> claimed;
    for (const auto &[group, members] : lists) {
        const std::pair<QString, QString> key{group->groupId(), group->inServerName()};
        const bool ours = std::find(claimed.begin(), claimed.end(), key) != claimed.end();
        if (!ours && !m_groupRefreshes.begin(key.first, key.second))
            continue;
        if (!ours)
            claimed.push_back(key);
        work.emplace_back(group->objectID(), members);
    }
    if (work.empty())
        return;
    QPointer<QVChatManager> self(this);
    container->performMemberMerge([work = std::move(work), claimed = std::move(claimed), self,
                                   run = m_liveRun](Context &context) {
        std::vector<ObjectId> merged;
        for (const auto &[id, members] : work) {
            if (const auto group = context.existing<QVGroupConversation>(id))
                QVGroupConversation::setupOccupants(members, group.get());
            if (std::find(merged.begin(), merged.end(), id) == merged.end())
                merged.push_back(id);
        }
        QString error;
        if (!context.save(&error))
            kQVChatManagerStartLog.error("the groups' members were not written: {}", error);
        runOnMainThread([self, run, merged, claimed] {
            if (!self || self->m_liveRun != run)
                return;
            for (const ObjectId id : merged)
                self->post(QLatin1String(kConversationDidUpdateNotification),
                           {{QLatin1String(kManagedObjectIdKey), QVariant::fromValue(id)}});
            for (const auto &[groupId, serverName] : claimed)
                self->m_groupRefreshes.end(groupId, serverName);
        });
    });
}

std::optional<QString> QVChatManager::groupMergeKey(const QVariantMap &group)
{
    return groupMergeKeyOfUniqueId(group.value(QStringLiteral("unique_id")));
}

std::vector<QVGroupConversationPtr> QVChatManager::setupServerGroups(const ServerGroupList &groups,
                                                                     QHash<ObjectId, bool> *listsLocal)
{
    QElapsedTimer clock;
    clock.start();
    std::vector<QVGroupConversationPtr> result;
    const QVContactPtr local = localContact();
    Context *context = persistenceController() ? persistenceController()->mainContext() : nullptr;
    if (!local || !context)
        return result;
    const std::vector<ServerGroupEntry> &server = groups.entries;

    // Store side: every group of the local contact, by the same key.
    FetchRequest request(Entity::GroupConversation);
    const ObjectId localId = local->objectID();
    request.where(QStringLiteral("t.\"localContact\" = ?"), {localId.row}, [localId](const ManagedObject &o) {
        const Value &v = o.value(ConversationCol::localContact);
        return std::holds_alternative<qint64>(v) && std::get<qint64>(v) == localId.row;
    });
    QString error;
    std::vector<QVGroupConversationPtr> stored = context->fetchAs<QVGroupConversation>(request, &error);
    if (!error.isEmpty()) {
        kQVChatManagerStartLog.error("Cannot fetch all groups during initialize. {}", error);
        stored.clear();
    }
    std::vector<std::pair<QString, QVGroupConversationPtr>> storedByKey;
    storedByKey.reserve(stored.size());
    for (QVGroupConversationPtr &group : stored)
        storedByKey.emplace_back(group->groupIdAtServerNameIfNonNil(), std::move(group));
    std::stable_sort(storedByKey.begin(), storedByKey.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });

    // The member lists are merged on a context of their own off the main thread, once the groups themselves
    // are saved: a list of tens of thousands new to the store would hold the main thread for its size. Here
    // each group takes its name and type, and whether the list names the local contact.
    std::vector<std::pair<QVGroupConversationPtr, QVariantList>> memberLists;
    auto keepMembers = [&](const QVGroupConversationPtr &group, const ServerGroupEntry &entry) {
        if (!group || !entry.members)
            return;
        memberLists.emplace_back(group, *entry.members);
        // The last list given for a group is the one that stays.
        if (listsLocal)
            listsLocal->insert(group->objectID(), entry.membersNameLocal);
    };

    std::size_t s = 0, g = 0;
    QString lastKey;
    QVGroupConversationPtr lastGroup;
    while (s < server.size() || g < storedByKey.size()) {
        int order;
        if (s < server.size() && g < storedByKey.size())
            order = QString::compare(server[s].key, storedByKey[g].first);
        else
            order = s < server.size() ? -1 : 1;
        if (order < 0) {
            // Two different entries of one key describe one group: the later one updates it again.
            if (lastGroup && server[s].key == lastKey) {
                QVGroupConversation::updateGroupConversation(lastGroup.get(), server[s].json);
                keepMembers(lastGroup, server[s]);
            } else if (auto created =
                           QVGroupConversation::groupConversationFromJSON(server[s].json, local.get(), context)) {
                keepMembers(created, server[s]);
                result.push_back(created);
                lastGroup = created;
                lastKey = server[s].key;
            }
            ++s;
        } else if (order > 0) {
            QVGroupConversationPtr group = storedByKey[g++].second;
            if (group->deletedByUser().boolValue()) {
                context->deleteObject(group);
                continue;
            }
            if (startLocalIsMember(*group, local.get()))
                group->removeParticipant(local.get());
            result.push_back(group);
        } else {
            QVGroupConversationPtr group = storedByKey[g++].second;
            QVGroupConversation::updateGroupConversation(group.get(), server[s].json);
            keepMembers(group, server[s]);
            group->setIsVisible(NumberValue(true));
            result.push_back(group);
            lastGroup = group;
            lastKey = server[s++].key;
        }
    }
    persistenceController()->save();
    mergeMemberListsOffMainThread(memberLists);
    kQVChatManagerStartLog.debug("executionTime = {}", clock.nsecsElapsed() / 1e9);
    return result;
}

} // namespace tarnel::chat
