#pragma once

#include "foundation/Reachability.h"

#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>

#include <chrono>
#include <optional>

class QTimer;
class QWebSocket;

namespace tarnel {

// Announcements of the panel connection, posted synchronously on the main thread.
extern const QString QVXWebSocketDidOpenNotification;           // object: the QWebSocket * that opened
extern const QString QVXWebSocketDidReceiveMessageNotification; // object: the received text (QString)
extern const QString QVXWebSocketDidAuthenticateNotification;   // object: the manager
extern const QString QVXWebSocketDidReceiveCommandNotification; // object: the manager; user info below
extern const QString QVXWebSocketCommandUserInfoKey;            // QVariantList of one-member command maps
extern const QString QVXWebSocketDidFailNotification;           // "WebSocketDidFailWithError"; object: the manager

// The user info of QVXWebSocketDidReceiveCommandNotification, shared by the manager and its observers. The
// reader gives an empty list when the key is missing or holds nothing that reads as a list.
struct WebSocketCommandInfo {
    QVariantList commands; // QVXWebSocketCommandUserInfoKey: one-member maps, command name -> value

    QVariantMap toUserInfo() const;
    static WebSocketCommandInfo fromUserInfo(const QVariantMap &userInfo);
};

// How long the panel connection waits for things. The defaults are the product's; tests shorten them.
struct WebSocketTimings {
    std::chrono::milliseconds heartbeatInterval{30000};
    std::chrono::milliseconds reconnectDelay{5000};
};

struct WebSocketManagerOptions {
    WebSocketTimings timings;
    // Where reachability comes from; nullptr means the shared source.
    ReachabilitySource *reachability = nullptr;
    // The endpoint to use instead of the one made from host and identifier (tests point it at loopback).
    std::optional<QUrl> endpoint;
};

// What a text frame from the panel server means, told apart without acting on it.
struct PanelServerMessage {
    enum class Kind {
        Other,               // not ours to read: meet-me events and replies, or not a JSON object at all
        AuthenticationReply, // the reply to our last "appAuth" (matched by its uuid), successful or not
        Reload,              // {"clientCmd":"reload","type":<text>,"data":<any>}
    };
    Kind kind = Kind::Other;
    bool success = false;                 // of an authentication reply
    std::optional<QVariantList> commands; // the reply's "data"."cmd" array, or the reload's one command

    // authUUID: the uuid of the authentication message last sent (empty: none sent, nothing is a reply).
    static PanelServerMessage parse(const QString &text, const QString &authUUID);
};

// The one connection to the platform's panel server (the event dispatcher) for the signed-in user. It opens
// the websocket, authenticates with the network token, keeps the connection alive with pings, comes back
// after failures, server-side closes and network changes, moves to another URL on fail-over, and announces
// what arrives: remote commands for this device and, as plain received texts, meet-me events.
//
// Commands are announced only once the server has accepted our authentication on this connection, and the
// connection's certificate is always verified (system CAs plus the "trusted CA file"). Everything runs on the
// main thread.
class QVXWebSocketManager : public QObject
{
    Q_OBJECT
public:
    using Timings = WebSocketTimings;

    using Options = WebSocketManagerOptions;

    static constexpr int kDispatcherPort = 8443;
    static constexpr int kPanelPort = 12122;
    // The standard-store key of the moment the connection last ended, whole seconds since 1970 as text.
    static const QString kDisconnectTimestampKey;
    static const QByteArray kHeartbeatPayload; // CR LF

    // "wss://<host>:8443/las-<id>-12122/" for a server identifier, "wss://<host>:12122/sockjs/websocket"
    // without one; an invalid URL when the host is not a host or the identifier is not a plain token.
    static QUrl webSocketURLWithHost(const QString &host, const QString &serverId);

    // Nothing connects until openAndAuthenticateWithToken().
    explicit QVXWebSocketManager(const QString &host, const QString &serverId = QString(),
                                 const Options &options = Options(), QObject *parent = nullptr);
    ~QVXWebSocketManager() override;

    // Opens a new connection (dropping any current one silently) and authenticates on it once it opens.
    // Also the way back after failures, with the token and events of the last open.
    void openAndAuthenticateWithToken(const QString &token, const QStringList &subscribeOnly);
    // Sends the "appAuth" message with a fresh uuid on the current connection.
    void authenticateWithToken(const QString &token, const QStringList &subscribeEvents);
    // Sends a text frame, or drops it (logged) while the connection is not open and authenticated.
    void send(const QString &text);
    // Ends the connection for good: no reconnection, no reachability handling, until the next open.
    void close();
    // Moves the connection to another endpoint (fail-over). Before the first open, or after close(), the URL is
    // only remembered.
    void switchToWebSocketURL(const QUrl &url);

    bool isConnected() const;
    bool isAuthenticated() const { return m_isAuthenticated; }
    QUrl currentWebSocketURL() const { return m_webSocketURL; }
    const QString &host() const { return m_host; }
    const Timings &timings() const { return m_timings; }

private:
    friend class QVXWebSocketManagerTestAccess;

    // How the current connection ended, told once per connection whatever Qt signals announce it.
    enum class Ending { Failed, Closed };

    void connectionOpened(QWebSocket *ws);
    void connectionReceived(QWebSocket *ws, const QString &text);
    void connectionSignalledEnd(QWebSocket *ws, bool error);
    void connectionEnded(QWebSocket *ws, Ending how);
    void reachabilityChanged(ReachabilityStatus status);
    void reconnect();
    void sendHeartbeat();
    void dropConnection(bool graceful);
    void endSession();
    QString disconnectTimeForAuthentication() const;
    static void saveTimestamp();

    QString m_host;
    QUrl m_webSocketURL;
    Timings m_timings;
    Reachability *m_reach = nullptr;
    QWebSocket *m_webSocket = nullptr;
    QString m_authenticationToken;
    QStringList m_subscribedEvents;
    QString m_authUUID;
    bool m_isAuthenticated = false;
    bool m_opened = false; // between an open and close(): the connection is wanted
    // The current connection's state as this manager sees it.
    bool m_closeRequested = false; // we closed it ourselves (unreachable network): no reconnection
    bool m_errorSeen = false;
    bool m_endPending = false;
    QTimer *m_heartbeatTimer = nullptr;
    QTimer *m_reconnectTimer = nullptr;
};

} // namespace tarnel
