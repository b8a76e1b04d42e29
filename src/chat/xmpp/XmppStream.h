#pragma once

#include "chat/MessageStanza.h"
#include "chat/xmpp/DelegateList.h"
#include "chat/xmpp/XmppTransport.h"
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

namespace tarnel::xmpp {

class XmppModule;
class XmppStream;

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

// One XMPP client stream, run on the Qt main loop over a transport (libstrophe unless it is given another).
//
// The transport makes the connection: the host is looked up, the connection always starts TLS before
// anything else is said (STARTTLS required) and the server certificate must verify for the JID's domain
// against the system CAs plus the "trusted CA file" setting: a certificate that fails is refused outright.
// Authentication (SASL, password from connect()) and resource binding follow; the stream is authenticated
// when both are done. The whole sequence must finish within the connect time-out.
//
// Stanzas cross the transport boundary as XML elements. Events reach modules first, then the delegates,
// always on the main thread and always from an event turn of the stream's own (so a listener may connect,
// disconnect or delete the stream from any callback). The stream itself keeps the state, the time-outs,
// which messages were sent or failed, the queries waiting for answers and the keep-alive.
class XmppStream : public QObject, private XmppTransportObserver
{
    Q_OBJECT
public:
    enum class State {
        Disconnected,   // nothing under way
        Connecting,     // looking the host up, or the TCP connection is being made
        Negotiating,    // connected; the stream is being opened and TLS negotiated
        Authenticating, // TLS is up; SASL and resource binding
        Authenticated,  // ready for stanzas
    };

    static constexpr int kDefaultConnectTimeoutMs = 15000;
    // A single space is sent when nothing was sent for this long, so dead connections are noticed.
    static constexpr int kDefaultKeepAliveIntervalMs = 120000;

    explicit XmppStream(QObject *parent = nullptr);
    // A stream over the transport given (null: the default one), which it owns.
    explicit XmppStream(std::unique_ptr<XmppTransport> transport, QObject *parent = nullptr);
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
    bool isConnected() const
    {
        return m_state == State::Negotiating || m_state == State::Authenticating || isAuthenticated();
    }
    bool isAuthenticating() const { return m_state == State::Authenticating; }
    bool isAuthenticated() const { return m_state == State::Authenticated; }
    bool isSecure() const { return m_secure; }
    // The host and port the socket went to (after the look-up).
    QString connectedHost() const { return m_connectedHost; }

    // Sends a stanza. A message sent while the stream is not authenticated fails (xmppStreamDidFailToSendMessage
    // on the next turn); other stanzas are then dropped. A message is reported sent once the transport wrote it.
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

private:
    struct Event;
    struct PendingIq;
    struct QueuedSend;

    // XmppTransportObserver: what the transport reports is queued and acted on in the stream's own turn.
    void xmppTransportSocketDidConnect(const QString &connectedHost) override;
    void xmppTransportDidSecure() override;
    void xmppTransportDidAuthenticate() override;
    void xmppTransportDidReceiveStanza(const XmlElement &stanza) override;
    void xmppTransportDidWrite(int count) override;
    void xmppTransportDidEnd(const Error &error, const XmlElement &streamError) override;
    void xmppTransportDidFinishTurn() override;

    void scheduleDispatch();
    void dispatchEvents();
    void handleEvent(Event &event);
    void connectionEnded(Event &event);
    void endAttempt(const Error &error);
    void closeConnection();
    void handleStanza(const XmlElement &stanza);
    void handleIq(const XmlElement &iq);
    bool answerComesFromQueried(const QString &queried, const QString &from) const;
    void failUnsent(const Error &error);
    void failPendingIqs(const Error &error);
    void connectTimedOut();
    void sendKeepAlive();
    void postEvent(Event event);
    void setState(State s) { m_state = s; }

    // Modules first, then delegates; false (and nobody further called) once the stream went away.
    template<typename F> bool forEachModule(F &&f);
    template<typename F> void forEachListener(F &&f);

    QString m_hostName;
    quint16 m_hostPort = 5222;
    Jid m_myJID;
    QString m_password;
    int m_connectTimeoutMs = kDefaultConnectTimeoutMs;

    State m_state = State::Disconnected;
    bool m_secure = false;
    bool m_disconnecting = false;
    QString m_connectedHost;

    std::unique_ptr<XmppTransport> m_transport;
    // The transport's connection under way (0: none); its reports are tagged with it, so what an earlier
    // connection left in the queue is never taken for the current one's.
    quint64 m_connection = 0;
    quint64 m_nextConnection = 0;

    std::deque<Event> m_events;
    bool m_dispatchQueued = false;
    bool m_dispatching = false;

    std::deque<QueuedSend> m_unsent; // what we handed to the transport and it has not written yet
    QHash<QString, std::shared_ptr<PendingIq>> m_pendingIqs;

    QTimer m_connectTimer;
    QTimer m_keepAliveTimer;
    bool m_sentSinceKeepAlive = false;

    DelegateList<XmppStreamDelegate> m_delegates;
    std::vector<XmppModule *> m_modules;
};

// The text of a stanza's error condition ("item-not-found"), or empty.
QString stanzaErrorCondition(const XmlElement &stanza);
// A presence of the type given ("" for available), to the address given ("" for none).
XmlElement makePresence(const QString &type = QString(), const QString &to = QString());
// An IQ of the type given with one child.
XmlElement makeIQ(const QString &type, const QString &to, const QString &id, const XmlElement &child = XmlElement());
// The error answer to a query: the condition in the stanza-error namespace, of the error type given.
XmlElement makeIQErrorReply(const XmlElement &iq, const QString &condition,
                            const QString &errorType = QStringLiteral("cancel"));
// The empty result answer to a query.
XmlElement makeIQResult(const XmlElement &iq, const XmlElement &child = XmlElement());
// The error a query ended with: the given one (time-out, disconnect), or the condition of an error answer.
Error answerError(const XmlElement &answer, const Error &error);

} // namespace tarnel::xmpp
