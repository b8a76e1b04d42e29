/*
 * Serves HTTPS on a loopback port for tests: a worker on its own thread accepts connections,
 * parses each HTTP/1.1 request from the raw bytes, records it and answers it through the newest
 * matching route. Routes, the recorded requests and the counters live in one mutex-guarded Shared
 * object that both the test thread and the server thread touch. Handlers run on the server thread
 * and return a FakeResponse, which can be delayed, held behind a gate until the test releases it,
 * cut short or dropped. Answers are written a window at a time as the socket drains. start() must
 * run before any traffic, and the destructor stops the thread.
 */
#include "support/FakePlatformServer.h"

#include "foundation/net/QVXNetworkAgent.h"
#include "support/BlockingHandOver.h"
#include "support/TestKit.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace tarnel::test {

// ---- RecordedRequest

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    // Names are compared case-insensitively and the first match wins; an absent header and an
    // empty one both give an empty array, which is why hasHeader exists.
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Precedence is the query, then the urlencoded form, then multipart parts that carry no file name.
// For "?a=1" with a form "a=2" the result is "1".
std::optional<QString> RecordedRequest::findParameter(const QString &name) const
{
    for (const auto &[k, v] : query)
        if (k == name)
            return v;
    for (const auto &[k, v] : form)
        if (k == name)
            return v;
    for (const RecordedPart &p : parts)
        if (p.name == name && p.fileName.isEmpty())
            return QString::fromUtf8(p.data);
    return std::nullopt;
}

QString RecordedRequest::parameter(const QString &name) const { return findParameter(name).value_or(QString()); }

bool RecordedRequest::hasParameter(const QString &name) const { return findParameter(name).has_value(); }

// Later inserts overwrite earlier ones, so here the precedence is the reverse of findParameter's:
// with query a=1 and form a=2 the map holds a="2". Among duplicate keys within one source, the
// last one is kept.
QVariantMap RecordedRequest::parameters() const
{
    QVariantMap out;
    for (const auto &[k, v] : query)
        out.insert(k, v);
    for (const auto &[k, v] : form)
        out.insert(k, v);
    for (const RecordedPart &p : parts)
        if (p.fileName.isEmpty())
            out.insert(p.name, QString::fromUtf8(p.data));
    return out;
}

// The pointer points into parts, so it is valid only while this request lives unchanged. File
// parts are found too, and the first part with the name wins.
const RecordedPart *RecordedRequest::part(const QString &name) const
{
    for (const RecordedPart &p : parts)
        if (p.name == name)
            return &p;
    return nullptr;
}

// ---- FakeResponse

FakeResponse FakeResponse::json(const QJsonValue &value, int status)
{
    QByteArray text;
    // A scalar cannot be a JSON document's root, so it is wrapped in an array and the brackets are
    // cut off: 5 becomes "[5]" and then "5", and "x" becomes "\"x\"".
    if (value.isObject())
        text = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    else if (value.isArray())
        text = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else
        text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    return jsonText(text, status);
}

FakeResponse FakeResponse::jsonText(const QByteArray &text, int status)
{
    FakeResponse r;
    r.statusCode = status;
    r.body = text;
    r.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json; charset=utf-8")});
    return r;
}

FakeResponse FakeResponse::file(const QByteArray &data, const QByteArray &contentType)
{
    FakeResponse r;
    r.body = data;
    r.headers.append({QByteArrayLiteral("Content-Type"), contentType});
    return r;
}

FakeResponse FakeResponse::fromFile(const QString &path, const QByteArray &contentType)
{
    QFile f(path);
    // A fixture that cannot be read becomes a 500 whose body names the path, so the test fails
    // through the client's view of the reply.
    if (!f.open(QIODevice::ReadOnly))
        return status(500, "test fixture missing: " + path.toUtf8());
    return file(f.readAll(), contentType);
}

FakeResponse FakeResponse::status(int code, const QByteArray &body)
{
    FakeResponse r;
    r.statusCode = code;
    r.body = body;
    return r;
}

