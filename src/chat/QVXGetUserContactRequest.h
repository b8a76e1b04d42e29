#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "directory/QVXPhonebookRecord.h"

#include <QString>

#include <vector>

namespace tarnel::chat {

// Looks up a user of a linked site in the chat server's directory, so that a sender missing from the
// phonebook can be shown by name:
//   auto r = QVXNetworkTokenRequest::create<QVXGetUserContactRequest>(token, ownUserId, xmppDomain, userId);
//
// GET "get/im/user/<own user id>/contact" with "query" (the keyword, when not empty), "domain" (when not
// empty), "limit" = 2147483647 and "start" = 0. The reply counts as a dictionary whose "list" is an array.
//
// At most one look-up per keyword and domain runs at a time: start() skips (logged, the delegate hears
// nothing) while another one for the pair is in flight, and the success and failure steps both end it. The
// in-flight markers live in the process only, so a look-up cut short by quitting never blocks later ones.
// Main thread only. The failure step replaces the base's: a 401 on this background look-up does not sign
// the user out.
class QVXGetUserContactRequest : public QVXNetworkTokenRequest
{
public:
    // initWithToken:username:domain:keyword:
    QVXGetUserContactRequest(const QString &token, const QString &username, const QString &domain,
                             const QString &keyword);
    ~QVXGetUserContactRequest() override;

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypeGET; }
    QVariantMap requestParameters() const override;
    bool validateResponse() override;
    void requestSuccessFilter() override;
    void requestFailureFilter() override;

    // Starts the look-up unless one for the same keyword and domain is in flight. Hides the base's start():
    // call it on this type.
    void start();

    QString username() const { return m_username; }
    QString domain() const { return m_domain; }
    QString keyword() const { return m_keyword; }

    // After success: one record per entry of "list", in order, with first and last name ("name" as first
    // name when both are missing), IM user and the server name of the domain (none for the local one).
    // Each call builds new records.
    std::vector<tarnel::QVXPhonebookRecordPtr> resultContacts() const;
    // After success: the record of the user looked up, built like those above from the last entry whose
    // "username" is exactly the keyword (the search also answers partial matches); null when none is.
    tarnel::QVXPhonebookRecordPtr resultContactOfKeyword() const;

    // "com.corvanta.get.user.contact.<keyword>.<domain>"
    static QString markerKey(const QString &keyword, const QString &domain);
    static bool isLookUpRunning(const QString &keyword, const QString &domain);

private:
    void endLookUp();

    QString m_username;
    QString m_domain;
    QString m_keyword;
    bool m_holdsMarker = false;
};

} // namespace tarnel::chat
