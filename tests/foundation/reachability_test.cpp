/*
 * Tests a per-host reachability monitor fed by a source: either a ManualReachabilitySource the
 * test sets by hand, or a SystemReachabilitySource built on Qt's QNetworkInformation. A
 * Reachability takes its source at construction, or the shared one, which a
 * ScopedReachabilityOverride replaces. It reports through a single status handler only after
 * start(), and the first report comes from the event loop, never from inside start(). After that
 * it reports only changes, and a per-host status set on the source wins over the source's common
 * status. stop() also drops a pending report, and a monitor whose source is destroyed reads
 * NotDetermined.
 */
#include "foundation/Reachability.h"

#include "support/TestKit.h"

#include <QNetworkInformation>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace tarnel;
using tarnel::test::drainEvents;
using tarnel::test::waitUntil;

namespace {

// Collects every status a monitor reports, in the order heard, so tests can compare the whole
// sequence.
struct Recorder {
    std::vector<ReachabilityStatus> heard;
    void attach(Reachability &r)
    {
        r.setStatusHandler([this](ReachabilityStatus s) { heard.push_back(s); });
    }
};

} // namespace

TEST(Reachability, FirstReportComesFromTheEventLoopThenEveryChange)
{
    ManualReachabilitySource source(ReachabilityStatus::ReachableViaWiFi);
    Reachability r(QStringLiteral("pbx.example"), &source);
    Recorder rec;
    rec.attach(r);

    r.start();
    EXPECT_TRUE(rec.heard.empty()) << "never from inside start()";
    // The first report arrives once the event loop runs and carries the source's status at that
    // moment.
    ASSERT_EVENTUALLY(rec.heard.size(), 1);
    EXPECT_EQ(rec.heard[0], ReachabilityStatus::ReachableViaWiFi);
    EXPECT_TRUE(r.isReachable());

    // Setting NotReachable twice in a row yields one report, so the list gains exactly
    // NotReachable and then ReachableViaWWAN.
    source.setStatus(ReachabilityStatus::NotReachable);
    source.setStatus(ReachabilityStatus::NotReachable); // no change, no report
    source.setStatus(ReachabilityStatus::ReachableViaWWAN);
    // Lets queued deliveries run before the list is compared.
    drainEvents();
    EXPECT_EQ(rec.heard,
              (std::vector<ReachabilityStatus>{ReachabilityStatus::ReachableViaWiFi, ReachabilityStatus::NotReachable,
                                               ReachabilityStatus::ReachableViaWWAN}));
}

TEST(Reachability, AChangeBeforeTheFirstReportIsReportedOnce)
{
    ManualReachabilitySource source(ReachabilityStatus::NotDetermined);
    Reachability r(QStringLiteral("pbx.example"), &source);
    Recorder rec;
    rec.attach(r);
    r.start();
    // The status changes while the first report is still pending; the report then carries the
    // newer status and comes once, not NotDetermined followed by ReachableViaWiFi.
    source.setStatus(ReachabilityStatus::ReachableViaWiFi);
    drainEvents();
    EXPECT_EQ(rec.heard, std::vector<ReachabilityStatus>{ReachabilityStatus::ReachableViaWiFi});
}

TEST(Reachability, StopSilencesAtOnceAndRestartReportsAgain)
{
    ManualReachabilitySource source(ReachabilityStatus::ReachableViaWiFi);
    Reachability r(QStringLiteral("pbx.example"), &source);
    Recorder rec;
    rec.attach(r);

    r.start();
    r.stop(); // the pending first report is dropped too
    source.setStatus(ReachabilityStatus::NotReachable);
    drainEvents();
    EXPECT_TRUE(rec.heard.empty());
    EXPECT_FALSE(r.isRunning());
    EXPECT_EQ(r.status(), ReachabilityStatus::NotReachable) << "the status can be asked while stopped";

    // Restarting schedules a fresh first report with the current status, NotReachable, even though
    // that change happened while stopped and was never heard.
    r.start();
    ASSERT_EVENTUALLY(rec.heard.size(), 1);
    EXPECT_EQ(rec.heard[0], ReachabilityStatus::NotReachable);
}

TEST(Reachability, PerHostStatusOverridesTheCommonOne)
{
    ManualReachabilitySource source(ReachabilityStatus::ReachableViaWiFi);
    Reachability a(QStringLiteral("a.example"), &source);
    Reachability b(QStringLiteral("b.example"), &source);
    Recorder ra, rb;
    ra.attach(a);
    rb.attach(b);
    a.start();
    b.start();
    // Both monitors share one source but watch different hosts, so per-host settings on the source
    // can tell them apart.
    ASSERT_EVENTUALLY(ra.heard.size() == 1 && rb.heard.size() == 1, true);

    // Only a follows this per-host status; b keeps the common ReachableViaWiFi.
    source.setStatus(QStringLiteral("a.example"), ReachabilityStatus::NotReachable);
    drainEvents();
    EXPECT_EQ(ra.heard.back(), ReachabilityStatus::NotReachable);
    EXPECT_EQ(rb.heard.size(), 1u) << "another host's change is not a change here";

    // Clearing a's per-host status makes a fall back to the common ReachableViaWiFi, which differs
    // from NotReachable and so is reported.
    source.clearHostStatus(QStringLiteral("a.example"));
    drainEvents();
    EXPECT_EQ(ra.heard.back(), ReachabilityStatus::ReachableViaWiFi);
}

