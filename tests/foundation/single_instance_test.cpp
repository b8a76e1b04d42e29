// One program per user: a second process hands its URL (or a request to show the window) to the first over
// the local socket, and a socket left by a program that ended abruptly does not stop the next start.
#include "foundation/SingleInstance.h"
#include "support/ChildProcess.h"
#include "support/TestKit.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
    ASSERT_EVENTUALLY(child->state(), QProcess::NotRunning);
    const auto report = tarnel::test::childReport(child->readAllStandardOutput());
    EXPECT_EQ(report.value("handed"), "yes");
    ASSERT_EVENTUALLY(urls.size(), 1);
    EXPECT_EQ(urls.at(0).at(0).toString(), url);
    EXPECT_EQ(shows.size(), 0);

    // Started again without a URL: the first shows its window.
    auto bare = tarnel::test::startChild("single-instance-second-start");
    ASSERT_EVENTUALLY(bare->state(), QProcess::NotRunning);
    ASSERT_EVENTUALLY(shows.size(), 1);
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
    QFile leftover(SingleInstance::socketPath());
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.close();

    SingleInstance instance;
    EXPECT_TRUE(instance.listen());
    EXPECT_TRUE(instance.isListening());
    SingleInstance second;
    EXPECT_FALSE(second.listen());
}

// An environment variable set (or, with a null value, unset) for one test.
class EnvironmentFor
{
public:
    EnvironmentFor(const char *name, const QByteArray &value) : m_name(name), m_had(qEnvironmentVariableIsSet(name))
    {
        m_old = qgetenv(name);
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvironmentFor()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

int modeOf(const QString &path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

TEST(SingleInstanceTest, TheSocketLivesInAFolderOnlyTheUserCanEnter)
{
    QTemporaryDir scratch;
    const QString runtime = scratch.path() + "/runtime";
    const QString tmp = scratch.path() + "/tmp";
    const QString own = tmp + QStringLiteral("/tarnel-%1").arg(::getuid());
    ASSERT_TRUE(QDir().mkpath(runtime) && QDir().mkpath(tmp));
    // The temporary folder is a private one here, so no case touches the machine's shared one.
    EnvironmentFor tmpdir("TMPDIR", tmp.toUtf8());

    struct Case {
        const char *what;
        std::function<void()> prepare;
        QByteArray runtimeVariable; // null: unset
        QString folder;             // where the socket goes; "": nowhere
        int folderMode;             // the folder's mode afterwards
    };
    const Case cases[] = {
        {"the session's runtime folder",
         [&] { QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner); },
         runtime.toUtf8(), runtime, 0700},
        {"no runtime folder: one of our own, made private", [] {}, QByteArray(), own, 0700},
        {"a runtime folder others can enter is not used",
         [&] { ::chmod(QFile::encodeName(runtime).constData(), 0755); }, runtime.toUtf8(), own, 0700},
        {"our own folder left open is tightened", [&] { ::chmod(QFile::encodeName(own).constData(), 0777); },
         QByteArray(), own, 0700},
        {"our own folder's name taken by a link is refused",
         [&] {
             QDir(own).removeRecursively();
             QFile::link(runtime, own);
         },
         QByteArray(), QString(), -1},
        {"nor is a link accepted as the runtime folder", [] {}, own.toUtf8(), QString(), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        EnvironmentFor variable("XDG_RUNTIME_DIR", c.runtimeVariable);
        const QString path = SingleInstance::socketPath();
        if (c.folder.isEmpty()) {
            EXPECT_EQ(path, "");
            SingleInstance instance;
            EXPECT_FALSE(instance.listen());
            EXPECT_FALSE(SingleInstance::sendToRunning({"tarnel://x@y/login"}));
            continue;
        }
        EXPECT_EQ(QFileInfo(path).path(), c.folder);
        EXPECT_EQ(modeOf(c.folder), c.folderMode);
        SingleInstance instance;
        ASSERT_TRUE(instance.listen());
        QSignalSpy urls(&instance, &SingleInstance::messageReceived);
        EXPECT_TRUE(QFileInfo(path).exists());
        EXPECT_EQ(modeOf(path) & 077, 0) << "the socket file is the user's alone";
        auto child = tarnel::test::startChild("single-instance-second-start", {{"url", "tarnel://a@b/login"}});
        ASSERT_EVENTUALLY(urls.size(), 1);
        ASSERT_EVENTUALLY(child->state(), QProcess::NotRunning);
    }
}

} // namespace
