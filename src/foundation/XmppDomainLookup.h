#pragma once

#include <QString>

namespace tarnel {

// What the foundation needs of the XMPP domain mapping, which the chat engine owns: the server name of an
// XMPP domain. A null answer means the local server's own domain (or "localhost"); an empty one a domain the
// mapping does not know. The chat engine installs its mapping at start-up.
class XmppDomainLookup
{
public:
    virtual ~XmppDomainLookup() = default;
    virtual QString serverNameOfXmppDomain(const QString &domain) const = 0;

    static void install(const XmppDomainLookup *lookup);
    // The installed mapping, or a fallback that knows only "localhost".
    static const XmppDomainLookup &current();
};

} // namespace tarnel
