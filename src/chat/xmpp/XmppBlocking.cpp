/*
 * Keeps a local copy of the server's block list and reports every outcome to delegates. After
 * authentication a get IQ fetches the list, and the answer's item JIDs replace the copy. blockJID,
 * unblockJID and unblockAll send a set IQ through sendChange and report only success or failure,
 * without touching the copy. The copy changes otherwise only through server pushes, which
 * xmppStreamDidReceiveIQ acknowledges before handing the whole list to delegates.
 */
#include "chat/xmpp/XmppBlocking.h"

#include "foundation/Log.h"

namespace tarnel::xmpp {
namespace {

const Logger kXmppBlockingLog("XMPPBlocking");

// Takes the jid of each direct item child in the blocking namespace and skips items whose jid is
// missing or empty; duplicates are kept.
QStringList itemJids(const XmlElement &parent)
{
    QStringList jids;
    for (const XmlElement &item : parent.children())
        if (item.name() == QLatin1String("item") && item.namespaceUri() == kBlockingNs
            && !item.attribute(u"jid").isEmpty())
            jids << item.attribute(u"jid");
    return jids;
}

} // namespace

void XmppBlocking::xmppStreamDidAuthenticate(XmppStream *)
{
    if (m_autoRetrieve)
        retrieveBlockingListItems();
}

void XmppBlocking::retrieveBlockingListItems()
{
    if (!xmppStream())
        return;
    // The answer may come up to kTimeoutMs later, so the callback checks that the module still
    // exists before using it.
    QPointer<XmppBlocking> self(this);
    xmppStream()->sendIQ(
        makeIQ(QStringLiteral("get"), QString(), QString(), XmlElement(QStringLiteral("blocklist"), kBlockingNs)),
        kTimeoutMs, [self](const XmlElement &answer, const Error &error) {
            if (!self)
                return;
            const XmlElement list = answer.firstChild(u"blocklist", kBlockingNs);
            // Failure is a transport error, a type other than result, or a result with no
            // blocklist; answerError derives the reason from whichever is present.
            if (error || answer.attribute(u"type") != QLatin1String("result") || list.isNull()) {
                const Error why = answerError(answer, error);
                kXmppBlockingLog.warn("no block list: {}", why.toString());
                self->m_delegates.forEach(
                    [&](XmppBlockingDelegate *d) { d->xmppBlockingDidNotReceiveBlockingList(self, why); });
                return;
            }
            // The list is replaced wholesale, and delegates get a copy that stays fixed even if a
            // delegate changes m_list meanwhile.
            self->m_list = itemJids(list);
            const QStringList jids = self->m_list;
            self->m_delegates.forEach(
                [&](XmppBlockingDelegate *d) { d->xmppBlockingDidReceiveBlockingList(self, jids); });
        });
}

void XmppBlocking::blockJID(const QString &jid) { sendChange(Change::Block, jid); }
void XmppBlocking::unblockJID(const QString &jid) { sendChange(Change::Unblock, jid); }
void XmppBlocking::unblockAll() { sendChange(Change::UnblockAll, QString()); }

void XmppBlocking::sendChange(Change change, const QString &jid)
{
    // An empty jid is allowed only for UnblockAll; without a stream nothing is sent and no
    // delegate is told.
    if (!xmppStream() || (change != Change::UnblockAll && jid.isEmpty()))
        return;
    // UnblockAll is an unblock command with no item children.
    XmlElement command(change == Change::Block ? QStringLiteral("block") : QStringLiteral("unblock"), kBlockingNs);
    if (change != Change::UnblockAll) {
        XmlElement item(QStringLiteral("item"), kBlockingNs);
        item.setAttribute(QStringLiteral("jid"), jid);
        command.appendChild(item);
    }
    QPointer<XmppBlocking> self(this);
    xmppStream()->sendIQ(
        makeIQ(QStringLiteral("set"), QString(), QString(), command), kTimeoutMs,
        [self, change, jid](const XmlElement &answer, const Error &error) {
            if (!self)
                return;
            const bool ok = !error && answer.attribute(u"type") == QLatin1String("result");
            const Error why = ok ? Error() : answerError(answer, error);
            self->m_delegates.forEach([&](XmppBlockingDelegate *d) {
                switch (change) {
                case Change::Block:
                    ok ? d->xmppBlockingDidBlockJID(self, jid) : d->xmppBlockingDidNotBlockJID(self, jid, why);
                    break;
                case Change::Unblock:
                    ok ? d->xmppBlockingDidUnblockJID(self, jid) : d->xmppBlockingDidNotUnblockJID(self, jid, why);
                    break;
                case Change::UnblockAll:
                    ok ? d->xmppBlockingDidUnblockAll(self) : d->xmppBlockingDidNotUnblockAll(self, why);
                    break;
                }
            });
        });
}

bool XmppBlocking::fromOwnServer(const QString &from) const
{
    if (from.isEmpty())
        return true;
    const Jid own = xmppStream() ? xmppStream()->myJID() : Jid();
    return from == own.domain || from == own.bare() || from == own.full();
}

bool XmppBlocking::xmppStreamDidReceiveIQ(XmppStream *stream, const XmlElement &iq)
{
    if (iq.attribute(u"type") != QLatin1String("set"))
        return false;
    const XmlElement block = iq.firstChild(u"block", kBlockingNs);
    const XmlElement unblock = iq.firstChild(u"unblock", kBlockingNs);
    // Returning false leaves the IQ to other handlers; only set IQs carrying block or unblock are
    // claimed here.
    if (block.isNull() && unblock.isNull())
        return false;
    if (!fromOwnServer(iq.attribute(u"from"))) {
        kXmppBlockingLog.warn("ignored a block list push from {}", iq.attribute(u"from"));
        // A push from anyone else is answered with a forbidden error and still claimed, so no
        // other handler acts on it.
        stream->sendElement(makeIQErrorReply(iq, QStringLiteral("forbidden"), QStringLiteral("auth")));
        return true;
    }
    // When both children are present, only block is applied; it adds each JID not already listed.
    if (!block.isNull()) {
        for (const QString &jid : itemJids(block))
            if (!m_list.contains(jid))
                m_list << jid;
    } else {
        const QStringList jids = itemJids(unblock);
        // An unblock without items clears the whole list. Example: list [a, b]; a push to unblock
        // b leaves [a], and an empty unblock leaves [].
        if (jids.isEmpty())
            m_list.clear();
        for (const QString &jid : jids)
            m_list.removeAll(jid);
    }
    // The push is acknowledged before delegates hear the new list.
    stream->sendElement(makeIQResult(iq));
    const QStringList jids = m_list;
    m_delegates.forEach([&](XmppBlockingDelegate *d) { d->xmppBlockingDidReceiveBlockingList(this, jids); });
    return true;
}

} // namespace tarnel::xmpp
