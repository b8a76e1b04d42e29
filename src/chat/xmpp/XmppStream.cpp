/*
 * Runs one XMPP client stream on the Qt main loop over a transport. The transport's reports are
 * tagged with the current connection number and queued as Events. dispatchEvents() drains the
 * queue, either at the end of the transport's turn or from one queued call, and handleEvent()
 * advances the state and tells modules, then delegates. Sent messages wait in m_unsent until the
 * transport reports them written, and queries wait in m_pendingIqs for a matching answer, a
 * time-out or the connection's end. endAttempt() is where every disconnect lands: it closes the
 * transport, resets the state and timers, fails what is outstanding and queues the Disconnected
 * event.
 */
#include "chat/xmpp/XmppStream.h"

#include "chat/xmpp/XmppModule.h"
#include "foundation/Log.h"
#include "foundation/MainThreadCheck.h"

#include <QUuid>
#include <QVarLengthArray>

namespace tarnel::xmpp {
namespace {

const Logger kXmppStreamLog("XMPPStream");

Error makeStreamError(int code, const QString &text) { return Error(kXmppErrorDomain, code, text); }

} // namespace

// ---------------------------------------------------------------------------------------------------------

struct XmppStream::Event {
    enum Type { SocketConnected, Secured, Connected, Ended, Stanza, SendFailed, MessageSent, Disconnected, Call };
    // A connection of 0 never counts as current; events posted without one (send results,
    // Disconnected, Call) are acted on whatever connection is current.
    Event(Type t, quint64 connection = 0) : type(t), connection(connection) {}
    Type type;
    quint64 connection = 0;
    XmlElement element; // the stanza, the message, or the stream error of an end
    Error error;
    QString host;
    // Used by Call events to run a query callback from the stream's own turn, not inside the
    // caller.
    std::function<void()> call;
};

struct XmppStream::PendingIq {
    QString to;
    IqCallback callback;
    // Only present when the query has a time-out; it goes away with the entry.
    std::unique_ptr<QTimer> timer;
};

struct XmppStream::QueuedSend {
    // One entry per stanza handed to the transport, in send order, so a written count can be
    // matched from the front; only messages are reported.
    bool isMessage = false;
    chat::MessageStanza message;
};

// ---------------------------------------------------------------------------------------------------------

XmppStream::XmppStream(QObject *parent) : XmppStream(nullptr, parent) {}

XmppStream::XmppStream(std::unique_ptr<XmppTransport> transport, QObject *parent)
    : QObject(parent), m_transport(transport ? std::move(transport) : makeDefaultXmppTransport())
{
    // The transport's reports come back through the private XmppTransportObserver overrides.
    m_transport->setObserver(this);
    m_connectTimer.setSingleShot(true);
    QObject::connect(&m_connectTimer, &QTimer::timeout, this, &XmppStream::connectTimedOut);
    m_keepAliveTimer.setInterval(kDefaultKeepAliveIntervalMs);
    QObject::connect(&m_keepAliveTimer, &QTimer::timeout, this, &XmppStream::sendKeepAlive);
}

XmppStream::~XmppStream()
{
    // Clearing each module's back pointer keeps modules from reaching the stream once it is gone.
    for (XmppModule *m : std::vector<XmppModule *>(m_modules))
        m->m_stream = nullptr;
    m_modules.clear();
    // The transport lets a stream end queued by disconnect() go out before its sockets close.
    m_transport->setObserver(nullptr);
    m_transport.reset();
}

void XmppStream::setKeepAliveInterval(int ms)
{
    checkMainThread(kXmppStreamLog, "setKeepAliveInterval");
    // Zero or a negative value restores the default of 120000 ms.
    m_keepAliveTimer.setInterval(ms > 0 ? ms : kDefaultKeepAliveIntervalMs);
}

QString XmppStream::generateUUID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

bool XmppStream::connect(const QString &password, int timeoutMs, Error *error)
{
    checkMainThread(kXmppStreamLog, "connect");
    auto refuse = [error](int code, const QString &text) {
        if (error)
            *error = makeStreamError(code, text);
        return false;
    };
    if (m_state != State::Disconnected)
        return refuse(kXmppErrorInvalidState,
                      QStringLiteral("Attempting to connect while already connected or connecting."));
    if (m_hostName.isEmpty() || m_myJID.domain.isEmpty() || m_myJID.user.isEmpty() || password.isEmpty())
        return refuse(kXmppErrorInvalidParameter, QStringLiteral("The host, the JID or the password is missing."));

    m_password = password;
    // A non-positive time-out becomes 15000 ms; it is kept for reconnect().
    m_connectTimeoutMs = timeoutMs > 0 ? timeoutMs : kDefaultConnectTimeoutMs;
    m_secure = false;
    m_connectedHost.clear();
    setState(State::Connecting);
    // Started before xmppStreamWillConnect, so the listeners' own work falls inside the time-out
    // too.
    m_connectTimer.start(m_connectTimeoutMs);

    QPointer<XmppStream> self(this);
    forEachListener([this](XmppStreamDelegate *d) { d->xmppStreamWillConnect(this); });
    // A listener may delete or disconnect the stream here; then nothing is opened, yet connect()
    // still returns true.
    if (!self || m_state != State::Connecting)
        return true;

    // Each attempt gets a fresh number (1, 2, …), never 0, so reports of an earlier connection
    // still queued are recognised as stale.
    m_connection = ++m_nextConnection;
    m_transport->open({m_hostName, m_hostPort, m_myJID, m_password, QDeadlineTimer(m_connectTimeoutMs)});
    return true;
}

bool XmppStream::reconnect(Error *error)
{
    checkMainThread(kXmppStreamLog, "reconnect");
    // The password and time-out remembered from the last connect() (or setPassword()).
    return connect(m_password, m_connectTimeoutMs, error);
}

// ---------------------------------------------------------------------------------------------------------
// What the transport reports

void XmppStream::xmppTransportSocketDidConnect(const QString &connectedHost)
{
    Event e{Event::SocketConnected, m_connection};
    e.host = connectedHost;
    postEvent(std::move(e));
}

void XmppStream::xmppTransportDidSecure() { postEvent({Event::Secured, m_connection}); }

void XmppStream::xmppTransportDidAuthenticate() { postEvent({Event::Connected, m_connection}); }

void XmppStream::xmppTransportDidReceiveStanza(const XmlElement &stanza)
{
    Event e{Event::Stanza, m_connection};
    e.element = stanza;
    postEvent(std::move(e));
}

void XmppStream::xmppTransportDidWrite(int count)
{
    // Written stanzas are popped in send order; non-messages are dropped silently, and a count
    // beyond the queue is ignored.
    for (; count > 0 && !m_unsent.empty(); --count) {
        QueuedSend s = std::move(m_unsent.front());
        m_unsent.pop_front();
        if (s.isMessage) {
            Event e{Event::MessageSent};
            e.element = s.message.element();
            postEvent(std::move(e));
        }
    }
}

void XmppStream::xmppTransportDidEnd(const Error &error, const XmlElement &streamError)
{
    Event e{Event::Ended, m_connection};
    e.error = error;
    e.element = streamError;
    postEvent(std::move(e));
}

// scheduleDispatch() skipped its queued call during the turn, so the events are drained here.
void XmppStream::xmppTransportDidFinishTurn() { dispatchEvents(); }

// ---------------------------------------------------------------------------------------------------------

void XmppStream::postEvent(Event event)
{
    m_events.push_back(std::move(event));
    scheduleDispatch();
}

void XmppStream::scheduleDispatch()
{
    // Inside the transport's turn the events are acted on at its end (xmppTransportDidFinishTurn): a queued
    // call of its own would cost every received stanza a wake-up of the event loop for nothing.
    if (m_dispatchQueued || m_dispatching || m_transport->isInTurn())
        return;
    // The flag keeps at most one queued call outstanding, however many events are posted before it
    // runs.
    m_dispatchQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_dispatchQueued = false;
            dispatchEvents();
        },
        Qt::QueuedConnection);
}

