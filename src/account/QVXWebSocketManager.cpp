/*
 * Keeps one WebSocket connection to the panel server at a time. It builds the wss address from a
 * host and optional server id, opens the socket once trusted certificates are ready, and
 * authenticates with an appAuth message carrying the token, a fresh uuid, the subscription list
 * and the stored disconnect time. Each socket's signals reach the handlers through lambdas that
 * carry the socket pointer, and every handler ignores a socket that is no longer `m_webSocket`, so
 * replaced connections go quiet. Endings are gathered into one queued verdict that tears down the
 * socket, clears authentication, stores the disconnect time and, while opened and reachable,
 * schedules a reconnect. Open, message, authentication, command and failure events are posted
 * through `NotificationCenter`, and reachability reports reopen or close the connection.
 */
#include "account/QVXWebSocketManager.h"

#include "account/ServiceUrls.h"
#include "foundation/Log.h"
#include "foundation/MainThreadCheck.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/SizeLimits.h"
#include "foundation/net/TlsTrust.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>

namespace tarnel {

const QString QVXWebSocketDidOpenNotification = QStringLiteral("com.corvanta.notification.socket.did.open");
const QString QVXWebSocketDidReceiveMessageNotification =
    QStringLiteral("com.corvanta.notification.socket.did.receive.message");
const QString QVXWebSocketDidAuthenticateNotification = QStringLiteral("com.corvanta.notification.did.authenticate");
const QString QVXWebSocketDidReceiveCommandNotification =
    QStringLiteral("com.corvanta.notification.did.receive.command");
const QString QVXWebSocketCommandUserInfoKey = QStringLiteral("com.corvanta.notification.user-info.key.command");
const QString QVXWebSocketDidFailNotification = QStringLiteral("WebSocketDidFailWithError");

// Commands travel under `QVXWebSocketCommandUserInfoKey`. `fromUserInfo` on a map without that key
// yields an empty list.
QVariantMap WebSocketCommandInfo::toUserInfo() const { return {{QVXWebSocketCommandUserInfoKey, commands}}; }

WebSocketCommandInfo WebSocketCommandInfo::fromUserInfo(const QVariantMap &userInfo)
{
    return {userInfo.value(QVXWebSocketCommandUserInfoKey).toList()};
}

// Settings key holding the last disconnect as decimal seconds since the epoch. It is sent back to
// the server on the next authentication.
const QString QVXWebSocketManager::kDisconnectTimestampKey = QStringLiteral("com.corvanta.key.disconnect.timestamp");
// Payload of the periodic ping frames sent while authenticated.
const QByteArray QVXWebSocketManager::kHeartbeatPayload = QByteArrayLiteral("\r\n");

namespace {

const Logger kQVXWebSocketManagerLog("QVXWebSocketManager");

// A connection we no longer listen to may still owe the server a closing handshake; it gets this long.
constexpr int kGracefulCloseMs = 5000;

// True only for non-empty text made entirely of ASCII digits, so "" and "-5" are both refused. It
// validates the stored disconnect timestamp.
bool isDecimalDigits(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

} // namespace

// ---- reading frames ----

PanelServerMessage PanelServerMessage::parse(const QString &text, const QString &authUUID)
{
    // Malformed JSON or a non-object document leaves the message default-constructed, which the
    // manager ignores.
    PanelServerMessage m;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return m;
    const QJsonObject o = doc.object();

    const QJsonValue uuid = o.value(QLatin1String("uuid"));
    // A frame counts as a reply only when it echoes the current uuid exactly. An empty `authUUID`
    // never matches, so no frame is taken as a reply before authentication starts.
    const bool isReply = !authUUID.isEmpty() && uuid.isString() && uuid.toString() == authUUID;
    // `success` must be the JSON boolean true: the string "true" or the number 1 compare unequal
    // here and fall through to the refusal path.
    if (isReply && o.value(QLatin1String("success")) == QJsonValue(true)) {
        m.kind = Kind::AuthenticationReply;
        m.success = true;
        // Commands are set only when `data.cmd` is an array. Otherwise `commands` stays empty and
        // no command notification follows authentication.
        const QJsonValue cmd = o.value(QLatin1String("data")).toObject().value(QLatin1String("cmd"));
        if (cmd.isArray())
            m.commands = cmd.toArray().toVariantList();
        return m;
    }
    const QJsonValue type = o.value(QLatin1String("type"));
    // A reload needs `clientCmd` "reload", a string `type` and a `data` key (even null). It
    // becomes a one-element list `[{type: data}]`, for example
    // `{"clientCmd":"reload","type":"x","data":5}` gives `[{"x": 5}]`. This check runs before the
    // refusal below, so a failed reply that also carries these fields is read as a reload.
    if (o.value(QLatin1String("clientCmd")) == QJsonValue(QStringLiteral("reload")) && type.isString()
        && o.contains(QLatin1String("data"))) {
        m.kind = Kind::Reload;
        m.commands = QVariantList{QVariantMap{{type.toString(), o.value(QLatin1String("data")).toVariant()}}};
        return m;
    }
    // A reply without `success` true is a refusal: `success` stays false.
    if (isReply)
        m.kind = Kind::AuthenticationReply; // refused
    return m;
}

// ---- creation ----

QUrl QVXWebSocketManager::webSocketURLWithHost(const QString &host, const QString &serverId)
{
    // With no server id the panel port and `/sockjs/websocket` are used. A plain server id instead
    // goes through the dispatcher port with the path `/las-<id>-<panel port>/`. Returning an empty
    // QUrl makes `openAndAuthenticateWithToken` refuse to connect.
    QUrl url;
    if (serverId.isEmpty()) {
        url = makeServiceUrl(QStringLiteral("wss"), host, kPanelPort, QStringLiteral("/sockjs/websocket"));
    } else if (isPlainServerIdentifier(serverId)) {
        url = makeServiceUrl(QStringLiteral("wss"), host, kDispatcherPort,
                             QStringLiteral("/las-%1-%2/").arg(serverId).arg(kPanelPort));
    } else {
        kQVXWebSocketManagerLog.error("Server identifier {} cannot be part of the panel server's address", serverId);
        return {};
    }
    if (!isUsableServiceUrl(url)) {
        kQVXWebSocketManagerLog.error("{} is not a host the panel server's address can use", host);
        return {};
    }
    return url;
}

QVXWebSocketManager::QVXWebSocketManager(const QString &host, const QString &serverId, const Options &options,
                                         QObject *parent)
    : QObject(parent), m_host(host),
      m_webSocketURL(options.endpoint ? *options.endpoint : webSocketURLWithHost(host, serverId)),
      m_timings(options.timings)
{
    // The reachability monitor gets its handler and is started only when a connection is opened.
    m_reach = new Reachability(host, options.reachability, this);

    m_heartbeatTimer = new QTimer(this);
    m_heartbeatTimer->setObjectName(QStringLiteral("heartbeat"));
    // Repeats every `heartbeatInterval` from the socket's opening until `endSession` stops it.
    m_heartbeatTimer->setSingleShot(false);
    connect(m_heartbeatTimer, &QTimer::timeout, this, &QVXWebSocketManager::sendHeartbeat);

    m_reconnectTimer = new QTimer(this);
    m_reconnectTimer->setObjectName(QStringLiteral("reconnect"));
    // Single-shot: each ending schedules at most one reconnection.
    m_reconnectTimer->setSingleShot(true);
    connect(m_reconnectTimer, &QTimer::timeout, this, &QVXWebSocketManager::reconnect);
}

QVXWebSocketManager::~QVXWebSocketManager()
{
    kQVXWebSocketManagerLog.debug("{}", "dealloc");
    // Timers stop and the reachability handler is cleared first, so nothing can call back into the
    // manager while its members are destroyed.
    m_opened = false;
    m_reconnectTimer->stop();
    m_heartbeatTimer->stop();
    m_reach->setStatusHandler({});
    m_reach->stop();
    if (m_webSocket) {
        // The connection is our child and dies with us; it must not call back into a half-destroyed manager.
        m_webSocket->disconnect(this);
        m_webSocket->close(QWebSocketProtocol::CloseCodeGoingAway);
    }
}

bool QVXWebSocketManager::isConnected() const
{
    checkMainThread(kQVXWebSocketManagerLog, "isConnected");
    // A socket still connecting is not connected.
    return m_webSocket && m_webSocket->state() == QAbstractSocket::ConnectedState;
}

// ---- opening and closing ----

void QVXWebSocketManager::openAndAuthenticateWithToken(const QString &token, const QStringList &subscribeOnly)
{
    checkMainThread(kQVXWebSocketManagerLog, "openAndAuthenticateWithToken");
    // Token and subscriptions are kept so `reconnect` can repeat the same request.
    m_authenticationToken = token;
    m_subscribedEvents = subscribeOnly;
    m_opened = true;
    // A pending reconnection would otherwise replace the connection being made here.
    m_reconnectTimer->stop();

    // The old connection reports nothing more, and the new one starts unauthenticated.
    dropConnection(true);
    endSession();

    // `m_opened` stays true, so a later `switchToWebSocketURL` to a valid address still connects.
    if (!m_webSocketURL.isValid()) {
        kQVXWebSocketManagerLog.error("No usable panel server address for {}; not connecting", m_host);
        return;
    }

    auto *ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    // A message beyond the limit closes the connection (code 1009) before it is all in memory; the usual
    // reconnection follows.
    const quint64 largest = quint64(net::largestPanelMessage());
    ws->setMaxAllowedIncomingMessageSize(largest);
    // The frame limit is also capped at QWebSocket's own maximum frame size.
    ws->setMaxAllowedIncomingFrameSize(qMin(largest, QWebSocket::maxIncomingFrameSize()));
    // Each lambda captures this socket so the handlers can tell it apart from a newer one.
    connect(ws, &QWebSocket::connected, this, [this, ws] { connectionOpened(ws); });
    connect(ws, &QWebSocket::textMessageReceived, this,
            [this, ws](const QString &text) { connectionReceived(ws, text); });
    // Errors, `disconnected` and a move to `UnconnectedState` all lead to
    // `connectionSignalledEnd`, which merges them into one verdict.
    connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this, ws](QAbstractSocket::SocketError e) {
                kQVXWebSocketManagerLog.info("Panel connection error {}: {}", int(e), ws->errorString());
                connectionSignalledEnd(ws, true);
            });
    connect(ws, &QWebSocket::disconnected, this, [this, ws] { connectionSignalledEnd(ws, false); });
    connect(ws, &QWebSocket::stateChanged, this, [this, ws](QAbstractSocket::SocketState s) {
        if (s == QAbstractSocket::UnconnectedState)
            connectionSignalledEnd(ws, false);
    });
    m_webSocket = ws;
    // The per-connection ending flags start fresh for each socket.
    m_closeRequested = false;
    m_errorSeen = false;
    m_endPending = false;
    // Opened once the trusted certificates are there: early in the start they may still be read on their
    // worker, which the main thread does not wait for.
    const auto open = [this, ws = QPointer<QWebSocket>(ws)] {
        // The QPointer covers a socket deleted before the callback runs, and the comparison covers
        // one that was replaced.
        if (!ws || m_webSocket != ws)
            return;
        ws->setSslConfiguration(net::trustedSslConfiguration());
        kQVXWebSocketManagerLog.info("Opening panel connection to {}", m_webSocketURL.toString());
        ws->open(m_webSocketURL);
    };
    // When `whenTrustedCertificatesPrepared` returns false, the socket is opened right here.
    if (!net::whenTrustedCertificatesPrepared(this, open))
        open();

