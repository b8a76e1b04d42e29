/*
 * Tests the settings store's typed reads, file format and file handling. Reads of missing or
 * mistyped keys give null, zero or empty values, and every stored type keeps its type after the
 * file is reopened. Values written by flush() can be read as JSON by another program. Store files
 * lose group and other permissions, a file that cannot be decoded is copied aside before the store
 * starts empty, and writers on several threads leave a file holding exactly the expected keys.
 */
#include "foundation/Paths.h"
#include "foundation/UserDefaults.h"

#include "support/TestKit.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

using namespace tarnel;

using tarnel::UserDefaults;

TEST(UserDefaults, TypedReadsFollowUserDefaultsRules)
{
    // The shared standard store, so these keys also reach its file.
    UserDefaults &d = StandardDefaults();
    d.setBool("off", false);
    d.setInteger("port", 5060);
    d.setString("name", "alice");
    d.setReal("time", 1.5);
    d.setData("blob", QByteArray("\x00\x01\xff", 3));

    EXPECT_TRUE(d.has("off")) << "a stored NO has a value";
    EXPECT_FALSE(d.boolValue("off"));
    EXPECT_FALSE(d.has("absent"));
    EXPECT_FALSE(d.boolValue("absent"));
    EXPECT_EQ(d.integer("absent"), 0);
    EXPECT_TRUE(d.string("absent").isNull());
    EXPECT_FALSE(d.object("absent").isValid());

    EXPECT_TRUE(d.string("port").isNull()) << "a string read of a number is nil";
    EXPECT_FALSE(d.boolValue("name")) << "a bool read of a string is NO";
    EXPECT_EQ(d.integer("name"), 0);
    EXPECT_TRUE(d.data("name").isEmpty());
    EXPECT_TRUE(d.dictionary("port").isEmpty());
    EXPECT_TRUE(d.array("name").isEmpty());
    EXPECT_TRUE(d.boolValue("port")) << "numbers read as one another";
    // A real read as an integer loses its fraction: 1.5 gives 1.
    EXPECT_EQ(d.integer("time"), 1);
    // A real beyond the integers (a hand-edited or damaged file) reads as the nearest one, never undefined.
    d.setReal("huge", 1e300);
    d.setReal("tiny", -1e300);
    // Out-of-range reals clamp to the qint64 limits.
    EXPECT_EQ(d.integer("huge"), std::numeric_limits<qint64>::max());
    EXPECT_EQ(d.integer("tiny"), std::numeric_limits<qint64>::min());

    d.setString("name", QString());
    EXPECT_FALSE(d.has("name")) << "storing a null string removes the key";
}

TEST(UserDefaults, EveryTypeSurvivesAReload)
{
    const QString path = tarnel::Paths::configDir() + "/roundtrip.json";
    const QVariantMap nested{{"a", 1}, {"b", QVariantList{true, "x", 2.5}}, {"c", QByteArray("zz")}};
    {
        UserDefaults d(path, false);
        d.setString("s", "text");
        d.setBool("b", true);
        // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so the check below
        // fails if the integer passes through a double on the way to the file or back.
        d.setInteger("i", 9007199254740993LL);
        d.setReal("r", 5.0);
        // 14 bytes with a nul at index 5, which checks that the data is not cut at the first zero
        // byte.
        d.setData("d", QByteArray("bytes\0with nul", 14));
        d.setArray("a", QVariantList{"one", 2, false});
        d.setDictionary("m", nested);
        // A key holding slashes, a colon and a query string must come back unchanged.
        d.setString("https://host/avatar/1.png?x=1", "keys may hold any character");
    }
    UserDefaults d(path, false);
    EXPECT_EQ(d.object("s").typeId(), QMetaType::QString);
    EXPECT_EQ(d.object("b").typeId(), QMetaType::Bool);
    EXPECT_EQ(d.object("i").typeId(), QMetaType::LongLong);
    EXPECT_EQ(d.integer("i"), 9007199254740993LL);
    // 5.0 could be written as the integer 5; it must still read as a Double.
    EXPECT_EQ(d.object("r").typeId(), QMetaType::Double) << "a whole double stays a double";
    EXPECT_EQ(d.data("d"), QByteArray("bytes\0with nul", 14));
    EXPECT_EQ(d.array("a"), (QVariantList{"one", 2, false}));
    const QVariantMap m = d.dictionary("m");
    EXPECT_EQ(m.value("a").toInt(), 1);
    // Types also survive inside nested lists and maps: 2.5 stays a double and "zz" stays a byte
    // array.
    EXPECT_EQ(m.value("b").toList().value(2).typeId(), QMetaType::Double);
    EXPECT_EQ(m.value("c").typeId(), QMetaType::QByteArray);
    EXPECT_EQ(d.string("https://host/avatar/1.png?x=1"), "keys may hold any character");
}

TEST(UserDefaults, FlushedValueIsOnDiskAndSeenByAnotherProcess)
{
    AccountSuite().setString("zelvo_username_preference", "1001");
    AccountSuite().setBool("flag", false);
    ASSERT_TRUE(AccountSuite().flush());
    const QString file = AccountSuite().filePath();
    ASSERT_TRUE(QFile::exists(file));

    // A second process reading the same home sees both values with their types.
    QProcess p;
    p.setProgram("python3");
    // Python reads the file's top-level "values" object; printing False rather than 0 shows the
    // bool is stored as a JSON boolean.
    p.setArguments({"-c",
                    "import json,sys; v=json.load(open(sys.argv[1]))['values']; "
                    "print(v['zelvo_username_preference'], v['flag'])",
                    file});
    p.start();
    // Waits for the reader's end, however long the machine takes to start it (a Python behind a version
    // manager's shim took over 10 s at load 30): the suite's time limit bounds a reader that never ends.
    ASSERT_TRUE(p.waitForStarted(-1)) << p.errorString().toStdString();
    ASSERT_TRUE(p.waitForFinished(-1)) << p.errorString().toStdString();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.readAllStandardOutput().trimmed(), "1001 False") << p.readAllStandardError().toStdString();
}

