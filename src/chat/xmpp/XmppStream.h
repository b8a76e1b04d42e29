#pragma once

#include "chat/MessageStanza.h"
#include "chat/xmpp/DelegateList.h"
#include "foundation/Error.h"
#include "foundation/Jid.h"
#include "foundation/XmlElement.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

struct _xmpp_conn_t;  // libstrophe's connection

namespace tarnel::xmpp {

class XmppModule;
class XmppStream;

inline const QString kXmppErrorDomain = QStringLiteral("tarnel.xmpp.stream");
enum XmppErrorCode : int {
    kXmppErrorInvalidParameter = 1,   // no host, no domain, no user or no password
    kXmppErrorInvalidState = 2,       // already connecting or connected
    kXmppErrorNotConnected = 3,       // a stanza sent while the stream is not authenticated
    kXmppErrorHostLookup = 4,         // the host name did not resolve
    kXmppErrorConnectTimeout = 5,     // not authenticated within the connect time-out
    kXmppErrorSocket = 6,             // the connection failed or broke (code of the system in the text)
    kXmppErrorCertificate = 7,        // the server's certificate did not verify for the JID's domain
    kXmppErrorAuthentication = 8,     // the server refused the credentials
    kXmppErrorStreamError = 9,        // the server ended the stream with a stream error
    kXmppErrorNegotiation = 10,       // TLS or the stream set-up failed otherwise
    kXmppErrorIqTimeout = 11,         // no answer to a query in time
    kXmppErrorDisconnected = 12,      // the stream went away before the answer came
    kXmppErrorIqError = 13,           // the other side answered a query (or a join) with an error
};

inline const QString kJabberClientNs = QStringLiteral("jabber:client");
inline const QString kStanzaErrorNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-stanzas");

// What happens on a stream, for anyone who wants to hear it. Every member is optional. Calls come on the
// main thread from the stream's own event turn, never from inside a call the listener made into the stream.
class XmppStreamDelegate
{
public:
    virtual ~XmppStreamDelegate() = default;

    virtual void xmppStreamWillConnect(XmppStream *) {}
    virtual void xmppStreamSocketDidConnect(XmppStream *, const QString & /*connectedHost*/) {}
    virtual void xmppStreamDidSecure(XmppStream *) {}
    virtual void xmppStreamDidAuthenticate(XmppStream *) {}
    virtual void xmppStreamDidNotAuthenticate(XmppStream *, const Error &) {}
    virtual void xmppStreamConnectDidTimeout(XmppStream *) {}
    virtual void xmppStreamDidReceiveMessage(XmppStream *, const chat::MessageStanza &) {}
    virtual void xmppStreamDidReceivePresence(XmppStream *, const XmlElement &) {}
    // Answer true to claim a query (type get or set); a query nobody claims is answered with an error.
    virtual bool xmppStreamDidReceiveIQ(XmppStream *, const XmlElement &) { return false; }
    virtual void xmppStreamDidSendMessage(XmppStream *, const chat::MessageStanza &) {}
    virtual void xmppStreamDidFailToSendMessage(XmppStream *, const chat::MessageStanza &, const Error &) {}
    virtual void xmppStreamDidReceiveError(XmppStream *, const XmlElement & /*streamError*/) {}
    // Called at once from disconnect(), before the stream closes.
    virtual void xmppStreamWasToldToDisconnect(XmppStream *) {}
    virtual void xmppStreamDidDisconnect(XmppStream *, const Error &) {}
};

// One XMPP client stream over libstrophe, run on the Qt main loop.
//
// The host is resolved with QHostInfo (never a blocking look-up on the main thread); the connection always
// starts TLS before anything else is said (STARTTLS required) and the server certificate must verify for the
// JID's domain against the system CAs plus the "trusted CA file" setting: a certificate that fails is refused
// outright. Authentication (SASL, password from connect()) and resource binding follow; the stream is
// authenticated when both are done. The whole sequence must finish within the connect time-out.
//
// Stanzas cross the libstrophe boundary as XML elements: received ones are copied into XmlElement trees,
// sent ones go out as their text. Events reach modules first, then the delegates, always on the main thread
// and always from an event turn of the stream's own (so a listener may connect, disconnect or delete the
// stream from any callback).
class XmppStream : public QObject
{
    Q_OBJECT
public:
    enum class State {
        Disconnected,    // nothing under way
        Connecting,      // looking the host up, or the TCP connection is being made
        Negotiating,     // connected; the stream is being opened and TLS negotiated
        Authenticating,  // TLS is up; SASL and resource binding
        Authenticated,   // ready for stanzas
    };

