/*
 * Traces every headset callback to the console and forwards the meaningful ones to
 * SpokesEventHandler's static notifications. The mute and talk buttons and the muted or unmuted
 * states are forwarded, while the base and ATD events are only traced.
 */
#include "calling/DeviceListenerEventSink.h"

#include "calling/SpokesEventHandler.h"
#include "foundation/Console.h"

namespace tarnel {

DeviceListenerEventSink::DeviceListenerEventSink()
{
    console::printLine(QStringLiteral("DeviceListenerEventSink constructor"));
}

void DeviceListenerEventSink::onHeadsetButtonPressed(std::int32_t button)
{
    console::printLine(QStringLiteral("onHeadsetButtonPressed Device Listener event"));
    // Buttons other than mute and talk are only traced.
    if (button == spokes::HeadsetButtonMute)
        SpokesEventHandler::deviceListenerEventSinkDidReceiveMuteEvent();
    else if (button == spokes::HeadsetButtonTalk)
        SpokesEventHandler::deviceListenerEventSinkDidReceiveCallEvent();
}

void DeviceListenerEventSink::onHeadsetStateChanged(std::int32_t state)
{
    console::printLine(QStringLiteral("onHeadsetStateChanged Device Listener event"));
    console::printLine(QString::number(state));
    // Both the muted and the unmuted state raise the same mute notification, and the state value
    // itself is not passed on.
    if (state == spokes::HeadsetStateMuted || state == spokes::HeadsetStateUnmuted)
        SpokesEventHandler::deviceListenerEventSinkDidReceiveMuteEvent();
}

void DeviceListenerEventSink::onBaseButtonPressed(std::int32_t)
{
    console::printLine(QStringLiteral("onBaseButtonPressed Device Listener event"));
}

void DeviceListenerEventSink::onBaseStateChanged(std::int32_t)
{
    console::printLine(QStringLiteral("onBaseStateChanged Device Listener event"));
}

void DeviceListenerEventSink::onATDStateChanged(std::int32_t)
{
    console::printLine(QStringLiteral("onATDStateChanged Device Listener event"));
}

} // namespace tarnel
