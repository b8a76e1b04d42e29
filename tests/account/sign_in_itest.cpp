// The whole sign-in against the fake platform site: version check, device login, two-factor steps, result
// processing into the saved record, token expiry, and the group maker's server-trust step.
#include "account/CodecChoiceSink.h"
#include "account/GroupServerLoginMaker.h"
#include "account/QVKLoginResultProcessor.h"
#include "account/QVXBaseURL.h"
#include "account/QVXDeviceLoginRequest.h"
#include "account/QVXExpireTokenRequest.h"
#include "account/QVXLoginError.h"
#include "account/QVXLoginMaker.h"
#include "account/QVXUUID.h"
#include "account/QVXUserProfile.h"
#include "foundation/AppInfo.h"
#include "foundation/Console.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/QVXMessageSettings.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/SizeLimits.h"
#include "foundation/net/TlsTrust.h"
#include "support/FakeSignInSite.h"
#include "support/QtPrinters.h"
#include "support/RecordingRequestDelegate.h"
#include "support/TestKit.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSysInfo>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <gtest/gtest.h>

#include <sstream>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Installed as the shared codec sink in SetUp, so every codec text a sign-in pushes lands in
// texts. Tests check for exactly one entry on success (for example "g722;alaw") and for none when
// the attempt fails.
class SignInRecordingCodecs : public CodecChoiceSink
{
public:
    // Appends rather than replaces, so a second push within one attempt shows up as an extra entry
    // and fails a whole-list comparison.
    void updateCodecWith(const QString &text) override { texts.append(text); }
    QStringList texts;
};

// The sign-in screen as the maker sees it; the two-factor members are there only when switched on.
class RecordingLoginDelegate : public QVXLoginMakerDelegate
{
public:
    // Records the outcome, the profile and the reporting maker. onMainThread is only ever ANDed,
    // so a single off-main-thread callback leaves it false for the life of this delegate.
    // onOutcome runs last, so a test can act from inside the callback, for example by dropping the
    // maker.
    void loginDidSuccessWithUserProfile(QVXBaseLoginMaker *maker, const std::shared_ptr<QVXUserProfile> &p) override
    {
        events.append("success");
        profile = p;
        makers.append(maker);
        onMainThread = onMainThread && tarnel::isMainThread();
        if (onOutcome)
            onOutcome();
    }
    // Mirrors the success path: the error is kept for domain, code, status and text checks, and
    // onOutcome runs after everything has been recorded.
    void loginDidFailWithError(QVXBaseLoginMaker *maker, const tarnel::Error &e) override
    {
        events.append("failure");
        error = e;
        makers.append(maker);
        onMainThread = onMainThread && tarnel::isMainThread();
        if (onOutcome)
            onOutcome();
    }
    // Returning false tells the maker that this screen has no two-factor step. Nothing is recorded
    // in that case, so the events then show only the "failure" with
    // QVXLoginErrorTwoFactorUnsupported that TwoFactorWithoutTheCallbacksFails expects.
    bool loginDidRequireTFAWithEmail(QVXBaseLoginMaker *, const QString &e, int expiration) override
    {
        if (!providesTwoFactor)
            return false;
        events.append("tfa");
        email = e;
        codeExpiration = expiration;
        return true;
    }
    // Returning true keeps the attempt open for another code. Returning false leads to a plain
    // "failure" carrying QVXLoginErrorWrongVerificationCode, as WrongCodeWithoutItsCallbackFails
    // checks.
    bool tfaDidFailForWrongCode(QVXBaseLoginMaker *, const tarnel::Error &e) override
    {
        if (!providesWrongCode)
            return false;
        events.append("wrong code");
        error = e;
        return true;
    }

    // Waits until at least n events exist, not exactly n. Callers then compare the full list after
    // drainEvents, so an extra late event still fails the test.
    testing::AssertionResult waitForEvents(int n) const
    {
        return waitFor(
            "the events", [&] { return events; }, testing::SizeIs(testing::Ge(n)));
    }
    // Counts only terminal events: "tfa" and "wrong code" are steps, not outcomes. The version
    // test uses this to require exactly one outcome per attempt.
    int outcomes() const { return int(events.count("success") + events.count("failure")); }

    // Both switches default to false, so a freshly assigned delegate behaves like a screen without
    // two-factor support.
    bool providesTwoFactor = false;
    bool providesWrongCode = false;
    QStringList events;
    std::shared_ptr<QVXUserProfile> profile;
    tarnel::Error error;
    QString email;
    // Stays -1 unless the two-factor callback ran and was accepted.
    int codeExpiration = -1;
    // Starts true and can only turn false; see the AND in each outcome callback.
    bool onMainThread = true;
    // Gets one entry per outcome, so its first entry can be compared with the maker the fixture
    // owns.
    QList<QVXBaseLoginMaker *> makers;
    // Left empty by default. Assigning a new RecordingLoginDelegate also clears it.
    std::function<void()> onOutcome;
};

// Every test runs against a freshly started fake platform site and with the recording codec sink
// installed. TearDown undoes both in a fixed order.
class SignInTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An ASSERT in SetUp stops the test before its body runs when the site cannot start.
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        codecs = std::make_shared<SignInRecordingCodecs>();
        // Installed globally; TearDown installs nullptr so the next test does not write into this
        // fixture's recorder.
        CodecChoiceSink::install(codecs);
    }
    void TearDown() override
    {
        // The maker goes first, so a running attempt cannot report into the sink or agent while
        // they are being reset. drainEvents then runs whatever is still queued, so nothing spills
        // into the next test.
        maker.reset();
        CodecChoiceSink::install(nullptr);
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }

    // One attempt of the sign-in screen against the fake site, as it makes it.
    void signIn(const FakeSignInAccount &account, const QString &password = QString(), bool skip = false)
    {
        // Assigning to the unique_ptr destroys any earlier maker and its attempt. This maker gets
        // the result processor that writes the record; VoipTokenWaitDoesNothingWithoutItsTimer
        // shows a maker without one ending in QVXLoginErrorNotProcessed.
        maker = std::make_unique<QVXLoginMaker>(std::make_shared<QVKLoginResultProcessor>());
        maker->setDelegate(&delegate);
        // A null password means the account's own. An empty but non-null QString is passed through
        // as given, which is how a test can send "".
        maker->loginToHost(server.host(), server.port(), account.extension,
                           password.isNull() ? account.password : password, skip);
    }
    void signInAndWait(const FakeSignInAccount &account)
    {
        signIn(account);
        // Waits only for the first event. drainEvents then lets any queued extras arrive, so the
        // caller's whole-list checks can catch them.
        ASSERT_TRUE(delegate.waitForEvents(1));
        drainEvents();
    }
    // A fresh attempt against an account whose device-login reply differs by `reply`.
    void signInWithReply(const QJsonObject &reply)
    {
        // A fresh delegate per call keeps earlier events, errors and profiles from counting
        // towards this attempt. Stored settings are not cleared here.
        delegate = RecordingLoginDelegate();
        FakeSignInAccount account;
        account.reply = reply;
        // Reinstalls the site so its device login answers with this account's reply overrides.
        installSignInSite(server, account);
        signInAndWait(account);
    }
    QList<RecordedRequest> deviceLogins() const
    {
        // The "**" pattern matches both "login" and "login/validate", so two-factor code checks
        // are counted here as well; TwoFactorWithTheCallbacks expects three of them.
        return server.requests(FakePlatformServer::restPath("post/app/device/**"));
    }

    FakePlatformServer server;
    std::shared_ptr<SignInRecordingCodecs> codecs;
    RecordingLoginDelegate delegate;
    std::unique_ptr<QVXLoginMaker> maker;
};

