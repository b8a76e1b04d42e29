#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "chat/MessageStanza.h"
#include "foundation/Jid.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace tarnel {
class PooledSerialQueue;
}

namespace tarnel::chat {

// The first chat history of every conversation at once, for servers below 5.1 (from 5.1 it comes with the
// chat init reply):
//   auto r = QVXNetworkTokenRequest::create<QVXInitMessagesRequest>(token, myJID, count, serverVersion);
//
// GET "get/im/user/<user part of myJID>/messages" with "count". Valid only as a dictionary with a true
// "success"; the reply's "chat" and "groupchat" arrays hold the messages.
class QVXInitMessagesRequest : public QVXNetworkTokenRequest
{
public:
    using Stanzas = QList<tarnel::chat::MessageStanza>;
    using ConvertCompletion = std::function<void(std::optional<Stanzas>)>;

    // initWithToken:myJID:count:serverVersion:
    QVXInitMessagesRequest(const QString &token, const tarnel::Jid &myJID, quint64 count, const QString &serverVersion);
    ~QVXInitMessagesRequest() override;

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypeGET; }
    QVariantMap requestParameters() const override;
    bool validateResponse() override;

    tarnel::Jid myJID() const { return m_myJID; }
    quint64 count() const { return m_count; }
    QString serverVersion() const { return m_serverVersion; }
    bool ignoreForeignJid() const { return m_ignoreForeignJid; }
    void setIgnoreForeignJid(bool ignore) { m_ignoreForeignJid = ignore; }

    // Converts "chat" and "groupchat" on the request's own serial queues (each kind in reply order) and hands
    // the stanzas to the completion on the main thread; nothing, at once, when both are missing or empty.
    void convertResponseToXmlArray(ConvertCompletion completion);

private:
    tarnel::Jid m_myJID;
    quint64 m_count = 0;
    QString m_serverVersion;
    bool m_ignoreForeignJid = false;
    std::unique_ptr<tarnel::PooledSerialQueue> m_convertChatMessagesOperationQueue;
    std::unique_ptr<tarnel::PooledSerialQueue> m_convertGroupMessagesOperationQueue;
};

} // namespace tarnel::chat
