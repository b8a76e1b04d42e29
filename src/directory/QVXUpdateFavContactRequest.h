#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "directory/QVXPhonebookRecord.h"

#include <QList>

namespace tarnel {

// Sends the whole list of the user's favourite phonebook records to the server (the server keeps a copy the
// client never reads back):
//   auto r = QVXNetworkTokenRequest::create<QVXUpdateFavContactRequest>(token, manager.allFavoriteLocalRecord());
//
// POST "put/ziduzazadarodizi/ziduzazadarodizi/favoritebuddies" with two parameters:
//   favoriteData  a compact JSON array, one entry per record in list order:
//                 {"bookid":<record id>,"type":"local","group":"","displayData":{"firstname":…,"lastname":…}}
//                 (an absent value is null)
//   groupData     "[]"
// Success needs a reply object whose "success" is true or exactly 1.
class QVXUpdateFavContactRequest : public QVXNetworkTokenRequest
{
public:
    QVXUpdateFavContactRequest(const QString &token, QList<QVXPhonebookRecordPtr> favContacts);

    QString requestURL() const override;
    QVariantMap requestParameters() const override;
    bool validateResponse() override;

    const QList<QVXPhonebookRecordPtr> &favContacts() const { return m_favContacts; }

    // The "favoriteData" text for these records.
    static QString favoriteData(const QList<QVXPhonebookRecordPtr> &records);

private:
    QList<QVXPhonebookRecordPtr> m_favContacts;
};

} // namespace tarnel
