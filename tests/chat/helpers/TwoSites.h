#pragma once

// The domain mapping most chat tests, fuzz targets and benchmarks run with: the local site "site-a" at
// xmpp.local and one linked site "site-b" at xmpp.b.
#include "chat/QVXXmppDomainManager.h"

inline void configureTwoSites()
{
    tarnel::chat::QVXXmppDomainManager::sharedInstance().configureWithLocalServerDomain(
        QStringLiteral("xmpp.local"),
        {{QStringLiteral("site-a"), QStringLiteral("xmpp.local")},
         {QStringLiteral("site-b"), QStringLiteral("xmpp.b")}});
}
