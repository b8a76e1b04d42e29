#pragma once

#include "account/QVXUserProfile.h"
#include "chat/MessageStanza.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVMessage.h"
#include "foundation/net/QVXNetworkRequest.h"

#include <QJsonValue>
#include <QList>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <vector>

namespace tarnel {
class PooledSerialQueue;
}
namespace tarnel::chatstore {
class QVChatDatabaseManager;
}

namespace tarnel::chat {

class QVXGetUnreadHelper;
class QVXGetUnreadMessagesRequest;

// Hears how a cycle of the unread fetcher ended. Both calls come on the main thread.
class QVXGetUnreadHelperDelegate
{
public:
    virtual ~QVXGetUnreadHelperDelegate() = default;
    // getUnreadHelper:didProcessUnreadMessages: — the converted stanzas of both answers (nothing when the
    // conversion made no list); the helper's readStatus is valid during this call.
    virtual void getUnreadHelper(QVXGetUnreadHelper *helper, const std::optional<QList<MessageStanza>> &messages) = 0;
    virtual void getUnreadHelperRequestDidFail(QVXGetUnreadHelper *helper) = 0;
};

// The unread fetcher of the local contact: one one-to-one and one group unread request side by side, each
// tried once, from start points computed from the newest stored messages (or the remembered last message of
// a deleted conversation when that is newer; per linked site for groups). When both answered, the messages
// are merged and converted on the helper's own queue, and the stanzas with the read statuses go to the
// delegate on the main thread. A failure ends the cycle: the other request is stopped and the delegate told;
// retry() sends the same requests again. Main thread only.
//
// Each cycle is numbered: answers and conversions of an earlier cycle are ignored, so after retry() only
// the new requests can complete the cycle, and what was collected before is dropped rather than mixed in.
class QVXGetUnreadHelper : public QVXNetworkRequestDelegate, public std::enable_shared_from_this<QVXGetUnreadHelper>
{
public:
    // initWithLocalContact:databaseManager:currentUserProfile: (the database manager is held weakly).
    QVXGetUnreadHelper(chatstore::QVContactPtr localContact,
                       const std::shared_ptr<chatstore::QVChatDatabaseManager> &databaseManager,
                       std::shared_ptr<const QVXUserProfile> currentUserProfile);
    ~QVXGetUnreadHelper() override;
    QVXGetUnreadHelper(const QVXGetUnreadHelper &) = delete;
    QVXGetUnreadHelper &operator=(const QVXGetUnreadHelper &) = delete;

    QVXGetUnreadHelperDelegate *delegate() const { return m_delegate; }
    void setDelegate(QVXGetUnreadHelperDelegate *delegate) { m_delegate = delegate; }
    bool ignoreForeignJid() const { return m_ignoreForeignJid; }

    void getUnreadMessages();
    void retry();
    // Stops the requests; whatever of the cycle is still under way (a conversion) delivers nothing.
    void cancelAll();
    // The "readstatus" entries of the collected answers, in answer order.
    QVariantList readStatus() const;

    const std::vector<std::shared_ptr<QVXGetUnreadMessagesRequest>> &requestHolder() const { return m_requestHolder; }
    int resultCount() const { return int(m_resultHolder.size()); }

    // The start-point time text: seconds since 1970, the shortest decimal that reads back the same, always
    // with a fraction ("12.0").
    static QString timeText(double secondsSince1970);

    void qvxRequestDidSuccess(QVXNetworkRequest *request) override;
    void qvxRequestDidFail(QVXNetworkRequest *request) override;

private:
    struct StartPoint {
        QString messageId;
        QString timeText;
    };
    std::optional<StartPoint> startPointOf(const chatstore::QVMessagePtr &newest, const QString &recordKey) const;
    std::shared_ptr<QVXGetUnreadMessagesRequest> newRequest() const;
    void launch(const std::shared_ptr<QVXGetUnreadMessagesRequest> &request);
    void processResponse();
    // Converts an answer on the helper's queue while the others are still to come.
    void convertEarly(const QJsonValue &reply);
    // Lets go of the early conversions of a cycle that is over, on the helper's queue.
    void dropEarlyConversions();
    std::optional<Jid> localJid() const;
    void forgetRequests();

    QVXGetUnreadHelperDelegate *m_delegate = nullptr;
    chatstore::QVContactPtr m_localContact;
    std::weak_ptr<chatstore::QVChatDatabaseManager> m_databaseManager;
    std::shared_ptr<const QVXUserProfile> m_currentUserProfile;
    std::vector<std::shared_ptr<QVXGetUnreadMessagesRequest>> m_requestHolder;
    // One entry per answer: its reply, or an undefined value for a reply without body. Kept as JSON: the
    // replies of a long absence are large, and they are merged and read on the helper's queue.
    QList<QJsonValue> m_resultHolder;
    // Per answer in m_resultHolder: its messages as converted on the queue when it came before the last
    // answer (written and read on the queue only), or null for the last, converted with the merge.
    struct EarlyConversion {
        std::optional<QList<MessageStanza>> stanzas;
    };
    QList<std::shared_ptr<EarlyConversion>> m_early;
    QVariantList m_collectedReadStatus;
    bool m_ignoreForeignJid = false;
    quint64 m_cycle = 0;
    std::unique_ptr<tarnel::PooledSerialQueue> m_operationQueue;
};

} // namespace tarnel::chat
