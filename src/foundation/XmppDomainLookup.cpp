/*
 * Holds the process-wide XMPP domain mapping: install() stores a pointer atomically, and current()
 * answers it, or a static fallback when none is installed. The installed object is not owned, so
 * it must outlive its installation.
 */
#include "foundation/XmppDomainLookup.h"

#include <atomic>

namespace tarnel {
namespace {

class Fallback final : public XmppDomainLookup
{
public:
    QString serverNameOfXmppDomain(const QString &domain) const override
    {
        // A null answer marks the local domain and an empty, non-null one an unknown domain.
        return domain == QLatin1String("localhost") ? QString() : QString(QLatin1String(""));
    }
};

std::atomic<const XmppDomainLookup *> g_installed{nullptr};

} // namespace

QString XmppDomainLookup::xmppDomainOfServerName(const QString &serverName) const
{
    return serverName.isEmpty() ? QStringLiteral("localhost") : QStringLiteral("__INVALID_XMPP_DOMAIN__");
}

void XmppDomainLookup::install(const XmppDomainLookup *lookup) { g_installed.store(lookup); }

const XmppDomainLookup &XmppDomainLookup::current()
{
    static const Fallback fallback;
    const XmppDomainLookup *l = g_installed.load();
    return l ? *l : fallback;
}

} // namespace tarnel