    static constexpr int kDefaultConnectTimeoutMs = 15000;
    // A single space is sent when nothing was sent for this long, so dead connections are noticed.
    static constexpr int kDefaultKeepAliveIntervalMs = 120000;

    explicit XmppStream(QObject *parent = nullptr);
    ~XmppStream() override;

    void setHostName(const QString &host) { m_hostName = host; }
    QString hostName() const { return m_hostName; }
    void setHostPort(quint16 port) { m_hostPort = port; }
    quint16 hostPort() const { return m_hostPort; }
    void setMyJID(const Jid &jid) { m_myJID = jid; }
    Jid myJID() const { return m_myJID; }
    void setKeepAliveInterval(int ms);
    // The password reconnect() uses (connect() sets it too).
    void setPassword(const QString &password) { m_password = password; }

    // Starts connecting; false (with the reason in *error) when a parameter is missing or the stream is not
    // disconnected. The password is kept for reconnect().
    bool connect(const QString &password, int timeoutMs = kDefaultConnectTimeoutMs, Error *error = nullptr);
    // connect() again with the password and time-out of the last call.
    bool reconnect(Error *error = nullptr);
    // Closes the stream (the stream end is sent when it is open). The stream is disconnected when this
    // returns; xmppStreamDidDisconnect follows on the next event turn.
    void disconnect();

    State state() const { return m_state; }
    bool isDisconnected() const { return m_state == State::Disconnected; }
    bool isConnecting() const { return m_state == State::Connecting; }
    bool isConnected() const { return m_state == State::Negotiating || m_state == State::Authenticating || isAuthenticated(); }
    bool isAuthenticating() const { return m_state == State::Authenticating; }
    bool isAuthenticated() const { return m_state == State::Authenticated; }
    bool isSecure() const { return m_secure; }
    // The host and port the socket went to (after the look-up).
    QString connectedHost() const { return m_connectedHost; }

    // Sends a stanza. A message sent while the stream is not authenticated fails (xmppStreamDidFailToSendMessage
    // on the next turn); other stanzas are then dropped. A message is reported sent once it left the socket.
    void sendElement(const XmlElement &stanza);
    void sendMessage(const chat::MessageStanza &message) { sendElement(message.element()); }

    // A query with an answer: the callback gets the result or error answer, or, with a null element, the
    // error when none came in time or the stream went away. The answer must come from the address the query
    // went to (the server or the own bare JID for a query without one).
    using IqCallback = std::function<void(const XmlElement &answer, const Error &error)>;
    QString sendIQ(XmlElement iq, int timeoutMs, IqCallback callback);

    // A new unique stanza id.
    static QString generateUUID();

    void addDelegate(XmppStreamDelegate *delegate) { m_delegates.add(delegate); }
    void removeDelegate(XmppStreamDelegate *delegate) { m_delegates.remove(delegate); }

    // Modules (XmppModule::activate) hear every event before the delegates, plus the send and receive hooks.
    void registerModule(XmppModule *module);
    void unregisterModule(XmppModule *module);

    // Internal: one libstrophe connection, and the libstrophe context holding them.
    struct Link;
    struct Context;

private:
    struct Event;
    struct PendingIq;
    struct QueuedSend;

