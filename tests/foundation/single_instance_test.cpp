// One program per user: a second process hands its URL (or a request to show the window) to the first over
// the local socket, and a socket left by a program that ended abruptly does not stop the next start.
#include "foundation/SingleInstance.h"
#include "support/ChildProcess.h"
#include "support/TestKit.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

// A later start of the program: hands over its URL when it finds a first instance, and says which it did.
const tarnel::test::ChildEntry kSecondStart("single-instance-second-start", [] {
    const QString url = tarnel::test::childArgument("url");
    const bool handed = SingleInstance::sendToRunning(url.isEmpty() ? QStringList() : QStringList{url});
    if (!handed) {
        SingleInstance instance;
        tarnel::test::report("listening", instance.listen() ? "yes" : "no");
    }
    tarnel::test::report("handed", handed ? "yes" : "no");
    return 0;
});

TEST(SingleInstanceTest, ASecondProcessHandsItsUrlToTheFirst)
{
    SingleInstance first;
    ASSERT_TRUE(first.listen());
    QSignalSpy urls(&first, &SingleInstance::messageReceived);
    QSignalSpy shows(&first, &SingleInstance::activationRequested);

    const QString url = "tarnel://100@pbx.example.test/login/call?call-target=200&call-type=audio";
    auto child = tarnel::test::startChild("single-instance-second-start", {{"url", url}});
    ASSERT_TRUE(tarnel::test::waitUntil([&] { return child->state() == QProcess::NotRunning; }, 20000));
    const auto report = tarnel::test::childReport(child->readAllStandardOutput());
    EXPECT_EQ(report.value("handed"), "yes");
    ASSERT_TRUE(tarnel::test::waitUntil([&] { return urls.size() == 1; }));
    EXPECT_EQ(urls.at(0).at(0).toString(), url);
    EXPECT_EQ(shows.size(), 0);

    // Started again without a URL: the first shows its window.
    auto bare = tarnel::test::startChild("single-instance-second-start");
    ASSERT_TRUE(tarnel::test::waitUntil([&] { return bare->state() == QProcess::NotRunning; }, 20000));
    ASSERT_TRUE(tarnel::test::waitUntil([&] { return shows.size() == 1; }));
    EXPECT_EQ(urls.size(), 1);
}

TEST(SingleInstanceTest, WithoutAFirstInstanceTheProcessBecomesIt)
{
    const auto report = tarnel::test::runChild("single-instance-second-start", {{"url", "tarnel://x@y/login"}});
    EXPECT_EQ(report.value("handed"), "no");
    EXPECT_EQ(report.value("listening"), "yes");
}

TEST(SingleInstanceTest, ASocketLeftByAnEndedProgramIsReplaced)
{
    // The socket's file is still there but nobody listens on it, as after a crash.
    QFile leftover(QDir::tempPath() + "/" + SingleInstance::serverName());
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.close();

    SingleInstance instance;
    EXPECT_TRUE(instance.listen());
    EXPECT_TRUE(instance.isListening());
    SingleInstance second;
    EXPECT_FALSE(second.listen());
}

} // namespace
