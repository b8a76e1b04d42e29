#pragma once

#include "chat/MessageStanza.h"
#include "chat/xmpp/XmppModule.h"

#include <QElapsedTimer>
#include <QHash>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <utility>

namespace tarnel::chat {

class XMPPResendManager;

class XMPPResendManagerDelegate
{
public:
    virtual ~XMPPResendManagerDelegate() = default;
    // Whether a message is tracked at all; without a delegate every message with an id is.
    virtual bool shouldResendMessage(XMPPResendManager *manager, const tarnel::chat::MessageStanza &message) = 0;
};

// Sends a message again every 10 seconds until the platform's chat server acknowledges it: a delivery
// receipt from the user "serverAck" of the recipient's domain (for a room, the domain without
// "conference."). A read marker to our own account ("view-conversation") is done when the server reflects
// it back from our own account (a marker of anyone else never ends it). The ids of the messages under way are kept in
// the standard defaults, so that after a restart the chat engine can mark them failed.
//
// The chat engine's copies of sent messages for the user's other devices (with an "outgoing" element) share
// their message's id, so they are tracked in a table of their own.
class XMPPResendManager : public tarnel::xmpp::XmppModule
{
    Q_OBJECT
public:
    static inline const QString kResendMessagesKey = QStringLiteral("com.corvanta.key.xmpp.resend.messages.");
    static inline const QString kServerAckUser = QStringLiteral("serverAck");
    static constexpr int kDefaultResendIntervalMs = 10000;

    explicit XMPPResendManager(QObject *parent = nullptr);
    ~XMPPResendManager() override;

    void setDelegate(XMPPResendManagerDelegate *delegate) { m_delegate = delegate; }
    XMPPResendManagerDelegate *delegate() const { return m_delegate; }
    void setResendInterval(int ms) { m_intervalMs = ms > 0 ? ms : kDefaultResendIntervalMs; }
    static constexpr int kDefaultStoreDelayMs = 1000;

    // Starts tracking (also for a message the stream failed to send).
    void scheduleMessage(const tarnel::chat::MessageStanza &message);
    void qv_unscheduleMessageWithElementID(const QString &elementID);

    // The stored ids of messages under way (empty when none), and their removal.
    QStringList resendingMessagesIdInUserDefaults();
    void clearResendingMessagesIdInUserDefaults();

    // For tests and diagnostics.
    bool isTracking(const QString &elementID) const { return m_messages.contains(elementID); }
    bool isTrackingOutgoing(const QString &elementID) const { return m_outgoing.contains(elementID); }
    int trackedCount() const { return int(m_messages.size() + m_outgoing.size()); }

    // The same for the id an acknowledgement names and its sender.
    bool isValidServerAck(const QString &ackedId, const tarnel::Jid &sender) const;
    // Whether a received stanza comes from the stream's own account (any of its devices) or its server.
    static bool isFromOwnAccount(const tarnel::xmpp::XmppStream *stream, const tarnel::chat::MessageStanza &message);

    void xmppStreamWillSendMessage(tarnel::xmpp::XmppStream *, const tarnel::chat::MessageStanza &message) override;
    void xmppStreamWillReceiveMessage(tarnel::xmpp::XmppStream *, const tarnel::chat::MessageStanza &message) override;

protected:
    void willDeactivate() override;

private:
    // When each tracked message is next sent again, earliest first: every message is due one interval after
    // it was scheduled or last sent, so a new due time nearly always goes at the end. An acknowledged
    // message's place is not looked for: it is left behind and dropped once it reaches the front (its entry
    // is gone, or has a newer serial). One timer serves them all, set for the earliest; a busy chat starts
    // and ends many messages a second, and a timer (or a tree node) of its own per message cost more than
    // the rest of the module.
    struct Due {
        qint64 at; // ms on m_clock
        quint64 serial;
        QString id;
        bool outgoing;
    };
    struct Entry {
        tarnel::chat::MessageStanza message;
        quint64 serial; // of its place in m_schedule
        QString to;     // the recipient, whose domain (a room's without "conference.") must acknowledge it
    };
    using Table = QHash<QString, Entry>;

    static bool isOutgoingCopy(const tarnel::chat::MessageStanza &message);
    Table &tableFor(const tarnel::chat::MessageStanza &message)
    {
        return isOutgoingCopy(message) ? m_outgoing : m_messages;
    }
    void schedule(const tarnel::chat::MessageStanza &message, const QString &id, Table &table);
    // Puts the message's next send in the schedule; answers its serial.
    quint64 addDue(qint64 at, const QString &id, bool outgoing);
    bool isLive(const Due &due) const;
    // Drops the schedule's front places of messages no longer tracked.
    void dropForgottenDue();
    bool isValidServerAck(const QString &ackedId, QStringView senderDomain) const;
    void resendMessage(const QString &elementID, bool outgoing);
    void resendDue();
    void armResendTimer();
    void stopAll();

    // The stored list is changed in memory and written at most once per storeDelay (and when the module is
    // deactivated or goes): every write of the standard defaults rewrites and syncs their whole file, and a
    // busy chat starts and ends many messages a second. A crash loses at most the last changes: a message
    // that was still being sent then stays in the sending state, which the next chat start also marks failed.
    // A message acknowledged before its id was written cancels its append: nothing is written for it (an
    // earlier stored copy of the id, if any, still goes).
    enum class StoredChange { Append, Remove, Cancelled };
    void changeStored(StoredChange change, const QString &id);
    void writeStored();

    XMPPResendManagerDelegate *m_delegate = nullptr;
    int m_intervalMs = kDefaultResendIntervalMs;
    Table m_messages; // resendMessageDic
    Table m_outgoing; // resendOutgoingMessageDic
    std::deque<Due> m_schedule;
    quint64 m_nextSerial = 0;
    QElapsedTimer m_clock;
    QTimer m_resendTimer;
    qint64 m_resendTimerDue = -1; // when m_resendTimer fires (ms on m_clock), -1 when it is not running
    QList<QPair<StoredChange, QString>> m_pendingStored;
    QHash<QString, qsizetype> m_pendingAppends; // id -> its append in m_pendingStored
    QTimer m_storeTimer;
};

} // namespace tarnel::chat
