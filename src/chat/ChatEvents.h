#pragma once

#include "chatstore/QVMessage.h"
#include "foundation/NotificationSignals.h"

namespace tarnel::chat {

// The chat engine's announcements as signals, for the screens: each observed while connected (see
// NotificationSignals). The parse and fetch announcements may come from the engine's threads.
class ChatEvents : public NotificationSignals
{
    Q_OBJECT
public:
    explicit ChatEvents(QObject *parent = nullptr);

signals:
    // The chat stream's connection state changed.
    void connectionDidUpdate();
    // The fetch of stored messages started, went on or ended.
    void fetchMessageDidUpdate();
    void messageDidReceive();
    // A message that came in over the socket was parsed and stored (null when the announcement named none).
    void messageThroughSocketParsed(const tarnel::chatstore::QVMessagePtr &message);
    // A batch of received stanzas was parsed and stored.
    void messageBatchParsed();
    // A room the user's join created has been configured: its bare address ("" when the announcement named no
    // room).
    void roomDidCreate(const QString &roomJid);
};

} // namespace tarnel::chat
