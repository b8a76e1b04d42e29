/*
 * Plays the server side of an XMPP connection in tests. It records each stanza the stream sends
 * and counts it as written only on a later queued turn of the Qt event loop. Each server step
 * calls the observer and then ends the turn with finishTurn. A connection counter is bumped at
 * each open, close and end, so a write queued for an earlier connection reports nothing. Stanza
 * texts from tests are parsed inside a wrapper that declares the client namespace. sentNext
 * compares them structurally with what was sent, keeping a cursor of what has already been
 * checked.
 */
#include "support/FakeXmppTransport.h"

#include <QHash>

namespace tarnel::test {
namespace {

// The text form used in failure messages; a null element, as QList::value gives past the end in
// sentNext, prints as "(nothing)".
QString describe(const XmlElement &e)
{
    return e.isNull() ? QStringLiteral("(nothing)") : e.toString(xmpp::kJabberClientNs);
}

// Where actual differs from expected, as "iq/query: attribute id missing"; empty when they match. An
// expected attribute value "*" matches any value of a present attribute.
QString difference(const XmlElement &expected, const XmlElement &actual, const QString &path)
{
    // The root is named alone, and each child adds "/name", so a mismatch inside a query of an iq
    // reads "iq/query: ...".
    const QString here = path.isEmpty() ? expected.name() : path + QLatin1Char('/') + expected.name();
    // Name and namespace come first, and a mismatch stops the walk, since the attributes and
    // children of a different element are not compared.
    if (expected.name() != actual.name() || expected.namespaceUri() != actual.namespaceUri())
        return QStringLiteral("%1: element {%2}%3 where {%4}%5 was expected")
            .arg(here, actual.namespaceUri(), actual.name(), expected.namespaceUri(), expected.name());
    // Both directions are checked: every expected attribute must be present (with an equal value
    // unless "*"), and no extra one may appear. The sets must therefore match, while the order
    // does not matter.
    for (const XmlAttribute &a : expected.attributes()) {
        if (!actual.hasAttribute(a.name))
            return QStringLiteral("%1: attribute %2 missing").arg(here, a.name);
        if (a.value != QLatin1String("*") && actual.attribute(a.name) != a.value)
            return QStringLiteral("%1: attribute %2 is \"%3\", expected \"%4\"")
                .arg(here, a.name, actual.attribute(a.name), a.value);
    }
    for (const XmlAttribute &a : actual.attributes())
        if (!expected.hasAttribute(a.name))
            return QStringLiteral("%1: attribute %2 not expected").arg(here, a.name);
    // Text is compared exactly, without trimming.
    if (expected.text() != actual.text())
        return QStringLiteral("%1: text \"%2\", expected \"%3\"").arg(here, actual.text(), expected.text());
    const auto &ec = expected.children();
    const auto &ac = actual.children();
    // Children are compared pairwise in order, and the first difference found is returned. Counts
    // are compared only afterwards: with 2 expected and 3 sent where the first two match, the
    // result is "iq: 3 children, expected 2".
    for (qsizetype i = 0; i < qMin(ec.size(), ac.size()); ++i)
        if (const QString d = difference(ec[i], ac[i], here); !d.isEmpty())
            return d;
    if (ec.size() != ac.size())
        return QStringLiteral("%1: %2 children, expected %3").arg(here).arg(ac.size()).arg(ec.size());
    return QString();
}

} // namespace

FakeXmppTransport::FakeXmppTransport() = default;
FakeXmppTransport::~FakeXmppTransport() = default;

std::optional<XmlElement> FakeXmppTransport::parseStanza(const QString &text, QString *error)
{
    // Inside an element that declares the client namespace, as inside a client stream.
    const std::optional<XmlElement> wrapper =
        XmlElement::parse(QStringLiteral("<stream xmlns='jabber:client'>") + text + QStringLiteral("</stream>"), error);
    if (!wrapper)
        return std::nullopt;
    // Rejects zero or several elements and any non-whitespace text around them; "<a/><b/>" gives
    // two children and fails.
    if (wrapper->children().size() != 1 || !wrapper->text().trimmed().isEmpty()) {
        if (error)
            *error = QStringLiteral("not exactly one element");
        return std::nullopt;
    }
    return wrapper->children().first();
}

// A new connection starts unauthenticated with nothing pending. Bumping m_connection orphans any
// write still queued from before.
void FakeXmppTransport::open(const Target &target)
{
    m_target = target;
    ++m_opens;
    ++m_connection;
    m_open = true;
    m_authenticated = false;
    m_unwritten = m_held = 0;
}

void FakeXmppTransport::close()
{
    // Every call is counted, even one made while already closed.
    ++m_closes;
    if (!m_open)
        return;
    m_open = false;
    ++m_connection;
    // An authenticated connection writes what the socket takes before the stream end; held writes never
    // leave, like bytes in a socket that does not drain.
    const int writable = m_unwritten - m_held;
    m_unwritten = m_held = 0;
    // Only an authenticated connection reports this final write. Unlike a queued write, the report
    // is not followed by finishTurn.
    if (m_authenticated && writable > 0 && m_observer)
        m_observer->xmppTransportDidWrite(writable);
}

void FakeXmppTransport::send(const XmlElement &stanza)
{
    // Recorded even with no connection open, so sent() also shows stanzas handed over while
    // closed. Only an open connection counts them as unwritten.
    m_sent.append(stanza);
    if (!m_open)
        return;
    ++m_unwritten;
    // A held stanza counts in both m_unwritten and m_held, so unwritten minus held leaves it out
    // of every report.
    if (m_hold)
        ++m_held;
    else
        scheduleWrite();
}

QStringList FakeXmppTransport::sentTexts() const
{
    QStringList texts;
    for (const XmlElement &e : m_sent)
        texts << describe(e);
    return texts;
}

testing::AssertionResult FakeXmppTransport::sentNext(const QStringList &expectedTexts)
{
    const QList<XmlElement> actual = m_sent.mid(m_checked);
    // The cursor moves before the expected texts are parsed, so the stanzas count as checked even
    // when an expected text fails to parse.
    m_checked = m_sent.size();
    QList<XmlElement> expected;
    for (const QString &text : expectedTexts) {
        QString error;
        const std::optional<XmlElement> e = parseStanza(text, &error);
        if (!e)
            return testing::AssertionFailure()
                << "expected stanza does not parse (" << error.toStdString() << "): " << text.toStdString();
        expected << *e;
    }
    // A size mismatch fails even when every paired stanza matches; the extra ones show as
    // "unexpected" or "missing".
    bool same = expected.size() == actual.size();
    QStringList lines;
    for (qsizetype i = 0; i < qMax(expected.size(), actual.size()); ++i) {
        const XmlElement e = expected.value(i);
        const XmlElement a = actual.value(i);
        const QString number = QStringLiteral("#%1 ").arg(i + 1);
        // Aligns the follow-up lines under the text after the "#N " prefix; for "#10 " that is
        // four spaces.
        const QString indent(number.size(), QLatin1Char(' '));
        if (e.isNull()) {
            lines << number + QStringLiteral("unexpected ") + describe(a);
            continue;
        }
        if (a.isNull()) {
            lines << number + QStringLiteral("missing    ") + describe(e);
            continue;
        }
        const QString why = difference(e, a, QString());
        if (why.isEmpty()) {
            lines << number + QStringLiteral("ok         ") + describe(a);
            continue;
        }
        same = false;
        lines << number + QStringLiteral("expected   ") + describe(e)
              << indent + QStringLiteral("sent       ") + describe(a) << indent + QStringLiteral("differs:   ") + why;
    }
    if (same)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the stanzas sent are not the ones expected (" << expected.size()
                                       << " expected, " << actual.size() << " sent):\n"
                                       << lines.join(QLatin1Char('\n')).toStdString();
}

// Only the held count is cleared; m_unwritten still includes those stanzas, so the next queued
// turn reports them together with any unheld ones. Holding stays on for later sends.
void FakeXmppTransport::writeHeld()
{
    m_held = 0;
    scheduleWrite();
}

void FakeXmppTransport::scheduleWrite()
{
    // One queued call at a time. Three sends before the event loop runs produce a single
    // xmppTransportDidWrite(3).
    if (m_writeQueued)
        return;
    m_writeQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this, connection = m_connection] {
            m_writeQueued = false;
            // A close, end or reopen since queuing changes m_connection, which turns this call
            // into a no-op.
            if (connection != m_connection || !m_open)
                return;
            const int writable = m_unwritten - m_held;
            if (writable <= 0)
                return;
            // Deducted before reporting; without an observer the count is still dropped, and
            // m_unwritten is left equal to m_held.
            m_unwritten -= writable;
            reportWritten(writable);
        },
        Qt::QueuedConnection);
}