void XmppStream::dispatchEvents()
{
    // Re-entry is refused; events posted while handling one, such as endAttempt's Disconnected,
    // are picked up by the loop already running.
    if (m_dispatching)
        return;
    QPointer<XmppStream> self(this);
    m_dispatching = true;
    while (!m_events.empty()) {
        Event e = std::move(m_events.front());
        m_events.pop_front();
        handleEvent(e);
        // The stream was deleted by a listener: no member may be touched, and the remaining events
        // go with it.
        if (!self)
            return;
    }
    m_dispatching = false;
}

template<typename F> bool XmppStream::forEachModule(F &&f)
{
    QPointer<XmppStream> self(this);
    // A snapshot on the stack (no allocation per event): a module may register or unregister modules.
    const QVarLengthArray<XmppModule *, 16> modules(m_modules.begin(), m_modules.end());
    for (XmppModule *m : modules) {
        if (!self)
            return false;
        // A module that an earlier module unregistered in this pass is skipped; one registered
        // during the pass first hears the next event.
        if (std::find(m_modules.begin(), m_modules.end(), m) != m_modules.end())
            f(m);
    }
    return bool(self);
}

template<typename F> void XmppStream::forEachListener(F &&f)
{
    // Delegates hear the event only if the stream survived the modules.
    if (forEachModule([&](XmppModule *m) { f(m); }))
        m_delegates.forEach([&](XmppStreamDelegate *d) { f(d); });
}