    // The handler is installed on every open; `close` removes it again.
    m_reach->setStatusHandler([this](ReachabilityStatus s) { reachabilityChanged(s); });
    m_reach->start();
}

void QVXWebSocketManager::close()
{
    checkMainThread(kQVXWebSocketManagerLog, "close");
    kQVXWebSocketManagerLog.info("Closing panel connection to {}", m_webSocketURL.toString());
    // Clearing `m_opened` first means neither an ending nor a reachability report reconnects
    // afterwards.
    m_opened = false;
    m_reconnectTimer->stop();
    m_reach->setStatusHandler({});
    m_reach->stop();
    dropConnection(true);
    endSession();
    // The time of this close is what the next authentication reports as `disconnectTime`.
    saveTimestamp();
}

void QVXWebSocketManager::switchToWebSocketURL(const QUrl &url)
{
    checkMainThread(kQVXWebSocketManagerLog, "switchToWebSocketURL");
    // Same address is a no-op, even if the current connection has failed.
    if (url == m_webSocketURL) {
        kQVXWebSocketManagerLog.info("Switching to same web socket url. Return");
        return;
    }
    if (!url.isValid()) {
        kQVXWebSocketManagerLog.error("Not switching to an invalid web socket url: {}", url.toString());
        return;
    }
    kQVXWebSocketManagerLog.info("Switching to web socket url: {}", url.toString());
    m_webSocketURL = url;
    // A connection nobody asked for (not yet opened, or closed at sign-out) is not started by a fail-over.
    if (m_opened)
        reconnect();
}

