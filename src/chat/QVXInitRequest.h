#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "chat/MessageStanza.h"
#include "chat/QVXJsonToXmppOperation.h"
#include "chatstore/QVContact.h"
#include "foundation/Jid.h"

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
namespace tarnel::chatstore {
class QVXPersistenceController;
}

namespace tarnel::chat {

// The chat init call the chat manager makes when chat starts:
//   auto r = QVXNetworkTokenRequest::create<QVXInitRequest>(token, extension, serverVersion);
//
// POST "post/im/user/<username>/init" with "linkedservers" = 1 and "remotegroups" = 1; from server 5.1 on,
// when alsoInitMessages is set, also "contact" = 1 and "format" = "app" (the partners with their last
// messages and unread counts). A second instance refuses to run while one is under way. The reply counts only
// as a dictionary whose "success" is true; its "settings.max_upload_filesize" is then kept, as text, in the
// account suite for the attachment checks.
class QVXInitRequest : public QVXNetworkTokenRequest
{
public:
    using Stanzas = QList<tarnel::chat::MessageStanza>;
    // Receives the converted stanzas, or nothing when the reply lists no partners.
    using ConvertCompletion = std::function<void(std::optional<Stanzas>)>;

    // initWithToken:username:serverVersion:
    QVXInitRequest(const QString &token, const QString &username, const QString &serverVersion);
    ~QVXInitRequest() override;

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    QVariantMap requestParameters() const override;
    bool validateResponse() override;
    void requestSuccessFilter() override;

    QString username() const { return m_username; }
    QString serverVersion() const { return m_serverVersion; }
    bool alsoInitMessages() const { return m_alsoInitMessages; }
    void setAlsoInitMessages(bool also) { m_alsoInitMessages = also; }
    // What the conversion needs; the owner sets them before converting.
    tarnel::chatstore::QVContactPtr localContact() const { return m_localContact; }
    void setLocalContact(tarnel::chatstore::QVContactPtr contact) { m_localContact = std::move(contact); }
    tarnel::Jid myJID() const { return m_myJID; }
    void setMyJID(const tarnel::Jid &jid) { m_myJID = jid; }
    bool ignoreForeignJid() const { return m_ignoreForeignJid; }
    void setIgnoreForeignJid(bool ignore) { m_ignoreForeignJid = ignore; }

    // From the reply (null texts, an empty map, when it is not a dictionary or lacks them): the XMPP
    // domain ("settings.domain"), account ("auth.username") and password ("auth.PIN"), and the linked sites
    // (server name → XMPP domain, from "linkedservers").
    QString domain() const;
    QString xmppUsername() const;
    QString xmppPassword() const;
    QVariantMap linkedServers() const;

    // Turns the partners' last messages ("contact") into stanzas, in reply order. On the calling (main)
    // thread, each partner's conversation is found or made in the store's main context with the reply's
    // unread count as its initial unread count (saved); the messages are then converted one at a time on a
    // private queue. The completion runs once, on the thread that accounted for the last partner (a worker
    // thread, or the calling thread when no message is left to convert); partners without a message and
    // messages that do not convert are left out. A request released before then delivers nothing.
    void convertResponseToXmlArrayWithPersistenceController(tarnel::chatstore::QVXPersistenceController *controller,
                                                            ConvertCompletion completion);
    // contactXmlArray: the stanzas converted so far.
    Stanzas contactXmlArray() const;

private:
    QString m_username;
    QString m_serverVersion;
    bool m_alsoInitMessages = false;
    tarnel::chatstore::QVContactPtr m_localContact;
    tarnel::Jid m_myJID;
    bool m_ignoreForeignJid = false;

    ConvertedStanzas m_converted;
    std::unique_ptr<tarnel::PooledSerialQueue> m_convertChatMessagesOperationQueue;
};

} // namespace tarnel::chat
