// One host rule for every address of the platform's services: the REST base, the probes, the panel server's
// websocket and the servers a sign-in reply names accept and refuse the same hosts.
#include "account/CodecChoiceSink.h"
#include "account/LoginResult.h"
#include "account/QVKLoginResultProcessor.h"
#include "account/QVXBaseURL.h"
#include "account/QVXLoginError.h"
#include "account/QVXServiceMonitor.h"
#include "account/QVXUserProfile.h"
#include "account/QVXWebSocketManager.h"
#include "account/ServiceMonitorManager.h"
#include "account/ServiceUrls.h"
#include "foundation/Reachability.h"

#include <gtest/gtest.h>

#include <memory>

using namespace tarnel;

namespace {

// A refused row is marked by a null QString, not an empty one: the test reads acceptance from
// isNull, so writing "" there would count the row as accepted with an empty host.
struct HostCase {
    QString host;
    QString urlHost; // the host as URLs carry it; null: refused
};

// 63 characters is the longest label DNS allows; the row with a 64-character label further down
// must be refused, so the two rows together pin the limit.
const QString kLongestLabel = QString(63, u'a') + ".example";

// Each row runs through every builder in the test below, so one new row checks all of them at
// once. Accepted hosts are expected lowercased, with Unicode labels in their xn-- form and IPv6
// addresses without brackets, which is how QUrl reports a fully encoded host.
const HostCase kCases[] = {
    {"pbx.example.com", "pbx.example.com"},
    {"PBX.Example.COM", "pbx.example.com"},
    {"localhost", "localhost"},
    {"a1-b2.example", "a1-b2.example"},
    {kLongestLabel, kLongestLabel},
    // Internationalised names, in their ASCII form and in Unicode forms.
    {"xn--bcher-kva.de", "xn--bcher-kva.de"},
    {"XN--BCHER-KVA.DE", "xn--bcher-kva.de"},
    {"xn--bcher-kva.example", "xn--bcher-kva.example"},
    {QString::fromUtf8("bücher.de"), "xn--bcher-kva.de"},
    {QString::fromUtf8("BÜCHER.de"), "xn--bcher-kva.de"},
    {QString::fromUtf8("bücher.example"), "xn--bcher-kva.example"},
    {QString::fromUtf8("bücher\u3002de"), "xn--bcher-kva.de"}, // ideographic full stop
    {QString::fromUtf8("straße.example"), "xn--strae-oqa.example"},
    // Addresses.
    {"10.0.0.5", "10.0.0.5"},
    {"::1", "::1"},
    {"[::1]", "::1"},
    {"FE80::1", "fe80::1"},
    // Refused: anything that brings a user, port, path, query or fragment of its own.
    {"", QString()},
    {"pbx.example.com/x", QString()},
    {"pbx.example.com?q=1", QString()},
    {"pbx.example.com#top", QString()},
    {"user@pbx.example.com", QString()},
    {"pbx.example.com:99", QString()},
    {"pbx.example.com\\x", QString()},
    {"pbx%2eexample.com", QString()},
    {"a b.example", QString()},
    {QString::fromUtf8("pbx\0.example", 12), QString()},
    {"pbx.example\n", QString()},
    // Refused: no DNS name.
    {"pbx.example.com.", QString()},
    {".pbx.example", QString()},
    {"a..b", QString()},
    {"-a.example", QString()},
    {"a-.example", QString()},
    {"a_b.example", QString()},
    {QString(64, u'a') + ".example", QString()},
    {"xn--zz.example", QString()}, // no internationalised label's ASCII form
    {"10.0.0.300", QString()},
    {"123", QString()},
    {"fe80::1%eth0", QString()},
    {"[pbx.example.com]", QString()},
};

// A device-login result that names `primary` as the site's primary server.
struct ReplyNamingAPrimary : LoginResult {
    // The host under test. Every other override returns a fixed value, so replies differ between
    // rows only in their primary server.
    QString primary;
    QString token() const override { return "tok"; }
    QString userExtension() const override { return "200"; }
    QString sipUser() const override { return "sip200"; }
    QString sipSecret() const override { return "s"; }
    QString serverVersion() const override { return "5.2"; }
    QString serverType() const override { return {}; }
    QString fullName() const override { return {}; }
    QString codecs() const override { return {}; }
    QString serverPort() const override { return {}; }
    QString encryption() const override { return {}; }
    QString loginProtocol() const override { return {}; }
    QString healthCareHomeUrl() const override { return {}; }
    bool hasIMModule() const override { return false; }
    QString primaryServer() const override { return primary; }
    QString backupServer() const override { return {}; }
    QString serverGmtOffset() const override { return {}; }
    QString representative() const override { return {}; }
    QStringList serverModules() const override { return {}; }
    QVariantMap aclPermission() const override { return {}; }
    QStringList cmsServerIds() const override { return {}; }
};

// Records whichever way the processor finishes. The test reads profile to tell success from
// failure and, on failure, checks the error's domain and code.
struct Outcome : QVXLoginResultProcessorDelegate {
    void processorDidProcessLoginResultWithUserProfile(QVXLoginResultProcessor *, const LoginResult &,
                                                       const std::shared_ptr<QVXUserProfile> &p) override
    {
        profile = p;
    }
    void processorDidProcessLoginResultWithError(QVXLoginResultProcessor *, const LoginResult &,
                                                 const tarnel::Error &e) override
    {
        error = e;
    }
    std::shared_ptr<QVXUserProfile> profile;
    tarnel::Error error;
};

// The processor needs a codec sink; this one drops every update, because codecs play no part in
// these checks.
class NoCodecs : public CodecChoiceSink
{
public:
    void updateCodecWith(const QString &) override {}
};

} // namespace

