#pragma once

#include "chat/ChatEngineSeams.h"
#include "chat/QVXGetUnreadHelper.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tarnel::chatstore {
class Context;
}

namespace tarnel::chat {

class QVChatManager;
class QVXGetMessageRequest;
class QVXInitMessagesRequest;

// What the chat manager does after every connection of the stream, and with history it fetched: the fetch
// of what was missed (the unread fetcher when the store is synchronised up to a connection-alive time,
// else the first chat log: the kept init reply from server 5.1, a request for the last 300 messages
// below), known and deleted messages filtered out, the rest parsed in batches of 256 in the store's child
// context, the server's read statuses applied, and, once every room is joined, the message states since
// the last connection and the connection-alive clock. Progress is the manager's fetchMessageState
// (2 fetching, 3 parsing, 4 parsed).
//
// Everything runs on the main thread; conversions and parsing run on worker queues and the store's child
// context, and only their results come back to the main thread, so a long catch-up never holds it.
class ChatSynchronization final : public ChatSynchronizer, public QVXGetUnreadHelperDelegate
{
public:
    static constexpr int kInitMessagesCount = 300;
    static constexpr int kUnreadRetryDelayMs = 3000;
    // Uids looked up per store query by the duplicate filter.
    static constexpr int kFilterChunk = 500;

    explicit ChatSynchronization(QVChatManager &manager);
    ~ChatSynchronization() override;

    // Tests shorten the wait before a failed unread fetch is retried.
    static void setUnreadRetryDelayForTesting(int ms);

    // ChatSynchronizer
    void onlinePresenceDidSend() override;
    void didJoinAllExistingGroups() override;
    void chatDidStop() override;
    void processFetchedMessages(const QList<MessageStanza> &stanzas,
                                const std::optional<QVariantList> &readStatus) override;
    void fetchGroupHistory(const QString &groupId, const QString &groupServerName, const QString &messageId) override;
    bool requestDidSucceed(QVXNetworkRequest *request) override;
    bool retriesAtNextPresence(const QVXNetworkRequest *request) const override;

    // QVXGetUnreadHelperDelegate
    void getUnreadHelper(QVXGetUnreadHelper *helper, const std::optional<QList<MessageStanza>> &messages) override;
    void getUnreadHelperRequestDidFail(QVXGetUnreadHelper *helper) override;

    QVXGetUnreadHelper *getUnreadHelper() const { return m_getUnreadHelper.get(); }

    // The stanzas whose id is neither stored for the local contact nor among the deleted ids (stanzas without
    // an id always stay; of two with one id only the later is looked at). Runs in the context, on its thread.
    // Nothing when a look-up fails.
    static std::optional<QList<MessageStanza>>
    arrayByRemovingExistingElementFromArray(const QList<MessageStanza> &stanzas, chatstore::ObjectId localContact,
                                            const QSet<QString> &deletedIds, chatstore::Context *context);

    // Filters the stanzas (in the store's child context; unfiltered when the look-up fails) and parses the
    // rest there in batches (with a parser that filters itself, both batch by batch); `handed` runs on the
    // main thread once the parser has them, `parsed` after the last batch. Nothing happens when chat is not
    // running.
    static void filterThenParse(QVChatManager &manager, const QList<MessageStanza> &stanzas, int batchSize,
                                std::function<void()> handed, std::function<void()> parsed);

private:
    // The outcome of each of the synchronisation's request classes: one entry per class in the table of
    // completionFor(); a request of any other class is not the synchronisation's.
    struct RequestCompletion;
    static const RequestCompletion *completionFor(const QVXNetworkRequest *request);
    void initMessagesRequestDidSucceed(QVXInitMessagesRequest &request);
    void historyRequestDidSucceed(QVXGetMessageRequest &request);
    // Holds the request while its reply is converted, and hands the stanzas on once they are.
    std::function<void(std::optional<QList<MessageStanza>>)> deliveryOf(QVXNetworkRequest &request);

    void qv_fetchChatLog();
    void qv_initChatLog();
    void qv_checkAndProcessMessages(const QList<MessageStanza> &stanzas, const std::optional<QVariantList> &readStatus);

    QVChatManager &m_manager;
    std::shared_ptr<QVXGetUnreadHelper> m_getUnreadHelper;
    // Requests whose replies are being converted.
    std::vector<std::shared_ptr<QVXNetworkRequest>> m_requestHolder;
    QObject m_timerContext; // the pending unread retries; dropping it cancels them
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true); // conversions under way look here first
};

} // namespace tarnel::chat