void QVXWebSocketManager::reconnect()
{
    // Stopped here too because a direct call must cancel any scheduled one.
    m_reconnectTimer->stop();
    if (!m_opened)
        return;
    // A full reopen: a new socket and, once it opens, a new auth uuid.
    openAndAuthenticateWithToken(m_authenticationToken, m_subscribedEvents);
}

// Detaches the socket first, so anything it signals later is ignored.
void QVXWebSocketManager::dropConnection(bool graceful)
{
    QWebSocket *ws = m_webSocket;
    if (!ws)
        return;
    m_webSocket = nullptr;
    ws->disconnect(this);
    // A connected socket gets a closing handshake. It is deleted when it reports `disconnected`,
    // or after `kGracefulCloseMs` it is aborted and deleted. The timer has the socket as context,
    // so it does not fire once the socket is gone.
    if (graceful && ws->state() == QAbstractSocket::ConnectedState) {
        connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
        QTimer::singleShot(kGracefulCloseMs, ws, [ws] {
            ws->abort();
            ws->deleteLater();
        });
        ws->close();
    } else {
        // A socket not connected, or an ungraceful drop, is aborted and deleted at once.
        ws->abort();
        ws->deleteLater();
    }
}

void QVXWebSocketManager::endSession()
{
    // The auth uuid is kept; `authenticateWithToken` replaces it on the next attempt.
    m_heartbeatTimer->stop();
    m_isAuthenticated = false;
}