    void resolved(const QStringList &addresses, const QString &errorText);
    void tryNextAddress();
    bool startConnection(const QString &address);
    void releaseLink(Link *link);
    void reapClosedLinks();
    int pendingInput() const;
    void pump();
    void runLibrary();
    void requestFlush();
    void schedulePump();
    void scheduleDispatch();
    void dispatchEvents();
    void handleEvent(Event &event);
    void connectionEnded(Event &event);
    void endAttempt(const Error &error);
    void handleStanza(const XmlElement &stanza);
    void handleIq(const XmlElement &iq);
    bool answerComesFromQueried(const QString &queried, const QString &from) const;
    void reconcileSendQueue(::_xmpp_conn_t *conn);
    void updateNotifiers();
    void failUnsent(const Error &error);
    void failPendingIqs(const Error &error);
    void connectTimedOut();
    void sendKeepAlive();
    void postEvent(Event event);
    void setState(State s) { m_state = s; }

    // Modules first, then delegates; false (and nobody further called) once the stream went away.
    template <typename F> bool forEachModule(F &&f);
    template <typename F> void forEachListener(F &&f);

    QString m_hostName;
    quint16 m_hostPort = 5222;
    Jid m_myJID;
    QString m_password;
    int m_connectTimeoutMs = kDefaultConnectTimeoutMs;

    State m_state = State::Disconnected;
    bool m_secure = false;
    bool m_disconnecting = false;
    QString m_connectedHost;
    int m_lookupId = -1;
    quint64 m_attempt = 0;       // bumped whenever an attempt ends, so late answers of the old one are ignored
    QStringList m_addresses;     // the host's addresses not tried yet
    Error m_lastConnectError;
    quint64 m_nextLinkId = 0;

    std::unique_ptr<Context> m_ctx;  // the libstrophe context with the current and the closing connections
    Link *m_link = nullptr;          // the current connection (owned by m_ctx)

    std::deque<Event> m_events;
    bool m_dispatchQueued = false;
    bool m_dispatching = false;
    bool m_pumpQueued = false;
    bool m_pumping = false;     // inside libstrophe's turns
    bool m_inPump = false;      // anywhere in pump(), its event dispatch included
    bool m_flushWanted = false; // something was sent during the current turn
    bool m_partialRecord = false;
    int m_stanzasThisRun = 0;

    std::deque<QueuedSend> m_unsent;  // what we handed to libstrophe and it has not written yet
    QHash<QString, std::shared_ptr<PendingIq>> m_pendingIqs;

    QTimer m_connectTimer;
    QTimer m_tickTimer;       // libstrophe's own timers (clean close), and a safety pump
    QTimer m_keepAliveTimer;
    bool m_sentSinceKeepAlive = false;

    DelegateList<XmppStreamDelegate> m_delegates;
    std::vector<XmppModule *> m_modules;

    friend struct StropheCallbacks;
};

// The text of a stanza's error condition ("item-not-found"), or empty.
QString stanzaErrorCondition(const XmlElement &stanza);
// A presence of the type given ("" for available), to the address given ("" for none).
XmlElement makePresence(const QString &type = QString(), const QString &to = QString());
// An IQ of the type given with one child.
XmlElement makeIQ(const QString &type, const QString &to, const QString &id, const XmlElement &child = XmlElement());
// The error answer to a query: the condition in the stanza-error namespace, of the error type given.
XmlElement makeIQErrorReply(const XmlElement &iq, const QString &condition, const QString &errorType = QStringLiteral("cancel"));
// The empty result answer to a query.
XmlElement makeIQResult(const XmlElement &iq, const XmlElement &child = XmlElement());
// The error a query ended with: the given one (time-out, disconnect), or the condition of an error answer.
Error answerError(const XmlElement &answer, const Error &error);

} // namespace tarnel::xmpp
