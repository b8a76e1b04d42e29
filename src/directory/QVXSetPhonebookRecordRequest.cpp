/*
 * Builds the request that stores one personal phonebook record. The URL carries the record's id,
 * the parameters are the record's JSON form, and success needs both the base check and a
 * succeeding reply.
 */
#include "directory/QVXSetPhonebookRecordRequest.h"

#include "account/ReplySuccess.h"
#include "foundation/net/UrlEncoding.h"

namespace tarnel {

QVXSetPhonebookRecordRequest::QVXSetPhonebookRecordRequest(const QString &token, QVXPhonebookRecordPtr record)
    : QVXNetworkTokenRequest(token), m_record(std::move(record))
{}

QString QVXSetPhonebookRecordRequest::requestURL() const
{
    return net::formatPath(QStringLiteral("put/%@/phonebook/%@"),
                           {QStringLiteral("app"), m_record ? m_record->recordId() : QString()});
}

QVariantMap QVXSetPhonebookRecordRequest::requestParameters() const
{
    // A null record sends an empty parameter map and leaves the id in the path empty.
    return m_record ? m_record->toJSON().toVariantMap() : QVariantMap();
}

bool QVXSetPhonebookRecordRequest::validateResponse()
{
    return QVXNetworkTokenRequest::validateResponse() && replySucceeded(responseJSON());
}

} // namespace tarnel
