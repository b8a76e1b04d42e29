#pragma once

#include "chat/MessageStanza.h"
#include "chat/XMPPBackgroundTaskManager.h"
#include "chat/XMPPResendManager.h"
#include "chat/xmpp/XmppBlocking.h"
#include "chat/xmpp/XmppLastActivity.h"
#include "chat/xmpp/XmppMuc.h"
#include "chat/xmpp/XmppReconnect.h"
#include "chat/xmpp/XmppStream.h"
#include "foundation/Error.h"
#include "foundation/Jid.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace tarnel {
class QVXUserProfile;
}

namespace tarnel::chat {

class QVChatStreamManager;

// The chat manager's side of the stream manager; every call comes on the main thread.
class QVChatStreamManagerDelegate
{
public:
    virtual ~QVChatStreamManagerDelegate() = default;
    // A message that is not a group message with a body (those come through the rooms).
    virtual void didReceiveMessage(QVChatStreamManager *manager, const tarnel::chat::MessageStanza &message) = 0;
    virtual void didSendMessage(QVChatStreamManager *manager, const tarnel::chat::MessageStanza &message) = 0;
    // The message is already handed to the resend module.
    virtual void didFailToSendMessage(QVChatStreamManager *manager, const tarnel::chat::MessageStanza &message,
                                      const tarnel::Error &error) = 0;
    // The server reflected our own available presence.
    virtual void onlinePresenceDidSend(QVChatStreamManager *manager) = 0;
    // The stream disconnected (error or none), and at the start of a host switch (none).
    virtual void didDisconnectWithError(QVChatStreamManager *manager, const tarnel::Error &error) = 0;
};

// The one XMPP stream of the signed-in account with its modules: reconnect, rooms, last activity, blocking,
// the resend module and the background-task counter. It connects with the account's credentials as
// account@domain/device identifier (TLS required and verified for the domain), announces presence, answers
// subscription requests of our own and linked sites, keeps the block list, sends the read markers and moves
// to another host on fail-over. Every connection change is announced as "com.corvanta.zelvo.xmpp.connection
// .did.update". Main thread only.
class QVChatStreamManager : public QObject,
                            public tarnel::xmpp::XmppStreamDelegate,
                            public tarnel::xmpp::XmppReconnectDelegate,
                            public tarnel::xmpp::XmppMucDelegate,
                            public tarnel::xmpp::XmppLastActivityDelegate,
                            public tarnel::xmpp::XmppBlockingDelegate,
                            public XMPPResendManagerDelegate
{
    Q_OBJECT
public:
    static inline const QString kConnectionDidUpdateNotification =
        QStringLiteral("com.corvanta.zelvo.xmpp.connection.did.update");
    static inline const QString kBlockListDidUpdateNotification =
        QStringLiteral("com.corvanta.notification.block.list.did.update");
    static inline const QString kBlockingInfoKeyFormat = QStringLiteral("com.corvanta.key.blocking.info.%1.%2");
    // The public chat service whose servers want a presence priority.
    static const QStringList &publicChatDomains();

    // Sets the stream up for the host and port (it does not connect) and loads the stored block list.
    QVChatStreamManager(const QString &xmppAccount, const QString &xmppPassword, const QString &xmppDomain,
                        const QString &xmppHost, quint16 port, const QString &serverVersion, QObject *parent = nullptr);
    ~QVChatStreamManager() override;
    // The manager for the signed-in account: its XMPP user name, password and domain, its server as the host,
    // its XMPP port and its server version.
    static std::unique_ptr<QVChatStreamManager> withUserProfile(const QVXUserProfile &profile,
                                                                QObject *parent = nullptr);

    tarnel::xmpp::XmppStream *xmppStream() const { return m_stream.get(); }
    tarnel::xmpp::XmppReconnect *xmppReconnect() const { return m_reconnect.get(); }
    XMPPResendManager *xmppResendManager() const { return m_resend.get(); }
    XMPPBackgroundTaskManager *xmppBackgroundTaskManager() const { return m_background.get(); }
    tarnel::xmpp::XmppBlocking *blocking() const { return m_blocking.get(); }
    tarnel::xmpp::XmppLastActivity *lastActivity() const { return m_lastActivity.get(); }
    tarnel::xmpp::XmppMuc *muc() const { return m_muc.get(); }

    QString xmppAccount() const { return m_account; }
    QString xmppPassword() const { return m_password; }
    QString xmppDomain() const { return m_domain; }
    QString xmppHost() const { return m_host; }
    quint16 port() const { return m_port; }
    QString serverVersion() const { return m_serverVersion; }
    bool customCertEvaluation() const { return m_customCertEvaluation; }

    // Not owned; the owner clears it before it goes.
    QVChatStreamManagerDelegate *delegate() const { return m_delegate; }
    void setDelegate(QVChatStreamManagerDelegate *delegate) { m_delegate = delegate; }

    // Starts connecting when the credentials are complete and the stream is neither connected nor connecting.
    bool connect();
    // Goes offline and disconnects.
    void disconnect();
    void switchToHost(const QString &host, quint16 port);
    // 1 disconnected, 2 connecting, 3 authenticating, 4 authenticated, 0 otherwise (TLS under way).
    int state() const;

    void syncReadStatusForTargetJid(const tarnel::Jid &target, bool isGroup, const QString &lastMessageId,
                                    const QString &messageId);
    void queryLastActivityOfTarget(const tarnel::Jid &target);

    // Observers of the stream and of the last-activity module; they belong to the current stream and must be
    // added again after a host switch.
    void addStreamDelegate(tarnel::xmpp::XmppStreamDelegate *d);
    void removeStreamDelegate(tarnel::xmpp::XmppStreamDelegate *d);
    void addDelegateForLastActivity(tarnel::xmpp::XmppLastActivityDelegate *d);
    void removeDelegateForLastActivity(tarnel::xmpp::XmppLastActivityDelegate *d);

    // Blocked bare JID -> the date from which it is known to be blocked.
    QVariantMap blockingInfo() const { return m_blockingInfo; }
    // "com.corvanta.key.blocking.info.<XMPP domain>.<account>": the same on every host of the domain.
    QString blockingInfoUserDefaultsKey() const { return kBlockingInfoKeyFormat.arg(m_domain, m_account); }


    // XMPPResendManagerDelegate
    bool shouldResendMessage(XMPPResendManager *manager, const tarnel::chat::MessageStanza &message) override;

    // XmppStreamDelegate
    void xmppStreamSocketDidConnect(tarnel::xmpp::XmppStream *, const QString &host) override;
    void xmppStreamDidSecure(tarnel::xmpp::XmppStream *) override;
    void xmppStreamDidAuthenticate(tarnel::xmpp::XmppStream *) override;
    void xmppStreamDidNotAuthenticate(tarnel::xmpp::XmppStream *, const tarnel::Error &error) override;
    void xmppStreamDidReceiveMessage(tarnel::xmpp::XmppStream *, const tarnel::chat::MessageStanza &message) override;
    void xmppStreamDidSendMessage(tarnel::xmpp::XmppStream *, const tarnel::chat::MessageStanza &message) override;
    void xmppStreamDidFailToSendMessage(tarnel::xmpp::XmppStream *, const tarnel::chat::MessageStanza &message,
                                        const tarnel::Error &error) override;
    void xmppStreamDidReceivePresence(tarnel::xmpp::XmppStream *, const tarnel::XmlElement &presence) override;
    bool xmppStreamDidReceiveIQ(tarnel::xmpp::XmppStream *, const tarnel::XmlElement &iq) override;
    void xmppStreamDidReceiveError(tarnel::xmpp::XmppStream *, const tarnel::XmlElement &streamError) override;
    void xmppStreamDidDisconnect(tarnel::xmpp::XmppStream *, const tarnel::Error &error) override;

    // XmppReconnectDelegate
    void xmppReconnectDidDetectAccidentalDisconnect(tarnel::xmpp::XmppReconnect *, int flags) override;
    bool xmppReconnectShouldAttemptAutoReconnect(tarnel::xmpp::XmppReconnect *, int flags) override;

    // XmppMucDelegate
    void xmppMucDidReceiveRoomInvitation(tarnel::xmpp::XmppMuc *, const tarnel::chat::MessageStanza &message) override;
    void xmppMucDidReceiveRoomInvitationDecline(tarnel::xmpp::XmppMuc *,
                                                const tarnel::chat::MessageStanza &message) override;

    // XmppLastActivityDelegate
    void xmppLastActivityDidReceiveResponse(tarnel::xmpp::XmppLastActivity *, const tarnel::XmlElement &iq) override;
    void xmppLastActivityDidNotReceiveResponse(tarnel::xmpp::XmppLastActivity *, const QString &queryId,
                                               const tarnel::Error &error) override;

    // XmppBlockingDelegate
    void xmppBlockingDidReceiveBlockingList(tarnel::xmpp::XmppBlocking *, const QStringList &jids) override;
    void xmppBlockingDidBlockJID(tarnel::xmpp::XmppBlocking *, const QString &jid) override;
    void xmppBlockingDidNotBlockJID(tarnel::xmpp::XmppBlocking *, const QString &jid,
                                    const tarnel::Error &error) override;
    void xmppBlockingDidUnblockJID(tarnel::xmpp::XmppBlocking *, const QString &jid) override;
    void xmppBlockingDidNotUnblockJID(tarnel::xmpp::XmppBlocking *, const QString &jid,
                                      const tarnel::Error &error) override;
    void xmppBlockingDidUnblockAll(tarnel::xmpp::XmppBlocking *) override;
    void xmppBlockingDidNotUnblockAll(tarnel::xmpp::XmppBlocking *, const tarnel::Error &error) override;

private:
    void setupStreamWithHost(const QString &host, quint16 port);
    void loadBlockingInfo();
    void teardownStream();
    bool connectXmppWithAccount(const QString &account, const QString &password, const QString &domain);
    void goOnline();
    void goOffline();
    void postConnectionUpdate();
    void postBlockListUpdate(const QVariant &object = QVariant());
    bool isOwnOrLinkedDomain(const QString &domain) const;

    QString m_account;
    QString m_password;
    QString m_domain;
    QString m_host;
    quint16 m_port = 0;
    QString m_serverVersion;
    bool m_customCertEvaluation = false;
    int m_connectTimeoutMs = tarnel::xmpp::XmppStream::kDefaultConnectTimeoutMs;
    QVChatStreamManagerDelegate *m_delegate = nullptr;
    QVariantMap m_blockingInfo; // internalBlockingInfo

    std::unique_ptr<tarnel::xmpp::XmppStream> m_stream;
    std::unique_ptr<tarnel::xmpp::XmppReconnect> m_reconnect;
    std::unique_ptr<tarnel::xmpp::XmppMuc> m_muc;
    std::unique_ptr<tarnel::xmpp::XmppLastActivity> m_lastActivity;
    std::unique_ptr<XMPPResendManager> m_resend;
    std::unique_ptr<XMPPBackgroundTaskManager> m_background;
    std::unique_ptr<tarnel::xmpp::XmppBlocking> m_blocking;
};

} // namespace tarnel::chat
