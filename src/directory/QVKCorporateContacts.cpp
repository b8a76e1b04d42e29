/*
 * Runs a paged corporate directory search and shows it as the model's result rows. search() and
 * loadNextPage() send one page through sendPage(), which files the request in m_pending under the
 * current generation and page. When a reply arrives, takeCurrent() removes its entry and drops
 * replies from older generations. A successful page appends its records to m_searchResults and to
 * the result entries, then sets the "show more" row from the server's total. search() and
 * clearResults() bump the generation and empty the list first.
 */
#include "directory/QVKCorporateContacts.h"

#include "directory/QVXSearchCorporatePhonebookRequest.h"
#include "foundation/Log.h"

namespace tarnel {
namespace {

const tarnel::Logger kQVKCorporateContactsLog("QVKCorporateContacts");

} // namespace

// Built once on first call and returned by reference.
const QString &QVKCorporateContacts::showMoreItem()
{
    static const QString item = QStringLiteral("show more contacts");
    return item;
}

QVKCorporateContacts::QVKCorporateContacts(const QString &token, QObject *parent)
    : ContactOutlineModel(parent), m_token(token)
{
    // Rows come from the results list, not from sections.
    setShowsResults(true);
}

QVKCorporateContacts::~QVKCorporateContacts() = default;

void QVKCorporateContacts::search(const QString &keyword, std::function<void()> completion)
{
    // A new generation: whatever is still on its way belongs to an earlier search.
    ++m_generation;
    m_loading = false;
    m_currentPage = 0;
    m_pagesReceived = 0;
    // A null keyword becomes empty, so loadNextPage() sees that a search has begun.
    m_currentKeyword = keyword.isNull() ? QStringLiteral("") : keyword;
    m_hasMoreResults = false;
    setShowsMoreRow(false);
    // The old records stay alive until replaceResults() has removed the rows keyed by their
    // addresses.
    const QList<QVXPhonebookRecordPtr> previous = std::exchange(m_searchResults, {});
    replaceResults({});

    // Without a token, the completion is not stored and the list stays empty.
    if (!sendPage(0))
        return;
    m_searchCompletion = std::move(completion);
}

void QVKCorporateContacts::loadNextPage(std::function<void()> completion)
{
    // The completion is stored before the check, so while loading it waits for the reply on its
    // way.
    m_searchCompletion = std::move(completion);
    if (m_currentKeyword.isNull() || m_loading)
        return;
    // After a failure m_pagesReceived is unchanged, so the same page is asked for again.
    sendPage(m_pagesReceived);
}

void QVKCorporateContacts::clearResults()
{
    ++m_generation;
    m_loading = false;
    m_currentPage = 0;
    m_pagesReceived = 0;
    m_currentKeyword = QString();
    m_hasMoreResults = false;
    m_searchCompletion = nullptr;
    setShowsMoreRow(false);
    const QList<QVXPhonebookRecordPtr> previous = std::exchange(m_searchResults, {});
    replaceResults({});
}

bool QVKCorporateContacts::sendPage(int page)
{
    auto request = QVXNetworkTokenRequest::create<QVXSearchCorporatePhonebookRequest>(
        m_token, m_currentKeyword, quint64(page) * QVKCorporatePhonebookSearchPageSize,
        quint64(QVKCorporatePhonebookSearchPageSize));
    if (!request) {
        kQVKCorporateContactsLog.info("no token: the corporate directory is not searched");
        return false;
    }
    m_currentPage = page;
    m_loading = true;
    m_pending.insert(request.get(), Pending{m_generation, page});
    request->setDelegate(this);
    request->start();
    return true;
}

bool QVKCorporateContacts::takeCurrent(QVXNetworkRequest *request, Pending &pending)
{
    const auto found = m_pending.constFind(request);
    if (found == m_pending.constEnd())
        return false;
    pending = *found;
    m_pending.erase(found);
    // A stale entry is still erased, so requestsInFlight() drops.
    return pending.generation == m_generation;
}

void QVKCorporateContacts::runCompletion(bool forget)
{
    // The copy lets a completion that sets a new completion keep it.
    std::function<void()> completion = m_searchCompletion;
    if (forget)
        m_searchCompletion = nullptr;
    if (completion)
        completion();
}

void QVKCorporateContacts::qvxRequestDidSuccess(QVXNetworkRequest *request)
{
    auto *page = dynamic_cast<QVXSearchCorporatePhonebookRequest *>(request);
    Pending pending{};
    if (!page || !takeCurrent(request, pending))
        return;
    m_loading = false;

    // New records are appended to the rows already shown.
    QList<Entry> entries = results();
    for (const QVXPhonebookRecordPtr &r : page->searchResults()) {
        m_searchResults.append(r);
        entries.append(Entry{Key(r.get()), 0, phoneNumberRows(*r)});
    }
    replaceResults(std::move(entries));
    m_pagesReceived = pending.page + 1;
    // With two pages received, 40 < 45 shows the row; a total of 40 hides it.
    m_hasMoreResults = qint64(m_pagesReceived) * QVKCorporatePhonebookSearchPageSize < page->totalCount();
    setShowsMoreRow(m_hasMoreResults);
    runCompletion(true);
}

void QVKCorporateContacts::qvxRequestDidFail(QVXNetworkRequest *request)
{
    Pending pending{};
    if (!takeCurrent(request, pending))
        return;
    m_loading = false;
    kQVKCorporateContactsLog.info("corporate directory page {} failed", pending.page);
    runCompletion(false);
}

QVXPhonebookRecordPtr QVKCorporateContacts::recordAt(const QModelIndex &index) const
{
    const Key key = keyAt(index);
    // Keys are record addresses, and m_searchResults keeps those records owned.
    return key ? reinterpret_cast<QVXPhonebookRecord *>(key)->shared_from_this() : nullptr;
}

QVariant QVKCorporateContacts::personData(Key key, int role) const
{
    QVXPhonebookRecord *record = reinterpret_cast<QVXPhonebookRecord *>(key);
    switch (role) {
    case Qt::DisplayRole: return record->shownName();
    case RecordRole: return QVariant::fromValue(record->shared_from_this());
    default: return {};
    }
}

} // namespace tarnel
