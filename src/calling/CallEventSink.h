#pragma once

#include "foundation/headset/SpokesSdk.h"

namespace tarnel {

// Receives the session's call events; they are only traced. Whoever makes the sink registers it on the
// session; the sink takes itself off the session when it goes.
class CallEventSink final : public spokes::ICallEvents
{
public:
    explicit CallEventSink(spokes::ISession *session) : m_session(session) {}
    ~CallEventSink() override;
    CallEventSink(const CallEventSink &) = delete;
    CallEventSink &operator=(const CallEventSink &) = delete;

    bool OnCallStateChanged(std::int32_t callId, std::int32_t state) override;
    bool OnCallRequest(std::int32_t callId) override;

private:
    spokes::ISession *m_session;
};

} // namespace tarnel
