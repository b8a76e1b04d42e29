// The rolling log files: "Tarnel.log" rolled by size and by age with 7 files kept, other files of the folder
// left alone, one file sink however often logging is set up, and switching logging off emptying the folder.
#include "foundation/Log.h"
#include "foundation/LogFiles.h"
#include "foundation/LogSetup.h"
#include "foundation/Paths.h"
#include "foundation/UserDefaults.h"
#include "support/TestKit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <spdlog/sinks/stdout_sinks.h>

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

const tarnel::Logger kLogFilesTestLog("LogFilesTest");

class LogFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = Paths::logsDir();
        settings.clock = [this] { return now; };
    }
    void TearDown() override
    {
        logging::removeLogger();
        logging::setSinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
    }

    // Writes one line straight into a sink of its own.
    static void write(RollingFileSink &sink, const std::string &text)
    {
        spdlog::details::log_msg msg("test", spdlog::level::info, text);
        sink.log(msg);
        sink.flush();
    }
    QStringList files() const { return LogFiles::logFiles(folder); }
    QString read(const QString &name) const
    {
        QFile f(folder + "/" + name);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QString folder;
    QDateTime now = QDateTime(QDate(2026, 12, 1), QTime(8, 0), Qt::UTC);
    RollingFileSink::Settings settings;
};