TEST(ServiceHostRule, EveryBuilderAcceptsAndRefusesTheSameHosts)
{
    // Reachability source for the TCP probe built below. That probe is never started, so only
    // whether it gets created is tested.
    ManualReachabilitySource network;
    for (const HostCase &c : kCases) {
        const QString &expected = c.urlHost;
        // Example: for "PBX.Example.COM" expected is "pbx.example.com", which is not null, so
        // accepted is true; for "" it is QString(), which is null, so accepted is false.
        const bool accepted = !expected.isNull();
        // Names the failing row in gtest output, since the loop runs every row inside one test.
        SCOPED_TRACE(c.host.toStdString());

        EXPECT_EQ(serviceHost(c.host), expected);
        EXPECT_EQ(isServiceHost(c.host), accepted);

        // The REST base.
        const QUrl base = QVXBaseURL::baseURLWithHost(c.host, 8443);
        EXPECT_EQ(base.isValid(), accepted) << base.toString().toStdString();
        if (accepted) {
            // FullyEncoded returns the ASCII form, so "bücher.de" compares equal to
            // "xn--bcher-kva.de", and "[::1]" yields "::1".
            EXPECT_EQ(base.host(QUrl::FullyEncoded), expected);
            EXPECT_EQ(base.path(), "/RESTful/index.php/");
            EXPECT_EQ(base.port(), 8443);
            EXPECT_FALSE(base.hasQuery());
            EXPECT_FALSE(base.hasFragment());
            EXPECT_TRUE(base.userInfo().isEmpty());
        }

        // The panel server's websocket, with and without a server identifier.
        for (const QString &serverId : {QStringLiteral("7"), QString()}) {
            const QUrl panel = QVXWebSocketManager::webSocketURLWithHost(c.host, serverId);
            EXPECT_EQ(panel.isValid(), accepted) << panel.toString().toStdString();
            if (accepted) {
                EXPECT_EQ(panel.host(QUrl::FullyEncoded), expected);
            }
        }

        // The probes: the URL services and the TCP probes.
        for (MonitoringServiceType type : {MonitoringServiceType::eventDispatcher, MonitoringServiceType::im}) {
            // The identifier "1" is valid for both kinds, so only the host decides whether a URL
            // comes back.
            const std::optional<QUrl> probe = ServiceMonitorManager::url(type, c.host, QStringLiteral("1"));
            EXPECT_EQ(probe.has_value(), accepted) << monitoringServiceTypeName(type).toStdString();
            if (probe) {
                EXPECT_EQ(probe->host(QUrl::FullyEncoded), expected);
            }
        }
        // A refused host yields a null pointer instead of a probe. A null delegate and default
        // timings are enough here, because the probe is never started.
        std::unique_ptr<QVXServiceMonitor> tcp(QVXServiceMonitor::createWithHost(c.host, 5061, nullptr, {}, &network));
        EXPECT_EQ(tcp != nullptr, accepted);

        // A sign-in whose reply names this host as the primary server.
        ReplyNamingAPrimary reply;
        reply.primary = c.host;
        Outcome outcome;
        QVKLoginResultProcessor processor(std::make_shared<NoCodecs>());
        processor.setDelegate(&outcome);
        // The typed host differs from every primary. A profile whose server equals c.host
        // therefore shows that the reply's primary was taken over the typed host.
        processor.processLoginResult(reply, "typed.example", std::nullopt, "200", "pw");
        // The empty row is refused by every builder above, yet the sign-in still succeeds, so it
        // is checked on its own.
        if (c.host.isEmpty()) {
            // An empty primary only means the reply names none.
            EXPECT_TRUE(outcome.profile);
        } else if (accepted) {
            ASSERT_TRUE(outcome.profile) << outcome.error.toString().toStdString();
            // The profile keeps the host as the reply wrote it, for example "PBX.Example.COM", not
            // the lowercased URL form.
            EXPECT_EQ(outcome.profile->server(), c.host);
        } else {
            EXPECT_FALSE(outcome.profile);
            // A refused primary fails the whole sign-in with this specific error, and no profile
            // is made.
            EXPECT_TRUE(outcome.error.is(QVXLoginErrorDomain, QVXLoginErrorInvalidReplyServer));
        }
    }
}
