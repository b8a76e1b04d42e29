#pragma once

#include <QString>

namespace tarnel {

// What the layers below the chat engine need of the XMPP domain mapping, which the chat engine owns: the
// server name of an XMPP domain, and the domain of a server name. The chat engine installs its mapping at
// start-up.
class XmppDomainLookup
{
public:
    virtual ~XmppDomainLookup() = default;
    // A null answer means the local server's own domain (or "localhost"); an empty one a domain the mapping
    // does not know.
    virtual QString serverNameOfXmppDomain(const QString &domain) const = 0;
    // A null or empty server name is the local site. Without a mapping installed the local site is
    // "localhost" and every other name is unknown ("__INVALID_XMPP_DOMAIN__").
    virtual QString xmppDomainOfServerName(const QString &serverName) const;

    static void install(const XmppDomainLookup *lookup);
    // The installed mapping, or a fallback that knows only "localhost".
    static const XmppDomainLookup &current();
};

} // namespace tarnel
