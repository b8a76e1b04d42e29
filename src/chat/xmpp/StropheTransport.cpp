#include "chat/xmpp/StropheTransport.h"

#include "chat/xmpp/StropheElement.h"
#include "chat/xmpp/StropheWatchdog.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/net/SharedDefaultTrust.h"
#include "foundation/net/TlsTrust.h"

#include <QDir>
#include <QHash>
#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QSaveFile>
#include <QSocketNotifier>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <strophe.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tarnel::xmpp {
namespace {

const Logger kStropheTransportLog("XMPPStream");

// The turns it takes libstrophe (4 KiB a read) to take the rest of the biggest TLS record (16 KiB) after the
// turn that read it off the socket.
constexpr int kRunsAfterRecord = 16384 / 4096 - 1;
// Rounds of sending what the stream sent in reply within one pump.
constexpr int kMaxFlushRounds = 8;
// How often libstrophe runs while it has timers of its own (see updateLibraryTimer()).
constexpr int kLibraryTimerIntervalMs = 250;
// Above this a turn's stanzas are handed to libstrophe at once (a TLS record holds 16 KiB).
constexpr qsizetype kMaxBatchBytes = 64 * 1024;


// The kernel's tcp_info goes on past glibc's copy of it; the count of bytes received (Linux 4.1 and later)
// follows three more counters. Shorter answers come from kernels without it.
struct TcpInfoWithCounts {
    struct tcp_info base;
    quint64 pacingRate;
    quint64 maxPacingRate;
    quint64 bytesAcked;
    quint64 bytesReceived;
};
static_assert(offsetof(TcpInfoWithCounts, bytesReceived) == 128, "the kernel's tcp_info layout");

Error makeError(int code, const QString &text) { return Error(kXmppErrorDomain, code, text); }

// The file libstrophe reads the extra trusted CAs from: the certificates of the "trusted CA file" setting,
// rewritten as PEM (the setting may name a DER file), which `written` is given. Null when there are none.
QString trustedCaBundle(QByteArray *written)
{
    const QByteArray pem = net::trustedExtraPem();
    if (pem.isEmpty())
        return QString();
    *written = pem;
    const QString path = QDir(Paths::cacheDir()).filePath(QStringLiteral("xmpp-trusted-ca.pem"));
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == pem)
        return path;
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(pem) != pem.size() || !f.commit()) {
        kStropheTransportLog.error("cannot write the trusted CA bundle {}; only the system CAs are trusted", path);
        return QString();
    }
    return path;
}

// libstrophe allocates and frees a handful of small blocks for every element it parses or builds (the element,
// its attribute table, every name, value and text, the debug text of each stanza it reads), all within the turn
// that reads them. A turn's burst of stanzas outgrows malloc's small per-thread cache, and each block then goes
// through malloc's bins. The context's memory keeps freed small blocks in lists by size instead, up to a bound,
// so a stanza's blocks are taken from and put back on a list. Used only on the thread that runs the context.
class StropheMemory
{
public:
    StropheMemory()
    {
        m_hooks.alloc = &StropheMemory::allocate;
        m_hooks.free = &StropheMemory::release;
        m_hooks.realloc = &StropheMemory::reallocate;
        m_hooks.userdata = this;
    }
    ~StropheMemory()
    {
        for (FreeBlock *&head : m_free)
            while (FreeBlock *b = head) {
                head = b->next;
                std::free(b);
            }
    }
    StropheMemory(const StropheMemory &) = delete;
    StropheMemory &operator=(const StropheMemory &) = delete;

    const xmpp_mem_t *hooks() const { return &m_hooks; }

private:
    // Each block starts with its class (or, for a large one, its size) ahead of what libstrophe gets.
    static constexpr size_t kHeader = alignof(std::max_align_t);
    static constexpr size_t kGrain = 16;
    static constexpr size_t kLargest = 1024;            // larger blocks go to malloc directly
    static constexpr int kClasses = int(kLargest / kGrain); // class c holds (c + 1) * 16 bytes
    static constexpr size_t kKeptBytesPerClass = 32 * 1024;
    static constexpr size_t kLarge = ~size_t(0);

    struct FreeBlock {
        FreeBlock *next;
    };

    static int classOf(size_t size) { return size == 0 ? 0 : int((size - 1) / kGrain); }
    static size_t classSize(int c) { return size_t(c + 1) * kGrain; }
    static size_t &tag(void *base) { return *static_cast<size_t *>(base); }

    void *take(size_t size)
    {
        if (size > kLargest) {
            void *base = std::malloc(kHeader + size);
            if (!base)
                return nullptr;
            tag(base) = kLarge;
            return static_cast<char *>(base) + kHeader;
        }
        const int c = classOf(size);
        void *base = m_free[c];
        if (base) {
            m_free[c] = m_free[c]->next;
            --m_kept[c];
        } else if (!(base = std::malloc(kHeader + classSize(c)))) {
            return nullptr;
        }
        tag(base) = size_t(c);
        return static_cast<char *>(base) + kHeader;
    }