TEST_F(SignInTest, SignsInWithExactlyTheRequestsThePlatformExpects)
{
    FakeSignInAccount account;
    installSignInSite(server, account);
    signInAndWait(account);
    ASSERT_EQ(delegate.events, QStringList{"success"}) << delegate.error.toString().toStdString();
    EXPECT_TRUE(delegate.onMainThread);
    // The maker passed to the callback must be the very object the fixture owns, not a copy or an
    // inner helper.
    EXPECT_EQ(delegate.makers.first(), maker.get());

    const QList<RecordedRequest> got = server.requests();
    // Exactly two requests: anything extra, such as a retry or a third call, fails the test.
    ASSERT_EQ(got.size(), 2);
    // The version file at the site's root, before anything else, without credentials.
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/version.json");
    EXPECT_TRUE(got[0].parameters().isEmpty());
    EXPECT_FALSE(got[0].hasHeader("X-zelvo-App-Token"));
    // The device login with every field and only the mobile header.
    const RecordedRequest &login = got[1];
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.path, FakePlatformServer::restPath("post/app/device/login"));
    EXPECT_EQ(login.header("X-zelvo-Mobile"), "1");
    EXPECT_FALSE(login.hasHeader("X-zelvo-App-Token"));
    EXPECT_FALSE(login.hasHeader("X-Client-Timestamp"));
    const QVariantMap sent = login.parameters();
    // "model" is copied from what was sent because it varies by machine; its non-emptiness is
    // checked separately below. Every other field must match exactly.
    const QVariantMap expected{
        {"username", "100"},
        {"model", sent.value("model")},
        {"version", tarnel::app::shortVersionString()},
        {"uuid", QVXUUID::UUID()},
        {"info", platformPasswordDigest(account.password)},
        {"res", platformEncrypt(account.password)},
        {"device", "macOS"},
        {"deviceName", QSysInfo::machineHostName()},
        {"osVersion", QSysInfo::prettyProductName()},
        {"bundleId", "com.corvanta.tarnel"},
    };
    // Comparing whole maps also rejects any extra parameter the sign-in might add.
    EXPECT_EQ(sent, expected);
    EXPECT_FALSE(sent.value("model").toString().isEmpty());
    // The site's own check above uses our cipher; these answers were worked out without it.
    EXPECT_EQ(sent.value("info"), QString(kKnownPasswordDigest));
    EXPECT_EQ(sent.value("res"), QString(kKnownPasswordCipher));

    // The agent stays pointed at the site for the session.
    EXPECT_EQ(QVXNetworkAgent::sharedInstance()->currentConfig().baseURL(),
              QVXBaseURL::baseURLWithHost(server.host(), server.port()));

    // The record handed over is signed in, valid and already saved with its passwords.
    ASSERT_TRUE(delegate.profile);
    const QVXUserProfile &p = *delegate.profile;
    EXPECT_TRUE(p.isSignedIn());
    EXPECT_TRUE(p.isValidUserProfile());
    EXPECT_EQ(p.server(), server.host());
    EXPECT_EQ(p.httpPort(), int(server.port()));
    EXPECT_EQ(p.extension(), "100");
    EXPECT_EQ(p.networkToken(), account.token);
    EXPECT_EQ(p.sipUsername(), "sip100");
    EXPECT_EQ(p.sipPassword(), "sip-secret-100");
    EXPECT_EQ(p.pin(), account.password);
    EXPECT_TRUE(p.allowChat());
    // Reads the saved record back independently of the handed profile. Passwords are not part of
    // this load: loadPasswords must run before the pin and SIP password are compared.
    QVXUserProfile stored = QVXUserProfile::loadUserProfile();
    EXPECT_TRUE(stored.isSignedIn());
    EXPECT_EQ(stored.networkToken(), account.token);
    EXPECT_EQ(stored.httpPort(), int(server.port()));
    stored.loadPasswords();
    EXPECT_EQ(stored.pin(), account.password);
    EXPECT_EQ(stored.sipPassword(), "sip-secret-100");
    EXPECT_TRUE(stored.isValidUserProfile());

    // The SIP connection, the codec choice and the token flag.
    EXPECT_EQ(StandardDefaults().integer(QVKLoginResultProcessor::kConnectionModeKey), 0);
    EXPECT_EQ(SecureSuite().string(QVKLoginResultProcessor::kServerPortKey), "5060");
    EXPECT_EQ(codecs->texts, QStringList{"g722;alaw"});
    // The flag is set only on success; MissingOrBrokenTokenFailsTheSignIn checks that its key is
    // absent after a failed attempt.
    EXPECT_TRUE(QVXMessageSettings::boolForKey(QVXBaseLoginMaker::kVoipTokenRegisteredKey));
}

// Checks that signing out and signing in as another extension leaves no secret of the first
// account in the second account's saved record or secure store.
TEST_F(SignInTest, ASecondAccountOpensWithNoneOfTheFirstAccountsSecrets)
{
    // A signs in, gets its XMPP password from the chat init (the shell saves it), and signs out.
    FakeSignInAccount a;
    installSignInSite(server, a);
    signInAndWait(a);
    ASSERT_EQ(delegate.events, QStringList{"success"});
    std::shared_ptr<QVXUserProfile> first = delegate.profile;
    // Stands in for the shell saving the chat password after chat init. clearAndSave then signs A
    // out.
    first->setXmppPassword("xmpp-secret-100");
    first->savePasswords();
    first->saveUserProfile();
    first->clearAndSave();

    // B's site gives no SIP password, and B has no XMPP password before its own chat init.
    delegate = RecordingLoginDelegate();
    FakeSignInAccount b;
    b.extension = "200";
    b.password = "pin-200";
    b.token = "net-token-200";
    b.sipUser = "sip200";
    // An empty SIP secret from the site must end up stored as absent, not as an empty string.
    b.sipSecret = "";
    installSignInSite(server, b);
    signInAndWait(b);
    ASSERT_EQ(delegate.events, QStringList{"success"}) << delegate.error.toString().toStdString();

    // B's record, as the next start opens it, holds B's pin and nothing of A's.
    QVXUserProfile stored = QVXUserProfile::loadUserProfile();
    stored.loadPasswords();
    EXPECT_EQ(stored.extension(), "200");
    EXPECT_EQ(stored.pin(), "pin-200");
    // Null, not just empty, and the keys below must be missing from the secure suite altogether,
    // so nothing of A's survives the switch.
    EXPECT_TRUE(stored.sipPassword().isNull());
    EXPECT_TRUE(stored.xmppPassword().isNull());
    EXPECT_FALSE(SecureSuite().has(QVXUserProfileKey::sipPassword));
    EXPECT_FALSE(SecureSuite().has(QVXUserProfileKey::xmppPassword));
}

