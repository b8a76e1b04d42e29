/*
 * Checks that QVXBaseURL::baseURLWithHost builds an https URL ending in /RESTful/index.php/ from a
 * host and an optional port. It is expected to return an invalid QUrl for any input it refuses.
 */
#include "account/QVXBaseURL.h"

#include <gtest/gtest.h>

using namespace tarnel;

TEST(QVXBaseURL, HostWithAndWithoutPort)
{
    // The host is lowercased and an IPv6 literal is bracketed. An empty host is refused, as are
    // ports 0 and 70000. A host carrying a path, query, fragment, user part, its own port or a
    // space is also refused.
    const struct {
        QString host;
        std::optional<int> port;
        QString url; // empty: refused
    } cases[] = {
        {"pbx.example.com", std::nullopt, "https://pbx.example.com/RESTful/index.php/"},
        {"pbx.example.com", 8443, "https://pbx.example.com:8443/RESTful/index.php/"},
        {"10.0.0.5", 443, "https://10.0.0.5:443/RESTful/index.php/"},
        {"PBX.Example.com", std::nullopt, "https://pbx.example.com/RESTful/index.php/"},
        {"fe80::1", 8080, "https://[fe80::1]:8080/RESTful/index.php/"},
        {"", std::nullopt, ""},
        {"pbx.example.com", 0, ""},
        {"pbx.example.com", 70000, ""},
        {"evil.com/x?", std::nullopt, ""},
        {"user@evil.com", std::nullopt, ""},
        {"evil.com#", std::nullopt, ""},
        {"host:99", std::nullopt, ""},
        {"a b", std::nullopt, ""},
    };
    for (const auto &c : cases) {
        const QUrl url = QVXBaseURL::baseURLWithHost(c.host, c.port);
        if (c.url.isEmpty())
            EXPECT_FALSE(url.isValid()) << c.host.toStdString() << " -> " << url.toString().toStdString();
        else
            EXPECT_EQ(url.toString(), c.url) << c.host.toStdString();
    }
}

// The path keeps its trailing slash, so a relative request path resolved against this URL lands
// behind index.php instead of replacing it.
TEST(QVXBaseURL, ARequestPathJoinsBehindThePrefix)
{
    const QUrl base = QVXBaseURL::baseURLWithHost("pbx.example.com", 8443);
    EXPECT_EQ(base.path(), "/RESTful/index.php/");
    EXPECT_EQ(base.port(), 8443);
    EXPECT_EQ(base.scheme(), "https");
}