// ---- the current connection's reports ----

void QVXWebSocketManager::connectionOpened(QWebSocket *ws)
{
    if (ws != m_webSocket) {
        kQVXWebSocketManagerLog.info("webSocket did open called with different instance.");
        return;
    }
    kQVXWebSocketManagerLog.info("{} on {}", "webSocketDidOpen:", m_webSocketURL.toString());
    // Observers receive the socket itself.
    NotificationCenter::defaultCenter().post(QVXWebSocketDidOpenNotification, QVariant::fromValue(ws));
    // An observer may have closed or replaced the connection.
    if (ws != m_webSocket)
        return;
    authenticateWithToken(m_authenticationToken, m_subscribedEvents);
    // The heartbeat starts now, but pings are skipped until the reply authenticates.
    m_heartbeatTimer->start(m_timings.heartbeatInterval);
}

void QVXWebSocketManager::authenticateWithToken(const QString &token, const QStringList &subscribeEvents)
{
    checkMainThread(kQVXWebSocketManagerLog, "authenticateWithToken");
    // A new uppercase uuid without braces is made even when sending fails, so replies to any
    // earlier attempt no longer match.
    m_authUUID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    if (!isConnected()) {
        kQVXWebSocketManagerLog.info("cannot authenticate until websocket is open");
        return;
    }
    const QJsonObject message{
        {QStringLiteral("cmd"), QStringLiteral("appAuth")},
        {QStringLiteral("token"), token},
        {QStringLiteral("uuid"), m_authUUID},
        {QStringLiteral("subscribeOnly"), QJsonArray::fromStringList(subscribeEvents)},
        {QStringLiteral("disconnectTime"), disconnectTimeForAuthentication()},
    };
    // The message carries the network token: only its uuid reaches the log.
    kQVXWebSocketManagerLog.info("Authenticating websocket, uuid {}", m_authUUID);
    m_webSocket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void QVXWebSocketManager::connectionReceived(QWebSocket *ws, const QString &text)
{
    if (ws != m_webSocket)
        return;
    // The full frame reaches the debug log.
    kQVXWebSocketManagerLog.debug("{}: {}", "webSocket:didReceiveMessage:", text);
    auto &center = NotificationCenter::defaultCenter();
    // Every frame is posted raw before parsing. An observer may replace the socket, hence the
    // second check.
    center.post(QVXWebSocketDidReceiveMessageNotification, text);
    if (ws != m_webSocket)
        return;

    const PanelServerMessage message = PanelServerMessage::parse(text, m_authUUID);
    switch (message.kind) {
    case PanelServerMessage::Kind::AuthenticationReply:
        if (!message.success) {
            kQVXWebSocketManagerLog.info("The panel server refused the authentication");
            return;
        }
        // Set before posting so observers already see an authenticated manager. The check
        // afterwards covers observers that close or replace the connection.
        m_isAuthenticated = true;
        center.post(QVXWebSocketDidAuthenticateNotification, QVariant::fromValue(this));
        if (ws != m_webSocket || !m_isAuthenticated)
            return;
        if (message.commands)
            center.post(QVXWebSocketDidReceiveCommandNotification, QVariant::fromValue(this),
                        WebSocketCommandInfo{*message.commands}.toUserInfo());
        return;
    case PanelServerMessage::Kind::Reload:
        // Commands act on this device (log out, wipe, answer calls): only an authenticated server may send them.
        if (!m_isAuthenticated) {
            kQVXWebSocketManagerLog.info("Ignoring a command received before authentication");
            return;
        }
        center.post(QVXWebSocketDidReceiveCommandNotification, QVariant::fromValue(this),
                    WebSocketCommandInfo{*message.commands}.toUserInfo());
        return;
    case PanelServerMessage::Kind::Other: return;
    }
}

// Example of the merging below: a refused connection first reports `UnconnectedState`, which
// queues the verdict, then the error sets `m_errorSeen` before the queued call runs, so the ending
// is judged `Failed`.
void QVXWebSocketManager::connectionSignalledEnd(QWebSocket *ws, bool error)
{
    if (ws != m_webSocket)
        return;
    if (error)
        m_errorSeen = true;
    // Qt announces one ending with several signals, in an order that depends on the cause (a refused
    // connection changes state before it reports the error). The verdict waits until they have all been heard.
    if (m_endPending)
        return;
    m_endPending = true;
    QMetaObject::invokeMethod(
        this,
        [this, guard = QPointer<QWebSocket>(ws)] {
            QWebSocket *ws = guard.data();
            if (!ws || ws != m_webSocket)
                return;
            m_endPending = false;
            // With no error and a socket not yet unconnected (still closing), no verdict is given.
            // `m_endPending` is already cleared, so the next signal queues another one.
            if (m_errorSeen)
                connectionEnded(ws, Ending::Failed);
            else if (ws->state() == QAbstractSocket::UnconnectedState)
                connectionEnded(ws, Ending::Closed);
        },
        Qt::QueuedConnection);
}

void QVXWebSocketManager::connectionEnded(QWebSocket *ws, Ending how)
{
    if (how == Ending::Failed)
        kQVXWebSocketManagerLog.info("Connection failed: {}", ws->errorString());
    else
        kQVXWebSocketManagerLog.info("{} | code: {}, reason: {}, wasClean: {}",
                                     "webSocket:didCloseWithCode:reason:wasClean:", int(ws->closeCode()),
                                     ws->closeReason(), 1);
    // Read before the teardown below, which does not clear it; each new socket resets it.
    const bool askedFor = m_closeRequested;
    // The connection is finished: nothing it might still signal matters.
    dropConnection(false);
    endSession();
    saveTimestamp();

    // Any ending we did not ask for comes back after the pause: a server that closes cleanly (restart, deploy)
    // must not leave the user without commands and meet-me events for the rest of the session. While the
    // network is down, the reachability report brings it back instead.
    if (m_opened && (how == Ending::Failed || !askedFor) && m_reach->isReachable()) {
        kQVXWebSocketManagerLog.info("Reconnecting panel connection in {} ms",
                                     qint64(m_timings.reconnectDelay.count()));
        m_reconnectTimer->start(m_timings.reconnectDelay);
    }
    // The failure notification goes out after the reconnection is scheduled.
    if (how == Ending::Failed)
        NotificationCenter::defaultCenter().post(QVXWebSocketDidFailNotification, QVariant::fromValue(this));
}

// ---- network changes, heartbeat, reconnection ----

void QVXWebSocketManager::reachabilityChanged(ReachabilityStatus status)
{
    if (!m_opened)
        return;
    // A missing socket counts as unconnected.
    const QAbstractSocket::SocketState state = m_webSocket ? m_webSocket->state() : QAbstractSocket::UnconnectedState;
    if (isReachableStatus(status)) {
        // Neither open nor on its way there. A pending reconnection already covers a connection that ended
        // while the network was up.
        const bool ended = state == QAbstractSocket::UnconnectedState || state == QAbstractSocket::ClosingState;
        // A reconnection timer already running means an ending was handled while the network was
        // up, so reconnecting now would duplicate it.
        if (ended && !m_reconnectTimer->isActive()) {
            kQVXWebSocketManagerLog.info("Network reachable; reopening the panel connection");
            reconnect();
        }
    } else if (status == ReachabilityStatus::NotReachable && state == QAbstractSocket::ConnectedState) {
        kQVXWebSocketManagerLog.info("Network unreachable; closing the panel connection");
        // Marking the close as requested keeps `connectionEnded` from scheduling a timed
        // reconnect. The next reachable report reopens instead.
        m_closeRequested = true;
        m_webSocket->close(QWebSocketProtocol::CloseCodeGoingAway);
    }
}

void QVXWebSocketManager::sendHeartbeat()
{
    // Pings go out only on an authenticated, connected socket.
    if (!m_isAuthenticated || !isConnected())
        return;
    m_webSocket->ping(kHeartbeatPayload);
}

void QVXWebSocketManager::send(const QString &text)
{
    checkMainThread(kQVXWebSocketManagerLog, "send");
    // Text sent while unconnected or unauthenticated is dropped, not queued.
    if (!isConnected()) {
        kQVXWebSocketManagerLog.info("cannot send until websocket is open");
        return;
    }
    if (!m_isAuthenticated) {
        kQVXWebSocketManagerLog.info("cannot send until websocket is authenticated");
        return;
    }
    // The full outgoing text reaches the info log.
    kQVXWebSocketManagerLog.info("send to websocket: {}", text);
    m_webSocket->sendTextMessage(text);
}

// ---- the disconnect time ----

QString QVXWebSocketManager::disconnectTimeForAuthentication() const
{
    const QString stored = StandardDefaults().string(kDisconnectTimestampKey);
    // A missing or non-numeric stored value is replaced by the current time, so a first
    // authentication reports "now".
    if (isDecimalDigits(stored))
        return stored;
    return QString::number(QDateTime::currentSecsSinceEpoch());
}

void QVXWebSocketManager::saveTimestamp()
{
    // Written on every close and every ending of the current connection.
    StandardDefaults().setString(kDisconnectTimestampKey, QString::number(QDateTime::currentSecsSinceEpoch()));
}

} // namespace tarnel
