#pragma once

#include "chat/xmpp/XmppTransport.h"

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <deque>
#include <memory>

struct _xmpp_conn_t; // libstrophe's connection

namespace tarnel::xmpp {

// The product's transport: libstrophe 0.12 driven from the Qt main loop.
//
// The host is resolved with QHostInfo (never a blocking look-up on the main thread) and each address is
// tried in turn, with a fresh libstrophe connection per attempt (so a new connection can open while the old
// one still closes). The connection always starts TLS before anything else is said (STARTTLS required) and
// the server certificate must verify for the JID's domain against the system CAs plus the "trusted CA file"
// setting: a certificate that fails is refused outright. Authentication (SASL) and resource binding follow.
//
// A read notifier (and a write notifier while the TCP connection is made or libstrophe has bytes to write)
// runs libstrophe's turns, and a timer while libstrophe has timers of its own (never in an established
// stream); what libstrophe's C callbacks report is handed to the observer, and the turn ends
// with xmppTransportDidFinishTurn once libstrophe returned. What the stream sends while it acts on a turn is
// written in the same turn.
class StropheTransport : public QObject, public XmppTransport
{
    Q_OBJECT
public:
    explicit StropheTransport(QObject *parent = nullptr);
    ~StropheTransport() override;

    void setObserver(XmppTransportObserver *observer) override { m_observer = observer; }
    void open(const Target &target) override;
    void send(const XmlElement &stanza) override;
    void sendKeepAlive() override;
    void close() override;
    bool isInTurn() const override { return m_inPump; }

    // Whether libstrophe is run on a timer now (for tests: only while a connection is negotiated or closes).
    bool runsLibraryTimer() const { return m_libraryTimer.isActive(); }
    // The most libstrophe turns one pump runs before it yields to the main loop (for tests: a small limit
    // makes input span many pumps).
    void setMaxRunsPerPump(int runs) { m_maxRunsPerPump = qMax(1, runs); }
    // How long one pump may run libstrophe's turns before it yields to the main loop (for tests: zero makes
    // every pump run one turn, however little each takes).
    void setPumpBudget(std::chrono::milliseconds budget) { m_pumpBudget = budget; }
    // Whether the current connection's TLS session is in sight, so that what OpenSSL holds of the input is
    // asked directly (for tests: always, once secured, with the system's libstrophe).
    bool seesTlsSession() const;
    // For tests: acts as if no TLS session were in sight, so that the kernel's byte counts tell which turns
    // took a record off the socket (the way for a libstrophe built on another TLS library).
    void setTlsSessionsHiddenForTesting(bool hidden);
    // For tests: how often libstrophe runs while it has timers of its own.
    void setLibraryTimerIntervalForTesting(int ms) { m_libraryTimer.setInterval(ms); }

    // Internal: one libstrophe connection, and the libstrophe context holding them.
    struct Link;
    struct Context;

private:
    void resolved(const QStringList &addresses, const QString &errorText);
    void tryNextAddress();
    bool startConnection(const QString &address);
    void linkEnded(Link *link);
    void reportEnd(const Error &error, const XmlElement &streamError = XmlElement());
    void releaseLink(Link *link);
    void reapClosedLinks();
    int pendingInput() const;
    qint64 bytesTaken() const;
    void pump();
    void runLibrary();
    bool tlsHoldsText() const;
    // Whether the current pump has run its time.
    bool pumpBudgetSpent() const;
    bool owesTurnsAfterInput() const;
    bool onlyEstablishedLinks() const;
    void requestFlush();
    void handOverBatch();
    static void handOver(::_xmpp_conn_t *conn, const QByteArray &piece);
    void dropBatch();
    void schedulePump();
    void reconcileSendQueue(::_xmpp_conn_t *conn);
    void updateNotifiers();
    void updateLibraryTimer();

    XmppTransportObserver *m_observer = nullptr;
    Target m_target;
    int m_lookupId = -1;
    quint64 m_attempt = 0;   // bumped whenever an attempt ends, so late answers of the old one are ignored
    QStringList m_addresses; // the host's addresses not tried yet
    Error m_lastConnectError;
    quint64 m_nextLinkId = 0;

    std::unique_ptr<Context> m_ctx; // the libstrophe context with the current and the closing connections
    Link *m_link = nullptr;         // the current connection (owned by m_ctx)

    bool m_pumpQueued = false;
    bool m_pumping = false;     // inside libstrophe's turns
    bool m_inPump = false;      // anywhere in pump(), the observer's turn included
    bool m_flushWanted = false; // something was sent during the current turn
    int m_maxRunsPerPump = 64; // bounds one pump so a flood of input cannot starve the rest of the main loop
    // Bounds it in time too: a turn that parses 4 KiB of a big stanza's text costs far more than one of small
    // stanzas, and 64 of them held the loop for 40 ms and more while a session's first stanzas came in.
    std::chrono::milliseconds m_pumpBudget{8};
    QElapsedTimer m_pumpClock; // started as a pump begins
    int m_drainRuns = 0; // turns still owed to text OpenSSL may hold from a record read off the socket

    // What we handed to libstrophe and it has not written yet: per piece, the stanzas in it (a keep-alive
    // space counts none).
    std::deque<int> m_unsent;
    // What was sent during the current turn, handed to libstrophe as one piece when libstrophe runs next:
    // one TLS record and one write for a turn's stanzas, not one each.
    QByteArray m_batch;
    int m_batchStanzas = 0;

    QTimer m_libraryTimer; // runs libstrophe while it has timers of its own (negotiation, clean close)

    friend struct StropheCallbacks;
};

} // namespace tarnel::xmpp
