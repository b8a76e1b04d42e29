#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "directory/QVXPhonebookRecord.h"

namespace tarnel {

// Creates a personal phonebook record on the server:
//   auto r = QVXNetworkTokenRequest::create<QVXAddPhonebookRecordRequest>(token, record);
//
// POST "post/app/phonebook/" with the record's JSON form as parameters; the server gives the identifier and
// ignores whatever the record carries. Success needs a reply object whose "success" is true or a
// non-zero number. The server's own copy of the new record, with its identifier, comes back under "record";
// that copy, not the one sent, is what the sender adds to the phonebook manager.
class QVXAddPhonebookRecordRequest : public QVXNetworkTokenRequest
{
public:
    QVXAddPhonebookRecordRequest(const QString &token, QVXPhonebookRecordPtr addRecord);

    QString requestURL() const override;
    QVariantMap requestParameters() const override;
    bool validateResponse() override;

    const QVXPhonebookRecordPtr &addRecord() const { return m_addRecord; }
    // After success: the record the server made from the reply's "record"; null when the reply has no
    // "record" object (the request still succeeded).
    const QVXPhonebookRecordPtr &resultPhonebookRecord() const { return m_result; }

private:
    QVXPhonebookRecordPtr m_addRecord;
    QVXPhonebookRecordPtr m_result;
};

} // namespace tarnel
