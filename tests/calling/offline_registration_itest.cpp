// A machine with only loopback (a laptop offline, the demo site on this machine): the engine's registration at
// a site on loopback holds, and the program's reachability says the site can be reached. Run in a network
// namespace of its own that has nothing but loopback, made with unshare for this test program.
#include "calling/CallManager.h"
#include "foundation/Reachability.h"
#include "helpers/CallingTestKit.h"
#include "support/Kamailio.h"
#include "support/TestKit.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace tarnel;
using RS = linphone::RegistrationState;

namespace {

const char kInsideVariable[] = "TARNEL_TEST_ONLY_LOOPBACK";

// Whether this process may make a network namespace of its own (unprivileged user namespaces allowed).
bool canMakeANetworkOfItsOwn()
{
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {QStringLiteral("-rn"), QStringLiteral("true")});
    return probe.waitForFinished(tarnel::test::kStateWaitMs) && probe.exitStatus() == QProcess::NormalExit
        && probe.exitCode() == 0;
}

bool onlyLoopbackHere()
{
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces())
        if (!(interface.flags() & QNetworkInterface::IsLoopBack) && !interface.addressEntries().isEmpty())
            return false;
    return true;
}

} // namespace

TEST(OfflineRegistration, HoldsWithOnlyLoopback)
{
    TARNEL_REQUIRE_PEER(test::Kamailio::isAvailable(), "kamailio");
    const bool tools = !QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty()
        && !QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty();
    TARNEL_REQUIRE_PEER(tools, "unshare (util-linux) and ip (iproute2)");
    if (!canMakeANetworkOfItsOwn())
        GTEST_SKIP() << "this machine allows no network namespace of a user's own";

    QProcess inside;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kInsideVariable), QStringLiteral("1"));
    inside.setProcessEnvironment(environment);
    inside.setProcessChannelMode(QProcess::MergedChannels);
    inside.start(QStringLiteral("unshare"),
                 {QStringLiteral("-rn"), QStringLiteral("sh"), QStringLiteral("-c"),
                  QStringLiteral("ip link set lo up && exec \"$0\" \"$@\""), QCoreApplication::applicationFilePath(),
                  QStringLiteral("--gtest_also_run_disabled_tests"),
                  QStringLiteral("--gtest_filter=OnlyLoopback.DISABLED_RegistrationAndTheSitesReachabilityHold")});
    ASSERT_TRUE(inside.waitForFinished(180000));
    const QString output = QString::fromUtf8(inside.readAll());
    EXPECT_EQ(inside.exitCode(), 0) << output.right(6000).toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.right(6000).toStdString();
}

// Runs only inside the namespace HoldsWithOnlyLoopback makes, hence its disabled name.
TEST(OnlyLoopback, DISABLED_RegistrationAndTheSitesReachabilityHold)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet(kInsideVariable));
    ASSERT_TRUE(onlyLoopbackHere());
    // The program's own monitor: the machine has no network, the site on loopback can be reached.
    EXPECT_TRUE(isReachableStatus(ReachabilitySource::shared().statusForHost(QStringLiteral("127.0.0.1"))));
    EXPECT_FALSE(isReachableStatus(ReachabilitySource::shared().statusForHost(QStringLiteral("pbx.example.com"))));

    test::Kamailio registrar;
    ASSERT_TRUE(registrar.start()) << registrar.log().toStdString();
    test::disableSipLogging();
    CallManager manager(QStringLiteral("1001"));
    manager.createAndStart(test::testCustomizer());
    ASSERT_TRUE(manager.core());
    manager.core()->setUseFiles(true);
    test::isolateMediaPorts(manager.core());
    ASSERT_TRUE(manager.registerSip(SipAccount{"1001", registrar.password(), QStringLiteral("127.0.0.1"),
                                               QString::number(registrar.port()), SipConnectionMode::Udp}));
    const auto state = [&] { return manager.core()->getDefaultAccount()->getState(); };
    ASSERT_EVENTUALLY(state(), RS::Ok) << registrar.log().toStdString();
    // The library's own monitor used to call the network down a few seconds later.
    tarnel::test::nothingHappensFor(20000, "Nothing drops the registration meanwhile: it still holds at every look",
                                    [&] { return state() == RS::Ok && manager.isNetworkReachable(); });
    EXPECT_EQ(state(), RS::Ok);
    EXPECT_TRUE(manager.isNetworkReachable());
    manager.stop();
}
