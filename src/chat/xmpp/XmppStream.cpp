#include "chat/xmpp/XmppStream.h"

#include "chat/xmpp/StropheElement.h"
#include "chat/xmpp/StropheWatchdog.h"
#include "chat/xmpp/XmppModule.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/net/TlsTrust.h"

#include <QDir>
#include <QHostAddress>
#include <QHostInfo>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QUuid>

#include <strophe.h>

#include <cstring>
#include <mutex>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tarnel::xmpp {
namespace {

const Logger kXmppStreamLog("XMPPStream");

// libstrophe's read size, and the turns it takes to drain the biggest TLS record (16 KiB) with it.
constexpr int kLibraryReadSize = 4096;
constexpr int kRunsAfterInput = 3;
// Rounds of sending what listeners sent in reply within one pump.
constexpr int kMaxFlushRounds = 8;
// Bounds one pump so a flood of input cannot starve the rest of the main loop; the rest follows next turn.
constexpr int kMaxRunsPerPump = 64;
// libstrophe's own timers (the clean close) and a safety net for input the notifiers cannot see.
constexpr int kTickIntervalMs = 250;

void initializeLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { xmpp_initialize(); });
}

Error makeError(int code, const QString &text) { return Error(kXmppErrorDomain, code, text); }

// The file libstrophe reads the extra trusted CAs from: the certificates of the "trusted CA file" setting,
// rewritten as PEM (the setting may name a DER file). Null when there are none.
QString trustedCaBundle()
{
    const QList<QSslCertificate> extra = net::trustedExtraCertificates();
    if (extra.isEmpty())
        return QString();
    QByteArray pem;
    for (const QSslCertificate &c : extra)
        pem += c.toPem();
    const QString path = QDir(Paths::cacheDir()).filePath(QStringLiteral("xmpp-trusted-ca.pem"));
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == pem)
        return path;
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(pem) != pem.size() || !f.commit()) {
        kXmppStreamLog.error("cannot write the trusted CA bundle {}; only the system CAs are trusted", path);
        return QString();
    }
    return path;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------

struct XmppStream::Link {
    quint64 id = 0;
    XmppStream *stream = nullptr;  // null once the stream let go of it (it is then only being closed)
    struct Context *context = nullptr;
    xmpp_conn_t *conn = nullptr;
    int fd = -1;
    bool closed = false;           // libstrophe reported the end
    bool sawSocket = false;
    bool sawSecure = false;
    QString certError;             // why the server certificate was refused
    QString libraryError;          // the last error line of libstrophe while this was the current connection
    bool authFailed = false;
    quint64 watchdog = 0;
    std::unique_ptr<QSocketNotifier> readNotifier;
    std::unique_ptr<QSocketNotifier> writeNotifier;
};

struct XmppStream::Context {
    XmppStream *owner = nullptr;
    xmpp_ctx_t *ctx = nullptr;
    xmpp_log_t log{};
    std::vector<std::unique_ptr<Link>> links;
};

struct XmppStream::Event {
    enum Type { SocketConnected, Secured, Connected, Ended, Stanza, SendFailed, MessageSent, Disconnected, Call };
    Event(Type t, quint64 link = 0) : type(t), linkId(link) {}
    Type type;
    quint64 linkId = 0;
    XmlElement element;
    Error error;
    int libraryErrorCode = 0;
    bool hasStreamError = false;
    QString streamErrorText;
    XmlElement streamError;
    std::function<void()> call;
};

struct XmppStream::PendingIq {
    QString to;
    IqCallback callback;
    std::unique_ptr<QTimer> timer;
};

struct XmppStream::QueuedSend {
    bool isMessage = false;
    chat::MessageStanza message;
};

// The context whose connections libstrophe is running right now (main thread only). The certificate
// callback learns nothing else about whose handshake it judges, and handshakes only happen in there.
XmppStream::Context *g_running = nullptr;

struct RunningScope {
    explicit RunningScope(XmppStream::Context *c) : previous(g_running) { g_running = c; }
    ~RunningScope() { g_running = previous; }
    XmppStream::Context *previous;
};

// The C callbacks of libstrophe. They only record what happened; the stream acts on it in its own turn.
struct StropheCallbacks {
    static QHash<xmpp_conn_t *, XmppStream::Link *> &registry()
    {
        static QHash<xmpp_conn_t *, XmppStream::Link *> links;  // main thread only
        return links;
    }

