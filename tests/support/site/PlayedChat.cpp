/*
 * Plays the chat side of a demo extension over an XMPP stream. Once authenticated it asks for its
 * roster, goes online and, if given one, joins a room. Messages from other users of its own domain
 * get a delivery receipt, a read marker 800 ms later and, for texts, a reply 1.5 s later taken in
 * turn from its replies. Bursts it sends are tracked by id until the addressee's receipts clear
 * them all. A disconnect outside destruction starts one reconnect try after 5 s.
 */
#include "support/site/PlayedChat.h"

#include "chat/ChatStanzas.h"
#include "chat/MessageStanza.h"
#include "foundation/Jid.h"
#include "foundation/XmlElement.h"

namespace tarnel::test {

namespace {

constexpr int kReadDelayMs = 800;
constexpr int kReplyDelayMs = 1500;
constexpr int kReconnectDelayMs = 5000;

} // namespace

PlayedChat::PlayedChat(const QString &user, const QString &domain, const QStringList &replies)
    : m_user(user), m_domain(domain), m_replies(replies)
{
    // The stream reports authentication, messages, presences and disconnects through this object's
    // delegate methods below.
    m_stream.addDelegate(this);
    m_reconnect.setSingleShot(true);
    m_reconnect.setInterval(kReconnectDelayMs);
    QObject::connect(&m_reconnect, &QTimer::timeout, this, [this] { m_stream.reconnect(); });
}

PlayedChat::~PlayedChat()
{
    // Set before disconnecting, so that a disconnect reported during teardown does not start the
    // reconnect timer.
    m_stopping = true;
    m_reconnect.stop();
    m_stream.removeDelegate(this);
    m_stream.disconnect();
}

void PlayedChat::start(const QString &host, quint16 port, const QString &password)
{
    m_password = password;
    m_stream.setHostName(host);
    m_stream.setHostPort(port);
    m_stream.setMyJID(Jid::make(m_user, m_domain, QStringLiteral("demo")));
    m_stream.connect(password);
}

void PlayedChat::xmppStreamDidAuthenticate(xmpp::XmppStream *stream)
{
    // The roster first: the server hands subscription requests only to resources that asked for it.
    stream->sendElement(*XmlElement::parse(QStringLiteral("<iq xmlns='jabber:client' type='get' id='played-roster'>"
                                                          "<query xmlns='jabber:iq:roster'/></iq>")));
    // Online, so the program shows the extension as available.
    stream->sendElement(XmlElement(QStringLiteral("presence"), chat::kJabberClientNamespace));
    // The room is joined by sending presence to room/nickname with the MUC element, using this
    // extension's user as the nickname.
    if (!m_room.isEmpty()) {
        XmlElement join(QStringLiteral("presence"), chat::kJabberClientNamespace);
        join.setAttribute(QStringLiteral("to"), m_room + QLatin1Char('/') + m_user);
        join.appendChild(XmlElement(QStringLiteral("x"), QStringLiteral("http://jabber.org/protocol/muc")));
        stream->sendElement(join);
    }
}

void PlayedChat::sendBurst(const QString &to, int count, std::function<void(int count, qint64 ms)> receipted)
{
    if (count <= 0 || !m_stream.isAuthenticated())
        return;
    // A new clock and size only when nothing is still out; a second burst sent before the first is
    // receipted adds to it, so 3 then 2 messages report 5.
    if (m_burstWaiting.isEmpty()) {
        m_burstClock.start();
        m_burstSize = 0;
    }
    // Only the latest callback is kept; an earlier burst's callback is replaced.
    m_burstReceipted = std::move(receipted);
    m_burstTo = Jid::parse(to).bare();
    // The burst number keeps ids unique across bursts, so receipts match the right message: the
    // third message of the second burst is "burst-<user>-2-3".
    const int burst = ++m_bursts;
    for (int i = 1; i <= count; ++i) {
        const QString id = QStringLiteral("burst-%1-%2-%3").arg(m_user).arg(burst).arg(i);
        chat::MessageStanza message = chat::MessageStanza::create(QStringLiteral("chat"), to, id);
        message.addBody(QStringLiteral("Burst message %1 of %2").arg(i).arg(count));
        message.addReceiptRequest();
        m_burstWaiting.insert(id);
        m_stream.sendMessage(message);
    }
    m_burstSize += count;
}

void PlayedChat::xmppStreamDidReceiveMessage(xmpp::XmppStream *, const chat::MessageStanza &message)
{
    // Only the receiving user's receipts count: the chat server acknowledges every message it takes with one of
    // its own, whether or not the program ever stores it.
    if (message.hasReceiptResponse() && !m_burstWaiting.isEmpty()
        && message.fromJid().bare().compare(m_burstTo, Qt::CaseInsensitive) == 0
        && m_burstWaiting.remove(message.receiptResponseID()) && m_burstWaiting.isEmpty() && m_burstReceipted)
        m_burstReceipted(m_burstSize, m_burstClock.elapsed());
    // Receipts and read or view markers are never answered, so two played chats cannot confirm
    // each other's confirmations forever.
    if (message.type() != QLatin1String("chat") || message.elementID().isEmpty() || message.hasReceiptResponse()
        || message.isReadConversationMessage() || message.isViewConversationMessage())
        return;
    const Jid from = message.fromJid();
    // Messages from this user's own other resources and from other domains are ignored.
    if (from.user.isEmpty() || from.user == m_user || from.domain != m_domain)
        return;
    if (message.body().isNull() && !message.attachment() && !message.hasLocation())
        return; // a command or a state, not something a person reads
    // Delivered at once, read a moment later, as a person's client says when the message is opened.
    m_stream.sendMessage(chat::receiptFor(message, xmpp::XmppStream::generateUUID()));
    const QString readerOf = from.bare();
    const QString id = message.elementID();
    // The sender's bare JID and the message id are copied into the lambda, because the message
    // reference does not outlive this call.
    QTimer::singleShot(kReadDelayMs, this, [this, readerOf, id] {
        chat::MessageStanza read =
            chat::readConversation(readerOf, xmpp::XmppStream::generateUUID(), id, false);
        read.setTo(readerOf);
        m_stream.sendMessage(read);
    });
    // A message with only an attachment or a location still gets its receipts, but no reply.
    if (message.body().isEmpty() || m_replies.isEmpty())
        return;
    // To the resource that wrote, like a person answering in the same conversation window.
    const QString to = message.from();
    // The replies are taken in turn and wrap around: with three replies, the fourth text gets the
    // first reply again.
    const QString text = m_replies.at(m_next++ % m_replies.size());
    QTimer::singleShot(kReplyDelayMs, this, [this, to, text] {
        chat::MessageStanza reply =
            chat::MessageStanza::create(QStringLiteral("chat"), to, xmpp::XmppStream::generateUUID());
        reply.addBody(text);
        reply.addReceiptRequest();
        m_stream.sendMessage(reply);
    });
}

void PlayedChat::xmppStreamDidReceivePresence(xmpp::XmppStream *stream, const XmlElement &presence)
{
    // Only subscription requests are answered; every other presence is ignored.
    if (presence.attribute(u"type") != QLatin1String("subscribe"))
        return;
    const Jid from = Jid::parse(presence.attribute(u"from"));
    if (from.user.isEmpty() || from.user == m_user)
        return;
    XmlElement answer(QStringLiteral("presence"), chat::kJabberClientNamespace);
    answer.setAttribute(QStringLiteral("to"), from.bare());
    answer.setAttribute(QStringLiteral("type"), QStringLiteral("subscribed"));
    stream->sendElement(answer);
}

void PlayedChat::xmppStreamDidDisconnect(xmpp::XmppStream *, const Error &)
{
    // The timer is single-shot, so each disconnect schedules exactly one reconnect try.
    if (!m_stopping)
        m_reconnect.start();
}

} // namespace tarnel::test
