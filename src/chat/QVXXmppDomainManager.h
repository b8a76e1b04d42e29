#pragma once

#include "foundation/UserDefaults.h"
#include "foundation/XmppDomainLookup.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace tarnel::chat {

// The mapping between server names (as the REST API and the phonebook know the sites) and XMPP domains (as
// JIDs carry them), for the local site and every linked site. It keeps nothing in memory: all four values
// live in the account suite, so every thread, every instance and the next start see the same mapping.
// Each setter is on disk when it returns.
class QVXXmppDomainManager final : public tarnel::XmppDomainLookup
{
public:
    static inline const QString kLocalServerDomainKey = QStringLiteral("com.corvanta.key.local-server-domain");
    static inline const QString kLocalServerNameKey = QStringLiteral("com.corvanta.key.local-server-name");
    static inline const QString kServerToDomainDicKey = QStringLiteral("com.corvanta.key.server-to-domain-dic");
    static inline const QString kDomainToServerDicKey = QStringLiteral("com.corvanta.key.domain-to-server-dic");
    // What a server name the mapping does not know maps to.
    static inline const QString kInvalidXmppDomain = QStringLiteral("__INVALID_XMPP_DOMAIN__");

    // The one instance; it installs itself as the foundation's domain look-up when first made.
    static QVXXmppDomainManager &sharedInstance();
    static tarnel::UserDefaults &sharedUserDefaults() { return AccountSuite(); }
    static QVariantMap testServerInfo() { return {}; }

    // Replaces the whole mapping from a chat init reply: otherServerInfo maps server name to XMPP domain for
    // every site the reply listed. The local server name is taken from the entry whose domain is the local
    // one and is kept as it was when no entry has it.
    void configureWithLocalServerDomain(const QString &localDomain, const QVariantMap &otherServerInfo);

    // A null or empty server name is the local site: its domain. An unknown name: kInvalidXmppDomain.
    QString xmppDomainOfServerName(const QString &serverName) const override;
    // A null domain gives null. A room domain ("conference." + domain) is read as its site's domain. The
    // local domain and "localhost" give null (the local site has no server name in chat addresses); an
    // unknown domain gives the empty string.
    QString serverNameOfXmppDomain(const QString &domain) const override;
    // True as soon as the last reply listed any site, even only the local one.
    bool hasLinkedServers() const;
    // Every listed server name except the local one, in no particular order.
    QStringList allOtherServerNames() const;
    void clear();

    QString localServerDomain() const;
    void setLocalServerDomain(const QString &domain);
    QString localServerName() const;
    QVariantMap serverToDomainDic() const;
    QVariantMap domainToServerDic() const;

private:
    QVXXmppDomainManager() = default;
};

} // namespace tarnel::chat
