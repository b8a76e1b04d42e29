/*
 * Receives the headset session manager's callbacks. Each callback prints a console line, and
 * device added or removed states call SpokesClient's static handlers. The destructor unregisters
 * from the manager it was given.
 */
#include "calling/SessionManagerEventSink.h"

#include "calling/SpokesClient.h"
#include "foundation/Console.h"

namespace tarnel {

SessionManagerEventSink::~SessionManagerEventSink()
{
    // A sink made with a null manager unregisters nothing.
    if (m_manager)
        m_manager->unregisterSessionManagerEvents(this);
}

bool SessionManagerEventSink::OnCallStateChanged(std::int32_t, std::int32_t)
{
    console::printLine(QStringLiteral("OnCallStateChanged Session Manager event"));
    return true;
}

bool SessionManagerEventSink::OnDeviceStateChanged(std::int32_t deviceState)
{
    console::printLine(QStringLiteral("OnDeviceStateChanged Session Manager event"));
    // Other device states are only printed.
    if (deviceState == spokes::DeviceStateAdded)
        SpokesClient::deviceWasAdded();
    else if (deviceState == spokes::DeviceStateRemoved)
        SpokesClient::deviceWasRemoved();
    return true;
}

} // namespace tarnel
