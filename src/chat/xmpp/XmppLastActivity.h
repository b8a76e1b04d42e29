#pragma once

#include "chat/xmpp/XmppModule.h"

#include <functional>

namespace tarnel::xmpp {

inline const QString kLastActivityNs = QStringLiteral("jabber:iq:last");

class XmppLastActivity;

class XmppLastActivityDelegate
{
public:
    virtual ~XmppLastActivityDelegate() = default;
    // The answer to a query: a result (seconds in lastActivitySeconds()) or an error answer.
    virtual void xmppLastActivityDidReceiveResponse(XmppLastActivity *, const XmlElement & /*iq*/) {}
    // No answer in time, or the stream went away first.
    virtual void xmppLastActivityDidNotReceiveResponse(XmppLastActivity *, const QString & /*queryId*/, const Error &)
    {}
};

// Last activity: asks others how long ago they were last active, and answers the same question about us
// (with the idle time the provider gives, 0 without one: a running client counts as active).
class XmppLastActivity : public XmppModule
{
    Q_OBJECT
public:
    static constexpr int kDefaultTimeoutMs = 30000;

    using XmppModule::XmppModule;

    QString sendLastActivityQueryToJID(const Jid &jid, int timeoutMs = kDefaultTimeoutMs);

    void setIdleSecondsProvider(std::function<qint64()> provider) { m_idle = std::move(provider); }

    static bool isLastActivityQuery(const XmlElement &iq);
    // The seconds of a result answer; -1 for anything else.
    static qint64 lastActivitySeconds(const XmlElement &response);

    void addDelegate(XmppLastActivityDelegate *d) { m_delegates.add(d); }
    void removeDelegate(XmppLastActivityDelegate *d) { m_delegates.remove(d); }

    bool xmppStreamDidReceiveIQ(XmppStream *, const XmlElement &iq) override;

private:
    bool m_respond = true;
    std::function<qint64()> m_idle;
    DelegateList<XmppLastActivityDelegate> m_delegates;
};

} // namespace tarnel::xmpp