    void give(void *p)
    {
        if (!p)
            return;
        void *base = static_cast<char *>(p) - kHeader;
        const size_t c = tag(base);
        if (c == kLarge || m_kept[c] * classSize(int(c)) >= kKeptBytesPerClass) {
            std::free(base);
            return;
        }
        auto *b = static_cast<FreeBlock *>(base);
        b->next = m_free[c];
        m_free[c] = b;
        ++m_kept[c];
    }

    void *resize(void *p, size_t size)
    {
        if (!p)
            return take(size);
        void *base = static_cast<char *>(p) - kHeader;
        const size_t c = tag(base);
        if (c == kLarge && size > kLargest) {
            void *moved = std::realloc(base, kHeader + size);
            return moved ? static_cast<char *>(moved) + kHeader : nullptr;
        }
        if (c != kLarge && size <= classSize(int(c)))
            return p;
        void *q = take(size);
        if (!q)
            return nullptr;
        // A large block only shrinks into a class here, a class block only grows.
        std::memcpy(q, p, c == kLarge ? size : classSize(int(c)));
        give(p);
        return q;
    }

    static void *allocate(size_t size, void *self) { return static_cast<StropheMemory *>(self)->take(size); }
    static void release(void *p, void *self) { static_cast<StropheMemory *>(self)->give(p); }
    static void *reallocate(void *p, size_t size, void *self)
    {
        return static_cast<StropheMemory *>(self)->resize(p, size);
    }

    xmpp_mem_t m_hooks{};
    FreeBlock *m_free[kClasses] = {};
    size_t m_kept[kClasses] = {};
};

} // namespace

// ---------------------------------------------------------------------------------------------------------

struct StropheTransport::Link {
    quint64 id = 0;
    StropheTransport *transport = nullptr; // null once it is no longer the current connection (only closing)
    struct Context *context = nullptr;
    xmpp_conn_t *conn = nullptr;
    int fd = -1;
    QString address;
    bool closed = false; // libstrophe reported the end
    bool sawSocket = false;
    bool sawSecure = false;
    bool authenticated = false;
    int libraryErrorCode = 0; // of the end
    bool hasStreamError = false;
    QString streamErrorText;
    XmlElement streamError;
    QString certError;    // why the server certificate was refused
    QString libraryError; // the last error line of libstrophe while this was the current connection
    bool authFailed = false;
    quint64 watchdog = 0;
    SSL *tls = nullptr; // libstrophe's TLS session on this connection, once found (see tlsSessionOf())
    QByteArray extraTrustPem; // the trusted CA file's certificates libstrophe adds to the TLS context's store
    std::unique_ptr<QSocketNotifier> readNotifier;
    std::unique_ptr<QSocketNotifier> writeNotifier;
};

struct StropheTransport::Context {
    StropheTransport *owner = nullptr;
    StropheMemory memory; // outlives ctx: the context is freed through it
    xmpp_ctx_t *ctx = nullptr;
    xmpp_log_t log{};
    std::vector<std::unique_ptr<Link>> links;
    std::vector<SSL *> tlsSessions; // the TLS sessions libstrophe made in this context's turns, not freed yet
    bool tlsHidden = false;         // for tests: act as if no session were in sight
};

// The context whose connections libstrophe is running right now on this thread (only ever the main thread).
// The certificate callback learns nothing else about whose handshake it judges, and handshakes only happen
// in there; OpenSSL's new-session callback also runs on other threads (Qt's own TLS), which see null.
thread_local StropheTransport::Context *g_running = nullptr;

// The extra certificates (the trusted CA file's) that the context's connections still to be secured add to the
// TLS contexts they make, when they all add the same; nothing when none is still to be secured (an established
// stream's turns, the common case, look no further).
static std::optional<QByteArray> commonExtraTrust(const StropheTransport::Context *c)
{
    const QByteArray *common = nullptr;
    for (const auto &l : c->links) {
        if (l->sawSecure || l->closed)
            continue;
        if (common && l->extraTrustPem != *common)
            return std::nullopt;
        common = &l->extraTrustPem;
    }
    return common ? std::optional<QByteArray>(*common) : std::nullopt;
}

// libstrophe's turns. In them a new TLS context takes the trust store loaded once for the program
// (net::SharedDefaultTrust.h) when that holds the same extra certificates the connection adds.
struct RunningScope {
    explicit RunningScope(StropheTransport::Context *c) : RunningScope(c, commonExtraTrust(c)) {}
    RunningScope(StropheTransport::Context *c, const std::optional<QByteArray> &extra)
        : previous(g_running), trust(extra.has_value(), extra.value_or(QByteArray()))
    {
        g_running = c;
    }
    ~RunningScope() { g_running = previous; }
    StropheTransport::Context *previous;
    net::SharedDefaultTrustScope trust;
};

// The C callbacks of libstrophe. They only record what happened and pass it on to the observer, which acts
// on it once libstrophe returned.
struct StropheCallbacks {
    static QHash<xmpp_conn_t *, StropheTransport::Link *> &registry()
    {
        static QHash<xmpp_conn_t *, StropheTransport::Link *> links; // main thread only
        return links;
    }

