/*
 * Picks the transport for each new stream: the installed factory's result when there is one,
 * otherwise a StropheTransport.
 */
#include "chat/xmpp/XmppTransport.h"

#include "chat/xmpp/StropheTransport.h"

namespace tarnel::xmpp {
namespace {

// Main thread only, like the streams that use it.
XmppTransportFactory &installedFactory()
{
    static XmppTransportFactory factory;
    return factory;
}

} // namespace

std::unique_ptr<XmppTransport> makeDefaultXmppTransport()
{
    // An empty factory tests false and is never called; a null result also falls back.
    if (const XmppTransportFactory &factory = installedFactory())
        if (std::unique_ptr<XmppTransport> transport = factory())
            return transport;
    return std::make_unique<StropheTransport>();
}

XmppTransportFactory setDefaultXmppTransportFactory(XmppTransportFactory factory)
{
    return std::exchange(installedFactory(), std::move(factory));
}

} // namespace tarnel::xmpp
