#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "chat/MessageStanza.h"
#include "chat/QVXJsonToXmppOperation.h"
#include "chatstore/QVContact.h"
#include "foundation/Jid.h"

#include <QJsonValue>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tarnel {
class PooledSerialQueue;
}

namespace tarnel::chat {

// The one-to-one or group messages that arrived while the client was away:
//   auto r = QVXNetworkTokenRequest::create<QVXGetUnreadMessagesRequest>(token, myJID, serverVersion);
//
// GET "v1/get/im/user/<user part of myJID>/unread" below server 5.1, "v2/…" from 5.1 on, with, each only when
// set: "serverMapping" (the mapping as compact JSON text), "msgId", "starttime" (whole seconds: a fraction
// is dropped) and "groupchat" = "1". The reply counts as the truth of its "success". Made with practically
// unlimited attempts; its user lowers them.
class QVXGetUnreadMessagesRequest : public QVXNetworkTokenRequest
{
public:
    using Stanzas = QList<tarnel::chat::MessageStanza>;
    // Receives the converted stanzas, or nothing when the reply holds no messages.
    using ConvertCompletion = std::function<void(std::optional<Stanzas>)>;

    // initWithToken:myJID:serverVersion:
    QVXGetUnreadMessagesRequest(const QString &token, const tarnel::Jid &myJID, const QString &serverVersion);
    ~QVXGetUnreadMessagesRequest() override;

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypeGET; }
    QVariantMap requestParameters() const override;
    bool validateResponse() override;

    tarnel::Jid myJID() const { return m_myJID; }
    QString serverVersion() const { return m_serverVersion; }
    // The newest message the client holds (null: not sent).
    QString messageId() const { return m_messageId; }
    void setMessageId(const QString &id) { m_messageId = id; }
    // Seconds since 1970 as decimal text (null: not sent).
    QString startTimeString() const { return m_startTimeString; }
    void setStartTimeString(const QString &text) { m_startTimeString = text; }
    std::optional<QVariantMap> serverMapping() const { return m_serverMapping; }
    void setServerMapping(std::optional<QVariantMap> mapping) { m_serverMapping = std::move(mapping); }
    bool groupChat() const { return m_groupChat; }
    void setGroupChat(bool group) { m_groupChat = group; }
    bool ignoreForeignJid() const { return m_ignoreForeignJid; }
    void setIgnoreForeignJid(bool ignore) { m_ignoreForeignJid = ignore; }
    // Kept for the caller; the request itself does not use it.
    tarnel::chatstore::QVContactPtr localContact() const { return m_localContact; }
    void setLocalContact(tarnel::chatstore::QVContactPtr contact) { m_localContact = std::move(contact); }

    // The reply's "readstatus", as it comes.
    QJsonValue readStatuses() const;

    // Turns the reply's "messages" into stanzas, one at a time on a private queue, in reply order; messages
    // that do not convert are left out. The completion runs once, on that queue's worker thread (at once,
    // on the calling thread, with nothing when there are no messages). A request released before then
    // delivers nothing.
    void convertResponseToXmlArray(ConvertCompletion completion);
    // resultXmlArray: the stanzas converted so far.
    Stanzas resultXmlArray() const;

private:
    tarnel::Jid m_myJID;
    QString m_serverVersion;
    QString m_messageId;
    QString m_startTimeString;
    std::optional<QVariantMap> m_serverMapping;
    bool m_groupChat = false;
    bool m_ignoreForeignJid = false;
    tarnel::chatstore::QVContactPtr m_localContact;

    ConvertedStanzas m_converted;
    std::unique_ptr<tarnel::PooledSerialQueue> m_convertOperationQueue;
};

} // namespace tarnel::chat
