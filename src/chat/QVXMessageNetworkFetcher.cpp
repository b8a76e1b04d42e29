/*
 * Fetches one page of older server history for a conversation and hands it to the running chat
 * manager's parser. fetchMessageWithCompletion builds a get-message request for a group or a
 * one-to-one chat, makes this object its delegate and holds it in m_requests until a success or
 * failure callback removes it. On success, readPage records "fetchable" and converts the reply to
 * stanzas, which are filtered and parsed. The outcomes reach the caller through finish, and
 * m_alive guards callbacks queued on the main thread against a destroyed fetcher.
 */
#include "chat/QVXMessageNetworkFetcher.h"

#include "chat/ChatRequestJson.h"
#include "chat/ChatSynchronization.h"
#include "chat/QVChatManager.h"
#include "chat/QVXGetMessageRequest.h"
#include "chatstore/QVGroupConversation.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <QJsonObject>

namespace tarnel::chat {

using namespace tarnel::chatstore;

namespace {

const tarnel::Logger kQVXMessageNetworkFetcherLog("QVXMessageNetworkFetcher");

} // namespace

QVXMessageNetworkFetcher::QVXMessageNetworkFetcher(const QString &networkToken, const QString &oldestMessageId,
                                                   QVConversationPtr conversation, const Jid &myJID)
    : m_networkToken(networkToken), m_oldestMessageId(oldestMessageId), m_conversation(std::move(conversation)),
      m_myJID(myJID)
{}

QVXMessageNetworkFetcher::~QVXMessageNetworkFetcher()
{
    *m_alive = false;
    // Detached before stopping, so a request ending now cannot call back into this object.
    for (const auto &request : m_requests) {
        request->setDelegate(nullptr);
        request->stop();
    }
}

void QVXMessageNetworkFetcher::finish(bool failed)
{
    // Cleared before the call: a second finish does nothing, and a completion that starts the next
    // fetch keeps the completion it sets.
    if (Completion completion = std::exchange(m_fetchMessageCompletion, nullptr))
        completion(failed);
}

void QVXMessageNetworkFetcher::fetchMessageWithCompletion(Completion completion)
{
    // Replaces any completion still waiting, so an earlier fetch under way ends through this one.
    m_fetchMessageCompletion = std::move(completion);
    QVChatManager &manager = QVChatManager::sharedManager();
    const QString version = manager.isRunning() ? manager.serverVersion() : QString();
    // Only servers below 4.4 get the flag; with the manager stopped it is false and the version is
    // empty.
    const bool ignoreForeignJid = manager.isRunning() && isServerVersionBelow(version, QStringLiteral("4.4"));
    const auto group = std::dynamic_pointer_cast<QVGroupConversation>(m_conversation);
    auto request =
        QVXNetworkTokenRequest::create<QVXGetMessageRequest>(m_networkToken, m_myJID, group != nullptr, version);
    // Only a one-to-one conversation has a remote contact to address; a group is addressed by its
    // id.
    const QVContactPtr remote = group || !m_conversation ? nullptr : m_conversation->remoteContact();
    if (!request || !m_conversation || (!group && !remote)) {
        // Told later, like any other end of a fetch, so the caller never hears of it from inside its call.
        kQVXMessageNetworkFetcherLog.error("no page request could be made");
        // The weak pointer expires with the fetcher, so the queued call runs finish only while the
        // fetcher exists.
        runOnMainThread([alive = std::weak_ptr<bool>(m_alive), this] {
            if (alive.lock())
                finish(true);
        });
        return;
    }
    if (group) {
        request->setGroupId(group->groupId());
        if (!group->inServerName().isEmpty())
            request->setGroupServerName(group->inServerName());
    } else {
        request->setTargetUsername(remote->userId());
    }
    request->setMessageId(m_oldestMessageId);
    request->setFetchSize(kFetchSize);
    request->setFetchOlderMessages(true);
    request->setDisplayable(true);
    request->setIgnoreForeignJid(ignoreForeignJid);
    request->setDelegate(this);
    m_requests.push_back(request);
    request->start();
}

void QVXMessageNetworkFetcher::qvxRequestDidSuccess(QVXNetworkRequest *r)
{
    // Matched by address; a callback for a request no longer held is ignored.
    auto it = std::find_if(m_requests.begin(), m_requests.end(), [&](const auto &held) { return held.get() == r; });
    if (it == m_requests.end())
        return;
    // Copied before erasing so the request outlives its entry while its reply is converted.
    const std::shared_ptr<QVXGetMessageRequest> request = *it;
    m_requests.erase(it);

    readPage(request, [this, alive = std::weak_ptr<bool>(m_alive)](std::optional<QList<MessageStanza>> stanzas) {
        if (!alive.lock())
            return;
        if (!stanzas) {
            // With no page but a promise of more, the value is reset to 0 so paging stops instead
            // of asking again from the same id.
            if (m_conversation->hasMoreMessagesOnRemote().boolValue()) {
                // More was promised but nothing came: there is no older id to go on from.
                kQVXMessageNetworkFetcherLog.warn("an empty page while more was said to exist; paging ends");
                m_conversation->setHasMoreMessagesOnRemote(NumberValue(qint64(0)));
                finish(true);
                return;
            }
            finish(false);
            return;
        }
        QVChatManager &manager = QVChatManager::sharedManager();
        // Without a running manager and parser the page cannot be stored, which counts as a
        // failure.
        if (!manager.isRunning() || !manager.xmppParser()) {
            finish(true);
            return;
        }
        ChatSynchronization::filterThenParse(manager, *stanzas, kParseBatchSize, nullptr, [this, alive] {
            if (alive.lock())
                finish(false);
        });
    });
}

void QVXMessageNetworkFetcher::readPage(const std::shared_ptr<QVXGetMessageRequest> &request, PageStanzas stanzas)
{
    // Only a number or a non-empty string updates hasMoreMessagesOnRemote; anything else leaves it
    // as it was.
    const QJsonValue fetchable = request->responseJSON().toObject().value(QLatin1String("fetchable"));
    if (fetchable.isDouble() || (fetchable.isString() && !fetchable.toString().isEmpty()))
        m_conversation->setHasMoreMessagesOnRemote(NumberValue(jsonInteger(fetchable)));
    // The request keeps the queue its conversion runs on: held until the stanzas are back.
    request->convertResponseToXmlArray(
        [request, stanzas = std::move(stanzas)](std::optional<QList<MessageStanza>> converted) {
            // On the main thread: the conversion hands its stanzas back there.
            stanzas(std::move(converted));
        });
}

void QVXMessageNetworkFetcher::qvxRequestDidFail(QVXNetworkRequest *r)
{
    // Same lookup as on success; an unknown request is ignored and does not end the fetch.
    auto it = std::find_if(m_requests.begin(), m_requests.end(), [&](const auto &held) { return held.get() == r; });
    if (it == m_requests.end())
        return;
    m_requests.erase(it);
    kQVXMessageNetworkFetcherLog.info("page request failed: {}", r->responseError().toString());
    finish(true);
}

} // namespace tarnel::chat
