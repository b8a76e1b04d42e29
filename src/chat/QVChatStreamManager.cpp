/*
 * Owns one XMPP stream together with its reconnect, multi-user chat, last-activity, resend,
 * background-task and blocking modules, all built by setupStreamWithHost and released by
 * teardownStream; switchToHost replaces the whole set and connects again. connect checks the
 * credentials and the stream's state, gives the JID a fresh resource and starts the stream; on
 * authentication the manager sends its presence and posts a connection update. The stream and
 * module callbacks pass messages to the delegate, hand failed sends to the resend module, approve
 * subscriptions only from the own or linked domains, and mirror the server's block list into user
 * defaults under a per-account, per-domain key.
 */
#include "chat/QVChatStreamManager.h"

#include "account/QVXUUID.h"
#include "account/QVXUserProfile.h"
#include "chat/ChatStanzas.h"
#include "chat/QVXXmppDomainManager.h"
#include "chatstore/QVMessage.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/NumericCompare.h"
#include "foundation/UserDefaults.h"

#include <QDateTime>

namespace tarnel::chat {

using tarnel::Error;
using tarnel::Jid;
using tarnel::XmlElement;
using tarnel::chat::MessageStanza;
using namespace tarnel::xmpp;

namespace {

const tarnel::Logger kQVChatStreamManagerLog("QVChatStreamManager");

} // namespace

// Built once, on the first call; goOnline adds a priority child to the presence only when the own
// JID's domain is in this list.
const QStringList &QVChatStreamManager::publicChatDomains()
{
    static const QStringList domains{QStringLiteral("gmail.com"), QStringLiteral("googlemail.com"),
                                     QStringLiteral("talk.google.com")};
    return domains;
}

QVChatStreamManager::QVChatStreamManager(const QString &xmppAccount, const QString &xmppPassword,
                                         const QString &xmppDomain, const QString &xmppHost, quint16 port,
                                         const QString &serverVersion, QObject *parent)
    : QObject(parent), m_account(xmppAccount), m_password(xmppPassword), m_domain(xmppDomain), m_host(xmppHost),
      m_port(port), m_serverVersion(serverVersion)
{
    // The stream exists from construction on, so methods that use m_stream directly work before
    // connect(); nothing connects until connect() is called.
    setupStreamWithHost(m_host, m_port);
    // Runs after the host is known, because the migration key below is built from m_host.
    loadBlockingInfo();
}

// The record belongs to the account on its XMPP domain, whichever host serves it (after a fail-over another
// one). Earlier versions kept it per host: the current host's record is taken over once, while the domain
// has none yet.
void QVChatStreamManager::loadBlockingInfo()
{
    auto &defaults = StandardDefaults();
    const QString key = blockingInfoUserDefaultsKey();
    const QString hostKey = kBlockingInfoKeyFormat.arg(m_host, m_account);
    // The copy happens only when the host key differs from the domain key, the domain key holds
    // nothing and the host key holds a record; removing the host key afterwards keeps this from
    // running again.
    if (hostKey != key && !defaults.object(key).isValid() && defaults.object(hostKey).isValid()) {
        defaults.setDictionary(key, defaults.dictionary(hostKey));
        defaults.remove(hostKey);
    }
    m_blockingInfo = defaults.dictionary(key);
}

// Tearing down also disconnects the stream.
QVChatStreamManager::~QVChatStreamManager() { teardownStream(); }

std::unique_ptr<QVChatStreamManager> QVChatStreamManager::withUserProfile(const QVXUserProfile &profile,
                                                                          QObject *parent)
{
    // The profile's server becomes the host and its primary port the port.
    return std::make_unique<QVChatStreamManager>(profile.xmppUsername(), profile.xmppPassword(), profile.xmppDomain(),
                                                 profile.server(), profile.xmppPrimaryPort(), profile.serverVersion(),
                                                 parent);
}

void QVChatStreamManager::setupStreamWithHost(const QString &host, quint16 port)
{
    // A second setup would replace modules that are still attached to the live stream; debug
    // builds stop here, release builds log and keep the existing stream.
    if (m_stream) {
        Q_ASSERT_X(false, "QVChatStreamManager", "Method setupStream invoked multiple times");
        kQVChatStreamManagerLog.error("Method setupStream invoked multiple times");
        return;
    }
    m_stream = std::make_unique<XmppStream>();
    m_reconnect = std::make_unique<XmppReconnect>();
    m_muc = std::make_unique<XmppMuc>();
    m_lastActivity = std::make_unique<XmppLastActivity>();
    m_resend = std::make_unique<XMPPResendManager>();
    m_background = std::make_unique<XMPPBackgroundTaskManager>();

    // Every module is attached to the stream before any delegate is added; resend takes a single
    // delegate (setDelegate), while the others take lists (addDelegate).
    m_reconnect->activate(m_stream.get());
    m_muc->activate(m_stream.get());
    m_lastActivity->activate(m_stream.get());
    m_resend->activate(m_stream.get());
    m_background->activate(m_stream.get());

    m_stream->addDelegate(this);
    m_reconnect->addDelegate(this);
    m_muc->addDelegate(this);
    m_lastActivity->addDelegate(this);
    m_resend->setDelegate(this);

    m_blocking = std::make_unique<XmppBlocking>();
    m_blocking->activate(m_stream.get());
    m_blocking->addDelegate(this);

    // STARTTLS is required and the certificate verified for the JID's domain by the stream itself.
    m_stream->setHostName(host);
    m_stream->setHostPort(port);
    m_customCertEvaluation = true;
}

void QVChatStreamManager::teardownStream()
{
    // Returns at once when there is no stream, so a second teardown, such as the destructor's
    // after a failed setup, does nothing.
    if (!m_stream)
        return;
    // The manager stops listening before the disconnect below, so it gets no
    // xmppStreamDidDisconnect for this stream; switchToHost reports the loss to the delegate
    // itself.
    m_stream->removeDelegate(this);
    m_muc->removeDelegate(this);
    m_resend->setDelegate(nullptr);
    m_reconnect->deactivate();
    m_muc->deactivate();
    m_resend->deactivate();
    m_background->deactivate();
    m_lastActivity->removeDelegate(this);
    m_lastActivity->deactivate();
    m_blocking->removeDelegate(this);
    m_blocking->deactivate();
    m_stream->disconnect();
    m_stream.reset();
    m_reconnect.reset();
    m_resend.reset();
    m_background.reset();
    m_muc.reset();
    m_lastActivity.reset();
    m_blocking.reset();
}

bool QVChatStreamManager::connect()
{
    // With no stream, both flags are false.
    const bool connected = m_stream && m_stream->isConnected();
    const bool connecting = m_stream && m_stream->isConnecting();
    // Refusing here leaves everything unchanged and only logs; the password itself is never
    // logged, only whether it is empty.
    if (m_host.isEmpty() || m_domain.isEmpty() || m_account.isEmpty() || m_password.isEmpty() || connected
        || connecting) {
        kQVChatStreamManagerLog.info(
            "[QVChatStreamManager connect] return NO. self.xmppHost: {}; self.xmppDomain: {}; self.xmppAccount: {}; "
            "self.xmppPassword is null?: {}, self.xmppStream.isConnected: {}, self.xmppStream.isConnecting: {}",
            m_host, m_domain, m_account, int(m_password.isEmpty()), int(connected), int(connecting));
        return false;
    }
    return connectXmppWithAccount(m_account, m_password, m_domain);
}

bool QVChatStreamManager::connectXmppWithAccount(const QString &account, const QString &password, const QString &domain)
{
    if (account.isEmpty() || password.isEmpty() || domain.isEmpty()) {
        kQVChatStreamManagerLog.error("trying to connect xmpp with invalid parameter.");
        return false;
    }
    // Each attempt builds the full JID anew, with the resource taken from QVXUUID::UUID().
    m_stream->setMyJID(Jid::make(account, domain, QVXUUID::UUID()));
    kQVChatStreamManagerLog.info("Connecting XMPP Stream on {}:{}", m_stream->hostName(), m_stream->hostPort());
    // The password given here only has to be there; the stream always authenticates with xmppPassword.
    Error error;
    const bool started = m_stream->connect(m_password, m_connectTimeoutMs, &error);
    if (!started)
        kQVChatStreamManagerLog.error("Error connecting: {}", error.toString());
    // Posted whether or not the start succeeded, so observers can read state() either way.
    postConnectionUpdate();
    return started;
}

void QVChatStreamManager::disconnect()
{
    // The unavailable presence goes out while the stream is still up, before it is closed.
    goOffline();
    m_stream->disconnect();
}

void QVChatStreamManager::goOnline()
{
    XmlElement presence = makePresence();
    if (publicChatDomains().contains(m_stream->myJID().domain))
        presence.addChild(QStringLiteral("priority"), QStringLiteral("24"));
    m_stream->sendElement(presence);
}

void QVChatStreamManager::goOffline()
{
    // Nothing is sent unless the stream is authenticated, so disconnect() also works on a stream
    // that never signed in.
    if (m_stream->isAuthenticated())
        m_stream->sendElement(makePresence(QStringLiteral("unavailable")));
}

void QVChatStreamManager::switchToHost(const QString &host, quint16 port)
{
    // Ignored for an empty host, a missing stream, or the host the current stream already uses.
    if (host.isEmpty() || !m_stream || host == m_stream->hostName())
        return;
    m_host = host;
    m_port = port;
    // The delegate is told of a disconnection with an empty Error here, because the teardown
    // removes this manager as stream delegate and no disconnect callback comes. Delegates added
    // through addStreamDelegate stay on the old stream; the new stream starts with only this
    // manager.
    if (m_delegate)
        m_delegate->didDisconnectWithError(this, Error());
    teardownStream();
    setupStreamWithHost(m_host, m_port);
    connectXmppWithAccount(m_account, m_password, m_domain);
}

int QVChatStreamManager::state() const
{
    // The checks run in this order and the first match wins: no stream or disconnected gives 1,
    // then connecting 2, authenticating 3, authenticated 4; any other state gives 0.
    if (!m_stream || m_stream->isDisconnected())
        return 1;
    if (m_stream->isConnecting())
        return 2;
    if (m_stream->isAuthenticating())
        return 3;
    if (m_stream->isAuthenticated())
        return 4;
    return 0;
}

void QVChatStreamManager::syncReadStatusForTargetJid(const Jid &target, bool isGroup, const QString &lastMessageId,
                                                     const QString &messageId)
{
    // Built from the stored account and domain, not from the stream's JID, so it carries no
    // resource.
    const QString ownBare = Jid::make(m_account, m_domain).bare();
    m_stream->sendMessage(tarnel::chat::viewConversation(ownBare, messageId, target.bare(), lastMessageId, isGroup));
    // The read notice to the peer is sent only when the server version compares at or above the
    // threshold: 4.5 for a group, 4.4 for a one-to-one chat. For example, a server at exactly 4.4
    // sends it for a one-to-one chat but not for a group.
    const bool peersToo =
        tarnel::compareNumeric(m_serverVersion, isGroup ? QStringLiteral("4.5") : QStringLiteral("4.4")) >= 0;
    if (!peersToo)
        return;
    // A new message UID each time, addressed to the target's full JID.
    MessageStanza read = tarnel::chat::readConversation(target.bare(), tarnel::chatstore::QVMessage::newMessageUID(),
                                                        lastMessageId, isGroup);
    read.setTo(target.full());
    m_stream->sendMessage(read);
}

void QVChatStreamManager::queryLastActivityOfTarget(const Jid &target)
{
    // The subscribe presence goes out before the query; the answer arrives in
    // xmppLastActivityDidReceiveResponse or xmppLastActivityDidNotReceiveResponse.
    m_stream->sendElement(makePresence(QStringLiteral("subscribe"), target.full()));
    m_lastActivity->sendLastActivityQueryToJID(target);
}

void QVChatStreamManager::addStreamDelegate(XmppStreamDelegate *d) { m_stream->addDelegate(d); }
// The removers check for a missing stream or module, so observers may unregister after a teardown;
// the adders need a set-up stream.
void QVChatStreamManager::removeStreamDelegate(XmppStreamDelegate *d)
{
    if (m_stream)
        m_stream->removeDelegate(d);
}
void QVChatStreamManager::addDelegateForLastActivity(XmppLastActivityDelegate *d) { m_lastActivity->addDelegate(d); }
void QVChatStreamManager::removeDelegateForLastActivity(XmppLastActivityDelegate *d)
{
    if (m_lastActivity)
        m_lastActivity->removeDelegate(d);
}

void QVChatStreamManager::postConnectionUpdate()
{
    // Posted with no object; observers query the manager for the state.
    tarnel::NotificationCenter::defaultCenter().post(kConnectionDidUpdateNotification);
}

void QVChatStreamManager::postBlockListUpdate(const QVariant &object)
{
    tarnel::NotificationCenter::defaultCenter().post(kBlockListDidUpdateNotification, object);
}

// ---------------------------------------------------------------------------------------------------------
// Resend decision

bool QVChatStreamManager::shouldResendMessage(XMPPResendManager *, const MessageStanza &message)
{
    // Messages without an id, and receipt responses, are never resent. chat, groupchat and
    // view-conversation messages always are. A normal message qualifies only when it has a kicked
    // child and the server version is strictly above 4.3.
    if (message.elementID().isEmpty() || message.hasReceiptResponse())
        return false;
    const QString type = message.type();
    if (type == QLatin1String("chat") || type == QLatin1String("groupchat") || message.isViewConversationMessage())
        return true;
    return tarnel::compareNumeric(m_serverVersion, QStringLiteral("4.3")) > 0 && type == QLatin1String("normal")
        && !message.element().childInIM(u"kicked").isNull();
}

// ---------------------------------------------------------------------------------------------------------
// Stream

void QVChatStreamManager::xmppStreamSocketDidConnect(XmppStream *, const QString &host)
{
    kQVChatStreamManagerLog.info("socket connected to {}", host);
}

void QVChatStreamManager::xmppStreamDidSecure(XmppStream *) { kQVChatStreamManagerLog.info("connection secured"); }

void QVChatStreamManager::xmppStreamDidAuthenticate(XmppStream *)
{
    kQVChatStreamManagerLog.info("authenticated as {}", m_stream->myJID().full());
    // Presence is sent before the update, so observers reacting to the update find the session
    // already online.
    goOnline();
    postConnectionUpdate();
}

void QVChatStreamManager::xmppStreamDidNotAuthenticate(XmppStream *, const Error &error)
{
    kQVChatStreamManagerLog.error("did not authenticate: {}", error.toString());
    kQVChatStreamManagerLog.error("Failed to authenticate. Disconnect");
    // Because the stream never authenticated, this sends no unavailable presence and only closes
    // the stream.
    disconnect();
    postConnectionUpdate();
}

void QVChatStreamManager::xmppStreamDidReceiveMessage(XmppStream *, const MessageStanza &message)
{
    // Group messages without a body are not filtered here and still reach the delegate.
    if (message.isGroupChatMessage() && !message.body().isNull())
        return; // the rooms deliver these
    if (m_delegate)
        m_delegate->didReceiveMessage(this, message);
}

void QVChatStreamManager::xmppStreamDidSendMessage(XmppStream *, const MessageStanza &message)
{
    if (m_delegate)
        m_delegate->didSendMessage(this, message);
}

void QVChatStreamManager::xmppStreamDidFailToSendMessage(XmppStream *, const MessageStanza &message, const Error &error)
{
    kQVChatStreamManagerLog.error("Message {} could not be sent", message.elementID());
    kQVChatStreamManagerLog.error("Sending failed: {}", error.toString());
    // Every failed message is handed to the resend module, whatever its type, before the delegate
    // hears of the failure.
    m_resend->scheduleMessage(message);
    if (m_delegate)
        m_delegate->didFailToSendMessage(this, message, error);
}

bool QVChatStreamManager::isOwnOrLinkedDomain(const QString &domain) const
{
    // An empty domain never matches.
    if (domain.isEmpty())
        return false;
    if (domain == m_domain)
        return true;
    const QVXXmppDomainManager &domains = QVXXmppDomainManager::sharedInstance();
    if (domain == domains.localServerDomain())
        return true;
    // A domain matches as a key of domainToServerDic or, below, as any value of serverToDomainDic
    // compared as text.
    if (domains.domainToServerDic().contains(domain))
        return true;
    for (const QVariant &d : domains.serverToDomainDic())
        if (d.toString() == domain)
            return true;
    return false;
}

void QVChatStreamManager::xmppStreamDidReceivePresence(XmppStream *stream, const XmlElement &presence)
{
    // Example: with own JID a@d/r, a presence from a@d/r with no to attribute gets to a@d/r, so
    // unless it is unavailable it counts as the own presence echoed back.
    const QString own = stream->myJID().full();
    const QString from = presence.attribute(u"from");
    // A stanza without an addressee is addressed to this session.
    const QString to = presence.hasAttribute(u"to") ? presence.attribute(u"to") : own;
    const QString type = presence.attribute(u"type");
    if (from == own && to == own && type != QLatin1String("unavailable")) {
        if (m_delegate)
            m_delegate->onlinePresenceDidSend(this);
        return;
    }
    // Past this point only subscription requests are handled; every other presence is ignored.
    if (type != QLatin1String("subscribe"))
        return;
    const Jid recipient = Jid::parse(to);
    // Only user and domain are compared, so a request addressed to the bare JID or to another
    // resource of the account is accepted.
    if (recipient.user != m_stream->myJID().user || recipient.domain != m_stream->myJID().domain)
        return;
    const Jid sender = Jid::parse(from);
    if (!isOwnOrLinkedDomain(sender.domain)) {
        kQVChatStreamManagerLog.warn("subscription request from {} not approved: not one of our sites", sender.bare());
        return;
    }
    // The approval goes to the requester's full address as received.
    stream->sendElement(makePresence(QStringLiteral("subscribed"), from));
}

bool QVChatStreamManager::xmppStreamDidReceiveIQ(XmppStream *, const XmlElement &iq)
{
    // Reports the IQ as handled only for last-activity queries; every other IQ returns false.
    return XmppLastActivity::isLastActivityQuery(iq);
}

void QVChatStreamManager::xmppStreamDidReceiveError(XmppStream *, const XmlElement &streamError)
{
    kQVChatStreamManagerLog.error("stream error: {}", streamError.toString());
}

void QVChatStreamManager::xmppStreamDidDisconnect(XmppStream *, const Error &error)
{
    kQVChatStreamManagerLog.info("disconnected: {}", error.toString());
    // The delegate hears first; then observers get the update.
    if (m_delegate)
        m_delegate->didDisconnectWithError(this, error);
    postConnectionUpdate();
}

// ---------------------------------------------------------------------------------------------------------
// Reconnect, rooms, last activity

void QVChatStreamManager::xmppReconnectDidDetectAccidentalDisconnect(XmppReconnect *, int flags)
{
    kQVChatStreamManagerLog.info("accidental disconnect detected, reachability flags: {}", flags);
}

bool QVChatStreamManager::xmppReconnectShouldAttemptAutoReconnect(XmppReconnect *, int flags)
{
    // Reconnects automatically only when the reachable bit is set in the flags.
    return flags & XmppReconnect::kReachableFlag;
}

void QVChatStreamManager::xmppMucDidReceiveRoomInvitation(XmppMuc *, const MessageStanza &message)
{
    kQVChatStreamManagerLog.info("room invitation from {}", message.from());
}

void QVChatStreamManager::xmppMucDidReceiveRoomInvitationDecline(XmppMuc *, const MessageStanza &message)
{
    kQVChatStreamManagerLog.info("room invitation declined by {}", message.from());
}

void QVChatStreamManager::xmppLastActivityDidReceiveResponse(XmppLastActivity *, const XmlElement &iq)
{
    kQVChatStreamManagerLog.info("last activity of {}: {}", iq.attribute(u"from"),
                                 XmppLastActivity::lastActivitySeconds(iq));
}

void QVChatStreamManager::xmppLastActivityDidNotReceiveResponse(XmppLastActivity *, const QString &queryId,
                                                                const Error &error)
{
    kQVChatStreamManagerLog.info("no last activity answer to {}: {}", queryId, error.toString());
}

// ---------------------------------------------------------------------------------------------------------
// Block list

void QVChatStreamManager::xmppBlockingDidReceiveBlockingList(XmppBlocking *, const QStringList &jids)
{
    // Every JID new to the list gets the current UTC time, while entries already stored keep their
    // time.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QString &jid : jids)
        if (!m_blockingInfo.contains(jid))
            m_blockingInfo.insert(jid, now);
    // keys() is a copy, so removing entries inside the loop is fine. Example: stored {x: t1, y:
    // t2} and list [y, z] give {y: t2, z: now}.
    for (const QString &key : m_blockingInfo.keys())
        if (!jids.contains(key))
            m_blockingInfo.remove(key);
    // The whole record is stored again after each list, under the domain-based key.
    StandardDefaults().setDictionary(blockingInfoUserDefaultsKey(), m_blockingInfo);
    postBlockListUpdate();
}

void QVChatStreamManager::xmppBlockingDidBlockJID(XmppBlocking *, const QString &) { postBlockListUpdate(); }

void QVChatStreamManager::xmppBlockingDidNotBlockJID(XmppBlocking *, const QString &jid, const Error &error)
{
    kQVChatStreamManagerLog.error("could not block {}: {}", jid, error.toString());
    // Failures post the error as the notification's object; successes post without one.
    postBlockListUpdate(QVariant::fromValue(error));
}

void QVChatStreamManager::xmppBlockingDidUnblockJID(XmppBlocking *, const QString &) { postBlockListUpdate(); }

void QVChatStreamManager::xmppBlockingDidNotUnblockJID(XmppBlocking *, const QString &jid, const Error &error)
{
    kQVChatStreamManagerLog.error("could not unblock {}: {}", jid, error.toString());
    postBlockListUpdate(QVariant::fromValue(error));
}

void QVChatStreamManager::xmppBlockingDidUnblockAll(XmppBlocking *) { kQVChatStreamManagerLog.info("unblocked all"); }

void QVChatStreamManager::xmppBlockingDidNotUnblockAll(XmppBlocking *, const Error &error)
{
    kQVChatStreamManagerLog.error("could not unblock all: {}", error.toString());
}

} // namespace tarnel::chat
