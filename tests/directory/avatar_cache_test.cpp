// The avatar cache on disk and the one-time move of the older avatar folder.
#include "directory/AvatarCache.h"
#include "directory/QVXAvatarManager.h"
#include "foundation/Crypto.h"
#include "foundation/Paths.h"
#include "foundation/UserDefaults.h"
#include "support/FakeDirectorySite.h"
#include "support/TestKit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// The key is a whole avatar address with its size parameters. Later tests derive more keys by
// appending "2" or a number, and the cache treats each of these as an entry of its own.
const QString kAvatarKey =
    QStringLiteral("https://pbx.example.com/RESTful/index.php/get/im/user/201/avatar?maxWidth=160&maxHeight=160");

// Replaces the file's content with exactly these bytes, creating the file if needed. The QFile
// closes when it goes out of scope, which flushes the write before the caller reads the file. A
// failed open ends only this helper; the test is marked failed but goes on.
void writeCacheFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

TEST(AvatarCache, StoresReplacesAndRemovesEntries)
{
    AvatarCache cache(AvatarCache::defaultFolder());
    // Before anything is stored, all three look-ups come back empty: no entry, a null MD5 and a
    // null image.
    EXPECT_FALSE(cache.entry(kAvatarKey));
    EXPECT_TRUE(cache.md5(kAvatarKey).isNull());
    EXPECT_TRUE(cache.image(kAvatarKey).isNull());

    const QByteArray picture = testPicture(12, 1);
    // The entry keeps the raw bytes and their MD5. The MD5 is kept as 32 characters, the hex form
    // of a 16-byte digest.
    ASSERT_TRUE(cache.store(kAvatarKey, picture));
    auto e = cache.entry(kAvatarKey);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, picture);
    EXPECT_EQ(e->md5, MD5(picture));
    EXPECT_EQ(e->md5.size(), 32);
    EXPECT_EQ(cache.md5(kAvatarKey), MD5(picture));
    // The first argument of testPicture is the side of the square picture: 12 gives 12x12 here,
    // and 20 gives 20x20 below.
    EXPECT_EQ(cache.image(kAvatarKey).size(), QSize(12, 12));

    // The key is the whole address: the full-size one, or another size, is another entry.
    const QString fullSize = QStringLiteral("https://pbx.example.com/RESTful/index.php/get/im/user/201/avatar");
    EXPECT_FALSE(cache.entry(fullSize));

    // Replacing drops the decoded copy of the old picture too.
    const QByteArray newer = testPicture(20, 2);
    ASSERT_TRUE(cache.store(kAvatarKey, newer));
    // A 20x20 image after the second store shows that the decoded 12x12 copy was dropped, not
    // served from memory.
    EXPECT_EQ(cache.image(kAvatarKey).size(), QSize(20, 20));
    EXPECT_EQ(cache.md5(kAvatarKey), MD5(newer));

    // Another cache on the same folder (the next session) sees it.
    AvatarCache next(AvatarCache::defaultFolder());
    // A second cache object has nothing in memory, so this read comes from the file the first one
    // wrote.
    EXPECT_EQ(next.entry(kAvatarKey)->data, newer);

    cache.remove(kAvatarKey);
    EXPECT_FALSE(cache.entry(kAvatarKey));
    EXPECT_TRUE(cache.image(kAvatarKey).isNull());

    cache.store(kAvatarKey, picture);
    cache.store(fullSize, newer);
    // clear empties the folder of regular files as well as the in-memory entries; the entryList
    // check looks only at files.
    cache.clear();
    EXPECT_FALSE(cache.entry(kAvatarKey));
    EXPECT_FALSE(cache.entry(fullSize));
    EXPECT_TRUE(QDir(cache.folder()).entryList(QDir::Files).isEmpty());

    // A cache folder removed behind the cache's back comes back with the next picture.
    ASSERT_TRUE(QDir(cache.folder()).removeRecursively());
    // store recreates the missing folder instead of failing.
    ASSERT_TRUE(cache.store(kAvatarKey, picture));
    EXPECT_EQ(cache.entry(kAvatarKey)->data, picture);
}