// answer() sees drop and disconnects without writing any response bytes.
FakeResponse FakeResponse::dropConnection()
{
    FakeResponse r;
    r.drop = true;
    return r;
}

// ---- parsing helpers

namespace {

QString decodeComponent(QByteArray text, bool plusIsSpace)
{
    // '+' is replaced before percent-decoding, so an encoded "%2B" still becomes a literal plus:
    // "a+b%2Bc" becomes "a b+c".
    if (plusIsSpace)
        text.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
}

QList<QPair<QString, QString>> decodePairs(const QByteArray &text)
{
    QList<QPair<QString, QString>> out;
    if (text.isEmpty())
        return out;
    // Empty items are skipped ("a=1&&b" gives two pairs), an item without '=' gets an empty value,
    // and only the first '=' splits, so "k=a=b" gives ("k", "a=b").
    for (const QByteArray &item : text.split('&')) {
        if (item.isEmpty())
            continue;
        const qsizetype eq = item.indexOf('=');
        if (eq < 0)
            out.append({decodeComponent(item, true), QString()});
        else
            out.append({decodeComponent(item.left(eq), true), decodeComponent(item.mid(eq + 1), true)});
    }
    return out;
}

QStringList decodedSegments(const QString &rawPath)
{
    QStringList out;
    const QStringList raw = rawPath.split(QLatin1Char('/'));
    // Splitting happens before decoding, so an encoded "%2F" stays inside its segment. "/a/b/"
    // gives "a", "b" and a trailing empty segment.
    for (qsizetype i = 1; i < raw.size(); ++i) // the path starts with "/"
        out << QString::fromUtf8(QByteArray::fromPercentEncoding(raw.at(i).toUtf8()));
    return out;
}

// The value of a parameter (name="value" or name=value) of a header such as Content-Disposition.
QByteArray headerParameter(const QByteArray &header, const QByteArray &name)
{
    // Parameter names are lowercased before the comparison, so callers pass lowercase names.
    // Because the whole name must match exactly, "filename" is not taken for "name". Quotes are
    // stripped only when they stand at both ends.
    const QList<QByteArray> items = header.split(';');
    for (QByteArray item : items) {
        item = item.trimmed();
        const qsizetype eq = item.indexOf('=');
        if (eq < 0 || item.left(eq).trimmed().toLower() != name)
            continue;
        QByteArray value = item.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
}

QList<RecordedPart> parseMultipart(const QByteArray &body, const QByteArray &boundary)
{
    QList<RecordedPart> parts;
    const QByteArray delimiter = "--" + boundary;
    // Each round starts just past a delimiter. "--" there marks the final delimiter. Otherwise the
    // part's headers run to the blank line and its data up to the CRLF before the next delimiter.
    // A truncated body ends the loop and keeps the parts already found.
    qsizetype pos = body.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--")
            break;
        if (body.mid(pos, 2) == "\r\n")
            pos += 2;
        const qsizetype headEnd = body.indexOf("\r\n\r\n", pos);
        if (headEnd < 0)
            break;
        const qsizetype next = body.indexOf("\r\n" + delimiter, headEnd + 4);
        if (next < 0)
            break;
        RecordedPart part;
        // Lines are split on '\n' and trimmed, which also removes the '\r'. Only the disposition
        // (name, file name) and the content type are kept.
        for (const QByteArray &line : body.mid(pos, headEnd - pos).split('\n')) {
            const QByteArray l = line.trimmed();
            const qsizetype colon = l.indexOf(':');
            if (colon < 0)
                continue;
            const QByteArray name = l.left(colon).trimmed().toLower();
            const QByteArray value = l.mid(colon + 1).trimmed();
            if (name == "content-disposition") {
                part.name = QString::fromUtf8(headerParameter(value, "name"));
                part.fileName = QString::fromUtf8(headerParameter(value, "filename"));
            } else if (name == "content-type") {
                part.contentType = QString::fromUtf8(value);
            }
        }
        part.data = body.mid(headEnd + 4, next - headEnd - 4);
        parts.append(part);
        // The +2 skips the CRLF, so pos lands on the next delimiter and the next round begins
        // there.
        pos = next + 2;
    }
    return parts;
}

// Codes not listed get the word "Status" as their phrase; the numeric code is the same either way.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

bool FakePlatformServer::matches(const QString &pattern, const QString &rawPath, QStringList *captures)
{
    const QStringList want = pattern.split(QLatin1Char('/'));
    QStringList have = rawPath.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < have.size(); ++i)
        have[i] = QString::fromUtf8(QByteArray::fromPercentEncoding(have.at(i).toUtf8()));
    QStringList caught;
    for (qsizetype i = 0; i < want.size(); ++i) {
        if (want.at(i) == QLatin1String("**") && i == want.size() - 1) {
            caught << have.mid(i).join(QLatin1Char('/'));
            if (captures)
                *captures = caught;
            return true;
        }
        if (i >= have.size())
            return false;
        if (want.at(i) == QLatin1String("*"))
            caught << have.at(i);
        else if (want.at(i) != have.at(i))
            return false;
    }
    if (want.size() != have.size())
        return false;
    if (captures)
        *captures = caught;
    return true;
}

