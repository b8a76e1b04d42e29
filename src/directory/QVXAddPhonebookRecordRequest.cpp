/*
 * Builds the POST that adds one phonebook record from its JSON form. A reply passes only when the
 * base check and replySucceeded both agree; a "record" object in it is then parsed into the
 * result.
 */
#include "directory/QVXAddPhonebookRecordRequest.h"

#include "account/ReplySuccess.h"

#include <QJsonObject>

namespace tarnel {

QVXAddPhonebookRecordRequest::QVXAddPhonebookRecordRequest(const QString &token, QVXPhonebookRecordPtr addRecord)
    : QVXNetworkTokenRequest(token), m_addRecord(std::move(addRecord))
{}

QString QVXAddPhonebookRecordRequest::requestURL() const { return QStringLiteral("post/app/phonebook/"); }

QVariantMap QVXAddPhonebookRecordRequest::requestParameters() const
{
    return m_addRecord ? m_addRecord->toJSON().toVariantMap() : QVariantMap();
}

bool QVXAddPhonebookRecordRequest::validateResponse()
{
    // Cleared first, so a refused or record-less reply never leaves an earlier reply's result
    // behind.
    m_result.reset();
    if (!QVXNetworkTokenRequest::validateResponse() || !replySucceeded(responseJSON()))
        return false;
    const QJsonValue record = responseJSON().toObject().value(QLatin1String("record"));
    if (record.isObject())
        m_result = QVXPhonebookRecord::fromJSON(record.toObject());
    return true;
}

} // namespace tarnel
