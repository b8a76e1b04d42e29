#pragma once

#include <QString>

namespace tarnel {

// An XMPP address split into its parts: user@domain/resource. Parsing never fails; missing parts are empty.
struct Jid {
    QString user;
    QString domain;
    QString resource;

    static Jid parse(const QString &text);
    QString bare() const;
    QString full() const;
    bool isValid() const { return !domain.isEmpty(); }
};

} // namespace tarnel
