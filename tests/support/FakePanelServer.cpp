/*
 * Runs a fake secure WebSocket panel on its own thread, records every text frame clients send, and
 * answers some of them. The test-side methods and the Worker share a Shared block under one mutex:
 * connections, recorded frames, the authentication settings and the per-command handlers. All
 * socket work happens on the server thread; the test's calls reach it through onServer, which
 * blocks until it has run there. The Worker answers "appAuth" frames itself or leaves them for
 * answerAuthentication, depending on the mode, and sends other commands to the handlers registered
 * with respond. start must run before any network call does anything.
 */
#include "support/FakePanelServer.h"

#include "support/BlockingHandOver.h"
#include "support/TestKit.h"

#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <string>

namespace tarnel::test {

QJsonObject PanelFrame::json() const { return QJsonDocument::fromJson(text.toUtf8()).object(); }

namespace {

QString compact(const QJsonObject &o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

} // namespace

// What the test thread and the server thread share; every member under the mutex.
struct FakePanelServer::Shared {
    // Connections are never removed, so a connection's id is its 1-based position and the list
    // size counts every connection ever accepted.
    struct Connection {
        int id = 0;
        QString path;
        bool open = true;
        // Null until the connection sends its first "appAuth"; later ones overwrite it.
        QString lastAuthUuid;
    };

    mutable QMutex mutex;
    AuthMode authMode = AuthMode::Answer;
    QString expectedToken;
    std::optional<QJsonArray> authCommands;
    QHash<QString, RequestHandler> handlers;
    QList<PanelFrame> frames;
    QList<Connection> connections;

    // Id 0 means the newest connection still open, searched from the end; any other id is found
    // whether open or not. Callers must hold the mutex.
    Connection *connection(int id)
    {
        if (id == 0) {
            for (auto it = connections.rbegin(); it != connections.rend(); ++it)
                if (it->open)
                    return &*it;
            return nullptr;
        }
        for (Connection &c : connections)
            if (c.id == id)
                return &c;
        return nullptr;
    }
};

// Lives on the server thread and owns everything network.
class FakePanelServer::Worker : public QObject
{
public:
    Worker(std::shared_ptr<Shared> shared, QSslConfiguration conf)
        : m_shared(std::move(shared)), m_conf(std::move(conf))
    {}

    quint16 listen(quint16 port)
    {
        // Deleting the previous server lets a later start rebind, for example to a new port.
        delete m_server;
        m_server = new QWebSocketServer(QStringLiteral("FakePanelServer"), QWebSocketServer::SecureMode, this);
        m_server->setSslConfiguration(m_conf);
        QObject::connect(m_server, &QWebSocketServer::newConnection, this, [this] { accept(); });
        if (!m_server->listen(QHostAddress::LocalHost, port))
            return 0;
        // The port actually bound, which differs from the argument when 0 asked the system to pick
        // one.
        return m_server->serverPort();
    }

    bool isListening() const { return m_server && m_server->isListening(); }

    void stopListening()
    {
        if (m_server)
            m_server->close();
    }

    // Each open connection, newest last.
    QList<QWebSocket *> openSockets() const
    {
        QList<QWebSocket *> out;
        for (auto it = m_sockets.cbegin(); it != m_sockets.cend(); ++it)
            if (it.value() && it.value()->state() == QAbstractSocket::ConnectedState)
                out << it.value();
        return out;
    }

    QWebSocket *socket(int connection) const
    {
        int id = connection;
        if (id == 0) {
            QMutexLocker lock(&m_shared->mutex);
            const Shared::Connection *c = m_shared->connection(0);
            id = c ? c->id : 0;
        }
        QWebSocket *ws = m_sockets.value(id);
        return ws && ws->state() == QAbstractSocket::ConnectedState ? ws : nullptr;
    }

    bool send(int connection, const QString &text)
    {
        QWebSocket *ws = socket(connection);
        if (!ws)
            return false;
        ws->sendTextMessage(text);
        // Pushes the frame out now rather than when control returns to the event loop.
        ws->flush();
        return true;
    }

    void closeAll(QWebSocketProtocol::CloseCode code, const QString &reason)
    {
        for (QWebSocket *ws : openSockets())
            ws->close(code, reason);
    }

