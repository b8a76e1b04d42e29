#pragma once

#include "support/TestCertificates.h"
#include "support/TestKit.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUrl>
#include <QWebSocketProtocol>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace tarnel::test {

// One text frame the panel server received.
struct PanelFrame {
    int connection = 0; // which accepted connection carried it (1, 2, ...)
    QString text;
    // The frame as a JSON object (empty when it is not one).
    QJsonObject json() const;
};

// The platform's panel server (the event dispatcher) as tests need it: a secure websocket server (wss) on a
// free loopback port, with a certificate of a test CA, that answers "appAuth", sends commands, reloads and
// meet-me texts when told, answers requests through handlers, records every text frame, and ends connections
// cleanly (a close frame) or abruptly (the TCP connection dropped without one).
//
//   FakePanelServer panel;
//   ASSERT_TRUE(panel.start());
//   panel.trustCA();                                  // the client trusts the test CA ("trusted CA file")
//   panel.setExpectedToken("tok");                   // another token gets "success": false
//   panel.setAuthenticationCommands({QJsonObject{{"Phonebook", "1"}}});
//   QUrl endpoint = panel.url("7");                  // wss://127.0.0.1:<port>/las-7-12122/
//   ... connect the client ...
//   ASSERT_TRUE(panel.waitForAuthentications(1));
//   panel.sendReload("Phonebook", "1");
//   panel.respond("getMeetme", [](const QJsonObject &req, int) { return QList<QJsonObject>{...}; });
//   panel.closeConnections();                         // or dropConnections(), or stop() + start(panel.port())
//
// The server runs in a thread of its own; handlers are called there. Calls from the test return once the
// server thread has done what they ask (frames are queued for sending; the client sees them when its event
// loop runs). A `connection` argument of 0 means the newest connection still open.
class FakePanelServer
{
public:
    // How the server answers "appAuth".
    enum class AuthMode {
        Answer, // at once: "success" true when the token is the expected one (any token when none is set)
        Hold,   // not until answerAuthentication() is called
    };
    // Answers a client request (a text frame whose "cmd" matched); the frames returned are sent back in order.
    using RequestHandler = std::function<QList<QJsonObject>(const QJsonObject &request, int connection)>;

    explicit FakePanelServer(const TestCertificateAuthority &ca = TestCertificateAuthority::shared());
    ~FakePanelServer();
    FakePanelServer(const FakePanelServer &) = delete;
    FakePanelServer &operator=(const FakePanelServer &) = delete;

    // Listens on 127.0.0.1 at the port given, or at a free one chosen by the system. A stopped server can be
    // started again on its old port (a server restart).
    bool start(quint16 port = 0);
    // Closes every connection cleanly with the code given and stops listening. Spins the calling thread's
    // event loop until the connections have finished their closing handshakes (or a few seconds passed).
    void stop(QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeGoingAway);
    bool isListening() const;
    quint16 port() const { return m_port; }
    QString host() const { return QStringLiteral("127.0.0.1"); }
    // The two endpoint forms on this server's port: "/las-<id>-12122/" with an identifier,
    // "/sockjs/websocket" without. The server accepts any path and records it.
    QUrl url(const QString &serverId = QString()) const;

    // Makes the client trust this server's CA (the "trusted CA file" setting of the running test).
    QString trustCA() const;
    const TestCertificateAuthority &ca() const { return m_ca; }

    // ---- authentication ----
    void setAuthMode(AuthMode mode);
    // The token "appAuth" must carry; empty (the default) accepts any.
    void setExpectedToken(const QString &token);
    // Commands an accepting reply carries as "data": {"cmd": [...]}; none (the default) means no "data".
    void setAuthenticationCommands(const std::optional<QJsonArray> &commands);
    // Answers the last "appAuth" of a connection, with its uuid: {"uuid", "success", "data": {"cmd"}}.
    bool answerAuthentication(bool success, const std::optional<QJsonArray> &commands = std::nullopt,
                              int connection = 0);

    // ---- sending on demand; false when there is no such open connection ----
    bool sendText(const QString &text, int connection = 0);
    bool sendJson(const QJsonObject &object, int connection = 0);
    // {"clientCmd": "reload", "type": type, "data": data}
    bool sendReload(const QString &type, const QJsonValue &data, int connection = 0);
    // A meet-me event: {"e": "Meetme", "Meetme": room, "Event": event, ...fields}.
    bool sendMeetMeEvent(const QString &room, const QString &event, const QJsonObject &fields = {}, int connection = 0);
    // Answers every later text frame whose "cmd" is this one (not "appAuth") through the handler.
    void respond(const QString &cmd, RequestHandler handler);

    // ---- ending connections ----
    // A close frame with this code, then the closing handshake.
    void closeConnections(QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal,
                          const QString &reason = QString());
    // The TCP connections dropped without a close frame.
    void dropConnections();

    // ---- what happened ----
    QList<PanelFrame> frames() const;
    QList<PanelFrame> frames(int connection) const;
    // The "appAuth" frames, parsed, in order.
    QList<QJsonObject> authentications() const;
    // Frames other than "appAuth".
    QList<PanelFrame> requests() const;
    int connectionCount() const;               // websocket connections accepted so far
    int openConnections() const;               // of which still open
    int newestConnection() const;              // the newest open connection (0: none)
    QString requestPath(int connection) const; // the path the client asked for
    void clearFrames();

    // Spin the calling thread's event loop until the condition holds (or the time is up). A failure says what
    // was awaited and what the server last had: the count, and the frames' commands for the frame waits.
    testing::AssertionResult waitForConnections(int n, int timeoutMs = kStateWaitMs) const;
    testing::AssertionResult waitForOpenConnections(int n, int timeoutMs = kStateWaitMs) const;
    testing::AssertionResult waitForFrames(int n, int timeoutMs = kStateWaitMs) const;
    testing::AssertionResult waitForAuthentications(int n, int timeoutMs = kStateWaitMs) const;

private:
    struct Shared;
    class Worker;
    // Runs fn on the server thread and waits for it.
    void onServer(const std::function<void()> &fn) const;

    const TestCertificateAuthority &m_ca;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<QThread> m_thread;
    Worker *m_worker = nullptr;
    quint16 m_port = 0;
};

} // namespace tarnel::test