    static XmppTransportObserver *observerOf(StropheTransport::Link *link)
    {
        return link->transport ? link->transport->m_observer : nullptr;
    }

    static void noteProgress(StropheTransport::Link *link)
    {
        if (!link->transport || link->closed || !link->conn)
            return;
        XmppTransportObserver *observer = observerOf(link);
        if (!link->sawSocket && xmpp_conn_is_connected(link->conn)) {
            link->sawSocket = true;
            if (observer)
                observer->xmppTransportSocketDidConnect(link->address);
        }
        if (!link->sawSecure && xmpp_conn_is_secured(link->conn)) {
            link->sawSecure = true;
            if (observer)
                observer->xmppTransportDidSecure();
        }
    }

    static void onConnection(xmpp_conn_t *, xmpp_conn_event_t event, int error, xmpp_stream_error_t *streamError,
                             void *userdata)
    {
        auto *link = static_cast<StropheTransport::Link *>(userdata);
        if (event == XMPP_CONN_DISCONNECT || event == XMPP_CONN_FAIL)
            link->closed = true;
        if (!link->transport)
            return;
        if (event == XMPP_CONN_CONNECT) {
            noteProgress(link);
            link->authenticated = true;
            StropheWatchdog::disarm(link->watchdog);
            link->watchdog = 0;
            if (XmppTransportObserver *observer = observerOf(link))
                observer->xmppTransportDidAuthenticate();
            return;
        }
        if (event != XMPP_CONN_DISCONNECT && event != XMPP_CONN_FAIL)
            return;
        // What ended it; the transport reports it once libstrophe returned.
        link->libraryErrorCode = error;
        if (streamError) {
            link->hasStreamError = true;
            link->streamErrorText = streamError->text ? QString::fromUtf8(streamError->text) : QString();
            if (streamError->stanza)
                link->streamError = elementFromStropheStanza(streamError->stanza, kStreamsNs);
        }
    }

    static int onStanza(xmpp_conn_t *, xmpp_stanza_t *stanza, void *userdata)
    {
        auto *link = static_cast<StropheTransport::Link *>(userdata);
        if (!link->transport || link->closed)
            return 1;
        const char *name = xmpp_stanza_get_name(stanza);
        if (!name || (std::strcmp(name, "message") && std::strcmp(name, "presence") && std::strcmp(name, "iq")))
            return 1;
        if (!std::strcmp(name, "iq")) {
            // Answers to libstrophe's own set-up queries (binding, session) are its business alone.
            const char *type = xmpp_stanza_get_type(stanza);
            const char *id = xmpp_stanza_get_id(stanza);
            if (type && id && (!std::strcmp(type, "result") || !std::strcmp(type, "error"))
                && !std::strncmp(id, "_xmpp_", 6))
                return 1;
        }
        const XmlElement element = elementFromStropheStanza(stanza, kJabberClientNs);
        if (element.isNull()) {
            // Nothing we send or read nests that deep; a peer that does only wants to exhaust our stack.
            kStropheTransportLog.warn("dropped a received {} nested too deeply (more than {} levels)", name,
                                      XmlElement::kMaxDepth);
            return 1;
        }
        if (XmppTransportObserver *observer = observerOf(link))
            observer->xmppTransportDidReceiveStanza(element);
        return 1;
    }

    static int onCertificateFailure(const xmpp_tlscert_t *cert, const char *errormsg)
    {
        // Nothing that fails verification is ever accepted; this only keeps the reason for the report.
        StropheTransport::Link *link = registry().value(xmpp_tlscert_get_conn(cert));
        if (!link && g_running && g_running->owner)
            link = g_running->owner->m_link;
        if (link && link->certError.isEmpty())
            link->certError = QString::fromUtf8(errormsg ? errormsg : "certificate verification failed");
        return 0;
    }

    static int onSocket(xmpp_conn_t *conn, void *sock)
    {
        const int fd = *static_cast<int *>(sock);
        if (StropheTransport::Link *link = registry().value(conn))
            link->fd = fd;
        // Stanzas are small and a chat waits for each answer: no holding back of small writes.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return xmpp_sockopt_cb_keepalive(conn, sock);
    }

    // OpenSSL calls this for every TLS session made in the process, on any thread (Qt's own TLS included). One
    // made on this thread while libstrophe runs a context is the session of one of that context's connections:
    // the context notes it, and its slot names the context so that its end is noted too.
    static void onTlsSessionNew(void *session, void *, CRYPTO_EX_DATA *data, int slot, long, void *)
    {
        StropheTransport::Context *context = g_running;
        if (!context || !session)
            return;
        if (CRYPTO_set_ex_data(data, slot, context) == 1)
            context->tlsSessions.push_back(static_cast<SSL *>(session));
    }

    static void onTlsSessionFree(void *session, void *context, CRYPTO_EX_DATA *, int, long, void *)
    {
        auto *c = static_cast<StropheTransport::Context *>(context);
        if (!c || !session)
            return;
        std::erase(c->tlsSessions, static_cast<SSL *>(session));
        for (auto &l : c->links)
            if (l->tls == session)
                l->tls = nullptr;
    }

