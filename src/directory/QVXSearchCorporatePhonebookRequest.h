#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "directory/QVXPhonebookRecord.h"

#include <QList>

namespace tarnel {

// One page of a corporate directory search:
//   auto r = QVXNetworkTokenRequest::create<QVXSearchCorporatePhonebookRequest>(token, "ann", 0, 20);
//
// GET "get/phonebook/corporatephonebook/view/list" with "start", "limit" (decimal texts) and "query" (the
// keyword as typed, possibly empty). Any reply object is accepted: its "list" holds the page's records and
// "count" the number of matches of the whole query on the server.
class QVXSearchCorporatePhonebookRequest : public QVXNetworkTokenRequest
{
public:
    QVXSearchCorporatePhonebookRequest(const QString &token, const QString &keyword, quint64 startIndex, quint64 limit);

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypeGET; }
    QVariantMap requestParameters() const override;
    bool validateResponse() override;

    const QString &keyword() const { return m_keyword; }
    quint64 startIndex() const { return m_startIndex; }
    quint64 limit() const { return m_limit; }

    // After success: the page's records in reply order (elements of "list" that are not objects are
    // skipped), and "count" as an integer (0 when missing or not a number).
    const QList<QVXPhonebookRecordPtr> &searchResults() const { return m_results; }
    qint64 totalCount() const { return m_totalCount; }

private:
    QString m_keyword;
    quint64 m_startIndex;
    quint64 m_limit;
    QList<QVXPhonebookRecordPtr> m_results;
    qint64 m_totalCount = 0;
};

} // namespace tarnel