TEST(Reachability, WithoutABackendTheNetworkIsReachableOnceAtStart)
{
    // The backend name here matches nothing, so hasBackend() is false and the source has no system
    // changes to follow.
    SystemReachabilitySource source(QStringLiteral("no-such-network-backend"));
    EXPECT_FALSE(source.hasBackend());
    Reachability r(QStringLiteral("pbx.example"), &source);
    Recorder rec;
    rec.attach(r);
    r.start();
    ASSERT_EVENTUALLY(rec.heard.empty(), false);
    // The condition is one report, and a reachable one; no further status should arrive during the
    // 50 ms.
    tarnel::test::nothingHappensFor(50, "No second status is heard",
                                    [&] { return rec.heard.size() == 1u && isReachableStatus(rec.heard[0]); });
    ASSERT_EQ(rec.heard.size(), 1u);
    EXPECT_TRUE(isReachableStatus(rec.heard[0]));
}

// A machine with only loopback (glib says "local", NetworkManager "disconnected") still reaches a site on
// loopback; every other host follows the machine.
TEST(Reachability, ALoopbackSiteIsReachableWithoutANetwork)
{
    using R = QNetworkInformation::Reachability;
    using M = QNetworkInformation::TransportMedium;
    using S = ReachabilityStatus;
    const struct {
        R machine;
        M medium;
        const char *host;
        S expected;
    } cases[] = {
        {R::Local, M::Unknown, "127.0.0.1", S::ReachableViaWiFi},
        {R::Local, M::Unknown, "127.3.0.9", S::ReachableViaWiFi},
        {R::Local, M::Unknown, "::1", S::ReachableViaWiFi},
        {R::Local, M::Unknown, "[::1]", S::ReachableViaWiFi},
        {R::Local, M::Unknown, "localhost", S::ReachableViaWiFi},
        {R::Local, M::Unknown, "LocalHost.", S::ReachableViaWiFi},
        {R::Local, M::Unknown, "site.localhost", S::ReachableViaWiFi},
        {R::Disconnected, M::Unknown, "127.0.0.1", S::ReachableViaWiFi},
        {R::Local, M::Unknown, "pbx.example.com", S::NotReachable},
        {R::Local, M::Unknown, "192.0.2.7", S::NotReachable},
        {R::Local, M::Unknown, "localhost.example.com", S::NotReachable},
        {R::Local, M::Unknown, "128.0.0.1", S::NotReachable},
        {R::Local, M::Unknown, "", S::NotReachable},
        {R::Disconnected, M::Unknown, "pbx.example.com", S::NotReachable},
        {R::Online, M::Cellular, "pbx.example.com", S::ReachableViaWWAN},
        {R::Online, M::Cellular, "127.0.0.1", S::ReachableViaWWAN},
        {R::Site, M::Ethernet, "pbx.example.com", S::ReachableViaWiFi},
        {R::Unknown, M::Unknown, "127.0.0.1", S::NotDetermined},
        {R::Unknown, M::Unknown, "pbx.example.com", S::NotDetermined},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.machine) << " " << c.host);
        // statusFor() takes the two enums as plain ints, so each case is cast.
        EXPECT_EQ(SystemReachabilitySource::statusFor(int(c.machine), int(c.medium), QString::fromLatin1(c.host)),
                  c.expected);
    }
}

TEST(Reachability, SharedSourceFollowsTheOverride)
{
    // The shared source before any override, kept to check that the guard puts it back.
    ReachabilitySource *system = &ReachabilitySource::shared();
    {
        ManualReachabilitySource manual(ReachabilityStatus::NotReachable);
        // While guard lives, shared() returns manual; its destruction at the closing brace
        // restores the system source.
        ScopedReachabilityOverride guard(&manual);
        EXPECT_EQ(&ReachabilitySource::shared(), &manual);
        Reachability r(QStringLiteral("pbx.example")); // picks the shared source
        EXPECT_EQ(r.status(), ReachabilityStatus::NotReachable);
    }
    EXPECT_EQ(&ReachabilitySource::shared(), system);
}

TEST(Reachability, AMonitorOutlivingItsSourceReportsNotDetermined)
{
    auto source = std::make_unique<ManualReachabilitySource>(ReachabilityStatus::ReachableViaWiFi);
    Reachability r(QStringLiteral("pbx.example"), source.get());
    r.start();
    // r is still running when its source is destroyed; status() must then give NotDetermined and
    // isReachable() false, not read the freed source.
    source.reset();
    EXPECT_EQ(r.status(), ReachabilityStatus::NotDetermined);
    EXPECT_FALSE(r.isReachable());
    r.stop();
}
