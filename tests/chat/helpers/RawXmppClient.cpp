#include "RawXmppClient.h"

#include "support/ProsodyServer.h"
#include "support/TestCertificates.h"
#include "support/TestKit.h"

#include <strophe.h>

#include <atomic>
#include <thread>

namespace tarnel::test {
namespace {

struct RawSession {
    QList<QByteArray> texts;
    QByteArray domain;
    bool connected = false;
    bool answered = false; // the server answered the ping sent after the texts
    bool ended = false;
    QString failure;
};

const char *const kFlushId = "raw-flush";

int onFlushAnswer(xmpp_conn_t *, xmpp_stanza_t *, void *userdata)
{
    static_cast<RawSession *>(userdata)->answered = true;
    return 0;
}

void onConnection(xmpp_conn_t *conn, xmpp_conn_event_t event, int error, xmpp_stream_error_t *, void *userdata)
{
    auto *s = static_cast<RawSession *>(userdata);
    if (event == XMPP_CONN_CONNECT) {
        s->connected = true;
        for (const QByteArray &t : std::as_const(s->texts))
            xmpp_send_raw(conn, t.constData(), size_t(t.size()));
        // The server reads a stream in order: its answer to this ping (a result or an error) means it has
        // read and routed every text before it. An empty send queue does not (the text being written is not
        // counted), and libstrophe's close waits for the server only briefly: a loaded server had not read the
        // last texts by then, and they were lost.
        const QByteArray ping = QByteArrayLiteral("<iq type='get' id='") + kFlushId + "' to='" + s->domain
            + "'><ping xmlns='urn:xmpp:ping'/></iq>";
        xmpp_id_handler_add(conn, onFlushAnswer, kFlushId, s);
        xmpp_send_raw(conn, ping.constData(), size_t(ping.size()));
        return;
    }
    if (event == XMPP_CONN_DISCONNECT || event == XMPP_CONN_FAIL) {
        if (!s->connected)
            s->failure = QStringLiteral("could not sign in (error %1)").arg(error);
        s->ended = true;
    }
}

} // namespace

bool sendRawStanzas(const QString &user, const QList<QByteArray> &texts, QString *error)
{
    const ProsodyServer &server = ProsodyServer::shared();
    const QByteArray jid = (user + QLatin1Char('@') + server.domain() + QStringLiteral("/raw")).toUtf8();
    const QByteArray password = ProsodyServer::passwordOf(user).toUtf8();
    const QByteArray host = server.host().toUtf8();
    const QByteArray caFile = TestCertificateAuthority::shared().trust().toUtf8();
    const unsigned short port = server.port();

    RawSession session;
    session.texts = texts;
    session.domain = server.domain().toUtf8();
    std::atomic<bool> done{false};
    // libstrophe's own loop, on a thread of its own: the program's streams run on this thread's event loop.
    std::thread worker([&] {
        xmpp_initialize();
        xmpp_ctx_t *ctx = xmpp_ctx_new(nullptr, nullptr);
        xmpp_conn_t *conn = xmpp_conn_new(ctx);
        xmpp_conn_set_jid(conn, jid.constData());
        xmpp_conn_set_pass(conn, password.constData());
        xmpp_conn_set_cafile(conn, caFile.constData());
        xmpp_conn_set_flags(conn, XMPP_CONN_FLAG_MANDATORY_TLS);
        if (xmpp_connect_client(conn, host.constData(), port, onConnection, &session) != XMPP_EOK) {
            session.failure = QStringLiteral("could not start connecting");
            session.ended = true;
        }
        // Until the server has read everything (or ends the stream itself), then a clean close.
        bool closing = false;
        for (int turns = 0; !session.ended && turns < 6000; ++turns) {
            xmpp_run_once(ctx, 10);
            if (session.answered && !closing) {
                closing = true;
                xmpp_disconnect(conn);
            }
        }
        if (!session.ended)
            session.failure = QStringLiteral("the raw client did not finish");
        xmpp_conn_release(conn);
        xmpp_ctx_free(ctx);
        done = true;
    });
    waitUntil([&] { return done.load(); }, 120000);
    worker.join();
    if (error)
        *error = session.failure;
    return session.failure.isEmpty();
}

} // namespace tarnel::test
