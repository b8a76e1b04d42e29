#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "chatstore/QVGroupConversation.h"
#include "directory/QVXPhonebookRecord.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace tarnel::chatstore {
class QVXPersistenceController;
}

namespace tarnel::chat {

// Creates a group on the server and, after success, files it in the store:
//   auto r = QVXNetworkTokenRequest::create<QVXCreateGroupRequest>(token, owner, occupants, name, xmppDomain,
//                                                                  localContactId, persistenceController);
//
// POST "post/im/group/" with "name", "unique_id" (owner, whole seconds since 1970 and four random digits,
// joined by "_"; made once per request), "owner" and "member" (a compact JSON array of one chat user id per
// occupant, "id@server" for a linked site's member; the owner is not added). The reply counts only as a
// dictionary whose "success" is true.
//
// An occupant without a chat user id (no IM user and no user behind its selected number) cannot be put in
// the member list: the request then fails locally with kUnserialisableMembers and sends nothing, rather than
// asking the server for a group without its members.
class QVXCreateGroupRequest : public QVXNetworkTokenRequest
{
public:
    static inline const QString kErrorDomain = QStringLiteral("tarnel.chat.group");
    enum ErrorCode { kUnserialisableMembers = 1 };

    // initWithToken:ownerUsername:occupants:groupName:xmppDomain:localContactObjectID:persistenceController:
    QVXCreateGroupRequest(const QString &token, const QString &ownerUsername,
                          std::vector<tarnel::QVXPhonebookRecordPtr> occupants, const QString &groupName,
                          const QString &xmppDomain, tarnel::chatstore::ObjectId localContactObjectID,
                          const std::shared_ptr<tarnel::chatstore::QVXPersistenceController> &persistenceController);
    ~QVXCreateGroupRequest() override;

    QString requestURL() const override { return QStringLiteral("post/im/group/"); }
    int requestType() const override { return QVXRequestTypePOST; }
    QVariantMap requestParameters() const override;
    tarnel::Error checkBeforeSending() const override;
    bool validateResponse() override;

    QString ownerUsername() const { return m_ownerUsername; }
    QString groupName() const { return m_groupName; }
    // Kept for the caller; never sent.
    QString xmppDomain() const { return m_xmppDomain; }
    tarnel::chatstore::ObjectId lcObjectID() const { return m_lcObjectID; }
    // The "unique_id" this request sends.
    QString uniqueGroupId() const { return m_uniqueGroupId; }
    // The "member" list; none when an occupant has no chat user id. Null occupants are left out.
    std::optional<QStringList> memberIds() const;

    // After success, on the main thread: the reply's "group" made or updated in the store's main context
    // (saved); none when the reply has no "group" dictionary, the store is gone or the local contact is not
    // in it. Each call does it again.
    tarnel::chatstore::QVGroupConversationPtr createdGroupConversation();

    // qvx_generateUniqueGroupId: "<owner>_<whole seconds since 1970>_<four random digits>".
    static QString generateUniqueGroupId(const QString &ownerUsername);
    // qvx_randomDigitsWithLength:
    static QString randomDigits(int length);

private:
    QString m_ownerUsername;
    std::vector<tarnel::QVXPhonebookRecordPtr> m_occupants;
    QString m_groupName;
    QString m_xmppDomain;
    tarnel::chatstore::ObjectId m_lcObjectID;
    std::weak_ptr<tarnel::chatstore::QVXPersistenceController> m_persistenceController;
    QString m_uniqueGroupId;
};

} // namespace tarnel::chat
