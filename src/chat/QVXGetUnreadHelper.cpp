#include "chat/QVXGetUnreadHelper.h"

#include "chat/ChatRequestJson.h"
#include "chat/JidHelpers.h"
#include "chat/LastGroupMessageParams.h"
#include "chat/QVConnectionTimer.h"
#include "chat/QVXGetUnreadMessagesRequest.h"
#include "chat/QVXJsonToXmppOperation.h"
#include "chat/QVXXmppDomainManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVMessage.h"
#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/PooledSerialQueue.h"
#include "foundation/UserDefaults.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <QThreadPool>

namespace tarnel::chat {

using namespace tarnel::chatstore;

namespace {

// What makes a request the same one again: its start point, site mapping and kind.
void copyParameters(QVXGetUnreadMessagesRequest &to, const QVXGetUnreadMessagesRequest &from)
{
    to.setMessageId(from.messageId());
    to.setStartTimeString(from.startTimeString());
    to.setServerMapping(from.serverMapping());
    to.setGroupChat(from.groupChat());
    to.setIgnoreForeignJid(from.ignoreForeignJid());
}

const tarnel::Logger kQVXGetUnreadHelperLog("QVXGetUnreadHelper");

QString oneToOneRecordKey() { return QString::fromLatin1(kLastMessageOfDeletedConversationKey); }
QString groupRecordKey(const QString &serverName = QString())
{
    const QString key = QString::fromLatin1(kLastMessageOfDeletedGroupConversationKey);
    return serverName.isEmpty() ? key : key + QLatin1Char('.') + serverName;
}

double secondsOf(const QDateTime &time) { return double(time.toMSecsSinceEpoch()) / 1000.0; }

// An answer's messages, when it has some and every one is an object.
std::optional<QJsonArray> historyOf(const QJsonValue &reply)
{
    if (!reply.isObject())
        return std::nullopt;
    const QJsonArray messages = reply.toObject().value(QLatin1String("messages")).toArray();
    if (messages.isEmpty()
        || !std::all_of(messages.begin(), messages.end(), [](const QJsonValue &v) { return v.isObject(); }))
        return std::nullopt;
    return messages;
}

} // namespace

QVXGetUnreadHelper::QVXGetUnreadHelper(QVContactPtr localContact,
                                       const std::shared_ptr<QVChatDatabaseManager> &databaseManager,
                                       std::shared_ptr<const QVXUserProfile> currentUserProfile)
    : m_localContact(std::move(localContact)), m_databaseManager(databaseManager),
      m_currentUserProfile(std::move(currentUserProfile)),
      m_operationQueue(std::make_unique<tarnel::PooledSerialQueue>(QStringLiteral("QVXGetUnreadHelper")))
{
    const QString version = m_currentUserProfile ? m_currentUserProfile->serverVersion() : QString();
    m_ignoreForeignJid = isServerVersionBelow(version, QStringLiteral("4.4"));
}

QVXGetUnreadHelper::~QVXGetUnreadHelper()
{
    // The requests name the helper as their delegate: none may outlive it still pointing here.
    forgetRequests();
}

QString QVXGetUnreadHelper::timeText(double secondsSince1970)
{
    QString text = QString::number(secondsSince1970, 'f', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

std::optional<Jid> QVXGetUnreadHelper::localJid() const
{
    if (!m_localContact)
        return std::nullopt;
    const Jid jid = jidWithContact(*m_localContact);
    if (!jid.isValid() || jid.user.isEmpty())
        return std::nullopt;
    return jid;
}

std::shared_ptr<QVXGetUnreadMessagesRequest> QVXGetUnreadHelper::newRequest() const
{
    const std::optional<Jid> jid = localJid();
    if (!jid || !m_currentUserProfile)
        return nullptr;
    return QVXNetworkTokenRequest::create<QVXGetUnreadMessagesRequest>(m_currentUserProfile->networkToken(), *jid,
                                                                       m_currentUserProfile->serverVersion());
}

// The newest stored message, unless the remembered last message of a deleted conversation is later: then
// that one, and the record stays until the store has caught up with it.
std::optional<QVXGetUnreadHelper::StartPoint> QVXGetUnreadHelper::startPointOf(const QVMessagePtr &newest,
                                                                               const QString &recordKey) const
{
    if (!newest)
        return std::nullopt;
    const QVariantMap record = StandardDefaults().dictionary(recordKey);
    const QVariant recordTime = record.value(QStringLiteral("time"));
    if (!record.isEmpty() && recordTime.typeId() == QMetaType::QDateTime && recordTime.toDateTime() > newest->time())
        return StartPoint{record.value(QStringLiteral("uid")).toString(), timeText(secondsOf(recordTime.toDateTime()))};
    StandardDefaults().remove(recordKey);
    return StartPoint{newest->uid(), timeText(secondsOf(newest->time()))};
}

void QVXGetUnreadHelper::launch(const std::shared_ptr<QVXGetUnreadMessagesRequest> &request)
{
    request->setIgnoreForeignJid(m_ignoreForeignJid);
    request->setDelegate(this);
    request->setNumberOfAttemptsLeft(1);
    m_requestHolder.push_back(request);
    request->start();
}

void QVXGetUnreadHelper::getUnreadMessages()
{
    const std::shared_ptr<QVChatDatabaseManager> database = m_databaseManager.lock();
    if (!database || !localJid()) {
        kQVXGetUnreadHelperLog.info("databaseManager nil when getting unread messages");
        return;
    }
    forgetRequests();
    ++m_cycle;
    m_resultHolder.clear();
    dropEarlyConversions();
    Context *main = database->persistenceController()->mainContext();
    const QString defaultTime =
        timeText(QVConnectionTimer::latestTimestampForUser(m_localContact ? m_localContact->userId() : QString()));

    if (auto oneToOne = newRequest()) {
        if (auto start = startPointOf(database->lastMessageOnServer(QString(), false, main), oneToOneRecordKey())) {
            oneToOne->setMessageId(start->messageId);
            oneToOne->setStartTimeString(start->timeText);
        } else {
            oneToOne->setStartTimeString(defaultTime);
        }
        oneToOne->setGroupChat(false);
        launch(oneToOne);
    }

    auto group = newRequest();
    if (!group)
        return;
    const std::optional<StartPoint> local =
        startPointOf(database->lastMessageOnServer(QString(), true, main), groupRecordKey());
    const QVXXmppDomainManager &domains = QVXXmppDomainManager::sharedInstance();
    if (domains.hasLinkedServers()) {
        QVariantMap mapping;
        for (const QString &server : domains.allOtherServerNames()) {
            QString messageId;
            QString time = defaultTime;
            if (auto start = startPointOf(database->lastMessageOnServer(server, true, main), groupRecordKey(server))) {
                messageId = start->messageId;
                time = start->timeText;
            }
            mapping.insert(server,
                           QVariantMap{{kLastMessageForFetchingMessageIdKey, messageId},
                                       {kLastMessageForFetchingTimestampKey, time}});
        }
        if (local)
            mapping.insert(domains.localServerName(),
                           QVariantMap{{kLastMessageForFetchingMessageIdKey, local->messageId},
                                       {kLastMessageForFetchingTimestampKey, local->timeText}});
        group->setServerMapping(convertLastGroupMessageMappingToRequestParams(mapping));
    } else if (local) {
        group->setMessageId(local->messageId);
        group->setStartTimeString(local->timeText);
    } else {
        group->setStartTimeString(defaultTime);
    }
    group->setGroupChat(true);
    launch(group);
}

void QVXGetUnreadHelper::qvxRequestDidSuccess(QVXNetworkRequest *request)
{
    auto it = std::find_if(m_requestHolder.begin(), m_requestHolder.end(),
                           [&](const auto &held) { return held.get() == request; });
    if (it == m_requestHolder.end())
        return;
    m_resultHolder.append(request->responseJSON());
    kQVXGetUnreadHelperLog.info("unread answer {} of {}", m_resultHolder.size(), m_requestHolder.size());
    if (m_resultHolder.size() == qsizetype(m_requestHolder.size())) {
        m_early.append(nullptr);
        processResponse();
        return;
    }
    convertEarly(m_resultHolder.last());
}

void QVXGetUnreadHelper::convertEarly(const QJsonValue &reply)
{
    auto slot = std::make_shared<EarlyConversion>();
    m_early.append(slot);
    const std::optional<Jid> jid = localJid();
    if (!jid)
        return;
    const QString version = m_currentUserProfile ? m_currentUserProfile->serverVersion() : QString();
    m_operationQueue->async([slot, reply, jid = *jid, version, ignoreForeignJid = m_ignoreForeignJid] {
        if (const std::optional<QJsonArray> history = historyOf(reply))
            slot->stanzas = QVXJsonToXmppOperation::convertInParts({*history}, jid, version, ignoreForeignJid);
        else
            slot->stanzas = QList<MessageStanza>();
    });
}

void QVXGetUnreadHelper::dropEarlyConversions()
{
    if (m_early.isEmpty())
        return;
    // A conversion may still be under way on the queue: what it holds is freed there after it, not here.
    m_operationQueue->async([early = std::exchange(m_early, {})] {});
}

void QVXGetUnreadHelper::qvxRequestDidFail(QVXNetworkRequest *request)
{
    auto it = std::find_if(m_requestHolder.begin(), m_requestHolder.end(),
                           [&](const auto &held) { return held.get() == request; });
    if (it == m_requestHolder.end())
        return;
    kQVXGetUnreadHelperLog.info("unread request failed; the cycle ends ({} requests kept for a retry)",
                                m_requestHolder.size());
    for (const auto &held : m_requestHolder) {
        if (held.get() == request)
            continue;
        held->setDelegate(nullptr);
        held->stop();
    }
    m_resultHolder.clear();
    dropEarlyConversions();
    ++m_cycle; // a conversion of this cycle can no longer be under way, but nothing of it may count
    if (m_delegate)
        m_delegate->getUnreadHelperRequestDidFail(this);
}

void QVXGetUnreadHelper::processResponse()
{
    const std::optional<Jid> jid = localJid();
    if (!jid)
        return;
    const quint64 cycle = m_cycle;
    // The answers run to megabytes of JSON, held by the answered requests too: they go to the queue with the
    // conversion and are freed there, not where the helper ends (the main thread, for up to 190 ms). What a
    // retry needs of them stays here in unstarted copies.
    QList<QJsonValue> replies = std::exchange(m_resultHolder, {});
    QList<std::shared_ptr<EarlyConversion>> early = std::exchange(m_early, {});
    std::vector<std::shared_ptr<QVXGetUnreadMessagesRequest>> answered = std::exchange(m_requestHolder, {});
    for (const auto &request : answered)
        if (auto copy = newRequest()) {
            copyParameters(*copy, *request);
            m_requestHolder.push_back(copy);
        }
    const QString version = m_currentUserProfile ? m_currentUserProfile->serverVersion() : QString();
    const bool ignoreForeignJid = m_ignoreForeignJid;
    std::shared_ptr<QVXGetUnreadHelper> self = shared_from_this();
    // Merged, read and converted on the helper's queue (the answers that came before the last already are,
    // by the tasks ahead of this one); only the stanzas come back to the main thread.
    m_operationQueue->async([self, cycle, replies = std::move(replies), early = std::move(early),
                             answered = std::move(answered), jid = *jid, version, ignoreForeignJid]() mutable {
        QList<MessageStanza> stanzas;
        QVariantList readStatus;
        {
            // The replies in the order they came, one after the other.
            for (qsizetype i = 0; i < replies.size(); ++i) {
                const QJsonValue &entry = replies.at(i);
                const std::shared_ptr<EarlyConversion> converted = early.value(i);
                if (converted && converted->stanzas)
                    stanzas.append(std::move(*converted->stanzas));
                else if (const std::optional<QJsonArray> history = historyOf(entry))
                    stanzas.append(
                        QVXJsonToXmppOperation::convertInParts({*history}, jid, version, ignoreForeignJid));
                if (!entry.isObject())
                    continue;
                const QJsonArray status = entry.toObject().value(QLatin1String("readstatus")).toArray();
                if (std::all_of(status.begin(), status.end(), [](const QJsonValue &v) { return v.isObject(); }))
                    readStatus += status.toVariantList();
            }
            kQVXGetUnreadHelperLog.info("converted {} unread messages", stanzas.size());
        }
        // Freed on a thread of their own, by the time the main thread hears of the stanzas or soon after: not
        // here, since the main thread may let go of the helper then and wait for this task to end with its
        // queue, nor on the main thread (tens of milliseconds for a long absence).
        runOnThreadPool([replies = std::move(replies), early = std::move(early), answered = std::move(answered)] {});
        // The helper is let go on the main thread only: its requests and queue are that thread's.
        runOnMainThread([self = std::move(self), cycle, readStatus, stanzas = std::move(stanzas)]() mutable {
            // A retry or a failure since: these answers belong to a cycle that is over.
            if (self->m_cycle != cycle) {
                kQVXGetUnreadHelperLog.info("dropping the conversion of an earlier cycle");
                return;
            }
            self->m_collectedReadStatus = readStatus;
            if (self->m_delegate)
                self->m_delegate->getUnreadHelper(self.get(), std::move(stanzas));
            self->m_resultHolder.clear();
        });
    });
}

void QVXGetUnreadHelper::retry()
{
    if (!localJid()) {
        kQVXGetUnreadHelperLog.info("databaseManager nil when retry()");
        return;
    }
    std::vector<std::shared_ptr<QVXGetUnreadMessagesRequest>> old = std::move(m_requestHolder);
    m_requestHolder.clear();
    // What the earlier cycle collected, and whatever of it is still under way, ends here: only the new
    // requests' answers may complete the new cycle.
    for (const auto &request : old) {
        request->setDelegate(nullptr);
        request->stop();
    }
    m_resultHolder.clear();
    dropEarlyConversions();
    ++m_cycle;
    for (const auto &request : old) {
        auto again = newRequest();
        if (!again)
            continue;
        copyParameters(*again, *request);
        again->setDelegate(this);
        again->setNumberOfAttemptsLeft(1);
        m_requestHolder.push_back(again);
    }
    kQVXGetUnreadHelperLog.info("retrying {} unread requests", m_requestHolder.size());
    // Started only once the holder is complete, so an answer can never find the cycle half built.
    const auto requests = m_requestHolder;
    for (const auto &request : requests)
        request->start();
}

void QVXGetUnreadHelper::forgetRequests()
{
    for (const auto &request : m_requestHolder) {
        request->setDelegate(nullptr);
        request->stop();
    }
    m_requestHolder.clear();
}

void QVXGetUnreadHelper::cancelAll()
{
    forgetRequests();
    m_resultHolder.clear();
    dropEarlyConversions();
    ++m_cycle; // a conversion already under way ends the cancelled cycle, and so delivers nothing
}

QVariantList QVXGetUnreadHelper::readStatus() const { return m_collectedReadStatus; }

} // namespace tarnel::chat