    static void noteProgress(XmppStream::Link *link)
    {
        if (!link->stream || link->closed || !link->conn)
            return;
        if (!link->sawSocket && xmpp_conn_is_connected(link->conn)) {
            link->sawSocket = true;
            link->stream->postEvent({XmppStream::Event::SocketConnected, link->id});
        }
        if (!link->sawSecure && xmpp_conn_is_secured(link->conn)) {
            link->sawSecure = true;
            link->stream->postEvent({XmppStream::Event::Secured, link->id});
        }
    }

    static void onConnection(xmpp_conn_t *, xmpp_conn_event_t event, int error, xmpp_stream_error_t *streamError,
                             void *userdata)
    {
        auto *link = static_cast<XmppStream::Link *>(userdata);
        if (event == XMPP_CONN_DISCONNECT || event == XMPP_CONN_FAIL)
            link->closed = true;
        if (!link->stream)
            return;
        if (event == XMPP_CONN_CONNECT) {
            noteProgress(link);
            link->stream->postEvent({XmppStream::Event::Connected, link->id});
            return;
        }
        if (event != XMPP_CONN_DISCONNECT && event != XMPP_CONN_FAIL)
            return;
        XmppStream::Event e{XmppStream::Event::Ended, link->id};
        e.libraryErrorCode = error;
        if (streamError) {
            e.hasStreamError = true;
            e.streamErrorText = streamError->text ? QString::fromUtf8(streamError->text) : QString();
            if (streamError->stanza)
                e.streamError = elementFromStropheStanza(streamError->stanza, QStringLiteral("http://etherx.jabber.org/streams"));
        }
        link->stream->postEvent(std::move(e));
    }

    static int onStanza(xmpp_conn_t *, xmpp_stanza_t *stanza, void *userdata)
    {
        auto *link = static_cast<XmppStream::Link *>(userdata);
        if (!link->stream || link->closed)
            return 1;
        const char *name = xmpp_stanza_get_name(stanza);
        if (!name || (std::strcmp(name, "message") && std::strcmp(name, "presence") && std::strcmp(name, "iq")))
            return 1;
        XmppStream::Event e{XmppStream::Event::Stanza, link->id};
        e.element = elementFromStropheStanza(stanza, kJabberClientNs);
        if (e.element.isNull()) {
            // Nothing we send or read nests that deep; a peer that does only wants to exhaust our stack.
            kXmppStreamLog.warn("dropped a received {} nested too deeply (more than {} levels)", name, XmlElement::kMaxDepth);
            return 1;
        }
        link->stream->postEvent(std::move(e));
        ++link->stream->m_stanzasThisRun;
        return 1;
    }

    static int onCertificateFailure(const xmpp_tlscert_t *cert, const char *errormsg)
    {
        // Nothing that fails verification is ever accepted; this only keeps the reason for the report.
        XmppStream::Link *link = registry().value(xmpp_tlscert_get_conn(cert));
        if (!link && g_running && g_running->owner)
            link = g_running->owner->m_link;
        if (link && link->certError.isEmpty())
            link->certError = QString::fromUtf8(errormsg ? errormsg : "certificate verification failed");
        return 0;
    }

    static int onSocket(xmpp_conn_t *conn, void *sock)
    {
        const int fd = *static_cast<int *>(sock);
        if (XmppStream::Link *link = registry().value(conn))
            link->fd = fd;
        // Stanzas are small and a chat waits for each answer: no holding back of small writes.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return xmpp_sockopt_cb_keepalive(conn, sock);
    }

    static void onLog(void *userdata, xmpp_log_level_t level, const char *area, const char *msg)
    {
        // Only warnings and errors, and never a line that carries protocol text: libstrophe's debug lines
        // include what is sent, the authentication exchange among it.
        if (level < XMPP_LEVEL_WARN || !msg)
            return;
        const QString text = QString::fromUtf8(msg);
        if (text.contains(QLatin1Char('<')))
            return;
        auto *context = static_cast<XmppStream::Context *>(userdata);
        if (level == XMPP_LEVEL_ERROR) {
            kXmppStreamLog.warn("libstrophe {}: {}", area ? area : "", text);
            if (context->owner && context->owner->m_link) {
                XmppStream::Link *link = context->owner->m_link;
                link->libraryError = text;
                if (area && !std::strcmp(area, "auth") && !text.contains(QLatin1String("TLS")))
                    link->authFailed = true;
            }
        } else {
            kXmppStreamLog.debug("libstrophe {}: {}", area ? area : "", text);
        }
    }
};

