/*
 * Checks that one setObjects call both stores and removes keys: a null QVariant or a nullptr value
 * removes its key, other values are stored, and a second store opened on the same file reads back
 * the result.
 */
#include "foundation/Paths.h"
#include "foundation/UserDefaults.h"

#include <gtest/gtest.h>

using tarnel::UserDefaults;

TEST(UserDefaultsBatch, SetsAndRemovesSeveralValuesInOneWrite)
{
    const QString path = tarnel::Paths::configDir() + "/batch.json";
    {
        UserDefaults d(path, false);
        d.setString("stale", "old");
        d.setInteger("port", 8443);
        EXPECT_TRUE(d.setObjects({{"name", "alice"},
                                  {"port", QVariant()},
                                  {"stale", QVariant::fromValue(nullptr)},
                                  {"count", int(3)},
                                  {"list", QStringList{"a", "b"}},
                                  {"flag", false}}));
    }
    // A fresh store on the same path reads what the first wrote to the file, not the first store's
    // memory.
    UserDefaults d(path, false);
    EXPECT_EQ(d.string("name"), "alice");
    EXPECT_FALSE(d.has("port"));
    EXPECT_FALSE(d.has("stale"));
    EXPECT_EQ(d.object("count").typeId(), QMetaType::LongLong) << "integers are kept as 64-bit, as by setObject";
    EXPECT_EQ(d.stringArray("list"), (QStringList{"a", "b"}));
    EXPECT_TRUE(d.has("flag"));
    EXPECT_FALSE(d.boolValue("flag"));
}