    void dropAll()
    {
        for (auto it = m_sockets.cbegin(); it != m_sockets.cend(); ++it)
            if (it.value())
                it.value()->abort();
    }

    bool answerAuthentication(int connection, bool success, const std::optional<QJsonArray> &commands)
    {
        // The uuid and id are copied under the lock and the lock released before sending.
        QString uuid;
        int id = 0;
        {
            QMutexLocker lock(&m_shared->mutex);
            const Shared::Connection *c = m_shared->connection(connection);
            // Fails when the connection has closed or has never sent "appAuth", since the reply
            // must echo its uuid.
            if (!c || !c->open || c->lastAuthUuid.isNull())
                return false;
            uuid = c->lastAuthUuid;
            id = c->id;
        }
        return send(id, authReply(uuid, success, commands));
    }

private:
    static QString authReply(const QString &uuid, bool success, const std::optional<QJsonArray> &commands)
    {
        QJsonObject reply{{QStringLiteral("uuid"), uuid}, {QStringLiteral("success"), success}};
        // Commands go under "data" only on success, e.g.
        // {"uuid":"u","success":true,"data":{"cmd":[...]}}.
        if (success && commands)
            reply.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("cmd"), *commands}});
        return compact(reply);
    }

    void accept()
    {
        while (QWebSocket *ws = m_server->nextPendingConnection()) {
            // Parenting to the worker ties each socket's lifetime to the worker's.
            ws->setParent(this);
            int id = 0;
            {
                QMutexLocker lock(&m_shared->mutex);
                // The id is assigned and the connection recorded under the lock, so test-side
                // counts see it at once.
                id = int(m_shared->connections.size()) + 1;
                m_shared->connections.append(Shared::Connection{id, ws->requestUrl().path(), true, QString()});
            }
            m_sockets.insert(id, ws);
            QObject::connect(ws, &QWebSocket::textMessageReceived, this,
                             [this, id](const QString &text) { received(id, text); });
            // Marks the record closed but keeps it, and deletes the socket later; the QPointer in
            // m_sockets then reads null.
            QObject::connect(ws, &QWebSocket::disconnected, this, [this, id, ws] {
                {
                    QMutexLocker lock(&m_shared->mutex);
                    if (Shared::Connection *c = m_shared->connection(id))
                        c->open = false;
                }
                ws->deleteLater();
            });
        }
    }

    void received(int id, const QString &text)
    {
        // A frame that is not a JSON object yields an empty object and an empty cmd, but is still
        // recorded below.
        const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString cmd = o.value(QLatin1String("cmd")).toString();
        QString reply;
        RequestHandler handler;
        {
            QMutexLocker lock(&m_shared->mutex);
            m_shared->frames.append(PanelFrame{id, text});
            if (cmd == QLatin1String("appAuth")) {
                const QString uuid = o.value(QLatin1String("uuid")).toString();
                if (Shared::Connection *c = m_shared->connection(id))
                    c->lastAuthUuid = uuid;
                if (m_shared->authMode == AuthMode::Answer) {
                    // An empty expected token accepts any token.
                    const bool ok = m_shared->expectedToken.isEmpty()
                        || o.value(QLatin1String("token")).toString() == m_shared->expectedToken;
                    reply = authReply(uuid, ok, m_shared->authCommands);
                }
            } else if (!cmd.isEmpty()) {
                // In other auth modes no reply is built here, so the test answers later through
                // answerAuthentication.
                handler = m_shared->handlers.value(cmd);
            }
        }
        if (!reply.isNull())
            send(id, reply);
        // The handler runs after the lock is released, so the mutex is not held while test code
        // runs; each returned object is sent in order as compact JSON.
        if (handler)
            for (const QJsonObject &answer : handler(o, id))
                send(id, compact(answer));
    }

    std::shared_ptr<Shared> m_shared;
    QSslConfiguration m_conf;
    QWebSocketServer *m_server = nullptr;
    QHash<int, QPointer<QWebSocket>> m_sockets;
};

// ---- the test's side ----

FakePanelServer::FakePanelServer(const TestCertificateAuthority &ca) : m_ca(ca), m_shared(std::make_shared<Shared>()) {}

