/*
 * Asks the server for one page of corporate phonebook records matching a keyword. The constructor
 * stores the query, requestParameters sends start, limit and keyword as texts, and
 * validateResponse turns the reply into records and a total count.
 */
#include "directory/QVXSearchCorporatePhonebookRequest.h"

#include "foundation/TextNumbers.h"

#include <QJsonArray>
#include <QJsonObject>

namespace tarnel {

QVXSearchCorporatePhonebookRequest::QVXSearchCorporatePhonebookRequest(const QString &token, const QString &keyword,
                                                                       quint64 startIndex, quint64 limit)
    : QVXNetworkTokenRequest(token), m_keyword(keyword), m_startIndex(startIndex), m_limit(limit)
{}

QString QVXSearchCorporatePhonebookRequest::requestURL() const
{
    return QStringLiteral("get/phonebook/corporatephonebook/view/list");
}

QVariantMap QVXSearchCorporatePhonebookRequest::requestParameters() const
{
    // A null keyword would still go out, as the empty text: the server then lists everyone.
    return {{QStringLiteral("start"), QString::number(m_startIndex)},
            {QStringLiteral("limit"), QString::number(m_limit)},
            {QStringLiteral("query"), m_keyword.isNull() ? QString(QLatin1String("")) : m_keyword}};
}

bool QVXSearchCorporatePhonebookRequest::validateResponse()
{
    // The results and the count are reset first, so a failed or malformed reply leaves an empty
    // page and a count of 0 rather than the previous page.
    m_results.clear();
    m_totalCount = 0;
    if (!QVXNetworkTokenRequest::validateResponse() || !responseJSON().isObject())
        return false;
    const QJsonObject reply = responseJSON().toObject();
    const QJsonArray list = reply.value(QLatin1String("list")).toArray();
    m_results.reserve(list.size());
    // Entries that are not objects are skipped, and a missing or non-array "list" gives an empty
    // page while the reply still validates.
    for (const QJsonValue &element : list) {
        if (element.isObject())
            m_results.append(QVXPhonebookRecord::fromJSON(element.toObject()));
    }
    const QJsonValue count = reply.value(QLatin1String("count"));
    if (count.isDouble())
        m_totalCount = integerValueOfDouble(count.toDouble());
    else if (count.isString())
        m_totalCount = integerValueOfText(count.toString());
    return true;
}

} // namespace tarnel
