#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "chatstore/QVContact.h"

#include <QSet>
#include <QString>

#include <memory>

namespace tarnel {
class QVXUserProfile;
}
namespace tarnel::chatstore {
class QVXPersistenceController;
}

namespace tarnel::chat {

// The delivery and read states of the messages the user sent, since a start time, written into the store:
//   auto r = QVXNetworkTokenRequest::create<QVXGetMessageStateRequest>(token, userId, startTime, profile);
//
// GET "get/im/user/<userId>/messages/state?starttime=<whole seconds>" (a fraction is dropped). Any
// dictionary is a valid reply:
//   {"chat": [{"msgId", "state" (2 delivered, 3 read), "receivedAt": {user: time}, "readAt": {user: time}}],
//    "groupchat": [{"msgId", "receivedAt", "readAt"}]}
// The group entries, and the per-reader times of one-to-one entries, count only on servers with group
// message states.
class QVXGetMessageStateRequest : public QVXNetworkTokenRequest
{
public:
    // initWithToken:userId:startTime:currentUserProfile: (start time in seconds since 1970)
    QVXGetMessageStateRequest(const QString &token, const QString &userId, double startTime,
                              std::shared_ptr<const QVXUserProfile> currentUserProfile);
    ~QVXGetMessageStateRequest() override;

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypeGET; }
    bool validateResponse() override;

    QString userId() const { return m_userId; }
    double timestamp() const { return m_timestamp; }
    std::shared_ptr<const QVXUserProfile> currentUserProfile() const { return m_currentUserProfile; }

    // Applies the reply to the stored messages in the store's main context (main thread), saves, and answers
    // the ids of the reply's one-to-one entries that carry a state, whether or not a stored message matched.
    // The local contact is not needed: message uids are unique.
    QSet<QString>
    updateMessageStateWithLocalContact(const tarnel::chatstore::QVContact *localContact,
                                       tarnel::chatstore::QVXPersistenceController *persistenceController);

private:
    QString m_userId;
    double m_timestamp;
    std::shared_ptr<const QVXUserProfile> m_currentUserProfile;
};

} // namespace tarnel::chat
