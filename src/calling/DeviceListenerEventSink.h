#pragma once

#include "foundation/headset/SpokesSdk.h"

namespace tarnel {

// Receives the attached headset's buttons and states on the runtime's thread. The mute button, the call
// button and the headset's mute states become notifications (SpokesEventHandler); the base station and
// the ATD states are only traced.
class DeviceListenerEventSink final : public spokes::IDeviceListenerCallback
{
public:
    DeviceListenerEventSink();

    void onHeadsetButtonPressed(std::int32_t button) override;
    void onHeadsetStateChanged(std::int32_t state) override;
    void onBaseButtonPressed(std::int32_t button) override;
    void onBaseStateChanged(std::int32_t state) override;
    void onATDStateChanged(std::int32_t state) override;
};

} // namespace tarnel
