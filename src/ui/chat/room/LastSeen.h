#pragma once

#include "chat/xmpp/XmppLastActivity.h"
#include "chat/xmpp/XmppStream.h"
#include "foundation/Jid.h"

#include <QDateTime>
#include <QObject>

#include <functional>
#include <memory>

namespace tarnel {

namespace chat {
class QVChatStreamManager;
}

// The line under a one-to-one conversation's title: "online" or when the contact was last active. It
// follows the contact's presence on the chat stream and asks the stream's last-activity module. Several
// rooms share one stream and its delegates see every answer, so an answer or presence counts only when it
// comes from the followed contact. Main thread only.
class LastSeenTracker : public QObject, public xmpp::XmppStreamDelegate, public xmpp::XmppLastActivityDelegate
{
    Q_OBJECT
public:
    // How long after an "unavailable" presence the last activity is asked again: the server records the
    // moment the contact left only once that presence went through.
    static constexpr int kRequeryDelayMs = 1000;

    explicit LastSeenTracker(QObject *parent = nullptr);
    ~LastSeenTracker() override;

    // Follows a contact (its chat address) on the stream and asks for its last activity. The line empties
    // when the contact changes: another person's time is never shown under this one's name. `isShown` tells
    // whether the room is on screen, the only time a follow-up question is worth the traffic.
    void follow(const std::shared_ptr<chat::QVChatStreamManager> &stream, const Jid &contact,
                std::function<bool()> isShown = {});
    // Stops following (a group, no conversation, the room going away) and empties the line.
    void stop();
    // Asks the followed contact's last activity again (the room came on screen).
    void query();

    Jid contact() const { return m_contact; }
    // The questions asked after the contact went away (tests).
    int requeryCount() const { return m_requeries; }
    QString text() const { return m_text; }

    // The line for an idle time: none for a negative one, "online" for 0, else the last-seen text with the
    // moment `now` minus the idle seconds (the time only within the last day, else date and time).
    static QString lastSeenText(qint64 idleSeconds, const QDateTime &now = QDateTime::currentDateTime());
    static QString lastSeenTimeText(qint64 idleSeconds, const QDateTime &now = QDateTime::currentDateTime());

    // XmppLastActivityDelegate
    void xmppLastActivityDidReceiveResponse(xmpp::XmppLastActivity *, const XmlElement &iq) override;
    void xmppLastActivityDidNotReceiveResponse(xmpp::XmppLastActivity *, const QString &queryId,
                                               const Error &error) override;
    // XmppStreamDelegate
    void xmppStreamDidReceivePresence(xmpp::XmppStream *, const XmlElement &presence) override;

signals:
    void textChanged(const QString &text);

private:
    bool isFromContact(const QString &from) const;
    void setText(const QString &text);
    void unregister();

    std::weak_ptr<chat::QVChatStreamManager> m_stream;
    Jid m_contact;
    std::function<bool()> m_isShown;
    QString m_text;
    // Bumped with every follow and stop: a delayed question for an earlier contact is dropped.
    quint64 m_generation = 0;
    bool m_knownAway = false; // the last presence said "unavailable"
    int m_requeries = 0;
};

} // namespace tarnel