// Majors below 4 fail, and so do an empty version and one without a number. "4.10.3" and "12" must
// pass, so the check cannot be a plain text comparison: as text, "12" sorts before "4".
TEST_F(SignInTest, VersionBelowFourFailsWithoutDeviceLogin)
{
    const struct {
        QString version;
        bool signsIn;
    } cases[] = {{"3.9", false}, {"3.99.1", false}, {QString(), false}, {"beta", false},
                 {"4.0", true},  {"4.1.7", true},   {"4.10.3", true},   {"12", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version.toStdString());
        // Clears the log per case, so requestCount and deviceLogins only see this case's traffic.
        server.clearRequests();
        delegate = RecordingLoginDelegate();
        FakeSignInAccount account;
        account.version = c.version;
        installSignInSite(server, account);
        signInAndWait(account);
        // Exactly one terminal event: a missing or doubled outcome fails before the detail checks
        // run.
        ASSERT_EQ(delegate.outcomes(), 1);
        if (c.signsIn) {
            EXPECT_EQ(delegate.events, QStringList{"success"});
            EXPECT_EQ(deviceLogins().size(), 1);
            continue;
        }
        EXPECT_EQ(delegate.events, QStringList{"failure"});
        EXPECT_TRUE(delegate.error.is(QVXLoginErrorDomain, QVXLoginErrorUnsupportedVersion));
        EXPECT_TRUE(delegate.error.localizedDescription.contains("Version 4 or later"))
            << delegate.error.localizedDescription.toStdString();
        // Skipped for the empty version, since every text contains the empty string and the check
        // would prove nothing.
        if (!c.version.isEmpty()) {
            EXPECT_TRUE(delegate.error.localizedDescription.contains(c.version));
        }
        EXPECT_EQ(deviceLogins().size(), 0);
        // Only the version file was fetched; the attempt stopped before the device login.
        EXPECT_EQ(server.requestCount(), 1);
    }
}

// TLS gives connection mode 1 and any other protocol, or none, gives 0. A missing or empty port
// falls back to 5061 for TLS and 5060 otherwise, and a given port is stored as sent, including the
// extremes 1 and 65535.
TEST_F(SignInTest, SipTransportAndPortFromTheReply)
{
    const struct {
        const char *name;
        QJsonObject reply;
        int mode;
        QString port;
    } cases[] = {
        {"tls without port", {{"protocol", "tls"}, {"serverPort", QJsonValue::Null}}, 1, "5061"},
        {"tls with port", {{"protocol", "tls"}, {"serverPort", "5071"}}, 1, "5071"},
        {"tcp with port", {{"protocol", "tcp"}, {"serverPort", "5080"}}, 0, "5080"},
        {"no protocol, empty port", {{"protocol", QJsonValue::Null}, {"serverPort", ""}}, 0, "5060"},
        {"lowest port", {{"protocol", "udp"}, {"serverPort", "1"}}, 0, "1"},
        {"highest port", {{"protocol", "udp"}, {"serverPort", "65535"}}, 0, "65535"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Stored settings carry over from case to case, so each case also shows that the mode and
        // port are overwritten rather than kept from the previous reply.
        signInWithReply(c.reply);
        ASSERT_EQ(delegate.events, QStringList{"success"});
        EXPECT_EQ(StandardDefaults().integer(QVKLoginResultProcessor::kConnectionModeKey), c.mode);
        EXPECT_EQ(SecureSuite().string(QVKLoginResultProcessor::kServerPortKey), c.port);
    }
}

// An empty SIP user from the site is stored as absent: null in the profile and no key in the
// account suite.
TEST_F(SignInTest, EmptySipUserIsAbsent)
{
    FakeSignInAccount account;
    account.sipUser = "";
    account.sipSecret = "";
    installSignInSite(server, account);
    signInAndWait(account);
    ASSERT_EQ(delegate.events, QStringList{"success"});
    EXPECT_TRUE(delegate.profile->sipUsername().isNull());
    EXPECT_TRUE(delegate.profile->sipPassword().isNull());
    EXPECT_FALSE(AccountSuite().has(QVXUserProfileKey::sipUsername));
}

// 423, 403 and 500 keep their status as the error code and show the text of their own key. A 502
// becomes BadServerResponse with status 502. A 200 whose "success" is false, or is the text "true"
// rather than a boolean, is ResponseRejected.
TEST_F(SignInTest, RefusalsKeepTheirStatusAndText)
{
    const struct {
        const char *name;
        FakeResponse reply;
        QString domain;
        int code;
        int httpStatus;
        QString text;
    } cases[] = {
        {"423", FakeResponse::json(QJsonObject{{"success", false}}, 423), QVXNetworkRequestErrorDomain, 423, 423,
         tarnel::localizedString("com.corvanta.login.error.423")},
        {"403", FakeResponse::json(QJsonObject{{"success", false}}, 403), QVXNetworkRequestErrorDomain, 403, 403,
         tarnel::localizedString("com.corvanta.login.error.403")},
        {"500 (not retried)", FakeResponse::status(500), QVXNetworkRequestErrorDomain, 500, 500,
         tarnel::localizedString("com.corvanta.login.error.500")},
        {"502", FakeResponse::status(502), QVXNetworkRequestErrorDomain, QVXNetworkErrorBadServerResponse, 502,
         tarnel::net::makeNetworkError(QVXNetworkErrorBadServerResponse, 502).localizedDescription},
        {"200 without success", FakeResponse::json(QJsonObject{{"success", false}, {"token", platformEncrypt("t")}}),
         QVXNetworkRequestErrorDomain, QVXNetworkErrorResponseRejected, 0,
         tarnel::net::makeNetworkError(QVXNetworkErrorResponseRejected).localizedDescription},
        {"200 with text success", FakeResponse::json(QJsonObject{{"success", "true"}}), QVXNetworkRequestErrorDomain,
         QVXNetworkErrorResponseRejected, 0,
         tarnel::net::makeNetworkError(QVXNetworkErrorResponseRejected).localizedDescription},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        delegate = RecordingLoginDelegate();
        server.clearRequests();
        FakeSignInAccount account;
        installSignInSite(server, account);
        server.rest("POST", "post/app/device/login", c.reply);
        signInAndWait(account);
        ASSERT_EQ(delegate.events, QStringList{"failure"});
        EXPECT_EQ(delegate.error.domain, c.domain);
        EXPECT_EQ(delegate.error.code, c.code);
        // A status of 0 in the table means the rejected-200 cases, whose status is not checked.
        if (c.httpStatus) {
            EXPECT_EQ(delegate.error.httpStatus, c.httpStatus);
        }
        EXPECT_EQ(delegate.error.localizedDescription, c.text);
        EXPECT_FALSE(c.text.isEmpty());
        EXPECT_EQ(deviceLogins().size(), 1); // one attempt, never retried
        // A refused attempt must leave no signed-in record behind.
        EXPECT_FALSE(QVXUserProfile::loadUserProfile().isSignedIn());
    }
    // The text of a 423 is the one of its own key.
    EXPECT_NE(tarnel::localizedString("com.corvanta.login.error.423"), "com.corvanta.login.error.423");
}

// A wrong pin is refused by the site with 403. A 404 on the version file fails as
// BadServerResponse carrying that status. A version file that is a JSON array instead of an object
// is ResponseRejected. Neither version failure reaches the device login.
TEST_F(SignInTest, WrongPasswordAndUnreachableVersionFileFail)
{
    FakeSignInAccount account;
    installSignInSite(server, account);
    signIn(account, "wrong");
    ASSERT_TRUE(delegate.waitForEvents(1));
    EXPECT_EQ(delegate.events, QStringList{"failure"});
    EXPECT_EQ(delegate.error.code, 403);

    delegate = RecordingLoginDelegate();
    server.clearRequests();
    // Replaces the version route for the following attempts.
    server.route("POST", "/version.json", FakeResponse::status(404));
    signInAndWait(account);
    EXPECT_EQ(delegate.events, QStringList{"failure"});
    EXPECT_TRUE(delegate.error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorBadServerResponse));
    EXPECT_EQ(delegate.error.httpStatus, 404);
    EXPECT_EQ(deviceLogins().size(), 0);

    delegate = RecordingLoginDelegate();
    server.route("POST", "/version.json", FakeResponse::jsonText("[\"5.2\"]"));
    signInAndWait(account);
    EXPECT_EQ(delegate.events, QStringList{"failure"});
    EXPECT_TRUE(delegate.error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorResponseRejected));
    EXPECT_EQ(deviceLogins().size(), 0);
}

