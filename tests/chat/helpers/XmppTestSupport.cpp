/*
 * Definitions of the prosody test helpers: the fixture's SetUp, which trusts the test CA; the
 * recorder's queries over received messages; and TestClient. TestClient builds an XmppStream to
 * the shared server with its recorder as delegate, connects it, waits on its state, and sends
 * chats and presences. The chat-stream and profile factories build what the chat manager is
 * started with for a user on the same server.
 */
#include "XmppTestSupport.h"

#include "support/TestCertificates.h"
#include "support/TestKit.h"

namespace tarnel::test {

// trust() is called only for its effect of trusting the test CA; its return value is dropped.
void ProsodyTest::SetUp() { TestCertificateAuthority::shared().trust(); }

// Counts exact body matches over every received message, so a body delivered twice counts 2.
int StreamRecorder::countBody(const QString &body) const
{
    int n = 0;
    for (const auto &m : received)
        if (m.body() == body)
            ++n;
    return n;
}

bool StreamRecorder::hasReceiptFrom(const QString &user, const QString &id) const
{
    // Only the local part of the sender is compared, ignoring case, so a receipt from any resource
    // or domain of that user counts.
    for (const auto &m : received)
        if (m.hasReceiptResponse() && m.receiptResponseID() == id
            && m.fromJid().user.compare(user, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

TestClient::TestClient(const QString &user, const QString &password, const QString &domain, const QString &resource)
    : m_stream(std::make_unique<xmpp::XmppStream>())
{
    ProsodyServer &server = ProsodyServer::shared();
    // An empty password means the server's own password for the user.
    m_password = password.isEmpty() ? ProsodyServer::passwordOf(user) : password;
    m_stream->setHostName(server.host());
    m_stream->setHostPort(server.port());
    m_stream->setMyJID(Jid::make(user, domain.isEmpty() ? server.domain() : domain, resource));
    // The recorder is added here and removed in the destructor.
    m_stream->addDelegate(&m_recorder);
}

// The recorder is declared after the stream, so it is destroyed first; removing it here keeps the
// stream from holding a pointer to a recorder already gone.
TestClient::~TestClient() { m_stream->removeDelegate(&m_recorder); }

bool TestClient::connect(int timeoutMs) { return m_stream->connect(m_password, timeoutMs); }

testing::AssertionResult TestClient::connectAndWait()
{
    if (!connect())
        return testing::AssertionFailure() << jid().full().toStdString() << " did not start connecting";
    using State = xmpp::XmppStream::State;
    // Authenticated, or given up: a stream that ends disconnected says so at once instead of at the deadline.
    const auto ended = waitFor(
        jid().full().toStdString() + "'s stream state (0 disconnected, 4 authenticated)",
        [this] { return int(m_stream->state()); },
        testing::AnyOf(int(State::Authenticated), int(State::Disconnected)), kLongWaitMs);
    // The wait accepts either Authenticated or Disconnected, so a stream that gives up ends the
    // wait at once; the check below tells the two apart.
    if (!ended)
        return ended;
    if (!m_stream->isAuthenticated())
        return testing::AssertionFailure() << jid().full().toStdString() << "'s stream ended disconnected";
    return testing::AssertionSuccess();
}

void TestClient::sendChat(const QString &to, const QString &body, const QString &id)
{
    // Without an id, a fresh UUID is generated, so every chat sent this way has its own id.
    auto m =
        chat::MessageStanza::create(QStringLiteral("chat"), to, id.isEmpty() ? xmpp::XmppStream::generateUUID() : id);
    m.addBody(body);
    m_stream->sendMessage(m);
}

testing::AssertionResult TestClient::goOnline()
{
    // Only presences that arrive after this count is taken are looked at, so an earlier presence
    // from this client cannot satisfy the wait.
    const int before = int(m_recorder.presences.size());
    m_stream->sendElement(xmpp::makePresence());
    const QString own = jid().full();
    return waitFor(
        "the senders of the presences received since " + own.toStdString() + " went online",
        [&] {
            // The list of senders is rebuilt on every check, so presences arriving during the wait
            // are seen.
            QStringList from;
            for (int i = before; i < m_recorder.presences.size(); ++i)
                from << m_recorder.presences[i].attribute(u"from");
            return from;
        },
        testing::Contains(own), kLongWaitMs);
}

// The stream uses the same domain, host and port as TestClient, with the user's server password.
std::shared_ptr<chat::QVChatStreamManager> ProsodyTest::chatStreamOf(const QString &user, const QString &version)
{
    return std::make_shared<chat::QVChatStreamManager>(user, ProsodyServer::passwordOf(user), server().domain(),
                                                       server().host(), server().port(), version);
}

// Only the network token and the server version are set on the profile.
std::shared_ptr<QVXUserProfile> ProsodyTest::chatProfile(const QString &token, const QString &version)
{
    auto profile = std::make_shared<QVXUserProfile>();
    profile->setNetworkToken(token);
    profile->setServerVersion(version);
    return profile;
}

} // namespace tarnel::test
