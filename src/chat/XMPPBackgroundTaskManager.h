#pragma once

#include "chat/xmpp/XmppModule.h"
#include "chatstore/QVAttachment.h"

#include <QHash>
#include <QVariant>

namespace tarnel::chat {

// Counts, per outgoing message whose attachment upload started, how often it was sent and how many server
// acknowledgements are still to come, and writes that bookkeeping to the debug log. Nothing asks the
// operating system for anything and nothing reads the counts back.
class XMPPBackgroundTaskManager : public tarnel::xmpp::XmppModule
{
    Q_OBJECT
public:
    // Posted by the attachment when its upload starts, with the message uid as object.
    static inline const QString &kAttachmentSelectionNotification = tarnel::chatstore::kDidSelectAttachmentNotification;

    explicit XMPPBackgroundTaskManager(QObject *parent = nullptr);
    ~XMPPBackgroundTaskManager() override;

    void didReceiveAttachmentSelectionNotification(const QVariant &messageId);
    void beginBackgroundTaskForMessageId(const QString &messageId);
    void endBackgroundTaskForMessageId(const QString &messageId);

    // The count of a message, when it has one (for tests).
    std::optional<int> countForMessageId(const QString &messageId) const;

    void xmppStreamDidSendMessage(tarnel::xmpp::XmppStream *, const tarnel::chat::MessageStanza &message) override;
    void xmppStreamDidReceiveMessage(tarnel::xmpp::XmppStream *, const tarnel::chat::MessageStanza &message) override;

private:
    QHash<QString, int> m_uploadBgTaskCounterDic;
    QHash<QString, QVariant> m_uploadBgTaskDic; // nothing adds entries; consulted as the record says
};

} // namespace tarnel::chat