// ---------------------------------------------------------------------------------------------------------

XmppStream::XmppStream(QObject *parent) : QObject(parent), m_ctx(std::make_unique<Context>())
{
    initializeLibrary();
    m_ctx->owner = this;
    m_ctx->log.handler = &StropheCallbacks::onLog;
    m_ctx->log.userdata = m_ctx.get();
    m_ctx->ctx = xmpp_ctx_new(nullptr, &m_ctx->log);

    m_connectTimer.setSingleShot(true);
    QObject::connect(&m_connectTimer, &QTimer::timeout, this, &XmppStream::connectTimedOut);
    m_tickTimer.setInterval(kTickIntervalMs);
    QObject::connect(&m_tickTimer, &QTimer::timeout, this, &XmppStream::pump);
    m_keepAliveTimer.setInterval(kDefaultKeepAliveIntervalMs);
    QObject::connect(&m_keepAliveTimer, &QTimer::timeout, this, &XmppStream::sendKeepAlive);
}

XmppStream::~XmppStream()
{
    if (m_lookupId >= 0)
        QHostInfo::abortHostLookup(m_lookupId);
    for (XmppModule *m : std::vector<XmppModule *>(m_modules))
        m->m_stream = nullptr;
    m_modules.clear();
    m_link = nullptr;
    // A stream end queued by disconnect() goes out before the sockets close.
    for (int i = 0; i < 8; ++i) {
        bool queued = false;
        for (const auto &l : m_ctx->links)
            queued = queued || (!l->closed && l->conn && xmpp_conn_send_queue_len(l->conn) > 0);
        if (!queued)
            break;
        for (auto &l : m_ctx->links)
            l->stream = nullptr;
        RunningScope running(m_ctx.get());
        xmpp_run_once(m_ctx->ctx, 0);
    }
    for (auto &l : m_ctx->links) {
        l->stream = nullptr;
        StropheWatchdog::disarm(l->watchdog);
        l->readNotifier.reset();
        l->writeNotifier.reset();
        StropheCallbacks::registry().remove(l->conn);
        xmpp_conn_release(l->conn);
    }
    m_ctx->links.clear();
    xmpp_ctx_free(m_ctx->ctx);
}

void XmppStream::setKeepAliveInterval(int ms)
{
    m_keepAliveTimer.setInterval(ms > 0 ? ms : kDefaultKeepAliveIntervalMs);
}

QString XmppStream::generateUUID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

bool XmppStream::connect(const QString &password, int timeoutMs, Error *error)
{
    auto refuse = [error](int code, const QString &text) {
        if (error)
            *error = makeError(code, text);
        return false;
    };
    if (m_state != State::Disconnected)
        return refuse(kXmppErrorInvalidState, QStringLiteral("Attempting to connect while already connected or connecting."));
    if (m_hostName.isEmpty() || m_myJID.domain.isEmpty() || m_myJID.user.isEmpty() || password.isEmpty())
        return refuse(kXmppErrorInvalidParameter, QStringLiteral("The host, the JID or the password is missing."));

    m_password = password;
    m_connectTimeoutMs = timeoutMs > 0 ? timeoutMs : kDefaultConnectTimeoutMs;
    m_secure = false;
    m_connectedHost.clear();
    setState(State::Connecting);
    m_connectTimer.start(m_connectTimeoutMs);

    QPointer<XmppStream> self(this);
    forEachListener([this](XmppStreamDelegate *d) { d->xmppStreamWillConnect(this); });
    if (!self || m_state != State::Connecting)
        return true;

    QHostAddress literal;
    if (literal.setAddress(m_hostName)) {
        m_addresses = {literal.toString()};
        QMetaObject::invokeMethod(this, [this, id = ++m_attempt] {
            if (id == m_attempt && m_state == State::Connecting && !m_link)
                tryNextAddress();
        }, Qt::QueuedConnection);
    } else {
        const quint64 attempt = ++m_attempt;
        m_lookupId = QHostInfo::lookupHost(m_hostName, this, [this, attempt](const QHostInfo &info) {
            if (attempt != m_attempt)
                return;
            m_lookupId = -1;
            QStringList addresses;
            for (const QHostAddress &a : info.addresses())
                addresses.append(a.toString());
            resolved(addresses, info.error() == QHostInfo::NoError ? QString() : info.errorString());
        });
    }
    return true;
}