// ---- shared state (main thread and server thread)

struct FakePlatformServer::Shared {
    struct Route {
        QString method;
        QString pattern;
        Handler handler;
    };
    mutable QMutex mutex;
    QList<Route> routes;
    QList<RecordedRequest> requests;
    int requestCount = 0;
    bool recording = true;
    int connections = 0;

    // Routes are scanned newest first, so a later route() for the same method and path overrides
    // an earlier one; a route method of "*" matches any method. The handler is returned by copy,
    // so it runs after the lock is released. An empty handler means no route matched.
    Handler find(const QString &method, const QString &path, QStringList *captures) const
    {
        QMutexLocker lock(&mutex);
        for (qsizetype i = routes.size() - 1; i >= 0; --i) {
            const Route &r = routes.at(i);
            if ((r.method == QLatin1String("*") || r.method == method) && matches(r.pattern, path, captures))
                return r.handler;
        }
        return {};
    }
};

// ---- the server thread

class FakePlatformServer::Worker : public QObject
{
public:
    // After moveToThread, the worker and every object it creates live on the server thread, and
    // all its members are used only there.
    Worker(std::shared_ptr<Shared> shared, QSslConfiguration conf)
        : m_shared(std::move(shared)), m_conf(std::move(conf))
    {}

    quint16 listen()
    {
        // Port 0 lets the system choose a free port. A failed listen returns 0, which start()
        // reports as failure.
        m_server = new QSslServer(this);
        m_server->setSslConfiguration(m_conf);
        QObject::connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] { accept(); });
        if (!m_server->listen(QHostAddress::LocalHost, 0))
            return 0;
        return m_server->serverPort();
    }

    void shutdown()
    {
        if (m_server)
            m_server->close();
        // Accepted sockets are reparented to the worker in accept(), so this finds and aborts
        // every open connection without a closing exchange.
        const auto sockets = findChildren<QSslSocket *>();
        for (QSslSocket *s : sockets)
            s->abort();
    }

