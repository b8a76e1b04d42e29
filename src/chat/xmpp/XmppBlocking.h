#pragma once

#include "chat/xmpp/XmppModule.h"

#include <QStringList>

namespace tarnel::xmpp {

inline const QString kBlockingNs = QStringLiteral("urn:xmpp:blocking");

class XmppBlocking;

class XmppBlockingDelegate
{
public:
    virtual ~XmppBlockingDelegate() = default;
    // The whole block list: after it was fetched, and after every change the server pushed.
    virtual void xmppBlockingDidReceiveBlockingList(XmppBlocking *, const QStringList & /*jids*/) {}
    virtual void xmppBlockingDidNotReceiveBlockingList(XmppBlocking *, const Error &) {}
    virtual void xmppBlockingDidBlockJID(XmppBlocking *, const QString &) {}
    virtual void xmppBlockingDidNotBlockJID(XmppBlocking *, const QString &, const Error &) {}
    virtual void xmppBlockingDidUnblockJID(XmppBlocking *, const QString &) {}
    virtual void xmppBlockingDidNotUnblockJID(XmppBlocking *, const QString &, const Error &) {}
    virtual void xmppBlockingDidUnblockAll(XmppBlocking *) {}
    virtual void xmppBlockingDidNotUnblockAll(XmppBlocking *, const Error &) {}
};

// The server-side block list (the blocking command of XMPP): fetched after every authentication (when
// autoRetrieveBlockingListItems is on), kept current from the server's pushes, and changed with block and
// unblock. Pushes are taken only from our own server (no sender, our domain or our own address).
class XmppBlocking : public XmppModule
{
    Q_OBJECT
public:
    static constexpr int kTimeoutMs = 30000;

    using XmppModule::XmppModule;

    void retrieveBlockingListItems();
    void blockJID(const QString &jid);
    void unblockJID(const QString &jid);
    void unblockAll();

    QStringList blockingList() const { return m_list; }
    bool isJIDBlocked(const QString &jid) const { return m_list.contains(jid); }

    void addDelegate(XmppBlockingDelegate *d) { m_delegates.add(d); }
    void removeDelegate(XmppBlockingDelegate *d) { m_delegates.remove(d); }

    void xmppStreamDidAuthenticate(XmppStream *) override;
    bool xmppStreamDidReceiveIQ(XmppStream *, const XmlElement &iq) override;

private:
    enum class Change { Block, Unblock, UnblockAll };
    void sendChange(Change change, const QString &jid);
    bool fromOwnServer(const QString &from) const;

    bool m_autoRetrieve = true;
    QStringList m_list;
    DelegateList<XmppBlockingDelegate> m_delegates;
};

} // namespace tarnel::xmpp