bool XmppStream::reconnect(Error *error)
{
    return connect(m_password, m_connectTimeoutMs, error);
}

void XmppStream::resolved(const QStringList &addresses, const QString &errorText)
{
    if (m_state != State::Connecting)
        return;
    if (addresses.isEmpty()) {
        kXmppStreamLog.error("cannot resolve {}: {}", m_hostName, errorText.isEmpty() ? QStringLiteral("no address") : errorText);
        endAttempt(makeError(kXmppErrorHostLookup, QStringLiteral("The host %1 could not be found.").arg(m_hostName)));
        return;
    }
    m_addresses = addresses;
    tryNextAddress();
}

void XmppStream::tryNextAddress()
{
    while (!m_addresses.isEmpty()) {
        const QString address = m_addresses.takeFirst();
        if (startConnection(address))
            return;
    }
    endAttempt(m_lastConnectError ? m_lastConnectError
                                  : makeError(kXmppErrorSocket, QStringLiteral("Could not connect to %1.").arg(m_hostName)));
}

bool XmppStream::startConnection(const QString &address)
{
    auto owned = std::make_unique<Link>();
    Link *link = owned.get();
    link->id = ++m_nextLinkId;
    link->stream = this;
    link->context = m_ctx.get();
    link->conn = xmpp_conn_new(m_ctx->ctx);
    if (!link->conn)
        return false;
    StropheCallbacks::registry().insert(link->conn, link);
    m_ctx->links.push_back(std::move(owned));

    // TLS before anything else, and no stream management: delivery is the resend module's business.
    xmpp_conn_set_flags(link->conn, XMPP_CONN_FLAG_MANDATORY_TLS | XMPP_CONN_FLAG_DISABLE_SM);
    const QByteArray jid = m_myJID.full().toUtf8();
    const QByteArray pass = m_password.toUtf8();
    xmpp_conn_set_jid(link->conn, jid.constData());
    xmpp_conn_set_pass(link->conn, pass.constData());
    const QString bundle = trustedCaBundle();
    if (!bundle.isEmpty())
        xmpp_conn_set_cafile(link->conn, QFile::encodeName(bundle).constData());
    xmpp_conn_set_certfail_handler(link->conn, &StropheCallbacks::onCertificateFailure);
    xmpp_conn_set_sockopt_callback(link->conn, &StropheCallbacks::onSocket);
    xmpp_handler_add(link->conn, &StropheCallbacks::onStanza, nullptr, nullptr, nullptr, link);

    m_link = link;
    const QByteArray host = address.toUtf8();
    const int rc = xmpp_connect_client(link->conn, host.constData(), m_hostPort, &StropheCallbacks::onConnection, link);
    if (rc != XMPP_EOK || link->fd < 0) {
        kXmppStreamLog.error("cannot open a connection to {}:{} (libstrophe {})", address, m_hostPort, rc);
        m_lastConnectError = makeError(kXmppErrorSocket, QStringLiteral("Could not connect to %1.").arg(m_hostName));
        m_link = nullptr;
        releaseLink(link);
        return false;
    }
    m_connectedHost = address;
    const int left = m_connectTimer.isActive() ? m_connectTimer.remainingTime() : m_connectTimeoutMs;
    link->watchdog = StropheWatchdog::arm(link->fd, QDeadlineTimer(qMax(1, left)));
    link->readNotifier = std::make_unique<QSocketNotifier>(link->fd, QSocketNotifier::Read);
    QObject::connect(link->readNotifier.get(), &QSocketNotifier::activated, this, &XmppStream::pump);
    link->writeNotifier = std::make_unique<QSocketNotifier>(link->fd, QSocketNotifier::Write);
    QObject::connect(link->writeNotifier.get(), &QSocketNotifier::activated, this, &XmppStream::pump);
    if (!m_tickTimer.isActive())
        m_tickTimer.start();
    schedulePump();
    return true;
}

void XmppStream::releaseLink(Link *link)
{
    StropheWatchdog::disarm(link->watchdog);
    link->watchdog = 0;
    link->stream = nullptr;
    link->readNotifier.reset();
    link->writeNotifier.reset();
    StropheCallbacks::registry().remove(link->conn);
    // A connection that is still open is closed at once; its callback sees a link that is let go of.
    xmpp_conn_release(link->conn);
    link->conn = nullptr;
    auto &links = m_ctx->links;
    links.erase(std::remove_if(links.begin(), links.end(), [link](const auto &l) { return l.get() == link; }),
                links.end());
}