TEST_F(SignInTest, MissingOrBrokenTokenFailsTheSignIn)
{
    // Each reply override spoils the token in one way: null, empty, undecryptable text, a cipher
    // text made with the key shown here, or a number. Every one of them must end in
    // QVXLoginErrorMissingToken.
    const struct {
        const char *name;
        QJsonObject reply;
    } cases[] = {
        {"no token", {{"token", QJsonValue::Null}}},
        {"empty token", {{"token", ""}}},
        {"undecryptable token", {{"token", "AAAAAAAAAAAAAAAAAAAA"}}},
        {"token of another key", {{"token", *QVAESCryptor("0123456789abcdef").encryptString("t")}}},
        {"numeric token", {{"token", 42}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        signInWithReply(c.reply);
        ASSERT_EQ(delegate.events, QStringList{"failure"});
        EXPECT_TRUE(delegate.error.is(QVXLoginErrorDomain, QVXLoginErrorMissingToken));
        // Nothing else of the failed attempt is kept: no signed-in record, no token flag and no
        // codec choice.
        EXPECT_FALSE(QVXUserProfile::loadUserProfile().isSignedIn());
        EXPECT_FALSE(QVXMessageSettings::hasObjectForKeyInUserDefaults(QVXBaseLoginMaker::kVoipTokenRegisteredKey));
        EXPECT_TRUE(codecs->texts.isEmpty());
    }
}

TEST_F(SignInTest, ReplyServersAndExtensionMustBeUsable)
{
    // Server names may not carry a path, query, fragment, user or port. Extensions may not contain
    // slashes, backslashes, "..", or NUL; the NUL case splits its literal so the following "0" is
    // not read into the escape, giving four characters. Wrongly typed values and ports outside 1
    // to 65535 in plain digits are QVXLoginErrorInvalidReplyValue.
    const struct {
        const char *name;
        QJsonObject reply;
        int code; // 0: signs in
    } cases[] = {
        {"primary with a path", {{"primaryServerIp", "evil.example/x"}}, QVXLoginErrorInvalidReplyServer},
        {"primary with a query", {{"primaryServerIp", "evil.example?next=1"}}, QVXLoginErrorInvalidReplyServer},
        {"backup with a fragment", {{"backupServerIp", "evil.example#f"}}, QVXLoginErrorInvalidReplyServer},
        {"backup with a user", {{"backupServerIp", "me@evil.example"}}, QVXLoginErrorInvalidReplyServer},
        {"backup with a port", {{"backupServerIp", "evil.example:8443"}}, QVXLoginErrorInvalidReplyServer},
        {"extension with a slash", {{"extension", "1/00"}}, QVXLoginErrorInvalidExtension},
        {"extension climbing up", {{"extension", "../100"}}, QVXLoginErrorInvalidExtension},
        {"extension with NUL",
         {{"extension",
           QString::fromUtf8("10\0"
                             "0",
                             4)}},
         QVXLoginErrorInvalidExtension},
        {"extension with a backslash", {{"extension", "1\\00"}}, QVXLoginErrorInvalidExtension},
        {"extension dot-dot", {{"extension", ".."}}, QVXLoginErrorInvalidExtension},
        // The SIP port is registered with: only 1 to 65535, in decimal digits.
        {"SIP port -1", {{"serverPort", "-1"}}, QVXLoginErrorInvalidReplyValue},
        {"SIP port 0", {{"serverPort", "0"}}, QVXLoginErrorInvalidReplyValue},
        {"SIP port 65536", {{"serverPort", "65536"}}, QVXLoginErrorInvalidReplyValue},
        {"SIP port with a sign", {{"serverPort", "+5060"}}, QVXLoginErrorInvalidReplyValue},
        {"SIP port with a space", {{"serverPort", "5060 "}}, QVXLoginErrorInvalidReplyValue},
        {"SIP port in words", {{"serverPort", "sip"}}, QVXLoginErrorInvalidReplyValue},
        // A value of the wrong type would read as absent and quietly change the account.
        {"SIP port as a number", {{"protocol", "tls"}, {"serverPort", 5091}}, QVXLoginErrorInvalidReplyValue},
        {"SIP port 1e308", {{"serverPort", 1e308}}, QVXLoginErrorInvalidReplyValue},
        {"extension as a number", {{"extension", 100}}, QVXLoginErrorInvalidReplyValue},
        {"full name as a number", {{"fullname", 7}}, QVXLoginErrorInvalidReplyValue},
        {"version as a number", {{"serverVersion", 5.2}}, QVXLoginErrorInvalidReplyValue},
        {"protocol as a boolean", {{"protocol", true}}, QVXLoginErrorInvalidReplyValue},
        {"primary as a list", {{"primaryServerIp", QJsonArray{"10.0.0.1"}}}, QVXLoginErrorInvalidReplyValue},
        {"modules as a list", {{"serverModule", QJsonArray{"IM"}}}, QVXLoginErrorInvalidReplyValue},
        {"permissions as a text", {{"aclPermission", "all"}}, QVXLoginErrorInvalidReplyValue},
        {"server ids as numbers",
         {{"serverCMSInfo", QJsonObject{{"serverId", QJsonArray{7}}}}},
         QVXLoginErrorInvalidReplyValue},
        {"server ids as a text", {{"serverCMSInfo", QJsonObject{{"serverId", "7"}}}}, QVXLoginErrorInvalidReplyValue},
        // Usable values sign in.
        {"internationalised primary", {{"primaryServerIp", "xn--bcher-kva.de"}}, 0},
        {"backup address", {{"backupServerIp", "10.0.0.2"}}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so that the empty-codec check below only judges this case's reply.
        codecs->texts.clear();
        signInWithReply(c.reply);
        if (c.code == 0) {
            ASSERT_EQ(delegate.events, QStringList{"success"}) << delegate.error.toString().toStdString();
            EXPECT_TRUE(QVXUserProfile::loadUserProfile().isSignedIn());
            // Clears the saved record after a successful case, so later failure cases start from
            // nothing and their "not signed in" checks mean something.
            QVXUserProfile::loadUserProfile().clearAndSave();
            continue;
        }
        ASSERT_EQ(delegate.events, QStringList{"failure"});
        EXPECT_TRUE(delegate.error.is(QVXLoginErrorDomain, c.code)) << delegate.error.toString().toStdString();
        EXPECT_FALSE(delegate.error.localizedDescription.isEmpty());
        EXPECT_FALSE(delegate.error.localizedDescription.startsWith("com.corvanta.")) << "a text, not its key";
        // Nothing of the reply is kept: no record, no passwords, no SIP connection, no codec choice.
        const QVXUserProfile stored = QVXUserProfile::loadUserProfile();
        EXPECT_FALSE(stored.isSignedIn());
        // Null server and extension show that not even partial fields of the rejected reply were
        // written before validation failed.
        EXPECT_TRUE(stored.server().isNull());
        EXPECT_TRUE(stored.extension().isNull());
        EXPECT_FALSE(SecureSuite().has(QVXUserProfileKey::sipPassword));
        EXPECT_FALSE(SecureSuite().has(QVKLoginResultProcessor::kServerPortKey));
        EXPECT_FALSE(StandardDefaults().has(QVKLoginResultProcessor::kConnectionModeKey));
        EXPECT_TRUE(codecs->texts.isEmpty());
    }

    // The text names the value, so the administrator knows what to mend.
    signInWithReply({{"serverPort", "-1"}});
    ASSERT_EQ(delegate.events, QStringList{"failure"});
    // The field name in parentheses comes from the rejected key, so "serverPort" appears in the
    // text.
    EXPECT_EQ(delegate.error.localizedDescription,
              "The server's sign-in reply holds a value that is not valid (serverPort). Please contact your "
              "administrator.");

    // A reply without an extension keeps the typed one, which must be usable too.
    delegate = RecordingLoginDelegate();
    FakeSignInAccount typed;
    typed.extension = "1/00";
    // An empty extension in the reply keeps the typed "1/00", which then has to pass the same
    // extension rule and is refused.
    typed.reply = QJsonObject{{"extension", ""}};
    installSignInSite(server, typed);
    signInAndWait(typed);
    ASSERT_EQ(delegate.events, QStringList{"failure"});
    EXPECT_TRUE(delegate.error.is(QVXLoginErrorDomain, QVXLoginErrorInvalidExtension));
    EXPECT_FALSE(QVXUserProfile::loadUserProfile().isSignedIn());
}

TEST_F(SignInTest, AReplyBeyondTheSizeLimitFailsAndStoresNothing)
{
    // Lowers the reply limit to 64 * 1024 = 65536 bytes. The 100 * 1024 = 102400 character name
    // below exceeds it on its own.
    ASSERT_TRUE(StandardDefaults().setInteger(tarnel::net::kLargestRestReplyKey, 64 * 1024));
    signInWithReply({{"fullname", QString(100 * 1024, QLatin1Char('n'))}});
    ASSERT_EQ(delegate.events, QStringList{"failure"});
    // An oversized reply is reported as unparseable, not as rejected.
    EXPECT_TRUE(delegate.error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorCannotParseResponse))
        << delegate.error.toString().toStdString();
    EXPECT_FALSE(QVXUserProfile::loadUserProfile().isSignedIn());
    QFile account(AccountSuite().filePath());
    // Passes if the account file cannot be opened or holds no run of the name's characters, so no
    // part of the oversized reply was written.
    EXPECT_FALSE(account.open(QIODevice::ReadOnly) && account.readAll().contains("nnnnnnnn"));
}

// Invalid input fails before any request: an empty or null host, a host with a path or a user, a
// port of 70000, or an empty user or password. The failure is still delivered later, not from
// inside the call.
TEST_F(SignInTest, MissingFieldsAndUnusableHostsFailWithoutSending)
{
    const struct {
        QString host;
        // std::nullopt means no port was given at all, which is different from an invalid one.
        std::optional<int> port;
        QString user, password;
        int code;
    } cases[] = {
        {"", std::nullopt, "100", "pw", QVXLoginErrorInvalidServer},
        {QString(), 8080, "100", "pw", QVXLoginErrorInvalidServer},
        {"127.0.0.1", std::nullopt, "", "pw", QVXLoginErrorMissingCredentials},
        {"127.0.0.1", std::nullopt, "100", "", QVXLoginErrorMissingCredentials},
        {"bad host/with path", std::nullopt, "100", "pw", QVXLoginErrorInvalidServer},
        {"user@host", std::nullopt, "100", "pw", QVXLoginErrorInvalidServer},
        {"127.0.0.1", 70000, "100", "pw", QVXLoginErrorInvalidServer},
    };
    // The site is installed so that any request sent would be recorded; the final count of 0 then
    // proves none was.
    installSignInSite(server, FakeSignInAccount());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host.toStdString());
        RecordingLoginDelegate d;
        // A maker on the stack per case; it lives until the end of the iteration, after its
        // failure has been waited for.
        QVXLoginMaker m(std::make_shared<QVKLoginResultProcessor>());
        m.setDelegate(&d);
        m.loginToHost(c.host, c.port, c.user, c.password, false);
        EXPECT_TRUE(d.events.isEmpty()) << "told from inside the call";
        ASSERT_TRUE(d.waitForEvents(1));
        drainEvents();
        EXPECT_EQ(d.events, QStringList{"failure"});
        EXPECT_TRUE(d.error.is(QVXLoginErrorDomain, c.code));
        EXPECT_FALSE(d.error.localizedDescription.isEmpty());
    }
    EXPECT_EQ(server.requestCount(), 0);
}