    // The TLS session of a connection: the newest of the context's sessions on the connection's socket (an
    // older one on the same number belongs to a socket closed before its session was freed). Null before
    // STARTTLS, and where libstrophe makes its sessions with another TLS library.
    static SSL *tlsSessionOf(StropheTransport::Link *link)
    {
        StropheTransport::Context *c = link->context;
        if (link->tls || link->fd < 0 || !c || c->tlsHidden)
            return c && c->tlsHidden ? nullptr : link->tls;
        for (auto it = c->tlsSessions.rbegin(); it != c->tlsSessions.rend(); ++it) {
            if (SSL_get_fd(*it) == link->fd) {
                link->tls = *it;
                break;
            }
        }
        return link->tls;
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
        auto *context = static_cast<StropheTransport::Context *>(userdata);
        if (level == XMPP_LEVEL_ERROR) {
            kStropheTransportLog.warn("libstrophe {}: {}", area ? area : "", text);
            if (context->owner && context->owner->m_link) {
                StropheTransport::Link *link = context->owner->m_link;
                link->libraryError = text;
                if (area && !std::strcmp(area, "auth") && !text.contains(QLatin1String("TLS")))
                    link->authFailed = true;
            }
        } else {
            kStropheTransportLog.debug("libstrophe {}: {}", area ? area : "", text);
        }
    }
};

namespace {

void initializeLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        xmpp_initialize();
        // libstrophe reads TLS text out of sight of the socket; the transport looks at OpenSSL's side of it
        // through the sessions this slot's callbacks note.
        CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, &StropheCallbacks::onTlsSessionNew, nullptr,
                                &StropheCallbacks::onTlsSessionFree);
    });
}

} // namespace

// ---------------------------------------------------------------------------------------------------------

StropheTransport::StropheTransport(QObject *parent) : QObject(parent), m_ctx(std::make_unique<Context>())
{
    initializeLibrary();
    net::prepareSharedDefaultTrust();
    m_ctx->owner = this;
    m_ctx->log.handler = &StropheCallbacks::onLog;
    m_ctx->log.userdata = m_ctx.get();
    m_ctx->ctx = xmpp_ctx_new(m_ctx->memory.hooks(), &m_ctx->log);

    m_libraryTimer.setInterval(kLibraryTimerIntervalMs);
    QObject::connect(&m_libraryTimer, &QTimer::timeout, this, &StropheTransport::pump);
}

StropheTransport::~StropheTransport()
{
    m_observer = nullptr;
    if (m_lookupId >= 0)
        QHostInfo::abortHostLookup(m_lookupId);
    handOverBatch();
    m_link = nullptr;
    for (auto &l : m_ctx->links)
        l->transport = nullptr;
    // A stream end queued by close() goes out before the sockets close.
    for (int i = 0; i < 8; ++i) {
        bool queued = false;
        for (const auto &l : m_ctx->links)
            queued = queued || (!l->closed && l->conn && xmpp_conn_send_queue_len(l->conn) > 0);
        if (!queued)
            break;
        RunningScope running(m_ctx.get());
        xmpp_run_once(m_ctx->ctx, 0);
    }
    for (auto &l : m_ctx->links) {
        StropheWatchdog::disarm(l->watchdog);
        l->readNotifier.reset();
        l->writeNotifier.reset();
        StropheCallbacks::registry().remove(l->conn);
        xmpp_conn_release(l->conn);
    }
    m_ctx->links.clear();
    xmpp_ctx_free(m_ctx->ctx);
}

void StropheTransport::open(const Target &target)
{
    m_target = target;
    m_addresses.clear();
    m_lastConnectError = Error();
    m_unsent.clear();
    dropBatch();

    QHostAddress literal;
    if (literal.setAddress(m_target.hostName)) {
        m_addresses = {literal.toString()};
        QMetaObject::invokeMethod(
            this,
            [this, id = ++m_attempt] {
                if (id == m_attempt && !m_link)
                    tryNextAddress();
            },
            Qt::QueuedConnection);
    } else {
        const quint64 attempt = ++m_attempt;
        m_lookupId = QHostInfo::lookupHost(m_target.hostName, this, [this, attempt](const QHostInfo &info) {
            if (attempt != m_attempt)
                return;
            m_lookupId = -1;
            QStringList addresses;
            for (const QHostAddress &a : info.addresses())
                addresses.append(a.toString());
            resolved(addresses, info.error() == QHostInfo::NoError ? QString() : info.errorString());
        });
    }
}

void StropheTransport::resolved(const QStringList &addresses, const QString &errorText)
{
    if (addresses.isEmpty()) {
        kStropheTransportLog.error("cannot resolve {}: {}", m_target.hostName,
                                   errorText.isEmpty() ? QStringLiteral("no address") : errorText);
        reportEnd(
            makeError(kXmppErrorHostLookup, QStringLiteral("The host %1 could not be found.").arg(m_target.hostName)));
        return;
    }
    m_addresses = addresses;
    tryNextAddress();
}

