#include "chat/XMPPResendManager.h"

#include "foundation/Console.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

#include <algorithm>

namespace tarnel::chat {

using tarnel::Jid;
using tarnel::chat::MessageStanza;

namespace {

const tarnel::Logger kXMPPResendManagerLog("XMPPResendManager");

QStringView domainWithoutConference(QStringView domain)
{
    constexpr QStringView prefix = u"conference.";
    return domain.startsWith(prefix) ? domain.mid(prefix.size()) : domain;
}

// The parts of a JID as Jid::parse reads them, without copying them out: every message sent and every
// acknowledgement received is looked at this way.
QStringView withoutResource(QStringView jid)
{
    const qsizetype slash = jid.indexOf(u'/');
    return slash >= 0 ? jid.left(slash) : jid;
}
QStringView ackDomainOf(QStringView jid)
{
    const QStringView bare = withoutResource(jid);
    const qsizetype at = bare.indexOf(u'@');
    return at >= 0 ? bare.mid(at + 1) : bare;
}
QStringView ackUserOf(QStringView jid)
{
    const QStringView bare = withoutResource(jid);
    const qsizetype at = bare.indexOf(u'@');
    return at >= 0 ? bare.left(at) : QStringView();
}

// A console line from its parts, in one allocation.
QString printed(std::initializer_list<QStringView> parts)
{
    qsizetype size = 0;
    for (QStringView p : parts)
        size += p.size();
    QString line;
    line.reserve(size);
    for (QStringView p : parts)
        line.append(p);
    return line;
}

} // namespace

XMPPResendManager::XMPPResendManager(QObject *parent) : tarnel::xmpp::XmppModule(parent)
{
    m_storeTimer.setSingleShot(true);
    m_storeTimer.setInterval(kDefaultStoreDelayMs);
    QObject::connect(&m_storeTimer, &QTimer::timeout, this, &XMPPResendManager::writeStored);
    m_clock.start();
    m_resendTimer.setSingleShot(true);
    QObject::connect(&m_resendTimer, &QTimer::timeout, this, [this] {
        m_resendTimerDue = -1;
        resendDue();
    });
}

XMPPResendManager::~XMPPResendManager()
{
    stopAll();
    writeStored();
}

bool XMPPResendManager::isOutgoingCopy(const MessageStanza &message) { return message.isOutgoingMessage(); }

void XMPPResendManager::willDeactivate()
{
    stopAll();
    writeStored();
}

void XMPPResendManager::stopAll()
{
    m_messages.clear();
    m_outgoing.clear();
    m_schedule.clear();
    m_resendTimer.stop();
    m_resendTimerDue = -1;
}

void XMPPResendManager::xmppStreamWillSendMessage(tarnel::xmpp::XmppStream *, const MessageStanza &message)
{
    // Every message sent comes here: its id and table are found once.
    const QString id = message.elementID();
    if (id.isEmpty())
        return;
    Table &table = tableFor(message);
    if (!table.contains(id))
        schedule(message, id, table);
}

void XMPPResendManager::scheduleMessage(const MessageStanza &message)
{
    schedule(message, message.elementID(), tableFor(message));
}

void XMPPResendManager::schedule(const MessageStanza &message, const QString &id, Table &table)
{
    // The id and kind only: the stanza holds the user's text. Written for every message sent, so put together
    // directly rather than through a pattern.
    const QString type = message.type();
    tarnel::console::printLine(printed({u"-[XMPPResendManager scheduleMessage:] : ", id, u" (",
                                        type.isEmpty() ? QStringView(u"normal") : QStringView(type), u")"}));
    if (m_delegate && !m_delegate->shouldResendMessage(this, message)) {
        tarnel::console::printLine(QStringLiteral("delegate returns NO for shouldResendMessage. Return."));
        return;
    }
    if (id.isEmpty() || table.contains(id))
        return;
    const bool outgoing = &table == &m_outgoing;
    const quint64 serial = addDue(m_clock.elapsed() + m_intervalMs, id, outgoing);
    table.insert(id, Entry{message, serial, message.to()});
    armResendTimer();
    changeStored(StoredChange::Append, id);
}

quint64 XMPPResendManager::addDue(qint64 at, const QString &id, bool outgoing)
{
    Due due{at, ++m_nextSerial, id, outgoing};
    if (m_schedule.empty() || m_schedule.back().at <= at) {
        m_schedule.push_back(std::move(due));
    } else {
        // Only after the interval was shortened: in its place among the later ones.
        const auto place = std::upper_bound(m_schedule.begin(), m_schedule.end(), at,
                                            [](qint64 t, const Due &d) { return t < d.at; });
        m_schedule.insert(place, std::move(due));
    }
    return m_nextSerial;
}

bool XMPPResendManager::isLive(const Due &due) const
{
    const Table &table = due.outgoing ? m_outgoing : m_messages;
    const auto it = table.constFind(due.id);
    return it != table.cend() && it->serial == due.serial;
}

void XMPPResendManager::dropForgottenDue()
{
    while (!m_schedule.empty() && !isLive(m_schedule.front()))
        m_schedule.pop_front();
}

// The timer is set for the earliest due message, and only moved earlier: when that message is acknowledged
// first (the usual case) the timer fires once for nothing and is set for the next, instead of being set again
// for every acknowledgement.
void XMPPResendManager::armResendTimer()
{
    if (m_schedule.empty())
        return;
    const qint64 due = m_schedule.front().at;
    if (m_resendTimerDue >= 0 && m_resendTimerDue <= due)
        return;
    m_resendTimerDue = due;
    m_resendTimer.start(int(qMax<qint64>(0, due - m_clock.elapsed())));
}

void XMPPResendManager::resendDue()
{
    // Each due message is sent again and due again one interval later, as a repeating timer of its own
    // would have it. The sends come last: a send reaches the hooks of every module, this one among them.
    const qint64 now = m_clock.elapsed();
    QList<std::pair<QString, bool>> due;
    dropForgottenDue();
    while (!m_schedule.empty() && m_schedule.front().at <= now) {
        Due next = std::move(m_schedule.front());
        m_schedule.pop_front();
        Table &table = next.outgoing ? m_outgoing : m_messages;
        const auto it = table.find(next.id);
        if (it != table.end() && it->serial == next.serial) {
            it->serial = addDue(now + m_intervalMs, next.id, next.outgoing);
            due.append({std::move(next.id), next.outgoing});
        }
        dropForgottenDue();
    }
    armResendTimer();
    for (const auto &[id, outgoing] : std::as_const(due))
        resendMessage(id, outgoing);
}

void XMPPResendManager::resendMessage(const QString &elementID, bool outgoing)
{
    const Table &table = outgoing ? m_outgoing : m_messages;
    const auto it = table.constFind(elementID);
    if (it == table.cend())
        return;
    const MessageStanza message = it->message;
    kXMPPResendManagerLog.info("Resend timer triggerd. About to resend message with id {}", elementID);
    if (xmppStream())
        xmppStream()->sendMessage(message);
}

void XMPPResendManager::xmppStreamWillReceiveMessage(tarnel::xmpp::XmppStream *stream, const MessageStanza &message)
{
    // Every received message comes here (a busy chat: several a second), so its parts are read once.
    if (const XmlElement receipt = message.element().firstChild(u"received", kReceiptsNamespace); !receipt.isNull()) {
        const QString from = message.from();
        if (ackUserOf(from).compare(kServerAckUser, Qt::CaseInsensitive) != 0)
            return;
        const QString id = receipt.attribute(u"id");
        if (isValidServerAck(id, ackDomainOf(from)))
            qv_unscheduleMessageWithElementID(id);
        return;
    }
    // Our read marker comes back from our own account; anyone else could name its id to stop it.
    if (message.isViewConversationMessage() && isFromOwnAccount(stream ? stream : xmppStream(), message))
        qv_unscheduleMessageWithElementID(message.elementID());
}

bool XMPPResendManager::isFromOwnAccount(const tarnel::xmpp::XmppStream *stream, const MessageStanza &message)
{
    if (message.from().isEmpty())
        return true; // said by the server on behalf of our account
    if (!stream)
        return false;
    const Jid own = stream->myJID();
    const Jid sender = message.fromJid();
    if (own.domain.isEmpty() || sender.domain.compare(own.domain, Qt::CaseInsensitive) != 0)
        return false;
    // Our account on any device, or our server itself.
    return sender.user.isEmpty() ? sender.resource.isEmpty() : sender.user.compare(own.user, Qt::CaseInsensitive) == 0;
}

bool XMPPResendManager::isValidServerAck(const QString &ackedId, const Jid &sender) const
{
    return isValidServerAck(ackedId, QStringView(sender.domain));
}

bool XMPPResendManager::isValidServerAck(const QString &ackedId, QStringView senderDomain) const
{
    const auto entry = m_messages.constFind(ackedId);
    if (entry == m_messages.cend())
        return false;
    const QStringView ackDomain = domainWithoutConference(ackDomainOf(entry->to));
    return !ackDomain.isEmpty() && ackDomain == senderDomain;
}

void XMPPResendManager::qv_unscheduleMessageWithElementID(const QString &elementID)
{
    tarnel::console::printLine(printed({u"-[XMPPResendManager qv_unscheduleMessageWithElementID:] : ", elementID}));
    if (const auto it = m_outgoing.constFind(elementID); it != m_outgoing.cend()) {
        m_outgoing.erase(it);
        dropForgottenDue();
        return; // the message itself may still be under way: its stored id stays
    }
    if (const auto it = m_messages.constFind(elementID); it != m_messages.cend()) {
        m_messages.erase(it);
        dropForgottenDue();
    }
    changeStored(StoredChange::Remove, elementID);
}

void XMPPResendManager::changeStored(StoredChange change, const QString &id)
{
    if (change == StoredChange::Remove) {
        if (const auto it = m_pendingAppends.constFind(id); it != m_pendingAppends.cend()) {
            m_pendingStored[*it].first = StoredChange::Cancelled;
            m_pendingAppends.erase(it);
            return;
        }
    } else {
        m_pendingAppends.insert(id, m_pendingStored.size());
    }
    m_pendingStored.append({change, id});
    if (!m_storeTimer.isActive())
        m_storeTimer.start();
}

void XMPPResendManager::writeStored()
{
    m_storeTimer.stop();
    if (m_pendingStored.isEmpty())
        return;
    auto &defaults = StandardDefaults();
    QStringList ids = defaults.stringArray(kResendMessagesKey);
    bool changed = false;
    m_pendingAppends.clear();
    auto pending = std::exchange(m_pendingStored, {});
    for (const auto &[change, id] : std::as_const(pending)) {
        if (change == StoredChange::Append) {
            ids.append(id);
            changed = true;
        } else if (change == StoredChange::Cancelled) {
            changed = ids.removeAll(id) > 0 || changed;
        } else if (ids.removeAll(id) > 0) {
            changed = true;
        } else {
            kXMPPResendManagerLog.info("-[XMPPResendManager qv_unscheduleMessageWithElementID:]: NO MESSAGE ID FOUND!");
        }
    }
    if (changed) {
        QVariantList list;
        list.reserve(ids.size());
        for (const QString &id : std::as_const(ids))
            list.append(id);
        defaults.setArray(kResendMessagesKey, list);
    }
    // The list keeps its room for the next window: it fills again with every message sent meanwhile.
    if (m_pendingStored.isEmpty()) {
        pending.clear();
        m_pendingStored = std::move(pending);
    }
}

QStringList XMPPResendManager::resendingMessagesIdInUserDefaults()
{
    writeStored();
    return StandardDefaults().stringArray(kResendMessagesKey);
}

void XMPPResendManager::clearResendingMessagesIdInUserDefaults()
{
    writeStored();
    StandardDefaults().remove(kResendMessagesKey);
}

} // namespace tarnel::chat