// The default delegate refuses the two-factor callback, so the attempt must fail with
// TwoFactorUnsupported and save nothing.
TEST_F(SignInTest, TwoFactorWithoutTheCallbacksFails)
{
    FakeSignInAccount account;
    account.twoFactor = true;
    installSignInSite(server, account);
    signInAndWait(account);
    EXPECT_EQ(delegate.events, QStringList{"failure"});
    EXPECT_TRUE(delegate.error.is(QVXLoginErrorDomain, QVXLoginErrorTwoFactorUnsupported));
    EXPECT_FALSE(QVXUserProfile::loadUserProfile().isSignedIn());

    // Also when the platform asks for the second factor with a refusal.
    delegate = RecordingLoginDelegate();
    // The platform can also ask for the second factor through a 403 whose loginType is "2FA". That
    // path must fail the same way, not as a plain 403.
    server.rest("POST", "post/app/device/login",
                FakeResponse::json(QJsonObject{{"success", false}, {"loginType", "2FA"}}, 403));
    signInAndWait(account);
    EXPECT_EQ(delegate.events, QStringList{"failure"});
    EXPECT_TRUE(delegate.error.is(QVXLoginErrorDomain, QVXLoginErrorTwoFactorUnsupported));
}

TEST_F(SignInTest, TwoFactorWithTheCallbacks)
{
    FakeSignInAccount account;
    account.twoFactor = true;
    installSignInSite(server, account);
    // With both callbacks accepted, the attempt stays open through a wrong code and then a right
    // one.
    delegate.providesTwoFactor = true;
    delegate.providesWrongCode = true;
    signIn(account);
    ASSERT_TRUE(delegate.waitForEvents(1));
    drainEvents();
    EXPECT_EQ(delegate.events, QStringList{"tfa"});
    EXPECT_EQ(delegate.email, account.email);
    // The expiration the site reports reaches the delegate unchanged.
    EXPECT_EQ(delegate.codeExpiration, 10);
    // The first device login never carries a code; codes go only to the validate path.
    EXPECT_FALSE(deviceLogins().first().hasParameter("otpValue"));

    // A wrong code is reported through the wrong-code callback, which keeps the attempt open
    // rather than ending it.
    maker->validateLogin("000000");
    ASSERT_TRUE(delegate.waitForEvents(2));
    drainEvents();
    EXPECT_EQ(delegate.events, (QStringList{"tfa", "wrong code"}));
    EXPECT_TRUE(delegate.error.is(QVXLoginErrorDomain, QVXLoginErrorWrongVerificationCode));

    maker->validateLogin(account.code);
    ASSERT_TRUE(delegate.waitForEvents(3));
    drainEvents();
    EXPECT_EQ(delegate.events, (QStringList{"tfa", "wrong code", "success"}));
    EXPECT_TRUE(delegate.profile->isValidUserProfile());

    const QList<RecordedRequest> logins = deviceLogins();
    // One login and two validate requests, one per code tried.
    ASSERT_EQ(logins.size(), 3);
    EXPECT_EQ(logins[1].path, FakePlatformServer::restPath("post/app/device/login/validate"));
    EXPECT_EQ(logins[1].parameter("otpValue"), "000000");
    EXPECT_EQ(logins[2].parameter("otpValue"), account.code);
    // The code is sent with the password hashed.
    EXPECT_EQ(logins[2].parameter("info"), platformPasswordDigest(account.password));
}

