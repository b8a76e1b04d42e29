/*
 * Keeps, per outgoing message whose attachment upload began, a count of sends minus server
 * acknowledgements. The attachment-selection notification starts a count at zero, and each send of
 * that id adds one. Each "received" receipt for that id from a "serverAck" sender takes one away,
 * and the receipt that takes it down from one ends the record, removing the id from both tables.
 * Nothing but countForMessageId reads the counts.
 */
#include "chat/XMPPBackgroundTaskManager.h"

#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

namespace tarnel::chat {

namespace {

const tarnel::Logger kXMPPBackgroundTaskManagerLog("XMPPBackgroundTaskManager");

// Whether the debug lines of this module go anywhere.
bool debugLogged()
{
    const spdlog::logger *logger = tarnel::logging::liveLogger();
    // With no live logger or a level above debug, debug lines go nowhere, so the hooks may skip
    // their work.
    return logger && logger->should_log(spdlog::level::debug);
}

// The user part of a JID, read as Jid::parse reads it.
QStringView userPartOf(QStringView jid)
{
    // The resource is cut off first, so an "@" inside the resource is not taken as the user
    // separator.
    if (const qsizetype slash = jid.indexOf(u'/'); slash >= 0)
        jid.truncate(slash);
    const qsizetype at = jid.indexOf(u'@');
    // A JID without "@" has no user part: the null view, which never equals "serverAck".
    return at >= 0 ? jid.left(at) : QStringView();
}

} // namespace

XMPPBackgroundTaskManager::XMPPBackgroundTaskManager(QObject *parent) : tarnel::xmpp::XmppModule(parent)
{
    // The lambda captures this; the destructor removes the observer so the center never calls it
    // on a destroyed object.
    tarnel::NotificationCenter::defaultCenter().addObserver(
        kAttachmentSelectionNotification, this,
        [this](const tarnel::Notification &n) { didReceiveAttachmentSelectionNotification(n.object); });
}

XMPPBackgroundTaskManager::~XMPPBackgroundTaskManager()
{
    m_uploadBgTaskCounterDic.clear();
    m_uploadBgTaskDic.clear();
    tarnel::NotificationCenter::defaultCenter().removeObserver(this);
}

void XMPPBackgroundTaskManager::didReceiveAttachmentSelectionNotification(const QVariant &messageId)
{
    const QString id = messageId.toString();
    beginBackgroundTaskForMessageId(id);
    kXMPPBackgroundTaskManagerLog.debug(">>> Will start uploading attachment for message: {}", id);
}

void XMPPBackgroundTaskManager::beginBackgroundTaskForMessageId(const QString &messageId)
{
    kXMPPBackgroundTaskManagerLog.debug(">>> Begin background task for message: {}", messageId);
    // An empty id is ignored; a second notification for the same id resets its count to zero,
    // since insert replaces.
    if (!messageId.isEmpty() && !m_uploadBgTaskDic.contains(messageId))
        m_uploadBgTaskCounterDic.insert(messageId, 0);
}

void XMPPBackgroundTaskManager::endBackgroundTaskForMessageId(const QString &messageId)
{
    kXMPPBackgroundTaskManagerLog.debug(">>> End background task for message: {}", messageId);
    if (messageId.isEmpty())
        return;
    // Removing an id that is not held does nothing.
    m_uploadBgTaskCounterDic.remove(messageId);
    m_uploadBgTaskDic.remove(messageId);
}

std::optional<int> XMPPBackgroundTaskManager::countForMessageId(const QString &messageId) const
{
    const auto it = m_uploadBgTaskCounterDic.constFind(messageId);
    if (it == m_uploadBgTaskCounterDic.constEnd())
        return std::nullopt;
    return *it;
}

// The hooks below hear every message the stream sends and receives; with no upload counted and nothing to
// log they have nothing to do (nearly always: uploads are rare next to messages).
void XMPPBackgroundTaskManager::xmppStreamDidSendMessage(tarnel::xmpp::XmppStream *,
                                                         const tarnel::chat::MessageStanza &message)
{
    // Both conditions must hold to leave early: with debug logging on, the id is read and logged
    // even when no counts exist.
    if (m_uploadBgTaskCounterDic.isEmpty() && !debugLogged())
        return;
    const QString id = message.elementID();
    kXMPPBackgroundTaskManagerLog.debug(">>> did send {}", id);
    auto it = m_uploadBgTaskCounterDic.find(id);
    if (it == m_uploadBgTaskCounterDic.end())
        return;
    // Only ids with a count are counted; every send of such an id, resends included, adds one.
    const int old = *it;
    *it = old + 1;
    kXMPPBackgroundTaskManagerLog.debug(">>> bg task count: {} -> {}", old, old + 1);
}

void XMPPBackgroundTaskManager::xmppStreamDidReceiveMessage(tarnel::xmpp::XmppStream *,
                                                            const tarnel::chat::MessageStanza &message)
{
    if (m_uploadBgTaskCounterDic.isEmpty() && !debugLogged())
        return;
    const XmlElement receipt = message.element().firstChild(u"received", kReceiptsNamespace);
    // The user part is compared without case, and the sender's domain is not checked.
    if (receipt.isNull() || userPartOf(message.from()).compare(u"serverAck", Qt::CaseInsensitive) != 0)
        return;
    const QString id = receipt.attribute(u"id");
    kXMPPBackgroundTaskManagerLog.debug(">>> did receive ack for {}", id);
    auto it = m_uploadBgTaskCounterDic.find(id);
    if (it == m_uploadBgTaskCounterDic.end())
        return;
    const int count = *it;
    kXMPPBackgroundTaskManagerLog.debug(">>> bg task count: {} -> {}", count, count - 1);
    // Example: after two sends the count is 2; the first acknowledgement sets it to 1 and the
    // second ends the record. A count of 0 is only lowered.
    if (count == 1)
        endBackgroundTaskForMessageId(id);
    else
        *it = count - 1;
}

} // namespace tarnel::chat
