#pragma once

#include "chat/xmpp/XmppStream.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace tarnel::test {

// The chat side of a played extension: signed in to the site's prosody with the program's own XMPP stream, it
// is online, confirms every one-to-one message it gets (delivered at once, read a moment later, as a person's
// client does) and answers every text with the next of its replies a moment later. It reconnects
// when the stream ends. It accepts every request to follow its presence, so the program's chat room can show
// it online and ask when it was last active. What people write is never kept or logged.
class PlayedChat : public QObject, private xmpp::XmppStreamDelegate
{
public:
    PlayedChat(const QString &user, const QString &domain, const QStringList &replies);
    ~PlayedChat() override;

    void start(const QString &host, quint16 port, const QString &password);
    // A room this extension sits in while online, so the room exists before anyone else joins it.
    void stayInRoom(const QString &roomJid) { m_room = roomJid; }
    bool isOnline() const { return m_stream.isAuthenticated(); }
    QString user() const { return m_user; }
    // Sends `count` texts to `to` (a bare JID) as fast as the stream takes them, each asking for a receipt, as a
    // peer's burst does; `receipted` is called once every one of them has its receipt from `to` (the program
    // stored them all; the chat server's own acknowledgements do not count), with the milliseconds since the
    // first was sent. A burst sent while one is still out adds to it.
    void sendBurst(const QString &to, int count, std::function<void(int count, qint64 ms)> receipted);

private:
    void xmppStreamDidAuthenticate(xmpp::XmppStream *) override;
    void xmppStreamDidReceiveMessage(xmpp::XmppStream *, const chat::MessageStanza &message) override;
    void xmppStreamDidReceivePresence(xmpp::XmppStream *, const XmlElement &presence) override;
    void xmppStreamDidDisconnect(xmpp::XmppStream *, const Error &) override;

    QString m_user;
    QString m_domain;
    QStringList m_replies;
    int m_next = 0;
    QString m_password;
    QString m_room;
    bool m_stopping = false;
    xmpp::XmppStream m_stream;
    QTimer m_reconnect;
    // The burst still out: the ids without a receipt yet from the user it went to (a bare JID).
    QSet<QString> m_burstWaiting;
    QString m_burstTo;
    int m_burstSize = 0;
    int m_bursts = 0;
    QElapsedTimer m_burstClock;
    std::function<void(int, qint64)> m_burstReceipted;
};

} // namespace tarnel::test