// The worker has no parent; it is deleted by the finished-to-deleteLater connection made in start
// once the thread quits.
FakePanelServer::~FakePanelServer()
{
    if (!m_thread)
        return;
    // Sockets are stopped and aborted on their own thread before that thread's loop ends.
    onServer([this] {
        m_worker->stopListening();
        m_worker->dropAll();
    });
    m_thread->quit();
    m_thread->wait();
}

void FakePanelServer::onServer(const std::function<void()> &fn) const
{
    // Before start there is no worker, so network calls do nothing and their result flags stay
    // false.
    if (!m_worker)
        return;
    runInThreadOfAndWait(m_worker, fn);
}

bool FakePanelServer::start(quint16 port)
{
    // The thread and worker are made once; later calls only listen again.
    if (!m_thread) {
        m_thread = std::make_unique<QThread>();
        m_thread->setObjectName(QStringLiteral("FakePanelServer"));
        m_worker = new Worker(m_shared, m_ca.serverConfiguration());
        m_worker->moveToThread(m_thread.get());
        QObject::connect(m_thread.get(), &QThread::finished, m_worker, &QObject::deleteLater);
        m_thread->start();
    }
    quint16 bound = 0;
    onServer([&] { bound = m_worker->listen(port); });
    // On a failed bind m_port keeps its previous value.
    if (bound == 0)
        return false;
    m_port = bound;
    return true;
}

void FakePanelServer::stop(QWebSocketProtocol::CloseCode code)
{
    onServer([&] {
        m_worker->stopListening();
        m_worker->closeAll(code, QStringLiteral("server going away"));
    });
    // The clients answer the close frames from their own event loop, which may be this thread's.
    waitUntil([this] { return openConnections() == 0; });
    onServer([this] { m_worker->dropAll(); });
}

bool FakePanelServer::isListening() const
{
    bool listening = false;
    onServer([&] { listening = m_worker->isListening(); });
    return listening;
}

QUrl FakePanelServer::url(const QString &serverId) const
{
    const QString path =
        serverId.isEmpty() ? QStringLiteral("/sockjs/websocket") : QStringLiteral("/las-%1-12122/").arg(serverId);
    return QUrl(QStringLiteral("wss://127.0.0.1:%1%2").arg(m_port).arg(path));
}

QString FakePanelServer::trustCA() const { return m_ca.trust(); }

void FakePanelServer::setAuthMode(AuthMode mode)
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->authMode = mode;
}

void FakePanelServer::setExpectedToken(const QString &token)
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->expectedToken = token;
}

void FakePanelServer::setAuthenticationCommands(const std::optional<QJsonArray> &commands)
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->authCommands = commands;
}

bool FakePanelServer::answerAuthentication(bool success, const std::optional<QJsonArray> &commands, int connection)
{
    std::optional<QJsonArray> cmds = commands;
    // Passing no commands falls back to the configured ones, so once setAuthenticationCommands is
    // given commands, a successful answer here always carries them.
    if (!cmds) {
        QMutexLocker lock(&m_shared->mutex);
        cmds = m_shared->authCommands;
    }
    bool ok = false;
    onServer([&] { ok = m_worker->answerAuthentication(connection, success, cmds); });
    return ok;
}

bool FakePanelServer::sendText(const QString &text, int connection)
{
    bool ok = false;
    onServer([&] { ok = m_worker->send(connection, text); });
    return ok;
}

bool FakePanelServer::sendJson(const QJsonObject &object, int connection)
{
    return sendText(compact(object), connection);
}

bool FakePanelServer::sendReload(const QString &type, const QJsonValue &data, int connection)
{
    return sendJson(QJsonObject{{QStringLiteral("clientCmd"), QStringLiteral("reload")},
                                {QStringLiteral("type"), type},
                                {QStringLiteral("data"), data}},
                    connection);
}

bool FakePanelServer::sendMeetMeEvent(const QString &room, const QString &event, const QJsonObject &fields,
                                      int connection)
{
    // The fixed keys are inserted after the caller's fields and replace any of the same name.
    QJsonObject o = fields;
    o.insert(QStringLiteral("e"), QStringLiteral("Meetme"));
    o.insert(QStringLiteral("Meetme"), room);
    o.insert(QStringLiteral("Event"), event);
    return sendJson(o, connection);
}

void FakePanelServer::respond(const QString &cmd, RequestHandler handler)
{
    QMutexLocker lock(&m_shared->mutex);
    // A later registration for the same command replaces the earlier one, and takes effect for
    // frames received afterwards.
    m_shared->handlers.insert(cmd, std::move(handler));
}