private:
    // State for one connection. The lambdas connected in accept() hold it by shared_ptr, so it
    // lives as long as those connections. While busy is set, further pipelined requests stay in
    // buffer and are not parsed.
    struct Conn {
        QByteArray buffer;
        bool busy = false;
        int id = 0;
        // The answer being written: handed to the socket a window at a time as it drains, as a web server
        // streams, so a large body is never encrypted into memory whole and the connections' answers go out
        // side by side.
        QByteArray out;
        QByteArray outBody; // after out, shared with the response rather than copied behind the head
        qsizetype written = 0;
        bool writing = false;
        bool closeAfter = false;
    };
    // pump() stops handing bytes to the socket while 256 KiB are queued, plain and encrypted
    // together, and writes at most 64 KiB per call. A 1 MiB body therefore goes out about four
    // pieces at a time, resuming on each encryptedBytesWritten.
    static constexpr qint64 kWriteWindow = 256 * 1024;
    static constexpr qsizetype kWritePiece = 64 * 1024;

    void accept()
    {
        // Every pending connection is drained. Anything that is not an SSL socket is discarded.
        // Ids come from the shared counter under its lock, so the first connection gets 1.
        while (QTcpSocket *tcp = m_server->nextPendingConnection()) {
            auto *socket = qobject_cast<QSslSocket *>(tcp);
            if (!socket) {
                tcp->deleteLater();
                continue;
            }
            socket->setParent(this);
            int id;
            {
                QMutexLocker lock(&m_shared->mutex);
                id = ++m_shared->connections;
            }
            auto conn = std::make_shared<Conn>();
            conn->id = id;
            QObject::connect(socket, &QSslSocket::readyRead, this, [this, socket, conn] { serve(socket, conn); });
            QObject::connect(socket, &QSslSocket::encryptedBytesWritten, this, [this, socket, conn] {
                pump(socket, conn);
            });
            QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
            // Bytes that arrived before readyRead was connected would otherwise wait for the next
            // read signal.
            if (socket->bytesAvailable() > 0)
                serve(socket, conn);
        }
    }

    void serve(QSslSocket *socket, const std::shared_ptr<Conn> &conn)
    {
        // Each call appends what arrived and parses as many complete requests as the buffer holds,
        // until one answer is still outstanding. Headers past 64 KiB with no blank line end the
        // connection.
        conn->buffer += socket->readAll();
        while (!conn->busy) {
            const qsizetype headEnd = conn->buffer.indexOf("\r\n\r\n");
            if (headEnd < 0) {
                if (conn->buffer.size() > 65536)
                    socket->abort();
                return;
            }
            const QList<QByteArray> lines = conn->buffer.left(headEnd).split('\n');
            // The line must split into at least method, target and version.
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            if (requestLine.size() < 3) {
                socket->abort();
                return;
            }
            RecordedRequest req;
            req.method = QString::fromLatin1(requestLine.at(0));
            req.target = requestLine.at(1);
            req.connection = conn->id;
            bool chunked = false;
            qint64 length = 0;
            bool closeAfter = false;
            // All headers are recorded in order. Without Content-Length the length stays 0, so
            // such a request has an empty body.
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines.at(i).trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0)
                    continue;
                const QByteArray name = line.left(colon).trimmed();
                const QByteArray value = line.mid(colon + 1).trimmed();
                req.headers.append({name, value});
                const QByteArray lower = name.toLower();
                if (lower == "content-length")
                    length = value.toLongLong();
                else if (lower == "transfer-encoding" && value.toLower().contains("chunked"))
                    chunked = true;
                else if (lower == "connection" && value.toLower() == "close")
                    closeAfter = true;
            }
            qsizetype consumed = headEnd + 4;
            // While the chunked body is incomplete, the function returns before touching the
            // buffer, so the whole request is parsed again from its start on the next read. For
            // "5\r\nhello\r\n0\r\n\r\n" the body is "hello".
            if (chunked) {
                QByteArray body;
                qsizetype p = consumed;
                for (;;) {
                    const qsizetype eol = conn->buffer.indexOf("\r\n", p);
                    if (eol < 0)
                        return; // wait for more
                    bool ok = false;
                    // Chunk extensions after ';' are ignored; a size that is not hexadecimal ends
                    // the connection.
                    const qint64 size = conn->buffer.mid(p, eol - p).split(';').value(0).trimmed().toLongLong(&ok, 16);
                    if (!ok) {
                        socket->abort();
                        return;
                    }
                    // The search starts at the CRLF that ends the "0" line, so a chunked body
                    // without trailers ends right there and consumed lands just past the final
                    // blank line.
                    if (size == 0) {
                        const qsizetype end = conn->buffer.indexOf("\r\n\r\n", eol);
                        if (end < 0)
                            return;
                        consumed = end + 4;
                        break;
                    }
                    // Both the chunk's data and the CRLF after it must be buffered.
                    if (conn->buffer.size() < eol + 2 + size + 2)
                        return;
                    body += conn->buffer.mid(eol + 2, size);
                    p = eol + 2 + size + 2;
                }
                req.body = body;
            } else {
                if (conn->buffer.size() < consumed + length)
                    return; // wait for the rest of the body
                req.body = conn->buffer.mid(consumed, length);
                consumed += length;
            }
            // Only a complete request is removed; a pipelined one behind it stays for the next
            // round.
            conn->buffer.remove(0, consumed);

            // path keeps the raw, still-encoded target before '?', and segments holds its decoded
            // form.
            const qsizetype q = req.target.indexOf('?');
            req.path = QString::fromLatin1(q < 0 ? req.target : req.target.left(q));
            req.segments = decodedSegments(req.path);
            if (q >= 0)
                req.query = decodePairs(req.target.mid(q + 1));
            // The Content-Type is compared in lowercase by prefix, so parameters such as charset
            // or boundary do not matter.
            const QByteArray contentType = req.header("Content-Type");
            if (contentType.toLower().startsWith("application/x-www-form-urlencoded"))
                req.form = decodePairs(req.body);
            else if (contentType.toLower().startsWith("multipart/form-data"))
                req.parts = parseMultipart(req.body, headerParameter(contentType, "boundary"));

            // The request is counted even while recording is off, so waitForRequests still
            // advances then.
            Handler handler = m_shared->find(req.method, req.path, &req.captures);
            {
                QMutexLocker lock(&m_shared->mutex);
                ++m_shared->requestCount;
                if (m_shared->recording)
                    m_shared->requests.append(req);
            }
            // Without a route the client gets 404 with {"success": false}. A client asking for
            // "Connection: close" gets its answer followed by a close.
            FakeResponse response =
                handler ? handler(req) : FakeResponse::json(QJsonObject{{QStringLiteral("success"), false}}, 404);
            if (closeAfter)
                response.close = true;
            // busy is set before any answer so that pipelined requests wait. The delayed and gated
            // paths return with it still set; pump() clears it when their answer is out.
            conn->busy = true;
            if (response.gate) {
                answerWhenReleased(QPointer<QSslSocket>(socket), conn, response);
                return;
            }
            if (response.delayMs > 0) {
                // The socket may be deleted on disconnect before the timer fires; the guard skips
                // the answer then.
                QPointer<QSslSocket> guard(socket);
                QTimer::singleShot(response.delayMs, this, [this, guard, conn, response] {
                    if (guard)
                        answer(guard, conn, response);
                });
                return;
            }
            // busy is also still set when the answer has not finished draining; pump() resumes the
            // parsing later.
            answer(socket, conn, response);
            if (conn->busy) // the connection was closed
                return;
        }
    }

    // A held reply waits on the server's thread, looking at its gate now and then; the connection it came on
    // waits with it.
    void answerWhenReleased(const QPointer<QSslSocket> &socket, const std::shared_ptr<Conn> &conn,
                            const FakeResponse &response)
    {
        // The gate is released from the test's thread, so it is polled every 5 ms. The poll stops
        // once the socket is gone, and the connection answers nothing else meanwhile.
        if (!socket)
            return;
        if (response.gate->isReleased()) {
            answer(socket, conn, response);
            return;
        }
        QTimer::singleShot(5, this, [this, socket, conn, response] { answerWhenReleased(socket, conn, response); });
    }

    void answer(QSslSocket *socket, const std::shared_ptr<Conn> &conn, const FakeResponse &response)
    {
        // The connection ends without a single response byte, through an ordinary TCP disconnect.
        if (response.drop) {
            socket->disconnectFromHost();
            return;
        }
        // For a 17-byte JSON body with status 200, the head is the status line, the response's own
        // headers, "Content-Length: 17" and "Connection: keep-alive", then a blank line.
        QByteArray out =
            "HTTP/1.1 " + QByteArray::number(response.statusCode) + ' ' + reasonPhrase(response.statusCode) + "\r\n";
        for (const auto &[name, value] : response.headers)
            out += name + ": " + value + "\r\n";
        if (response.chunked)
            out += "Transfer-Encoding: chunked\r\n";
        else
            out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        // With a cut-off, Content-Length still gives the full size: a 1000-byte body with cutOff
        // 100 announces 1000, sends 100 bytes and then closes. A chunked answer that is cut off
        // lacks its final zero chunk.
        const bool closing = response.close || response.cutOff >= 0;
        out += closing ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
        const QByteArray body = response.cutOff >= 0 ? response.body.left(response.cutOff) : response.body;
        conn->outBody.clear();
        // A chunked body is encoded into the head buffer in 16 KiB chunks with hexadecimal sizes;
        // a plain body stays in outBody as it is.
        if (response.chunked) {
            constexpr qsizetype kChunk = 16 * 1024;
            for (qsizetype at = 0; at < body.size(); at += kChunk) {
                const QByteArray piece = body.mid(at, kChunk);
                out += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
            }
            if (response.cutOff < 0)
                out += "0\r\n\r\n";
        } else {
            conn->outBody = body;
        }
        conn->out = std::move(out);
        conn->written = 0;
        conn->writing = true;
        conn->closeAfter = closing;
        pump(socket, conn);
    }

    // Hands the socket more of the answer while little of it waits to be written; the end of the answer
    // once all of it is handed over.
    void pump(QSslSocket *socket, const std::shared_ptr<Conn> &conn)
    {
        // The position is taken from written across both buffers: with a 200-byte head and written
        // at 150, the next piece is 50 head bytes, and after that the body is written from offset
        // 0.
        if (!conn->writing)
            return;
        const qsizetype total = conn->out.size() + conn->outBody.size();
        while (conn->written < total && socket->bytesToWrite() + socket->encryptedBytesToWrite() < kWriteWindow) {
            const bool head = conn->written < conn->out.size();
            const QByteArray &from = head ? conn->out : conn->outBody;
            const qsizetype at = head ? conn->written : conn->written - conn->out.size();
            const qsizetype n = std::min(kWritePiece, from.size() - at);
            socket->write(from.constData() + at, n);
            conn->written += n;
        }
        if (conn->written < total)
            return;
        // Once everything is handed over, the buffers are released. A closing answer is flushed
        // and then disconnected, which lets the queued bytes go out first.
        conn->writing = false;
        conn->out = QByteArray();
        conn->outBody = QByteArray();
        if (conn->closeAfter) {
            socket->flush();
            socket->disconnectFromHost();
            return;
        }
        // A pipelined request already buffered is served through a queued call rather than
        // recursively from inside serve or pump, and the guard skips it if the socket has been
        // deleted by then.
        conn->busy = false;
        if (!conn->buffer.isEmpty())
            QMetaObject::invokeMethod(
                this,
                [this, guard = QPointer<QSslSocket>(socket), conn] {
                    if (guard)
                        serve(guard, conn);
                },
                Qt::QueuedConnection);
    }

    std::shared_ptr<Shared> m_shared;
    QSslConfiguration m_conf;
    QSslServer *m_server = nullptr;
};

