/*
 * Forwards each headset button report from the runtime's thread to the default notification
 * center, which delivers it on the main thread.
 */
#include "calling/SpokesEventHandler.h"

#include "foundation/NotificationCenter.h"

namespace tarnel {

void SpokesEventHandler::deviceListenerEventSinkDidReceiveMuteEvent()
{
    // An empty QVariant: observers learn only which button event occurred.
    NotificationCenter::defaultCenter().postNotificationNameOnMainThread(kDidReceiveMuteEvent, QVariant());
}

void SpokesEventHandler::deviceListenerEventSinkDidReceiveCallEvent()
{
    NotificationCenter::defaultCenter().postNotificationNameOnMainThread(kDidReceiveCallEvent, QVariant());
}

} // namespace tarnel
