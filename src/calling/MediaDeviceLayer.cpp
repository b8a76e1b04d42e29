/*
 * Both kinds of announcement go through the default notification center onto the main thread:
 * layer events with senderObject(), capture events with the device wrapped in a QVariant.
 */
#include "calling/MediaDeviceLayer.h"

#include "foundation/NotificationCenter.h"

namespace tarnel {

void MediaDeviceLayer::postLayerEvent(const QString &name) const
{
    NotificationCenter::defaultCenter().postNotificationNameOnMainThread(name, senderObject());
}

void MediaDeviceLayer::postCaptureDeviceEvent(const QString &name, const CaptureDevice &device)
{
    NotificationCenter::defaultCenter().postNotificationNameOnMainThread(name, QVariant::fromValue(device));
}

} // namespace tarnel
