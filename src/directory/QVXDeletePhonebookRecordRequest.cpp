/*
 * Builds the POST that deletes one phonebook record: the path carries the record's identifier and
 * the body carries its JSON form. Success needs both the base check and replySucceeded.
 */
#include "directory/QVXDeletePhonebookRecordRequest.h"

#include "account/ReplySuccess.h"
#include "foundation/net/UrlEncoding.h"

namespace tarnel {

QVXDeletePhonebookRecordRequest::QVXDeletePhonebookRecordRequest(const QString &token, QVXPhonebookRecordPtr record)
    : QVXNetworkTokenRequest(token), m_record(std::move(record))
{}

QString QVXDeletePhonebookRecordRequest::requestURL() const
{
    return net::formatPath(QStringLiteral("delete/%@/phonebook/%@"),
                           {QStringLiteral("app"), m_record ? m_record->recordId() : QString()});
}

QVariantMap QVXDeletePhonebookRecordRequest::requestParameters() const
{
    return m_record ? m_record->toJSON().toVariantMap() : QVariantMap();
}

bool QVXDeletePhonebookRecordRequest::validateResponse()
{
    return QVXNetworkTokenRequest::validateResponse() && replySucceeded(responseJSON());
}

} // namespace tarnel
