#pragma once

#include "foundation/Error.h"
#include "foundation/Jid.h"
#include "foundation/XmlElement.h"

#include <QDeadlineTimer>
#include <QString>

#include <functional>
#include <memory>

// Only what every transport and its stream share: no library of any transport is named here, so a stand-in
// transport (the tests' recording one) builds on the foundation alone.
namespace tarnel::xmpp {

inline const QString kXmppErrorDomain = QStringLiteral("tarnel.xmpp.stream");
enum XmppErrorCode : int {
    kXmppErrorInvalidParameter = 1, // no host, no domain, no user or no password
    kXmppErrorInvalidState = 2,     // already connecting or connected
    kXmppErrorNotConnected = 3,     // a stanza sent while the stream is not authenticated
    kXmppErrorHostLookup = 4,       // the host name did not resolve
    kXmppErrorConnectTimeout = 5,   // not authenticated within the connect time-out
    kXmppErrorSocket = 6,           // the connection failed or broke (code of the system in the text)
    kXmppErrorCertificate = 7,      // the server's certificate did not verify for the JID's domain
    kXmppErrorAuthentication = 8,   // the server refused the credentials
    kXmppErrorStreamError = 9,      // the server ended the stream with a stream error
    kXmppErrorNegotiation = 10,     // TLS or the stream set-up failed otherwise
    kXmppErrorIqTimeout = 11,       // no answer to a query in time
    kXmppErrorDisconnected = 12,    // the stream went away before the answer came
    kXmppErrorIqError = 13,         // the other side answered a query (or a join) with an error
};

inline const QString kJabberClientNs = QStringLiteral("jabber:client");
inline const QString kStanzaErrorNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-stanzas");
inline const QString kStreamsNs = QStringLiteral("http://etherx.jabber.org/streams");

// What a transport tells its stream about the one connection it has under way. Calls come on the main thread,
// from the transport's own turns (never from inside open() or send()); close() alone may report, at once,
// the stanzas it still wrote. The stream only records what it hears and acts on it when the transport ends
// its turn (xmppTransportDidFinishTurn), so a transport never sees a listener's reaction inside its report.
class XmppTransportObserver
{
public:
    virtual ~XmppTransportObserver() = default;

    // The TCP connection to this address is up; the stream is being opened.
    virtual void xmppTransportSocketDidConnect(const QString &connectedHost) = 0;
    // TLS is up.
    virtual void xmppTransportDidSecure() = 0;
    // SASL and resource binding are done: stanzas may flow.
    virtual void xmppTransportDidAuthenticate() = 0;
    // A message, presence or IQ of the authenticated stream, in the client namespace.
    virtual void xmppTransportDidReceiveStanza(const XmlElement &stanza) = 0;
    // The oldest `count` stanzas handed to send() and not reported before have left.
    virtual void xmppTransportDidWrite(int count) = 0;
    // The connection is over: every address failed, the server refused or ended it, or it broke. The error
    // is of kXmppErrorDomain (null when it closed cleanly); streamError is the server's stream error element,
    // when it sent one. Stanzas not reported written by now were not.
    virtual void xmppTransportDidEnd(const Error &error, const XmlElement &streamError) = 0;
    // The end of one of the transport's turns: the stream now acts on what it heard (and may send, close or
    // destroy the transport from there).
    virtual void xmppTransportDidFinishTurn() = 0;
};

// How a stream reaches its server. One connection at a time: open() starts one (after close() a new one may
// be opened at once, while the old one still closes), send() hands over stanzas of the authenticated
// connection, close() ends it. After close() nothing more is reported about that connection.
class XmppTransport
{
public:
    struct Target {
        QString hostName; // looked up by the transport; each of its addresses is tried in turn
        quint16 port = 5222;
        Jid jid; // the full JID to bind; TLS must verify for its domain
        QString password;
        QDeadlineTimer deadline; // the end of the connect time-out
    };

    virtual ~XmppTransport() = default;

    virtual void setObserver(XmppTransportObserver *observer) = 0;
    virtual void open(const Target &target) = 0;
    // Written as the stanza's text on the client stream.
    virtual void send(const XmlElement &stanza) = 0;
    // A single space, so a dead connection is noticed; never reported as a written stanza.
    virtual void sendKeepAlive() = 0;
    // An authenticated connection writes what it still can at once (reported through xmppTransportDidWrite)
    // and then ends the stream; any other one is dropped.
    virtual void close() = 0;
    // Whether the transport is inside one of its turns: whatever it reports now is followed by
    // xmppTransportDidFinishTurn at the turn's end, so the observer need not ask for a turn of its own.
    virtual bool isInTurn() const { return false; }
};

// The transport every new XmppStream gets unless it is given one: libstrophe, or what a test installs.
using XmppTransportFactory = std::function<std::unique_ptr<XmppTransport>()>;
std::unique_ptr<XmppTransport> makeDefaultXmppTransport();
// Replaces the default (an empty factory restores libstrophe); answers the one it replaced.
XmppTransportFactory setDefaultXmppTransportFactory(XmppTransportFactory factory);

} // namespace tarnel::xmpp
