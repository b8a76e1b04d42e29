#include "chat/XMPPResendManager.h"

#include "foundation/Console.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

namespace tarnel::chat {

using tarnel::Jid;
using tarnel::chat::MessageStanza;

namespace {

const tarnel::Logger kXMPPResendManagerLog("XMPPResendManager");

QString domainWithoutConference(const QString &domain)
{
    static const QString prefix = QStringLiteral("conference.");
    return domain.startsWith(prefix) ? domain.mid(prefix.size()) : domain;
}

} // namespace

XMPPResendManager::XMPPResendManager(QObject *parent) : tarnel::xmpp::XmppModule(parent)
{
    m_storeTimer.setSingleShot(true);
    m_storeTimer.setInterval(kDefaultStoreDelayMs);
    QObject::connect(&m_storeTimer, &QTimer::timeout, this, &XMPPResendManager::writeStored);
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
    m_messages.clear(); // the timers go with their entries
    m_outgoing.clear();
}

void XMPPResendManager::xmppStreamWillSendMessage(tarnel::xmpp::XmppStream *, const MessageStanza &message)
{
    const QString id = message.elementID();
    if (!id.isEmpty() && !tableFor(message).contains(id))
        scheduleMessage(message);
}

void XMPPResendManager::scheduleMessage(const MessageStanza &message)
{
    // The id and kind only: the stanza holds the user's text.
    tarnel::console::printLine(QStringLiteral("%1 : %2 (%3)")
                                   .arg(QLatin1String("-[XMPPResendManager scheduleMessage:]"), message.elementID(),
                                        message.type().isEmpty() ? QStringLiteral("normal") : message.type()));
    if (m_delegate && !m_delegate->shouldResendMessage(this, message)) {
        tarnel::console::printLine(QStringLiteral("delegate returns NO for shouldResendMessage. Return."));
        return;
    }
    const QString id = message.elementID();
    Table &table = tableFor(message);
    if (id.isEmpty() || table.contains(id))
        return;
    const bool outgoing = &table == &m_outgoing;
    auto entry = std::make_shared<Entry>();
    entry->message = message;
    entry->timer = std::make_unique<QTimer>();
    entry->timer->setInterval(m_intervalMs);
    QObject::connect(entry->timer.get(), &QTimer::timeout, this, [this, id, outgoing] { resendMessage(id, outgoing); });
    entry->timer->start();
    table.insert(id, entry);
    changeStored(StoredChange::Append, id);
}

void XMPPResendManager::resendMessage(const QString &elementID, bool outgoing)
{
    const auto entry = (outgoing ? m_outgoing : m_messages).value(elementID);
    if (!entry || !entry->timer || !entry->timer->isActive())
        return;
    kXMPPResendManagerLog.info("Resend timer triggerd. About to resend message with id {}", elementID);
    if (xmppStream())
        xmppStream()->sendMessage(entry->message);
}

void XMPPResendManager::xmppStreamWillReceiveMessage(tarnel::xmpp::XmppStream *stream, const MessageStanza &message)
{
    if (message.hasReceiptResponse()) {
        const QString id = message.receiptResponseID();
        if (message.fromJid().user.compare(kServerAckUser, Qt::CaseInsensitive) == 0
            && isMessageValidServerAck(message))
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

bool XMPPResendManager::isMessageValidServerAck(const MessageStanza &ack) const
{
    const auto entry = m_messages.value(ack.receiptResponseID());
    if (!entry)
        return false;
    const QString recipientDomain = domainWithoutConference(entry->message.toJid().domain);
    return !recipientDomain.isEmpty() && recipientDomain == ack.fromJid().domain;
}

void XMPPResendManager::qv_unscheduleMessageWithElementID(const QString &elementID)
{
    tarnel::console::printLine(QStringLiteral("%1 : %2").arg(
        QLatin1String("-[XMPPResendManager qv_unscheduleMessageWithElementID:]"), elementID));
    if (m_outgoing.remove(elementID))
        return; // the message itself may still be under way: its stored id stays
    m_messages.remove(elementID);
    changeStored(StoredChange::Remove, elementID);
}

void XMPPResendManager::changeStored(StoredChange change, const QString &id)
{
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
    for (const auto &[change, id] : std::exchange(m_pendingStored, {})) {
        if (change == StoredChange::Append) {
            ids.append(id);
            changed = true;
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