TEST(AvatarCache, EntriesAndTheirFolderAreTheUsersAlone)
{
    // The User bits show what the running process may do with the file, not the file's mode. They
    // are masked out so that only the owner, group and other bits are compared.
    const auto permissionsOf = [](const QString &path) {
        return QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    };
    // kOpenFile is rw-r--r-- and kPrivateFile is rw-------. The folder is expected to end up
    // rwx------.
    constexpr QFile::Permissions kOpenFile = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    constexpr QFile::Permissions kPrivateFile = QFile::ReadOwner | QFile::WriteOwner;
    const QString folder = AvatarCache::defaultFolder();
    // An entry an older version left readable by others, in a folder open too.
    QString older;
    {
        // The scope destroys the first cache before permissions are opened up, so the second
        // construction meets an open folder and an open entry.
        AvatarCache cache(folder);
        ASSERT_TRUE(cache.store(kAvatarKey, testPicture(8, 1)));
        older = cache.filePath(kAvatarKey);
    }
    ASSERT_TRUE(QFile::setPermissions(older, kOpenFile));
    ASSERT_TRUE(QFile::setPermissions(folder, kOpenFile | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));

    AvatarCache cache(folder);
    // Constructing a cache tightens the folder and the entries already in it, before any store.
    EXPECT_EQ(permissionsOf(folder), kPrivateFile | QFile::ExeOwner);
    EXPECT_EQ(permissionsOf(older), kPrivateFile);
    ASSERT_TRUE(cache.store(kAvatarKey + "2", testPicture(8, 2)));
    EXPECT_EQ(permissionsOf(cache.filePath(kAvatarKey + "2")), kPrivateFile);
    ASSERT_TRUE(cache.store(kAvatarKey, testPicture(9, 3)));
    // Overwriting an existing entry leaves it rw-------, just like a newly created one.
    EXPECT_EQ(permissionsOf(older), kPrivateFile) << "the replaced entry";
}

TEST(AvatarCache, StoringWritesOnlyThatPicture)
{
    AvatarCache cache(AvatarCache::defaultFolder());
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(cache.store(kAvatarKey + QString::number(i), testPicture(8, i)));
    const QFileInfo before(cache.filePath(kAvatarKey + "0"));
    const QDateTime stamp = before.lastModified();
    // Time passes, so a rewrite would show in the stamp.
    tarnel::test::nothingHappensFor(20, "a rewrite of the other entries", [&] {
        return QFileInfo(cache.filePath(kAvatarKey + "0")).lastModified() == stamp;
    });
    ASSERT_TRUE(cache.store(kAvatarKey + "5", testPicture(9, 99)));
    EXPECT_EQ(QFileInfo(cache.filePath(kAvatarKey + "0")).lastModified(), stamp) << "other entries are not rewritten";
    // Replacing entry 5 keeps the count at 20, so the write leaves no extra file behind.
    EXPECT_EQ(QDir(cache.folder()).entryList(QDir::Files).size(), 20) << "no temporary file is left";
}

TEST(AvatarCache, DamagedOrForeignFilesReadAsNoEntry)
{
    AvatarCache cache(AvatarCache::defaultFolder());
    const QByteArray picture = testPicture(10, 3);
    ASSERT_TRUE(cache.store(kAvatarKey, picture));
    const QString path = cache.filePath(kAvatarKey);
    const QByteArray whole = fileBytes(path);

    struct Case {
        const char *what;
        QByteArray bytes;
    };
    QByteArray otherKey = whole;
    // This relies on the key text being stored in the file. Changing the first "201" to "901"
    // keeps the layout intact but names another key.
    otherKey[otherKey.indexOf("201")] = '9';
    QByteArray badMagic = whole;
    // The first byte is part of the file's magic marker, so changing it makes the file foreign.
    badMagic[0] = 'X';
    // torn drops the last 10 bytes, too long appends 5 bytes, and header only keeps the first 20.
    const Case cases[] = {
        {"torn", whole.left(whole.size() - 10)},
        {"too long", whole + "extra"},
        {"another key", otherKey},
        {"not ours", badMagic},
        {"empty", QByteArray()},
        {"header only", whole.left(20)},
    };
    for (const Case &c : cases) {
        // A fresh cache for each case forces the look-ups to read the damaged file rather than a
        // decoded copy.
        AvatarCache fresh(cache.folder()); // nothing decoded in memory yet
        writeCacheFile(path, c.bytes);
        EXPECT_FALSE(fresh.entry(kAvatarKey)) << c.what;
        EXPECT_TRUE(fresh.md5(kAvatarKey).isNull()) << c.what;
        EXPECT_TRUE(fresh.image(kAvatarKey).isNull()) << c.what;
    }
}

