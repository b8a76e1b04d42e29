#pragma once

#include "chat/xmpp/XmppStream.h"

#include <QObject>
#include <QPointer>

namespace tarnel::xmpp {

// A piece of protocol that rides on a stream: it hears every event of the stream before the stream's
// delegates, and may look at each message just before it is sent and just after it was received.
// A module lives on the main thread; activate() attaches it to one stream, deactivate() (or the module's
// destruction) takes it off again.
class XmppModule : public QObject, public XmppStreamDelegate
{
    Q_OBJECT
public:
    explicit XmppModule(QObject *parent = nullptr);
    ~XmppModule() override;

    bool activate(XmppStream *stream);
    void deactivate();
    XmppStream *xmppStream() const { return m_stream; }
    bool isActive() const { return m_stream != nullptr; }

    // Hooks; the stanza passes on unchanged.
    virtual void xmppStreamWillSendMessage(XmppStream *, const chat::MessageStanza &) {}
    virtual void xmppStreamWillReceiveMessage(XmppStream *, const chat::MessageStanza &) {}

protected:
    virtual void didActivate() {}
    virtual void willDeactivate() {}

private:
    friend class XmppStream;
    QPointer<XmppStream> m_stream;
};

} // namespace tarnel::xmpp
