/*
 * Keeps an XMPP stream coming back after disconnects it was not told to make. Authentication arms
 * it through m_shouldReconnect, and stop() disarms it on a told disconnect, a failed
 * authentication or a conflict stream error. An accidental disconnect notifies the delegates,
 * starts a reachability watcher for the host and arms the single-shot timer. attempt() runs from
 * that timer or from a reachable status: it asks every delegate, calls reconnect() and rearms the
 * timer at the regular interval. Authentication, stop() and deactivation each clear the timer and
 * the watcher.
 */
#include "chat/xmpp/XmppReconnect.h"

#include "foundation/Log.h"

namespace tarnel::xmpp {
namespace {
const Logger kXmppReconnectLog("XMPPReconnect");
}

XmppReconnect::XmppReconnect(QObject *parent) : XmppModule(parent)
{
    // Single-shot, so each shot is scheduled explicitly: first with the reconnect delay, then with
    // the interval.
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, this, &XmppReconnect::attempt);
}

XmppReconnect::~XmppReconnect() = default;

void XmppReconnect::willDeactivate()
{
    m_timer.stop();
    // Resetting the watcher lets the next accidental disconnect create a fresh one for the host
    // current then, because watchReachability() only creates one when none exists.
    m_reachability.reset();
}

int XmppReconnect::reachabilityFlags() const
{
    if (!xmppStream())
        return 0;
    const QString host = xmppStream()->hostName();
    const ReachabilityStatus status =
        m_reachability ? m_reachability->status() : ReachabilitySource::shared().statusForHost(host);
    return isReachableStatus(status) ? kReachableFlag : 0;
}

void XmppReconnect::manualStart()
{
    if (!xmppStream())
        return;
    // The flag is set before attempt(), which returns at once without it; on a connected stream it
    // only matters for a later accidental disconnect.
    m_shouldReconnect = true;
    if (xmppStream()->isDisconnected())
        attempt();
}

void XmppReconnect::stop()
{
    m_shouldReconnect = false;
    m_timer.stop();
    m_reachability.reset();
}

void XmppReconnect::xmppStreamDidAuthenticate(XmppStream *)
{
    m_shouldReconnect = true;
    m_timer.stop();
    m_reachability.reset();
}

void XmppReconnect::xmppStreamWasToldToDisconnect(XmppStream *) { stop(); }

void XmppReconnect::xmppStreamDidNotAuthenticate(XmppStream *, const Error &)
{
    // Trying the same credentials again and again only gets the account locked.
    stop();
}

void XmppReconnect::xmppStreamDidReceiveError(XmppStream *, const XmlElement &streamError)
{
    // Another login took over this resource; fighting over it would bounce both for ever.
    if (!streamError.firstChild(u"conflict", u"urn:ietf:params:xml:ns:xmpp-streams").isNull())
        stop();
}

void XmppReconnect::xmppStreamDidDisconnect(XmppStream *stream, const Error &)
{
    // A late report of a connection that has been replaced by a newer attempt means nothing any more.
    if (!m_shouldReconnect || !stream->isDisconnected())
        return;
    const int flags = reachabilityFlags();
    m_delegates.forEach([&](XmppReconnectDelegate *d) { d->xmppReconnectDidDetectAccidentalDisconnect(this, flags); });
    // Checked again because a delegate may have called stop(), or the module may have lost its
    // stream during the callbacks.
    if (!m_shouldReconnect || !xmppStream())
        return;
    watchReachability();
    if (!m_timer.isActive())
        m_timer.start(m_reconnectDelayMs);
}

void XmppReconnect::watchReachability()
{
    if (m_reachability || !xmppStream())
        return;
    m_reachability = std::make_unique<Reachability>(xmppStream()->hostName());
    m_reachability->setStatusHandler([this](ReachabilityStatus status) {
        if (isReachableStatus(status) && m_shouldReconnect && xmppStream() && xmppStream()->isDisconnected())
            attempt();
    });
    m_reachability->start();
}

void XmppReconnect::attempt()
{
    // Stopping first means an attempt triggered by reachability replaces a pending timer shot
    // instead of adding a second one.
    m_timer.stop();
    XmppStream *stream = xmppStream();
    if (!stream || !m_shouldReconnect || !stream->isDisconnected())
        return;
    const int flags = reachabilityFlags();
    bool allowed = true;
    m_delegates.forEach([&](XmppReconnectDelegate *d) {
        // The delegate is called before the && so every delegate is asked, even after an earlier
        // one refused.
        allowed = d->xmppReconnectShouldAttemptAutoReconnect(this, flags) && allowed;
    });
    if (allowed && stream->isDisconnected()) {
        Error error;
        if (!stream->reconnect(&error))
            kXmppReconnectLog.warn("reconnect attempt refused: {}", error.toString());
    }
    // The timer is rearmed whether the attempt was made, refused by a delegate or rejected by the
    // stream, so a refusal waits one interval (20000 ms by default).
    if (m_shouldReconnect && xmppStream())
        m_timer.start(m_intervalMs);
}

} // namespace tarnel::xmpp