void XmppStream::reapClosedLinks()
{
    std::vector<Link *> done;
    for (auto &l : m_ctx->links)
        if (l->closed && !l->stream)
            done.push_back(l.get());
    for (Link *l : done)
        releaseLink(l);
    if (m_ctx->links.empty())
        m_tickTimer.stop();
}

int XmppStream::pendingInput() const
{
    int total = 0;
    for (const auto &l : m_ctx->links) {
        if (l->fd < 0 || l->closed)
            continue;
        int n = 0;
        if (::ioctl(l->fd, FIONREAD, &n) == 0 && n > 0)
            total += n;
    }
    return total;
}

void XmppStream::pump()
{
    m_pumpQueued = false;
    if (m_pumping || m_inPump || m_ctx->links.empty())
        return;
    QPointer<XmppStream> self(this);
    m_inPump = true;
    // What the listeners send while they hear this turn's events goes out in the same turn.
    for (int round = 0; round < kMaxFlushRounds; ++round) {
        m_flushWanted = false;
        m_pumping = true;
        runLibrary();
        if (m_link && m_link->conn)
            reconcileSendQueue(m_link->conn);
        reapClosedLinks();
        updateNotifiers();
        m_pumping = false;
        dispatchEvents();
        if (!self)
            return;
        if (!m_flushWanted || m_ctx->links.empty())
            break;
    }
    m_inPump = false;
    if (m_flushWanted) {
        m_flushWanted = false;
        schedulePump();
    }
}

void XmppStream::runLibrary()
{
    // libstrophe reads at most 4 KiB per turn. A TLS record can hold 16 KiB, and what it decrypted but did
    // not hand over yet sits inside OpenSSL, where neither select() nor the socket notifier sees it. So after
    // input that may have left such bytes (much input at once, or input that did not finish a stanza, which
    // also covers a record arriving in pieces), it runs a few more turns to drain them.
    bool mayHoldDecrypted = m_partialRecord;
    qint64 consumedThisPump = 0;
    int budget = 0;
    int before = pendingInput();
    for (int i = 0; i < kMaxRunsPerPump; ++i) {
        m_stanzasThisRun = 0;
        {
            RunningScope running(m_ctx.get());
            xmpp_run_once(m_ctx->ctx, 0);
        }
        if (m_link)
            StropheCallbacks::noteProgress(m_link);
        const int after = pendingInput();
        const int consumed = qMax(0, before - after);
        before = after;
        if (consumed > 0) {
            consumedThisPump += consumed;
            m_partialRecord = m_stanzasThisRun == 0;
            if (m_partialRecord || consumedThisPump >= kLibraryReadSize)
                mayHoldDecrypted = true;
        }
        if ((consumed > 0 || m_stanzasThisRun > 0) && mayHoldDecrypted)
            budget = kRunsAfterInput;
        if (after > 0)
            continue;
        if (budget-- > 0)
            continue;
        return;
    }
    schedulePump();  // a flood of input: the rest on the next turn, so the main loop keeps breathing
}

void XmppStream::schedulePump()
{
    if (m_pumpQueued)
        return;
    m_pumpQueued = true;
    QMetaObject::invokeMethod(this, &XmppStream::pump, Qt::QueuedConnection);
}

void XmppStream::updateNotifiers()
{
    for (auto &l : m_ctx->links) {
        if (!l->writeNotifier || !l->conn)
            continue;
        // Writable is only news while the TCP connection is being made or libstrophe has bytes to write.
        const bool wantWrite = !l->closed && (xmpp_conn_is_connecting(l->conn) || xmpp_conn_send_queue_len(l->conn) > 0);
        l->writeNotifier->setEnabled(wantWrite);
        l->readNotifier->setEnabled(!l->closed);
    }
}

void XmppStream::reconcileSendQueue(xmpp_conn_t *conn)
{
    const size_t queued = size_t(qMax(0, xmpp_conn_send_queue_len(conn)));
    while (m_unsent.size() > queued) {
        QueuedSend s = std::move(m_unsent.front());
        m_unsent.pop_front();
        if (s.isMessage) {
            Event e{Event::MessageSent};
            e.element = s.message.element();
            postEvent(std::move(e));
        }
    }
}

