#pragma once

#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "foundation/Error.h"
#include "foundation/net/QVXNetworkRequest.h"

#include <QPointer>

#include <memory>
#include <vector>

namespace tarnel::chat {

class QVXMessageFetcher;

// Receives the pages of a QVXMessageFetcher on the thread of the conversation's context.
class QVXMessageFetcherDelegate
{
public:
    virtual ~QVXMessageFetcherDelegate() = default;
    // messageFetcher:didSuccessWithFetchedMessages:forPage:hasMorePages: — the page's messages, oldest first.
    virtual void didSuccessWithFetchedMessages(QVXMessageFetcher *fetcher,
                                               const std::vector<chatstore::QVMessagePtr> &messages, quint64 page,
                                               bool hasMorePages) = 0;
    // messageFetcher:didFailWithError:forPage:
    virtual void didFailWithError(QVXMessageFetcher *fetcher, const Error &error, quint64 page) = 0;
};

// Pages through the stored messages of one conversation, newest page first, each page handed over oldest
// first. Where the store runs out it would ask the server, but that fetch does nothing: the chat screens
// page server history with the network fetcher instead.
class QVXMessageFetcher : public QVXNetworkRequestDelegate
{
public:
    // initWithConversation:batchSize: — the conversation (required) and its context, which pages are
    // delivered in.
    QVXMessageFetcher(chatstore::QVConversationPtr conversation, quint64 batchSize);
    ~QVXMessageFetcher() override;

    QVXMessageFetcherDelegate *delegate() const { return m_delegate; }
    void setDelegate(QVXMessageFetcherDelegate *delegate) { m_delegate = delegate; }
    chatstore::QVConversationPtr conversation() const { return m_conversation; }
    quint64 currentPage() const { return m_currentPage; }
    quint64 batchSize() const { return m_batchSize; }
    bool isPreviousAsyncFetch() const { return m_isPreviousAsyncFetch; }

    // fetchNextPage: — the next (older) page; in a private child context of the conversation's context when
    // inBackground (that context must be a main context), else directly in it.
    void fetchNextPage(bool inBackground);
    // Everything from the message to the newest one, plus ten older ones, as page 0.
    void fetchLocalMessagesUntilTargetMessage(const chatstore::QVMessage *message);

    void qvxRequestDidSuccess(QVXNetworkRequest *request) override;
    void qvxRequestDidFail(QVXNetworkRequest *request) override;

private:
    void directFetch();
    void backgroundFetch();
    // The page fetched (or failed) in the fetcher's context: deliver it, or start the server fetch.
    void handlePage(const std::vector<chatstore::QVMessagePtr> &messages, const QString &error);
    void fetchRemoteMessages() {}
    void deliver(std::vector<chatstore::QVMessagePtr> newestFirst, quint64 page, bool hasMorePages);
    void fail(const Error &error, quint64 page);

    QVXMessageFetcherDelegate *m_delegate = nullptr;
    chatstore::QVConversationPtr m_conversation;
    chatstore::ObjectId m_conversationID;
    chatstore::Context *m_fetcherContext = nullptr;
    quint64 m_currentPage = 0;
    quint64 m_batchSize = 0;
    bool m_isFetchingRemote = false;
    bool m_isPreviousAsyncFetch = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace tarnel::chat