TEST_F(LogFilesTest, RecognisesOnlyItsOwnNames)
{
    struct Case {
        const char *name;
        bool logFile;
    };
    const Case cases[] = {
        {"Tarnel.log", true},
        {"Tarnel.20261201-080000-000.log", true},
        {"Tarnel.20261201-080000-000-3.log", true},
        {"tarnel_call1.log", false},
        {"tarnel.log", false},
        {"Tarnel.log.1", false},
        {"Tarnel.2026.log", false},
        {"notes.txt", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LogFiles::isLogFile(c.name), c.logFile) << c.name;
}

TEST_F(LogFilesTest, RollsBySizeAndKeepsSeven)
{
    // Two lines fit a file, a third would take it past the limit.
    settings.maxFileSize = 200;
    RollingFileSink sink(folder, settings);
    const auto line = [](int i) { return QStringLiteral("line %1 ").arg(i, 2, 10, QChar('0')).leftJustified(40, 'x'); };
    for (int i = 0; i < 30; ++i) {
        now = now.addMSecs(1); // every rolled file gets a name of its own time
        write(sink, line(i).toStdString());
    }
    const QStringList kept = files();
    ASSERT_EQ(kept.size(), 7) << kept.join(", ").toStdString();
    EXPECT_EQ(kept.first(), "Tarnel.log");
    // Newest first: the current file holds the last two lines, the oldest kept file lines 16 and 17.
    EXPECT_TRUE(read("Tarnel.log").contains(line(28)));
    EXPECT_TRUE(read("Tarnel.log").contains(line(29)));
    EXPECT_TRUE(read(kept.last()).contains(line(16)));
    EXPECT_FALSE(read(kept.last()).contains(line(15)));
    for (const QString &name : kept)
        EXPECT_LE(QFileInfo(folder + "/" + name).size(), 200) << name.toStdString();
}

TEST_F(LogFilesTest, LogFilesAndTheirFolderAreTheUsersAlone)
{
    const auto permissionsOf = [](const QString &path) {
        return QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    };
    constexpr QFile::Permissions kOpen = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    constexpr QFile::Permissions kPrivate = QFile::ReadOwner | QFile::WriteOwner;
    // What an older version (and the SIP library) left open, in a folder open too.
    ASSERT_TRUE(QFile::setPermissions(folder, kOpen | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
    for (const QString name : {"Tarnel.log", "Tarnel.20240101-000000-000.log", "tarnel_call1.log"}) {
        QFile f(folder + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("earlier\n");
        f.close();
        ASSERT_TRUE(QFile::setPermissions(f.fileName(), kOpen));
    }
    settings.maxFileSize = 100;
    RollingFileSink sink(folder, settings);
    EXPECT_EQ(permissionsOf(folder), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    for (const QString name : {"Tarnel.log", "Tarnel.20240101-000000-000.log", "tarnel_call1.log"})
        EXPECT_EQ(permissionsOf(folder + "/" + name), kPrivate) << name.toStdString();
    // A roll makes a new current file.
    for (int i = 0; i < 4; ++i) {
        now = now.addMSecs(1);
        write(sink, std::string(60, 'x'));
    }
    ASSERT_GE(files().size(), 3);
    for (const QString &name : files())
        EXPECT_EQ(permissionsOf(folder + "/" + name), kPrivate) << name.toStdString();

    // A folder the sink makes itself.
    const QString fresh = folder + "/fresh";
    RollingFileSink made(fresh, settings);
    write(made, "line");
    EXPECT_EQ(permissionsOf(fresh), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(permissionsOf(fresh + "/Tarnel.log"), kPrivate);
}

TEST_F(LogFilesTest, RollsByAgeKeepsSevenAndLeavesOtherFiles)
{
    QFile other(folder + "/tarnel_call1.log");
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("sip");
    other.close();

    RollingFileSink sink(folder, settings);
    write(sink, "first day");
    for (int day = 1; day <= 10; ++day) {
        now = now.addSecs(23 * 3600); // not yet a day: no roll
        write(sink, "same file " + std::to_string(day));
        now = now.addSecs(3600); // a whole day since the file began
        write(sink, "day " + std::to_string(day));
    }
    const QStringList kept = files();
    ASSERT_EQ(kept.size(), 7) << kept.join(", ").toStdString();
    EXPECT_TRUE(read("Tarnel.log").contains("day 10"));
    EXPECT_FALSE(read("Tarnel.log").contains("same file 10"));
    EXPECT_TRUE(read(kept.at(1)).contains("same file 10"));
    EXPECT_TRUE(QFile::exists(folder + "/tarnel_call1.log"));
}

TEST_F(LogFilesTest, SetUpRemovesRolledFilesBeyondSevenLeftByEarlierRuns)
{
    for (int i = 0; i < 12; ++i) {
        QFile f(folder + QStringLiteral("/Tarnel.202611%1-080000-000.log").arg(10 + i));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    RollingFileSink sink(folder, settings);
    const QStringList kept = files();
    ASSERT_EQ(kept.size(), 7);
    EXPECT_EQ(kept.at(1), "Tarnel.20261121-080000-000.log");
    EXPECT_EQ(kept.last(), "Tarnel.20261116-080000-000.log");
}

TEST_F(LogFilesTest, SettingUpTwiceAddsNoSecondFileSink)
{
    const auto first = logging::setUpFileLogger();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->folder(), Paths::logsDir());
    EXPECT_EQ(logging::setUpFileLogger(), first);
    EXPECT_EQ(logging::fileLogger(), first);

    kLogFilesTestLog.warn("written once");
    logging::sharedLogger().flush();
    EXPECT_EQ(read("Tarnel.log").count("[LogFilesTest] written once"), 1);
}

// The system log's sink only where the system log listens: without it every line would try to connect again.
TEST_F(LogFilesTest, TheSystemLogIsASinkOnlyWhereItListensAndOnlyOnce)
{
    EXPECT_FALSE(logging::addSystemLogSink(QDir::temp().filePath(QStringLiteral("tarnel-no-such-log-socket"))));
    // Where it listens (the check is for the socket's place; the C library connects to it on its own).
    const QString listening = QDir::temp().filePath(QStringLiteral("tarnel-log-socket-stand-in"));
    QFile standIn(listening);
    ASSERT_TRUE(standIn.open(QIODevice::WriteOnly));
    standIn.close();
    EXPECT_TRUE(logging::addSystemLogSink(listening));
    // Once in place it stays, wherever a later call looks.
    EXPECT_TRUE(logging::addSystemLogSink(QDir::temp().filePath(QStringLiteral("tarnel-no-such-log-socket"))));
    logging::removeLogger();
    QFile::remove(listening);
}

TEST_F(LogFilesTest, RemovingTheLoggerEmptiesTheFolderAndLogsNothingUntilSetUpAgain)
{
    ASSERT_TRUE(logging::setUpFileLogger());
    QFile other(folder + "/tarnel_call1.log");
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.close();
    kLogFilesTestLog.warn("before");

    logging::removeLogger();
    EXPECT_EQ(logging::fileLogger(), nullptr);
    EXPECT_TRUE(QDir(folder).isEmpty());
    kLogFilesTestLog.warn("while off");
    EXPECT_TRUE(QDir(folder).isEmpty());

    ASSERT_TRUE(logging::setUpFileLogger());
    kLogFilesTestLog.warn("again");
    logging::sharedLogger().flush();
    EXPECT_TRUE(read("Tarnel.log").contains("again"));
    EXPECT_FALSE(read("Tarnel.log").contains("before"));
}

TEST_F(LogFilesTest, ALogFileThatCannotBeOpenedLeavesLoggingOff)
{
    ASSERT_TRUE(QDir().mkpath(folder + "/Tarnel.log"));
    EXPECT_EQ(logging::setUpFileLogger(), nullptr);
    EXPECT_EQ(logging::fileLogger(), nullptr);
    kLogFilesTestLog.warn("still fine");
}

TEST_F(LogFilesTest, TheSwitchIsReadFromTheSecureSuite)
{
    EXPECT_TRUE(logging::loggingSwitchOn());
    StandardDefaults().setInteger(logging::kLoggingSettingsKey, 1);
    EXPECT_TRUE(logging::loggingSwitchOn());
    SecureSuite().setInteger(logging::kLoggingSettingsKey, 1);
    EXPECT_FALSE(logging::loggingSwitchOn());
    SecureSuite().setInteger(logging::kLoggingSettingsKey, 0);
    EXPECT_TRUE(logging::loggingSwitchOn());
}

} // namespace
