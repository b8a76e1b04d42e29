#pragma once

#include "account/QVXUserProfile.h"
#include "chat/QVChatStreamManager.h"
#include "chat/xmpp/XmppStream.h"
#include "support/ProsodyServer.h"

#include <gtest/gtest.h>

#include <QList>
#include <QStringList>

#include <memory>

namespace tarnel::test {

// Writes down everything a stream reports.
class StreamRecorder : public xmpp::XmppStreamDelegate
{
public:
    QStringList events; // in order: "connect", "socket", "secure", "auth", "notauth", "timeout", "told", "disconnect"
    QList<chat::MessageStanza> received;
    QList<chat::MessageStanza> sent;
    QList<chat::MessageStanza> failed;
    QList<XmlElement> presences;
    QList<XmlElement> iqs;
    Error authError;
    Error disconnectError;
    Error failError;
    int disconnects = 0;
    bool claimIQs = false;

    void xmppStreamWillConnect(xmpp::XmppStream *) override { events << QStringLiteral("connect"); }
    void xmppStreamSocketDidConnect(xmpp::XmppStream *, const QString &) override
    {
        events << QStringLiteral("socket");
    }
    void xmppStreamDidSecure(xmpp::XmppStream *) override { events << QStringLiteral("secure"); }
    void xmppStreamDidAuthenticate(xmpp::XmppStream *) override { events << QStringLiteral("auth"); }
    void xmppStreamDidNotAuthenticate(xmpp::XmppStream *, const Error &e) override
    {
        events << QStringLiteral("notauth");
        authError = e;
    }
    void xmppStreamConnectDidTimeout(xmpp::XmppStream *) override { events << QStringLiteral("timeout"); }
    void xmppStreamDidReceiveMessage(xmpp::XmppStream *, const chat::MessageStanza &m) override { received << m; }
    void xmppStreamDidReceivePresence(xmpp::XmppStream *, const XmlElement &p) override { presences << p; }
    bool xmppStreamDidReceiveIQ(xmpp::XmppStream *, const XmlElement &iq) override
    {
        iqs << iq;
        return claimIQs;
    }
    void xmppStreamDidSendMessage(xmpp::XmppStream *, const chat::MessageStanza &m) override { sent << m; }
    void xmppStreamDidFailToSendMessage(xmpp::XmppStream *, const chat::MessageStanza &m, const Error &e) override
    {
        failed << m;
        failError = e;
    }
    void xmppStreamWasToldToDisconnect(xmpp::XmppStream *) override { events << QStringLiteral("told"); }
    void xmppStreamDidDisconnect(xmpp::XmppStream *, const Error &e) override
    {
        events << QStringLiteral("disconnect");
        disconnectError = e;
        ++disconnects;
    }

    // The received messages whose body is this text.
    int countBody(const QString &body) const;
    // The first received message carrying a receipt for this id from this sender's local part (any case).
    bool hasReceiptFrom(const QString &user, const QString &id) const;
};

// One account on the shared prosody with its stream and recorder.
class TestClient
{
public:
    explicit TestClient(const QString &user, const QString &password = QString(), const QString &domain = QString(),
                        const QString &resource = QStringLiteral("tests"));
    ~TestClient();

    xmpp::XmppStream &stream() { return *m_stream; }
    StreamRecorder &recorder() { return m_recorder; }
    Jid jid() const { return m_stream->myJID(); }
    QString bare() const { return jid().bare(); }
    QString password() const { return m_password; }

    bool connect(int timeoutMs = xmpp::XmppStream::kDefaultConnectTimeoutMs);
    // connect() and wait until authenticated (generous deadline for a loaded machine); a failure says the state
    // the stream last had.
    testing::AssertionResult connectAndWait();
    void sendChat(const QString &to, const QString &body, const QString &id = QString());
    // An available presence, then wait until the server reflects it.
    testing::AssertionResult goOnline();

private:
    std::unique_ptr<xmpp::XmppStream> m_stream;
    StreamRecorder m_recorder;
    QString m_password;
};

inline constexpr int kLongWaitMs = 30000;

// Tests against the program's prosody, with the test CA trusted (the trust is a setting of the test's home).
class ProsodyTest : public testing::Test
{
protected:
    void SetUp() override;
    static ProsodyServer &server() { return ProsodyServer::shared(); }
    // A chat stream of `user` on the shared prosody, as the chat manager takes it.
    static std::shared_ptr<chat::QVChatStreamManager> chatStreamOf(const QString &user,
                                                                   const QString &version = QStringLiteral("5.1"));
    // A signed-in profile as far as chat reads it: the network token and the server version.
    static std::shared_ptr<QVXUserProfile> chatProfile(const QString &token,
                                                       const QString &version = QStringLiteral("5.1"));
};

} // namespace tarnel::test
