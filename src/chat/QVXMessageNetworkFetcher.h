#pragma once

#include "chat/MessageStanza.h"
#include "chatstore/QVConversation.h"
#include "foundation/Jid.h"
#include "foundation/net/QVXNetworkRequest.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tarnel::chat {

class QVXGetMessageRequest;

// The chat room's pager of a conversation's server history: one request at a time for up to 500 messages
// older than oldestMessageId, the server's "fetchable" answer kept as the conversation's
// hasMoreMessagesOnRemote, and the page parsed into the store (known and deleted ids left out) through the
// running chat manager's parser, in batches of 500 in the store's child context. One fetcher per open chat
// room, on the main thread.
//
// Every fetch ends with its completion, on the main thread: `failed` is false once the page is in the store
// (or the server had nothing left), true when the page could not be fetched or made, or when the server
// answered with no history while saying more exists (hasMoreMessagesOnRemote is then set to 0, since there
// is no older id to go on from). So the room's loading mark is always cleared and paging can go on.
class QVXMessageNetworkFetcher : public QVXNetworkRequestDelegate
{
public:
    using Completion = std::function<void(bool failed)>;
    static constexpr int kFetchSize = 500;
    static constexpr int kParseBatchSize = 500;

    // initWithNetworkToken:oldestMessageId:conversation:myJID:xmppParser: (the parser is the running chat
    // manager's).
    QVXMessageNetworkFetcher(const QString &networkToken, const QString &oldestMessageId,
                             chatstore::QVConversationPtr conversation, const Jid &myJID);
    ~QVXMessageNetworkFetcher() override;
    QVXMessageNetworkFetcher(const QVXMessageNetworkFetcher &) = delete;
    QVXMessageNetworkFetcher &operator=(const QVXMessageNetworkFetcher &) = delete;

    QString oldestMessageId() const { return m_oldestMessageId; }
    void setOldestMessageId(const QString &id) { m_oldestMessageId = id; }
    chatstore::QVConversationPtr conversation() const { return m_conversation; }

    // Starts one page; a fetch under way hands its end to this completion instead of its own.
    void fetchMessageWithCompletion(Completion completion);

    void qvxRequestDidSuccess(QVXNetworkRequest *request) override;
    void qvxRequestDidFail(QVXNetworkRequest *request) override;

    // What a page's reply says: "fetchable" becomes the conversation's hasMoreMessagesOnRemote at once, then
    // its history comes back as stanzas on the main thread (none when it holds no history).
    using PageStanzas = std::function<void(std::optional<QList<MessageStanza>>)>;
    void readPage(const std::shared_ptr<QVXGetMessageRequest> &request, PageStanzas stanzas);

private:
    void finish(bool failed);

    QString m_networkToken;
    QString m_oldestMessageId;
    chatstore::QVConversationPtr m_conversation;
    Jid m_myJID;
    Completion m_fetchMessageCompletion;
    std::vector<std::shared_ptr<QVXGetMessageRequest>> m_requests; // under way, so they can be let go with us
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace tarnel::chat