void XmppStream::postEvent(Event event)
{
    m_events.push_back(std::move(event));
    if (!m_pumping)
        scheduleDispatch();
}

void XmppStream::scheduleDispatch()
{
    if (m_dispatchQueued || m_dispatching)
        return;
    m_dispatchQueued = true;
    QMetaObject::invokeMethod(this, [this] {
        m_dispatchQueued = false;
        dispatchEvents();
    }, Qt::QueuedConnection);
}

void XmppStream::dispatchEvents()
{
    if (m_dispatching)
        return;
    QPointer<XmppStream> self(this);
    m_dispatching = true;
    while (!m_events.empty()) {
        Event e = std::move(m_events.front());
        m_events.pop_front();
        handleEvent(e);
        if (!self)
            return;
    }
    m_dispatching = false;
    if (m_flushWanted && !m_inPump) {
        m_flushWanted = false;
        schedulePump();
    }
}

template <typename F> bool XmppStream::forEachModule(F &&f)
{
    QPointer<XmppStream> self(this);
    const std::vector<XmppModule *> modules = m_modules;
    for (XmppModule *m : modules) {
        if (!self)
            return false;
        if (std::find(m_modules.begin(), m_modules.end(), m) != m_modules.end())
            f(m);
    }
    return bool(self);
}

template <typename F> void XmppStream::forEachListener(F &&f)
{
    if (forEachModule([&](XmppModule *m) { f(m); }))
        m_delegates.forEach([&](XmppStreamDelegate *d) { f(d); });
}

