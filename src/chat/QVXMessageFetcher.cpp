/*
 * Pages through one conversation's stored messages in the conversation's context, either directly
 * or through a child context whose object ids are looked up again in the home context. Every page
 * is reversed to oldest first before it goes to the delegate. The page counter goes up before each
 * fetch and back down when the store fails. A shared alive flag lets background callbacks that
 * arrive after the fetcher is destroyed drop their results.
 */
#include "chat/QVXMessageFetcher.h"

#include "chatstore/Context.h"
#include "chatstore/StoreQueries.h"
#include "foundation/Log.h"

#include <algorithm>

namespace tarnel::chat {

using namespace tarnel::chatstore;

namespace {

const Logger kQVXMessageFetcherLog("QVXMessageFetcher");
const QString kStoreErrorDomain = QStringLiteral("tarnel.chatstore");

// A page: the conversation's messages newest first, batchSize of them after the pages before it.
FetchRequest pageRequest(ObjectId conversation, quint64 batchSize, quint64 page)
{
    FetchRequest r = queries::newestMessagesInConversation(conversation, int(batchSize));
    // The offset is (page - 1) * batchSize, so page 1 starts at 0 and page 3 with a batch of 20
    // starts at 40; page must be at least 1.
    r.fetchOffset = int((page - 1) * batchSize);
    return r;
}

// The conversation's messages later than a time (milliseconds since 1970).
FetchRequest messagesLaterThan(ObjectId conversation, qint64 timeMs)
{
    FetchRequest r(Entity::Message);
    // The same condition is given as SQL and as an in-memory check. The check rejects values that
    // do not hold qint64, and the strict > leaves the target message out of the count.
    r.where(QStringLiteral("t.\"inConversation\" = ? AND t.\"time\" > ?"), {conversation.row, timeMs},
            [conversation, timeMs](const ManagedObject &o) {
                const Value &c = o.value(MessageCol::inConversation);
                const Value &t = o.value(MessageCol::time);
                return std::holds_alternative<qint64>(c) && std::get<qint64>(c) == conversation.row
                    && std::holds_alternative<qint64>(t) && std::get<qint64>(t) > timeMs;
            });
    return r;
}

} // namespace

QVXMessageFetcher::QVXMessageFetcher(QVConversationPtr conversation, quint64 batchSize)
    : m_conversation(std::move(conversation)), m_batchSize(batchSize)
{
    // Release builds only log here, and the context stays null, so every later fetch returns
    // early.
    Q_ASSERT_X(m_conversation, "QVXMessageFetcher", "Invalid parameter not satisfying: conversation");
    if (!m_conversation) {
        kQVXMessageFetcherLog.error("Invalid parameter not satisfying: {}", "conversation");
        return;
    }
    m_conversationID = m_conversation->objectID();
    m_fetcherContext = m_conversation->managedObjectContext();
}

// Clearing the flag makes background fetches still in flight drop their page instead of calling
// into a destroyed fetcher.
QVXMessageFetcher::~QVXMessageFetcher() { *m_alive = false; }

void QVXMessageFetcher::fetchNextPage(bool inBackground)
{
    // A call made during a server fetch, or without a context, is ignored and leaves the page
    // counter unchanged.
    if (m_isFetchingRemote || !m_fetcherContext)
        return;
    m_isPreviousAsyncFetch = inBackground;
    // The counter starts at 0, so the first call fetches page 1.
    ++m_currentPage;
    if (inBackground)
        backgroundFetch();
    else
        directFetch();
}

void QVXMessageFetcher::directFetch()
{
    QString error;
    auto messages =
        m_fetcherContext->fetchAs<QVMessage>(pageRequest(m_conversationID, m_batchSize, m_currentPage), &error);
    handlePage(messages, error);
}

void QVXMessageFetcher::backgroundFetch()
{
    std::shared_ptr<Context> worker = Context::createChild(*m_fetcherContext, QStringLiteral("message fetcher"));
    // When no child context can be made, the same page is fetched synchronously.
    if (!worker) {
        directFetch();
        return;
    }
    const FetchRequest request = pageRequest(m_conversationID, m_batchSize, m_currentPage);
    Context *home = m_fetcherContext;
    std::weak_ptr<bool> alive = m_alive;
    // Capturing worker keeps the child context alive until the home callback has run; this is only
    // used after the alive check.
    worker->perform([this, worker, request, home, alive] {
        QString error;
        const std::vector<ObjectId> ids = worker->fetchObjectIds(request, &error);
        home->perform([this, worker, ids, error, home, alive] {
            const auto stillAlive = alive.lock();
            if (!stillAlive || !*stillAlive)
                return;
            // The objects of the worker belong to its queue: take the same rows again here.
            std::vector<QVMessagePtr> messages;
            // Ids whose objects are gone from the home context are skipped, so the page can come
            // out shorter than the worker found it.
            for (const ObjectId &id : ids)
                if (auto m = home->existing<QVMessage>(id))
                    messages.push_back(m);
            handlePage(messages, error);
        });
    });
}

void QVXMessageFetcher::handlePage(const std::vector<QVMessagePtr> &messages, const QString &error)
{
    if (!error.isEmpty()) {
        // Rolling back means the next call retries the same page; the failure is reported with the
        // rolled-back number.
        --m_currentPage;
        fail(Error(kStoreErrorDomain, 1, error), m_currentPage);
        return;
    }
    const bool fullPage = messages.size() >= m_batchSize;
    // On a short page with more on the server, the page reaches the delegate only when the counter
    // is 0.
    if (!fullPage && m_conversation->hasMoreMessagesOnRemote().boolValue() && !m_isFetchingRemote) {
        fetchRemoteMessages();
        if (m_currentPage == 0)
            deliver(messages, 0, true);
        return;
    }
    // Delivered page numbers are zero-based: the first page reports 0. A last page that is exactly
    // full still reports more pages.
    deliver(messages, m_currentPage - 1, fullPage);
}

void QVXMessageFetcher::fetchLocalMessagesUntilTargetMessage(const QVMessage *message)
{
    if (!message || !m_fetcherContext)
        return;
    QString error;
    // With N messages later than the target, the N + 10 newest are fetched: 25 later gives 35, the
    // target plus nine older when no other message shares its time.
    const qint64 later =
        m_fetcherContext->count(messagesLaterThan(m_conversationID, message->time().toMSecsSinceEpoch()), &error);
    if (!error.isEmpty()) {
        fail(Error(kStoreErrorDomain, 1, error), 0);
        return;
    }
    auto messages = m_fetcherContext->fetchAs<QVMessage>(
        queries::newestMessagesInConversation(m_conversationID, int(later + 10)), &error);
    if (!error.isEmpty()) {
        fail(Error(kStoreErrorDomain, 1, error), 0);
        return;
    }
    // Delivered as page 0 with more pages, without changing the page counter.
    deliver(std::move(messages), 0, true);
}

void QVXMessageFetcher::deliver(std::vector<QVMessagePtr> newestFirst, quint64 page, bool hasMorePages)
{
    // The store returns newest first; the delegate gets oldest first.
    std::reverse(newestFirst.begin(), newestFirst.end());
    if (m_delegate)
        m_delegate->didSuccessWithFetchedMessages(this, newestFirst, page, hasMorePages);
}

void QVXMessageFetcher::fail(const Error &error, quint64 page)
{
    kQVXMessageFetcherLog.error("fetching page {} failed: {}", page, error.toString());
    if (m_delegate)
        m_delegate->didFailWithError(this, error, page);
}

void QVXMessageFetcher::qvxRequestDidSuccess(QVXNetworkRequest *) {}

void QVXMessageFetcher::qvxRequestDidFail(QVXNetworkRequest *request)
{
    m_isFetchingRemote = false;
    // A null request is reported with a default Error, under the current page.
    fail(request ? request->responseError() : Error(), m_currentPage);
}

} // namespace tarnel::chat
