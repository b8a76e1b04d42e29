// Private folders and files: what is made the user's alone, and what is left as it is.
#include "foundation/Paths.h"

#include "support/TestKit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

constexpr QFile::Permissions kFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions kFile = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions kOpenFolder =
    kFolder | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
constexpr QFile::Permissions kOpenFile = kFile | QFile::ReadGroup | QFile::ReadOther;

QFile::Permissions mode(const QString &path)
{
    return QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
}

void writeFile(const QString &path, QFile::Permissions permissions)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_TRUE(QFile::setPermissions(path, permissions));
}

} // namespace

TEST(PrivatePaths, AFolderIsPrivateFromItsTopDownAndNothingAboveChanges)
{
    const QString base = test::home() + QStringLiteral("/base");
    ASSERT_TRUE(QDir().mkpath(base));
    ASSERT_TRUE(QFile::setPermissions(base, kOpenFolder));
    const QString top = base + QStringLiteral("/media");
    ASSERT_TRUE(QDir().mkpath(top));
    ASSERT_TRUE(QFile::setPermissions(top, kOpenFolder));

    ASSERT_TRUE(Paths::makePrivateFolder(top + QStringLiteral("/attachment/u%2F1"), top));
    EXPECT_EQ(mode(base), kOpenFolder);
    for (const QString &dir : {top, top + QStringLiteral("/attachment"), top + QStringLiteral("/attachment/u%2F1")})
        EXPECT_EQ(mode(dir), kFolder) << dir.toStdString();

    // Without a top only the folder itself; a top that is not above it is refused.
    const QString alone = base + QStringLiteral("/alone");
    ASSERT_TRUE(Paths::makePrivateFolder(alone));
    EXPECT_EQ(mode(alone), kFolder);
    EXPECT_EQ(mode(base), kOpenFolder);
    EXPECT_FALSE(Paths::makePrivateFolder(base + QStringLiteral("/mediax/y"), top));
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/mediax")));
}

TEST(PrivatePaths, ATreeBecomesPrivateButWhatALinkPointsToDoesNot)
{
    const QString root = test::home() + QStringLiteral("/media");
    const QString outside = test::home() + QStringLiteral("/outside.txt");
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/a/b")));
    for (const QString &dir : {root, root + QStringLiteral("/a"), root + QStringLiteral("/a/b")})
        ASSERT_TRUE(QFile::setPermissions(dir, kOpenFolder));
    writeFile(root + QStringLiteral("/a/b/photo.jpg"), kOpenFile);
    writeFile(root + QStringLiteral("/.hidden"), kOpenFile);
    writeFile(outside, kOpenFile);
    ASSERT_TRUE(QFile::link(outside, root + QStringLiteral("/a/link")));

    Paths::makePrivateTree(root);
    for (const QString &dir : {root, root + QStringLiteral("/a"), root + QStringLiteral("/a/b")})
        EXPECT_EQ(mode(dir), kFolder) << dir.toStdString();
    EXPECT_EQ(mode(root + QStringLiteral("/a/b/photo.jpg")), kFile);
    EXPECT_EQ(mode(root + QStringLiteral("/.hidden")), kFile);
    EXPECT_EQ(mode(outside), kOpenFile);

    EXPECT_TRUE(Paths::makePrivateFile(outside));
    EXPECT_EQ(mode(outside), kFile);
    EXPECT_TRUE(Paths::makePrivateFile(test::home() + QStringLiteral("/missing")));
}
