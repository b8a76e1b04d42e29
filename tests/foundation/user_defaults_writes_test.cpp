// When a settings store's values reach the disk: later than the setter, at most about once a second, at every
// way the program ends, and at once on flush(); never as a torn file.
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/UserDefaults.h"

#include "support/ChildProcess.h"
#include "support/TestKit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <unistd.h>

using namespace tarnel;

using tarnel::UserDefaults;
using namespace std::chrono_literals;

namespace {

// The values the file holds now; an empty map with ok false when it is missing or cannot be decoded.
QVariantMap onDisk(const QString &path, bool *ok = nullptr)
{
    QFile f(path);
    QVariantMap values;
    QString error;
    const bool read = f.open(QIODevice::ReadOnly) && UserDefaults::decode(f.readAll(), &values, &error);
    if (ok)
        *ok = read;
    return values;
}

// Only flush() and the exit paths write while it lives: the writer's own turn is an hour away.
struct WritesOnlyWhenAsked {
    WritesOnlyWhenAsked() { UserDefaults::setWriteIntervalForTesting(1h); }
    ~WritesOnlyWhenAsked() { UserDefaults::setWriteIntervalForTesting(1s); }
};

QString storePath(const QString &name) { return tarnel::Paths::configDir() + QLatin1Char('/') + name; }

} // namespace

TEST(UserDefaultsWrites, ValueIsReadAtOnceOnAnotherThreadBeforeItIsOnDisk)
{
    WritesOnlyWhenAsked quiet;
    UserDefaults d(storePath("threads.json"), false);
    d.setString("main", "from main");
    QString seen;
    std::thread([&] {
        seen = d.string("main");
        d.setInteger("worker", 7);
    }).join();
    EXPECT_EQ(seen, "from main");
    EXPECT_EQ(d.integer("worker"), 7);
    EXPECT_FALSE(QFile::exists(d.filePath())) << "readers see memory; the file comes later";
    EXPECT_TRUE(d.hasUnsavedChanges());
}

