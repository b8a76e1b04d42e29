#pragma once

#include "foundation/headset/SpokesSdk.h"

namespace tarnel {

// Receives the session manager's events. A headset added or removed makes the headset client attach or
// detach; that work is handed to the main thread, where the client keeps its device state. Whoever makes
// the sink registers it; the sink takes itself off the session manager when it goes.
class SessionManagerEventSink final : public spokes::ISessionManagerEvents
{
public:
    explicit SessionManagerEventSink(spokes::ISessionManager *manager) : m_manager(manager) {}
    ~SessionManagerEventSink() override;
    SessionManagerEventSink(const SessionManagerEventSink &) = delete;
    SessionManagerEventSink &operator=(const SessionManagerEventSink &) = delete;

    bool OnCallStateChanged(std::int32_t callId, std::int32_t state) override;
    bool OnDeviceStateChanged(std::int32_t deviceState) override;

private:
    spokes::ISessionManager *m_manager;
};

} // namespace tarnel