// ---- FakePlatformServer

FakePlatformServer::FakePlatformServer(const TestCertificateAuthority &ca)
    : m_ca(ca), m_shared(std::make_shared<Shared>())
{}

// Stopping here joins the server thread before the shared state and the CA reference can go away.
FakePlatformServer::~FakePlatformServer() { stop(); }

bool FakePlatformServer::start()
{
    // A second start() while running does nothing and reports whether the first one got a port.
    if (m_worker)
        return m_port != 0;
    m_thread = std::make_unique<QThread>();
    m_thread->setObjectName(QStringLiteral("FakePlatformServer"));
    m_worker = new Worker(m_shared, m_ca.serverConfiguration());
    m_worker->moveToThread(m_thread.get());
    QObject::connect(m_thread.get(), &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
    quint16 port = 0;
    Worker *worker = m_worker;
    // listen() runs on the server thread so that the QSslServer and the sockets it accepts belong
    // to that thread.
    runInThreadOfAndWait(worker, [worker, &port] { port = worker->listen(); });
    m_port = port;
    return m_port != 0;
}

void FakePlatformServer::stop()
{
    // Routes and recorded requests stay in Shared, so a restart keeps them, but the new listen
    // picks a fresh port.
    if (!m_thread)
        return;
    Worker *worker = m_worker;
    runInThreadOfAndWait(worker, [worker] { worker->shutdown(); });
    m_thread->quit();
    m_thread->wait();
    m_thread.reset();
    m_worker = nullptr;
    m_port = 0;
}

quint16 FakePlatformServer::port() const { return m_port; }

QUrl FakePlatformServer::url(const QString &path) const
{
    // The path is appended as given, so it should begin with '/'.
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(m_port).arg(path));
}

