// Logging switched on and off at run time: the rolling file, and the SIP library's collection once a SIP
// engine exists; switching off leaves the logs folder empty.
#include "calling/CallLogging.h"
#include "calling/QVKLinphoneWrapper.h"
#include "foundation/Log.h"
#include "foundation/LogSetup.h"
#include "foundation/Paths.h"
#include "support/TestKit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <spdlog/sinks/stdout_sinks.h>

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

class CallLoggingTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        CallLogging::removeLogger();
        logging::setSinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
    }
};

TEST_F(CallLoggingTest, WithoutASipEngineOnlyTheFileIsSetUp)
{
    CallLogging::setUpLogger(false);
    ASSERT_TRUE(logging::fileLogger());
    EXPECT_FALSE(QVKLinphoneWrapper::logCollectionEnabled());
}

TEST_F(CallLoggingTest, OnWithTheSipCollectionThenOffEmptiesTheFolder)
{
    CallLogging::setUpLogger(true);
    const auto file = logging::fileLogger();
    ASSERT_TRUE(file);
    EXPECT_TRUE(QVKLinphoneWrapper::logCollectionEnabled());
    // Switched on again: still one file sink.
    CallLogging::setUpLogger(true);
    EXPECT_EQ(logging::fileLogger(), file);

    QFile collected(Paths::logsDir() + "/tarnel_call1.log");
    ASSERT_TRUE(collected.open(QIODevice::WriteOnly));
    collected.close();
    CallLogging::removeLogger();
    EXPECT_FALSE(logging::fileLogger());
    EXPECT_FALSE(QVKLinphoneWrapper::logCollectionEnabled());
    EXPECT_TRUE(QDir(Paths::logsDir()).isEmpty());
}

TEST_F(CallLoggingTest, TheSipLogFileIsTheUsersAloneFromItsCreation)
{
    // The usual umask would leave a file made by a plain open readable by everyone.
    const mode_t before = ::umask(022);
    CallLogging::setUpLogger(true);
    ::umask(before);
    ASSERT_TRUE(QVKLinphoneWrapper::logCollectionEnabled());
    const QString path = Paths::logsDir() + "/tarnel_call.log";
    ASSERT_TRUE(QFile::exists(path));
    EXPECT_EQ(QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
              QFile::ReadOwner | QFile::WriteOwner);
}

} // namespace
