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

// One conversation's history around a message, one-to-one or group:
//   auto r = QVXNetworkTokenRequest::create<QVXGetMessageRequest>(token, myJID, isGroup, serverVersion);
//
// GET "v1/get/im/group/<group>/history" (below server 5.1) or "v2/…", where <group> is the group id, or for a
// linked site's group "<id>@conference.<that site's XMPP domain>", with "unique_id" and "me"; one-to-one
// "v1|v2/get/im/user/<me>/history" with "target". Each only when set: "count", "displayable" = "1", "msgId"
// (also when empty), "direction" = "old". Valid only as a dictionary with a true "success".
class QVXGetMessageRequest : public QVXNetworkTokenRequest
{
public:
    using Stanzas = QList<tarnel::chat::MessageStanza>;
    // Receives the converted stanzas, or nothing when the reply holds no history.
    using ConvertCompletion = std::function<void(std::optional<Stanzas>)>;

    // initWithToken:myJID:isGroup:serverVersion:
    QVXGetMessageRequest(const QString &token, const tarnel::Jid &myJID, bool isGroup, const QString &serverVersion);
    ~QVXGetMessageRequest() override;

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypeGET; }
    QVariantMap requestParameters() const override;
    bool validateResponse() override;

    tarnel::Jid myJID() const { return m_myJID; }
    bool isGroup() const { return m_isGroup; }
    QString serverVersion() const { return m_serverVersion; }
    QString groupId() const { return m_groupId; }
    void setGroupId(const QString &id) { m_groupId = id; }
    QString groupServerName() const { return m_groupServerName; }
    void setGroupServerName(const QString &name) { m_groupServerName = name; }
    void setTargetUsername(const QString &name) { m_targetUsername = name; }
    // Null: "msgId" is not sent; empty: sent empty.
    QString messageId() const { return m_messageId; }
    void setMessageId(const QString &id) { m_messageId = id.isNull() ? QStringLiteral("") : id; }
    void setFetchSize(int size) { m_fetchSize = size; }
    bool displayable() const { return m_displayable; }
    void setDisplayable(bool on) { m_displayable = on; }
    void setFetchOlderMessages(bool on) { m_fetchOlderMessages = on; }
    bool ignoreForeignJid() const { return m_ignoreForeignJid; }
    void setIgnoreForeignJid(bool ignore) { m_ignoreForeignJid = ignore; }

    // Converts the reply's "history" (marked as old messages) on the request's own serial queue and hands the
    // stanzas, in history order, to the completion on the main thread; nothing, at once, for a reply without
    // history. A history whose every entry fails gives an empty list. Once per request.
    void convertResponseToXmlArray(ConvertCompletion completion);

private:
    tarnel::Jid m_myJID;
    QString m_myUsername;
    bool m_isGroup = false;
    QString m_serverVersion;
    QString m_groupId;
    QString m_groupServerName;
    QString m_targetUsername;
    QString m_messageId;
    std::optional<int> m_fetchSize;
    bool m_displayable = false;
    bool m_fetchOlderMessages = false;
    bool m_ignoreForeignJid = false;
    std::unique_ptr<tarnel::PooledSerialQueue> m_convertOperationQueue;
};

} // namespace tarnel::chat