QUrl FakePlatformServer::restBaseUrl() const { return url(QStringLiteral("/RESTful/index.php/")); }

QString FakePlatformServer::restPath(const QString &relative)
{
    return QStringLiteral("/RESTful/index.php/") + relative;
}

QString FakePlatformServer::trustCA() const { return m_ca.trust(); }

QVXNetworkConfig FakePlatformServer::useAsSharedAgentSite(int retryIntervalMs) const
{
    // The order matters: the client is made to trust the CA, the shared agent is reset, and then
    // it is configured with this server's REST base.
    trustCA();
    QVXNetworkAgent::resetSharedForTesting();
    QVXNetworkConfig config(restBaseUrl());
    config.setRetryIntervalMs(retryIntervalMs);
    QVXNetworkAgent::sharedInstance()->configure(config);
    return config;
}

void FakePlatformServer::route(const QString &method, const QString &pathPattern, Handler handler)
{
    QMutexLocker lock(&m_shared->mutex);
    // Routes only accumulate; the newest match wins, and only clearRoutes removes any.
    m_shared->routes.append(Shared::Route{method, pathPattern, std::move(handler)});
}

void FakePlatformServer::route(const QString &method, const QString &pathPattern, const FakeResponse &response)
{
    route(method, pathPattern, [response](const RecordedRequest &) { return response; });
}

