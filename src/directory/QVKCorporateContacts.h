#pragma once

#include "directory/ContactOutlineModel.h"
#include "directory/QVCorvantaContacts.h"
#include "directory/QVXPhonebookRecord.h"
#include "foundation/net/QVXNetworkRequest.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>

namespace tarnel {

// The corporate directory as a list: the matches of the current search, fetched from the server page by
// page (20 a page) and appended in order, followed by one "show more contacts" row while the server holds
// more. Nothing is kept across searches.
//
//   corporate.search("ann", [&] { stopSpinner(); });   // first page
//   corporate.loadNextPage([&] { ... });               // when the "show more" row has been scrolled to
//
// The model holds one search at a time. Every request carries the generation of the search it belongs to: a
// new search empties the list and the "show more" row at once, and a late reply to an earlier search is
// dropped (its completion is not run). A failed page leaves what is shown, "show more" row included, and the
// next loadNextPage() asks for the same page again. One page is asked for at a time: a loadNextPage() while
// a page is on its way only replaces the completion.
//
// There is one completion slot: a later call replaces a completion that has not run. It runs when the
// current search's request ends, successfully or not; a failure does not clear it.
//
// Main thread only.
class QVKCorporateContacts : public ContactOutlineModel, public QVXNetworkRequestDelegate
{
    Q_OBJECT
public:
    enum SourceRole {
        RecordRole = FirstSourceRole // QVXPhonebookRecordPtr, record rows
    };

    static constexpr int QVKCorporatePhonebookSearchPageSize = 20;
    // The text of the "show more" row, by which the list recognises it.
    static const QString &showMoreItem();

    explicit QVKCorporateContacts(const QString &token, QObject *parent = nullptr);
    ~QVKCorporateContacts() override;

    const QString &token() const { return m_token; }
    const QList<QVXPhonebookRecordPtr> &searchResults() const { return m_searchResults; }
    // The last page asked for (zero-based).
    int currentPage() const { return m_currentPage; }
    bool hasMoreResults() const { return m_hasMoreResults; }
    // The keyword of the current search; null before the first.
    const QString &currentKeyword() const { return m_currentKeyword; }
    // A request of the current search is on its way.
    bool isLoading() const { return m_loading; }
    // Requests sent and not answered yet, those of earlier searches included.
    int requestsInFlight() const { return int(m_pending.size()); }

    // Starts a new search from the first page (the keyword as typed; the empty one too).
    void search(const QString &keyword, std::function<void()> completion);
    // Asks for the page after the last one received, for the current keyword. Before any search nothing is
    // sent and the completion waits for the next request.
    void loadNextPage(std::function<void()> completion);
    // Forgets the current search: no results, no "show more" row, page 0, and a reply still on its way is
    // dropped with its completion. The next loadNextPage() sends nothing until a new search.
    void clearResults();

    QVXPhonebookRecordPtr recordAt(const QModelIndex &index) const;

    void qvxRequestDidSuccess(QVXNetworkRequest *request) override;
    void qvxRequestDidFail(QVXNetworkRequest *request) override;

protected:
    QVariant personData(Key key, int role) const override;
    QString showMoreText() const override { return showMoreItem(); }

private:
    struct Pending {
        quint64 generation;
        int page;
    };
    bool sendPage(int page);
    // Takes the reply's entry out of the pending ones; true when it belongs to the current search.
    bool takeCurrent(QVXNetworkRequest *request, Pending &pending);
    void runCompletion(bool forget);

    QString m_token;
    QList<QVXPhonebookRecordPtr> m_searchResults;
    std::function<void()> m_searchCompletion;
    int m_currentPage = 0;
    int m_pagesReceived = 0;
    bool m_hasMoreResults = false;
    QString m_currentKeyword;
    quint64 m_generation = 0;
    bool m_loading = false;
    QHash<const QVXNetworkRequest *, Pending> m_pending;
};

} // namespace tarnel