void StropheTransport::tryNextAddress()
{
    while (!m_addresses.isEmpty()) {
        const QString address = m_addresses.takeFirst();
        if (startConnection(address))
            return;
    }
    const Error error = m_lastConnectError
        ? m_lastConnectError
        : makeError(kXmppErrorSocket, QStringLiteral("Could not connect to %1.").arg(m_target.hostName));
    reportEnd(error);
}

bool StropheTransport::startConnection(const QString &address)
{
    auto owned = std::make_unique<Link>();
    Link *link = owned.get();
    link->id = ++m_nextLinkId;
    link->transport = this;
    link->context = m_ctx.get();
    link->address = address;
    link->conn = xmpp_conn_new(m_ctx->ctx);
    if (!link->conn)
        return false;
    StropheCallbacks::registry().insert(link->conn, link);
    m_ctx->links.push_back(std::move(owned));

    // TLS before anything else, and no stream management: delivery is the resend module's business.
    xmpp_conn_set_flags(link->conn, XMPP_CONN_FLAG_MANDATORY_TLS | XMPP_CONN_FLAG_DISABLE_SM);
    const QByteArray jid = m_target.jid.full().toUtf8();
    const QByteArray pass = m_target.password.toUtf8();
    xmpp_conn_set_jid(link->conn, jid.constData());
    xmpp_conn_set_pass(link->conn, pass.constData());
    QByteArray bundlePem;
    const QString bundle = trustedCaBundle(&bundlePem);
    if (!bundle.isEmpty()) {
        xmpp_conn_set_cafile(link->conn, QFile::encodeName(bundle).constData());
        link->extraTrustPem = bundlePem;
    }
    xmpp_conn_set_certfail_handler(link->conn, &StropheCallbacks::onCertificateFailure);
    xmpp_conn_set_sockopt_callback(link->conn, &StropheCallbacks::onSocket);
    xmpp_handler_add(link->conn, &StropheCallbacks::onStanza, nullptr, nullptr, nullptr, link);

    m_link = link;
    const QByteArray host = address.toUtf8();
    int rc = XMPP_EOK;
    {
        RunningScope running(m_ctx.get());
        rc = xmpp_connect_client(link->conn, host.constData(), m_target.port, &StropheCallbacks::onConnection, link);
    }
    if (rc != XMPP_EOK || link->fd < 0) {
        kStropheTransportLog.error("cannot open a connection to {}:{} (libstrophe {})", address, m_target.port, rc);
        m_lastConnectError =
            makeError(kXmppErrorSocket, QStringLiteral("Could not connect to %1.").arg(m_target.hostName));
        m_link = nullptr;
        releaseLink(link);
        return false;
    }
    link->watchdog = StropheWatchdog::arm(link->fd, QDeadlineTimer(qMax<qint64>(1, m_target.deadline.remainingTime())));
    link->readNotifier = std::make_unique<QSocketNotifier>(link->fd, QSocketNotifier::Read);
    QObject::connect(link->readNotifier.get(), &QSocketNotifier::activated, this, &StropheTransport::pump);
    link->writeNotifier = std::make_unique<QSocketNotifier>(link->fd, QSocketNotifier::Write);
    QObject::connect(link->writeNotifier.get(), &QSocketNotifier::activated, this, &StropheTransport::pump);
    updateLibraryTimer();
    schedulePump();
    return true;
}

// The current connection ended: why, in the order that tells the most (a socket the watchdog cut also fails
// its handshake; a refused certificate also ends the negotiation).
void StropheTransport::linkEnded(Link *link)
{
    Error error;
    if (link->watchdog && StropheWatchdog::hasFired(link->watchdog)) {
        // Cut by the watchdog at the connect deadline (the main thread was held in the TLS handshake).
        error = makeError(kXmppErrorConnectTimeout, QStringLiteral("The connection attempt timed out."));
    } else if (!link->certError.isEmpty()) {
        kStropheTransportLog.error("the certificate of {} was refused: {}", m_target.hostName, link->certError);
        error = makeError(kXmppErrorCertificate,
                          QStringLiteral("The server certificate is not trusted for %1: %2")
                              .arg(m_target.jid.domain, link->certError));
    } else if (link->authFailed && !link->authenticated) {
        error =
            makeError(kXmppErrorAuthentication, QStringLiteral("The server refused the user name or the password."));
    } else if (link->hasStreamError) {
        error = makeError(kXmppErrorStreamError,
                          link->streamErrorText.isEmpty() ? QStringLiteral("The server ended the stream.")
                                                          : link->streamErrorText);
    } else if (!link->sawSocket) {
        error = makeError(kXmppErrorSocket,
                          QStringLiteral("Could not connect to %1 port %2%3")
                              .arg(link->address)
                              .arg(m_target.port)
                              .arg(link->libraryErrorCode ? QStringLiteral(": ")
                                           + QString::fromLocal8Bit(std::strerror(link->libraryErrorCode))
                                                          : QStringLiteral(".")));
    } else if (link->libraryErrorCode != 0) {
        error = makeError(kXmppErrorSocket, QString::fromLocal8Bit(std::strerror(link->libraryErrorCode)));
    } else if (!link->authenticated) {
        error = makeError(kXmppErrorNegotiation,
                          link->libraryError.isEmpty() ? QStringLiteral("The server closed the connection.")
                                                       : link->libraryError);
    }
    const bool reachedSocket = link->sawSocket;
    const XmlElement streamError = link->streamError;
    const bool hasStreamError = link->hasStreamError;
    m_link = nullptr;
    releaseLink(link);
    m_unsent.clear();
    dropBatch();
    if (!reachedSocket && !m_addresses.isEmpty()) {
        // The TCP connection failed: the next address of the host, if any, while time is left.
        m_lastConnectError = error;
        tryNextAddress();
        return;
    }
    reportEnd(error, hasStreamError ? streamError : XmlElement());
}