void FakeXmppTransport::reportWritten(int count)
{
    if (!m_observer)
        return;
    m_observer->xmppTransportDidWrite(count);
    finishTurn();
}

// Ends every server turn; callers touch no member after it, because the observer may have
// destroyed this transport.
void FakeXmppTransport::finishTurn()
{
    if (m_observer)
        m_observer->xmppTransportDidFinishTurn(); // may destroy this transport with its stream
}

bool FakeXmppTransport::serverStep(const char *what)
{
    if (m_open && m_observer)
        return true;
    // A non-fatal failure, so the test goes on while the step does nothing.
    ADD_FAILURE() << "the server cannot " << what << ": no connection is open";
    return false;
}

void FakeXmppTransport::connectSocket(const QString &host)
{
    if (!serverStep("connect the socket"))
        return;
    m_observer->xmppTransportSocketDidConnect(host);
    finishTurn();
}

void FakeXmppTransport::secure()
{
    if (!serverStep("secure the connection"))
        return;
    m_observer->xmppTransportDidSecure();
    finishTurn();
}

void FakeXmppTransport::authenticate()
{
    if (!serverStep("authenticate"))
        return;
    m_authenticated = true;
    m_observer->xmppTransportDidAuthenticate();
    finishTurn();
}

void FakeXmppTransport::signIn()
{
    // Each step's finishTurn may destroy this transport, so the next step runs only while the
    // pointer is still set.
    QPointer<FakeXmppTransport> self(this);
    connectSocket();
    if (self)
        secure();
    if (self)
        authenticate();
}