void FakePlatformServer::routeSequence(const QString &method, const QString &pathPattern, QList<FakeResponse> responses)
{
    // The responses are handed out in order and the last one repeats: [A, B] gives A, B, B, B. An
    // empty list gives 500. The state is shared by every copy of the handler.
    auto state = std::make_shared<std::pair<QMutex, QList<FakeResponse>>>();
    state->second = std::move(responses);
    route(method, pathPattern, [state](const RecordedRequest &) {
        QMutexLocker lock(&state->first);
        if (state->second.isEmpty())
            return FakeResponse::status(500);
        return state->second.size() > 1 ? state->second.takeFirst() : state->second.first();
    });
}

void FakePlatformServer::rest(const QString &method, const QString &relativePattern, Handler handler)
{
    route(method, restPath(relativePattern), std::move(handler));
}

void FakePlatformServer::rest(const QString &method, const QString &relativePattern, const FakeResponse &response)
{
    route(method, restPath(relativePattern), response);
}

void FakePlatformServer::restSequence(const QString &method, const QString &relativePattern,
                                      QList<FakeResponse> responses)
{
    routeSequence(method, restPath(relativePattern), std::move(responses));
}

void FakePlatformServer::clearRoutes()
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->routes.clear();
}

QList<RecordedRequest> FakePlatformServer::requests() const
{
    QMutexLocker lock(&m_shared->mutex);
    // A block of its own: a list shared with the server's thread could be detached here and appended to there
    // at once, and Qt's check for sharing (a relaxed read of the count) orders neither against the other.
    return QList<RecordedRequest>(m_shared->requests.cbegin(), m_shared->requests.cend());
}

