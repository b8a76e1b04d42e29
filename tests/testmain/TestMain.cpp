// The main of every test program: a Qt application on the offscreen platform, and a fresh private
// TARNEL_HOME for each test so no test sees another's settings or files.
#include "foundation/UserDefaults.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    testing::InitGoogleMock(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new PrivateHome);
    return RUN_ALL_TESTS();
}
