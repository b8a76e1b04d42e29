#pragma once

#include "account/QVXWebSocketManager.h"
#include "foundation/NotificationSignals.h"

namespace tarnel {

// The account layer's announcements as signals, for the screens: each observed while connected (see
// NotificationSignals).
class AccountEvents : public NotificationSignals
{
    Q_OBJECT
public:
    explicit AccountEvents(QObject *parent = nullptr) : NotificationSignals(parent)
    {
        bind(&AccountEvents::webSocketDidFail, QVXWebSocketDidFailNotification,
             [this](const Notification &) { emit webSocketDidFail(); });
    }

signals:
    // The panel server's websocket failed.
    void webSocketDidFail();
};

} // namespace tarnel
