#pragma once

#include <QMetaType>
#include <QString>

namespace tarnel {

// A failure as the program reports it: a domain naming who made it, a code within that domain, a text meant
// for the user (already localised), and the HTTP status of the reply it came from (0 when there was none).
// A default-made Error means "no error".
struct Error {
    QString domain;
    int code = 0;
    QString localizedDescription;
    int httpStatus = 0;

    Error() = default;
    Error(QString domain, int code, QString localizedDescription, int httpStatus = 0)
        : domain(std::move(domain)), code(code), localizedDescription(std::move(localizedDescription)),
          httpStatus(httpStatus)
    {}

    bool isNull() const { return domain.isEmpty() && code == 0; }
    explicit operator bool() const { return !isNull(); }
    bool is(const QString &d, int c) const { return domain == d && code == c; }

    // One line for logs: `Error Domain=<domain> Code=<code> "<text>" (HTTP <status>)`.
    QString toString() const;

    friend bool operator==(const Error &a, const Error &b)
    {
        return a.domain == b.domain && a.code == b.code && a.localizedDescription == b.localizedDescription
            && a.httpStatus == b.httpStatus;
    }
};

} // namespace tarnel

Q_DECLARE_METATYPE(tarnel::Error)