void XmppStream::handleEvent(Event &e)
{
    const bool current = m_connection != 0 && e.connection == m_connection;
    switch (e.type) {
    case Event::SocketConnected:
        if (!current)
            return;
        m_connectedHost = e.host;
        setState(State::Negotiating);
        forEachListener([this](XmppStreamDelegate *d) { d->xmppStreamSocketDidConnect(this, m_connectedHost); });
        return;
    case Event::Secured:
        if (!current)
            return;
        m_secure = true;
        setState(State::Authenticating);
        forEachListener([this](XmppStreamDelegate *d) { d->xmppStreamDidSecure(this); });
        return;
    case Event::Connected:
        if (!current)
            return;
        // Once authenticated, the connect time-out no longer applies, and the keep-alive starts a
        // fresh interval.
        m_connectTimer.stop();
        setState(State::Authenticated);
        m_sentSinceKeepAlive = false;
        m_keepAliveTimer.start();
        forEachListener([this](XmppStreamDelegate *d) { d->xmppStreamDidAuthenticate(this); });
        return;
    case Event::Ended:
        // An end reported by an older connection is ignored; that connection was already torn
        // down.
        if (current)
            connectionEnded(e);
        return;
    case Event::Stanza:
        // Stanzas that arrive before authentication reach no listener.
        if (current && m_state == State::Authenticated)
            handleStanza(e.element);
        return;
    case Event::SendFailed: {
        const chat::MessageStanza message(e.element);
        forEachListener([&](XmppStreamDelegate *d) { d->xmppStreamDidFailToSendMessage(this, message, e.error); });
        return;
    }
    case Event::MessageSent: {
        const chat::MessageStanza message(e.element);
        forEachListener([&](XmppStreamDelegate *d) { d->xmppStreamDidSendMessage(this, message); });
        return;
    }
    case Event::Disconnected:
        forEachListener([&](XmppStreamDelegate *d) { d->xmppStreamDidDisconnect(this, e.error); });
        return;
    case Event::Call:
        if (e.call)
            e.call();
        return;
    }
}

// The transport's connection is over. The listeners hear why first (a refusal, a stream error, the time-out);
// one that disconnects or reconnects from there has had the last word on this connection.
void XmppStream::connectionEnded(Event &e)
{
    const quint64 connection = m_connection;
    const Error error = e.error;
    // False once the stream is deleted or a listener disconnected or reconnected, either of which
    // clears or replaces m_connection.
    auto stillCurrent = [this, connection, self = QPointer<XmppStream>(this)] {
        return self && m_connection == connection;
    };
    if (error.is(kXmppErrorDomain, kXmppErrorConnectTimeout)) {
        forEachListener([this](XmppStreamDelegate *d) { d->xmppStreamConnectDidTimeout(this); });
        if (!stillCurrent())
            return;
    } else if (error.is(kXmppErrorDomain, kXmppErrorAuthentication) && m_state != State::Authenticated) {
        forEachListener([&](XmppStreamDelegate *d) { d->xmppStreamDidNotAuthenticate(this, error); });
        if (!stillCurrent())
            return;
    } else if (error.is(kXmppErrorDomain, kXmppErrorStreamError)) {
        const XmlElement streamError = e.element;
        forEachListener([&](XmppStreamDelegate *d) { d->xmppStreamDidReceiveError(this, streamError); });
        if (!stillCurrent())
            return;
    }
    // Zeroed first, so the closeConnection() inside endAttempt() does not close a connection the
    // transport already ended.
    m_connection = 0; // the transport is done with it
    endAttempt(error);
}