TEST(UserDefaults, SuitesHoldingSecretsArePrivateFiles)
{
    // Both suites that may hold secrets must come out owner-only after a flush.
    for (UserDefaults *d : {&SecureSuite(), &AccountSuite()}) {
        d->setString("k", "v");
        ASSERT_TRUE(d->flush());
        const QFileInfo info(d->filePath());
        EXPECT_EQ(int(info.permissions()
                      & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup
                         | QFileDevice::WriteOther)),
                  0)
            << d->filePath().toStdString();
        EXPECT_TRUE(info.permissions() & QFileDevice::ReadOwner);
    }
}

TEST(UserDefaults, EveryStoreOfTheProgramIsAPrivateFileAndAnOpenOneIsTightened)
{
    const auto openToOthers = [](const QString &path) {
        return int(
            QFile(path).permissions()
            & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther));
    };
    // Files an older version left readable by everybody.
    const QStringList names = {"standard.json", UserDefaults::accountSuiteName() + ".json",
                               UserDefaults::secureSuiteName() + ".json"};
    for (const QString &name : names) {
        const QString path = tarnel::Paths::configDir() + "/" + name;
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // encode() produces a valid file, so the store loads it instead of setting it aside.
        f.write(UserDefaults::encode({{"old", 1}}));
        f.close();
        ASSERT_TRUE(QFile::setPermissions(
            path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    }
    for (UserDefaults *d : {&StandardDefaults(), &AccountSuite(), &SecureSuite()}) {
        SCOPED_TRACE(d->filePath().toStdString());
        // Reading "old" back shows the existing file was loaded, not replaced with an empty one.
        EXPECT_EQ(d->integer("old"), 1);
        EXPECT_EQ(openToOthers(d->filePath()), 0) << "tightened when the store opened it";
        d->setString("k", "v");
        ASSERT_TRUE(d->flush());
        EXPECT_EQ(openToOthers(d->filePath()), 0) << "the new file a write puts in place";
        EXPECT_EQ(int(QFile(d->filePath()).permissions() & (QFileDevice::ReadOwner | QFileDevice::WriteOwner)),
                  int(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    // Drops the shared instances and deletes the file, so the next flush creates it new.
    UserDefaults::resetSharedForTesting();
    QFile::remove(StandardDefaults().filePath());
    StandardDefaults().setString("fresh", "file");
    ASSERT_TRUE(StandardDefaults().flush());
    EXPECT_EQ(openToOthers(StandardDefaults().filePath()), 0) << "a file made new";
}

TEST(UserDefaults, CorruptFileIsKeptAsideAndStoreStartsEmpty)
{
    const QString path = tarnel::Paths::configDir() + "/broken.json";
    // Four undecodable inputs: broken JSON, a $data entry that does not decode, an unknown format
    // number, and a top-level array.
    const QList<QByteArray> bad{"{not json", R"({"format":1,"values":{"k":{"$data":"%%%"}}})",
                                R"({"format":99,"values":{}})", "[1,2]"};
    for (const QByteArray &bytes : bad) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        UserDefaults d(path, false);
        EXPECT_TRUE(d.snapshot().isEmpty()) << bytes.constData();
        QFile aside(path + ".corrupt");
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly)) << bytes.constData();
        // The aside copy holds the exact original bytes, so nothing the user had is lost.
        EXPECT_EQ(aside.readAll(), bytes) << "the user's data is kept, not overwritten";
        EXPECT_TRUE(d.setString("k", "new"));
        ASSERT_TRUE(d.flush());
        // A new store on the path reads the value back, so the rewritten file is valid.
        EXPECT_EQ(UserDefaults(path, false).string("k"), "new");
        QFile::remove(path);
    }
}

TEST(UserDefaults, ConcurrentWritersLeaveAValidFile)
{
    UserDefaults &d = StandardDefaults();
    std::vector<std::thread> threads;
    // Six threads each set keys t<thread>.0 to t<thread>.49.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&d, t] {
            for (int i = 0; i < 50; ++i) {
                d.setInteger(QString("t%1.%2").arg(t).arg(i), i);
                (void)d.integer(QString("t%1.%2").arg((t + 1) % 6).arg(i));
                // Removes i = 0, 10, 20, 30 and 40: five keys per thread, so 45 of each thread's
                // 50 remain.
                if (i % 10 == 0)
                    d.remove(QString("t%1.%2").arg(t).arg(i));
            }
        });
    for (auto &th : threads)
        th.join();
    ASSERT_TRUE(d.flush());
    UserDefaults reloaded(d.filePath(), false);
    // 6 threads × 45 kept keys = 270 entries.
    EXPECT_EQ(reloaded.snapshot().size(), 6 * 45);
    EXPECT_EQ(reloaded.integer("t3.49"), 49);
    // 40 is a multiple of 10, so t3.40 was removed.
    EXPECT_FALSE(reloaded.has("t3.40"));
}
