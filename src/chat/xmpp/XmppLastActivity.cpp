/*
 * Sends last-activity queries and answers incoming ones. sendLastActivityQueryToJID returns the IQ
 * id it generated, which the report of a missing answer carries. Any answer, result or error, goes
 * to xmppLastActivityDidReceiveResponse, where lastActivitySeconds extracts the seconds. Incoming
 * get queries are answered with the provider's idle seconds.
 */
#include "chat/xmpp/XmppLastActivity.h"

namespace tarnel::xmpp {

bool XmppLastActivity::isLastActivityQuery(const XmlElement &iq)
{
    return iq.name() == QLatin1String("iq") && iq.attribute(u"type") == QLatin1String("get")
        && !iq.firstChild(u"query", kLastActivityNs).isNull();
}

qint64 XmppLastActivity::lastActivitySeconds(const XmlElement &response)
{
    if (response.attribute(u"type") != QLatin1String("result"))
        return -1;
    const XmlElement query = response.firstChild(u"query", kLastActivityNs);
    bool ok = false;
    // A missing query or seconds attribute fails to parse and gives -1, as does a negative value.
    // Example: "120" gives 120, "-5" gives -1.
    const qint64 seconds = query.attribute(u"seconds").toLongLong(&ok);
    return ok && seconds >= 0 ? seconds : -1;
}

QString XmppLastActivity::sendLastActivityQueryToJID(const Jid &jid, int timeoutMs)
{
    if (!xmppStream())
        return QString();
    QPointer<XmppLastActivity> self(this);
    const QString id = XmppStream::generateUUID();
    xmppStream()->sendIQ(
        makeIQ(QStringLiteral("get"), jid.full(), id, XmlElement(QStringLiteral("query"), kLastActivityNs)), timeoutMs,
        [self, id](const XmlElement &answer, const Error &error) {
            if (!self)
                return;
            // A null answer means no stanza came back (a timeout or the stream went away), so only
            // the error tells why.
            if (!answer.isNull())
                self->m_delegates.forEach(
                    [&](XmppLastActivityDelegate *d) { d->xmppLastActivityDidReceiveResponse(self, answer); });
            else
                self->m_delegates.forEach(
                    [&](XmppLastActivityDelegate *d) { d->xmppLastActivityDidNotReceiveResponse(self, id, error); });
        });
    return id;
}

bool XmppLastActivity::xmppStreamDidReceiveIQ(XmppStream *stream, const XmlElement &iq)
{
    if (!isLastActivityQuery(iq) || !m_respond)
        return false;
    XmlElement query(QStringLiteral("query"), kLastActivityNs);
    // A negative idle time is clamped: a provider returning -3 yields seconds="0", and so does
    // having no provider.
    query.setAttribute(QStringLiteral("seconds"), QString::number(m_idle ? qMax<qint64>(0, m_idle()) : 0));
    stream->sendElement(makeIQResult(iq, query));
    return true;
}

} // namespace tarnel::xmpp
