#pragma once

#include <QString>

namespace tarnel {

// Turns the headset's mute and call buttons into process-wide notifications. The runtime reports them on
// its own thread; observers always get them on the main thread, where the SIP core lives, in the order the
// headset reported them. Neither notification carries a sender or user info.
class SpokesEventHandler
{
public:
    static inline const QString kDidReceiveMuteEvent = QStringLiteral("SpokesEventHandlerDidReceiveMuteEvent");
    static inline const QString kDidReceiveCallEvent = QStringLiteral("SpokesEventHandlerDidReceiveCallEvent");

    static void deviceListenerEventSinkDidReceiveMuteEvent();
    static void deviceListenerEventSinkDidReceiveCallEvent();
};

} // namespace tarnel
