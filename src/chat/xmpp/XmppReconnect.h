#pragma once

#include "chat/xmpp/XmppModule.h"
#include "foundation/Reachability.h"

#include <QTimer>

#include <memory>

namespace tarnel::xmpp {

class XmppReconnect;

class XmppReconnectDelegate
{
public:
    virtual ~XmppReconnectDelegate() = default;
    // The stream went down without being told to; flags as reachabilityFlags().
    virtual void xmppReconnectDidDetectAccidentalDisconnect(XmppReconnect *, int /*reachabilityFlags*/) {}
    // Asked before every attempt; one delegate saying no skips the attempt (the next one is still planned).
    virtual bool xmppReconnectShouldAttemptAutoReconnect(XmppReconnect *, int /*reachabilityFlags*/) { return true; }
};

// Brings a stream back after an accidental disconnect: once the stream was authenticated, a disconnect it was
// not told to make is followed by an attempt after reconnectDelay, then one every reconnectTimerInterval, and
// one at once whenever the host becomes reachable, until the stream is authenticated again or told to
// disconnect. A stream told to disconnect, refused by the server (wrong credentials) or replaced by another
// login of the same resource ("conflict") is left alone until manualStart().
class XmppReconnect : public XmppModule
{
    Q_OBJECT
public:
    static constexpr int kDefaultReconnectDelayMs = 2000;
    static constexpr int kDefaultReconnectTimerIntervalMs = 20000;
    // The reachable flag of reachabilityFlags().
    static constexpr int kReachableFlag = 2;

    explicit XmppReconnect(QObject *parent = nullptr);
    ~XmppReconnect() override;

    void setReconnectDelay(int ms) { m_reconnectDelayMs = ms; }
    void setReconnectTimerInterval(int ms) { m_intervalMs = ms; }
    int reconnectDelay() const { return m_reconnectDelayMs; }
    int reconnectTimerInterval() const { return m_intervalMs; }

    // Connects now (when the stream is disconnected) and keeps reconnecting after accidental disconnects.
    void manualStart();
    // Stops planned attempts until the next authentication or manualStart().
    void stop();
    bool isReconnecting() const { return m_timer.isActive(); }

    // kReachableFlag when the stream's host is reachable now, else 0.
    int reachabilityFlags() const;

    void addDelegate(XmppReconnectDelegate *d) { m_delegates.add(d); }
    void removeDelegate(XmppReconnectDelegate *d) { m_delegates.remove(d); }

    void xmppStreamDidAuthenticate(XmppStream *) override;
    void xmppStreamWasToldToDisconnect(XmppStream *) override;
    void xmppStreamDidNotAuthenticate(XmppStream *, const Error &) override;
    void xmppStreamDidReceiveError(XmppStream *, const XmlElement &streamError) override;
    void xmppStreamDidDisconnect(XmppStream *, const Error &) override;

protected:
    void willDeactivate() override;

private:
    void attempt();
    void watchReachability();

    bool m_shouldReconnect = false;
    int m_reconnectDelayMs = kDefaultReconnectDelayMs;
    int m_intervalMs = kDefaultReconnectTimerIntervalMs;
    QTimer m_timer;
    std::unique_ptr<Reachability> m_reachability;
    DelegateList<XmppReconnectDelegate> m_delegates;
};

} // namespace tarnel::xmpp
