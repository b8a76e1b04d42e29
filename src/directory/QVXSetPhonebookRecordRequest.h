#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "directory/QVXPhonebookRecord.h"

namespace tarnel {

// Stores the new values of a personal phonebook record on the server:
//   auto r = QVXNetworkTokenRequest::create<QVXSetPhonebookRecordRequest>(token, record);
//
// POST "put/app/phonebook/<record id>" with the record's JSON form as parameters. Success needs a reply
// object whose "success" is true or a non-zero number. The request changes nothing locally: the sender reads
// its record back through record() and applies it to the phonebook manager.
class QVXSetPhonebookRecordRequest : public QVXNetworkTokenRequest
{
public:
    QVXSetPhonebookRecordRequest(const QString &token, QVXPhonebookRecordPtr record);

    QString requestURL() const override;
    QVariantMap requestParameters() const override;
    bool validateResponse() override;

    const QVXPhonebookRecordPtr &record() const { return m_record; }

private:
    QVXPhonebookRecordPtr m_record;
};

} // namespace tarnel