void XmppStream::closeConnection()
{
    if (!m_connection)
        return;
    // Zeroing before close() makes every later report of this connection stale.
    m_connection = 0;
    m_transport->close();
}

void XmppStream::endAttempt(const Error &error)
{
    closeConnection();
    setState(State::Disconnected);
    m_secure = false;
    m_connectTimer.stop();
    m_keepAliveTimer.stop();
    // Unsent messages fail with the end's error, or with a generic disconnect error when there was
    // none (a told disconnect); queries always get the generic one.
    failUnsent(error ? error : makeStreamError(kXmppErrorDisconnected, QStringLiteral("The stream was disconnected.")));
    failPendingIqs(makeStreamError(kXmppErrorDisconnected, QStringLiteral("The stream was disconnected.")));
    if (error)
        kXmppStreamLog.info("disconnected from {}: {}", m_hostName, error.toString());
    // Posted rather than called, so listeners hear it on a later turn, once the stream is already
    // Disconnected.
    Event e{Event::Disconnected};
    e.error = error;
    postEvent(std::move(e));
}

void XmppStream::connectTimedOut()
{
    // The timer can still fire after the attempt ended or succeeded.
    if (m_state == State::Disconnected || m_state == State::Authenticated)
        return;
    kXmppStreamLog.error("no authenticated stream to {}:{} within {} ms", m_hostName, m_hostPort, m_connectTimeoutMs);
    // Nothing more of this attempt counts (a look-up answering now, a socket connecting now).
    closeConnection();
    QPointer<XmppStream> self(this);
    forEachListener([this](XmppStreamDelegate *d) { d->xmppStreamConnectDidTimeout(this); });
    // A listener that disconnected the stream has already ended the attempt.
    if (!self || m_state == State::Disconnected)
        return;
    endAttempt(makeStreamError(kXmppErrorConnectTimeout, QStringLiteral("The connection attempt timed out.")));
}

void XmppStream::disconnect()
{
    checkMainThread(kXmppStreamLog, "disconnect");
    // m_disconnecting blocks a nested disconnect() from an xmppStreamWasToldToDisconnect listener.
    if (m_state == State::Disconnected || m_disconnecting)
        return;
    m_disconnecting = true;
    QPointer<XmppStream> self(this);
    forEachListener([this](XmppStreamDelegate *d) { d->xmppStreamWasToldToDisconnect(this); });
    if (!self)
        return;
    m_disconnecting = false;
    if (m_state == State::Disconnected)
        return;
    // An authenticated connection writes what was sent (reported sent here) before the stream end.
    closeConnection();
    endAttempt(Error());
}

void XmppStream::failUnsent(const Error &error)
{
    while (!m_unsent.empty()) {
        QueuedSend s = std::move(m_unsent.front());
        m_unsent.pop_front();
        if (!s.isMessage)
            continue;
        Event e{Event::SendFailed};
        e.element = s.message.element();
        e.error = error;
        postEvent(std::move(e));
    }
}

void XmppStream::failPendingIqs(const Error &error)
{
    // Swapping the table out empties it at once, so an answer arriving later finds no entry;
    // resetting the timer stops its time-out.
    const auto pending = std::exchange(m_pendingIqs, {});
    for (const auto &p : pending) {
        p->timer.reset();
        Event e{Event::Call};
        e.call = [cb = p->callback, error] {
            if (cb)
                cb(XmlElement(), error);
        };
        postEvent(std::move(e));
    }
}

void XmppStream::sendElement(const XmlElement &stanza)
{
    checkMainThread(kXmppStreamLog, "sendElement");
    if (stanza.isNull())
        return;
    // Only elements named message get the hooks and send reporting.
    const bool isMessage = stanza.name() == QLatin1String("message");
    if (m_state != State::Authenticated || !m_connection) {
        if (isMessage) {
            Event e{Event::SendFailed};
            e.element = stanza;
            e.error = makeStreamError(kXmppErrorNotConnected, QStringLiteral("The stream is not connected."));
            postEvent(std::move(e));
        } else {
            kXmppStreamLog.debug("dropped a {} while not connected", stanza.name());
        }
        return;
    }
    chat::MessageStanza message;
    if (isMessage) {
        message = chat::MessageStanza(stanza);
        // false means a module deleted the stream, which ends the send.
        if (!forEachModule([&](XmppModule *m) { m->xmppStreamWillSendMessage(this, message); }))
            return;
        if (m_state != State::Authenticated || !m_connection) {
            sendElement(stanza); // the hooks took the stream down: reported as a failure
            return;
        }
    }
    // Queued before send(), so the entry is there whenever the transport reports the write.
    m_unsent.push_back(QueuedSend{isMessage, message});
    // Any stanza counts as traffic and spares the next keep-alive.
    m_sentSinceKeepAlive = true;
    m_transport->send(stanza);
}