TEST(AvatarCache, ReadsFilesOfAnIndependentWriter)
{
    // The fuzz seeds are written by a separate encoder of the file layout.
    AvatarCache cache(AvatarCache::defaultFolder());
    const QString seeds = sourcePath("fuzz/corpus/directory_avatarcache/");
    struct Case {
        const char *file;
        bool reads;
        // A null QImage has width 0, so 0 covers both a text payload and empty data: each reads as
        // an entry with no picture.
        int side; // of the picture, 0: none
    };
    const Case cases[] = {{"valid_png.avatar", true, 1},       {"valid_text.avatar", true, 0},
                          {"empty_data.avatar", true, 0},      {"torn.avatar", false, 0},
                          {"other_key.avatar", false, 0},      {"bad_magic.avatar", false, 0},
                          {"negative_length.avatar", false, 0}};
    for (const Case &c : cases) {
        AvatarCache fresh(cache.folder());
        writeCacheFile(fresh.filePath(kAvatarKey), fileBytes(seeds + c.file));
        EXPECT_EQ(bool(fresh.entry(kAvatarKey)), c.reads) << c.file;
        EXPECT_EQ(fresh.image(kAvatarKey).width(), c.side) << c.file;
    }
    AvatarCache fresh(cache.folder());
    writeCacheFile(fresh.filePath(kAvatarKey), fileBytes(seeds + "valid_png.avatar"));
    // For a file from the independent writer, md5 still matches the MD5 of the data it holds.
    EXPECT_EQ(fresh.md5(kAvatarKey), MD5(fresh.entry(kAvatarKey)->data));
}

TEST(AvatarCache, OlderFolderMovesOnce)
{
    const QString source = QVXAvatarManager::previousCacheFolder();
    const QString destination = QVXAvatarManager::migratedCacheFolder();
    ASSERT_TRUE(QDir().mkpath(source + "/sub"));
    writeCacheFile(source + "/a.png", "A");
    writeCacheFile(source + "/b.png", "B-old");
    writeCacheFile(source + "/sub/c.png", "C");
    ASSERT_TRUE(QDir().mkpath(destination));
    // b.png already exists in the destination, which tests the conflict rule.
    writeCacheFile(destination + "/b.png", "B-there");

    // Building the shared manager anew runs the move as part of construction.
    QVXAvatarManager::resetSharedForTesting();
    QVXAvatarManager::sharedInstance();
    EXPECT_TRUE(StandardDefaults().boolValue("com.corvanta.key.avatar.migrated"));
    EXPECT_EQ(fileBytes(destination + "/a.png"), "A");
    EXPECT_EQ(fileBytes(destination + "/sub/c.png"), "C");
    // When names clash, neither side is overwritten: the destination keeps its copy and the source
    // keeps its own.
    EXPECT_EQ(fileBytes(destination + "/b.png"), "B-there") << "an entry already there is kept";
    EXPECT_FALSE(QFileInfo::exists(source + "/a.png"));
    EXPECT_EQ(fileBytes(source + "/b.png"), "B-old");

    // The next start moves nothing, even what appeared since.
    writeCacheFile(source + "/d.png", "D");
    QVXAvatarManager::resetSharedForTesting();
    QVXAvatarManager::sharedInstance();
    // Once the flag is set, the move reports 0 and leaves the files that appeared since then in
    // the source.
    EXPECT_EQ(QVXAvatarManager::migrateAvatarCacheIfNeeded(), 0);
    EXPECT_FALSE(QFileInfo::exists(destination + "/d.png"));
    // The shared manager is reset so that later tests build their own.
    QVXAvatarManager::resetSharedForTesting();
}

TEST(AvatarCache, NothingToMoveStillMarksTheMove)
{
    // With no older folder, the move reports 0 and still sets the flag, so it is not tried again.
    EXPECT_EQ(QVXAvatarManager::migrateAvatarCacheIfNeeded(), 0);
    EXPECT_TRUE(StandardDefaults().boolValue("com.corvanta.key.avatar.migrated"));
    EXPECT_FALSE(QFileInfo::exists(QVXAvatarManager::previousCacheFolder())) << "no empty folder is made";

    auto &shared = QVXAvatarManager::sharedInstance();
    shared.configureWithBaseURL(QUrl("https://pbx.example.com/RESTful/index.php/"));
    // The value comes first and the header name second.
    shared.setValueForHTTPHeaderField("tok", "X-zelvo-App-Token");
    EXPECT_EQ(shared.HTTPHeaders().value("X-zelvo-App-Token"), "tok");
    // A null value removes the header instead of storing an empty one.
    shared.setValueForHTTPHeaderField(QString(), "X-zelvo-App-Token");
    EXPECT_TRUE(shared.HTTPHeaders().isEmpty());
    EXPECT_EQ(shared.baseURL().host(), "pbx.example.com");
    QVXAvatarManager::resetSharedForTesting();
}