QList<RecordedRequest> FakePlatformServer::requests(const QString &pathPattern) const
{
    // Only paths are matched, by the rules of matches(); the method is ignored.
    QList<RecordedRequest> out;
    for (const RecordedRequest &r : requests())
        if (matches(pathPattern, r.path))
            out << r;
    return out;
}

int FakePlatformServer::requestCount() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->requestCount;
}

RecordedRequest FakePlatformServer::lastRequest() const
{
    QMutexLocker lock(&m_shared->mutex);
    // A default request comes back when nothing was recorded, including while recording is off.
    return m_shared->requests.isEmpty() ? RecordedRequest() : m_shared->requests.last();
}

testing::AssertionResult FakePlatformServer::waitForRequests(int n, int timeoutMs) const
{
    testing::AssertionResult result =
        waitFor("the site's request count", [this] { return requestCount(); }, testing::Ge(n), timeoutMs);
    if (!result) {
        // The last few requests tell which step of the exchange stalled.
        const QList<RecordedRequest> seen = requests();
        // With seven recorded requests, the message lists the fifth-last through the last, that
        // is, the requests at indexes 2 to 6.
        constexpr qsizetype kShown = 5;
        result << "; the last requests:";
        for (qsizetype i = std::max<qsizetype>(0, seen.size() - kShown); i < seen.size(); ++i)
            result << (i > std::max<qsizetype>(0, seen.size() - kShown) ? ", " : " ") << seen[i].method.toStdString()
                   << ' ' << seen[i].path.toStdString();
        if (seen.isEmpty())
            result << " none";
    }
    return result;
}

void FakePlatformServer::clearRequests()
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->requests.clear();
    // The count is reset too, so later waits count from zero; the connection counter is kept.
    m_shared->requestCount = 0;
}

void FakePlatformServer::setRecording(bool on)
{
    QMutexLocker lock(&m_shared->mutex);
    // Even with recording off, requests are still counted and answered.
    m_shared->recording = on;
}

int FakePlatformServer::connectionCount() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->connections;
}

FakePlatformServer::Handler FakePlatformServer::handlerFor(const QString &method, const QString &path) const
{
    // This is the lookup the server itself uses, and the captures are discarded.
    QStringList captures;
    return m_shared->find(method, path, &captures);
}

// ---- HeldReplies

struct HeldReplies::State {
    // Gates appear in the order in which the server handled the held requests.
    mutable QMutex mutex;
    QList<std::shared_ptr<ReplyGate>> gates;
};

HeldReplies::HeldReplies() : m_state(std::make_shared<State>()) {}

FakePlatformServer::Handler HeldReplies::holding(FakePlatformServer::Handler handler)
{
    // The wrapped handler runs at once; only the sending of its answer waits, on a new gate that
    // the server polls.
    return [state = m_state, handler = std::move(handler)](const RecordedRequest &request) {
        FakeResponse response = handler(request);
        auto gate = std::make_shared<ReplyGate>();
        {
            QMutexLocker lock(&state->mutex);
            state->gates.append(gate);
        }
        return response.heldBy(std::move(gate));
    };
}

int HeldReplies::count() const
{
    QMutexLocker lock(&m_state->mutex);
    return int(m_state->gates.size());
}

void HeldReplies::release(int index)
{
    QMutexLocker lock(&m_state->mutex);
    // Indexes count from 0 in arrival order; an index out of range is ignored.
    if (index >= 0 && index < m_state->gates.size())
        m_state->gates.at(index)->release();
}

void HeldReplies::releaseAll()
{
    QMutexLocker lock(&m_state->mutex);
    // Only gates that already exist are released; requests arriving later are held again.
    for (const auto &gate : std::as_const(m_state->gates))
        gate->release();
}

} // namespace tarnel::test
