/*
 * Prints each session call event to the console and reports it handled. On destruction the sink
 * takes itself off the session it was given, if it has one.
 */
#include "calling/CallEventSink.h"

#include "foundation/Console.h"

namespace tarnel {

CallEventSink::~CallEventSink()
{
    if (m_session)
        m_session->unregisterCallEvents(this);
}

bool CallEventSink::OnCallStateChanged(std::int32_t, std::int32_t)
{
    console::printLine(QStringLiteral("OnCallStateChanged Session event"));
    return true;
}

bool CallEventSink::OnCallRequest(std::int32_t)
{
    console::printLine(QStringLiteral("OnCallRequest Session event"));
    return true;
}

} // namespace tarnel
