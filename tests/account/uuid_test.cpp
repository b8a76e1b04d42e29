/*
 * Tests QVXUUID, the identifier kept under a fixed key in StandardDefaults: it is made on first
 * read, stored before it is returned, stable across processes, and replaced when it is removed or
 * stored with the wrong type. A child process registered as "uuid-report-identifier" reads the
 * identifier and reports it back, so values can be compared between two processes that share one
 * store. The first test expects the key to be absent at its start.
 */
#include "account/QVXUUID.h"
#include "foundation/UserDefaults.h"

#include "helpers/ChildProcess.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace tarnel;

namespace {
// Upper-case hexadecimal in 8-4-4-4-12 groups, anchored at both ends so any surrounding text fails
// the match.
const QRegularExpression kCanonical(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
}

TEST(QVXUUID, IsMadeOnceStoredAndRemadeWhenRemoved)
{
    EXPECT_FALSE(StandardDefaults().has("com.corvanta.key.uuid"));
    const QString first = QVXUUID::UUID();
    EXPECT_TRUE(kCanonical.match(first).hasMatch()) << first.toStdString();
    EXPECT_EQ(StandardDefaults().string("com.corvanta.key.uuid"), first) << "stored before it is returned";
    EXPECT_EQ(QVXUUID::UUID(), first);

    // A fresh random identifier passed to save is ignored, because a value is already stored.
    QVXUUID::save(QVXUUID::randomUUID());
    EXPECT_EQ(QVXUUID::UUID(), first) << "save never replaces a stored identifier";

    StandardDefaults().remove("com.corvanta.key.uuid");
    const QString second = QVXUUID::UUID();
    EXPECT_TRUE(kCanonical.match(second).hasMatch());
    EXPECT_NE(second, first);
    EXPECT_EQ(QVXUUID::UUID(), second);

    // A value of the wrong type under the key is no identifier and gets replaced.
    StandardDefaults().setInteger("com.corvanta.key.uuid", 5);
    EXPECT_TRUE(kCanonical.match(QVXUUID::UUID()).hasMatch());
}

TEST(QVXUUID, RandomIdentifiersAreCanonicalAndDistinct)
{
    std::set<QString> seen;
    // All 200 values go into a set; any duplicate would leave the set with fewer than 200 entries.
    for (int i = 0; i < 200; ++i) {
        const QString u = QVXUUID::randomUUID();
        EXPECT_TRUE(kCanonical.match(u).hasMatch()) << u.toStdString();
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(QVXUUID, ConcurrentFirstCallsAgree)
{
    // Eight threads race on the very first read, and every thread must get back the same stored
    // value.
    std::vector<QString> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&got, i] { got[i] = QVXUUID::UUID(); });
    for (auto &t : threads)
        t.join();
    for (const QString &g : got)
        EXPECT_EQ(g, got.front());
}

TEST(QVXUUID, PlainUserDefaultsAccess)
{
    EXPECT_TRUE(QVXUUID::setValueForUserDefaultsKey(QStringLiteral("v"), "some.key"));
    EXPECT_EQ(QVXUUID::valueForUserDefaultsKey("some.key").toString(), "v");
    EXPECT_FALSE(QVXUUID::valueForUserDefaultsKey("absent.key").isValid());
}

// In a second process: the identifier that process reads or makes.
static const tarnel::test::ChildEntry reportIdentifierChild("uuid-report-identifier", [] {
    tarnel::test::report("uuid", QVXUUID::UUID());
    return 0;
});

TEST(QVXUUID, IsStableAcrossProcesses)
{
    const QString mine = QVXUUID::UUID();
    const auto child = tarnel::test::runChild("uuid-report-identifier");
    EXPECT_EQ(child.value("uuid"), mine);

    // An identifier made by another process is the one this process reads afterwards.
    StandardDefaults().remove("com.corvanta.key.uuid");
    const auto again = tarnel::test::runChild("uuid-report-identifier");
    ASSERT_TRUE(kCanonical.match(again.value("uuid")).hasMatch());
    // The shared defaults are reset before reading, so the value checked comes from the store the
    // child wrote to.
    tarnel::UserDefaults::resetSharedForTesting();
    EXPECT_EQ(QVXUUID::UUID(), again.value("uuid"));
}