TEST(UserDefaultsWrites, ABurstOfSettersBecomesAFewWritesEndingWithTheLastValues)
{
    UserDefaults d(storePath("burst.json"), false);
    const quint64 before = d.writeCount();
    for (int i = 0; i < 10000; ++i) {
        d.setInteger(QStringLiteral("key.%1").arg(i % 2000), i);
        if (i % 7 == 0)
            d.remove(QStringLiteral("key.%1").arg((i + 1000) % 2000));
    }
    d.setString("last", "done");
    ASSERT_EVENTUALLY(d.hasUnsavedChanges(), false, 60000)
        << "the writer puts the values on disk by itself";
    const quint64 writes = d.writeCount() - before;
    EXPECT_GE(writes, 1u);
    EXPECT_LE(writes, 10u) << "10,001 changes, written about once a second";
    bool ok = false;
    const QVariantMap file = onDisk(d.filePath(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(file, d.snapshot());
    EXPECT_EQ(file.value("key.1999").toLongLong(), 9999);
    EXPECT_EQ(file.value("last").toString(), "done");
}

TEST(UserDefaultsWrites, FlushReturnsWithTheValuesOnDisk)
{
    WritesOnlyWhenAsked quiet;
    // From the setter's thread and from another one.
    for (const bool otherThread : {false, true}) {
        SCOPED_TRACE(otherThread ? "other thread" : "same thread");
        QFile::remove(storePath("flush.json"));
        UserDefaults d(storePath("flush.json"), true);
        d.setString("a", "1");
        d.setObjects({{"b", 2}, {"c", QVariantList{true}}});
        EXPECT_EQ(d.writeCount(), 0u);
        bool flushed = false;
        if (otherThread)
            std::thread([&] { flushed = d.flush(); }).join();
        else
            flushed = d.flush();
        ASSERT_TRUE(flushed);
        EXPECT_EQ(d.writeCount(), 1u);
        EXPECT_FALSE(d.hasUnsavedChanges());
        EXPECT_EQ(onDisk(d.filePath()), d.snapshot());
        EXPECT_EQ(int(QFile(d.filePath()).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)), 0);

        EXPECT_TRUE(d.flush());
        EXPECT_EQ(d.writeCount(), 1u) << "nothing new: no write";
        d.remove("a");
        EXPECT_TRUE(d.flush());
        EXPECT_FALSE(onDisk(d.filePath()).contains("a"));
        EXPECT_EQ(d.writeCount(), 2u);
    }
}

TEST(UserDefaultsWrites, AFailedFlushKeepsTheValuesPendingUntilAWriteSucceeds)
{
    WritesOnlyWhenAsked quiet;
    const QString folder = tarnel::Paths::configDir() + "/later";
    UserDefaults d(folder + "/store.json", false);
    d.setString("k", "v");
    EXPECT_FALSE(d.flush()) << "the folder does not exist";
    EXPECT_TRUE(d.hasUnsavedChanges());
    EXPECT_EQ(d.string("k"), "v");
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(d.flush());
    EXPECT_EQ(onDisk(d.filePath()).value("k").toString(), "v");
}

TEST(UserDefaultsWrites, DestroyedAndResetStoresWriteWhatIsPending)
{
    WritesOnlyWhenAsked quiet;
    {
        UserDefaults d(storePath("gone.json"), false);
        d.setBool("kept", false);
    }
    EXPECT_TRUE(onDisk(storePath("gone.json")).contains("kept"));

    StandardDefaults().setString("shared", "value");
    const QString path = StandardDefaults().filePath();
    UserDefaults::resetSharedForTesting();
    EXPECT_EQ(onDisk(path).value("shared").toString(), "value");
    EXPECT_EQ(StandardDefaults().string("shared"), "value") << "the next instance reads it back";
}

TEST(UserDefaultsWrites, FlushAllWritesEveryStore)
{
    WritesOnlyWhenAsked quiet;
    UserDefaults a(storePath("a.json"), false), b(storePath("b.json"), true);
    a.setInteger("n", 1);
    b.setInteger("n", 2);
    SecureSuite().setInteger("n", 3);
    EXPECT_TRUE(UserDefaults::flushAll());
    EXPECT_EQ(onDisk(a.filePath()).value("n").toLongLong(), 1);
    EXPECT_EQ(onDisk(b.filePath()).value("n").toLongLong(), 2);
    EXPECT_EQ(onDisk(SecureSuite().filePath()).value("n").toLongLong(), 3);
}

// --- The program ends right after a setter ---------------------------------------------------------------

// In the child: a store nobody destroys and a writer that would not write for an hour, so only the way the
// program ends can put the value on disk.
static const tarnel::test::ChildEntry setThenEndChild("user-defaults-set-then-end", [] {
    // As in a desktop session, whatever the test runner ignores (a background job ignores SIGINT).
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        std::signal(sig, SIG_DFL);
    UserDefaults::setWriteIntervalForTesting(1h);
    const QString how = tarnel::test::childArgument("how");
    auto *d = new UserDefaults(tarnel::test::childArgument("path"), false);
    d->setString("ended by", how);
    tarnel::test::report("pending", d->hasUnsavedChanges() ? "1" : "0");
    if (how == "exit") {
        std::exit(0);
    } else if (how == "quit") {
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
        tarnel::test::report("on disk after the event loop", onDisk(d->filePath()).value("ended by").toString());
    } else {
        ::kill(::getpid(), how == "SIGTERM" ? SIGTERM : how == "SIGINT" ? SIGINT : SIGHUP);
        for (int i = 0; i < 600; ++i) // the signal ends the program
            QThread::msleep(100);
        tarnel::test::report("survived the signal", "1");
    }
    return 0;
});

TEST(UserDefaultsWrites, EndingTheProgramRightAfterASetterLeavesTheValueOnDisk)
{
    struct Case {
        const char *how;
        int signal; // 0: a normal exit
    };
    for (const Case c :
         {Case{"exit", 0}, Case{"quit", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}, Case{"SIGHUP", SIGHUP}}) {
        SCOPED_TRACE(c.how);
        const QString path = storePath(QStringLiteral("ended-%1.json").arg(c.how));
        const auto child = tarnel::test::startChild("user-defaults-set-then-end", {{"how", c.how}, {"path", path}});
        ASSERT_TRUE(child->waitForFinished(120000));
        const auto report = tarnel::test::childReport(child->readAllStandardOutput());
        EXPECT_EQ(report.value("pending"), "1") << "not written by the setter";
        if (c.signal) {
            EXPECT_EQ(child->exitStatus(), QProcess::CrashExit) << "the signal still ends the program";
            EXPECT_EQ(child->exitCode(), c.signal);
        } else {
            EXPECT_EQ(child->exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(child->exitCode(), 0) << child->readAllStandardError().toStdString();
        }
        EXPECT_FALSE(report.contains("survived the signal"));
        if (QByteArray(c.how) == "quit") {
            EXPECT_EQ(report.value("on disk after the event loop"), "quit") << "written at aboutToQuit";
        }
        EXPECT_EQ(onDisk(path).value("ended by").toString(), QString::fromLatin1(c.how));
    }
}

// --- The last write at the program's end fails ----------------------------------------------------------

// In the child: the settings writer starts before anything logs, so at the program's end the logger is torn
// down before the writer's exit path makes its last write, and that write fails (its folder does not exist).
static const tarnel::test::ChildEntry finalWriteFailsChild("user-defaults-final-write-fails", [] {
    UserDefaults::setWriteIntervalForTesting(1h);
    auto *d = new UserDefaults(tarnel::test::childArgument("path"), false);
    d->setString("k", "v");
    tarnel::Logger("FinalWriteChild").info("the logger comes up after the settings writer");
    tarnel::test::report("pending", d->hasUnsavedChanges() ? "1" : "0");
    return 0;
});

TEST(UserDefaultsWrites, ALastWriteFailingAfterTheLoggerEndedIsReportedOnStandardError)
{
    const QString path = storePath("no-such-folder/store.json");
    const auto child = tarnel::test::startChild("user-defaults-final-write-fails", {{"path", path}});
    ASSERT_TRUE(child->waitForFinished(120000));
    const QByteArray errors = child->readAllStandardError();
    EXPECT_EQ(tarnel::test::childReport(child->readAllStandardOutput()).value("pending"), "1");
    EXPECT_EQ(child->exitStatus(), QProcess::NormalExit) << errors.toStdString();
    EXPECT_EQ(child->exitCode(), 0) << errors.toStdString();
    // Not through the ended logger (its lines start with the time), but straight to standard error.
    const QByteArray report = "\n[UserDefaults] cannot write settings file " + path.toUtf8() + ": ";
    EXPECT_TRUE(("\n" + errors).contains(report)) << errors.toStdString();
    EXPECT_FALSE(QFile::exists(path));
}

// --- A crash ---------------------------------------------------------------------------------------------

// In the child: a write, one more change, then SIGKILL, which nothing can handle.
static const tarnel::test::ChildEntry crashBetweenWritesChild("user-defaults-crash-between-writes", [] {
    auto *d = new UserDefaults(tarnel::test::childArgument("path"), false);
    d->setObjects({{"written", 1}, {"twin", 1}});
    // The writer's own write, not a flush.
    if (!tarnel::test::waitUntil([d] { return !d->hasUnsavedChanges(); }, 60000))
        return 1;
    UserDefaults::setWriteIntervalForTesting(1h);
    d->setObjects({{"written", 2}, {"lost", 2}});
    ::kill(::getpid(), SIGKILL);
    return 1;
});

TEST(UserDefaultsWrites, ACrashLosesOnlyTheChangesAfterTheLastWrite)
{
    const QString path = storePath("crash.json");
    const auto child = tarnel::test::startChild("user-defaults-crash-between-writes", {{"path", path}});
    ASSERT_TRUE(child->waitForFinished(120000));
    ASSERT_EQ(child->exitStatus(), QProcess::CrashExit);
    ASSERT_EQ(child->exitCode(), SIGKILL) << child->readAllStandardError().toStdString();
    bool ok = false;
    const QVariantMap file = onDisk(path, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(file, (QVariantMap{{"written", 1LL}, {"twin", 1LL}}));
}

// A crash in the middle of a write leaves the previous file: a write makes a new file and puts it in place of
// the old one, which readers that have it open still read whole.
TEST(UserDefaultsWrites, AWriteReplacesTheFileAndNeverRewritesItInPlace)
{
    WritesOnlyWhenAsked quiet;
    UserDefaults d(storePath("replaced.json"), false);
    d.setString("version", "1");
    ASSERT_TRUE(d.flush());
    QFile old(d.filePath());
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    const QByteArray first = old.peek(1 << 20);
    ASSERT_EQ(first, UserDefaults::encode({{"version", "1"}}));

    d.setString("version", "2");
    d.setString("filler", QString(100000, QLatin1Char('x')));
    ASSERT_TRUE(d.flush());
    EXPECT_TRUE(old.readAll() == first) << "the old file was not touched";
    EXPECT_EQ(onDisk(d.filePath()).value("version").toString(), "2");
}