void XmppStream::handleEvent(Event &e)
{
    const bool current = m_link && e.linkId == m_link->id;
    switch (e.type) {
    case Event::SocketConnected:
        if (!current)
            return;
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
        m_connectTimer.stop();
        StropheWatchdog::disarm(m_link->watchdog);
        m_link->watchdog = 0;
        setState(State::Authenticated);
        m_sentSinceKeepAlive = false;
        m_keepAliveTimer.start();
        forEachListener([this](XmppStreamDelegate *d) { d->xmppStreamDidAuthenticate(this); });
        return;
    case Event::Ended:
        if (current)
            connectionEnded(e);
        return;
    case Event::Stanza:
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

void XmppStream::connectionEnded(Event &e)
{
    Link *link = m_link;
    const bool wasAuthenticated = m_state == State::Authenticated;
    const bool reachedSocket = link->sawSocket;
    Error error;
    if (link->watchdog && StropheWatchdog::hasFired(link->watchdog)) {
        // Cut by the watchdog at the connect deadline (the main thread was held in the TLS handshake).
        error = makeError(kXmppErrorConnectTimeout, QStringLiteral("The connection attempt timed out."));
        QPointer<XmppStream> self(this);
        forEachListener([this](XmppStreamDelegate *d) { d->xmppStreamConnectDidTimeout(this); });
        if (!self || m_link != link)
            return;
    } else if (!link->certError.isEmpty()) {
        kXmppStreamLog.error("the certificate of {} was refused: {}", m_hostName, link->certError);
        error = makeError(kXmppErrorCertificate,
                          QStringLiteral("The server certificate is not trusted for %1: %2").arg(m_myJID.domain, link->certError));
    } else if (link->authFailed && !wasAuthenticated) {
        error = makeError(kXmppErrorAuthentication, QStringLiteral("The server refused the user name or the password."));
        QPointer<XmppStream> self(this);
        forEachListener([&](XmppStreamDelegate *d) { d->xmppStreamDidNotAuthenticate(this, error); });
        if (!self || m_link != link)
            return;  // a listener disconnected (or went away); that was the end of it
    } else if (e.hasStreamError) {
        QPointer<XmppStream> self(this);
        const XmlElement streamError = e.streamError;
        forEachListener([&](XmppStreamDelegate *d) { d->xmppStreamDidReceiveError(this, streamError); });
        if (!self || m_link != link)
            return;
        error = makeError(kXmppErrorStreamError,
                          e.streamErrorText.isEmpty() ? QStringLiteral("The server ended the stream.") : e.streamErrorText);
    } else if (!reachedSocket) {
        error = makeError(kXmppErrorSocket, QStringLiteral("Could not connect to %1 port %2%3")
                                                .arg(m_connectedHost)
                                                .arg(m_hostPort)
                                                .arg(e.libraryErrorCode ? QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(e.libraryErrorCode))
                                                                        : QStringLiteral(".")));
    } else if (e.libraryErrorCode != 0) {
        error = makeError(kXmppErrorSocket, QString::fromLocal8Bit(std::strerror(e.libraryErrorCode)));
    } else if (!wasAuthenticated) {
        error = makeError(kXmppErrorNegotiation, link->libraryError.isEmpty()
                                                     ? QStringLiteral("The server closed the connection.")
                                                     : link->libraryError);
    }

    m_link = nullptr;
    releaseLink(link);
    if (!reachedSocket && m_state == State::Connecting && !m_addresses.isEmpty()) {
        // The TCP connection failed: the next address of the host, if any, while time is left.
        m_lastConnectError = error;
        tryNextAddress();
        return;
    }
    endAttempt(error);
}

void XmppStream::endAttempt(const Error &error)
{
    if (m_link) {
        Link *link = m_link;
        m_link = nullptr;
        releaseLink(link);
    }
    m_addresses.clear();
    m_lastConnectError = Error();
    setState(State::Disconnected);
    m_secure = false;
    m_connectTimer.stop();
    m_keepAliveTimer.stop();
    failUnsent(error ? error : makeError(kXmppErrorDisconnected, QStringLiteral("The stream was disconnected.")));
    failPendingIqs(makeError(kXmppErrorDisconnected, QStringLiteral("The stream was disconnected.")));
    if (error)
        kXmppStreamLog.info("disconnected from {}: {}", m_hostName, error.toString());
    Event e{Event::Disconnected};
    e.error = error;
    postEvent(std::move(e));
}

void XmppStream::connectTimedOut()
{
    if (m_state == State::Disconnected || m_state == State::Authenticated)
        return;
    kXmppStreamLog.error("no authenticated stream to {}:{} within {} ms", m_hostName, m_hostPort, m_connectTimeoutMs);
    ++m_attempt;
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    QPointer<XmppStream> self(this);
    forEachListener([this](XmppStreamDelegate *d) { d->xmppStreamConnectDidTimeout(this); });
    if (!self || m_state == State::Disconnected)
        return;
    endAttempt(makeError(kXmppErrorConnectTimeout, QStringLiteral("The connection attempt timed out.")));
}

void XmppStream::disconnect()
{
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
    ++m_attempt;
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    if (Link *link = m_link) {
        m_link = nullptr;
        if (m_state == State::Authenticated && !link->closed && xmpp_conn_is_connected(link->conn)) {
            // Let what was sent go out before the stream end; the connection then closes on its own
            // (libstrophe waits for the server's stream end, at most two seconds).
            link->stream = nullptr;
            for (int i = 0; i < 8 && xmpp_conn_send_queue_len(link->conn) > 0 && !link->closed; ++i) {
                RunningScope running(m_ctx.get());
                xmpp_run_once(m_ctx->ctx, 0);
            }
            reconcileSendQueue(link->conn);
            if (!link->closed)
                xmpp_disconnect(link->conn);
            StropheWatchdog::disarm(link->watchdog);
            link->watchdog = 0;
            if (!m_tickTimer.isActive())
                m_tickTimer.start();
            schedulePump();
        } else {
            releaseLink(link);
        }
    }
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
    if (stanza.isNull())
        return;
    const bool isMessage = stanza.name() == QLatin1String("message");
    if (m_state != State::Authenticated || !m_link) {
        if (isMessage) {
            Event e{Event::SendFailed};
            e.element = stanza;
            e.error = makeError(kXmppErrorNotConnected, QStringLiteral("The stream is not connected."));
            postEvent(std::move(e));
        } else {
            kXmppStreamLog.debug("dropped a {} while not connected", stanza.name());
        }
        return;
    }
    chat::MessageStanza message;
    if (isMessage) {
        message = chat::MessageStanza(stanza);
        if (!forEachModule([&](XmppModule *m) { m->xmppStreamWillSendMessage(this, message); }))
            return;
        if (m_state != State::Authenticated || !m_link) {
            sendElement(stanza);  // the hooks took the stream down: reported as a failure
            return;
        }
    }
    const QByteArray bytes = stanza.toUtf8(kJabberClientNs);
    xmpp_send_raw(m_link->conn, bytes.constData(), size_t(bytes.size()));
    m_unsent.push_back(QueuedSend{isMessage, message});
    m_sentSinceKeepAlive = true;
    requestFlush();
}

void XmppStream::requestFlush()
{
    if (m_inPump || m_dispatching)
        m_flushWanted = true;  // written at the end of the current turn
    else
        schedulePump();
}

QString XmppStream::sendIQ(XmlElement iq, int timeoutMs, IqCallback callback)
{
    QString id = iq.attribute(u"id");
    if (id.isEmpty()) {
        id = generateUUID();
        iq.setAttribute(QStringLiteral("id"), id);
    }
    if (m_state != State::Authenticated) {
        Event e{Event::Call};
        e.call = [callback] {
            if (callback)
                callback(XmlElement(), makeError(kXmppErrorNotConnected, QStringLiteral("The stream is not connected.")));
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
            p->timer.release()->deleteLater();
            if (p->callback)
                p->callback(XmlElement(), makeError(kXmppErrorIqTimeout, QStringLiteral("No answer came in time.")));
        });
        pending->timer->start(timeoutMs);
    }
    m_pendingIqs.insert(id, pending);
    sendElement(iq);
    return id;
}

