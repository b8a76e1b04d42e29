#pragma once

#include "calling/AppCoreDelegate.h"
#include "calling/CallManager.h"
#include "calling/MediaDeviceLayer.h"
#include "calling/QVKJabraDeviceManager.h"
#include "calling/SpokesEventHandler.h"
#include "foundation/NotificationSignals.h"

namespace tarnel {

// The calling layer's announcements as signals, for the screens: each observed while connected (see
// NotificationSignals). The headset's may come from the headset runtime's thread.
class CallingEvents : public NotificationSignals
{
    Q_OBJECT
public:
    explicit CallingEvents(QObject *parent = nullptr) : NotificationSignals(parent)
    {
        bind(&CallingEvents::userDidMakeCall, CallManager::kUserDidMakeCall,
             [this](const Notification &) { emit userDidMakeCall(); });
        bind(&CallingEvents::callLogDidUpdate, AppCoreDelegate::kCallLogDidUpdate,
             [this](const Notification &) { emit callLogDidUpdate(); });
        bind(&CallingEvents::notifyReceived, AppCoreDelegate::kNotifyReceived,
             [this](const Notification &) { emit notifyReceived(); });
        bind(&CallingEvents::headsetMuteChanged, SpokesEventHandler::kDidReceiveMuteEvent,
             [this](const Notification &) { emit headsetMuteChanged(); });
        bind(&CallingEvents::headsetCallButton, SpokesEventHandler::kDidReceiveCallEvent,
             [this](const Notification &) { emit headsetCallButton(); });
        bind(&CallingEvents::headsetOffHook, QVKJabraDeviceManager::kDidReceiveOffHookInput,
             [this](const Notification &) { emit headsetOffHook(); });
        bind(&CallingEvents::defaultInputDeviceChanged, MediaDeviceLayer::kDefaultInputDeviceChanged,
             [this](const Notification &) { emit defaultInputDeviceChanged(); });
        bind(&CallingEvents::defaultOutputDeviceChanged, MediaDeviceLayer::kDefaultOutputDeviceChanged,
             [this](const Notification &) { emit defaultOutputDeviceChanged(); });
        bind(&CallingEvents::deviceListChanged, MediaDeviceLayer::kDeviceListChanged,
             [this](const Notification &) { emit deviceListChanged(); });
        bind(&CallingEvents::captureDeviceConnected, MediaDeviceLayer::kCaptureDeviceWasConnected,
             [this](const Notification &n) {
                 if (n.object.canConvert<CaptureDevice>())
                     emit captureDeviceConnected(n.object.value<CaptureDevice>());
             });
        bind(&CallingEvents::captureDeviceDisconnected, MediaDeviceLayer::kCaptureDeviceWasDisconnected,
             [this](const Notification &n) {
                 if (n.object.canConvert<CaptureDevice>())
                     emit captureDeviceDisconnected(n.object.value<CaptureDevice>());
             });
    }

signals:
    // The SIP core placed a call (a call made elsewhere than the dial pad too).
    void userDidMakeCall();
    void callLogDidUpdate();
    // A NOTIFY of the registrar (the message summary among them).
    void notifyReceived();
    void headsetMuteChanged();
    // The headset's call button, and the Jabra headset going off hook.
    void headsetCallButton();
    void headsetOffHook();
    void defaultInputDeviceChanged();
    void defaultOutputDeviceChanged();
    void deviceListChanged();
    void captureDeviceConnected(const tarnel::CaptureDevice &device);
    void captureDeviceDisconnected(const tarnel::CaptureDevice &device);
};

} // namespace tarnel