// Without the wrong-code callback, a wrong code ends the attempt as a failure carrying the same
// error code.
TEST_F(SignInTest, WrongCodeWithoutItsCallbackFails)
{
    FakeSignInAccount account;
    account.twoFactor = true;
    installSignInSite(server, account);
    delegate.providesTwoFactor = true;
    signIn(account);
    ASSERT_TRUE(delegate.waitForEvents(1));
    maker->validateLogin("000000");
    ASSERT_TRUE(delegate.waitForEvents(2));
    drainEvents();
    EXPECT_EQ(delegate.events, (QStringList{"tfa", "failure"}));
    EXPECT_TRUE(delegate.error.is(QVXLoginErrorDomain, QVXLoginErrorWrongVerificationCode));
    EXPECT_FALSE(delegate.error.localizedDescription.isEmpty());
}

// With skip set, the given password is taken as the digest already: "info" is sent unchanged and
// "res" is the encryption of that digest, not of the pin.
TEST_F(SignInTest, SkippingTheHashSendsTheDigestAsGiven)
{
    FakeSignInAccount account;
    installSignInSite(server, account);
    const QString digest = platformPasswordDigest(account.password);
    signIn(account, digest, true);
    ASSERT_TRUE(delegate.waitForEvents(1));
    ASSERT_EQ(delegate.events, QStringList{"success"});
    EXPECT_EQ(digest, kKnownPasswordDigest);
    EXPECT_EQ(deviceLogins().first().parameter("info"), digest);
    EXPECT_EQ(deviceLogins().first().parameter("res"), platformEncrypt(digest));
    EXPECT_EQ(deviceLogins().first().parameter("res"), kKnownDigestCipher);
}