void FakeXmppTransport::receiveAll(const QStringList &texts)
{
    QList<XmlElement> stanzas;
    for (const QString &text : texts) {
        QString error;
        const std::optional<XmlElement> stanza = parseStanza(text, &error);
        if (!stanza) {
            ADD_FAILURE() << "a received stanza does not parse (" << error.toStdString() << "): " << text.toStdString();
            return;
        }
        stanzas << *stanza;
    }
    // Every text is parsed before any is delivered, so one bad text delivers none. All are then
    // delivered in a single turn.
    if (!serverStep("send a stanza"))
        return;
    for (const XmlElement &s : stanzas)
        m_observer->xmppTransportDidReceiveStanza(s);
    finishTurn();
}

void FakeXmppTransport::receive(const XmlElement &stanza)
{
    if (!serverStep("send a stanza"))
        return;
    m_observer->xmppTransportDidReceiveStanza(stanza);
    finishTurn();
}

void FakeXmppTransport::end(const Error &error, const XmlElement &streamError)
{
    if (!serverStep("end the connection"))
        return;
    // The transport is closed and its pending writes are dropped before the observer hears of the
    // end, so no write is reported afterwards.
    m_open = false;
    ++m_connection;
    m_unwritten = m_held = 0;
    m_observer->xmppTransportDidEnd(error, streamError);
    finishTurn();
}

void FakeXmppTransport::endWithStreamError(const QString &condition)
{
    // An error element in the streams namespace whose one child names the condition in the
    // xmpp-streams namespace.
    XmlElement streamError(QStringLiteral("error"), xmpp::kStreamsNs);
    streamError.appendChild(XmlElement(condition, QStringLiteral("urn:ietf:params:xml:ns:xmpp-streams")));
    end(Error(xmpp::kXmppErrorDomain, xmpp::kXmppErrorStreamError, QStringLiteral("The server ended the stream.")),
        streamError);
}

} // namespace tarnel::test
