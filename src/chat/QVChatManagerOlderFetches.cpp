// The chat manager's older unread fetches and the small records they kept in the standard defaults. After
// every connection the unread fetcher (QVXGetUnreadHelper) does this work now; these remain for callers of
// the older interface and share its start points: the newest message the store holds from the server, or
// the remembered last message of a deleted conversation when that is later.
#include "chat/ChatRequestJson.h"
#include "chat/JidHelpers.h"
#include "chat/LastGroupMessageParams.h"
#include "chat/QVChatManager.h"
#include "chat/QVConnectionTimer.h"
#include "chat/QVXGetUnreadHelper.h"
#include "chat/QVXGetUnreadMessagesRequest.h"
#include "chat/QVXXmppDomainManager.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

namespace tarnel::chat {

using namespace tarnel::chatstore;

namespace {

const Logger kOlderFetchesLog("QVChatManager");

const QString kResourceDictionaryKey = QStringLiteral("com.corvanta.zelvo.user.defaults.resource");
const QString kLastOneToOneMessageInfoSuffix = QStringLiteral("com.corvanta.key.last.oen.to.one.message.for.fetching");

struct OlderStartPoint {
    QString messageId; // null: none sent
    QString timeText;
};

// The newest stored message, or the remembered record when it is later (the record then stays until the
// store has caught up with it); the alive time when there is neither.
OlderStartPoint olderStartPoint(const QVMessagePtr &newest, const QString &recordKey, double aliveTime)
{
    const QVariantMap record = StandardDefaults().dictionary(recordKey);
    const QVariant recordTime = record.value(QStringLiteral("time"));
    const bool recordUsable = recordTime.typeId() == QMetaType::QDateTime && recordTime.toDateTime().isValid();
    if (recordUsable && (!newest || recordTime.toDateTime() > newest->time()))
        return {record.value(QStringLiteral("uid")).toString(),
                QVXGetUnreadHelper::timeText(double(recordTime.toDateTime().toMSecsSinceEpoch()) / 1000.0)};
    StandardDefaults().remove(recordKey);
    if (!newest)
        return {QString(), QVXGetUnreadHelper::timeText(aliveTime)};
    return {newest->uid(), QVXGetUnreadHelper::timeText(double(newest->time().toMSecsSinceEpoch()) / 1000.0)};
}

QString olderGroupRecordKey(const QString &serverName)
{
    const QString key = QString::fromLatin1(kLastMessageOfDeletedGroupConversationKey);
    return serverName.isEmpty() ? key : key + QLatin1Char('.') + serverName;
}

} // namespace

// An unread request of the manager: its answer goes through the manager's result dispatch, a failure into
// the list of requests started again at the next online presence. Addressed, like the unread fetcher's, by
// the local contact's address, which is known before the stream has connected.
static std::shared_ptr<QVXGetUnreadMessagesRequest> olderUnreadRequest(QVChatManager &manager)
{
    const QVContactPtr local = manager.localContact();
    const Jid jid = local ? jidWithContact(*local) : Jid();
    if (!jid.isValid() || jid.user.isEmpty()) {
        kOlderFetchesLog.info("no address of the local contact yet: no unread request");
        return nullptr;
    }
    const QString version = manager.serverVersion();
    auto request = QVXNetworkTokenRequest::create<QVXGetUnreadMessagesRequest>(manager.networkToken(), jid, version);
    if (request)
        request->setIgnoreForeignJid(isServerVersionBelow(version, QStringLiteral("4.4")));
    return request;
}

void QVChatManager::fetchOneToOneUnreadMessages()
{
    kOlderFetchesLog.info("{}", "fetchOneToOneUnreadMessages");
    const QVContactPtr local = localContact();
    QVXPersistenceController *controller = persistenceController();
    auto request = olderUnreadRequest(*this);
    if (!local || !controller || !request)
        return;
    const OlderStartPoint start =
        olderStartPoint(m_databaseManager->lastMessageOnServer(QString(), false, controller->mainContext()),
                        QString::fromLatin1(kLastMessageOfDeletedConversationKey),
                        QVConnectionTimer::latestTimestampForUser(local->userId()));
    request->setMessageId(start.messageId);
    request->setStartTimeString(start.timeText);
    request->setGroupChat(false);
    request->setDelegate(this);
    m_messageFetchingRequests.push_back(request);
    request->start();
}

void QVChatManager::fetchGroupUnreadMessages()
{
    kOlderFetchesLog.info("{}", "fetchGroupUnreadMessages");
    const QVContactPtr local = localContact();
    QVXPersistenceController *controller = persistenceController();
    auto request = olderUnreadRequest(*this);
    if (!local || !controller || !request)
        return;
    Context *main = controller->mainContext();
    const double aliveTime = QVConnectionTimer::latestTimestampForUser(local->userId());
    const OlderStartPoint start = olderStartPoint(m_databaseManager->lastMessageOnServer(QString(), true, main),
                                                  olderGroupRecordKey(QString()), aliveTime);
    request->setMessageId(start.messageId);
    request->setStartTimeString(start.timeText);
    const QVXXmppDomainManager &domains = QVXXmppDomainManager::sharedInstance();
    if (domains.hasLinkedServers()) {
        QVariantMap mapping;
        for (const QString &server : domains.allOtherServerNames()) {
            const OlderStartPoint site = olderStartPoint(m_databaseManager->lastMessageOnServer(server, true, main),
                                                         olderGroupRecordKey(server), aliveTime);
            mapping.insert(server,
                           QVariantMap{{kLastMessageForFetchingMessageIdKey, site.messageId},
                                       {kLastMessageForFetchingTimestampKey, site.timeText}});
        }
        mapping.insert(domains.localServerName(),
                       QVariantMap{{kLastMessageForFetchingMessageIdKey, start.messageId},
                                   {kLastMessageForFetchingTimestampKey, start.timeText}});
        request->setServerMapping(convertLastGroupMessageMappingToRequestParams(mapping));
    }
    request->setGroupChat(true);
    request->setDelegate(this);
    m_messageFetchingRequests.push_back(request);
    request->start();
}

void QVChatManager::setLastOneToOneMessageInfoForFetching(const QVariant &info)
{
    const QVContactPtr local = localContact();
    if (!local)
        return;
    // Written at once rather than later on another queue: a read right after the write sees it.
    const QString key = local->userId() + kLastOneToOneMessageInfoSuffix;
    if (info.isValid() && !info.isNull())
        StandardDefaults().setObject(key, info);
    else
        StandardDefaults().remove(key);
}

QVariant QVChatManager::lastOneToOneMessageInfoForFetching() const
{
    const QVContactPtr local = localContact();
    return local ? StandardDefaults().object(local->userId() + kLastOneToOneMessageInfoSuffix) : QVariant();
}

void QVChatManager::setResourceDictionary(const QVariantMap &resources)
{
    StandardDefaults().setDictionary(kResourceDictionaryKey, resources);
}

QVariantMap QVChatManager::resourceDictionary() { return StandardDefaults().dictionary(kResourceDictionaryKey); }

} // namespace tarnel::chat