TEST_F(SignInTest, ExactlyOneOutcomePerAttempt)
{
    FakeSignInAccount account;
    installSignInSite(server, account);
    // The 100 ms delay on the version file keeps the first attempt in flight when the second one
    // starts.
    server.route("POST", "/version.json", FakeResponse::json(QJsonObject{{"version", "5.2"}}).withDelay(100));

    // A second attempt replaces the first, which then says nothing.
    signIn(account);
    // The same maker is reused with a wrong pin. Only that attempt's 403 may be reported, never
    // the first attempt's success.
    maker->loginToHost(server.host(), server.port(), "100", "wrong", false);
    ASSERT_TRUE(delegate.waitForEvents(1));
    // Requires the condition to hold for the whole 300 ms, so a late outcome from the replaced
    // attempt would be caught.
    tarnel::test::nothingHappensFor(300, "The replaced attempt says nothing later", [&] {
        return delegate.events == QStringList{"failure"} && delegate.error.code == 403;
    });
    EXPECT_EQ(delegate.events, QStringList{"failure"});
    EXPECT_EQ(delegate.error.code, 403);

    // A queued early failure of a replaced attempt does not leak into the next one.
    delegate = RecordingLoginDelegate();
    // An empty host fails early through a queued failure, as
    // MissingFieldsAndUnusableHostsFailWithoutSending shows. The immediate second call must
    // suppress that queued failure.
    maker->loginToHost("", std::nullopt, "100", "pw", false);
    maker->loginToHost(server.host(), server.port(), "100", account.password, false);
    ASSERT_TRUE(delegate.waitForEvents(1));
    tarnel::test::nothingHappensFor(300, "The replaced attempt says nothing later",
                                    [&] { return delegate.events == QStringList{"success"}; });
    EXPECT_EQ(delegate.events, QStringList{"success"});

    // A maker dropped mid-attempt tells nobody and leaves nothing running.
    delegate = RecordingLoginDelegate();
    signIn(account);
    // Waits until the new attempt has actually sent a request, so the reset below drops it
    // mid-flight rather than before it started.
    ASSERT_TRUE(server.waitForRequests(server.requestCount() + 1));
    maker.reset();
    tarnel::test::nothingHappensFor(400, "The dropped maker tells nobody later",
                                    [&] { return delegate.events.isEmpty(); });
    EXPECT_TRUE(delegate.events.isEmpty());

    // A delegate that lets go of the maker while it is told is safe.
    delegate = RecordingLoginDelegate();
    signIn(account);
    // Set after the attempt has started but before its outcome is delivered, so the maker is
    // destroyed while it is calling the delegate.
    delegate.onOutcome = [this] { maker.reset(); };
    ASSERT_TRUE(delegate.waitForEvents(1));
    tarnel::test::nothingHappensFor(200, "No second outcome follows",
                                    [&] { return delegate.events == QStringList{"success"} && !maker; });
    EXPECT_EQ(delegate.events, QStringList{"success"});
    EXPECT_FALSE(maker);
}

TEST_F(SignInTest, NothingSecretReachesTheLog)
{
    std::ostringstream captured;
    // Adds a capturing sink at trace level so that every line the sign-in writes, on both a
    // success and a refusal, is inspected.
    tarnel::logging::addSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
    const auto oldLevel = tarnel::logging::sharedLogger().level();
    tarnel::logging::setLevel(spdlog::level::trace);

    FakeSignInAccount account;
    account.password = "Very-Secret-Pin";
    account.token = "Secret-Network-Token";
    account.sipSecret = "Secret-Sip";
    installSignInSite(server, account);
    signInAndWait(account);
    delegate = RecordingLoginDelegate();
    signIn(account, "Wrong-Secret-Pin");
    ASSERT_TRUE(delegate.waitForEvents(1));

    tarnel::logging::setLevel(oldLevel);
    // Restores the level and replaces all sinks with a single stderr sink, which also drops the
    // capturing one.
    tarnel::logging::setSinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
    const std::string text = captured.str();
    // Proves the capture really holds the sign-in's lines, so the absence checks below are not
    // passing on an empty log.
    EXPECT_NE(text.find("device/login"), std::string::npos) << text;
    // The maker's lines carry its class name as written, without its namespace.
    EXPECT_NE(text.find("[QVXLoginMaker] login did success"), std::string::npos) << text;
    // Each secret must be absent both as plain text and in the encrypted or digested form that
    // goes over the wire.
    for (const QString &secret :
         {account.password, QString("Wrong-Secret-Pin"), account.token, account.sipSecret,
          platformEncrypt(account.password), platformEncrypt(account.token), platformPasswordDigest(account.password)})
        EXPECT_EQ(text.find(secret.toStdString()), std::string::npos) << secret.toStdString();
}

TEST_F(SignInTest, VoipTokenWaitDoesNothingWithoutItsTimer)
{
    FakeSignInAccount account;
    installSignInSite(server, account);
    // Constructed without a processor; the check below shows it still gets one.
    QVXLoginMaker m;
    m.setDelegate(&delegate);
    // Stores a VoIP token and announces it. With no token timer running, the maker must not
    // contact the server in response.
    QVXMessageSettings::setString("voip-1", QVXBaseLoginMaker::kVoipTokenKey);
    tarnel::NotificationCenter::defaultCenter().post(QVXBaseLoginMaker::kVoipTokenUpdatedNotification);
    tarnel::test::nothingHappensFor(100, "Nothing is asked of the server meanwhile", [&] {
        return server.requestCount() == 0 && m.retrieveVoIPTokenTimer() == nullptr && m.loginResultProcessor();
    });
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(m.retrieveVoIPTokenTimer(), nullptr);
    // A maker made without a processor gets the plain one, which ends the attempt with a clear failure.
    EXPECT_TRUE(m.loginResultProcessor());
    m.loginToHost(server.host(), server.port(), account.extension, account.password, false);
    ASSERT_TRUE(delegate.waitForEvents(1));
    EXPECT_EQ(delegate.events, QStringList{"failure"});
    EXPECT_TRUE(delegate.error.is(QVXLoginErrorDomain, QVXLoginErrorNotProcessed));
}

// The expire request with the account's own token succeeds with 200, and a stale one fails with
// 401. Both send exactly the username and device uuid to the token-expire path.
TEST_F(SignInTest, TokenExpiry)
{
    FakeSignInAccount account;
    installSignInSite(server, account);
    const struct {
        const char *name;
        QString token;
        bool succeeds;
        int status;
    } cases[] = {{"own token", account.token, true, 200}, {"other token", "stale", false, 401}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        RecordingRequestDelegate d;
        // create returns nothing on failure, so the ASSERT guards the calls that follow.
        auto r = QVXNetworkTokenRequest::create<QVXExpireTokenRequest>(c.token, account.extension);
        ASSERT_TRUE(r);
        // The sign-out sends it on a private agent with the shared one's configuration.
        QVXNetworkAgent agent;
        agent.configure(QVXNetworkAgent::sharedInstance()->currentConfig());
        r->setDelegate(&d);
        r->startWithAgent(&agent);
        ASSERT_TRUE(d.waitForOutcomes());
        EXPECT_EQ(d.last().success, c.succeeds);
        EXPECT_EQ(d.last().statusCode, c.status);
        const RecordedRequest got = server.lastRequest();
        EXPECT_EQ(got.path, FakePlatformServer::restPath("post/app/token/expire"));
        // Whole-map equality: the token itself is not among the parameters.
        EXPECT_EQ(got.parameters(), (QVariantMap{{"username", "100"}, {"uuid", QVXUUID::UUID()}}));
    }
    // A reply without "success" true is a failure.
    server.rest("POST", "post/app/token/expire", FakeResponse::json(QJsonObject{{"success", false}}));
    RecordingRequestDelegate d;
    auto r = QVXNetworkTokenRequest::create<QVXExpireTokenRequest>(account.token, account.extension);
    r->setDelegate(&d);
    // Started without an explicit agent, unlike the cases above.
    r->start();
    ASSERT_TRUE(d.waitForOutcomes());
    EXPECT_FALSE(d.last().success);
    EXPECT_TRUE(d.last().error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorResponseRejected));
}

// ---- The group maker ----------------------------------------------------------------------------------

