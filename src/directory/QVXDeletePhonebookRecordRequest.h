#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "directory/QVXPhonebookRecord.h"

namespace tarnel {

// Deletes a personal phonebook record on the server:
//   auto r = QVXNetworkTokenRequest::create<QVXDeletePhonebookRecordRequest>(token, record);
//
// POST "delete/app/phonebook/<record id>" with the record's JSON form as parameters. Success needs a reply
// object whose "success" is true or a non-zero number. The sender removes the record from the phonebook
// manager itself once the server agreed.
class QVXDeletePhonebookRecordRequest : public QVXNetworkTokenRequest
{
public:
    QVXDeletePhonebookRecordRequest(const QString &token, QVXPhonebookRecordPtr record);

    QString requestURL() const override;
    QVariantMap requestParameters() const override;
    bool validateResponse() override;

    const QVXPhonebookRecordPtr &record() const { return m_record; }

private:
    QVXPhonebookRecordPtr m_record;
};

} // namespace tarnel