void FakePanelServer::closeConnections(QWebSocketProtocol::CloseCode code, const QString &reason)
{
    onServer([&] { m_worker->closeAll(code, reason); });
}

void FakePanelServer::dropConnections()
{
    onServer([this] { m_worker->dropAll(); });
}

QList<PanelFrame> FakePanelServer::frames() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->frames;
}

QList<PanelFrame> FakePanelServer::frames(int connection) const
{
    QList<PanelFrame> out;
    for (const PanelFrame &f : frames())
        if (f.connection == connection)
            out << f;
    return out;
}

QList<QJsonObject> FakePanelServer::authentications() const
{
    QList<QJsonObject> out;
    for (const PanelFrame &f : frames()) {
        const QJsonObject o = f.json();
        // Parses every recorded frame again on each call.
        if (o.value(QLatin1String("cmd")) == QLatin1String("appAuth"))
            out << o;
    }
    return out;
}

QList<PanelFrame> FakePanelServer::requests() const
{
    QList<PanelFrame> out;
    for (const PanelFrame &f : frames())
        if (f.json().value(QLatin1String("cmd")) != QLatin1String("appAuth"))
            out << f;
    return out;
}

int FakePanelServer::connectionCount() const
{
    QMutexLocker lock(&m_shared->mutex);
    return int(m_shared->connections.size());
}

int FakePanelServer::openConnections() const
{
    // Counts only connections whose disconnect has been seen on the server thread.
    QMutexLocker lock(&m_shared->mutex);
    int n = 0;
    for (const auto &c : m_shared->connections)
        n += c.open ? 1 : 0;
    return n;
}

int FakePanelServer::newestConnection() const
{
    QMutexLocker lock(&m_shared->mutex);
    const Shared::Connection *c = m_shared->connection(0);
    return c ? c->id : 0;
}

QString FakePanelServer::requestPath(int connection) const
{
    QMutexLocker lock(&m_shared->mutex);
    const Shared::Connection *c = m_shared->connection(connection);
    return c ? c->path : QString();
}

void FakePanelServer::clearFrames()
{
    QMutexLocker lock(&m_shared->mutex);
    // Connection records and their last auth uuids stay, so answerAuthentication still works after
    // clearing.
    m_shared->frames.clear();
}

namespace {

// The commands of the frames received ("appAuth", "getMeetme", ...; a frame that is no JSON object as "?").
std::string frameCommands(const QList<PanelFrame> &frames)
{
    std::string out;
    for (const PanelFrame &f : frames) {
        const QString cmd = f.json().value(QLatin1String("cmd")).toString();
        out += (out.empty() ? "" : ", ") + (cmd.isEmpty() ? std::string("?") : cmd.toStdString());
    }
    // "none" makes an empty record readable in a failure message.
    return out.empty() ? std::string("none") : out;
}

} // namespace

testing::AssertionResult FakePanelServer::waitForConnections(int n, int timeoutMs) const
{
    return waitFor("the panel's accepted connection count", [this] { return connectionCount(); }, testing::Ge(n),
                   timeoutMs);
}

testing::AssertionResult FakePanelServer::waitForOpenConnections(int n, int timeoutMs) const
{
    testing::AssertionResult result =
        waitFor("the panel's open connection count", [this] { return openConnections(); }, n, timeoutMs);
    if (!result)
        result << " of " << connectionCount() << " accepted";
    return result;
}

testing::AssertionResult FakePanelServer::waitForFrames(int n, int timeoutMs) const
{
    testing::AssertionResult result =
        waitFor("the panel's received frame count", [this] { return frames().size(); }, testing::Ge(qsizetype(n)),
                timeoutMs);
    if (!result)
        result << "; frames: " << frameCommands(frames());
    return result;
}

testing::AssertionResult FakePanelServer::waitForAuthentications(int n, int timeoutMs) const
{
    testing::AssertionResult result =
        waitFor("the panel's \"appAuth\" count", [this] { return authentications().size(); },
                testing::Ge(qsizetype(n)), timeoutMs);
    if (!result)
        result << "; connections: " << connectionCount() << " (open " << openConnections()
               << "); frames: " << frameCommands(frames());
    return result;
}

} // namespace tarnel::test