class GroupServerLoginTest : public SignInTest
{
protected:
    // Adds the member sink and raises the level to trace. captured is not cleared here, so callers
    // empty it with str("") before each capture they want to read on its own.
    void capture()
    {
        tarnel::logging::addSink(sink);
        oldLevel = tarnel::logging::sharedLogger().level();
        tarnel::logging::setLevel(spdlog::level::trace);
    }
    // Restores the saved level and replaces all sinks with stderr, removing the member sink, then
    // returns everything captured so far.
    std::string release()
    {
        tarnel::logging::setLevel(oldLevel);
        tarnel::logging::setSinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
        return captured.str();
    }
    std::ostringstream captured;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    // Overwritten by each capture, so release always restores the level from just before it.
    spdlog::level::level_enum oldLevel = spdlog::level::info;
};

// isSelfSigned classifies a single CA certificate as self-signed, an issued leaf or a
// two-certificate chain as not, and a certificate without names as unknown. Whatever the verdict,
// a server-trust challenge is answered with default handling, so the verdict is logged but never
// decides the connection.
TEST_F(GroupServerLoginTest, SelfSignedIsReportedAndNeverDecides)
{
    using G = GroupServerLoginMaker;
    const TestCertificateAuthority &ca = TestCertificateAuthority::shared();
    const QSslCertificate leaf = ca.issueServerCertificate().certificate;
    const struct {
        const char *name;
        QList<QSslCertificate> chain;
        G::SelfSigned expected;
        const char *logged;
    } cases[] = {
        {"one self-signed", {ca.certificate()}, G::SelfSigned::yes, "is self-signed: true"},
        {"one issued", {leaf}, G::SelfSigned::no, "is self-signed: false"},
        {"chain of two", {leaf, ca.certificate()}, G::SelfSigned::no, "is self-signed: false"},
        {"no names", {QSslCertificate()}, G::SelfSigned::unknown, "is self-signed: unknown"},
    };
    G maker;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The static classification is checked on its own, before any logging is involved.
        EXPECT_EQ(G::isSelfSigned(c.chain), c.expected);
        // Empties the buffer so the find below only sees this case's line.
        captured.str("");
        capture();
        EXPECT_EQ(maker.didReceiveChallenge(G::AuthenticationMethod::serverTrust, c.chain),
                  G::ChallengeDisposition::performDefaultHandling);
        EXPECT_NE(release().find(c.logged), std::string::npos);
    }
    captured.str("");
    capture();
    // A challenge other than server trust is answered the same way but logs nothing about
    // self-signing.
    EXPECT_EQ(maker.didReceiveChallenge(G::AuthenticationMethod::httpBasic, {ca.certificate()}),
              G::ChallengeDisposition::performDefaultHandling);
    EXPECT_EQ(release().find("self-signed"), std::string::npos);
}

TEST_F(GroupServerLoginTest, WatchedConnectionsKeepTheirCertificateChecks)
{
    server.route("GET", "/ping", FakeResponse::json(QJsonObject{{"success", true}}));
    GroupServerLoginMaker maker;
    // A fresh manager per connection: Qt keeps a pooled connection's TLS settings.
    auto fetch = [&](const QSslConfiguration &tls) {
        QNetworkAccessManager nam;
        maker.watchServerTrust(&nam);
        // A fresh request on the fresh manager, so that the TLS setting given to the call is the
        // one actually used.
        QNetworkRequest request(server.url("/ping"));
        request.setSslConfiguration(tls);
        QNetworkReply *reply = nam.get(request);
        EXPECT_EVENTUALLY(reply->isFinished(), true);
        const auto error = reply->error();
        // The error is read before the reply is deleted and is then returned to the caller.
        delete reply;
        return error;
    };

    // A CA nobody trusts: reported, and the connection fails.
    QSslConfiguration systemOnly = QSslConfiguration::defaultConfiguration();
    capture();
    EXPECT_NE(fetch(systemOnly), QNetworkReply::NoError);
    std::string text = release();
    EXPECT_NE(text.find("is self-signed: false"), std::string::npos) << text;

    // The program's trust (the trusted CA file) accepts it.
    captured.str("");
    server.trustCA();
    capture();
    // With the CA trusted through the program's configuration, the fetch succeeds, and the watcher
    // must still log a verdict for it.
    EXPECT_EQ(fetch(tarnel::net::trustedSslConfiguration()), QNetworkReply::NoError);
    text = release();
    EXPECT_NE(text.find("is self-signed:"), std::string::npos) << text;
}

TEST_F(GroupServerLoginTest, PreparesTheDeviceLoginWithoutSendingIt)
{
    // Console lines are collected here instead of printed; output is restored at the end of the
    // test.
    std::vector<QString> printed;
    tarnel::console::setOutputForTesting([&](const QString &line) { printed.push_back(line); });
    GroupServerLoginMaker maker;
    maker.setDelegate(&delegate);
    // A fresh group maker holds no errors, tasks, URL or server lists.
    EXPECT_TRUE(maker.loginErrors().isEmpty());
    EXPECT_TRUE(maker.tasks().isEmpty());
    EXPECT_TRUE(maker.ongoingURL().isEmpty());
    EXPECT_TRUE(maker.primaryServers().isEmpty());
    EXPECT_TRUE(maker.backupServers().isEmpty());

    // A null username prints one console line and prepares no request.
    maker.loginQRBServersWithUsername(QString(), "pw", false);
    EXPECT_EQ(printed, std::vector<QString>{"Cannot get request parameter"});
    EXPECT_FALSE(maker.loginRequest());

    // The username, the digest and the skip flag are kept on the maker and copied into the
    // prepared request.
    maker.loginQRBServersWithUsername("100", "digest", true);
    ASSERT_TRUE(maker.loginRequest());
    EXPECT_EQ(maker.username(), "100");
    EXPECT_EQ(maker.password(), "digest");
    EXPECT_TRUE(maker.skipHashingPassword());
    EXPECT_EQ(maker.loginRequest()->username(), "100");
    EXPECT_TRUE(maker.loginRequest()->skipHashingPassword());
    EXPECT_TRUE(maker.loginRequest()->voipToken().isEmpty());
    // A token arriving after preparation is set on the waiting request.
    maker.voipTokenUpdated("voip-9");
    EXPECT_EQ(maker.loginRequest()->voipToken(), "voip-9");
    // The request is prepared but neither started nor given a delegate, so nothing is sent and
    // nobody is told.
    EXPECT_FALSE(maker.loginRequest()->isExecuting());
    EXPECT_EQ(maker.loginRequest()->delegate(), nullptr);

    tarnel::test::nothingHappensFor(100, "Nothing is sent and nobody is told afterwards",
                                    [&] { return server.requestCount() == 0 && delegate.events.isEmpty(); });
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(delegate.events.isEmpty());
    // Restores normal console output so later tests print as usual.
    tarnel::console::setOutputForTesting({});
}

} // namespace
