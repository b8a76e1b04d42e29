#pragma once

#include <QUrl>

#include <optional>

namespace tarnel {

// The REST base URL of a site: "https://<host>/RESTful/index.php/", with ":<port>" after the host when the
// user typed a port with the server.
class QVXBaseURL
{
public:
    // An invalid QUrl when the host fails the service host rule (tarnel::serviceHost: it must not be able to
    // bring a path, user or query of its own), or the port is outside 1–65535. The URL carries the host in
    // its ASCII form.
    static QUrl baseURLWithHost(const QString &host, std::optional<int> port = std::nullopt);
};

} // namespace tarnel