void StropheTransport::reportEnd(const Error &error, const XmlElement &streamError)
{
    ++m_attempt;
    m_addresses.clear();
    m_lastConnectError = Error();
    m_unsent.clear();
    dropBatch();
    if (!m_observer)
        return;
    m_observer->xmppTransportDidEnd(error, streamError);
    // Inside a pump the turn ends there; a look-up or a queued attempt is a turn of its own.
    if (!m_inPump)
        m_observer->xmppTransportDidFinishTurn();
}

void StropheTransport::close()
{
    ++m_attempt;
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    m_addresses.clear();
    m_lastConnectError = Error();
    if (Link *link = m_link) {
        m_link = nullptr;
        if (link->authenticated && !link->closed && xmpp_conn_is_connected(link->conn)) {
            // Let what was sent go out before the stream end; the connection then closes on its own
            // (libstrophe waits for the server's stream end, at most two seconds).
            link->transport = nullptr;
            if (!m_batch.isEmpty()) {
                handOver(link->conn, m_batch);
                m_unsent.push_back(m_batchStanzas);
                dropBatch();
            }
            for (int i = 0; i < 8 && xmpp_conn_send_queue_len(link->conn) > 0 && !link->closed; ++i) {
                RunningScope running(m_ctx.get());
                xmpp_run_once(m_ctx->ctx, 0);
            }
            reconcileSendQueue(link->conn);
            if (!link->closed)
                xmpp_disconnect(link->conn);
            StropheWatchdog::disarm(link->watchdog);
            link->watchdog = 0;
            updateLibraryTimer();
            schedulePump();
        } else {
            releaseLink(link);
        }
    }
    m_unsent.clear();
    dropBatch();
}

void StropheTransport::releaseLink(Link *link)
{
    StropheWatchdog::disarm(link->watchdog);
    link->watchdog = 0;
    link->transport = nullptr;
    link->readNotifier.reset();
    link->writeNotifier.reset();
    StropheCallbacks::registry().remove(link->conn);
    // A connection that is still open is closed at once; its callback sees a link that is let go of.
    xmpp_conn_release(link->conn);
    link->conn = nullptr;
    auto &links = m_ctx->links;
    links.erase(std::remove_if(links.begin(), links.end(), [link](const auto &l) { return l.get() == link; }),
                links.end());
    updateLibraryTimer();
}

void StropheTransport::reapClosedLinks()
{
    std::vector<Link *> done;
    for (auto &l : m_ctx->links)
        if (l->closed && !l->transport)
            done.push_back(l.get());
    for (Link *l : done)
        releaseLink(l);
}

// libstrophe keeps timers of its own only while a connection is negotiated (its waits for the server's
// features and for the answers to authentication, binding and session, and its limit on the TCP connect)
// and while one closes (it waits at most two seconds for the server's stream end). It cannot be asked when
// the next one is due, so it runs on a short timer during those phases, which last seconds. An established
// stream has no timer in libstrophe (stream management is off, and the keep-alive is the stream's own):
// then the transport wakes only for its socket, and an idle session costs nothing here.
void StropheTransport::updateLibraryTimer()
{
    bool libraryTimed = false;
    for (const auto &l : m_ctx->links)
        libraryTimed = libraryTimed || (l->conn && !l->closed && (!l->transport || !l->authenticated));
    if (!libraryTimed)
        m_libraryTimer.stop();
    else if (!m_libraryTimer.isActive())
        m_libraryTimer.start();
}

int StropheTransport::pendingInput() const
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

// How many bytes have been taken off the connections' sockets so far: the bytes the kernel received less
// those still queued, read until both answers belong to the same moment (a difference in the bytes queued
// alone cannot tell a read from bytes arriving meanwhile). -1 while bytes keep arriving too fast to tell.
qint64 StropheTransport::bytesTaken() const
{
    qint64 total = 0;
    for (const auto &l : m_ctx->links) {
        if (l->fd < 0 || l->closed)
            continue;
        bool known = false;
        bool uncounted = false;
        for (int attempt = 0; attempt < 4 && !known && !uncounted; ++attempt) {
            TcpInfoWithCounts before{};
            TcpInfoWithCounts after{};
            socklen_t beforeSize = sizeof before;
            socklen_t afterSize = sizeof after;
            int queued = 0;
            if (::getsockopt(l->fd, IPPROTO_TCP, TCP_INFO, &before, &beforeSize) != 0
                || ::ioctl(l->fd, FIONREAD, &queued) != 0
                || ::getsockopt(l->fd, IPPROTO_TCP, TCP_INFO, &after, &afterSize) != 0
                || beforeSize < sizeof before || afterSize < sizeof after) {
                uncounted = true; // not a socket any more, or a kernel that does not count
            } else if (before.bytesReceived == after.bytesReceived) {
                total += qint64(before.bytesReceived) - qMax(0, queued);
                known = true;
            }
        }
        if (!known && !uncounted)
            return -1;
    }
    return total;
}