QString XmppStream::sendIQ(XmlElement iq, int timeoutMs, IqCallback callback)
{
    checkMainThread(kXmppStreamLog, "sendIQ");
    // The caller's id is kept; otherwise one is generated and returned so the caller can recognise
    // the answer.
    QString id = iq.attribute(u"id");
    if (id.isEmpty()) {
        id = generateUUID();
        iq.setAttribute(QStringLiteral("id"), id);
    }
    // When not authenticated, the query is neither sent nor tracked; the callback gets
    // NotConnected on a later turn.
    if (m_state != State::Authenticated) {
        Event e{Event::Call};
        e.call = [callback] {
            if (callback)
                callback(XmlElement(),
                         makeStreamError(kXmppErrorNotConnected, QStringLiteral("The stream is not connected.")));
        };
        postEvent(std::move(e));
        return id;
    }
    auto pending = std::make_shared<PendingIq>();
    pending->to = iq.attribute(u"to");
    pending->callback = std::move(callback);
    if (timeoutMs > 0) {
        pending->timer = std::make_unique<QTimer>();
        pending->timer->setSingleShot(true);
        QObject::connect(pending->timer.get(), &QTimer::timeout, this, [this, id] {
            const auto p = m_pendingIqs.take(id);
            if (!p)
                return;
            // The timer sent this timeout, so it is released and deleted later rather than
            // destroyed inside its own signal.
            p->timer.release()->deleteLater();
            if (p->callback)
                p->callback(XmlElement(),
                            makeStreamError(kXmppErrorIqTimeout, QStringLiteral("No answer came in time.")));
        });
        pending->timer->start(timeoutMs);
    }
    // An id already waiting is replaced, and the earlier entry's callback is never called.
    m_pendingIqs.insert(id, pending);
    sendElement(iq);
    return id;
}

bool XmppStream::answerComesFromQueried(const QString &queried, const QString &from) const
{
    if (queried == from)
        return true;
    const Jid own = m_myJID;
    // A query with no address or to the own bare JID goes to the server, so an answer with no
    // from, or from the own bare JID, full JID or domain, is accepted.
    if (queried.isEmpty() || queried == own.bare())
        return from.isEmpty() || from == own.bare() || from == own.full() || from == own.domain;
    return false;
}

void XmppStream::handleIq(const XmlElement &iq)
{
    const QString type = iq.attribute(u"type");
    const QString id = iq.attribute(u"id");
    if (type == QLatin1String("result") || type == QLatin1String("error")) {
        if (auto it = m_pendingIqs.find(id);
            it != m_pendingIqs.end() && answerComesFromQueried((*it)->to, iq.attribute(u"from"))) {
            const auto p = *it;
            m_pendingIqs.erase(it);
            p->timer.reset();
            if (p->callback)
                p->callback(iq, Error());
            return;
        }
        forEachListener([&](XmppStreamDelegate *d) { d->xmppStreamDidReceiveIQ(this, iq); });
        return;
    }
    // Only get and set queries need a reply; any other type is ignored.
    if (type != QLatin1String("get") && type != QLatin1String("set"))
        return;
    QPointer<XmppStream> self(this);
    bool handled = false;
    // The listener is called before the ||, so every listener is asked, even after one claimed the
    // query.
    forEachListener([&](XmppStreamDelegate *d) { handled = d->xmppStreamDidReceiveIQ(this, iq) || handled; });
    if (self && !handled)
        sendElement(makeIQErrorReply(iq, QStringLiteral("service-unavailable")));
}

