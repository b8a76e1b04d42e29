#include "chat/XMPPBackgroundTaskManager.h"

#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

namespace tarnel::chat {

namespace {
const tarnel::Logger kXMPPBackgroundTaskManagerLog("XMPPBackgroundTaskManager");
}

XMPPBackgroundTaskManager::XMPPBackgroundTaskManager(QObject *parent) : tarnel::xmpp::XmppModule(parent)
{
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
    if (!messageId.isEmpty() && !m_uploadBgTaskDic.contains(messageId))
        m_uploadBgTaskCounterDic.insert(messageId, 0);
}

void XMPPBackgroundTaskManager::endBackgroundTaskForMessageId(const QString &messageId)
{
    kXMPPBackgroundTaskManagerLog.debug(">>> End background task for message: {}", messageId);
    if (messageId.isEmpty())
        return;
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

void XMPPBackgroundTaskManager::xmppStreamDidSendMessage(tarnel::xmpp::XmppStream *,
                                                         const tarnel::chat::MessageStanza &message)
{
    const QString id = message.elementID();
    kXMPPBackgroundTaskManagerLog.debug(">>> did send {}", id);
    auto it = m_uploadBgTaskCounterDic.find(id);
    if (it == m_uploadBgTaskCounterDic.end())
        return;
    const int old = *it;
    *it = old + 1;
    kXMPPBackgroundTaskManagerLog.debug(">>> bg task count: {} -> {}", old, old + 1);
}

void XMPPBackgroundTaskManager::xmppStreamDidReceiveMessage(tarnel::xmpp::XmppStream *,
                                                            const tarnel::chat::MessageStanza &message)
{
    if (!message.hasReceiptResponse()
        || message.fromJid().user.compare(QStringLiteral("serverAck"), Qt::CaseInsensitive) != 0)
        return;
    const QString id = message.receiptResponseID();
    kXMPPBackgroundTaskManagerLog.debug(">>> did receive ack for {}", id);
    auto it = m_uploadBgTaskCounterDic.find(id);
    if (it == m_uploadBgTaskCounterDic.end())
        return;
    const int count = *it;
    kXMPPBackgroundTaskManagerLog.debug(">>> bg task count: {} -> {}", count, count - 1);
    if (count == 1)
        endBackgroundTaskForMessageId(id);
    else
        *it = count - 1;
}

} // namespace tarnel::chat