void StropheTransport::pump()
{
    m_pumpQueued = false;
    if (m_pumping || m_inPump || m_ctx->links.empty())
        return;
    QPointer<StropheTransport> self(this);
    m_inPump = true;
    m_pumpClock.start();
    // What the stream sends while it acts on this turn's reports goes out in the same turn.
    for (int round = 0; round < kMaxFlushRounds; ++round) {
        m_flushWanted = false;
        m_pumping = true;
        runLibrary();
        if (m_link && m_link->conn)
            reconcileSendQueue(m_link->conn);
        if (m_link && m_link->closed)
            linkEnded(m_link);
        reapClosedLinks();
        updateNotifiers();
        updateLibraryTimer();
        m_pumping = false;
        if (m_observer)
            m_observer->xmppTransportDidFinishTurn();
        if (!self)
            return;
        if (!m_flushWanted || m_ctx->links.empty() || pumpBudgetSpent())
            break;
    }
    m_inPump = false;
    if (m_flushWanted) {
        m_flushWanted = false;
        schedulePump();
    }
}

// libstrophe formats every line it logs before its handler sees it, and an established stream's lines are
// debug lines with the text of each stanza sent or received, which onLog drops: two formatted copies of each
// message's traffic for nothing. While every connection is an established one, its turns run without a
// handler. What could go wrong there ends the connection, and its end is reported (and logged) with its
// reason; libstrophe's own lines matter while a connection is made or closed, where the handler stays.
namespace {

struct QuietLibraryLog {
    QuietLibraryLog(StropheTransport::Context *context, bool quiet) : context(quiet ? context : nullptr)
    {
        if (this->context)
            this->context->log.handler = nullptr;
    }
    ~QuietLibraryLog()
    {
        if (context)
            context->log.handler = &StropheCallbacks::onLog;
    }
    QuietLibraryLog(const QuietLibraryLog &) = delete;
    QuietLibraryLog &operator=(const QuietLibraryLog &) = delete;
    StropheTransport::Context *context;
};

} // namespace

bool StropheTransport::onlyEstablishedLinks() const
{
    for (const auto &l : m_ctx->links)
        if (!l->transport || !l->conn || !l->authenticated || l->closed)
            return false;
    return !m_ctx->links.empty();
}

void StropheTransport::runLibrary()
{
    const QuietLibraryLog quiet(m_ctx.get(), onlyEstablishedLinks());
    // libstrophe reads at most 4 KiB per turn, and select() and the socket notifier see only the socket. When
    // OpenSSL takes a TLS record off the socket (up to 16 KiB of text), what libstrophe did not take of it yet
    // stays inside OpenSSL, where nothing wakes us for it; libstrophe reads that text before the socket in its
    // next turn. So in an open stream the turns go on while OpenSSL holds text for a connection (asked
    // directly, no system call) or a socket has input.
    handOverBatch();
    qint64 taken = -1;
    bool measured = false;
    for (int i = 0; i < m_maxRunsPerPump; ++i) {
        if (!measured && owesTurnsAfterInput()) {
            taken = bytesTaken();
            measured = true;
        }
        const bool connecting = m_link && !m_link->sawSocket;
        {
            RunningScope running(m_ctx.get());
            xmpp_run_once(m_ctx->ctx, 0);
        }
        if (m_link)
            StropheCallbacks::noteProgress(m_link);
        if (pumpBudgetSpent())
            break; // the rest on the next turn, as for a flood; the turns owed carry over
        if (tlsHoldsText())
            continue;
        if (!owesTurnsAfterInput()) {
            m_drainRuns = 0;
            measured = false;
            if (pendingInput() > 0)
                continue;
            return;
        }
        // Every turn that took input owes the next turns: to drain what a TLS record may still hold where the
        // session is out of sight, and to write what libstrophe queues of its own during negotiation. Whether
        // a turn took bytes is told by the kernel's count, not by the bytes queued before and after it, which
        // miss a record that arrived and was read within the turn. The turns owed carry over to the next pump.
        const qint64 takenNow = bytesTaken();
        // The turn that saw the TCP connection made queued the stream's opening, which owes a turn too.
        const bool tookInput =
            taken < 0 || takenNow < 0 || takenNow != taken || (connecting && m_link && m_link->sawSocket);
        taken = takenNow;
        measured = true;
        if (tookInput)
            m_drainRuns = kRunsAfterRecord;
        else if (pendingInput() > 0)
            continue;
        else if (m_drainRuns > 0)
            --m_drainRuns;
        else
            return;
    }
    schedulePump(); // a flood of input: the rest on the next turn, so the main loop keeps breathing
}

