#pragma once

#include <QString>

#include <optional>

namespace tarnel {

// An XMPP address split into its parts: user@domain/resource. The parts are taken exactly as written: no
// case folding or other string preparation, so an address built from stored user ids and domains compares
// equal to the same address coming back from the server.
struct Jid {
    QString user;
    QString domain;
    QString resource;

    // Never fails; missing parts are empty.
    static Jid parse(const QString &text);
    // nullopt unless the text is a usable address: a domain, and no empty user before an "@" or empty
    // resource after a "/".
    static std::optional<Jid> fromString(const QString &text);
    static Jid make(const QString &user, const QString &domain, const QString &resource = QString())
    {
        return Jid{user, domain, resource};
    }

    QString bare() const;
    QString full() const;
    Jid bareJid() const { return Jid{user, domain, QString()}; }
    bool isValid() const { return !domain.isEmpty(); }
    bool operator==(const Jid &o) const { return user == o.user && domain == o.domain && resource == o.resource; }
    bool operator!=(const Jid &o) const { return !(*this == o); }
};

} // namespace tarnel