bool XmppStream::answerComesFromQueried(const QString &queried, const QString &from) const
{
    if (queried == from)
        return true;
    const Jid own = m_myJID;
    if (queried.isEmpty() || queried == own.bare())
        return from.isEmpty() || from == own.bare() || from == own.full() || from == own.domain;
    return false;
}

void XmppStream::handleIq(const XmlElement &iq)
{
    const QString type = iq.attribute(u"type");
    const QString id = iq.attribute(u"id");
    if (type == QLatin1String("result") || type == QLatin1String("error")) {
        if (auto it = m_pendingIqs.find(id); it != m_pendingIqs.end() && answerComesFromQueried((*it)->to, iq.attribute(u"from"))) {
            const auto p = *it;
            m_pendingIqs.erase(it);
            p->timer.reset();
            if (p->callback)
                p->callback(iq, Error());
            return;
        }
        if (id.startsWith(QLatin1String("_xmpp_")))
            return;  // libstrophe's own set-up queries
        forEachListener([&](XmppStreamDelegate *d) { d->xmppStreamDidReceiveIQ(this, iq); });
        return;
    }
    if (type != QLatin1String("get") && type != QLatin1String("set"))
        return;
    QPointer<XmppStream> self(this);
    bool handled = false;
    forEachListener([&](XmppStreamDelegate *d) { handled = d->xmppStreamDidReceiveIQ(this, iq) || handled; });
    if (self && !handled)
        sendElement(makeIQErrorReply(iq, QStringLiteral("service-unavailable")));
}

void XmppStream::handleStanza(const XmlElement &stanza)
{
    const QString name = stanza.name();
    if (name == QLatin1String("message")) {
        const chat::MessageStanza message(stanza);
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
    if (m_state != State::Authenticated || !m_link) {
        m_keepAliveTimer.stop();
        return;
    }
    if (!m_sentSinceKeepAlive) {
        xmpp_send_raw(m_link->conn, " ", 1);
        m_unsent.push_back(QueuedSend{});
        requestFlush();
    }
    m_sentSinceKeepAlive = false;
}

void XmppStream::registerModule(XmppModule *module)
{
    if (module && std::find(m_modules.begin(), m_modules.end(), module) == m_modules.end())
        m_modules.push_back(module);
}

void XmppStream::unregisterModule(XmppModule *module)
{
    m_modules.erase(std::remove(m_modules.begin(), m_modules.end(), module), m_modules.end());
}

// ---------------------------------------------------------------------------------------------------------

QString stanzaErrorCondition(const XmlElement &stanza)
{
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
    iq.setAttribute(QStringLiteral("id"), id.isEmpty() ? XmppStream::generateUUID() : id);
    if (!child.isNull())
        iq.appendChild(child);
    return iq;
}

XmlElement makeIQErrorReply(const XmlElement &iq, const QString &condition, const QString &errorType)
{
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
    if (error)
        return error;
    const QString condition = stanzaErrorCondition(answer);
    return Error(kXmppErrorDomain, kXmppErrorIqError,
                 QStringLiteral("The server answered with an error (%1).").arg(condition.isEmpty() ? QStringLiteral("unknown") : condition));
}

} // namespace tarnel::xmpp
