/*
 * Attaches a module to at most one stream at a time: activate registers it and then calls
 * didActivate, deactivate calls willDeactivate before unregistering, and destruction unregisters a
 * module still attached.
 */
#include "chat/xmpp/XmppModule.h"

namespace tarnel::xmpp {

XmppModule::XmppModule(QObject *parent) : QObject(parent) {}

XmppModule::~XmppModule()
{
    if (m_stream)
        m_stream->unregisterModule(this);
}

bool XmppModule::activate(XmppStream *stream)
{
    // A module already attached must be deactivated before another activate succeeds.
    if (!stream || m_stream)
        return false;
    m_stream = stream;
    stream->registerModule(this);
    didActivate();
    return true;
}

void XmppModule::deactivate()
{
    if (!m_stream)
        return;
    willDeactivate();
    // Checked again because willDeactivate may destroy the stream, which clears the QPointer.
    if (m_stream)
        m_stream->unregisterModule(this);
    m_stream = nullptr;
}

} // namespace tarnel::xmpp