void XmppStream::handleStanza(const XmlElement &stanza)
{
    const QString name = stanza.name();
    if (name == QLatin1String("message")) {
        const chat::MessageStanza message(stanza);
        // Delegates hear the message only if the stream survived the modules' receive hook.
        if (!forEachModule([&](XmppModule *m) { m->xmppStreamWillReceiveMessage(this, message); }))
            return;
        forEachListener([&](XmppStreamDelegate *d) { d->xmppStreamDidReceiveMessage(this, message); });
    } else if (name == QLatin1String("presence")) {
        forEachListener([&](XmppStreamDelegate *d) { d->xmppStreamDidReceivePresence(this, stanza); });
    } else if (name == QLatin1String("iq")) {
        handleIq(stanza);
    }
}

void XmppStream::sendKeepAlive()
{
    // The timer stops itself when there is no authenticated connection; the Connected event
    // restarts it.
    if (m_state != State::Authenticated || !m_connection) {
        m_keepAliveTimer.stop();
        return;
    }
    // With 120000 ms, a stanza sent during an interval spares that tick's space; the next quiet
    // interval sends one.
    if (!m_sentSinceKeepAlive)
        m_transport->sendKeepAlive();
    m_sentSinceKeepAlive = false;
}

void XmppStream::registerModule(XmppModule *module)
{
    checkMainThread(kXmppStreamLog, "registerModule");
    // Null and duplicate registrations are ignored.
    if (module && std::find(m_modules.begin(), m_modules.end(), module) == m_modules.end())
        m_modules.push_back(module);
}

void XmppStream::unregisterModule(XmppModule *module)
{
    checkMainThread(kXmppStreamLog, "unregisterModule");
    m_modules.erase(std::remove(m_modules.begin(), m_modules.end(), module), m_modules.end());
}

// ---------------------------------------------------------------------------------------------------------

QString stanzaErrorCondition(const XmlElement &stanza)
{
    // The error child is looked up in the stanza's own namespace.
    const XmlElement error = stanza.firstChild(u"error", stanza.namespaceUri());
    if (error.isNull())
        return QString();
    for (const XmlElement &c : error.children())
        if (c.namespaceUri() == kStanzaErrorNs && c.name() != QLatin1String("text"))
            return c.name();
    return QString();
}

XmlElement makePresence(const QString &type, const QString &to)
{
    XmlElement p(QStringLiteral("presence"), kJabberClientNs);
    if (!to.isEmpty())
        p.setAttribute(QStringLiteral("to"), to);
    if (!type.isEmpty())
        p.setAttribute(QStringLiteral("type"), type);
    return p;
}

XmlElement makeIQ(const QString &type, const QString &to, const QString &id, const XmlElement &child)
{
    XmlElement iq(QStringLiteral("iq"), kJabberClientNs);
    if (!to.isEmpty())
        iq.setAttribute(QStringLiteral("to"), to);
    iq.setAttribute(QStringLiteral("type"), type);
    // An empty id gets a fresh one.
    iq.setAttribute(QStringLiteral("id"), id.isEmpty() ? XmppStream::generateUUID() : id);
    if (!child.isNull())
        iq.appendChild(child);
    return iq;
}

XmlElement makeIQErrorReply(const XmlElement &iq, const QString &condition, const QString &errorType)
{
    // The reply goes back to the query's sender, with the query's id.
    XmlElement reply = makeIQ(QStringLiteral("error"), iq.attribute(u"from"), iq.attribute(u"id"));
    XmlElement error(QStringLiteral("error"), kJabberClientNs);
    error.setAttribute(QStringLiteral("type"), errorType);
    error.appendChild(XmlElement(condition, kStanzaErrorNs));
    reply.appendChild(error);
    return reply;
}

XmlElement makeIQResult(const XmlElement &iq, const XmlElement &child)
{
    return makeIQ(QStringLiteral("result"), iq.attribute(u"from"), iq.attribute(u"id"), child);
}

Error answerError(const XmlElement &answer, const Error &error)
{
    // A transport or time-out error wins; otherwise the condition names the error, or "unknown"
    // when there is none.
    if (error)
        return error;
    const QString condition = stanzaErrorCondition(answer);
    return Error(kXmppErrorDomain, kXmppErrorIqError,
                 QStringLiteral("The server answered with an error (%1).")
                     .arg(condition.isEmpty() ? QStringLiteral("unknown") : condition));
}

} // namespace tarnel::xmpp