bool StropheTransport::pumpBudgetSpent() const
{
    return m_pumpClock.isValid() && m_pumpClock.elapsed() >= m_pumpBudget.count();
}

bool StropheTransport::tlsHoldsText() const
{
    for (const auto &l : m_ctx->links)
        if (!l->closed && l->conn)
            if (SSL *tls = StropheCallbacks::tlsSessionOf(l.get()); tls && SSL_pending(tls) > 0)
                return true;
    return false;
}

// Whether a turn that took input owes further turns: while a connection is negotiated (libstrophe's own
// answers, the stream restarts and authentication among them, are queued where the send queue's count does
// not show them, and go out in the next turn) and for a secured connection whose TLS session is out of
// sight (libstrophe built on another TLS library).
bool StropheTransport::owesTurnsAfterInput() const
{
    for (const auto &l : m_ctx->links) {
        if (l->closed || !l->conn)
            continue;
        if (!l->authenticated || (xmpp_conn_is_secured(l->conn) && !StropheCallbacks::tlsSessionOf(l.get())))
            return true;
    }
    return false;
}

bool StropheTransport::seesTlsSession() const { return m_link && StropheCallbacks::tlsSessionOf(m_link); }

void StropheTransport::setTlsSessionsHiddenForTesting(bool hidden) { m_ctx->tlsHidden = hidden; }

void StropheTransport::schedulePump()
{
    if (m_pumpQueued)
        return;
    m_pumpQueued = true;
    QMetaObject::invokeMethod(this, &StropheTransport::pump, Qt::QueuedConnection);
}

void StropheTransport::requestFlush()
{
    if (m_inPump)
        m_flushWanted = true; // written at the end of the current turn
    else
        schedulePump();
}

void StropheTransport::updateNotifiers()
{
    for (auto &l : m_ctx->links) {
        if (!l->writeNotifier || !l->conn)
            continue;
        // Writable is only news while the TCP connection is being made or libstrophe has bytes to write. A
        // count above zero means some piece is not wholly written (see handOver()); what a count of zero may
        // leave is a marker, which can wait for the next piece.
        const bool wantWrite =
            !l->closed && (xmpp_conn_is_connecting(l->conn) || xmpp_conn_send_queue_len(l->conn) > 0);
        l->writeNotifier->setEnabled(wantWrite);
        l->readNotifier->setEnabled(!l->closed);
    }
}

void StropheTransport::reconcileSendQueue(xmpp_conn_t *conn)
{
    // Pieces and their markers alternate in the queue. Libstrophe's count leaves out its head once it has
    // begun writing it: a count of 2n + 1 is a piece begun and n more, 2n is n pieces (their head unbegun, or
    // a begun marker whose piece is out in front of them).
    const size_t queued = (size_t(qMax(0, xmpp_conn_send_queue_len(conn))) + 1) / 2;
    int written = 0;
    while (m_unsent.size() > queued) {
        written += m_unsent.front();
        m_unsent.pop_front();
    }
    if (written > 0 && m_observer)
        m_observer->xmppTransportDidWrite(written);
}

void StropheTransport::send(const XmlElement &stanza)
{
    if (!m_link || !m_link->conn)
        return;
    stanza.appendUtf8(m_batch, kJabberClientNs);
    ++m_batchStanzas;
    if (m_batch.size() >= kMaxBatchBytes)
        handOverBatch();
    requestFlush();
}

void StropheTransport::sendKeepAlive()
{
    if (!m_link || !m_link->conn)
        return;
    m_batch += ' ';
    requestFlush();
}

void StropheTransport::handOverBatch()
{
    if (m_batch.isEmpty())
        return;
    if (m_link && m_link->conn) {
        handOver(m_link->conn, m_batch);
        m_unsent.push_back(m_batchStanzas);
    }
    dropBatch();
}

// Libstrophe's count of what it has still to write (xmpp_conn_send_queue_len) leaves out the piece at the head
// of its queue once it has begun writing it, and a piece is written a TLS record (16 KiB) per turn, or less
// while the socket is full: a piece half out counts as none, and the rest would wait for whatever wakes the
// transport next. So every piece goes with a one-space marker behind it (white space between stanzas means
// nothing to the server): a piece not wholly written always keeps its marker, which is counted.
void StropheTransport::handOver(xmpp_conn_t *conn, const QByteArray &piece)
{
    xmpp_send_raw(conn, piece.constData(), size_t(piece.size()));
    xmpp_send_raw(conn, " ", 1);
}

void StropheTransport::dropBatch()
{
    // libstrophe copies what it is handed, so the batch keeps its room for the next turn's stanzas (a burst's
    // large room is given back).
    if (m_batch.capacity() > 2 * kMaxBatchBytes)
        m_batch = QByteArray();
    else
        m_batch.resize(0);
    m_batchStanzas = 0;
}

} // namespace tarnel::xmpp
