// The main of every test program: a Qt application on the offscreen platform, and a fresh private
// TARNEL_HOME for each test so no test sees another's settings or files.
//
// `<program> --child=<name>` runs one of the program's child entry points instead of its tests (see
// support/ChildProcess.h). A run whose tests all passed or were skipped, with at least one skipped, ends
// with kSkippedExitCode, which the CTest entries know as "Skipped".
#include "foundation/UserDefaults.h"
#include "support/ChildProcess.h"
#include "support/TestKit.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

class PrivateHome : public testing::EmptyTestEventListener
{
public:
    void OnTestStart(const testing::TestInfo &) override
    {
        m_dir = std::make_unique<QTemporaryDir>();
        qputenv("TARNEL_HOME", m_dir->path().toUtf8());
        tarnel::UserDefaults::resetSharedForTesting();
    }
    void OnTestEnd(const testing::TestInfo &info) override
    {
        tarnel::UserDefaults::resetSharedForTesting();
        if (info.result() && info.result()->Failed() && qEnvironmentVariableIsSet("TARNEL_KEEP_HOME"))
            m_dir->setAutoRemove(false);
        m_dir.reset();
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

// The name given with --child=, or null.
const char *childName(int argc, char **argv)
{
    static const char prefix[] = "--child=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix, sizeof prefix - 1) == 0)
            return argv[i] + sizeof prefix - 1;
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (const char *child = childName(argc, argv))
        return tarnel::test::runChildEntry(QString::fromUtf8(child));
    testing::InitGoogleMock(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new PrivateHome);
    const int failed = RUN_ALL_TESTS();
    // A test environment that skips (a peer it would start is missing) skips every test, which GoogleTest
    // still counts as passed.
    const testing::UnitTest &run = *testing::UnitTest::GetInstance();
    if (failed == 0 && (run.skipped_test_count() > 0 || run.ad_hoc_test_result().Skipped()))
        return tarnel::test::kSkippedExitCode;
    return failed;
}
