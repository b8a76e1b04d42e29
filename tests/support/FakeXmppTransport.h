#pragma once

#include "chat/xmpp/XmppTransport.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

namespace tarnel::test {

// A transport that stands in for the server, for tests of the stream and the modules on it: it records every
// stanza the stream sends, exactly as it would be written, and lets the test play the server — the steps of
// the connection, incoming stanzas, the end of the connection at any point.
//
// Each of the server's steps is one turn of the transport: the stream and its listeners have acted on it
// (and what they sent in reply is recorded) when the call returns. As with a socket, a stanza handed over
// counts as written on the transport's next turn (a queued call: drainEvents()), unless writes are held.
//
// Texts of stanzas (expected or received) are written the way they travel on a client stream: the client
// namespace is the default, so "<presence/>" is a presence.
class FakeXmppTransport : public QObject, public xmpp::XmppTransport
{
public:
    FakeXmppTransport();
    ~FakeXmppTransport() override;

    // XmppTransport
    void setObserver(xmpp::XmppTransportObserver *observer) override { m_observer = observer; }
    void open(const Target &target) override;
    void send(const XmlElement &stanza) override;
    void sendKeepAlive() override { ++m_keepAlives; }
    void close() override;

    // What the stream asked for.
    int openCount() const { return m_opens; }
    int closeCount() const { return m_closes; }
    const Target &lastTarget() const { return m_target; }
    // A connection is open (opened, and neither closed by the stream nor ended by the server).
    bool isOpen() const { return m_open; }
    int keepAlives() const { return m_keepAlives; }

    // Every stanza sent, in order, and the same as the texts written.
    const QList<XmlElement> &sent() const { return m_sent; }
    QStringList sentTexts() const;
    XmlElement lastSent() const { return m_sent.isEmpty() ? XmlElement() : m_sent.last(); }
    // The stanzas sent since the last check, compared with the expected texts in order: the same elements,
    // attributes in any order, where an attribute value "*" stands for any value. They count as checked
    // either way. On a mismatch the message lists both sides stanza by stanza and says what differs.
    testing::AssertionResult sentNext(const QStringList &expected);
    testing::AssertionResult sentNothingMore() { return sentNext({}); }

    // Held writes stay unwritten (as in a socket that does not drain) until writeHeld() or the end of the
    // connection, which drops them.
    void holdWrites(bool hold) { m_hold = hold; }
    void writeHeld();
    int unwrittenCount() const { return m_unwritten; }

    // The server's side; each is one turn of the transport. They fail the test when no connection is open.
    void connectSocket(const QString &host = QStringLiteral("127.0.0.1"));
    void secure();
    void authenticate();
    // The three steps up to an authenticated stream, one turn each.
    void signIn();
    // Stanzas as the server sends them, all in one turn; a text that is not one element fails the test.
    void receive(const QString &text) { receiveAll({text}); }
    void receiveAll(const QStringList &texts);
    void receive(const XmlElement &stanza);
    // The connection ends (a null error: closed cleanly), taking what was not written with it.
    void end(const Error &error = Error(), const XmlElement &streamError = XmlElement());
    // The server ends the stream with this stream error condition ("conflict", "system-shutdown" …).
    void endWithStreamError(const QString &condition);

    // One stanza text as read from a client stream; nullopt (and the reason in *error) when it is not one.
    static std::optional<XmlElement> parseStanza(const QString &text, QString *error = nullptr);

private:
    bool serverStep(const char *what);
    void finishTurn();
    void scheduleWrite();
    void reportWritten(int count);

    xmpp::XmppTransportObserver *m_observer = nullptr;
    Target m_target;
    int m_opens = 0;
    int m_closes = 0;
    bool m_open = false;
    bool m_authenticated = false;
    quint64 m_connection = 0; // bumped per open, so a queued write of an earlier connection reports nothing
    int m_keepAlives = 0;
    QList<XmlElement> m_sent;
    qsizetype m_checked = 0;
    bool m_hold = false;
    int m_unwritten = 0; // handed over, not yet reported written (held ones among them)
    int m_held = 0;
    bool m_writeQueued = false;
};

// While it lives, every new XmppStream that is not given a transport gets a new FakeXmppTransport — also the
// streams that other objects (the stream manager) make for themselves.
class ScopedFakeXmppTransports
{
public:
    ScopedFakeXmppTransports()
    {
        m_previous = xmpp::setDefaultXmppTransportFactory([this]() -> std::unique_ptr<xmpp::XmppTransport> {
            auto transport = std::make_unique<FakeXmppTransport>();
            m_made.append(transport.get());
            return transport;
        });
    }
    ~ScopedFakeXmppTransports() { xmpp::setDefaultXmppTransportFactory(std::move(m_previous)); }
    ScopedFakeXmppTransports(const ScopedFakeXmppTransports &) = delete;
    ScopedFakeXmppTransports &operator=(const ScopedFakeXmppTransports &) = delete;

    int count() const { return int(m_made.size()); }
    // The most recent one (null once its stream is gone).
    FakeXmppTransport *last() const { return m_made.isEmpty() ? nullptr : m_made.last().data(); }
    FakeXmppTransport *at(int i) const { return m_made.value(i).data(); }

private:
    xmpp::XmppTransportFactory m_previous;
    QList<QPointer<FakeXmppTransport>> m_made;
};

} // namespace tarnel::test
