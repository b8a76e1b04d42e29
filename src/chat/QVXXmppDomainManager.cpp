/*
 * Keeps the mapping between linked server names and their XMPP domains, plus the local server's
 * domain and name, all in shared user defaults under four keys. Every getter re-reads the
 * defaults, so nothing is cached in the object. configureWithLocalServerDomain replaces all four
 * values together. The lookups read an empty server name, or the local domain, as the local
 * server.
 */
#include "chat/QVXXmppDomainManager.h"

namespace tarnel::chat {

QVXXmppDomainManager &QVXXmppDomainManager::sharedInstance()
{
    // The function-local static is built once and never deleted. It is installed as the
    // XmppDomainLookup before the first caller receives it.
    static QVXXmppDomainManager *instance = [] {
        auto *m = new QVXXmppDomainManager;
        tarnel::XmppDomainLookup::install(m);
        return m;
    }();
    return *instance;
}

void QVXXmppDomainManager::configureWithLocalServerDomain(const QString &localDomain,
                                                          const QVariantMap &otherServerInfo)
{
    QVariantMap serverToDomain;
    QVariantMap domainToServer;
    QVariantMap values;
    // A domain shared by two server names keeps only one of them in domainToServer: the later key
    // in the map's key order. For example, {"a":"x.org","b":"x.org"} gives "x.org" → "b". The same
    // later-wins rule applies to kLocalServerNameKey.
    for (auto it = otherServerInfo.cbegin(); it != otherServerInfo.cend(); ++it) {
        const QString domain = it.value().toString();
        serverToDomain.insert(it.key(), domain);
        domainToServer.insert(domain, it.key());
        if (domain == localDomain)
            values.insert(kLocalServerNameKey, it.key());
    }
    // A null local domain is stored as an invalid QVariant rather than as a string.
    values.insert(kLocalServerDomainKey, localDomain.isNull() ? QVariant() : QVariant(localDomain));
    values.insert(kServerToDomainDicKey, serverToDomain);
    values.insert(kDomainToServerDicKey, domainToServer);
    // One write, so a reader on another thread never sees the new local domain with the old maps.
    sharedUserDefaults().setObjects(values);
}

QString QVXXmppDomainManager::xmppDomainOfServerName(const QString &serverName) const
{
    if (serverName.isEmpty())
        return localServerDomain();
    const QVariant domain = serverToDomainDic().value(serverName);
    return domain.isValid() ? domain.toString() : kInvalidXmppDomain;
}

QString QVXXmppDomainManager::serverNameOfXmppDomain(const QString &domain) const
{
    if (domain.isNull())
        return QString();
    static const QLatin1String conference("conference.");
    // Stripping "conference." makes a room's domain resolve like its site: "conference.b.org"
    // looks up "b.org".
    const QString siteDomain = domain.startsWith(conference) ? domain.mid(conference.size()) : domain;
    if (siteDomain == localServerDomain() || siteDomain == QLatin1String("localhost"))
        return QString();
    const QVariant name = domainToServerDic().value(siteDomain);
    // Local and "localhost" domains give a null string. An unmapped domain gives an empty but
    // non-null string, so callers can tell the two apart.
    return name.isValid() ? name.toString() : QStringLiteral("");
}

// The map may include the local server itself when configure received its domain, so a non-empty
// map alone counts as linked.
bool QVXXmppDomainManager::hasLinkedServers() const { return !serverToDomainDic().isEmpty(); }

QStringList QVXXmppDomainManager::allOtherServerNames() const
{
    const QString local = localServerName();
    QStringList names = serverToDomainDic().keys();
    names.removeAll(local);
    return names;
}

void QVXXmppDomainManager::clear()
{
    sharedUserDefaults().remove(
        QStringList{kLocalServerDomainKey, kLocalServerNameKey, kServerToDomainDicKey, kDomainToServerDicKey});
}

QString QVXXmppDomainManager::localServerDomain() const { return sharedUserDefaults().string(kLocalServerDomainKey); }
// Only the domain is written; the local name and both maps stay as they were.
void QVXXmppDomainManager::setLocalServerDomain(const QString &domain)
{
    sharedUserDefaults().setString(kLocalServerDomainKey, domain);
}
QString QVXXmppDomainManager::localServerName() const { return sharedUserDefaults().string(kLocalServerNameKey); }
QVariantMap QVXXmppDomainManager::serverToDomainDic() const
{
    return sharedUserDefaults().dictionary(kServerToDomainDicKey);
}
QVariantMap QVXXmppDomainManager::domainToServerDic() const
{
    return sharedUserDefaults().dictionary(kDomainToServerDicKey);
}

} // namespace tarnel::chat
